/* A secure link session: the hello and key exchange, command reassembly and decryption for the owner,
 * and the framing of the owner's commands. Commands before the key exchange are refused. */
#include "SecureServerLink.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Crypto.h"
#include "CoreGlobalCtrlBase.h"
#include "RSAKey.h"

#include <sys/random.h>

#include <cstring>
#include <memory>
#include <new>

namespace Marlo {

namespace {
// Turns one peer's datagrams into callbacks to the owner, and the owner's requests into encrypted
// frames. InputData checks the peer and sorts the datagram: a hello goes to ProcHello, a command
// to ProcCommand, and the rest reaches Deliver unchanged. ProcHello first hands out a public key
// and then takes a link key through TakeLinkKey; that sets m_bEncrypt, which opens ProcCommand and
// switches SendData to encrypted frames. Both directions meet in Crypt, where m_tokenMutex guards
// the cipher object.
const int SECURE_LOG_TAG = 7;

// Writes through a volatile pointer, because a plain memset on memory about to be freed or to
// leave scope may be dropped by the compiler as a dead store.
void Wipe(void* p, size_t uLen)
{
    volatile BYTE* v = static_cast<volatile BYTE*>(p);
    for (size_t i = 0; i < uLen; ++i) {
        v[i] = 0;
    }
}

// Loops because getrandom may return fewer bytes than asked for: if 10 of 16 arrive, the next call
// asks for 6 at p + 10. An error or a zero return gives FALSE, and the buffer may then be partly
// filled, so the caller must not use it.
BOOL RandomBytes(BYTE* p, size_t uLen)
{
    size_t uDone = 0;
    while (uDone < uLen) {
        ssize_t n = getrandom(p + uDone, uLen - uDone, 0);
        if (n <= 0) {
            return FALSE;
        }
        uDone += (size_t)n;
    }
    return TRUE;
}
} // namespace

CSecureServerLinkSession::CSecureServerLinkSession()
{
    memset(&m_stParam, 0, sizeof(m_stParam));
    memset(m_abyLinkKey, 0, sizeof(m_abyLinkKey));
    // The zeros carry meaning here: OnCmdHead takes a zero first byte in m_abyToken as the sign
    // that no token has been set yet.
    memset(m_abyToken, 0, sizeof(m_abyToken));
    memset(m_abyLastToken, 0, sizeof(m_abyLastToken));
}

CSecureServerLinkSession::~CSecureServerLinkSession()
{
    CleanupResource();
}

// Gets the pointer that the manager's Create passed as an integer. The record is copied before
// anything is allocated, since the log lines and CleanupResource read the address, port and
// bWithoutZVUDP from the copy.
BOOL CSecureServerLinkSession::Start(UINT64 qwStartParam)
{
    const SECURE_LINK_PARAM* pParam = reinterpret_cast<const SECURE_LINK_PARAM*>(qwStartParam);
    if (pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::Start, NULL == pParams", GetIndex());
        return FALSE;
    }
    m_stParam = *pParam;
    // The address is later compared with strncmp and printed as a string, so the copy is
    // terminated whatever the caller supplied.
    m_stParam.szAddr[sizeof(m_stParam.szAddr) - 1] = '\0';
    // The data pointer belongs to the caller's record. Dropping it keeps the session from holding
    // an address that may no longer be valid after Start.
    m_stParam.pData = nullptr;
    m_stParam.dwDataLen = 0;
    // From here on the session is responsible for this handle: unless bWithoutZVUDP is set,
    // CleanupResource closes it.
    m_iZVUDPHandle.store(pParam->iAcceptHandle);
    if (!m_reader.Init(SECURE_RECV_BUF_LEN)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::Start, NewArray m_sRecvBuf Failed, m_dwRecvBufLen[%d]",
                          GetIndex(), SECURE_RECV_BUF_LEN);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // Allocated once and reused: each accepted hello wipes this buffer and has it filled again,
    // and CleanupResource frees it.
    m_pPriKey = new (std::nothrow) BYTE[SECURE_PRIKEY_BUF_LEN];
    if (m_pPriKey == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::Start, NewArray m_pPriKey Failed",
                          GetIndex());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    memset(m_pPriKey, 0, SECURE_PRIKEY_BUF_LEN);
    m_pCrypt = Interim_CreateTAMEncrypt();
    if (m_pCrypt == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CSecureServerLinkSession::Start, Interim_CreateTAMEncrypt Failed",
                          GetIndex());
        CleanupResource();
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CSecureServerLinkSession::Start, m_iZVUDPHandle[%d], Addr[%s:%d]",
                      GetIndex(), m_iZVUDPHandle.load(), m_stParam.szAddr, m_stParam.wPort);
    return TRUE;
}

