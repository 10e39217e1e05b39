/* The model-file parser: a TLV header with base-128 lengths, two SHA-256 signatures and a plain or
 * zlib-compressed payload. Every length comes from the file and is checked against the bytes read
 * before it is used; the payload is examined in place and copied or inflated once. */
#include "ZEPAModelParser.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Encode.h"
#include "ComInterfaceCoreBase_Zlib.h"
#include "PubZEPAHelpers.h"

#include <string.h>
#include <sys/stat.h>

// This interval is shared by every MODEL_LOG call of one parser object, so a burst of failures
// yields a single message rather than one per cause.
#define ZEPA_MODEL_LOG_INTERVAL_MS 30000u
// This is enough for the opening item in its usual form: one tag byte, one length byte and up to
// four value bytes make six.
#define ZEPA_MODEL_FIRST_READ 8u
// Four bytes of seven bits give 28 bits, so a decoded number is at most 268435455 and the largest
// shift is 21, inside a DWORD.
#define ZEPA_MODEL_MAX_LENGTH_BYTES 4u
/* Deflate expands at most 1032 to 1: a larger claimed source cannot inflate from the payload, so it is
 * refused before it sizes a buffer. */
#define ZEPA_MODEL_MAX_INFLATE_RATIO 1032ull

// Splits one item off the front of the buffer and returns its full size (tag, length bytes and
// value), or -1 with the outputs left untouched. For 05 03 61 62 63 the length is 3 and the result
// is 5, which is the step to the next item. Nothing is copied: *ppValue points into pBuffer and
// lives only as long as it does.
int GetNextTLV(const BYTE* pBuffer, DWORD dwBufferSize, BYTE* pbyTag, DWORD* pdwValueLen, const BYTE** ppValue)
{
    if (pBuffer == nullptr || pbyTag == nullptr || pdwValueLen == nullptr || ppValue == nullptr || dwBufferSize < 2) {
        return -1;
    }
    DWORD dwLen = 0;
    DWORD dwLenBytes = 0;
    for (;;) {
        // Tested before each length byte is read, so a length whose last byte still has the high
        // bit set ends in failure instead of running past the buffer or the 28-bit limit.
        if (dwLenBytes == ZEPA_MODEL_MAX_LENGTH_BYTES || 1 + dwLenBytes >= dwBufferSize) {
            return -1;
        }
        const BYTE byLen = pBuffer[1 + dwLenBytes];
        // The low seven bits come first: 81 01 gives 1 + (1 << 7) = 129.
        dwLen |= (DWORD)(byLen & 0x7F) << (7 * dwLenBytes);
        ++dwLenBytes;
        if ((byLen & 0x80) == 0) {
            break;
        }
    }
    // The largest total is 5 + 268435455, so the sum also fits the int that is returned.
    const UINT64 qwTotal = 1ull + dwLenBytes + dwLen;
    // The first test keeps the value inside the buffer. The second matters only for an empty value
    // whose length took several bytes: 05 80 00 at the very end of a buffer is refused, while 05
    // 00 is accepted.
    if (qwTotal > dwBufferSize || (dwLenBytes > 1 && 1 + dwLenBytes >= dwBufferSize)) {
        return -1;
    }
    *pbyTag = pBuffer[0];
    *pdwValueLen = dwLen;
    *ppValue = dwLen > 0 ? pBuffer + 1 + dwLenBytes : nullptr;
    return (int)qwTotal;
}

// Decodes a number stored as an item's value, in the same low-bits-first form as the item lengths:
// AC 02 gives 44 + (2 << 7) = 300. Bytes after the first one with a clear high bit are ignored.
// Zero stands both for a real zero and for failure, so callers must reject zero by a range or
// equality check.
DWORD ParseVariableLength(const BYTE* pValue, DWORD dwValueLen)
{
    if (pValue == nullptr) {
        return 0;
    }
    DWORD dwNumber = 0;
    for (DWORD i = 0; i < dwValueLen && i < ZEPA_MODEL_MAX_LENGTH_BYTES; ++i) {
        dwNumber |= (DWORD)(pValue[i] & 0x7F) << (7 * i);
        if ((pValue[i] & 0x80) == 0) {
            return dwNumber;
        }
    }
    // Reached when the value is empty or no byte ended the number within the limit.
    return 0;
}

// Values of these tags are base-128 numbers in the file and must be decoded before SetHeaderTag,
// which takes them as a native DWORD. A new numeric tag has to be added both here and in that
// switch.
BOOL IsLengthTag(BYTE byTag)
{
    return byTag == kHeaderLength || byTag == kPayloadLength || byTag == kSrcModelFileLength;
}

static BOOL CopyText(char* szField, const BYTE* pValue, DWORD dwValueLen)
{
    // The upper bound is exclusive to leave room for the terminator. Only the length is checked: a
    // value that starts with a zero byte is accepted and reads back as an empty string, which is
    // why CheckHeaderValues looks at the device type again.
    if (dwValueLen < 1 || dwValueLen >= ZEPA_MODEL_TEXT_LEN) {
        return FALSE;
    }
    memcpy(szField, pValue, dwValueLen);
    szField[dwValueLen] = '\0';
    return TRUE;
}

