/* The stream-mode link. A father reads its socket on one thread and hands each packet to the child
 * named by the packet's link id, under that child's reader lock and only from the child's own peer
 * address; the father alone destroys its children, always taking the entry out of its table first,
 * so a handle is destroyed once. A child shares its father's socket and never closes it. */
#include "ZVUDPLink.h"

#include "ComInterfaceCoreBase.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdpGuard.h"
#include "ZVUdpWire.h"

#include <poll.h>
#include <strings.h>

#include <cstring>

namespace Marlo {

namespace {
const int LOG_TAG_STREAM = 6;
// RecvLoop keeps its packet buffer on this stack and the owner's callback runs on it too, so 128
// KiB must cover both.
const DWORD THREAD_STACK = 128 * 1024;
// Bounds how long a quiet receive thread takes to notice the stop flag or a due keepalive check.
const int POLL_MS = 200;
// A client's closing FIN goes out at most 5 times with 16 ms after each, so closing sleeps for
// about 80 ms at most.
const int FIN_TRIES = 5;
const DWORD FIN_PAUSE_MS = 16;

// These timers are shared by the links of the whole process. They are atomic because receive
// threads read them while a setter may change them.
std::atomic<DWORD> g_dwCheckMs{1000};
std::atomic<DWORD> g_dwClientHeartMs{20000};
std::atomic<DWORD> g_dwClientTimeoutMs{40000};
std::atomic<DWORD> g_dwServerTimeoutMs{90000};
std::atomic<DWORD> g_dwFirstBlockMs{30000};

// Zero means keep the present value, so a caller can change one timer and leave its others zeroed.
void SetIfGiven(std::atomic<DWORD>& dwTo, DWORD dwValue)
{
    if (dwValue != 0) {
        dwTo = dwValue;
    }
}

// Times are compared by unsigned subtraction, which stays right when the counter wraps: from
// 0xFFFFFFF0 to 0x10 gives 0x20, or 32 ms.
DWORD Tick()
{
    return (DWORD)VDL_GetTimeTick();
}

ZVUDP_SOCKADDR FromSockAddr(const VDL_SOCKADDR& st)
{
    ZVUDP_SOCKADDR stOut;
    memset(&stOut, 0, sizeof(stOut));
    VDL_GetAddrStringEx(&st, stOut.szAddr, sizeof(stOut.szAddr));
    stOut.wPort = VDL_GetAddrPort(&st);
    return stOut;
}

// Accepts a plain address or one in square brackets: "[::1]" has length 5, so the 3 characters
// "::1" are copied. Returns FALSE when the text is not an address.
BOOL ToSockAddr(const ZVUDP_SOCKADDR& st, VDL_SOCKADDR* pOut)
{
    char szAddr[ZVUDP_ADDR_LEN];
    memset(szAddr, 0, sizeof(szAddr));
    // Reading at most one byte less than the field keeps the zeroed copy terminated even if the
    // source has no terminator.
    size_t uLen = strnlen(st.szAddr, sizeof(st.szAddr) - 1);
    const char* p = st.szAddr;
    if (uLen >= 2 && p[0] == '[' && p[uLen - 1] == ']') {
        memcpy(szAddr, p + 1, uLen - 2);
    } else {
        memcpy(szAddr, p, uLen);
    }
    // A colon appears in IPv6 text and not in dotted IPv4, so it chooses the family.
    int iAf = strchr(szAddr, ':') != nullptr ? 23 : 2;
    return VDL_MakeAddrByString(iAf, szAddr, st.wPort, pOut) == 0 ? TRUE : FALSE;
}
} // namespace

// A null pointer changes nothing. Running links use the new values from their next check, because
// they read the timers each time.
void ZVUdpStream_SetTimers(const ZVUDP_STREAM_TIMERS* pTimers)
{
    if (pTimers == nullptr) {
        return;
    }
    SetIfGiven(g_dwCheckMs, pTimers->dwCheckMs);
    SetIfGiven(g_dwClientHeartMs, pTimers->dwClientHeartMs);
    SetIfGiven(g_dwClientTimeoutMs, pTimers->dwClientTimeoutMs);
    SetIfGiven(g_dwServerTimeoutMs, pTimers->dwServerTimeoutMs);
}

void ZVUdpStream_SetFirstBlockTimeout(DWORD dwMs)
{
    SetIfGiven(g_dwFirstBlockMs, dwMs);
}

CZVUDPLink::CZVUDPLink()
{
    // An entry of -1 is free and a value from 0 up is a live child. A detached child h is stored
    // as -h - 2, so 0 becomes -2 and 5 becomes -7, clear of the free mark.
    for (int& i : m_aLinkHandle) {
        i = -1;
    }
    memset(&m_stRemote, 0, sizeof(m_stRemote));
    memset(&m_stRemoteAddr, 0, sizeof(m_stRemoteAddr));
}

CZVUDPLink::~CZVUDPLink()
{
    Stop();
}

// The integer carries a pointer to the creation settings. With bCreateFlag set the link opens its
// own socket as a client or a listening father; without it the link is a child, which gets its
// socket later from InitChild. Failures after the null check go through Stop to release what was
// already made.
BOOL CZVUDPLink::Start(UINT64 qwStartParam)
{
    const ZVUDP_CREATE_COND_EX* pCond = reinterpret_cast<const ZVUDP_CREATE_COND_EX*>(qwStartParam);
    int iIndex = GetIndex();
    if (pCond == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::Start, pParams is NULL", iIndex);
        return FALSE;
    }
    if (VDL_SemCreate(&m_SemSignal, 0) != 0) {
        m_SemSignal = nullptr;
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::Start, VDL_SemCreate m_SemSignal Failed, syserror[%d]",
                          iIndex, VDL_GetSystemLastError());
        Stop();
        return FALSE;
    }
    m_enumMode = pCond->stCond.enumMode;
    if (m_enumMode != ENUM_ZVUDP_MODE_SERVER && m_enumMode != ENUM_ZVUDP_MODE_CLIENT) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::Start, Invalid m_enumMode[%d]", iIndex, m_enumMode);
        Stop();
        return FALSE;
    }
    // Values other than 23 fall back to 2.
    m_iAf = pCond->stCond.iAf == 23 ? 23 : 2;
    if (pCond->bCreateFlag) {
        // The socket is made non-blocking so that a read after a false wake-up returns instead of
        // holding the receive thread.
        m_Socket = VDL_CreateSocket(m_iAf, SOCK_DGRAM, 0);
        if (m_Socket == VDL_INVALID_SOCKET || VDL_SetNonBlock(m_Socket, 1) != 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::FartherStart, VDL_CreateSocket Failed, syserror[%d]",
                              iIndex, VDL_GetSystemLastError());
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::Start, FartherStart Failed", iIndex);
            Stop();
            return FALSE;
        }
        if (m_enumMode == ENUM_ZVUDP_MODE_CLIENT) {
            m_poZVClientStream.reset(new CZVClientStream());
            m_poZVClientStream->SetSocket(m_Socket);
        } else {
            m_poZVStream.reset(new CZVUDPStream());
            m_poZVStream->SetSocket(m_Socket);
        }
    } else {
        // A child has its stream from the start, because InitChild refuses to run without one.
        m_poZVStream.reset(new CZVUDPStream());
    }
    m_iZVUDPHandle = iIndex;
    CoreBase_WriteTagLog(LOG_TAG_STREAM, "[%d]CZVUDPLink::Start, SUCC, m_iZVUDPHandle[%d], bFatherLink[%d]", iIndex,
                         iIndex, pCond->bCreateFlag);
    return TRUE;
}

