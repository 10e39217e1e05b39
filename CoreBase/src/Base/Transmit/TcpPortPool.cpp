/*
 * Lends out local ports from a queued range, testing each with a trial bind on the default local
 * address. SetPortRange fills the queue, TakePort draws from its front, and a port handed out
 * stays off the queue until ReleasePort returns it. One lock covers the queue through the whole
 * search, so two callers cannot get the same entry.
 */
#include "PortPool.h"

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"

#include <arpa/inet.h>
#include <cstring>

namespace Marlo {

namespace {

/* The default local address of the family as text; no default entry yet binds the wildcard. */
void DefaultLocalText(int iAf, char* szOut, size_t nOut)
{
    szOut[0] = '\0';
    if (iAf == VDL_AF_INET6) {
        BYTE byIP[16] = {0};
        GetCoreGlobalCtrl()->GetDefaultIPv6(byIP);
        if (inet_ntop(AF_INET6, byIP, szOut, (socklen_t)nOut) == nullptr) {
            szOut[0] = '\0';
        }
        if (szOut[0] == '\0') {
            strncpy(szOut, "::", nOut - 1);
        }
        return;
    }
    char szIP[16] = {0};
    GetCoreGlobalCtrl()->GetDefaultIPv4(szIP);
    szIP[sizeof(szIP) - 1] = '\0';
    strncpy(szOut, szIP[0] != '\0' ? szIP : "0.0.0.0", nOut - 1);
    szOut[nOut - 1] = '\0';
}

} // namespace

CPortPoolBase::CPortPoolBase() : m_wEndPort(0), m_wStartPort(0) {}

CPortPoolBase::~CPortPoolBase() {}

// The queue is emptied before the check, so a reversed range returns -1 with no ports queued and
// the old bounds kept.
int CPortPoolBase::SetPortRange(WORD wStart, WORD wEnd)
{
    VDL_Guard guard(&m_csLock);
    m_PortQueue.Clear();
    if (wEnd < wStart) {
        return -1;
    }
    // The counter is wider than WORD on purpose: with wEnd at 65535 a WORD would wrap to 0 and the
    // loop would never end.
    for (DWORD dwPort = wStart; dwPort <= wEnd; ++dwPort) {
        if (!m_PortQueue.Push(dwPort)) {
            break; /* the ring is full: the rest of the range is not queued */
        }
    }
    m_wStartPort.store(wStart);
    m_wEndPort.store(wEnd);
    return 0;
}

void CPortPoolBase::ClearPorts()
{
    VDL_Guard guard(&m_csLock);
    m_PortQueue.Clear();
}

void CPortPoolBase::ReleasePort(WORD wPort)
{
    VDL_Guard guard(&m_csLock);
    /* a second release of the same port must not queue it twice: two links would get it */
    if (wPort >= m_wStartPort.load() && wPort <= m_wEndPort.load() && !m_PortQueue.Contains(wPort)) {
        m_PortQueue.Push(wPort);
    }
}

// Makes one pass over the ports queued at the start and returns 0 if none fits. With 5001 and 5002
// queued and bSkipOdd set, 5001 moves to the back, 5002 is bound and returned, and 5001 remains.
WORD CPortPoolBase::TakePort(int iAf, int iSockType, int iProtocol, BOOL bSkipOdd, const char* szGotLog)
{
    VDL_Guard guard(&m_csLock);
    DWORD dwCount = m_PortQueue.Size();
    if (dwCount == 0) {
        return 0;
    }
    VDL_SOCKET sock = VDL_CreateSocket(iAf, iSockType, iProtocol);
    if (sock == VDL_INVALID_SOCKET) {
        return 0;
    }
    char szLocal[64];
    DefaultLocalText(iAf, szLocal, sizeof(szLocal));
    WORD wFound = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
        DWORD dwPort = m_PortQueue.Front();
        m_PortQueue.Pop();
        if (bSkipOdd && (dwPort & 1) != 0) {
            m_PortQueue.Push(dwPort);
            continue;
        }
        VDL_SOCKADDR stAddr;
        memset(&stAddr, 0, sizeof(stAddr));
        if (VDL_MakeAddrByString(iAf, szLocal, (WORD)dwPort, &stAddr) == 0 && VDL_Bind(sock, &stAddr) == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, szGotLog, (int)dwPort);
            wFound = (WORD)dwPort;
            break;
        }
        m_PortQueue.Push(dwPort);
    }
    // Closing the trial socket gives up the bind, so that the caller can bind the port itself.
    VDL_CloseSocket(sock);
    return wFound;
}

CTcpPortPool::CTcpPortPool() {}

WORD CTcpPortPool::GetPort(int iAf, BOOL bSkipOdd)
{
    return TakePort(iAf, VDL_SOCK_STREAM, 6, bSkipOdd, "Get tcp port %d");
}

} // namespace Marlo