static BOOL CopyByte(BYTE* pbyField, const BYTE* pValue, DWORD dwValueLen)
{
    if (dwValueLen != 1) {
        return FALSE;
    }
    *pbyField = pValue[0];
    return TRUE;
}

static BOOL CopyNumber(DWORD* pdwField, const BYTE* pValue, DWORD dwValueLen)
{
    // The value here is the decoded number in native byte order, not the bytes of the file, so its
    // size is fixed.
    if (dwValueLen != sizeof(DWORD)) {
        return FALSE;
    }
    memcpy(pdwField, pValue, sizeof(DWORD));
    return TRUE;
}

// Stores one item in the field its tag selects and returns FALSE for an unknown tag or a value of
// the wrong size. An empty text or byte item arrives with a null pValue and is refused too. The
// tag's flag is not set here; the caller does that after success.
BOOL SetHeaderTag(ZEPA_MODEL_FILE_HEADER* pHeader, BYTE byTag, const BYTE* pValue, DWORD dwValueLen)
{
    if (pHeader == nullptr || pValue == nullptr) {
        return FALSE;
    }
    switch (byTag) {
    case kHeaderLength:
        return CopyNumber(&pHeader->dwHeaderLength, pValue, dwValueLen);
    case kHeaderVersion:
        return CopyByte(&pHeader->byHeaderVersion, pValue, dwValueLen);
    case kPayloadLength:
        return CopyNumber(&pHeader->dwPayLoadLength, pValue, dwValueLen);
    case kModelFileType:
        return CopyByte(&pHeader->byModelFileType, pValue, dwValueLen);
    case kDeviceType:
        return CopyText(pHeader->szDeviceType, pValue, dwValueLen);
    case kModelFileGenTime:
        return CopyText(pHeader->szModelFileGenTime, pValue, dwValueLen);
    case kSrcModelFileLength:
        return CopyNumber(&pHeader->dwSrcModelFileLength, pValue, dwValueLen);
    case kCompressType:
        return CopyByte(&pHeader->byCompressType, pValue, dwValueLen);
    case kHeaderSign:
        // The exact length is required first because the later comparisons read
        // ZEPA_MODEL_SIGN_LEN bytes without looking for a terminator.
        return dwValueLen == ZEPA_MODEL_SIGN_LEN && CopyText(pHeader->szHeaderSign, pValue, dwValueLen);
    case kSrcModelFileSign:
        return dwValueLen == ZEPA_MODEL_SIGN_LEN && CopyText(pHeader->szSrcModelFileSign, pValue, dwValueLen);
    default:
        return FALSE;
    }
}

// Walks the table of required tags and stops at the first whose flag is missing. kCompressType is
// not in the table: when it is absent, the field keeps the zero from the caller's memset and the
// payload is treated as plain.
BOOL CheckHeaderComplete(const ZEPA_MODEL_FILE_HEADER* pHeader)
{
    if (pHeader == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::CheckHeaderComplete, pModelHeader == NULL");
        return FALSE;
    }
    static const struct {
        int iTag;
        const char* szMessage;
    } s_astruRequired[] = {
        {kHeaderLength, "ZEPAModelParser::CheckHeaderComplete, No kHeaderLength"},
        {kHeaderVersion, "ZEPAModelParser::CheckHeaderComplete, No kHeaderVersion"},
        {kPayloadLength, "ZEPAModelParser::CheckHeaderComplete, No kPayloadLength"},
        {kModelFileType, "ZEPAModelParser::CheckHeaderComplete, No kModelFileType"},
        {kDeviceType, "ZEPAModelParser::CheckHeaderComplete, No kDeviceType"},
        {kModelFileGenTime, "ZEPAModelParser::CheckHeaderComplete, No kModelFileGenTime"},
        {kSrcModelFileLength, "ZEPAModelParser::CheckHeaderComplete, No kSrcModelFileLength"},
        {kHeaderSign, "ZEPAModelParser::CheckHeaderComplete, No kHeaderSign"},
        {kSrcModelFileSign, "ZEPAModelParser::CheckHeaderComplete, No kSrcModelFileSign"},
    };
    for (const auto& req : s_astruRequired) {
        // The device type is demanded only for model type 0. kModelFileType stands earlier in the
        // table, so its presence has already been established when its value is read here.
        if (req.iTag == kDeviceType && pHeader->byModelFileType != 0) {
            continue;
        }
        if (!pHeader->iTagFlag[req.iTag]) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", req.szMessage);
            return FALSE;
        }
    }
    return TRUE;
}