BOOL CSecureServerLinkSession::Stop()
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CSecureServerLinkSession::Stop, m_iZVUDPHandle[%d], Addr[%s:%d]",
                      GetIndex(), m_iZVUDPHandle.load(), m_stParam.szAddr, m_stParam.wPort);
    CleanupResource();
    return TRUE;
}

// May run more than once, as when Stop is followed by the destructor. Pointers are set to null and
// the handle to -1 after release, so a second pass frees and closes nothing.
void CSecureServerLinkSession::CleanupResource()
{
    if (m_pPriKey != nullptr) {
        // The private key is overwritten before its memory goes back to the heap, where a later
        // allocation could still find it.
        Wipe(m_pPriKey, SECURE_PRIKEY_BUF_LEN);
        delete[] m_pPriKey;
        m_pPriKey = nullptr;
    }
    m_dwPriKeyLen = 0;
    Wipe(m_abyLinkKey, sizeof(m_abyLinkKey));
    m_bEncrypt.store(0);
    const int iHandle = m_iZVUDPHandle.load();
    // With bWithoutZVUDP set the session only uses the handle, naming the peer's address on each
    // send, and leaves it open. Otherwise the handle is this peer's connection and ends with the
    // session.
    if (!m_stParam.bWithoutZVUDP && iHandle >= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::CleanupResource, No ZVUDP, COM_ZVUDP_Close "
                          "m_iZVUDPHandle[%d], Addr[%s:%d]",
                          GetIndex(), iHandle, m_stParam.szAddr, m_stParam.wPort);
        Interim_ZVUDP_Close(iHandle);
    }
    m_iZVUDPHandle.store(-1);
    // The cipher object is destroyed under the lock that Crypt holds while using it. A call in
    // progress finishes first, and a later one finds null and returns FALSE.
    VDL_Guard guard(&m_tokenMutex);
    if (m_pCrypt != nullptr) {
        Interim_DestroyTAMEncrypt(m_pCrypt);
        m_pCrypt = nullptr;
    }
    Wipe(m_abyToken, sizeof(m_abyToken));
    m_bUseToken = 0;
}

int CSecureServerLinkSession::InputData(INTER_R_LINK_DATA* pEvent)
{
    if (pEvent == nullptr || pEvent->pData == nullptr || pEvent->dwDataLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::ProcData, pMsgContent is NULL, ENUM_PROCDATA_PARAM_ERROR, "
                          "m_iZVUDPHandle[%d]",
                          GetIndex(), m_iZVUDPHandle.load());
        return SECURE_PROC_PARAM_ERROR;
    }
    // A handle looked up just before its session was closed may name a newer session of another peer.
    const BOOL bOtherPeer = m_stParam.bWithoutZVUDP
                                ? (pEvent->wRemotePort != m_stParam.wPort ||
                                   strncmp(pEvent->szRemoteIP, m_stParam.szAddr, sizeof(m_stParam.szAddr)) != 0)
                                : pEvent->iAcceptHandle != m_iZVUDPHandle.load();
    // The check comes before sorting, so a datagram from another peer can neither replace this
    // session's keys nor add bytes to a half-read command. With bWithoutZVUDP the address and port
    // identify the peer, otherwise the accept handle does.
    if (bOtherPeer) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::InputData, Not This Peer, iAcceptHandle[%d], Addr[%s:%d]",
                          GetIndex(), pEvent->iAcceptHandle, pEvent->szRemoteIP, pEvent->wRemotePort);
        return SECURE_PROC_PARAM_ERROR;
    }
    switch (SecureLink_Sort(pEvent->pData, pEvent->dwDataLen)) {
    case ENUM_SECURE_DATAGRAM_HELLO:
        return ProcHello(pEvent);
    case ENUM_SECURE_DATAGRAM_CMD:
        return ProcCommand(pEvent);
    default: {
        // Data that is neither a hello nor a command goes to the owner as it came: it needs no key
        // exchange, is not decrypted and carries no token.
        int iRet = Deliver(pEvent, pEvent->pData, pEvent->dwDataLen, nullptr, FALSE);
        if (iRet == SECURE_PROC_DESTROY) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CSecureServerLinkSession::InputData, 2 After DataCallBack, "
                              "ENUM_PROCDATA_DESTROY_SESSION, m_iZVUDPHandle[%d], dwSequence[0x%X], Addr[%s:%d]",
                              GetIndex(), m_iZVUDPHandle.load(), pEvent->dwSequence, m_stParam.szAddr, m_stParam.wPort);
        }
        // With bCommand FALSE, Deliver does not report SECURE_PROC_ALIVE, so the result here is
        // either a destroy request or GO_ON.
        return iRet == SECURE_PROC_DESTROY ? SECURE_PROC_DESTROY : SECURE_PROC_GO_ON;
    }
    }
}

