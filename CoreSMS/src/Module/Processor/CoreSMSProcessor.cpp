/*
 * Turns the bytes received on one media link into stream records for the application's data
 * callback, after settling the terms of that link. DoNewLinkCallback asks the application and
 * stores its callback, way type and format in the session record, which StreamDataCallBack checks
 * before each delivery. ProcessStream, or ProcessKDWStream for datagrams, cuts received blocks
 * into frames for ParseStream. Heads and data then leave through ProcessStreamHead and
 * DeliverStreamData, either straight to StreamDataCallBack or through a stream converter whose
 * output returns by ConvertDataCallback. That converter comes from an installed table or the
 * control object's manager, and m_mutexConvert keeps Stop and the destructor from releasing it
 * while it takes input.
 */
#include "CoreSMSProcessor.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Encode.h"
#include "CoreSMSGlobalCtrl.h"
#include "CoreSMSSession.h"
#include "StreamConvert.h"
#include "VDL_Classes.h"

#include <string.h>

namespace {

// Null means that no table is installed, and ConvertMgr then falls back to the built-in one. When
// set it points at g_struConvertMgr, not at the caller's record.
std::atomic<const NETTirel::INTER_SMS_CONVERT_MGR*> g_pConvertMgr{nullptr};
// Null until a sender is installed; SendVoiceStartRequestNoRecv then fails with a resource error.
std::atomic<SMS_VOICE_START_REQUEST_FN> g_fnVoiceStartRequest{nullptr};
/* The table given to SetStreamConvertMgr, copied: the caller's record may go away. */
NETTirel::INTER_SMS_CONVERT_MGR g_struConvertMgr;
/* Never destroyed: a control object may still set the table while the statics are torn down. */
VDL_Mutex& ConvertMgrMutex()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // the heap object behind it has no destructor run at exit.
    static VDL_Mutex* s_pMutex = new VDL_Mutex;
    return *s_pMutex;
}

/* The control object's converters, used while no other table is installed. */
NETTirel::CSMSStreamConverter* BuiltInConverter(int iHandle)
{
    // Only looks for a manager that already exists, so a lookup during or after a stop does not
    // bring a new one to life.
    NETTirel::CCoreSMSGlobalCtrl* pCtrl = NETTirel::CCoreSMSGlobalCtrl::GetInstance();
    NETTirel::CStreamConvertMgr* pMgr = pCtrl != nullptr ? pCtrl->ExistingStreamConvertMgr() : nullptr;
    // The cast gives null both for a handle without a member and for a member of another type, so
    // the caller has a single failure to test.
    return pMgr != nullptr ? dynamic_cast<NETTirel::CStreamConvert*>(pMgr->GetMember(iHandle)) : nullptr;
}

// The entries are positional: create, get member, destroy. Create goes through
// GetStreamConvertMgr, while the other two use ExistingStreamConvertMgr, because a handle can only
// belong to a manager that is already there.
const NETTirel::INTER_SMS_CONVERT_MGR g_struBuiltInConvertMgr = {
    [] {
        NETTirel::CStreamConvertMgr* pMgr = GetStreamConvertMgr();
        // Handles are valid from 0 upwards; -1 is what CreateStreamConvert takes as no converter.
        return pMgr != nullptr ? pMgr->Create() : -1;
    },
    &BuiltInConverter,
    [](int iHandle) -> BOOL {
        NETTirel::CCoreSMSGlobalCtrl* pCtrl = NETTirel::CCoreSMSGlobalCtrl::GetInstance();
        NETTirel::CStreamConvertMgr* pMgr = pCtrl != nullptr ? pCtrl->ExistingStreamConvertMgr() : nullptr;
        // Once the manager is gone there is nothing left to destroy, so a late release just
        // answers FALSE.
        return pMgr != nullptr ? pMgr->Destroy(iHandle) : FALSE;
    }};

/* The installed table, else the control object's when its manager can be had, else none. */
const NETTirel::INTER_SMS_CONVERT_MGR* ConvertMgr(BOOL bMake)
{
    // An installed table wins whatever bMake says, so the control object is not consulted at all
    // while one is set.
    const NETTirel::INTER_SMS_CONVERT_MGR* pMgr = g_pConvertMgr.load();
    if (pMgr != nullptr) {
        return pMgr;
    }
    // This reads as (!bMake || manager present) ? table : null. With bMake FALSE the test stops at
    // its first half, so a release does not ask for a manager and gets a table in every case; with
    // TRUE the result may be null.
    return !bMake || GetStreamConvertMgr() != nullptr ? &g_struBuiltInConvertMgr : nullptr;
}

/* Converter target codes by the format the application asked for. */
const DWORD CONVERT_TARGET_SYSFORMAT4 = 4;
// These codes are passed to the converter's CreateHead. They are chosen from byCbStreamFormat in
// CreateStreamConvert, and a format with no code here is not converted.
const DWORD CONVERT_TARGET_SYSFORMAT2 = 2;

/* Output record types of a converter. */
const DWORD CONVERT_OUTPUT_HEAD = 1;
// Types 2 and 3 both reach the application as plain stream data; OnConvertedData makes no
// difference between them.
const DWORD CONVERT_OUTPUT_DATA = 2;
const DWORD CONVERT_OUTPUT_DATA2 = 3;

} // namespace