namespace NETTirel {

ZEPAModelParser::ZEPAModelParser() : m_dwLastLogTick(0), m_dwLogIntervalMs(ZEPA_MODEL_LOG_INTERVAL_MS)
{
    // An empty szHeaderSign means no model has been recorded yet, and IsNewZEPAModelFile relies on
    // that.
    memset(&m_struModelHeader, 0, sizeof(m_struModelHeader));
}

ZEPAModelParser::~ZEPAModelParser() = default;

// Grants a log turn when none was taken before or when more than m_dwLogIntervalMs has passed
// since the last one. The stored tick protects no other data, so relaxed ordering is sufficient.
BOOL ZEPAModelParser::TakeLogTurn()
{
    const DWORD dwNow = (DWORD)VDL_GetTimeTick();
    const DWORD dwLast = m_dwLastLogTick.load(std::memory_order_relaxed);
    // The unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFF00 to 0x00000100
    // it gives 0x200, which is 512 ms.
    if (dwLast != 0 && dwNow - dwLast <= m_dwLogIntervalMs) {
        return FALSE;
    }
    // Zero is reserved for "never logged", so a tick of exactly 0 is stored as 1.
    m_dwLastLogTick.store(dwNow != 0 ? dwNow : 1, std::memory_order_relaxed);
    return TRUE;
}

// Usable only inside member functions, since it calls TakeLogTurn. The arguments are evaluated
// only when a turn is granted, so they must have no side effects. The message nearest the failure
// normally takes the turn, and the callers' follow-up messages are then held back.
#define MODEL_LOG(...)                                                                                                 \
    do {                                                                                                               \
        if (TakeLogTurn()) {                                                                                           \
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, __VA_ARGS__);                                                        \
        }                                                                                                              \
    } while (0)

// Returns the size in bytes, or 0 for every failure; a real size below the minimum is a failure
// too, so 0 is never ambiguous.
DWORD ZEPAModelParser::GetFileSize(const char* szPath)
{
    if (szPath == nullptr) {
        MODEL_LOG("ZEPAModelParser::GetFileSize, pFilePath == NULL");
        return 0;
    }
    if (szPath[0] == '\0') {
        MODEL_LOG("ZEPAModelParser::GetFileSize, Empty pFilePath");
        return 0;
    }
    struct stat st;
    // Directories and devices are turned away here, because their st_size does not describe
    // readable content.
    if (stat(szPath, &st) != 0 || !S_ISREG(st.st_mode)) {
        MODEL_LOG("ZEPAModelParser::GetFileSize, GetFileAttributesEx Failed, syserror[%d]", CoreBase_GetSysLastError());
        return 0;
    }
    // The range is checked in 64 bits before narrowing; a file of 4294968296 bytes would otherwise
    // shrink to 1000 and could pass.
    const long long i64Size = (long long)st.st_size;
    if (i64Size < (long long)ZEPA_MODEL_MIN_FILE_SIZE || i64Size > (long long)ZEPA_MODEL_MAX_FILE_SIZE) {
        MODEL_LOG("ZEPAModelParser::GetFileSize, Invalid i64Size[%lld]", i64Size);
        return 0;
    }
    return (DWORD)i64Size;
}

/* Reads dwSize bytes from the file's start; a short read fails. */
static int ReadWhole(VDL_FILE_T hFile, BYTE* pBuffer, DWORD dwSize)
{
    // A read may deliver fewer bytes than asked for, so the loop continues until the request is
    // met, the file ends or an error occurs.
    DWORD dwDone = 0;
    while (dwDone < dwSize) {
        const int iRead = VDL_ReadFile(hFile, pBuffer + dwDone, (int)(dwSize - dwDone));
        if (iRead < 0) {
            // An error after some progress reports the partial count, so callers have to compare
            // the result with dwSize and not merely test for a negative value.
            return dwDone > 0 ? (int)dwDone : -1;
        }
        if (iRead == 0) {
            break;
        }
        dwDone += (DWORD)iRead;
    }
    return (int)dwDone;
}