// The order matters: leave the father's table, join the receive thread, destroy the children, then
// free streams, socket and semaphore. Each item is reset to its empty value, so the second call
// from the destructor finds nothing left to release.
BOOL CZVUDPLink::Stop()
{
    m_bStopRecv = 1;
    if (m_dwFatherLink >= 0) {
        /* a father that is stopping clears its own table: never wait for it here */
        CRWGuard father(m_dwFatherLink, TRUE);
        CZVUDPLink* pFather = dynamic_cast<CZVUDPLink*>(father.Get());
        if (pFather != nullptr) {
            // Taking the entry out here stops the father from later destroying a handle that has
            // already gone.
            pFather->DeleteHandle(m_iZVUDPHandle);
        }
        m_dwFatherLink = -1;
    }
    // The thread uses the streams, the socket and the child table, so it must have ended before
    // they are released. For the same reason a link with a receive thread must not be stopped from
    // its own callback, where it would wait for itself.
    if (m_hRecvThread != VDL_INVALID_THREAD) {
        VDL_Thread_Wait(m_hRecvThread);
        m_hRecvThread = VDL_INVALID_THREAD;
    }
    for (int i = 0; i < ZVUDP_LINK_MAX_CHILD; ++i) {
        int iChild;
        {
            // The lock covers just the table change. A child's Stop can call back into
            // DeleteHandle, which takes this same lock, so the destruction happens after it is
            // released.
            VDL_Guard guard(&m_csLock);
            iChild = m_aLinkHandle[i];
            m_aLinkHandle[i] = -1;
            if (iChild != -1 && m_dwLinkCount > 0) {
                --m_dwLinkCount;
            }
        }
        if (iChild != -1) {
            // A detached entry is turned back into its handle first: -7 gives 7 - 2 = 5.
            DestroyChild(iChild < -1 ? -iChild - 2 : iChild);
        }
    }
    m_poZVStream.reset();
    m_poZVClientStream.reset();
    // A child uses its father's socket, and closing it would cut off the father and the other
    // children.
    if (m_Socket != VDL_INVALID_SOCKET && !m_bShareSocket) {
        VDL_CloseSocket(m_Socket);
    }
    m_Socket = VDL_INVALID_SOCKET;
    if (m_SemSignal != nullptr) {
        VDL_SemDestroy(&m_SemSignal);
        m_SemSignal = nullptr;
    }
    CoreBase_WriteTagLog(LOG_TAG_STREAM, "[%d]CZVUDPLink::Stop, SUCC", m_iZVUDPHandle);
    return TRUE;
}

void CZVUDPLink::DestroyChild(int iHandle)
{
    CZVUDPLinkMgr* pMgr = GetZVUDPLinkMgr();
    if (pMgr != nullptr && iHandle >= 0) {
        pMgr->Destroy(iHandle);
    }
}

// Finds the child in either form: handle 5 matches 5 or -7. A handle that is not in the table
// changes nothing, so a repeated call does not lower the count twice.
void CZVUDPLink::DeleteHandle(int iHandle)
{
    VDL_Guard guard(&m_csLock);
    for (int& i : m_aLinkHandle) {
        if (i == iHandle || (i < -1 && -i - 2 == iHandle)) {
            i = -1;
            --m_dwLinkCount;
            return;
        }
    }
}

DWORD CZVUDPLink::GetLinkCount()
{
    VDL_Guard guard(&m_csLock);
    return m_dwLinkCount;
}

int CZVUDPLink::Bind(const ZVUDP_SOCKADDR* pstSockAddr)
{
    if (pstSockAddr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::Bind, NULL == pstSockAddr", m_iZVUDPHandle);
        return FALSE;
    }
    VDL_SOCKADDR st;
    if (!ToSockAddr(*pstSockAddr, &st) || VDL_Bind(m_Socket, &st) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::Bind, VDL_Bind Failed, m_Socket[%d], syserror[%d]",
                          m_iZVUDPHandle, m_Socket, VDL_GetSystemLastError());
        return FALSE;
    }
    return TRUE;
}

// Works once per running thread, and just for a father in server mode: a client, a child or a link
// already receiving is refused. The callback runs on the new thread, for the father's raw packets
// and for its children alike.
int CZVUDPLink::Listen(void* pUser, ZVUDP_RECV_CB fnRecvCB)
{
    if (m_hRecvThread != VDL_INVALID_THREAD || m_poZVStream == nullptr || m_enumMode != ENUM_ZVUDP_MODE_SERVER ||
        m_bShareSocket) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::Listen, Invalid m_hRecvThread[%d]", m_iZVUDPHandle,
                          m_hRecvThread != VDL_INVALID_THREAD);
        ZVUDP_SetLastError(41);
        return FALSE;
    }
    if (fnRecvCB == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::Listen, NULL == fnRecvCB", m_iZVUDPHandle);
        ZVUDP_SetLastError(17);
        return FALSE;
    }
    // The callback, its argument and the cleared stop flag must be in place before the thread
    // starts, since it reads them at once.
    m_fnRecvCB = fnRecvCB;
    m_pUser = pUser;
    m_bStopRecv = 0;
    m_hRecvThread = VDL_Thread_Create(&CZVUDPLink::RecvThread, this, THREAD_STACK);
    if (m_hRecvThread == VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::Listen, VDL_Thread_Create Failed, syserror[%d]",
                          m_iZVUDPHandle, VDL_GetSystemLastError());
        // Undone so that a failed start leaves the link as it was and Listen can be tried again.
        m_fnRecvCB = nullptr;
        m_pUser = nullptr;
        m_bStopRecv = 1;
        ZVUDP_SetLastError(41);
        return FALSE;
    }
    return TRUE;
}