// Handles both steps of the exchange. An accepted HELLO is answered with a public key and an
// accepted KEY with SECURE_STATUS_KEY_OK. Other packages, even ones that do not parse, get a bare
// head with SECURE_STATUS_HELLO. If no key pair can be had, the session ends without a reply.
int CSecureServerLinkSession::ProcHello(INTER_R_LINK_DATA* pEvent)
{
    SECURE_HELLO_PACKAGE pkg;
    DWORD dwRet = SecureLink_ParseHello(pEvent->pData, pEvent->dwDataLen, &pkg);
    // The type is read straight from the datagram, so it is known even when parsing fails. A
    // datagram shorter than the head gets 0xFF, which falls through to the error branch.
    const BYTE byType = pEvent->dwDataLen >= SECURE_HELLO_HEAD_LEN ? pEvent->pData[7] : 0xFF;
    if (byType == ENUM_SECURE_PACKAGE_HELLO) {
        // These values are written into the reply head. They belong to the session, so the reply
        // to a later KEY package repeats them.
        m_adwAbility[0] = m_adwAbility[1] = m_adwAbility[2] = 1;
    } else if (byType == ENUM_SECURE_PACKAGE_KEY && dwRet == SECURE_HELLO_ACCEPTED) {
        // The parser's verdict is replaced by that of the key step, so the code below handles a
        // malformed package and a refused key in the same way.
        dwRet = TakeLinkKey(pkg.pKey, pkg.dwKeyLen);
    } else if (byType == ENUM_SECURE_PACKAGE_KEY) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::ParseSuiteCommuHello, Invalid dwKeyLen[%d], "
                          "m_iZVUDPHandle[%d], Addr[%s:%d], DeviceID[%s]",
                          GetIndex(), (int)pkg.dwKeyLen, m_iZVUDPHandle.load(), m_stParam.szAddr, m_stParam.wPort, "");
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::ParseSuiteCommuHello, ERRORDATA, byPackageType[%d], "
                          "m_iZVUDPHandle[%d], Addr[%s:%d], DeviceID[%s]",
                          GetIndex(), (int)byType, m_iZVUDPHandle.load(), m_stParam.szAddr, m_stParam.wPort, "");
    }
    CoreBase_WriteTagLog(SECURE_LOG_TAG,
                         "[%d]CSecureServerLinkSession::ProcSuiteCommuHello, ParseSuiteCommuHello, dwRet[%d], "
                         "m_iZVUDPHandle[%d], Addr[%s:%d], DeviceID[%s], iAcceptHandle[%d]",
                         GetIndex(), (int)dwRet, m_iZVUDPHandle.load(), m_stParam.szAddr, m_stParam.wPort, "",
                         pEvent->iAcceptHandle);
    // Holds the head, two length bytes and up to 256 key bytes. The check on dwPubLen below uses
    // RSA_KEY_1024_PUB_SIZE, so that constant must not grow past 256 unless this array grows too.
    BYTE abyReply[SECURE_HELLO_HEAD_LEN + 2 + 256];
    DWORD dwStatus = SECURE_STATUS_HELLO;
    DWORD dwReplyLen = SECURE_HELLO_HEAD_LEN;
    if (dwRet == SECURE_HELLO_ACCEPTED && byType == ENUM_SECURE_PACKAGE_HELLO) {
        CRSAKey* pStore = GetCoreGlobalCtrl()->GetRSAEncrypt();
        BYTE abyPub[RSA_KEY_1024_PUB_SIZE];
        DWORD dwPubLen = 0;
        // A repeated hello discards the earlier private key, so a KEY package must be encrypted
        // with the public key from the latest reply. While the length is zero, TakeLinkKey refuses
        // any package.
        Wipe(m_pPriKey, SECURE_PRIKEY_BUF_LEN);
        m_dwPriKeyLen = 0;
        if (pStore == nullptr || !pStore->GetRSAKey(abyPub, &dwPubLen, m_pPriKey, &m_dwPriKeyLen) ||
            dwPubLen > RSA_KEY_1024_PUB_SIZE) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              pStore == nullptr ? "[%d]CSecureServerLinkSession::ProcSuiteCommuHello, GetRSAEncrypt "
                                                  "Failed, m_iZVUDPHandle[%d], Addr[%s:%d], DeviceID[%s]"
                                                : "[%d]CSecureServerLinkSession::ProcSuiteCommuHello, GetRSAKey "
                                                  "Failed, m_iZVUDPHandle[%d], Addr[%s:%d], DeviceID[%s]",
                              GetIndex(), m_iZVUDPHandle.load(), m_stParam.szAddr, m_stParam.wPort, "");
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CSecureServerLinkSession::InputData, ProcSuiteCommuHello Failed, "
                              "ENUM_PROCDATA_DESTROY_SESSION, m_iZVUDPHandle[%d], dwSequence[0x%X], Addr[%s:%d]",
                              GetIndex(), m_iZVUDPHandle.load(), pEvent->dwSequence, m_stParam.szAddr, m_stParam.wPort);
            // Returning here skips the reply; the caller is expected to end the session on this
            // result.
            return SECURE_PROC_DESTROY;
        }
        // The key length goes out high byte first. A key of 140 bytes gives 0x00 0x8C, followed by
        // the key, and the reply grows by 142 bytes.
        abyReply[SECURE_HELLO_HEAD_LEN] = (BYTE)(dwPubLen >> 8);
        abyReply[SECURE_HELLO_HEAD_LEN + 1] = (BYTE)dwPubLen;
        memcpy(abyReply + SECURE_HELLO_HEAD_LEN + 2, abyPub, dwPubLen);
        dwReplyLen += 2 + dwPubLen;
    } else if (dwRet == SECURE_HELLO_ACCEPTED && byType == ENUM_SECURE_PACKAGE_KEY) {
        dwStatus = SECURE_STATUS_KEY_OK;
        // Set after TakeLinkKey has stored the key, so no thread that sees the flag encrypts with
        // an empty one. The reply itself still goes out in clear through SendNakeData.
        m_bEncrypt.store(1);
    }
    SecureLink_WriteHelloReply(abyReply, m_adwAbility[0], m_adwAbility[1], m_adwAbility[2], dwStatus);
    SendNakeData(abyReply, dwReplyLen);
    return SECURE_PROC_GO_ON;
}

