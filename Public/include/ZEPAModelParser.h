/* The model-file parser: reads a signed TLV model file, checks its header and signatures and hands
 * back the source model it carries. */
#ifndef ZEPA_MODEL_PARSER_H
#define ZEPA_MODEL_PARSER_H

#include "VDL_Types.h"

#include <atomic>

/* Header item tags. */
enum ENUM_ZEPA_MODEL_TAG {
    kHeaderLength = 1,
    kHeaderVersion = 2,
    kPayloadLength = 3,
    kModelFileType = 4,
    kDeviceType = 5,
    kModelFileGenTime = 6,
    kSrcModelFileLength = 7,
    kCompressType = 8,
    kHeaderSign = 9,
    kSrcModelFileSign = 10
};

#define ZEPA_MODEL_TAG_FLAG_NUM 127
#define ZEPA_MODEL_TEXT_LEN 128
#define ZEPA_MODEL_MIN_FILE_SIZE 64u
#define ZEPA_MODEL_MAX_FILE_SIZE 524288000u
#define ZEPA_MODEL_MIN_HEADER_LEN 64u
#define ZEPA_MODEL_MAX_HEADER_LEN 1048576u
#define ZEPA_MODEL_SIGN_LEN 64u

/* The parsed header, zero-filled before every parse. */
typedef struct ZEPA_MODEL_FILE_HEADER {
    DWORD dwHeaderLength;
    BYTE byHeaderVersion;
    DWORD dwPayLoadLength;
    BYTE byModelFileType;
    char szDeviceType[ZEPA_MODEL_TEXT_LEN];
    char szModelFileGenTime[ZEPA_MODEL_TEXT_LEN];
    DWORD dwSrcModelFileLength;
    BYTE byCompressType;
    char szHeaderSign[ZEPA_MODEL_TEXT_LEN];
    char szSrcModelFileSign[ZEPA_MODEL_TEXT_LEN];
    const BYTE* pPayload; /* inside the read buffer; valid only while the parse runs */
    BYTE byHeaderLengthTLVLength;
    int iTagFlag[ZEPA_MODEL_TAG_FLAG_NUM];
} ZEPA_MODEL_FILE_HEADER;

/* One item of a TLV buffer: its total size (tag, length field, value), or -1 when the buffer does not
 * hold a whole item. An empty value has no position (null). */
int GetNextTLV(const BYTE* pBuffer, DWORD dwBufferSize, BYTE* pbyTag, DWORD* pdwValueLen, const BYTE** ppValue);
/* The base-128 number at the start of a value (1 to 4 bytes, least significant group first), or 0 when
 * it does not end within the value or within 4 bytes. */
DWORD ParseVariableLength(const BYTE* pValue, DWORD dwValueLen);
/* Stores one item into its field; numeric tags come as their decoded number in 4 bytes. */
BOOL SetHeaderTag(ZEPA_MODEL_FILE_HEADER* pHeader, BYTE byTag, const BYTE* pValue, DWORD dwValueLen);
/* 1 for the numeric tags 1, 3 and 7. */
BOOL IsLengthTag(BYTE byTag);
BOOL CheckHeaderComplete(const ZEPA_MODEL_FILE_HEADER* pHeader);

namespace NETTirel {

class ZEPAModelParser {
public:
    ZEPAModelParser();
    virtual ~ZEPAModelParser();
    ZEPAModelParser(const ZEPAModelParser&) = delete;
    ZEPAModelParser& operator=(const ZEPAModelParser&) = delete;

    /* With ppSrc the whole file is read and both signatures checked; *ppSrc then receives the source
     * model in a CoreBase_NewArray block of dwSrcModelFileLength + 1 bytes, zero-terminated, which the
     * caller frees with CoreBase_DelArray. Without ppSrc only the header is read and checked. */
    BOOL ParseZEPAModelFile(const char* szPath, ZEPA_MODEL_FILE_HEADER* pHeader, BYTE** ppSrc);
    /* 1 when the file's header parses and its signature differs from the stored header's (or none is
     * stored); changes nothing. */
    BOOL IsNewZEPAModelFile(const char* szPath);
    BOOL SetModelHeader(const ZEPA_MODEL_FILE_HEADER* pHeader);
    /* The file's size when it lies within 64 to 524,288,000 bytes, else 0. */
    DWORD GetFileSize(const char* szPath);
    /* The size of the header-length item plus the header length, or 0. */
    DWORD GetFileHeaderSize(const char* szPath, DWORD dwFileSize);
    BOOL ParseZEPAModelHeader(ZEPA_MODEL_FILE_HEADER* pHeader, const BYTE* pBuffer, DWORD dwBufferSize,
                              BYTE* pHeaderSignBuffer, DWORD* pdwHeaderSignLen);

    /* The span within which a repeated failure is logged once (30000 ms; tests shorten it). */
    void SetLogInterval(DWORD dwMs) { m_dwLogIntervalMs = dwMs; }

private:
    BOOL TakeLogTurn();
    BOOL CheckHeaderValues(const ZEPA_MODEL_FILE_HEADER* pHeader, const char* szPath, DWORD dwFileSize, BOOL bWantSrc,
                           const BYTE* pSignBuf, DWORD dwSignLen);
    BOOL TakeSource(const ZEPA_MODEL_FILE_HEADER* pHeader, const char* szPath, BOOL bWantSrc, BYTE** ppSrc);
    BOOL TakeCompressedSource(const ZEPA_MODEL_FILE_HEADER* pHeader, const char* szPath, BOOL bWantSrc, BYTE** ppSrc);
    BOOL TakePlainSource(const ZEPA_MODEL_FILE_HEADER* pHeader, const char* szPath, BOOL bWantSrc, BYTE** ppSrc);
    BOOL ReadFileHead(const char* szPath, BYTE* pBuffer, DWORD dwSize);

    ZEPA_MODEL_FILE_HEADER m_struModelHeader;
    /* Written by whichever thread logs; a lost update only changes which line is written. */
    std::atomic<DWORD> m_dwLastLogTick;
    DWORD m_dwLogIntervalMs;
};

} // namespace NETTirel

#endif
