/*
 * Finds out what a new stream link carries, asks the application whether to accept it, and makes
 * the matching processor. ParseNewLink gathers the first bytes, ParseNewLinkHeader learns from
 * them the protocol and the length to wait for, and NewLinkWithApplication makes the callback. The
 * protocol and way are kept in m_struSessionParam, which CreateProcessor later uses to look up a
 * factory in a table shared by all sessions. SetStreamDataCallback works only after that. The
 * table's entries are atomic, so a factory can be replaced while sessions are being made.
 */
#include "ZEPASMSSession.h"

#include "ComInterfaceCoreBase.h"
#include "KaloPreviewStreamProcessor.h"
#include "KaloRecordProcessor.h"
#include "KaloVoiceProcessor.h"
#include "ZEPASMSLiveStreamingProcessor.h"
#include "ZEPASMSRecordProcessor.h"
#include "ZEPASMSVoiceProcessor.h"

#include <atomic>
#include <exception>
#include <string.h>

namespace {

// Number of bytes before the session ID in the two KALO header forms; ParseNewLinkHeader tells
// them apart by byte 4.
const BYTE KALO_VOICE_HEADER_LEN = 8;
const BYTE KALO_HEADER_LEN = 4;

/* Which processor a stream session makes, by protocol and way. Way 0 (not chosen) is refused on
 * stream links. A kind without a processor ends its sessions as for a processor that cannot be made. */
struct PROCESSOR_TABLE {
    // The way value is the array index, so the initialiser's order must follow the way constants.
    // A further way needs a larger array and a wider range check in ProcessorEntry.
    std::atomic<SMS_PROCESSOR_FACTORY> zepa[4];
    std::atomic<SMS_PROCESSOR_FACTORY> kalo[4];
};
PROCESSOR_TABLE g_struProcessors = {{{nullptr},
                                     {&NETTirel::NewSMSProcessor<NETTirel::CZEPASMSLiveStreamingProcessor>},
                                     {&NETTirel::NewSMSProcessor<NETTirel::CZEPASMSRecordProcessor>},
                                     {&NETTirel::NewSMSProcessor<NETTirel::CZEPASMSVoiceProcessor>}},
                                    {{nullptr},
                                     {&NETTirel::NewSMSProcessor<NETTirel::CKALOSMSPreviewStreamProcessor>},
                                     {&NETTirel::NewSMSProcessor<NETTirel::CKALOSMSRecordProcessor>},
                                     {&NETTirel::NewSMSProcessor<NETTirel::CKALOSMSVoiceProcessor>}}};

// Finds the table slot for a protocol and way. The range check comes first because the way is used
// directly as an index; null means that the table has no such slot, which differs from a slot
// holding no factory.
std::atomic<SMS_PROCESSOR_FACTORY>* ProcessorEntry(BYTE byProtocolType, BYTE byWayType)
{
    if (byWayType < ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING || byWayType > ENUM_ZEPA_SMS_WAY_TYPE_VOICE) {
        return nullptr;
    }
    if (byProtocolType == INTER_SMS_PROTOCOL_ZEPA) {
        return &g_struProcessors.zepa[byWayType];
    }
    if (byProtocolType == INTER_SMS_PROTOCOL_KALO) {
        return &g_struProcessors.kalo[byWayType];
    }
    return nullptr;
}

// Puts the high byte first whatever the machine's byte order: 0x01 0x2C gives 300.
WORD ReadBigEndian16(const BYTE* p)
{
    return (WORD)(((WORD)p[0] << 8) | p[1]);
}

} // namespace