DWORD CSecureServerLinkSession::TakeLinkKey(const BYTE* pKey, DWORD dwKeyLen)
{
    // Without a hello (no private key) or with a blob that is not one RSA block, the answer is 100:
    // neither depends on the private key. A blob of the right size always gets 200, with a random key
    // when its padding is wrong, so the answer tells nothing about the padding (implicit rejection).
    CRSAKey* pStore = GetCoreGlobalCtrl()->GetRSAEncrypt();
    if (pStore == nullptr || m_dwPriKeyLen == 0 || dwKeyLen != SECURE_MAX_KEY_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::ParseSuiteCommuHello, DecryptData Failed, dwKeyLen[%d], "
                          "m_iZVUDPHandle[%d], Addr[%s:%d], DeviceID[%s]",
                          GetIndex(), (int)dwKeyLen, m_iZVUDPHandle.load(), m_stParam.szAddr, m_stParam.wPort, "");
        return SECURE_HELLO_BAD_PACKAGE;
    }
    BYTE abyOut[SECURE_MAX_KEY_LEN];
    memset(abyOut, 0, sizeof(abyOut));
    DWORD dwOutLen = 0;
    // The result is kept rather than acted on at once: the random key is drawn in either case, and
    // the choice between the two is made further down.
    BOOL bOk = pStore->DecryptData(m_pPriKey, m_dwPriKeyLen, pKey, dwKeyLen, abyOut, &dwOutLen);
    BYTE abyRandom[SECURE_LINK_KEY_LEN];
    // If no random bytes can be had, the package is refused whatever bOk says, so this answer does
    // not depend on the padding either. The previous link key stays in place.
    if (!RandomBytes(abyRandom, sizeof(abyRandom))) {
        Wipe(abyOut, sizeof(abyOut));
        return SECURE_HELLO_BAD_PACKAGE;
    }
    VDL_Guard guard(&m_tokenMutex);
    // The first SECURE_LINK_KEY_LEN bytes of the decrypted block become the key. The lock keeps
    // Crypt on another thread from reading a key that is half replaced.
    memcpy(m_abyLinkKey, bOk ? abyOut : abyRandom, SECURE_LINK_KEY_LEN);
    Wipe(abyOut, sizeof(abyOut));
    Wipe(abyRandom, sizeof(abyRandom));
    return SECURE_HELLO_ACCEPTED;
}