// Sets the peer address, starts the stream, publishes the remote end, starts the receive thread
// and then runs the handshake. Returns TRUE once the handshake has succeeded.
int CZVUDPLink::ConnectRemote(const ZVUDP_SOCKADDR* pstSockAddr, int nTimeOut)
{
    if (m_poZVClientStream == nullptr || pstSockAddr == nullptr || !ToSockAddr(*pstSockAddr, &m_stRemoteAddr)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUDPLink::ConnectRemote, Invalid Param, m_poZVClientStream[0x%X], pstSockAddr[0x%X]",
                          m_iZVUDPHandle, (unsigned)(uintptr_t)m_poZVClientStream.get(),
                          (unsigned)(uintptr_t)pstSockAddr);
        return FALSE;
    }
    // The text is rebuilt from the parsed address, so a peer given as "[::1]" is kept as "::1",
    // the form that received addresses have when SamePeer compares them.
    m_stRemote = FromSockAddr(m_stRemoteAddr);
    m_poZVClientStream->SetRemoteAddr(m_stRemoteAddr);
    if (m_poZVClientStream->Start() != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUDPLink::ConnectRemote, m_poZVClientStream Start Failed, Addr[%s:%d]", m_iZVUDPHandle,
                          m_stRemote.szAddr, m_stRemote.wPort);
        return FALSE;
    }
    // The tick serves as this connection's code. Replies that carry another code, such as those
    // left from an earlier attempt, are dropped in ClientPacket and DoFin.
    m_dwRecognizeCode = Tick();
    m_bRemoteSet.store(TRUE, std::memory_order_release);
    // The thread must run before the handshake, because the SYN_RET that completes it is read
    // there. A later ConnectRemote uses the thread that is already running.
    if (m_hRecvThread == VDL_INVALID_THREAD) {
        m_bStopRecv = 0;
        m_hRecvThread = VDL_Thread_Create(&CZVUDPLink::RecvThread, this, THREAD_STACK);
        if (m_hRecvThread == VDL_INVALID_THREAD) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUDPLink::ConnectRemote, VDL_Thread_Create Failed, syserror[%d]", m_iZVUDPHandle,
                              VDL_GetSystemLastError());
            m_bStopRecv = 1;
            m_poZVClientStream->Stop();
            return FALSE;
        }
    }
    // The local handle goes to the server as this side's link id. The server puts it in its
    // packets, and ClientPacket checks it on a FIN.
    if (m_poZVClientStream->ConnectRemote((WORD)m_iZVUDPHandle, m_dwRecognizeCode, nTimeOut) != 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CZVUDPLink::ConnectRemote, m_poZVClientStream ConnectRemote Failed, m_iZVUDPHandle[%d], Addr[%s:%d]",
            m_iZVUDPHandle, m_iZVUDPHandle, m_stRemote.szAddr, m_stRemote.wPort);
        m_poZVClientStream->Stop();
        return FALSE;
    }
    CoreBase_WriteTagLog(LOG_TAG_STREAM, "[%d]CZVUDPLink::ConnectRemote, SUCC, m_iZVUDPHandle[%d], Addr[%s:%d]",
                         m_iZVUDPHandle, m_iZVUDPHandle, m_stRemote.szAddr, m_stRemote.wPort);
    return TRUE;
}

// A datagram counts as sent when its whole length was accepted. szWhere just names the calling
// step in the log.
int CZVUDPLink::SendPacket(const BYTE* pData, int iLen, const char* szWhere)
{
    if (VDL_SendTo(m_Socket, pData, iLen, &m_stRemoteAddr) != iLen) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::%s, VDL_SendTo Failed, m_Socket[%d], Addr[%s:%d], syserror[%d]",
            m_iZVUDPHandle, szWhere, m_Socket, m_stRemote.szAddr, m_stRemote.wPort, VDL_GetSystemLastError());
        ZVUDP_SetLastError(8);
        return -1;
    }
    return 0;
}

// Sends the closing FIN once per link. The exchange of m_bFin comes last in the test, so a call
// made before a peer is known does not use up the one chance.
int CZVUDPLink::SendFin()
{
    /* the acquire pairs with the release that published the remote end: a child's fields are written
     * by the dispatcher's thread and read here by whoever closes it */
    if (!m_bRemoteSet.load(std::memory_order_acquire) || m_Socket == VDL_INVALID_SOCKET || m_stRemote.wPort == 0 ||
        m_bFin.exchange(1) != 0) {
        return -1;
    }
    BYTE aby[ZVUDP_STREAM_FIN_LEN];
    int iLen = ZVUdpStream_BuildFin(aby, ZVUDP_STREAM_FIN, (WORD)m_dwRemoteLink.load(), m_dwRecognizeCode);
    if (m_poZVStream != nullptr) {
        m_poZVStream->Stop();
    }
    if (m_poZVClientStream != nullptr) {
        m_poZVClientStream->StopResend();
    }
    // A client repeats the FIN until the receive thread sets m_bRecvFinRet. A child sends it once:
    // its FIN may go out on the father's receive thread, which could not read the answer while
    // sleeping here.
    int iTries = m_enumMode == ENUM_ZVUDP_MODE_CLIENT ? FIN_TRIES : 1;
    for (int i = 0; i < iTries && !m_bRecvFinRet; ++i) {
        if (SendPacket(aby, iLen, "SendFin") != 0) {
            return -1;
        }
        if (iTries > 1) {
            VDL_Sleep(FIN_PAUSE_MS);
        }
    }
    return 0;
}

