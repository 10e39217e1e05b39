/*
 * Hands out local ports from configured ranges, testing each candidate by binding a temporary
 * socket to it. CPortPoolMgr keeps the pools in a fixed table whose index is the handle, and needs
 * Init before anything else. Calls go through the manager's lock to one CPortPool, which marks the
 * port as taken in a byte array. The mark stays until ResusePort clears it, since the test socket
 * is closed before the port is returned. Port 0 means that none was found.
 */
#include "PortPoolMgr.h"

#include "ComInterfaceCoreBase.h"

#include <cstring>
#include <new>

namespace Marlo {

CPortPool::CPortPool()
    : m_bInit(FALSE), m_wMinPort(0), m_wMaxPort(0), m_wAddrFamily(0), m_wType(0), m_pPortUsedArray(nullptr),
      m_dwCursor(0)
{
    memset(m_szAddr, 0, sizeof(m_szAddr));
}

CPortPool::~CPortPool()
{
    if (m_pPortUsedArray != nullptr) {
        CoreBase_DelArray(m_pPortUsedArray);
        m_pPortUsedArray = nullptr;
    }
}

// Sets up the range once per object. wMaxPort itself is not included: 5000 to 5010 gives ten
// flags, for ports 5000 to 5009.
BOOL CPortPool::CreatePortPool(const char* szAddr, WORD wAddrFamily, WORD wType, WORD wMinPort, WORD wMaxPort)
{
    if (m_bInit) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPool::CreatePortPool, Order Error");
        return FALSE;
    }
    if (wMinPort >= wMaxPort) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPool::CreatePortPool, Invalid Param, wMinPort[%d], wMaxPort[%d]",
                          wMinPort, wMaxPort);
        return FALSE;
    }
    if (wAddrFamily != VDL_AF_INET && wAddrFamily != VDL_AF_INET6) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPool::CreatePortPool, Invalid wAddrFamily[%d]", wAddrFamily);
        return FALSE;
    }
    if (wType != PORT_POOL_TYPE_TCP && wType != PORT_POOL_TYPE_UDP) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPool::CreatePortPool, Invalid wType[%d]", wType);
        return FALSE;
    }
    m_pPortUsedArray = static_cast<BYTE*>(CoreBase_NewArray((DWORD)(wMaxPort - wMinPort)));
    if (m_pPortUsedArray == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPool::CreatePortPool, New m_pPortUsedArray Failed");
        return FALSE;
    }
    memset(m_pPortUsedArray, 0, (size_t)(wMaxPort - wMinPort));
    if (szAddr != nullptr) {
        if (szAddr[0] != '\0') {
            // One byte is held back, so the zero the constructor put at the end still terminates a
            // cut-off address.
            strncpy(m_szAddr, szAddr, sizeof(m_szAddr) - 1);
        } else {
            // An address without characters becomes the family's wildcard; a null pointer leaves
            // m_szAddr as the constructor set it.
            strcpy(m_szAddr, wAddrFamily == VDL_AF_INET6 ? "::" : "0.0.0.0");
        }
    }
    m_wMinPort = wMinPort;
    m_wMaxPort = wMaxPort;
    m_wAddrFamily = wAddrFamily;
    m_wType = wType;
    m_dwCursor = 0;
    // Set last, so a call that failed earlier leaves the object ready for another try.
    m_bInit = TRUE;
    return TRUE;
}

// Walks the range from where the last call stopped, for one lap at most, and returns the first
// unmarked port that can be bound, or 0.
WORD CPortPool::GetPort()
{
    VDL_Guard guard(&m_csLock);
    // A pool that was never set up has both limits at 0 and leaves here, before its null array is
    // touched.
    int nCount = (int)m_wMaxPort - (int)m_wMinPort;
    if (nCount <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPool::GetPort, nCount[%d] <= 0", nCount);
        return 0;
    }
    BOOL bTcp = m_wType == PORT_POOL_TYPE_TCP;
    // 6 and 17 are the IP protocol numbers of TCP and UDP.
    VDL_SOCKET sock = VDL_CreateSocket(m_wAddrFamily, bTcp ? VDL_SOCK_STREAM : VDL_SOCK_DGRAM, bTcp ? 6 : 17);
    if (sock == VDL_INVALID_SOCKET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPool::GetPort, VDL_CreateSocket Failed, syserror[%d], m_wType[%d]",
                          VDL_GetSystemLastError(), m_wType);
        return 0;
    }
    WORD wFound = 0;
    for (int i = 0; i < nCount; ++i) {
        // With ten ports and the cursor at 10, the search goes on at offset 0. Because the cursor
        // survives between calls, a port just given back is not the next one tried unless the lap
        // reaches it.
        if (m_dwCursor >= (DWORD)nCount) {
            m_dwCursor = 0;
        }
        DWORD dwOffset = m_dwCursor++;
        if (m_pPortUsedArray[dwOffset] != 0) {
            continue;
        }
        WORD wPort = (WORD)(m_wMinPort + dwOffset);
        VDL_SOCKADDR stAddr;
        memset(&stAddr, 0, sizeof(stAddr));
        // One socket serves all attempts, since a failed bind leaves it unbound; the first success
        // ends the loop.
        if (VDL_MakeAddrByString(m_wAddrFamily, m_szAddr, wPort, &stAddr) == 0 && VDL_Bind(sock, &stAddr) == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CPortPool::GetPort, VDL_Bind SUCC Addr[%s:%d], Get wPort[%d]",
                              m_szAddr, wPort, wPort);
            m_pPortUsedArray[dwOffset] = 1;
            wFound = wPort;
            break;
        }
        // The port stays unmarked, because whoever holds it may have let go by a later lap.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CPortPool::GetPort, VDL_Bind Failed Addr[%s:%d], m_wType[%d]", m_szAddr,
                          wPort, m_wType);
    }
    // The caller has to bind the port itself, so the test socket must release it first. From here
    // on only the mark keeps this pool from giving it out again.
    VDL_CloseSocket(sock);
    return wFound;
}