// Payloads and tokens pass through here in both directions. The output is as long as the input, so
// dwLen must be a whole number of AES blocks. ECB treats each block alone, so nothing carries over
// from one call to the next. SendData passes the same buffer as input and output.
BOOL CSecureServerLinkSession::Crypt(BOOL bEncrypt, const BYTE* pIn, DWORD dwLen, BYTE* pOut)
{
    // The facade keeps the key between its two calls: one session's threads take turns.
    VDL_Guard guard(&m_tokenMutex);
    // The cipher object is gone once CleanupResource has run, and a late caller gets FALSE instead
    // of using a freed object.
    if (m_pCrypt == nullptr) {
        return FALSE;
    }
    INTER_AES_PARAM st;
    memset(&st, 0, sizeof(st));
    st.pInterface = m_pCrypt;
    st.pInputBuf = const_cast<BYTE*>(pIn);
    st.iInputBufLen = (int)dwLen;
    st.pOutputBuf = pOut;
    st.iOutputBufLen = (int)dwLen;
    st.pKey = m_abyLinkKey;
    st.iKeyLen = SECURE_LINK_KEY_LEN;
    BOOL bOk = bEncrypt ? Interim_EncryptByAesEcb(&st) : Interim_DecryptByAesEcb(&st);
    if (!bOk) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          bEncrypt ? "[%d]CSecureServerLinkSession::EncryptData, Interim_EncryptByAesEcb Failed, "
                                     "iInputBufLen[%d], m_iZVUDPHandle[%d]"
                                   : "[%d]CSecureServerLinkSession::DecryptData, Interim_DecryptByAesEcb Failed, "
                                     "iInputBufLen[%d], m_iZVUDPHandle[%d]",
                          GetIndex(), (int)dwLen, m_iZVUDPHandle.load());
    }
    return bOk;
}

// Gives the command reader a way to decrypt without handing it the key. ProcCommand passes this
// session to the reader for that purpose.
BOOL CSecureServerLinkSession::DecryptBlocks(const BYTE* pIn, DWORD dwLen, BYTE* pOut)
{
    return Crypt(FALSE, pIn, dwLen, pOut);
}

// Replaces the encrypted token in the head with its plain text, and keeps a copy in m_abyLastToken
// for ProcCommand to pass to the owner. FALSE means that the token could not be decrypted.
BOOL CSecureServerLinkSession::OnCmdHead(SECURE_CMD_HEAD* pHead)
{
    if (pHead->dwCommand == SECURE_CMD_HEARTBEAT) {
        CoreBase_WriteTagLog(SECURE_LOG_TAG,
                             "[%d]CSecureServerLinkSession::ParseCommandHead, HeartBeat, dwSequence[0x%X], "
                             "m_iZVUDPHandle[%d], Addr[%s:%d], DeviceID[%s]",
                             GetIndex(), pHead->dwSequence, m_iZVUDPHandle.load(), m_stParam.szAddr, m_stParam.wPort,
                             "");
    }
    // Decrypting into a separate buffer leaves both the head and m_abyLastToken as they were if
    // Crypt fails.
    BYTE abyPlain[SECURE_TOKEN_LEN];
    if (!Crypt(FALSE, pHead->byToken, SECURE_TOKEN_LEN, abyPlain)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::ParseCommandHead, DecryptData Failed, m_iZVUDPHandle[%d], "
                          "Addr[%s:%d], DeviceID[%s]",
                          GetIndex(), m_iZVUDPHandle.load(), m_stParam.szAddr, m_stParam.wPort, "");
        return FALSE;
    }
    memcpy(pHead->byToken, abyPlain, SECURE_TOKEN_LEN);
    memcpy(m_abyLastToken, abyPlain, SECURE_TOKEN_LEN);
    VDL_Guard guard(&m_tokenMutex);
    // A zero first byte means that neither SetInfo nor an earlier command has set a token. The
    // device's own token is then adopted, and SendData puts it into outgoing heads from now on. If
    // that token itself starts with a zero byte, the slot still looks empty and the next command's
    // token is adopted in turn.
    if (m_abyToken[0] == '\0') {
        memcpy(m_abyToken, abyPlain, SECURE_TOKEN_LEN);
        m_abyToken[SECURE_TOKEN_LEN] = '\0';
        m_bUseToken = 1;
        CoreBase_WriteTagLog(6,
                             "[%d]CSecureServerLinkSession::ParseCommandHead, Use Device Token, dwSequence[0x%X], "
                             "Addr[%s:%d], m_iZVUDPHandle[%d], DeviceID[%s]",
                             GetIndex(), pHead->dwSequence, m_stParam.szAddr, m_stParam.wPort, m_iZVUDPHandle.load(),
                             "");
    } else if (memcmp(m_abyToken, abyPlain, 12) != 0) {
        // Bytes 12 to 15 carry each sender's sequence number: only the first twelve identify the device.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::ParseCommandHead, Check Token Failed, dwSequence[0x%X], "
                          "Addr[%s:%d], m_iZVUDPHandle[%d], DeviceID[%s]",
                          GetIndex(), pHead->dwSequence, m_stParam.szAddr, m_stParam.wPort, m_iZVUDPHandle.load(), "");
    }
    return TRUE;
}