namespace NETTirel {

// Swaps the factory in one atomic step and returns the former one, so a caller can put it back
// later. Null comes back both for an unknown kind and for a slot that was empty. Sessions that
// already have a processor keep it; setting null makes later CreateProcessor calls for that kind
// fail.
SMS_PROCESSOR_FACTORY CZEPASMSSession::SetProcessorFactory(BYTE byProtocolType, BYTE byWayType,
                                                           SMS_PROCESSOR_FACTORY fnFactory)
{
    std::atomic<SMS_PROCESSOR_FACTORY>* pEntry = ProcessorEntry(byProtocolType, byWayType);
    return pEntry != nullptr ? pEntry->exchange(fnFactory) : nullptr;
}

// As with the setter, null can mean either an unknown kind or an empty slot.
SMS_PROCESSOR_FACTORY CZEPASMSSession::GetProcessorFactory(BYTE byProtocolType, BYTE byWayType)
{
    std::atomic<SMS_PROCESSOR_FACTORY>* pEntry = ProcessorEntry(byProtocolType, byWayType);
    return pEntry != nullptr ? pEntry->load() : nullptr;
}

// A needed length of zero means that no header has been read yet; ParseNewLink relies on this
// starting value.
CZEPASMSSession::CZEPASMSSession()
    : m_dwNewLinkDataLen(0), m_dwNewLinkNeedLen(0), m_pNewLinkSessionID(nullptr), m_bySessionIDLen(0),
      m_dwNewLinkConsumed(0)
{
    memset(&m_struZepaHeader, 0, sizeof(m_struZepaHeader));
    memset(m_byNewLinkData, 0, sizeof(m_byNewLinkData));
}

CZEPASMSSession::~CZEPASMSSession() {}

// Gathers the start of a stream over as many calls as it takes. Take a ZEPA session ID of 20
// bytes, 28 with its header, arriving in blocks of 5, 10 and 30. The first two are consumed whole
// and return NEED_MORE, leaving m_dwNewLinkConsumed at 15. The third completes it with a parsed
// length of 28 - 15 = 13, so its other 17 bytes are left to the caller as stream data. The parsed
// length is written only on completion.
int CZEPASMSSession::ParseNewLink(BYTE* pData, DWORD dwDataLen, DWORD* pdwParsedDataLen)
{
    if (pData == nullptr || dwDataLen == 0 || pdwParsedDataLen == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSSession::ParseNewLinkData, Invalid Param, pRecvData[0x%X], dwRecvDataLen[%d], "
                          "pParsedDataLen[0x%X]",
                          GetIndex(), (unsigned)(uintptr_t)pData, (int)dwDataLen,
                          (unsigned)(uintptr_t)pdwParsedDataLen);
        CoreBase_SetLastError(NET_LUM_DATA_ERROR);
        return ENUM_SMS_NEW_LINK_BAD_DATA;
    }
    // Copies no more than the buffer has room for. Bytes that do not fit are not lost: the parsed
    // length tells the caller where the rest of its own block begins.
    DWORD dwRoom = sizeof(m_byNewLinkData) - m_dwNewLinkDataLen;
    DWORD dwCopy = dwDataLen < dwRoom ? dwDataLen : dwRoom;
    memcpy(m_byNewLinkData + m_dwNewLinkDataLen, pData, dwCopy);
    m_dwNewLinkDataLen += dwCopy;

    // The header is read once; after that the needed length is non-zero and further blocks only
    // add bytes.
    if (m_dwNewLinkNeedLen == 0) {
        if (m_dwNewLinkDataLen < INTER_SMS_ZEPA_HEADER_LEN) {
            m_dwNewLinkConsumed += dwDataLen;
            return ENUM_SMS_NEW_LINK_NEED_MORE;
        }
        if (!ParseNewLinkHeader(pData[0])) {
            CoreBase_SetLastError(NET_LUM_DATA_ERROR);
            return ENUM_SMS_NEW_LINK_BAD_DATA;
        }
    }
    /* a session ID split over several segments is waited for: it always fits the gathering buffer */
    if (m_dwNewLinkDataLen < m_dwNewLinkNeedLen) {
        m_dwNewLinkConsumed += dwDataLen;
        return ENUM_SMS_NEW_LINK_NEED_MORE;
    }
    *pdwParsedDataLen = m_dwNewLinkNeedLen - m_dwNewLinkConsumed;
    return NewLinkWithApplication();
}