// The address and the last argument are ignored, as the link has one peer. A client passes the
// data to its resending stream; a child sends one packet directly. Success returns iBufLen in both
// cases.
int CZVUDPLink::SendTo(const BYTE* pBuf, int iBufLen, const ZVUDP_SOCKADDR*, int)
{
    if (pBuf == nullptr || iBufLen <= 0) {
        return -1;
    }
    int iSize;
    if (m_enumMode == ENUM_ZVUDP_MODE_CLIENT) {
        if (m_poZVClientStream == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::SendTo, NULL == m_poZVClientStream", m_iZVUDPHandle);
            return -1;
        }
        iSize = m_poZVClientStream->SendVideoData(pBuf, (DWORD)iBufLen);
        // A positive value means the stream accepted the data. The caller is given its own length
        // back, not the stream's count.
        if (iSize <= 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUDPLink::SendTo, SendVideoData Failed, iBufLen[%d], iSize[%d]", m_iZVUDPHandle,
                              iBufLen, iSize);
            return -1;
        }
        return iBufLen;
    }
    BYTE aby[ZVUDP_STREAM_UPPER_HEAD + ZVUDP_STREAM_UPPER_MAX];
    iSize = ZVUdpStream_BuildUpper(aby, (WORD)m_dwRemoteLink.load(), m_dwRecognizeCode, pBuf, iBufLen);
    // A listening father has no single client to answer, so a link without a father is stopped
    // before anything is sent.
    if (iSize <= 0 || m_dwFatherLink < 0 || SendPacket(aby, iSize, "SendUpperData") != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::SendTo, SendUpperData Failed, iBufLen[%d], iSize[%d]",
                          m_iZVUDPHandle, iBufLen, iSize);
        return -1;
    }
    return iBufLen;
}

// On a child this changes the father's socket, and with it the buffers of the other children.
// Sizes are passed on as given, zero included.
BOOL CZVUDPLink::SetSockBuffSize(int iSndBuffSize, int iRcvBuffSize)
{
    if (VDL_SetBuffSize(m_Socket, 1, iSndBuffSize) != 0 || VDL_SetBuffSize(m_Socket, 0, iRcvBuffSize) != 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CZVUDPLink::SetSockBuffSize, VDL_SetBuffSize Failed, m_Socket[%d], syserror[%d], iSndBuffSize[%d], "
            "iRcvBuffSize[%d]",
            m_iZVUDPHandle, m_Socket, VDL_GetSystemLastError(), iSndBuffSize, iRcvBuffSize);
        return FALSE;
    }
    return TRUE;
}

// This handle is what the owner sees in callbacks and what the peer receives as the link id, so it
// must be set before packets flow.
int CZVUDPLink::SetAcceptIndex(int iHandle)
{
    m_iZVUDPHandle = iHandle;
    return iHandle;
}

// For clients. Takes the one payload that ClientPacket stored, waiting up to nTimeOut ms. Returns
// its length, 0 when none came or the buffer is too small, or -1 for the wrong mode or a null
// buffer.
int CZVUDPLink::RecvFrom(BYTE* pBuf, int iBufCount, ZVUDP_SOCKADDR* pAddr, int nTimeOut)
{
    if (m_enumMode != ENUM_ZVUDP_MODE_CLIENT || pBuf == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::RecvFrom, invalid m_enumMode[%d]", m_iZVUDPHandle,
                          m_enumMode);
        return -1;
    }
    if (pAddr != nullptr) {
        *pAddr = m_stRemote;
    }
    /* A post left by a payload taken without waiting wakes a later wait early: wait out the time. */
    const DWORD dwStart = Tick();
    for (;;) {
        {
            VDL_Guard guard(&m_csUpper);
            if (m_dwUpperDataLength > 0) {
                int iLen = (int)m_dwUpperDataLength;
                // The slot is freed before the size test, since ClientPacket accepts no new
                // payload while it is full. A 100-byte payload read into a 50-byte buffer is
                // therefore dropped and gives 0.
                m_dwUpperDataLength = 0;
                if (iBufCount < iLen) {
                    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                      "[%d]CZVUDPLink::RecvFromUpperData, iBufCount[%d] < m_dwUpperDataLength[%d]",
                                      m_iZVUDPHandle, iBufCount, iLen);
                    return 0;
                }
                memcpy(pBuf, m_byUpperData, (size_t)iLen);
                return iLen;
            }
        }
        const DWORD dwSpent = Tick() - dwStart;
        // A timeout of zero or less looks at the slot once and returns.
        if (m_SemSignal == nullptr || nTimeOut <= 0 || dwSpent >= (DWORD)nTimeOut) {
            return 0;
        }
        // Waits just for the remaining time: with 500 ms asked and 120 ms spent, 380 ms are left.
        // The slot is then tested again, because a wake-up does not prove there is data.
        VDL_SemTimedWait(&m_SemSignal, (DWORD)nTimeOut - dwSpent);
    }
}

// Marks the child for destruction without destroying it; the father's receive thread does that in
// ServerDoKeepAlive. From here on ForChild skips the entry, so the child gets no more packets. The
// result is 1 whether or not the handle was found.
int CZVUDPLink::DetachChildLink(int iHandle)
{
    if (iHandle >= 0) {
        VDL_Guard guard(&m_csLock);
        for (int& i : m_aLinkHandle) {
            if (i == iHandle) {
                i = -iHandle - 2;
            }
        }
    }
    return 1;
}

// Sending limits exist just for the client's resending stream, so a server link or a null pointer
// gives FALSE.
BOOL CZVUDPLink::SetAjustParam(const ZVUDP_STREAM_ADJUST_PARAM* pParam)
{
    if (m_enumMode != ENUM_ZVUDP_MODE_CLIENT || m_poZVClientStream == nullptr || pParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::SetAjustParam, Invalid m_enumMode[%d]", m_iZVUDPHandle,
                          m_enumMode);
        return FALSE;
    }
    m_poZVClientStream->SetAjustParam(pParam->dwSendWndMax, pParam->dwOneSendWnd, pParam->dwResendCountMax,
                                      pParam->dwMaxGoBackTime);
    return TRUE;
}

BOOL CZVUDPLink::SetBitrate(DWORD dwBitrate)
{
    if (m_enumMode != ENUM_ZVUDP_MODE_CLIENT || m_poZVClientStream == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::SetBitrate, Invalid m_enumMode[%d]", m_iZVUDPHandle,
                          m_enumMode);
        return FALSE;
    }
    m_poZVClientStream->SetBitrate(dwBitrate);
    return TRUE;
}