int CSecureServerLinkSession::ProcCommand(INTER_R_LINK_DATA* pEvent)
{
    if (!m_bEncrypt.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::ProcCommandData, Command Before Key Exchange, Refused, "
                          "Addr[%s:%d], m_iZVUDPHandle[%d], dwContentLen[%d]",
                          GetIndex(), m_stParam.szAddr, m_stParam.wPort, m_iZVUDPHandle.load(), (int)pEvent->dwDataLen);
        return SECURE_PROC_PARAM_ERROR;
    }
    // A command may be spread over several datagrams, so the reader keeps unfinished bytes from
    // one call to the next. It gets this session as its callback object, for the head and for
    // decryption.
    int iRead = m_reader.Append(pEvent->pData, pEvent->dwDataLen, this);
    if (iRead != ENUM_SECURE_READ_OK) {
        const SECURE_CMD_HEAD& h = m_reader.LastHead();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::ProcCommandData, Failed, iRead[%d], dwLength[%d], "
                          "dwInBufLen[%d], byCmdHeadLen[%d], m_dwRecvOffset[%d], m_dwRecvBufLen[%d], Addr[%s:%d], "
                          "m_iZVUDPHandle[%d], DeviceID[%s]",
                          GetIndex(), iRead, iRead > ENUM_SECURE_READ_SHORT ? (int)h.dwLength : 0,
                          (int)pEvent->dwDataLen, iRead > ENUM_SECURE_READ_SHORT ? (int)h.byCmdHeadLen : 0,
                          (int)m_reader.Buffered(), (int)m_reader.BufLen(), m_stParam.szAddr, m_stParam.wPort,
                          m_iZVUDPHandle.load(), "");
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::InputData, ProcCommandData Failed, ENUM_PROCDATA_PARAM_ERROR, "
                          "m_iZVUDPHandle[%d], dwSequence[0x%X], dwContentLen[%d], Addr[%s:%d]",
                          GetIndex(), m_iZVUDPHandle.load(), pEvent->dwSequence, (int)pEvent->dwDataLen,
                          m_stParam.szAddr, m_stParam.wPort);
        return SECURE_PROC_PARAM_ERROR;
    }
    // Must follow Append, because m_abyLastToken is filled while the head is read. It holds the
    // token of the last head decoded.
    int iRet = Deliver(pEvent, m_reader.Output(), m_reader.OutputLen(), m_abyLastToken, TRUE);
    // Cleared after the callback has returned, because the record given to the owner points
    // straight into this buffer. An owner that needs the data later has to copy it inside the
    // callback.
    m_reader.ClearOutput();
    if (iRet == SECURE_PROC_DESTROY) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::InputData, After DataCallBack, ENUM_PROCDATA_DESTROY_SESSION, "
                          "m_iZVUDPHandle[%d], dwSequence[0x%X], Addr[%s:%d]",
                          GetIndex(), m_iZVUDPHandle.load(), pEvent->dwSequence, m_stParam.szAddr, m_stParam.wPort);
    }
    return iRet;
}