// Reads just the opening item to learn how many bytes the header occupies, counting that item
// itself. With a value of C8 01 behind one tag and one length byte, the item is 4 bytes, the
// number is 200 and the result is 204, provided 200 is within the header limits. Zero means
// failure. These messages are written directly and are not held back by the log interval.
DWORD ZEPAModelParser::GetFileHeaderSize(const char* szPath, DWORD dwFileSize)
{
    if (szPath == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::GetFileHeaderSize, pFilePath == NULL");
        return 0;
    }
    if (szPath[0] == '\0') {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::GetFileHeaderSize, Empty pFilePath");
        return 0;
    }
    if (dwFileSize < ZEPA_MODEL_MIN_FILE_SIZE) {
        return 0;
    }
    VDL_FILE_T hFile = VDL_OpenFile(szPath, VDL_FILE_READ);
    if (hFile == VDL_INVALID_FILE) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::GetFileHeaderSize, VDL_OpenFile[%s] Failed", szPath);
        return 0;
    }
    BYTE abyFirst[ZEPA_MODEL_FIRST_READ];
    const int iRead = ReadWhole(hFile, abyFirst, sizeof(abyFirst));
    VDL_CloseFile(hFile);
    if (iRead != (int)sizeof(abyFirst)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::GetFileHeaderSize, VDL_ReadFile[%s] Failed", szPath);
        return 0;
    }
    BYTE byTag = 0;
    DWORD dwValueLen = 0;
    const BYTE* pValue = nullptr;
    // The whole opening item has to fit in the bytes just read; one that extends beyond them is
    // refused.
    const int iItem = GetNextTLV(abyFirst, sizeof(abyFirst), &byTag, &dwValueLen, &pValue);
    if (iItem < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::GetFileHeaderSize, GetNextTLV Failed");
        return 0;
    }
    // An empty value would have a null pointer, and more than four bytes could not be decoded by
    // ParseVariableLength.
    if (dwValueLen < 1 || dwValueLen > ZEPA_MODEL_MAX_LENGTH_BYTES) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::GetFileHeaderSize, Invalid lTLVLength[%d]",
                          (int)dwValueLen);
        return 0;
    }
    if (byTag != kHeaderLength) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::GetFileHeaderSize, First Tag[%d] Not kHeaderLength",
                          byTag);
        return 0;
    }
    const DWORD dwLength = ParseVariableLength(pValue, dwValueLen);
    // The upper bound also limits what ParseZEPAModelFile allocates from this number. The length
    // is not compared with the file size here: a header longer than the file fails later, as a
    // short read or in ParseZEPAModelHeader.
    if (dwLength < ZEPA_MODEL_MIN_HEADER_LEN || dwLength > ZEPA_MODEL_MAX_HEADER_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::GetFileHeaderSize, Invalid dwLength[%d]",
                          (int)dwLength);
        return 0;
    }
    return (DWORD)iItem + dwLength;
}

// Fills pHeader from the buffer and gathers the bytes covered by the header signature. pHeader
// must be zeroed beforehand, because a flag left set would count as a duplicate, and
// pHeaderSignBuffer needs room for the full header length. On failure pHeader may be partly
// filled. On success pPayload points into pBuffer and must not outlive it.
BOOL ZEPAModelParser::ParseZEPAModelHeader(ZEPA_MODEL_FILE_HEADER* pHeader, const BYTE* pBuffer, DWORD dwBufferSize,
                                           BYTE* pHeaderSignBuffer, DWORD* pdwHeaderSignLen)
{
    if (pHeader == nullptr || pBuffer == nullptr || dwBufferSize == 0 || pHeaderSignBuffer == nullptr ||
        pdwHeaderSignLen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "ZEPAModelParser::ParseZEPAModelHeader, Invalid Param, pModelHeader[0x%X], pBuffer[0x%X], "
                          "dwBufferSize[%d], pHeaderSignBuffer[0x%X], pHeaderSignBufferLen[0x%X]",
                          (unsigned)(uintptr_t)pHeader, (unsigned)(uintptr_t)pBuffer, (int)dwBufferSize,
                          (unsigned)(uintptr_t)pHeaderSignBuffer, (unsigned)(uintptr_t)pdwHeaderSignLen);
        return FALSE;
    }
    BYTE byTag = 0;
    DWORD dwValueLen = 0;
    const BYTE* pValue = nullptr;
    int iItem = GetNextTLV(pBuffer, dwBufferSize, &byTag, &dwValueLen, &pValue);
    if (iItem < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::ParseZEPAModelHeader, Invalid lTLVLength[%d]", iItem);
        return FALSE;
    }
    if (byTag != kHeaderLength) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::ParseZEPAModelHeader, First Tag[%d] not kHeaderLength",
                          byTag);
        return FALSE;
    }
    const DWORD dwHeaderLen = ParseVariableLength(pValue, dwValueLen);
    // The declared header must lie wholly within the buffer, since the loop below is bounded by
    // this length alone. The sum is taken in 64 bits so it cannot wrap.
    if (dwHeaderLen < ZEPA_MODEL_MIN_HEADER_LEN || (UINT64)iItem + dwHeaderLen > dwBufferSize) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "ZEPAModelParser::ParseZEPAModelHeader, kHeaderLength, ParseVariableLength Failed");
        return FALSE;
    }
    pHeader->dwHeaderLength = dwHeaderLen;
    // Clamping keeps an oversized item recognisable: a plain cast would turn 260 into 4, which
    // passes the 3 to 5 check in CheckHeaderValues, while 255 fails it.
    pHeader->byHeaderLengthTLVLength = (BYTE)(iItem > 255 ? 255 : iItem);
    // Setting the flag now makes a second kHeaderLength inside the header a duplicate.
    pHeader->iTagFlag[kHeaderLength] = 1;
    *pdwHeaderSignLen = 0;

    DWORD dwPos = (DWORD)iItem;
    DWORD dwLeft = dwHeaderLen;
    while (dwLeft > 0) {
        // The limit is what remains of the header, not of the buffer, so an item cannot reach into
        // the payload. Each success consumes at least two bytes, so the loop ends.
        iItem = GetNextTLV(pBuffer + dwPos, dwLeft, &byTag, &dwValueLen, &pValue);
        if (iItem < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::ParseZEPAModelHeader, Invalid lTLVLength[%d]",
                              iItem);
            return FALSE;
        }
        // The tag indexes the flags: a tag outside the known items is refused before it is used.
        if (byTag < kHeaderLength || byTag > kSrcModelFileSign) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::ParseZEPAModelHeader, Invalid byTag[%d]", byTag);
            return FALSE;
        }
        // Each tag may occur once; otherwise a later item could silently replace a value already
        // stored.
        if (pHeader->iTagFlag[byTag]) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::ParseZEPAModelHeader, MultiFlag, byTag[%d]", byTag);
            return FALSE;
        }
        if ((DWORD)iItem > dwLeft) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "ZEPAModelParser::ParseZEPAModelHeader, Invalid lTLVLength[%d], dwBufferSize[%d], "
                              "lHeaderLastLength[%d]",
                              iItem, (int)dwBufferSize, (int)dwLeft);
            return FALSE;
        }
        if (IsLengthTag(byTag)) {
            // A malformed or empty number becomes 0 and is still stored. The length checks in
            // CheckHeaderValues and the source functions reject it afterwards.
            const DWORD dwNumber = ParseVariableLength(pValue, dwValueLen);
            if (!SetHeaderTag(pHeader, byTag, (const BYTE*)&dwNumber, sizeof(dwNumber))) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "ZEPAModelParser::ParseZEPAModelHeader, SetHeaderTag Failed, dwLengthOfValue[%d]",
                                  (int)dwValueLen);
                return FALSE;
            }
        } else if (!SetHeaderTag(pHeader, byTag, pValue, dwValueLen)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "ZEPAModelParser::ParseZEPAModelHeader, SetHeaderTag Failed, dwLength[%d]",
                              (int)dwValueLen);
            return FALSE;
        }
        pHeader->iTagFlag[byTag] = 1;
        // The signature covers the items in file order, tags and lengths included. It leaves out
        // its own item, which cannot contain its own hash, and the opening length item, which was
        // consumed before the loop.
        if (byTag != kHeaderSign) {
            memcpy(pHeaderSignBuffer + *pdwHeaderSignLen, pBuffer + dwPos, (DWORD)iItem);
            *pdwHeaderSignLen += (DWORD)iItem;
        }
        dwPos += (DWORD)iItem;
        dwLeft -= (DWORD)iItem;
    }
    // When only the header was read, the position equals the buffer size and the payload is null.
    // That is no error here; CheckHeaderValues objects only if the source is wanted.
    pHeader->pPayload = dwPos < dwBufferSize ? pBuffer + dwPos : nullptr;
    if (!CheckHeaderComplete(pHeader)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "ZEPAModelParser::ParseZEPAModelHeader, CheckHeaderComplete Failed");
        return FALSE;
    }
    return TRUE;
}