// Works on the gathered buffer, which must already hold INTER_SMS_ZEPA_HEADER_LEN bytes;
// byFirstOfBlock serves the last log message only. On success it sets the session ID's position
// and length and the total to wait for. On FALSE the caller sets the last error.
BOOL CZEPASMSSession::ParseNewLinkHeader(BYTE byFirstOfBlock)
{
    const BYTE* pHead = m_byNewLinkData;
    if (pHead[0] == INTER_SMS_ZEPA_START) {
        m_struSessionParam.byProtocolType = INTER_SMS_PROTOCOL_ZEPA;
        m_struZepaHeader.byStart = pHead[0];
        m_struZepaHeader.byFlag = pHead[1];
        m_struZepaHeader.wLength = ReadBigEndian16(pHead + 2);
        m_struZepaHeader.wSeq = ReadBigEndian16(pHead + 4);
        m_struZepaHeader.wCmdID = ReadBigEndian16(pHead + 6);
        if (m_struZepaHeader.wCmdID != INTER_SMS_ZEPA_CMD_SESSION_ID) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSSession::ParseNewLinkData, ZEPA Invalid wCmdID[%d]",
                              GetIndex(), m_struZepaHeader.wCmdID);
            return FALSE;
        }
        // Without this bound a header could ask for more bytes than the buffer can gather, and the
        // link would wait without ever completing. It also precedes the narrowing to one byte.
        if (m_struZepaHeader.wLength > INTER_SMS_SESSION_ID_LEN) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSSession::ParseNewLinkData, ZEPA Invalid wLength[%d]",
                              GetIndex(), m_struZepaHeader.wLength);
            return FALSE;
        }
        m_bySessionIDLen = (BYTE)m_struZepaHeader.wLength;
        m_pNewLinkSessionID = m_byNewLinkData + INTER_SMS_ZEPA_HEADER_LEN;
        m_dwNewLinkNeedLen = (DWORD)m_struZepaHeader.wLength + INTER_SMS_ZEPA_HEADER_LEN;
        return TRUE;
    }
    if (pHead[0] == INTER_SMS_KALO_START) {
        m_struSessionParam.byProtocolType = INTER_SMS_PROTOCOL_KALO;
        if (pHead[1] > 1) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSSession::ParseNewLinkData, KALO5 m_byNewLinkData[1]=%d",
                              GetIndex(), pHead[1]);
            return FALSE;
        }
        BYTE byIDLen = pHead[3];
        if (byIDLen > INTER_SMS_SESSION_ID_LEN) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZEPASMSSession::ParseNewLinkData, KALO5 Invalid m_bySessionIDLen[%d]", GetIndex(),
                              byIDLen);
            return FALSE;
        }
        m_bySessionIDLen = byIDLen;
        // Byte 4 is the first byte of the session ID in the short form, so a zero there marks the
        // voice form. With an ID length of 20 in byte 3, the voice form has its ID at offset 8 and
        // needs 28 bytes; the short form has it at offset 4 and needs 24.
        if (pHead[4] == 0) {
            /* the 8-byte header of a voice link */
            m_struSessionParam.byWayType = ENUM_ZEPA_SMS_WAY_TYPE_VOICE;
            m_pNewLinkSessionID = m_byNewLinkData + KALO_VOICE_HEADER_LEN;
            m_dwNewLinkNeedLen = (DWORD)byIDLen + KALO_VOICE_HEADER_LEN;
        } else {
            m_pNewLinkSessionID = m_byNewLinkData + KALO_HEADER_LEN;
            m_dwNewLinkNeedLen = (DWORD)byIDLen + KALO_HEADER_LEN;
        }
        return TRUE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSSession::ParseNewLinkData, Invalid pRecvData[0]=%d", GetIndex(),
                      byFirstOfBlock);
    return FALSE;
}