namespace NETTirel {

// Installs a table of converter functions, or with null goes back to the control object's own. The
// setting is shared by all processors in the process, not kept per session.
void CCoreSMSProcessor::SetStreamConvertMgr(const INTER_SMS_CONVERT_MGR* pMgr)
{
    VDL_Guard guard(&ConvertMgrMutex());
    if (pMgr == nullptr) {
        g_pConvertMgr.store(nullptr);
    } else {
        // The copy is filled before its address is published, so a reader that finds the pointer
        // set for the first time sees a complete table.
        g_struConvertMgr = *pMgr;
        g_pConvertMgr.store(&g_struConvertMgr);
    }
}

// Allocates nothing: the stream buffer and the converter are made when the first frame or head
// needs them. A convert handle of -1 means none, since 0 is a valid handle. The session record is
// kept by pointer and must outlive this object, whose destructor still reads it.
CCoreSMSProcessor::CCoreSMSProcessor(INTER_SMS_SESSION_PARAM* pSessionParam)
    : m_pSessionParam(pSessionParam), m_dwFixedHeaderGathered(0), m_bFixedHeaderComplete(FALSE),
      m_pStreamBuffer(nullptr), m_dwStreamBufferSize(0), m_dwStreamDataLength(0), m_iStreamConvertHandle(-1),
      m_pStreamConvert(nullptr), m_pRtpFrameBuffer(nullptr), m_dwRtpFrameBufferSize(0), m_dwRtpFrameLength(0),
      m_pKdwTrans(nullptr), m_wSendSeq(0), m_bStopping(FALSE), m_dwRecvDataLen(0)
{
    if (m_pSessionParam == nullptr) {
        CoreBase_Assert();
    }
    // A zero header is the state between frames, the same one that ResetFixedHeader restores after
    // each frame.
    memset(&m_struFixedHeader, 0, sizeof(m_struFixedHeader));
    memset(m_byFixedHeaderBuf, 0, sizeof(m_byFixedHeaderBuf));
}

// Releases what hangs on the session record (session ID, keys, cipher object) but not the record
// itself, which stays with its owner. The pointers are nulled and the lengths zeroed so that the
// owner does not find stale values in it.
CCoreSMSProcessor::~CCoreSMSProcessor()
{
    // The converter goes first because it holds this object as its callback user and could
    // otherwise still deliver into members being torn down. After an earlier Stop this finds
    // handle -1 and does nothing.
    DeleteStreamConvert();
    StopKDWServer();
    if (m_pStreamBuffer != nullptr) {
        CoreBase_DelAlignMem(m_pStreamBuffer);
        m_pStreamBuffer = nullptr;
    }
    ReleaseRtpFrameBuffer();
    if (m_pSessionParam != nullptr) {
        if (m_pSessionParam->pSessionID != nullptr) {
            CoreBase_DelAlignMem(m_pSessionParam->pSessionID);
            m_pSessionParam->pSessionID = nullptr;
        }
        m_pSessionParam->dwSessionIDLen = 0;
        // Must run while dwPrivateKeyLen still holds the buffer's size, since that many bytes are
        // wiped.
        FreePrivatePublicKey(m_pSessionParam);
        if (m_pSessionParam->pEncrypt != nullptr) {
            CoreBase_DestroyTAMEncrypt(static_cast<Marlo::CTamCryptInterface*>(m_pSessionParam->pEncrypt));
            m_pSessionParam->pEncrypt = nullptr;
        }
    }
}

// Ends processing but keeps the object, its buffers and the session record; those go with the
// destructor. A second call does no harm to the converter, whose handle is given back only once.
BOOL CCoreSMSProcessor::Stop(BOOL bServerRunning)
{
    (void)bServerRunning;
    // Set before anything is released: both receive loops test it ahead of each frame and leave
    // with TRUE, so a stop in mid-block is not reported as a data error.
    m_bStopping = TRUE;
    // Waits on m_mutexConvert for an InputData call in progress, so the converter is not destroyed
    // under the thread that feeds it.
    DeleteStreamConvert();
    StopKDWServer();
    return TRUE;
}

// A default that refuses: a call that ends up here asserts and returns FALSE, so a processor that
// takes new links needs its own version.
BOOL CCoreSMSProcessor::NewLinkCallback()
{
    CoreBase_Assert();
    return FALSE;
}

// Only a KDW session has a heartbeat here; for other sessions the call asserts and fails.
BOOL CCoreSMSProcessor::SendHeartBeat(int iUnused)
{
    (void)iUnused;
    if (m_pSessionParam != nullptr && m_pSessionParam->bKdw) {
        return ProcessSendKDWHeart();
    }
    CoreBase_Assert();
    return FALSE;
}

// Sending is not supported at this level. The result is an int, so the FALSE returned is 0.
int CCoreSMSProcessor::SendStreamData(void* pVoiceData)
{
    (void)pVoiceData;
    CoreBase_Assert();
    return FALSE;
}

BOOL CCoreSMSProcessor::SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam)
{
    (void)pParam;
    CoreBase_Assert();
    return FALSE;
}

// Gives an empty string rather than null, so the result can go straight into a %s. The pointer
// refers to the session record's own buffer: it is valid until the destructor frees that, and the
// stored ID needs a terminator to be read as text.
const char* CCoreSMSProcessor::SessionIDText() const
{
    if (m_pSessionParam == nullptr || m_pSessionParam->pSessionID == nullptr) {
        return "";
    }
    return reinterpret_cast<const char*>(m_pSessionParam->pSessionID);
}

/* ---- receive path of stream links ---- */

BOOL CCoreSMSProcessor::ProcessStream(BYTE* pData, DWORD dwDataLen)
{
    // Counts the bytes of this block already used. Each pass of the loop takes at most one frame,
    // and a block may hold the end of one frame, several whole ones and the start of another.
    DWORD dwOffset = 0;
    for (;;) {
        // Tested once per frame, so a stop takes effect between frames and not in the middle of
        // ParseStream.
        if (m_bStopping.load()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CCoreSMSProcessor::ProcessStream, Stoping...", Handle());
            return TRUE;
        }
        if (!m_bFixedHeaderComplete) {
            DWORD dwConsumed = 0;
            // Result 0 means the header is complete and dwConsumed tells how many bytes of this
            // block it took; 1 means the block ended inside the header and the next one continues
            // it; anything else is an error.
            int iRet = ParseFixedHeader(pData + dwOffset, dwDataLen - dwOffset, &dwConsumed);
            if (iRet == 1) {
                return TRUE;
            }
            // A parser that claims more bytes than were left would push dwOffset past the block
            // and make the unsigned subtraction for dwLeft wrap, so it counts as a failure.
            if (iRet != 0 || dwConsumed > dwDataLen - dwOffset) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ProcessStream, ParseFixedHeader Failed",
                                  Handle());
                CoreBase_Assert();
                return FALSE;
            }
            /* the frame's header holds until ResetFixedHeader, whichever protocol parsed it */
            m_bFixedHeaderComplete = TRUE;
            dwOffset += dwConsumed;
        }
        // The length comes from the header held in m_struFixedHeader, which may have been
        // completed by an earlier block. That is why the header survives until the whole frame is
        // parsed.
        DWORD dwFrameLen = GetFrameLength();
        DWORD dwLeft = dwDataLen - dwOffset;
        // Parsing in place is allowed only when nothing is saved from before; otherwise the bytes
        // here are the middle of a frame and not its start. It saves a copy for frames that arrive
        // whole.
        if (m_dwStreamDataLength == 0 && dwLeft >= dwFrameLen) {
            /* a whole frame in the block: parsed in place */
            if (!ParseStream(pData + dwOffset, dwFrameLen, &m_struFixedHeader)) {
                CoreBase_WriteLog(
                    ENUM_LOG_LEVEL_ERR,
                    "[%d]CCoreSMSProcessor::ProcessStream, ParseStream Failed, dwRecvDataLen[%d], dwCurFrameLength[%d]",
                    Handle(), (int)dwDataLen, (int)dwFrameLen);
                CoreBase_SetLastError(NET_LUM_DATA_ERROR);
                return FALSE;
            }
            // Must follow ParseStream, which is given a pointer to the header that this clears.
            // Without it the next pass would skip header parsing and read the next header as
            // payload.
            ResetFixedHeader();
            dwOffset += dwFrameLen;
            if (dwOffset >= dwDataLen) {
                return TRUE;
            }
            continue;
        }
        // Bytes must already be saved here: with none saved, a block holding the whole frame was
        // handled above. For a frame of 1000 with 700 saved and 500 left, 1200 >= 1000, so the
        // frame can be finished now.
        if (m_dwStreamDataLength + dwLeft >= dwFrameLen) {
            /* the rest of a frame begun in an earlier block */
            if (m_dwStreamBufferSize < dwFrameLen && !AllocStreamBuffer(dwFrameLen)) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CCoreSMSProcessor::ProcessStream, AllocStreamBuffer Failed, dwRecvDataLen[%d], "
                                  "dwCurFrameLength[%d], m_dwStreamDataLength[%d]",
                                  Handle(), (int)dwDataLen, (int)dwFrameLen, (int)m_dwStreamDataLength);
                CoreBase_Assert();
                return FALSE;
            }
            // Takes only what the frame lacks. With 700 of 1000 bytes saved and 500 left, 300 are
            // copied and the remaining 200 start the next header. This cannot wrap, because bytes
            // are saved only while their total is below the frame length.
            DWORD dwCopyLength = dwFrameLen - m_dwStreamDataLength;
            memcpy(m_pStreamBuffer + m_dwStreamDataLength, pData + dwOffset, dwCopyLength);
            if (!ParseStream(m_pStreamBuffer, dwFrameLen, &m_struFixedHeader)) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[%d]CCoreSMSProcessor::ProcessStream, ParseStream Failed, dwCopyLength[%d], "
                                  "m_dwStreamDataLength[%d]",
                                  Handle(), (int)dwCopyLength, (int)m_dwStreamDataLength);
                return FALSE;
            }
            // Emptying the count is enough; the buffer itself stays allocated for later split
            // frames.
            m_dwStreamDataLength = 0;
            ResetFixedHeader();
            dwOffset += dwCopyLength;
            if (dwOffset >= dwDataLen) {
                return TRUE;
            }
            continue;
        }
        /* still short of the frame: keep what came */
        if (dwLeft == 0) {
            // The header ended exactly at the end of the block. It stays marked complete, so the
            // next block starts directly with the frame's payload.
            return TRUE;
        }
        // Asks for the bytes held so far and not for the full frame length, so memory grows with
        // data that has really arrived. AllocStreamBuffer keeps the saved bytes when it has to
        // move them.
        if (m_dwStreamBufferSize < m_dwStreamDataLength + dwLeft && !AllocStreamBuffer(m_dwStreamDataLength + dwLeft)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::ProcessStream, AllocStreamBuffer 2 Failed, dwRecvDataLen[%d], "
                              "dwCurFrameLength[%d], m_dwStreamDataLength[%d]",
                              Handle(), (int)dwDataLen, (int)dwFrameLen, (int)m_dwStreamDataLength);
            CoreBase_Assert();
            return FALSE;
        }
        memcpy(m_pStreamBuffer + m_dwStreamDataLength, pData + dwOffset, dwLeft);
        // The count is raised only after the copy, since it is also the position the next block's
        // bytes are written to.
        m_dwStreamDataLength += dwLeft;
        return TRUE;
    }
}