// Reads exactly dwSize bytes from the start. A file that has become shorter since its size was
// taken fails here rather than leaving part of the buffer unfilled.
BOOL ZEPAModelParser::ReadFileHead(const char* szPath, BYTE* pBuffer, DWORD dwSize)
{
    VDL_FILE_T hFile = VDL_OpenFile(szPath, VDL_FILE_READ);
    if (hFile == VDL_INVALID_FILE) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, VDL_OpenFile[%s] Failed", szPath);
        return FALSE;
    }
    const int iRead = ReadWhole(hFile, pBuffer, dwSize);
    VDL_CloseFile(hFile);
    if (iRead < 0) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, VDL_ReadFile[%s] Failed", szPath);
        return FALSE;
    }
    if ((DWORD)iRead != dwSize) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, VDL_ReadFile Size Failed, dwReadLen[%d], "
                  "dwZEPAModelFileBufferSize[%d], pZEPAModelFilePath[%s]",
                  iRead, (int)dwSize, szPath);
        return FALSE;
    }
    return TRUE;
}

// Checks the parsed values against each other and the file size, then verifies the header
// signature last, once the cheaper tests have passed. pSignBuf and dwSignLen must be what
// ParseZEPAModelHeader collected for this same header.
BOOL ZEPAModelParser::CheckHeaderValues(const ZEPA_MODEL_FILE_HEADER* pHeader, const char* szPath, DWORD dwFileSize,
                                        BOOL bWantSrc, const BYTE* pSignBuf, DWORD dwSignLen)
{
    // One tag byte, one length byte and one to three value bytes make 3 to 5. GetFileHeaderSize
    // tolerates a four-byte value, which gives 6 and is refused here.
    if (pHeader->byHeaderLengthTLVLength < 3 || pHeader->byHeaderLengthTLVLength > 5) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Invalid byHeaderLengthTLVLength[%d], pZEPAModelFilePath[%s]",
                  pHeader->byHeaderLengthTLVLength, szPath);
        return FALSE;
    }
    if (pHeader->dwHeaderLength < ZEPA_MODEL_MIN_HEADER_LEN || pHeader->dwHeaderLength > ZEPA_MODEL_MAX_HEADER_LEN) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Invalid dwHeaderLength[%d], pZEPAModelFilePath[%s]",
                  (int)pHeader->dwHeaderLength, szPath);
        return FALSE;
    }
    if (pHeader->byHeaderVersion == 0) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Invalid byHeaderVersion[%d], pZEPAModelFilePath[%s]",
                  pHeader->byHeaderVersion, szPath);
        return FALSE;
    }
    // Version 1 allows only model type 0; other types need a higher version.
    if (pHeader->byHeaderVersion == 1 && pHeader->byModelFileType != 0) {
        MODEL_LOG(
            "ZEPAModelParser::ParseZEPAModelFile, Invalid byModelFileType[%d], Version[%d], pZEPAModelFilePath[%s]",
            pHeader->byModelFileType, pHeader->byHeaderVersion, szPath);
        return FALSE;
    }
    if (pHeader->byModelFileType == 0 && pHeader->szDeviceType[0] == '\0') {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Invalid szDeviceType[%s], byModelFileType[%d], Version[%d], "
                  "pZEPAModelFilePath[%s]",
                  pHeader->szDeviceType, pHeader->byModelFileType, pHeader->byHeaderVersion, szPath);
        return FALSE;
    }
    if (bWantSrc && pHeader->pPayload == nullptr) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Invalid Payload[0x%X]", (unsigned)(uintptr_t)pHeader->pPayload);
        return FALSE;
    }
    // The three parts must add up to the file exactly, for example 4 + 200 + 1000 = 1204, so
    // neither missing nor trailing bytes pass. With the whole file in memory this also proves that
    // dwPayLoadLength bytes really follow pPayload, which the source functions rely on.
    const UINT64 qwWhole =
        (UINT64)pHeader->byHeaderLengthTLVLength + pHeader->dwHeaderLength + pHeader->dwPayLoadLength;
    if (pHeader->dwPayLoadLength < 1 || pHeader->dwPayLoadLength > ZEPA_MODEL_MAX_FILE_SIZE || qwWhole != dwFileSize) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Invalid dwPayLoadLength[%d], byHeaderLengthTLVLength[%d], "
                  "dwHeaderLength[%d], pZEPAModelFilePath[%s]",
                  (int)pHeader->dwPayLoadLength, pHeader->byHeaderLengthTLVLength, (int)pHeader->dwHeaderLength,
                  szPath);
        return FALSE;
    }
    if (!PUB_CheckISO8601Time(pHeader->szModelFileGenTime)) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Invalid szModelFileGenTime[%s] Not ISO6801 Format, "
                  "pZEPAModelFilePath[%s]",
                  pHeader->szModelFileGenTime, szPath);
        return FALSE;
    }
    char szSign[COREBASE_SHA256_HEX_LEN + 1] = {0};
    // The comparison is bytewise over the hex text, so a signature that differs only in letter
    // case does not match.
    if (!CoreBase_StrSHA256Hex(pSignBuf, dwSignLen, szSign) ||
        memcmp(szSign, pHeader->szHeaderSign, ZEPA_MODEL_SIGN_LEN) != 0) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Header Sign Check Failed, dwHeaderSigenBufferLen[%d], "
                  "pZEPAModelFilePath[%s]",
                  (int)dwSignLen, szPath);
        return FALSE;
    }
    return TRUE;
}