// Offers the identified link to the application and turns the answer into accepted, refused or
// failed. The KDW session's parser ends here too, so the session ID pointer, its length and the
// protocol must be set beforehand.
int CZEPASMSSession::NewLinkWithApplication()
{
    // For a voice ID ending in ":7" the packet type becomes the character '7', not the number 7.
    // The length test keeps the index from falling before the ID. The suffix stays in the ID given
    // to the application.
    if (m_struSessionParam.byProtocolType == INTER_SMS_PROTOCOL_KALO &&
        m_struSessionParam.byWayType == ENUM_ZEPA_SMS_WAY_TYPE_VOICE && m_bySessionIDLen >= 2 &&
        m_pNewLinkSessionID[m_bySessionIDLen - 2] == ':') {
        /* the device's audio type follows the colon */
        m_struSessionParam.byPacketType = m_pNewLinkSessionID[m_bySessionIDLen - 1];
    }
    if (m_struSessionParam.fnNewLinkCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSSession::ParseNewLinkData, fnNewLinkCB == NULL", GetIndex());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return ENUM_SMS_NEW_LINK_FAILED;
    }
    ZEPA_SMS_NEW_LINK_OUT struOut;
    // Cleared first, so an ID shorter than the field is followed by zeros.
    memset(&struOut, 0, sizeof(struOut));
    /* a session ID of the field's full length fills it without a terminator, as on every listener */
    DWORD dwIDLen = m_bySessionIDLen < sizeof(struOut.szSessionID) ? m_bySessionIDLen : sizeof(struOut.szSessionID);
    memcpy(struOut.szSessionID, m_pNewLinkSessionID, dwIDLen);
    struOut.byEncryptWay = GetEncryptWay();
    ZEPA_SMS_MULTI_NEW_LINK_IN struIn;
    memset(&struIn, 0, sizeof(struIn));
    struIn.byWayType = m_struSessionParam.byWayType;
    if (CCoreSMSProcessor::DoNewLinkCallback(&m_struSessionParam, &struOut, &struIn)) {
        return ENUM_SMS_NEW_LINK_ACCEPTED;
    }
    // The callback step returns false in two cases, and bNewLinkSucc separates them: not set, the
    // application itself said no; set, it agreed and something after that failed.
    if (!m_struSessionParam.bNewLinkSucc) {
        return ENUM_SMS_NEW_LINK_REFUSED;
    }
    /* accepted, then a check failed: the failure report goes to the callback the application gave */
    m_struSessionParam.fnDataCB = reinterpret_cast<void*>(struIn.fnDataCB);
    m_struSessionParam.pDataUser = struIn.pUser;
    return ENUM_SMS_NEW_LINK_FAILED;
}

// Derives the encryption way from the protocol, the link's encryption and, for ZEPA, the header
// flag. KALO depends on the link alone. For ZEPA the flag must suit the link: 0x21 gives TLS when
// the link encryption is 1 but INTER_SMS_ENCRYPT_WAY_NONE when it is 0.
BYTE CZEPASMSSession::GetEncryptWay()
{
    BYTE byLinkEncrypt = m_struSessionParam.byLinkEncrypt;
    if (m_struSessionParam.byProtocolType == INTER_SMS_PROTOCOL_KALO) {
        return byLinkEncrypt == ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS ? ENUM_ZEPA_SMS_ENCRYPT_WAY_TLS
                                                               : ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE;
    }
    if (m_struSessionParam.byProtocolType != INTER_SMS_PROTOCOL_ZEPA) {
        return INTER_SMS_ENCRYPT_WAY_NONE;
    }
    BYTE byFlag = m_struZepaHeader.byFlag;
    // Tested before the switch, so 0x01 means no encryption on every kind of link, whereas 0x00 is
    // accepted only in case 0.
    if (byFlag == 0x01) {
        return ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE;
    }
    switch (byLinkEncrypt) {
    case 1:
        return byFlag == 0x20 || byFlag == 0x21 ? ENUM_ZEPA_SMS_ENCRYPT_WAY_TLS : INTER_SMS_ENCRYPT_WAY_NONE;
    case 2:
        return byFlag == 0x40 || byFlag == 0x41 ? ENUM_ZEPA_SMS_ENCRYPT_WAY_LINK2 : INTER_SMS_ENCRYPT_WAY_NONE;
    case 0:
        if (byFlag == 0x10 || byFlag == 0x11) {
            return ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20;
        }
        if (byFlag == 0x30 || byFlag == 0x31) {
            return ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4;
        }
        // A flag of 0x00 counts as no encryption only if the header announces a session ID; with a
        // length of zero it falls through to the return below.
        if (byFlag == 0x00 && m_struZepaHeader.wLength != 0) {
            return ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE;
        }
        return INTER_SMS_ENCRYPT_WAY_NONE;
    default:
        return INTER_SMS_ENCRYPT_WAY_NONE;
    }
}