// Passes data to the owner and reads the answer from the same record: the callback may set
// bDestroy and dwStatus. The record starts zeroed, so a callback that leaves bDestroy alone does
// not end the session.
int CSecureServerLinkSession::Deliver(INTER_R_LINK_DATA* pEvent, const BYTE* pData, DWORD dwLen, const BYTE* pToken,
                                      BOOL bCommand)
{
    SECURE_RECV_DATA st;
    memset(&st, 0, sizeof(st));
    st.pData = const_cast<BYTE*>(pData);
    st.dwDataLen = dwLen;
    // The peer's address comes from the session's own record, not from the event, so the owner
    // sees the same address for the whole life of the session.
    memcpy(st.szAddr, m_stParam.szAddr, sizeof(st.szAddr));
    st.wPort = m_stParam.wPort;
    if (pToken != nullptr) {
        memcpy(st.byExtra, pToken, SECURE_TOKEN_LEN);
    }
    (void)pEvent;
    // Without a callback the data is dropped and the session stays open.
    if (m_stParam.fnDataCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CSecureLinkListenSession::DataCallBack, NULL == m_fnDataCB || NULL == "
                                              "pRecvData");
        return SECURE_PROC_GO_ON;
    }
    m_stParam.fnDataCB(GetIndex(), &st, m_stParam.pUser);
    // The decrypted token is removed from the stack as soon as the callback is done with it.
    Wipe(st.byExtra, SECURE_TOKEN_LEN);
    // A destroy request wins over any status set in the same callback. The keep-alive status is
    // passed on for commands only.
    if (st.bDestroy) {
        return SECURE_PROC_DESTROY;
    }
    return bCommand && st.dwStatus == SECURE_RECV_STATUS_ALIVE ? SECURE_PROC_ALIVE : SECURE_PROC_GO_ON;
}

// Sends the bytes as given, with no head and no encryption. With bWithoutZVUDP the peer's address
// goes along with each send; otherwise null is passed and the handle alone identifies the peer.
int CSecureServerLinkSession::SendNakeData(const BYTE* pData, DWORD dwLen)
{
    ZVUDP_SOCKADDR stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    memcpy(stAddr.szAddr, m_stParam.szAddr, sizeof(stAddr.szAddr));
    stAddr.wPort = m_stParam.wPort;
    return COM_ZVUDP_SendTo(m_iZVUDPHandle.load(), pData, (int)dwLen, m_stParam.bWithoutZVUDP ? &stAddr : nullptr,
                            SECURE_SEND_TIMEOUT_MS);
}