// Handles one datagram that holds one or more complete frames, each with its own header. Nothing
// is carried over to the next datagram: unlike ProcessStream, a header or frame cut short is an
// error here, and the stream buffer and m_struFixedHeader are not used.
BOOL CCoreSMSProcessor::ProcessKDWStream(BYTE* pData, DWORD dwDataLen)
{
    DWORD dwOffset = 0;
    for (;;) {
        if (m_bStopping.load()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CCoreSMSProcessor::ProcessKDWStream, Stoping...", Handle());
            return TRUE;
        }
        DWORD dwLeft = dwDataLen - dwOffset;
        DWORD dwHeaderLen = m_pSessionParam != nullptr ? m_pSessionParam->byFixedHeaderLen : 0;
        // The header length comes from the session and must cover at least the fields read below;
        // a longer one is allowed and its extra bytes are skipped. Checking dwLeft here also keeps
        // dwLeft - dwHeaderLen from wrapping. Leftover bytes too few for a header fail the whole
        // call, though earlier frames have already been delivered.
        if (pData == nullptr || dwHeaderLen < INTER_SMS_ZEPA_HEADER_LEN || dwLeft < dwHeaderLen) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::ProcessKDWStream, Data Error, dwRecvDataLen[%d]", Handle(),
                              (int)dwDataLen);
            CoreBase_Assert();
            return FALSE;
        }
        /* per datagram on the stack: two workers may feed one session at once */
        const BYTE* pHead = pData + dwOffset;
        INTER_SMS_FIXED_HEADER struHeader;
        struHeader.byStart = pHead[0];
        struHeader.byChannel = pHead[1];
        // Two-byte fields arrive high byte first: 0x01 0x2C gives (1 << 8) | 44 = 300. Building
        // them from single bytes works on any host order and alignment.
        struHeader.wLength = (WORD)((pHead[2] << 8) | pHead[3]);
        struHeader.wSeq = (WORD)((pHead[4] << 8) | pHead[5]);
        struHeader.wCmdID = (WORD)((pHead[6] << 8) | pHead[7]);
        DWORD dwFrameLen = struHeader.wLength;
        // The length counts payload only. With 320 bytes left and a 12-byte header, 308 remain, so
        // a length of 300 passes and 309 is refused.
        if (dwLeft - dwHeaderLen < dwFrameLen) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[%d]CCoreSMSProcessor::ProcessKDWStream, Data Error, dwRecvDataLen[%d], dwRecvDataLenTemp[%d], "
                "dwProcessedDataLen[%d], dwCurFrameLength[%d]",
                Handle(), (int)dwDataLen, (int)dwLeft, (int)dwOffset, (int)dwFrameLen);
            return FALSE;
        }
        if (!ParseStream(pData + dwOffset + dwHeaderLen, dwFrameLen, &struHeader)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::ProcessKDWStream, ParseStream Failed, dwRecvDataLen[%d], "
                              "dwRecvDataLenTemp[%d], "
                              "dwCurFrameLength[%d]",
                              Handle(), (int)dwDataLen, (int)dwLeft, (int)dwFrameLen);
            return FALSE;
        }
        // Steps over header and payload together, so the offset advances even for a frame whose
        // length is 0 and the loop cannot stand still.
        dwOffset += dwHeaderLen + dwFrameLen;
        if (dwOffset >= dwDataLen) {
            return TRUE;
        }
    }
}

// Makes the gathering buffer hold at least dwSize bytes and keeps what is already in it. It only
// grows. On failure the old buffer and its contents stay as they were.
BOOL CCoreSMSProcessor::AllocStreamBuffer(DWORD dwSize)
{
    // The lower bound avoids a new allocation for each small growth while the first pieces of a
    // frame come in.
    DWORD dwWant = dwSize > INTER_SMS_STREAM_BUF_MIN_LEN ? dwSize : INTER_SMS_STREAM_BUF_MIN_LEN;
    if (m_pStreamBuffer != nullptr && m_dwStreamBufferSize >= dwWant) {
        return TRUE;
    }
    DWORD dwReal = 0;
    BYTE* pNew = static_cast<BYTE*>(CoreBase_NewAlignMem(dwWant, &dwReal));
    if (pNew == nullptr) {
        CoreBase_Assert();
        return FALSE;
    }
    if (m_pStreamBuffer != nullptr) {
        // Copies only the m_dwStreamDataLength bytes in use, which always fit because the new
        // buffer is larger than the old. The old one may be freed only after this.
        memcpy(pNew, m_pStreamBuffer, m_dwStreamDataLength);
        CoreBase_DelAlignMem(m_pStreamBuffer);
    }
    m_pStreamBuffer = pNew;
    // The allocator may report more room than was asked for, and taking it saves later growth. A
    // smaller or unset report is ignored in favour of the requested size.
    m_dwStreamBufferSize = dwReal >= dwWant ? dwReal : dwWant;
    return TRUE;
}