void* CZVUDPLink::RecvThread(void* pParam)
{
    static_cast<CZVUDPLink*>(pParam)->RecvLoop();
    return nullptr;
}

// One thread does the keepalive checks, the reading and the callbacks, so an owner that is slow in
// its callback delays them for the father and its children.
void CZVUDPLink::RecvLoop()
{
    BYTE abyBuf[ZVUDP_STREAM_RECV_BUF];
    m_dwKeepLiveCheckTick = Tick();
    while (!m_bStopRecv) {
        DWORD dwNow = Tick();
        // The check sits ahead of the read so that steady traffic cannot hold it back. On a quiet
        // socket it runs up to one poll later than g_dwCheckMs, about 1200 ms by default.
        if (dwNow - m_dwKeepLiveCheckTick > g_dwCheckMs) {
            if (m_enumMode == ENUM_ZVUDP_MODE_CLIENT) {
                ClientDoKeepAlive(dwNow);
            } else {
                ServerDoKeepAlive(dwNow);
            }
            m_dwKeepLiveCheckTick = dwNow;
        }
        pollfd fd{m_Socket, POLLIN, 0};
        int iPoll = poll(&fd, 1, POLL_MS);
        int iSize = 0;
        VDL_SOCKADDR stFrom;
        if (iPoll > 0) {
            iSize = VDL_RecvFrom(m_Socket, abyBuf, sizeof(abyBuf), &stFrom);
        }
        if (iSize <= 0) {
            // A client that timed out ends its loop here, when no packet was read. Stop still has
            // to join the thread.
            if (m_bTimeout) {
                m_bStopRecv = 1;
            }
            continue;
        }
        if (m_enumMode == ENUM_ZVUDP_MODE_CLIENT) {
            m_dwKeepLiveTick = 0;
        }
        Dispatch(abyBuf, iSize, FromSockAddr(stFrom));
    }
}

// Calls the owner on the receive thread. pData may point into the receive buffer, so the owner has
// to copy what it wants to keep after returning.
void CZVUDPLink::ToOwner(DWORD dwStatus, int iType, int iHandle, const ZVUDP_SOCKADDR& stAddr, const BYTE* pData,
                         DWORD dwLen)
{
    if (m_fnRecvCB == nullptr) {
        return;
    }
    ZVUDP_RECV_DATA st;
    memset(&st, 0, sizeof(st));
    st.dwStatus = dwStatus;
    st.enumDataType = iType;
    st.iZVUDPHandle = iHandle;
    memcpy(st.szAddr, stAddr.szAddr, sizeof(st.szAddr));
    st.wPort = stAddr.wPort;
    st.pData = const_cast<BYTE*>(pData);
    st.dwDataLen = dwLen;
    int iAnswer = m_fnRecvCB(m_pUser, &st);
    // The owner's answer counts for the first block of a child alone; a negative value there
    // refuses the client. Other answers are ignored.
    if (dwStatus == ENUM_ZVUDP_RECV_FIRST && iType == ENUM_ZVUDP_DATA_RUDP && iAnswer < 0) {
        /* the owner refused this client: it gets a FIN and its child goes at the next check */
        m_bRefused = 1;
        SendFin();
    }
}

// A close has no data, yet the callback gets 16 zero bytes, so an owner that reads pData does not
// meet a null pointer.
void CZVUDPLink::CloseEvent()
{
    static const BYTE s_abyZero[16] = {0};
    ToOwner(ENUM_ZVUDP_RECV_CLOSE, ENUM_ZVUDP_DATA_RUDP, m_iZVUDPHandle, m_stRemote, s_abyZero, sizeof(s_abyZero));
}

// Compares the port and then the address text. Case is ignored because the hex digits of an IPv6
// address may be written either way.
BOOL CZVUDPLink::SamePeer(const ZVUDP_SOCKADDR& stFrom) const
{
    return stFrom.wPort == m_stRemote.wPort && strncasecmp(stFrom.szAddr, m_stRemote.szAddr, ZVUDP_ADDR_LEN) == 0
               ? TRUE
               : FALSE;
}

// Packets that are not in the stream format go to the owner as raw data with handle -1, and
// malformed ones are dropped. A client then takes packets from its own server alone, while a
// father opens a link or passes the packet to a child.
void CZVUDPLink::Dispatch(const BYTE* pData, int iLen, const ZVUDP_SOCKADDR& stFrom)
{
    ZVUDP_STREAM_PACKET stPkt;
    int iParse = ZVUdpStream_Parse(pData, iLen, &stPkt);
    if (iParse == ZVUDP_STREAM_PARSE_RAW) {
        ToOwner(0, ENUM_ZVUDP_DATA_RAW, -1, stFrom, pData, (DWORD)iLen);
        return;
    }
    if (iParse != ZVUDP_STREAM_PARSE_OK) {
        return;
    }
    if (m_enumMode == ENUM_ZVUDP_MODE_CLIENT) {
        if (SamePeer(stFrom)) {
            ClientPacket(pData, iLen, stPkt);
        }
        return;
    }
    // The link id in a SYN is the client's own handle, not one of the father's children, so it
    // must not reach the lookup in ForChild.
    if (stPkt.byType == ZVUDP_STREAM_SYN) {
        ParseNewLink(stPkt, stFrom);
    } else {
        ForChild(stPkt.wLinkId, stFrom, pData, iLen, stPkt);
    }
}

// The link id comes off the wire and could name another link in the process, so it must first be
// found among this father's live children.
void CZVUDPLink::ForChild(WORD wLinkId, const ZVUDP_SOCKADDR& stFrom, const BYTE* pData, int iLen,
                          const ZVUDP_STREAM_PACKET& stPkt)
{
    BOOL bMine = FALSE;
    {
        VDL_Guard guard(&m_csLock);
        for (int i : m_aLinkHandle) {
            bMine = bMine || (i >= 0 && i == (int)wLinkId);
        }
    }
    if (!bMine) {
        return;
    }
    CRWGuard guard(wLinkId);
    CZVUDPLink* pChild = dynamic_cast<CZVUDPLink*>(guard.Get());
    // The child may have been destroyed and its handle given out again after the table was read.
    // The father and the peer are therefore tested once more with the link held.
    if (pChild != nullptr && pChild->m_dwFatherLink == m_iZVUDPHandle && pChild->SamePeer(stFrom)) {
        pChild->ChildPacket(pData, iLen, stPkt);
    }
}