// Makes the processor once per session, after the link has been identified. A call with a
// processor present asserts and returns FALSE, leaving the present one in place. The test and the
// store are separate steps without a lock, so calls for one session must not overlap.
BOOL CZEPASMSSession::CreateProcessor()
{
    BYTE byProtocolType = m_struSessionParam.byProtocolType;
    BYTE byWayType = m_struSessionParam.byWayType;
    if (m_pProcessor.load() != nullptr) {
        CoreBase_Assert();
        return FALSE;
    }
    if (byProtocolType != INTER_SMS_PROTOCOL_ZEPA && byProtocolType != INTER_SMS_PROTOCOL_KALO) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSSession::CreateProcessor, Invalid byProtocolType[%d], byWayType[%d]", GetIndex(),
                          byProtocolType, byWayType);
        CoreBase_Assert();
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    std::atomic<SMS_PROCESSOR_FACTORY>* pEntry = ProcessorEntry(byProtocolType, byWayType);
    // Reached with a valid protocol but a way outside the table, such as 0. A slot that exists but
    // holds no factory goes on and ends below as a creation failure.
    if (pEntry == nullptr) {
        CoreBase_Assert();
        return FALSE;
    }
    // Loaded once into a local, so the factory that is tested is also the one called, even if
    // SetProcessorFactory changes the slot in between.
    SMS_PROCESSOR_FACTORY fnFactory = pEntry->load();
    CCoreSMSProcessor* pProcessor = nullptr;
    if (fnFactory != nullptr) {
        try {
            pProcessor = fnFactory(&m_struSessionParam);
        } catch (const std::exception&) {
            pProcessor = nullptr;
        }
    }
    if (pProcessor == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZEPASMSSession::CreateProcessor, Create Failed, byProtocolType[%d], byWayType[%d]",
                          GetIndex(), byProtocolType, byWayType);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // Published only after the factory has returned, so a thread that loads the pointer sees
    // either null or a complete processor.
    m_pProcessor.store(pProcessor);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "[%d]CZEPASMSSession::CreateProcessor, Create SUCC, byProtocolType[%d], byWayType[%d]",
                      GetIndex(), byProtocolType, byWayType);
    return TRUE;
}

// Hands the callback to the processor and returns its answer. CreateProcessor must have succeeded
// first; before that the call asserts and returns FALSE.
BOOL CZEPASMSSession::SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam)
{
    CCoreSMSProcessor* pProcessor = m_pProcessor.load();
    if (pProcessor == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZEPASMSSession::SetStreamDataCallback, m_pProcessor == NULL",
                          GetIndex());
        CoreBase_Assert();
        return FALSE;
    }
    return pProcessor->SetStreamDataCallback(pParam);
}

// Matches whatever is passed, null included, so the result cannot be used to tell sessions of this
// class apart.
BOOL CZEPASMSSession::IsSameSession(void* pParam)
{
    (void)pParam;
    return TRUE;
}

} // namespace NETTirel