// Strips the packet header by moving the pointer, without a copy, so the payload is valid only as
// long as pData is.
BOOL CCoreSMSProcessor::OffsetStreamData(BYTE** ppPayload, DWORD* pdwPayloadLen, BYTE* pData, DWORD dwDataLen)
{
    // A packet of exactly the header length is refused too, so the caller gets at least one
    // payload byte and the subtraction below stays positive.
    if (ppPayload == nullptr || pdwPayloadLen == nullptr || pData == nullptr ||
        dwDataLen <= INTER_SMS_PACKET_HEADER_LEN) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CCoreSMSProcessor::OffsetStreamData, Invalid dwStreamDataLen[%d] <= INTER_SMS_PACKET_HEADER_LEN",
            Handle(), (int)dwDataLen);
        return FALSE;
    }
    *ppPayload = pData + INTER_SMS_PACKET_HEADER_LEN;
    *pdwPayloadLen = dwDataLen - INTER_SMS_PACKET_HEADER_LEN;
    return TRUE;
}

// Puts header parsing back to its start. ProcessStream calls it once a frame has been parsed, and
// it does not touch the saved payload count, which has to be cleared separately.
void CCoreSMSProcessor::ResetFixedHeader()
{
    /* the gathering buffer needs no clearing: a header is parsed only from the bytes gathered for it */
    memset(&m_struFixedHeader, 0, sizeof(m_struFixedHeader));
    m_dwFixedHeaderGathered = 0;
    m_bFixedHeaderComplete = FALSE;
}

// The length excludes the header: ProcessStream has already stepped over that by dwConsumed when
// it uses this value.
DWORD CCoreSMSProcessor::GetFrameLength()
{
    return m_struFixedHeader.wLength;
}

/* ---- delivery ---- */

BOOL CCoreSMSProcessor::DeliverStreamData(BYTE* pData, DWORD dwLen)
{
    // Data goes to the converter if there is one, and otherwise unchanged to the application. The
    // answer is TRUE either way; what the application's callback returns is not passed on.
    if (m_pSessionParam != nullptr && m_pSessionParam->bNeedConvert) {
        CSMSStreamConverter* pConvert = nullptr;
        {
            // The lock is held across InputData so that DeleteStreamConvert cannot release the
            // converter meanwhile. Any output callback made from inside that call therefore runs
            // with this lock held.
            VDL_Guard guard(&m_mutexConvert);
            if (guard.IsLocked()) {
                pConvert = m_pStreamConvert;
                if (pConvert != nullptr) {
                    pConvert->InputData(pData, (int)dwLen);
                }
            }
        }
        // Past the lock the pointer serves only as a sign that the data was taken; the object may
        // already be gone and must not be used here.
        if (pConvert != nullptr) {
            return TRUE;
        }
    }
    StreamDataCallBack(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA, 0, pData, dwLen);
    return TRUE;
}

BOOL CCoreSMSProcessor::ProcessStreamHead(BYTE* pHead, DWORD dwLen)
{
    if (m_pSessionParam != nullptr && m_pSessionParam->bNeedConvert) {
        // Both tests are needed: CreateStreamConvert also returns TRUE when no converter table
        // could be had, and then leaves the pointer null. On success the raw head is not
        // delivered, since the converter supplies its own.
        if (CreateStreamConvert(pHead) && m_pStreamConvert != nullptr) {
            return TRUE;
        }
        /* no converter to be had (no library, or it cannot make the format): the stream goes out as it
         * came, and the records say so */
        m_pSessionParam->bNeedConvert = FALSE;
        m_pSessionParam->byCbStreamFormat = m_pSessionParam->byPacketType;
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CCoreSMSProcessor::ProcessStreamHead, No StreamConvert, byCbStreamFormat[%d]", Handle(),
                          m_pSessionParam->byCbStreamFormat);
    }
    return StreamDataCallBack(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD, 0, pHead, dwLen) != 0 ? TRUE : FALSE;
}

// Makes this session's converter on the first head and starts it with that head. Each failure that
// can leave a half-made converter releases it, so the caller can fall back to the raw stream.
BOOL CCoreSMSProcessor::CreateStreamConvert(BYTE* pHead)
{
    // A repeated head keeps the running converter and is not passed to it.
    if (m_pStreamConvert != nullptr) {
        return TRUE;
    }
    VDL_Guard guard(&m_mutexConvert);
    if (!guard.IsLocked()) {
        return FALSE;
    }
    // May take the control object's lock while m_mutexConvert is held, so the order is this mutex
    // first. Code holding the control's lock must not call in here.
    const INTER_SMS_CONVERT_MGR* pMgr = ConvertMgr(TRUE);
    if (m_pStreamConvert == nullptr && pMgr != nullptr) {
        int iHandle = pMgr->fnCreate != nullptr ? pMgr->fnCreate() : -1;
        CSMSStreamConverter* pConvert =
            iHandle >= 0 && pMgr->fnGetMember != nullptr ? pMgr->fnGetMember(iHandle) : nullptr;
        if (pConvert == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::CreateStreamConvert, GetStreamConvertMgr Failed", Handle());
            // A handle without a usable member would otherwise keep its place in the manager, as
            // it is not yet stored for DeleteStreamConvert to find.
            if (iHandle >= 0 && pMgr->fnDestroy != nullptr) {
                pMgr->fnDestroy(iHandle);
            }
            return FALSE;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::CreateStreamConvert SUCC StreamConvertHandle[%d]",
                          Handle(), iHandle);
        m_iStreamConvertHandle = iHandle;
        m_pStreamConvert = pConvert;
        // The callback has to be in place before CreateHead, so that output produced while the
        // head is being handled has somewhere to go.
        pConvert->SetDataCallback(&CCoreSMSProcessor::ConvertDataCallback, this);
    }
    BOOL bRet = TRUE;
    if (m_pStreamConvert != nullptr) {
        DWORD dwTarget = 0;
        // Maps the format the application chose to a converter code. Any other format cancels
        // conversion, and ProcessStreamHead then replaces the 0 set here with the packet type of
        // the stream.
        if (m_pSessionParam->byCbStreamFormat == ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4) {
            dwTarget = CONVERT_TARGET_SYSFORMAT4;
        } else if (m_pSessionParam->byCbStreamFormat == ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT2) {
            dwTarget = CONVERT_TARGET_SYSFORMAT2;
        } else {
            m_pSessionParam->bNeedConvert = FALSE;
            m_pSessionParam->byCbStreamFormat = 0;
            bRet = FALSE;
        }
        // CreateHead reports success as 0, the opposite of the BOOL results around it.
        if (bRet && m_pStreamConvert->CreateHead(nullptr, pHead, dwTarget, FALSE) != 0) {
            bRet = FALSE;
        }
        if (!bRet) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::CreateStreamConvert, CreateHead Failed, StreamConvertHandle[%d]",
                              Handle(), m_iStreamConvertHandle);
        }
    }
    // DeleteStreamConvert takes the same mutex itself, so it has to be free before the call.
    guard.Release();
    if (!bRet) {
        DeleteStreamConvert();
    }
    return bRet;
}