// Runs on the father's receive thread while ForChild holds the child, so nothing here may destroy
// the child.
void CZVUDPLink::ChildPacket(const BYTE* pData, int iLen, const ZVUDP_STREAM_PACKET& stPkt)
{
    switch (stPkt.byType) {
    case ZVUDP_STREAM_HEART: {
        // Zero means heard from since the last check; ChildCheck replaces it with the time of its
        // next pass.
        m_dwKeepLiveTick = 0;
        BYTE aby[ZVUDP_STREAM_HEART_LEN];
        int iOut = ZVUdpStream_BuildHeart(aby, ZVUDP_STREAM_HEART_RET, (WORD)m_dwRemoteLink.load(), m_dwRecognizeCode);
        SendPacket(aby, iOut, "SendHeartRet");
        break;
    }
    case ZVUDP_STREAM_HEART_RET:
        m_dwKeepLiveTick = 0;
        break;
    case ZVUDP_STREAM_DATA:
        // A refused child stays in the table until the next check, and data arriving in between is
        // dropped.
        if (!m_bRefused && m_poZVStream != nullptr) {
            m_bRecvData = 1;
            m_dwKeepLiveTick = 0;
            m_poZVStream->PushDateToGetStreamCB(pData, ZVUDP_STREAM_SOURCE_UDP, iLen, FALSE);
        }
        break;
    case ZVUDP_STREAM_FIN:
        DoFin(stPkt);
        break;
    case ZVUDP_STREAM_FIN_RET:
        if (stPkt.dwRecognizeCode == m_dwRecognizeCode) {
            m_bRecvFinRet = 1;
        }
        break;
    default:
        break;
    }
}

// Dispatch has already matched the sender's address. The codes and ids tested here separate this
// connection from earlier ones to the same server.
void CZVUDPLink::ClientPacket(const BYTE* pData, int iLen, const ZVUDP_STREAM_PACKET& stPkt)
{
    switch (stPkt.byType) {
    case ZVUDP_STREAM_HEART_RET:
        m_dwKeepLiveTick = 0;
        break;
    case ZVUDP_STREAM_ACK:
        m_poZVClientStream->ParseAck(pData, iLen);
        break;
    case ZVUDP_STREAM_SYN_RET:
        if (stPkt.dwRecognizeCode != m_dwRecognizeCode) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                              "[%d]CZVUDPLink::ParseSynRet, dwRecognizeCode[%d] != m_dwRecognizeCode[%d]",
                              m_iZVUDPHandle, stPkt.dwRecognizeCode, m_dwRecognizeCode.load());
            break;
        }
        // The server's link id is kept after the stream has accepted the reply. Later HEART, FIN
        // and FIN_RET packets are addressed with it.
        if (m_poZVClientStream->ParseSynRet(pData, iLen) == 0) {
            m_dwRemoteLink = stPkt.wLinkId;
        }
        break;
    case ZVUDP_STREAM_FIN:
        if (stPkt.wLinkId == (WORD)m_iZVUDPHandle) {
            DoFin(stPkt);
        }
        break;
    case ZVUDP_STREAM_FIN_RET:
        if (stPkt.dwRecognizeCode == m_dwRecognizeCode) {
            // This ends the repeat loop in SendFin, which runs on the closing thread.
            m_bRecvFinRet = 1;
        }
        break;
    case ZVUDP_STREAM_UPPER_DATA:
        if (stPkt.dwRecognizeCode == m_dwRecognizeCode) {
            {
                VDL_Guard guard(&m_csUpper);
                // There is room for one payload. While the reader has not taken it, a new one is
                // dropped and nothing is posted, as the break leaves the switch.
                if (m_dwUpperDataLength != 0) {
                    break;
                }
                memcpy(m_byUpperData, stPkt.pPayload, (size_t)stPkt.iPayloadLen);
                m_dwUpperDataLength = (DWORD)stPkt.iPayloadLen;
            }
            // Posted after the lock is released, so the woken reader can take m_csUpper at once.
            VDL_SemPost(&m_SemSignal);
        }
        break;
    default:
        break;
    }
}

// Closes the link at the peer's request. The code must match, or a late FIN from an earlier
// connection would close this one.
void CZVUDPLink::DoFin(const ZVUDP_STREAM_PACKET& stPkt)
{
    if (stPkt.dwRecognizeCode != m_dwRecognizeCode) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZVUDPLink::DoFin, dwRecognizeCode[%u] != m_dwRecognizeCode[%u]",
                          m_iZVUDPHandle, stPkt.dwRecognizeCode, m_dwRecognizeCode.load());
        return;
    }
    BYTE aby[ZVUDP_STREAM_FIN_LEN];
    int iLen = ZVUdpStream_BuildFin(aby, ZVUDP_STREAM_FIN_RET, (WORD)m_dwRemoteLink.load(), m_dwRecognizeCode);
    // The answer goes out before the test for a repeat: if this FIN_RET is lost the peer sends its
    // FIN again, and that one needs an answer too.
    SendPacket(aby, iLen, "SendFinRet");
    if (m_bRecvFin.exchange(1) != 0) {
        return; /* a repeated FIN is answered again, closed once */
    }
    if (m_poZVStream != nullptr) {
        m_poZVStream->Stop();
    }
    if (m_poZVClientStream != nullptr) {
        m_poZVClientStream->StopResend();
    }
    // Reached for the first FIN alone, so the owner hears of the close once. The link itself stays
    // until the owner or the father removes it.
    CloseEvent();
}