// The source signature applies to the original model bytes, so a compressed payload has to be
// inflated before it can be checked.
static BOOL SourceSignMatches(const BYTE* pData, DWORD dwLen, const char* szExpected)
{
    char szSign[COREBASE_SHA256_HEX_LEN + 1] = {0};
    return CoreBase_StrSHA256Hex(pData, dwLen, szSign) && memcmp(szSign, szExpected, ZEPA_MODEL_SIGN_LEN) == 0;
}

// Inflates the payload into a new buffer and hands it over only after its length and signature
// match. The caller then owns *ppSrc and releases it with CoreBase_DelArray. Without bWantSrc only
// the lengths are checked, and ppSrc may be null.
BOOL ZEPAModelParser::TakeCompressedSource(const ZEPA_MODEL_FILE_HEADER* pHeader, const char* szPath, BOOL bWantSrc,
                                           BYTE** ppSrc)
{
    const DWORD dwSrcLen = pHeader->dwSrcModelFileLength;
    // A source smaller than its compressed payload is refused as well. The ratio is a 64-bit
    // constant, so the product cannot wrap: a payload of 5000000 bytes gives 5160000000, more than
    // a DWORD holds. The minimum file size is added as slack for tiny payloads.
    if (dwSrcLen == 0 || dwSrcLen < pHeader->dwPayLoadLength || dwSrcLen > ZEPA_MODEL_MAX_FILE_SIZE ||
        dwSrcLen > pHeader->dwPayLoadLength * ZEPA_MODEL_MAX_INFLATE_RATIO + ZEPA_MODEL_MIN_FILE_SIZE) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Inalid dwSrcModelFileLength[%d], ZEPAModelFilePath[%s]",
                  (int)dwSrcLen, szPath);
        return FALSE;
    }
    if (!bWantSrc) {
        return TRUE;
    }
    // The extra byte holds a terminator that is not part of the source; the inflater is told only
    // dwSrcLen, so the terminator lies outside its range.
    BYTE* pSrc = (BYTE*)CoreBase_NewArray(dwSrcLen + 1);
    if (pSrc == nullptr) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, New pSrcFileBuffer Failed, dwSrcModelFileLength[%d], "
                  "ZEPAModelFilePath[%s]",
                  (int)dwSrcLen, szPath);
        return FALSE;
    }
    pSrc[dwSrcLen] = '\0';
    const int iDestLen = CoreBase_UnCompress(pHeader->pPayload, pHeader->dwPayLoadLength, pSrc, dwSrcLen);
    BOOL bOk = FALSE;
    if (iDestLen < 0) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, CoreBase_UnCompress Failed, dwPayLoadLength[%d], "
                  "dwSrcModelFileLength[%d], ZEPAModelFilePath[%s]",
                  (int)pHeader->dwPayLoadLength, (int)dwSrcLen, szPath);
    } else if ((DWORD)iDestLen != dwSrcLen) {
        MODEL_LOG(
            "ZEPAModelParser::ParseZEPAModelFile, iDestLen[%d] != dwSrcModelFileLength[%d], ZEPAModelFilePath[%s]",
            iDestLen, (int)dwSrcLen, szPath);
    } else if (!SourceSignMatches(pSrc, dwSrcLen, pHeader->szSrcModelFileSign)) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Compress Src Model File Sign Check Failed, "
                  "dwSrcModelFileLength[%d], ZEPAModelFilePath[%s]",
                  (int)dwSrcLen, szPath);
    } else {
        bOk = TRUE;
    }
    // Every failure after the allocation ends here, so the buffer is released in one place and
    // *ppSrc keeps the null set by ParseZEPAModelFile.
    if (!bOk) {
        CoreBase_DelArray(pSrc);
        return FALSE;
    }
    *ppSrc = pSrc;
    return TRUE;
}