// Gives the converter back. It may be called repeatedly, from a failed creation, Stop and the
// destructor, and does its work only while a handle is held.
void CCoreSMSProcessor::DeleteStreamConvert()
{
    VDL_Guard guard(&m_mutexConvert);
    if (!guard.IsLocked()) {
        return;
    }
    // Cleared under the lock and before the destroy call, so that DeliverStreamData sees either a
    // live converter or none.
    m_pStreamConvert = nullptr;
    if (m_iStreamConvertHandle >= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CCoreSMSProcessor::DeleteStreamConvert m_iStreamConvertHandle[%d]",
                          Handle(), m_iStreamConvertHandle);
        // FALSE because a release must not create a manager just to find that it does not know the
        // handle.
        const INTER_SMS_CONVERT_MGR* pMgr = ConvertMgr(FALSE);
        if (pMgr != nullptr && pMgr->fnDestroy != nullptr) {
            pMgr->fnDestroy(m_iStreamConvertHandle);
        }
        m_iStreamConvertHandle = -1;
    }
}

// Bridge from the converter's plain callback to the object: pUser is the processor given to
// SetDataCallback in CreateStreamConvert, which must therefore outlive the converter.
void CCoreSMSProcessor::ConvertDataCallback(void* pOutput, void* pUser)
{
    CCoreSMSProcessor* pThis = static_cast<CCoreSMSProcessor*>(pUser);
    if (pThis == nullptr || pOutput == nullptr) {
        CoreBase_Assert();
        return;
    }
    pThis->OnConvertedData(static_cast<INTER_SMS_CONVERT_OUTPUT*>(pOutput));
}

// Sends converted records on the same way as unconverted ones, so the application sees one kind of
// callback. Record types other than 1, 2 and 3 are dropped without a log.
void CCoreSMSProcessor::OnConvertedData(INTER_SMS_CONVERT_OUTPUT* pOutput)
{
    if (pOutput == nullptr) {
        return;
    }
    if (pOutput->dwDataType == CONVERT_OUTPUT_HEAD) {
        StreamDataCallBack(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD, 0, pOutput->pData, pOutput->dwDataLen);
    } else if (pOutput->dwDataType == CONVERT_OUTPUT_DATA || pOutput->dwDataType == CONVERT_OUTPUT_DATA2) {
        StreamDataCallBack(ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA, 0, pOutput->pData, pOutput->dwDataLen);
    }
}

/* ---- the data callback of general listeners ---- */

void CCoreSMSProcessor::BuildVoiceHead(BYTE* pHeadBlock, DWORD dwAudioType)
{
    // The audio type fills the first four bytes in the host's byte order and the rest stays zero.
    // On a little-endian machine type 7 starts the block with 07 00 00 00.
    memset(pHeadBlock, 0, INTER_SMS_VOICE_HEAD_LEN);
    memcpy(pHeadBlock, &dwAudioType, sizeof(dwAudioType));
}

// Translates a KALO audio code by searching the table: 3 gives 6 and 6 gives 24. Codes without an
// entry, such as 8, give -1.
int CCoreSMSProcessor::ConvertKALOAudioType(BYTE byAudioEncodeType)
{
    static const struct {
        BYTE byKalo;
        int iAudio;
    } s_astruMap[] = {{0, 0}, {1, 1}, {2, 2}, {3, 6}, {4, 7}, {5, 5}, {6, 24}, {7, 25}, {9, 4}, {10, 11}, {99, 99}};
    for (const auto& entry : s_astruMap) {
        if (entry.byKalo == byAudioEncodeType) {
            return entry.iAudio;
        }
    }
    return -1;
}

// The one place where the application's data callback is called. It checks the link, fills a
// record from the session and returns the callback's own result; 0 also stands for a record that
// was refused here.
int CCoreSMSProcessor::StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen)
{
    if (m_pSessionParam == nullptr) {
        CoreBase_Assert();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSMSProcessor::StreamDataCallBack, m_pSessionParam == NULL");
        return 0;
    }
    INTER_SMS_SESSION_PARAM* pParam = m_pSessionParam;
    // Until the application has accepted the link there is no agreed callback or way type, so
    // nothing may be delivered.
    if (!pParam->bNewLinkSucc) {
        CoreBase_Assert();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::StreamDataCallBack, bNewLinkSucc is False",
                          Handle());
        return 0;
    }
    if (CheckWayType(pParam->byWayType) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::StreamDataCallBack, bNewLinkSucc[%d], Invalid byWayType[%d]",
                          Handle(), pParam->bNewLinkSucc, pParam->byWayType);
        return 0;
    }
    ZEPA_SMS_STREAM_DATA_CB fnDataCB = reinterpret_cast<ZEPA_SMS_STREAM_DATA_CB>(pParam->fnDataCB);
    if (fnDataCB == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CCoreSMSProcessor::StreamDataCallBack, m_struNewLinkIn.fnDataCB == NULL, m_bNewLinkSuc[%d]", Handle(),
            pParam->bNewLinkSucc);
        return 0;
    }
    ZEPA_SMS_MULTI_STREAM_DATA struData;
    // Zeroed so that fields set only for some way types, such as the packet type and stream
    // format, read as 0 in the others.
    memset(&struData, 0, sizeof(struData));
    struData.byDataType = byCallbackType;
    struData.byWayType = pParam->byWayType;
    struData.byMode = pParam->byMode;
    struData.bySubType = bySubType;
    struData.dwDataLen = dwDataLen;
    struData.pData = pData;
    BOOL bMedia =
        byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD || byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA;
    // In this mode received heads and data are swallowed and reported as 1, as if taken. They do
    // not count towards the received length either. Other record types, such as the end, still go
    // through.
    if (pParam->byWayType == ENUM_ZEPA_SMS_WAY_TYPE_VOICE && bMedia &&
        pParam->byMode == ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICEBROADCAST) {
        return 1;
    }
    if (pParam->byWayType == ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING) {
        struData.byStreamPacketType = pParam->byPacketType;
        struData.byCbStreamFormat = pParam->byCbStreamFormat;
    }
    BYTE byHeadBlock[INTER_SMS_VOICE_HEAD_LEN];
    if (pParam->byWayType == ENUM_ZEPA_SMS_WAY_TYPE_VOICE) {
        // Any first record that is not a head triggers this, even an end record, so the
        // application gets a head before it.
        if (pParam->byProtocolType == INTER_SMS_PROTOCOL_KALO && !pParam->bHeadDelivered &&
            byCallbackType != ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD) {
            /* a KALO voice device sends no head: the application gets one before anything else */
            ZEPA_SMS_MULTI_STREAM_DATA struHead = struData;
            // The packet type is translated to the head's numbering. A type without a mapping
            // gives -1, which is stored as 0xFFFFFFFF.
            BuildVoiceHead(byHeadBlock, (DWORD)ConvertKALOAudioType(pParam->byPacketType));
            struHead.byDataType = ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD;
            struHead.bySubType = 0;
            struHead.pData = byHeadBlock;
            struHead.dwDataLen = INTER_SMS_VOICE_HEAD_LEN;
            // Set before the callback, so that a record arriving while the application is still
            // inside it does not produce a second head.
            pParam->bHeadDelivered = TRUE;
            fnDataCB(pParam->iHandle, &struHead, pParam->pDataUser);
        }
        if (byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD) {
            // The audio type is read from the first two bytes, so a shorter head cannot be used.
            if (pData == nullptr || dwDataLen < 2) {
                CoreBase_WriteLog(
                    ENUM_LOG_LEVEL_ERR,
                    "[%d]CZEPAVoiceTcpSession::StreamDataCallBack, Invalid Data, pData[0x%X], dwDataLen[%d]", Handle(),
                    (unsigned)(uintptr_t)pData, (int)dwDataLen);
                return 0;
            }
            // The device sends the type high byte first: 0x00 0x07 becomes 7. The application gets
            // the rebuilt block in place of the device's bytes. That block lives on this stack, so
            // it has to be copied if it is needed after the callback returns.
            BuildVoiceHead(byHeadBlock, (DWORD)((pData[0] << 8) | pData[1]));
            struData.pData = byHeadBlock;
            struData.dwDataLen = INTER_SMS_VOICE_HEAD_LEN;
        }
    }
    if (byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA) {
        // Counts the bytes handed to the application, which after conversion is the converter's
        // output and not what the device sent. The total is only used in log lines here.
        m_dwRecvDataLen.fetch_add(dwDataLen);
    } else if (byCallbackType == ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_DBG,
            "[%d]CCoreSMSProcessor::StreamDataCallBack, ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END, dwRecvDataLen[%d]",
            Handle(), (int)m_dwRecvDataLen.load());
    }
    return fnDataCB(pParam->iHandle, &struData, pParam->pDataUser);
}