// Returns the number of bytes sent, which for a framed command includes the head and the padding,
// or -1 on failure. A null data pointer is accepted when the length is zero.
int CSecureServerLinkSession::SendData(SECURE_SEND_DATA* pRequest)
{
    if (pRequest == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::SendData, pSecureSendData == NULL, m_iZVUDPHandle[%d]",
                          GetIndex(), m_iZVUDPHandle.load());
        return -1;
    }
    if (pRequest->dwDataLen > 0 && pRequest->pData == nullptr) {
        return -1;
    }
    // Before the key exchange, or when the owner asks for raw sending, the data goes out unframed.
    // The command number, sequence and other head fields of the request are then not used.
    if (!m_bEncrypt.load() || pRequest->bRaw) {
        int iRet = SendNakeData(pRequest->pData, pRequest->dwDataLen);
        if (iRet < 0) {
            CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CSecureServerLinkSession::SendData, SendNakeData Failed, syserror[%d], iBufLen[%d], "
                              "Addr[%s:%d], m_iZVUDPHandle[%d]",
                              GetIndex(), errno, (int)pRequest->dwDataLen, m_stParam.szAddr, m_stParam.wPort,
                              m_iZVUDPHandle.load());
            return -1;
        }
        return iRet;
    }
    const DWORD dwPad = SecureLink_PaddedLen(pRequest->dwDataLen);
    // Rounding up can wrap near the top of the DWORD range, which shows as a padded length below
    // the data length. The second test keeps head plus payload within a positive int, because
    // SendNakeData casts the length to int.
    if (dwPad < pRequest->dwDataLen || dwPad > 0x7FFFFFFF - SECURE_CMD_HEAD_LEN) {
        return -1;
    }
    std::unique_ptr<BYTE[]> pOut(new (std::nothrow) BYTE[SECURE_CMD_HEAD_LEN + dwPad]);
    if (!pOut) {
        return -1;
    }
    SECURE_CMD_HEAD h;
    memset(&h, 0, sizeof(h));
    // dwLength covers the head and the padded payload, while dwDataLen keeps the real size so that
    // the receiver can cut the padding off. For example, 20 bytes padded to 32 give dwDataLen 20
    // and dwLength SECURE_CMD_HEAD_LEN + 32.
    h.dwLength = SECURE_CMD_HEAD_LEN + dwPad;
    h.dwDataLen = pRequest->dwDataLen;
    h.byCmdHeadLen = SECURE_CMD_HEAD_LEN;
    h.byVersion = SECURE_CMD_VERSION;
    h.byWithCmdInfo = pRequest->byWithCmdInfo;
    h.byCmdInfoType = pRequest->byCmdInfoType;
    h.dwSequence = pRequest->dwSequence;
    h.dwCommand = pRequest->dwCommand;
    h.dwCmdParam = pRequest->dwCmdParam;
    BYTE* pPayload = pOut.get() + SECURE_CMD_HEAD_LEN;
    // If the padded length is zero, the head is sent alone. Otherwise the buffer is zeroed first
    // so that the padding holds zeros and not old heap contents, and the payload is then encrypted
    // in place.
    if (dwPad > 0) {
        memset(pPayload, 0, dwPad);
        memcpy(pPayload, pRequest->pData, pRequest->dwDataLen);
        if (!Crypt(TRUE, pPayload, dwPad, pPayload)) {
            return -1;
        }
    }
    {
        // Crypt locks m_tokenMutex again further down, so the mutex must allow the same thread to
        // enter twice. Holding it here keeps another sender from changing the sequence bytes
        // between the stamping and the copy.
        VDL_Guard guard(&m_tokenMutex);
        if (m_bUseToken) {
            BYTE abyToken[SECURE_TOKEN_LEN];
            // The sequence number goes in high byte first: 0x01020304 puts 01 02 03 04 into bytes
            // 12 to 15. The encrypted token therefore changes with the sequence number, while the
            // first twelve bytes stay the same.
            m_abyToken[12] = (BYTE)(h.dwSequence >> 24);
            m_abyToken[13] = (BYTE)(h.dwSequence >> 16);
            m_abyToken[14] = (BYTE)(h.dwSequence >> 8);
            m_abyToken[15] = (BYTE)h.dwSequence;
            memcpy(abyToken, m_abyToken, SECURE_TOKEN_LEN);
            if (Crypt(TRUE, abyToken, SECURE_TOKEN_LEN, h.byToken) == FALSE) {
                memset(h.byToken, 0, sizeof(h.byToken));
            }
            Wipe(abyToken, sizeof(abyToken));
        }
    }
    // Written last, since the token is the final field to be filled in. The head itself is not
    // encrypted; within it, the token is.
    SecureLink_WriteCmdHead(&h, pOut.get());
    int iRet = SendNakeData(pOut.get(), h.dwLength);
    // A short send counts as a failure, because the peer cannot use a frame that is cut off.
    if (iRet < 0 || (DWORD)iRet < h.dwLength) {
        CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
        return -1;
    }
    return iRet;
}

// Lets the owner choose the token before a command brings one, or replace it later. Returns 0 on
// success, 1 for a null buffer, 2 for a bad length and 3 for an unknown command; the failures
// leave the current token unchanged.
int CSecureServerLinkSession::SetInfo(DWORD dwCommand, const void* pBuf, int iBufLen)
{
    if (dwCommand != SECURE_CMD_SETINFO_USE_TOKEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::SetInfo, Invalid dwCommand[%d], iBufLen[%d]", GetIndex(),
                          (int)dwCommand, iBufLen);
        return 3;
    }
    if (pBuf == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::SetInfo, SECURE_CMD_SETINFO_USE_TOKEN, pBuf == NULL",
                          GetIndex());
        return 1;
    }
    if (iBufLen < 0 || iBufLen > SECURE_TOKEN_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CSecureServerLinkSession::SetInfo, SECURE_CMD_SETINFO_USE_TOKEN, Invalid iBufLen[%d]",
                          GetIndex(), iBufLen);
        return 2;
    }
    VDL_Guard guard(&m_tokenMutex);
    // Clearing first means that a short token is followed by zeros and not by the tail of an older
    // one. With a length of 0 the token stays empty, and the next incoming command's token is
    // adopted. Bytes 12 to 15 are overwritten on each encrypted send, so the first twelve are what
    // lasts.
    memset(m_abyToken, 0, sizeof(m_abyToken));
    memcpy(m_abyToken, pBuf, (size_t)iBufLen);
    m_bUseToken = 1;
    CoreBase_WriteTagLog(SECURE_LOG_TAG, "[%d]CSecureServerLinkSession::SetInfo, SECURE_CMD_SETINFO_USE_TOKEN",
                         GetIndex());
    return 0;
}

} // namespace Marlo