// Plain payloads are the source itself, so both lengths must agree. Ownership of *ppSrc and the
// meaning of bWantSrc are the same as for compressed ones.
BOOL ZEPAModelParser::TakePlainSource(const ZEPA_MODEL_FILE_HEADER* pHeader, const char* szPath, BOOL bWantSrc,
                                      BYTE** ppSrc)
{
    const DWORD dwLen = pHeader->dwPayLoadLength;
    if (pHeader->dwSrcModelFileLength != dwLen) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, dwSrcModelFileLength[%d] != dwPayLoadLength[%d], "
                  "pZEPAModelFilePath[%s]",
                  (int)pHeader->dwSrcModelFileLength, (int)dwLen, szPath);
        return FALSE;
    }
    if (!bWantSrc) {
        return TRUE;
    }
    // The hash is taken over the payload where it lies, so a mismatch costs no allocation.
    if (!SourceSignMatches(pHeader->pPayload, dwLen, pHeader->szSrcModelFileSign)) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Src Model File Sign Check Failed, dwSrcModelFileLength[%d], "
                  "pZEPAModelFilePath[%s]",
                  (int)dwLen, szPath);
        return FALSE;
    }
    BYTE* pSrc = (BYTE*)CoreBase_NewArray(dwLen + 1);
    if (pSrc == nullptr) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, New pSrcFileBuffer Failed, dwSrcModelFileLength[%d], "
                  "pZEPAModelFilePath[%s]",
                  (int)dwLen, szPath);
        return FALSE;
    }
    // The payload sits in the read buffer that ParseZEPAModelFile frees on return, so the caller
    // needs its own copy.
    memcpy(pSrc, pHeader->pPayload, dwLen);
    pSrc[dwLen] = '\0';
    *ppSrc = pSrc;
    return TRUE;
}

BOOL ZEPAModelParser::TakeSource(const ZEPA_MODEL_FILE_HEADER* pHeader, const char* szPath, BOOL bWantSrc, BYTE** ppSrc)
{
    if (pHeader->byCompressType == 1) {
        return TakeCompressedSource(pHeader, szPath, bWantSrc, ppSrc);
    }
    if (pHeader->byCompressType == 0) {
        return TakePlainSource(pHeader, szPath, bWantSrc, ppSrc);
    }
    MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Invalid byCompressType[%d], pZEPAModelFilePath[%s]",
              pHeader->byCompressType, szPath);
    return FALSE;
}