/* ---- the session ---- */

BOOL CCoreSMSProcessor::IsTircastSession()
{
    return m_pSessionParam != nullptr ? m_pSessionParam->bLegacy : FALSE;
}

BOOL CCoreSMSProcessor::IsNewLinkSucc()
{
    return m_pSessionParam != nullptr ? m_pSessionParam->bNewLinkSucc : FALSE;
}

// Hands an end or error notice to the session, which decides between callback and destruction.
// Without a session the call is only logged.
void CCoreSMSProcessor::AsyncDestroyOrCallback(BYTE byCallbackType)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "[%d]CCoreSMSProcessor::AsyncDestroyOrCallback, byCallbackType[%d], m_dwRecvDataLen[%d]",
                      Handle(), byCallbackType, (int)m_dwRecvDataLen.load());
    if (m_pSessionParam == nullptr || m_pSessionParam->pSession == nullptr) {
        return;
    }
    static_cast<CCoreSMSSession*>(m_pSessionParam->pSession)->AsyncDestroyOrCallback(byCallbackType);
}

// Returns -1 without a session; otherwise the result is that of the session's SendData2.
int CCoreSMSProcessor::SendToSession(BYTE* pData, DWORD dwDataLen)
{
    if (m_pSessionParam == nullptr || m_pSessionParam->pSession == nullptr) {
        CoreBase_Assert();
        return -1;
    }
    return static_cast<CCoreSMSSession*>(m_pSessionParam->pSession)->SendData2(pData, dwDataLen);
}

// Recognises the protocol from the first byte a device sends and stores it in the session. The
// byte is only looked at, not consumed, so the caller still has to pass the same data to the
// header parser.
BOOL CCoreSMSProcessor::ParseProtocolType(INTER_SMS_SESSION_PARAM* pSessionParam, BYTE* pData, DWORD dwDataLen)
{
    if (pSessionParam == nullptr) {
        return FALSE;
    }
    // The choice is made once: a legacy session needs none, and a protocol already set is kept
    // whatever the data holds.
    if (pSessionParam->bLegacy || pSessionParam->byProtocolType != 0) {
        return TRUE;
    }
    if (pData == nullptr || dwDataLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ParseProtocolType, Invalid dwDataLen[%d]",
                          pSessionParam->iHandle, (int)dwDataLen);
        return FALSE;
    }
    BYTE byFlag = pData[0];
    if (byFlag == INTER_SMS_ZEPA_START) {
        pSessionParam->byProtocolType = INTER_SMS_PROTOCOL_ZEPA;
        return TRUE;
    }
    // KALO has two start bytes, and either of them leads to the same protocol.
    if (byFlag == INTER_SMS_KALO_START || byFlag == INTER_SMS_KALO_KDW_START) {
        pSessionParam->byProtocolType = INTER_SMS_PROTOCOL_KALO;
        return TRUE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::ParseProtocolType, Invalid byFlag[%d]",
                      pSessionParam->iHandle, byFlag);
    return FALSE;
}

// Writes the peer's address as text together with its port. On a failure after the argument check
// the text is empty and the port is left untouched.
BOOL CCoreSMSProcessor::GetRemoteAddress(INT64 hSocket, char* szIP, DWORD dwIPLen, WORD* pwPort)
{
    if (szIP == nullptr || dwIPLen == 0 || pwPort == nullptr) {
        return FALSE;
    }
    szIP[0] = '\0';
    VDL_SOCKADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (VDL_GetAddrBySockFd((VDL_SOCKET)hSocket, &struAddr, 1) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreSMSProcessor::GetRemoteAddress VDL_GetAddrBySockFd failed Sockfd[%d] err[%d]",
                          (int)hSocket, CoreBase_GetSysLastError());
        return FALSE;
    }
    if (VDL_GetAddrStringEx(&struAddr, szIP, dwIPLen) != VDL_OK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreSMSProcessor::GetRemoteAddress VDL_GetAddrStringEx Failed fd[%d] err[%d]", (int)hSocket,
                          CoreBase_GetSysLastError());
        szIP[0] = '\0';
        return FALSE;
    }
    // Guarantees a terminator even if the address text filled the whole buffer.
    szIP[dwIPLen - 1] = '\0';
    *pwPort = VDL_GetAddrPort(&struAddr);
    return TRUE;
}

/* ---- the new link ---- */