// Handles a SYN in two steps. Children with the same peer address are looked at first: the same
// code means a repeated SYN, and another code means the client has started anew, so the old child
// goes. Then a new child is created, entered in the table and initialised.
void CZVUDPLink::ParseNewLink(const ZVUDP_STREAM_PACKET& stPkt, const ZVUDP_SOCKADDR& stFrom)
{
    int aiChildren[ZVUDP_LINK_MAX_CHILD];
    {
        // Works on a copy so that m_csLock is not held while a child is locked or destroyed.
        VDL_Guard guard(&m_csLock);
        memcpy(aiChildren, m_aLinkHandle, sizeof(aiChildren));
    }
    for (int iChild : aiChildren) {
        if (iChild < 0) {
            continue;
        }
        BOOL bDestroy = FALSE;
        {
            CRWGuard guard(iChild);
            CZVUDPLink* pChild = dynamic_cast<CZVUDPLink*>(guard.Get());
            if (pChild == nullptr || !pChild->SamePeer(stFrom)) {
                continue;
            }
            // The client did not see the first SYN_RET. It gets the same ids again and no second
            // child is made.
            if (pChild->m_dwRecognizeCode == stPkt.dwRecognizeCode) {
                BYTE aby[ZVUDP_STREAM_SYN_RET_LEN];
                int iLen = ZVUdpStream_BuildSynRet(aby, (WORD)iChild, stPkt.wLinkId, stPkt.dwRecognizeCode);
                pChild->SendPacket(aby, iLen, "SendInitAck");
                return;
            }
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                              "[%d]CZVUDPLink::CheckSameRemote, Failed, m_iZVUDPHandle[%d], m_dwRemoteLink[%d], "
                              "dwRecognizeCode[%u] != "
                              "m_dwRecognizeCode[%u]",
                              m_iZVUDPHandle, iChild, (int)pChild->m_dwRemoteLink.load(), stPkt.dwRecognizeCode,
                              pChild->m_dwRecognizeCode.load());
            // The destruction waits for the end of this block, because the child is still held for
            // reading here.
            bDestroy = TRUE;
        }
        if (bDestroy) {
            DeleteHandle(iChild);
            DestroyChild(iChild);
        }
    }
    CZVUDPLinkMgr* pMgr = GetZVUDPLinkMgr();
    if (pMgr == nullptr) {
        return;
    }
    ZVUDP_CREATE_COND_EX stCond;
    // Zeroing leaves bCreateFlag off, so Start makes a child without a socket of its own.
    memset(&stCond, 0, sizeof(stCond));
    stCond.stCond.iAf = m_iAf;
    stCond.stCond.enumType = ENUM_ZVUDP_TYPE_STREAM;
    stCond.stCond.enumMode = ENUM_ZVUDP_MODE_SERVER;
    int iHandle = pMgr->Create(&stCond);
    if (iHandle < 0) {
        return;
    }
    BOOL bEntered = FALSE;
    {
        VDL_Guard guard(&m_csLock);
        for (int& i : m_aLinkHandle) {
            if (i == -1) {
                i = iHandle;
                ++m_dwLinkCount;
                bEntered = TRUE;
                break;
            }
        }
    }
    // With no free entry the new link is destroyed and the SYN stays unanswered, so the client's
    // connect does not succeed.
    if (!bEntered) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUDPLink::ParseNewLink, m_aLinkHandle is Full, Destroy iZVUDPHandle[%d]",
                          m_iZVUDPHandle, iHandle);
        pMgr->Destroy(iHandle);
        return;
    }
    BOOL bReady = FALSE;
    {
        CRWGuard guard(iHandle);
        CZVUDPLink* pChild = dynamic_cast<CZVUDPLink*>(guard.Get());
        bReady = pChild != nullptr && pChild->InitChild(m_iZVUDPHandle, stPkt, stFrom, m_Socket, m_pUser, m_fnRecvCB);
    }
    CoreBase_WriteLog(
        ENUM_LOG_LEVEL_DBG,
        "[%d]CZVUDPLink::ParseNewLink, New ZVUDP Link iZVUDPHandle[%d], dwRecognizeCode[%d], bInitZVUdp[%d]",
        m_iZVUDPHandle, iHandle, stPkt.dwRecognizeCode, bReady);
    if (!bReady) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUDPLink::ParseNewLink, InitZVUDP Failed, Destroy iZVUDPHandle[%d]", m_iZVUDPHandle,
                          iHandle);
        // The guard's block has ended by now, so the child can be destroyed. Its entry goes first,
        // which also corrects the count.
        DeleteHandle(iHandle);
        pMgr->Destroy(iHandle);
    }
}

// Turns a fresh link into a child of iFather and answers the SYN. On FALSE the caller takes it out
// of the table and destroys it, so a half-filled child is not cleaned up here.
BOOL CZVUDPLink::InitChild(int iFather, const ZVUDP_STREAM_PACKET& stPkt, const ZVUDP_SOCKADDR& stFrom, VDL_SOCKET s,
                           void* pUser, ZVUDP_RECV_CB fn)
{
    if (m_poZVStream == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUDPLink::SetRecvDataCallback, NULL == m_poZVStream",
                          m_iZVUDPHandle);
        return FALSE;
    }
    m_fnRecvCB = fn;
    m_pUser = pUser;
    m_dwFatherLink = iFather;
    m_dwRemoteLink = stPkt.wLinkId;
    m_dwRecognizeCode = stPkt.dwRecognizeCode;
    m_Socket = s;
    // Set together with the socket, so that Stop leaves the father's socket open even if a later
    // step fails.
    m_bShareSocket = TRUE;
    m_stRemote = stFrom;
    // The time allowed for the first block, 30000 ms by default, runs from here.
    m_dwCreateTick = Tick();
    if (!ToSockAddr(stFrom, &m_stRemoteAddr)) {
        return FALSE;
    }
    // Comes after the address, socket and ids are written: a thread that sees TRUE in SendFin also
    // sees those values.
    m_bRemoteSet.store(TRUE, std::memory_order_release);
    // The stream is set up before the SYN_RET goes out, because the client may send data as soon
    // as it has that answer.
    m_poZVStream->SetDataCallback(&CZVUDPLink::RecvDataCallback, this);
    m_poZVStream->SetSocket(s);
    m_poZVStream->SetRemoteLink(stPkt.wLinkId);
    m_poZVStream->SetRecognizeCode(stPkt.dwRecognizeCode);
    m_poZVStream->SetRemoteIP(&stFrom);
    // The window comes from the client's SYN. If the stream rejects it, the link fails without an
    // answer being sent.
    if (!m_poZVStream->SetRemoteWndSize(stPkt.dwWindow)) {
        return FALSE;
    }
    BYTE aby[ZVUDP_STREAM_SYN_RET_LEN];
    int iLen = ZVUdpStream_BuildSynRet(aby, (WORD)m_iZVUDPHandle, stPkt.wLinkId, stPkt.dwRecognizeCode);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZVUDPLink::SendInitAck, iLocalLink[%d], iRemoteLink[%d]",
                      m_iZVUDPHandle, m_iZVUDPHandle, stPkt.wLinkId);
    return SendPacket(aby, iLen, "SendInitAck") == 0 && m_poZVStream->IsInit() ? TRUE : FALSE;
}