// Sizes the file and header, reads, parses, validates and finally extracts the source, each step
// relying on limits set by the one before. A null ppSrc selects a header-only pass that reads no
// payload and does not verify the source signature. After a failure *pHeader may hold partial
// values, so only the return value tells whether it can be used.
BOOL ZEPAModelParser::ParseZEPAModelFile(const char* szPath, ZEPA_MODEL_FILE_HEADER* pHeader, BYTE** ppSrc)
{
    if (szPath == nullptr || pHeader == nullptr) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, Invalid pZEPAModelFilePath[0x%X], pModelHeader[0x%X]",
                  (unsigned)(uintptr_t)szPath, (unsigned)(uintptr_t)pHeader);
        return FALSE;
    }
    // ParseZEPAModelHeader depends on cleared flags, and an absent compress type depends on the
    // cleared byte.
    memset(pHeader, 0, sizeof(*pHeader));
    if (ppSrc != nullptr) {
        *ppSrc = nullptr;
    }
    if (szPath[0] == '\0') {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, pZEPAModelFilePath is Empty");
        return FALSE;
    }
    const DWORD dwFileSize = GetFileSize(szPath);
    if (dwFileSize == 0) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, GetFileSize Failed, pZEPAModelFilePath[%s]", szPath);
        return FALSE;
    }
    const DWORD dwHeaderSize = GetFileHeaderSize(szPath, dwFileSize);
    if (dwHeaderSize == 0) {
        MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, GetFileHeaderSize Failed, pZEPAModelFilePath[%s]", szPath);
        return FALSE;
    }
    const BOOL bWantSrc = ppSrc != nullptr;
    // A header-only pass reads just the header, however large the model is; the declared payload
    // length is still compared with the real file size.
    const DWORD dwBufSize = bWantSrc ? dwFileSize : dwHeaderSize;
    BYTE* pBuffer = (BYTE*)CoreBase_NewArray(dwBufSize);
    if (pBuffer == nullptr) {
        MODEL_LOG(
            "ZEPAModelParser::ParseZEPAModelFile, New pZEPAModelFileBuffer Failed, dwZEPAModelFileBufferSize[%d], "
            "pZEPAModelFilePath[%s]",
            (int)dwBufSize, szPath);
        return FALSE;
    }
    BOOL bOk = FALSE;
    BYTE* pSignBuf = nullptr;
    // From here on failures only leave bOk unset and fall through, so both buffers are released on
    // every path.
    if (ReadFileHead(szPath, pBuffer, dwBufSize)) {
        pSignBuf = (BYTE*)CoreBase_NewArray(dwHeaderSize);
        if (pSignBuf == nullptr) {
            MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, New pHeaderSignBuffer Failed, pZEPAModelFilePath[%s]",
                      szPath);
        } else {
            memset(pSignBuf, 0, dwHeaderSize);
            DWORD dwSignLen = 0;
            if (!ParseZEPAModelHeader(pHeader, pBuffer, dwBufSize, pSignBuf, &dwSignLen)) {
                MODEL_LOG("ZEPAModelParser::ParseZEPAModelFile, ParseZEPAModelHeader Failed, pZEPAModelFilePath[%s]",
                          szPath);
            } else if (CheckHeaderValues(pHeader, szPath, dwFileSize, bWantSrc, pSignBuf, dwSignLen)) {
                bOk = TakeSource(pHeader, szPath, bWantSrc, ppSrc);
            }
        }
    }
    if (pSignBuf != nullptr) {
        CoreBase_DelArray(pSignBuf);
    }
    CoreBase_DelArray(pBuffer);
    // The payload pointer is valid only inside the read buffer, which is gone now.
    pHeader->pPayload = nullptr;
    return bOk;
}

// Tells whether the file holds a valid model header other than the recorded one. FALSE covers both
// an unchanged model and an unreadable or invalid file. Nothing is recorded here, so the same file
// stays new until SetModelHeader is called. The payload is not read, so a TRUE result does not
// vouch for its content.
BOOL ZEPAModelParser::IsNewZEPAModelFile(const char* szPath)
{
    if (szPath == nullptr) {
        MODEL_LOG("ZEPAModelParser::GetFileHeaderSize, pZEPAModelFilePath == NULL");
        return FALSE;
    }
    if (szPath[0] == '\0') {
        MODEL_LOG("ZEPAModelParser::GetFileHeaderSize, Empty pZEPAModelFilePath");
        return FALSE;
    }
    ZEPA_MODEL_FILE_HEADER struHeader;
    if (!ParseZEPAModelFile(szPath, &struHeader, nullptr)) {
        MODEL_LOG("ZEPAModelParser::IsNewZEPAModelFile, ParseZEPAModelFile Failed pZEPAModelFilePath[%s]", szPath);
        return FALSE;
    }
    // With no recorded model, any file whose header passes the checks counts as new.
    if (m_struModelHeader.szHeaderSign[0] == '\0') {
        return TRUE;
    }
    // Comparing header signatures is enough to notice a different source, since the header
    // signature also covers the item that carries the source signature.
    return memcmp(m_struModelHeader.szHeaderSign, struHeader.szHeaderSign, ZEPA_MODEL_SIGN_LEN) != 0;
}

// Records the header that later IsNewZEPAModelFile calls compare against. The structure is copied,
// so the caller's header may go away afterwards.
BOOL ZEPAModelParser::SetModelHeader(const ZEPA_MODEL_FILE_HEADER* pHeader)
{
    if (pHeader == nullptr) {
        return FALSE;
    }
    m_struModelHeader = *pHeader;
    // The payload pointer refers to a buffer this object does not own, so it is not kept.
    m_struModelHeader.pPayload = nullptr;
    return TRUE;
}

} // namespace NETTirel