BOOL CCoreSMSProcessor::AllocPrivatePublicKey(INTER_SMS_SESSION_PARAM* pSessionParam, DWORD dwPrivateKeyLen,
                                              DWORD dwPublicKeyLen)
{
    // Keys already present are kept with their lengths, so a repeated call allocates only what is
    // missing.
    if (pSessionParam->pPriKey != nullptr && pSessionParam->pPubKey != nullptr) {
        return TRUE;
    }
    if (pSessionParam->pPriKey == nullptr && dwPrivateKeyLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::AllocPrivatePublicKey, dwPrivateKeyLen == 0",
                          pSessionParam->iHandle);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Both lengths are checked before the first allocation, so a bad argument leaves the session
    // unchanged.
    if (pSessionParam->pPubKey == nullptr && dwPublicKeyLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::AllocPrivatePublicKey, dwPublicKeyLen == 0",
                          pSessionParam->iHandle);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    BOOL bPrivateMade = FALSE;
    if (pSessionParam->pPriKey == nullptr) {
        DWORD dwReal = 0;
        pSessionParam->pPriKey = static_cast<BYTE*>(CoreBase_NewAlignMem(dwPrivateKeyLen, &dwReal));
        if (pSessionParam->pPriKey == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::AllocPrivateKey, CoreBase_NewAlignMem pPrivateKey Failed",
                              pSessionParam->iHandle);
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return FALSE;
        }
        pSessionParam->dwPrivateKeyLen = dwPrivateKeyLen;
        bPrivateMade = TRUE;
    }
    if (pSessionParam->pPubKey == nullptr) {
        DWORD dwReal = 0;
        pSessionParam->pPubKey = static_cast<BYTE*>(CoreBase_NewAlignMem(dwPublicKeyLen, &dwReal));
        if (pSessionParam->pPubKey == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CCoreSMSProcessor::AllocPrivateKey, CoreBase_NewAlignMem pPublicKey Failed",
                              pSessionParam->iHandle);
            // Undoes only a private key buffer made by this call. One that was there before
            // belongs to the session and may already hold a key.
            if (bPrivateMade) {
                CoreBase_DelAlignMem(pSessionParam->pPriKey);
                pSessionParam->pPriKey = nullptr;
                pSessionParam->dwPrivateKeyLen = 0;
            }
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return FALSE;
        }
        pSessionParam->dwPubKeyLen = dwPublicKeyLen;
    }
    return TRUE;
}

void CCoreSMSProcessor::FreePrivatePublicKey(INTER_SMS_SESSION_PARAM* pSessionParam)
{
    if (pSessionParam->pPriKey != nullptr) {
        // The private key is overwritten before its memory goes back to the allocator.
        // explicit_bzero is used because a compiler may drop a plain memset on memory that is
        // about to be freed. The public key is no secret and is simply freed.
        explicit_bzero(pSessionParam->pPriKey, pSessionParam->dwPrivateKeyLen);
        CoreBase_DelAlignMem(pSessionParam->pPriKey);
        pSessionParam->pPriKey = nullptr;
    }
    pSessionParam->dwPrivateKeyLen = 0;
    if (pSessionParam->pPubKey != nullptr) {
        CoreBase_DelAlignMem(pSessionParam->pPubKey);
        pSessionParam->pPubKey = nullptr;
    }
    pSessionParam->dwPubKeyLen = 0;
}

// Returns the way type itself when it lies in the known range and 0 otherwise, so callers compare
// with 0. The test relies on live streaming being the lowest enumerator and voice the highest.
BYTE CCoreSMSProcessor::CheckWayType(BYTE byWayType)
{
    return byWayType >= ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING && byWayType <= ENUM_ZEPA_SMS_WAY_TYPE_VOICE ? byWayType
                                                                                                           : 0;
}

// Limits the mode by way type: 0 to 1 for live, 0 to 3 for record and 0 to 2 for voice. So mode 3
// passes for record but fails for voice.
BOOL CCoreSMSProcessor::CheckWayTypeAndMode(BYTE byWayType, BYTE byMode)
{
    switch (byWayType) {
    case ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING:
        return byMode <= 1 ? TRUE : FALSE;
    case ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING:
        return byMode <= 3 ? TRUE : FALSE;
    case ENUM_ZEPA_SMS_WAY_TYPE_VOICE:
        return byMode <= 2 ? TRUE : FALSE;
    default:
        // Unknown way types are not judged here; DoNewLinkCallback has already refused them
        // through CheckWayType.
        return TRUE;
    }
}

BOOL CCoreSMSProcessor::CheckEncryptWayAndPrivateKey(BYTE byEncryptWay, const BYTE* pSrcKey, BYTE* pKeyBuf,
                                                     DWORD dwKeyLen)
{
    // Only these two ways need a private key from the application. For others the key arguments
    // are not even looked at, so they may be null.
    if (byEncryptWay != ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20 && byEncryptWay != ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4) {
        return TRUE;
    }
    if (pSrcKey == nullptr || pKeyBuf == nullptr || dwKeyLen == 0 || dwKeyLen > INTER_SMS_KEY_BUF_LEN) {
        return FALSE;
    }
    // The application may have written the key straight into the session's buffer, in which case
    // there is nothing to copy.
    if (pSrcKey != pKeyBuf) {
        memcpy(pKeyBuf, pSrcKey, dwKeyLen);
        // Clears the rest of the buffer, so a shorter key does not leave bytes of an earlier one
        // behind it. pKeyBuf must therefore be INTER_SMS_KEY_BUF_LEN bytes long, whatever dwKeyLen
        // is.
        memset(pKeyBuf + dwKeyLen, 0, INTER_SMS_KEY_BUF_LEN - dwKeyLen);
    }
    return TRUE;
}

// Swaps the sender in one atomic step and returns the previous one, so a caller can put it back
// later.
SMS_VOICE_START_REQUEST_FN CCoreSMSProcessor::SetVoiceStartRequestFn(SMS_VOICE_START_REQUEST_FN fnSend)
{
    return g_fnVoiceStartRequest.exchange(fnSend);
}

