/* Independent local-port pools over [wMinPort, wMaxPort), handed out in rotation with a used flag per
 * port; at most 8 of them, handles 0..7, behind the CoreBase_...TcpPortPoolEx functions. */
#ifndef PORT_POOL_MGR_H
#define PORT_POOL_MGR_H

#include "VDL.h"
#include "VDL_Classes.h"

namespace Marlo {

#define PORT_POOL_MAX_NUM 8
#define PORT_POOL_ADDR_LEN 32
#define PORT_POOL_TYPE_TCP 1
#define PORT_POOL_TYPE_UDP 2

class CPortPool {
public:
    CPortPool();
    virtual ~CPortPool();
    CPortPool(const CPortPool&) = delete;
    CPortPool& operator=(const CPortPool&) = delete;

    /* szAddr may be null (no address); wAddrFamily 2 or 23; wType 1 TCP or 2 UDP. */
    BOOL CreatePortPool(const char* szAddr, WORD wAddrFamily, WORD wType, WORD wMinPort, WORD wMaxPort);
    /* The next free port from the cursor that passes a test bind, marked used; 0 when none. */
    WORD GetPort();
    /* Clears the used mark of a port of the range. */
    void ResusePort(WORD wPort);

private:
    BOOL m_bInit;
    WORD m_wMinPort;
    WORD m_wMaxPort;
    char m_szAddr[PORT_POOL_ADDR_LEN];
    WORD m_wAddrFamily;
    WORD m_wType;
    BYTE* m_pPortUsedArray;
    VDL_Mutex m_csLock;
    DWORD m_dwCursor;
};

class CPortPoolMgr {
public:
    CPortPoolMgr();
    virtual ~CPortPoolMgr();
    CPortPoolMgr(const CPortPoolMgr&) = delete;
    CPortPoolMgr& operator=(const CPortPoolMgr&) = delete;

    BOOL Init();
    BOOL IsInit() const { return m_bInit; }
    /* Handle 0..7, or -1. */
    int CreatePortPool(const char* szAddr, WORD wAddrFamily, WORD wType, WORD wMinPort, WORD wMaxPort);
    WORD GetPort(int iPortPool);
    void ResusePort(int iPortPool, WORD wPort);
    BOOL DestroyPortPool(int iPortPool);

private:
    BOOL m_bInit;
    CPortPool* m_pPortPool[PORT_POOL_MAX_NUM];
    VDL_Mutex m_csLock;
};

} // namespace Marlo

#endif