// Called by the stream for a block of data, with the child as pParam. It runs the owner's
// callback, whose refusal of a first block sets m_bRefused and sends a FIN.
int CZVUDPLink::RecvDataCallback(const BYTE* pData, DWORD dwLen, DWORD, void* pParam)
{
    CZVUDPLink* pThis = static_cast<CZVUDPLink*>(pParam);
    if (pThis == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CZVUDPLink::RecvDataCallback, NULL == pParam");
        return 0;
    }
    /* only the very first block of a child says 0 */
    DWORD dwStatus = pThis->m_bDelivered.exchange(1) != 0 ? ENUM_ZVUDP_RECV_DATA : ENUM_ZVUDP_RECV_FIRST;
    pThis->ToOwner(dwStatus, ENUM_ZVUDP_DATA_RUDP, pThis->m_iZVUDPHandle, pThis->m_stRemote, pData, dwLen);
    return 1;
}

// Returns TRUE when the father should destroy this child. ServerDoKeepAlive calls it with the
// child held and acts on the answer after letting go.
BOOL CZVUDPLink::ChildCheck(DWORD dwNow)
{
    if (m_bTimeout || m_bRefused) {
        return TRUE;
    }
    // This side has already sent its FIN, so no timeout applies. The child stays until its table
    // entry is detached or removed.
    if (m_bFin) {
        return FALSE;
    }
    if (!m_bDelivered && dwNow - m_dwCreateTick > g_dwFirstBlockMs) {
        /* connected and never sent a block: its HEARTs alone must not keep a child */
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZVUDPLink::ServerDoKeepAlive, No Block, m_dwCreateTick[%d]",
                          m_iZVUDPHandle, m_dwCreateTick);
        SendFin();
        m_bTimeout = 1;
        return TRUE;
    }
    DWORD dwTick = m_dwKeepLiveTick;
    // The first check after a packet stamps the time, so silence is measured from that check. A
    // packet at 500 ms and a check at 1000 make the child time out at the first check after 91000
    // with the default 90000.
    if (dwTick == 0) {
        m_dwKeepLiveTick = dwNow;
        return FALSE;
    }
    if (dwNow - dwTick > g_dwServerTimeoutMs) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CZVUDPLink::ServerDoKeepAlive, dwNewTimeTick[%d], m_dwKeepLiveTick[%d]", m_iZVUDPHandle,
                          dwNow, dwTick);
        // Marks the link closed, so a later SendFin does not write to a peer that has gone silent.
        m_bFin = 1;
        // If the peer's FIN came earlier, DoFin has already reported the close to the owner.
        if (!m_bRecvFin) {
            CloseEvent();
        }
        m_bTimeout = 1;
        m_dwKeepLiveTick = 0;
        return TRUE;
    }
    return FALSE;
}

// For each entry the table lock, the child's guard and the destruction follow one another and do
// not overlap, so a callback made from ChildCheck may use the table.
void CZVUDPLink::ServerDoKeepAlive(DWORD dwNow)
{
    for (int i = 0; i < ZVUDP_LINK_MAX_CHILD; ++i) {
        int iEntry;
        {
            VDL_Guard guard(&m_csLock);
            iEntry = m_aLinkHandle[i];
        }
        if (iEntry == -1) {
            continue;
        }
        // A detached entry is destroyed without asking the child. A handle that no longer leads to
        // a link also counts as finished.
        BOOL bDestroy = iEntry < -1;
        int iHandle = bDestroy ? -iEntry - 2 : iEntry;
        if (!bDestroy) {
            CRWGuard guard(iHandle);
            CZVUDPLink* pChild = dynamic_cast<CZVUDPLink*>(guard.Get());
            bDestroy = pChild == nullptr || pChild->ChildCheck(dwNow);
        }
        if (bDestroy) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_DBG,
                "[%d]CZVUDPLink::CheckDoKeepLive, Destroy, iAcceptHandle[%d], iHandle[%d], bActiveClose[%d]",
                m_iZVUDPHandle, iHandle, i, iEntry < -1);
            {
                VDL_Guard guard(&m_csLock);
                // The entry may have changed since it was read. If it went from 5 to -7 the next
                // check destroys it; if it was cleared, someone else has taken over the handle,
                // and destroying it here would be a second time.
                if (m_aLinkHandle[i] != iEntry) {
                    continue;
                }
                m_aLinkHandle[i] = -1;
                --m_dwLinkCount;
            }
            DestroyChild(iHandle);
        }
    }
}

// Acts on how long the server has been silent. With the defaults nothing happens up to 20000 ms, a
// HEART goes out at each check up to 40000 ms, and after that the link is given up. At one check
// per second that is about 20 HEARTs.
void CZVUDPLink::ClientDoKeepAlive(DWORD dwNow)
{
    if (m_bFin) {
        return;
    }
    DWORD dwTick = m_dwKeepLiveTick;
    // Zero means a packet came since the last check, so the silence is counted from now.
    if (dwTick == 0) {
        m_dwKeepLiveTick = dwNow;
        return;
    }
    DWORD dwSilence = dwNow - dwTick;
    if (dwSilence <= g_dwClientHeartMs) {
        return;
    }
    if (dwSilence <= g_dwClientTimeoutMs) {
        BYTE aby[ZVUDP_STREAM_HEART_LEN];
        int iLen = ZVUdpStream_BuildHeart(aby, ZVUDP_STREAM_HEART, (WORD)m_dwRemoteLink.load(), m_dwRecognizeCode);
        SendPacket(aby, iLen, "SendHeart");
        return;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CZVUDPLink::CheckDoKeepLive, dwNewTimeTick[%d], m_dwKeepLiveTick[%d]",
                      m_iZVUDPHandle, dwNow, dwTick);
    CloseEvent();
    // RecvLoop sees this flag at its next empty read and ends the thread.
    m_bTimeout = 1;
    m_dwKeepLiveTick = 0;
    // From here on SendFin returns without sending and later checks do nothing, so the close is
    // not reported a second time from here.
    m_bFin = 1;
}

} // namespace Marlo