BOOL CCoreSMSProcessor::SendVoiceStartRequestNoRecv(const char* szAuthSsn, INTER_SMS_SESSION_PARAM* pSessionParam)
{
    SMS_VOICE_START_REQUEST_FN fnSend = g_fnVoiceStartRequest.load();
    if (fnSend == nullptr || pSessionParam == nullptr) {
        /* no talk messages in this build: a KALO voice device cannot be talked to */
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    return fnSend(szAuthSsn, pSessionParam);
}

// Asks the application whether it takes the link, checks its answer and only then stores the terms
// in the session. The caller fills pOut with the device's data beforehand; this method adds the
// address and port.
BOOL CCoreSMSProcessor::DoNewLinkCallback(INTER_SMS_SESSION_PARAM* pSessionParam, ZEPA_SMS_NEW_LINK_OUT* pOut,
                                          ZEPA_SMS_MULTI_NEW_LINK_IN* pIn)
{
    if (pSessionParam == nullptr || pOut == nullptr || pIn == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CCoreSMSProcessor::DoNewLinkCallback, Invalid Param, pSessionParam[0x%X], pOut[0x%X], pIn[0x%X]",
            (unsigned)(uintptr_t)pSessionParam, (unsigned)(uintptr_t)pOut, (unsigned)(uintptr_t)pIn);
        CoreBase_Assert();
        return FALSE;
    }
    int iHandle = pSessionParam->iHandle;
    // A session is linked once; a second request would replace the callback and keys of a running
    // stream.
    if (pSessionParam->bNewLinkSucc) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::DoNewLinkCallback, bNewLinkSucc is TRUE",
                          iHandle);
        return FALSE;
    }
    ZEPA_SMS_NEW_LINK_CB fnNewLinkCB = reinterpret_cast<ZEPA_SMS_NEW_LINK_CB>(pSessionParam->fnNewLinkCB);
    if (fnNewLinkCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::DoNewLinkCallback, fnNewLinkCB == NULL", iHandle);
        return FALSE;
    }
    if (!pSessionParam->bMulti) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::DoNewLinkCallback, Invalid bMulti[%d], byWayType[%d]", iHandle,
                          pSessionParam->bMulti, pSessionParam->byWayType);
        return FALSE;
    }
    // The buffers have to exist before the application's key is copied into pPriKey further down.
    // Both get the full fixed size, which that copy depends on.
    if (!AllocPrivatePublicKey(pSessionParam, INTER_SMS_KEY_BUF_LEN, INTER_SMS_KEY_BUF_LEN)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CCoreSMSProcessor::DoNewLinkCallback, AllocPrivateKey Failed",
                          iHandle);
        return FALSE;
    }
    // A KDW session takes the peer's address from its record, while the others ask the connected
    // socket.
    if (pSessionParam->bKdw) {
        memcpy(pOut->szIP, pSessionParam->szRemoteIP, sizeof(pOut->szIP));
        pOut->szIP[sizeof(pOut->szIP) - 1] = '\0';
        pOut->wPort = pSessionParam->wRemotePort;
    } else {
        /* a failure is logged; the application is still asked, with an empty address */
        GetRemoteAddress(pSessionParam->hSocket, pOut->szIP, sizeof(pOut->szIP), &pOut->wPort);
    }
    /* the session ID may fill its 128 bytes without a terminator: printed with a bound */
    const char* szID = pOut->szSessionID;
    const int iIDLen = (int)sizeof(pOut->szSessionID);

    // Any nonzero answer is stored as exactly TRUE. From here on this flag opens
    // StreamDataCallBack, which still delivers nothing while fnDataCB is null.
    pSessionParam->bNewLinkSucc = fnNewLinkCB(iHandle, pOut, pIn, pSessionParam->pUser) ? TRUE : FALSE;
    if (!pSessionParam->bNewLinkSucc) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CCoreSMSProcessor::DoNewLinkCallback, Failed, SessionID[%.*s], m_bNewLinkSUCC[%d], fnDataCB[0x%X], "
            "Addr[%s:%d]",
            iHandle, iIDLen, szID, pSessionParam->bNewLinkSucc, (unsigned)(uintptr_t)pIn->fnDataCB, pOut->szIP,
            pOut->wPort);
        return FALSE;
    }
    // Accepting the link without a data callback is treated as a refusal, since there would be
    // nowhere to deliver the stream.
    if (pIn->fnDataCB == nullptr) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CCoreSMSProcessor::DoNewLinkCallback, Failed, SessionID[%.*s], fnDataCB[0x%X], Addr[%s:%d]", iHandle,
            iIDLen, szID, (unsigned)(uintptr_t)pIn->fnDataCB, pOut->szIP, pOut->wPort);
        return FALSE;
    }
    if (CheckWayType(pIn->byWayType) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CCoreSMSProcessor::DoNewLinkCallback, CheckWayType Failed, szSessionID[%.*s], "
                          "byWayType[%d], Addr[%s:%d]",
                          iHandle, iIDLen, szID, pIn->byWayType, pOut->szIP, pOut->wPort);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (!CheckWayTypeAndMode(pIn->byWayType, pIn->byMode)) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CCoreSMSProcessor::DoNewLinkCallback, CheckWayTypeAndMode Failed, szSessionID[%.*s], byWayType[%d], "
            "byMode[%d], Addr[%s:%d]",
            iHandle, iIDLen, szID, pIn->byWayType, pIn->byMode, pOut->szIP, pOut->wPort);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Tests the way type the session had before this link, not the one in the application's
    // answer, which replaces it only below. Such a device has to be asked to start talking before
    // the link counts as made.
    if (pSessionParam->byProtocolType == INTER_SMS_PROTOCOL_KALO &&
        pSessionParam->byWayType == ENUM_ZEPA_SMS_WAY_TYPE_VOICE) {
        // The field may be full without a terminator, so it is copied into a buffer one byte
        // longer and ended there.
        char szAuthSsn[sizeof(pIn->szAuthSsn) + 1];
        memcpy(szAuthSsn, pIn->szAuthSsn, sizeof(pIn->szAuthSsn));
        szAuthSsn[sizeof(pIn->szAuthSsn)] = '\0';
        if (!SendVoiceStartRequestNoRecv(szAuthSsn, pSessionParam)) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[%d]CCoreSMSProcessor::NewLinkCallback, KALO5 SendVoiceStartRequestNoRecv Failed, SessionID[%.*s], "
                "Addr[%s:%d]",
                iHandle, iIDLen, szID, pOut->szIP, pOut->wPort);
            return FALSE;
        }
    }
    // The encryption way is the one in pOut, the link request, while the key comes from the
    // application's answer.
    if (!CheckEncryptWayAndPrivateKey(pOut->byEncryptWay, pIn->pPrivateKey, pSessionParam->pPriKey,
                                      pIn->dwPrivateKeyLen)) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CCoreSMSProcessor::DoNewLinkCallback, CheckEncryptWayAndPrivateKey Failed, szSessionID[%.*s], "
            "byWayType[%d], byMode[%d], Addr[%s:%d]",
            iHandle, iIDLen, szID, pIn->byWayType, pIn->byMode, pOut->szIP, pOut->wPort);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // Nothing from the answer is stored until each check has passed, so a refused link leaves the
    // session's way type, mode, format and callback as they were.
    pSessionParam->byWayType = pIn->byWayType;
    pSessionParam->byMode = pIn->byMode;
    pSessionParam->byCbStreamFormat = pIn->byCbStreamFormat;
    /* the way of the new link holds for the whole session */
    pSessionParam->byEncryptWay = pOut->byEncryptWay;
    // Kept as an untyped pointer in the session record; StreamDataCallBack casts it back to the
    // same function type before calling it.
    pSessionParam->fnDataCB = reinterpret_cast<void*>(pIn->fnDataCB);
    pSessionParam->pDataUser = pIn->pUser;
    CoreBase_WriteLog(
        ENUM_LOG_LEVEL_DBG,
        "[%d]CCoreSMSProcessor::DoNewLinkCallback, SUCC, SessionID[%.*s], fnDataCB[0x%X], byCbStreamFormat[%d], "
        "Addr[%s:%d]",
        iHandle, iIDLen, szID, (unsigned)(uintptr_t)pIn->fnDataCB, pIn->byCbStreamFormat, pOut->szIP, pOut->wPort);
    return TRUE;
}

} // namespace NETTirel