void CPortPool::ResusePort(WORD wPort)
{
    // Ports outside the range are ignored. This also covers a pool that was never set up, whose
    // empty range rejects every port before the null array is used.
    if (wPort < m_wMinPort || wPort >= m_wMaxPort) {
        return;
    }
    VDL_Guard guard(&m_csLock);
    m_pPortUsedArray[wPort - m_wMinPort] = 0;
}

CPortPoolMgr::CPortPoolMgr() : m_bInit(FALSE)
{
    // A null entry marks a free handle.
    for (auto& p : m_pPortPool) {
        p = nullptr;
    }
}

CPortPoolMgr::~CPortPoolMgr()
{
    // Pools can be created only after Init, so without it there is nothing to delete.
    if (!m_bInit) {
        return;
    }
    VDL_Guard guard(&m_csLock);
    for (auto& p : m_pPortPool) {
        delete p;
        p = nullptr;
    }
}

BOOL CPortPoolMgr::Init()
{
    if (m_bInit) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CPortPoolMgr::Init, Already Inited");
        return TRUE;
    }
    m_bInit = TRUE;
    return TRUE;
}

// Puts a new pool in the first free slot and returns that index as the handle, or -1. A handle
// freed by DestroyPortPool can be given out again.
int CPortPoolMgr::CreatePortPool(const char* szAddr, WORD wAddrFamily, WORD wType, WORD wMinPort, WORD wMaxPort)
{
    if (!m_bInit) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPoolMgr::CreatePortPool, Not Inited");
        return -1;
    }
    if (wMinPort >= wMaxPort) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPoolMgr::CreatePortPool, wMaxPort[%d] <= wMinPort[%d]", wMaxPort,
                          wMinPort);
        return -1;
    }
    int iHandle = -1;
    VDL_Guard guard(&m_csLock);
    for (int i = 0; i < PORT_POOL_MAX_NUM; ++i) {
        if (m_pPortPool[i] != nullptr) {
            continue;
        }
        m_pPortPool[i] = new (std::nothrow) CPortPool();
        if (m_pPortPool[i] != nullptr &&
            m_pPortPool[i]->CreatePortPool(szAddr, wAddrFamily, wType, wMinPort, wMaxPort)) {
            iHandle = i;
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPoolMgr::CreatePortPool, Failed, i[%d]", i);
            delete m_pPortPool[i];
            m_pPortPool[i] = nullptr;
        }
        // Only the first free slot is tried. A pool that failed there would fail with the same
        // arguments elsewhere, so its slot is emptied and the search ends.
        break;
    }
    guard.Release();
    if (iHandle < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPoolMgr::CreatePortPool, Failed");
        return -1;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CPortPoolMgr::CreatePortPool, SUCC, handle[%d]", iHandle);
    return iHandle;
}

WORD CPortPoolMgr::GetPort(int iPortPool)
{
    if (!m_bInit) {
        return 0;
    }
    if (iPortPool < 0 || iPortPool >= PORT_POOL_MAX_NUM) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPoolMgr::GetPort, Invalid nPortPool[%d]", iPortPool);
        return 0;
    }
    WORD wPort = 0;
    // Held while the pool searches, so DestroyPortPool cannot delete it meanwhile. The order is
    // manager lock, then pool lock.
    VDL_Guard guard(&m_csLock);
    if (m_pPortPool[iPortPool] != nullptr) {
        wPort = m_pPortPool[iPortPool]->GetPort();
    }
    guard.Release();
    if (wPort == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPoolMgr::GetPort, Failed");
    }
    return wPort;
}

void CPortPoolMgr::ResusePort(int iPortPool, WORD wPort)
{
    if (!m_bInit) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPoolMgr::ResusePort, Not Inited");
        return;
    }
    if (iPortPool < 0 || iPortPool >= PORT_POOL_MAX_NUM) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPoolMgr::ResusePort, Invalid nPortPool[%d]", iPortPool);
        return;
    }
    // Keeps the pool alive during the call, as in GetPort. A handle whose slot is empty is passed
    // over silently.
    VDL_Guard guard(&m_csLock);
    if (m_pPortPool[iPortPool] != nullptr) {
        m_pPortPool[iPortPool]->ResusePort(wPort);
    }
}

BOOL CPortPoolMgr::DestroyPortPool(int iPortPool)
{
    if (!m_bInit) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPoolMgr::DestroyPortPool, Not Inited");
        return FALSE;
    }
    if (iPortPool < 0 || iPortPool >= PORT_POOL_MAX_NUM) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPoolMgr::DestroyPortPool, Invalid nPortPool[%d]", iPortPool);
        return FALSE;
    }
    VDL_Guard guard(&m_csLock);
    CPortPool* pPool = m_pPortPool[iPortPool];
    // Once the slot is empty no later call can reach the pool, and earlier ones have finished
    // because they hold this lock throughout. The delete can therefore run after the lock is
    // released.
    m_pPortPool[iPortPool] = nullptr;
    guard.Release();
    if (pPool == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CPortPoolMgr::DestroyPortPool, Invalid nPortPool[%d], Not Find",
                          iPortPool);
        return FALSE;
    }
    delete pPool;
    return TRUE;
}

} // namespace Marlo
