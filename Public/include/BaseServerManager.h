/* The table of listen servers with one status word per handle: the rest of the stream server asks the
 * word whether a listener runs before it does any work for it. */
#ifndef BASE_SERVER_MANAGER_H
#define BASE_SERVER_MANAGER_H

#include "BaseServer.h"
#include "MemberMgrBase.h"

#include <atomic>

namespace NETTirel {

class CBaseServerManager : public Marlo::CMemberMgrBase {
public:
    explicit CBaseServerManager(DWORD dwTotalNum);
    /* Destroys every listener still open, then frees the status words. */
    ~CBaseServerManager() override;

    BOOL CheckResource() override;
    /* Handle or -1; the type is not used here. */
    virtual int Create(DWORD dwType, void* pParam);
    virtual BOOL Destroy(int iHandle);
    /* 1 (last error 17) when a listener of the table announces the same address. */
    virtual BOOL IsAddressUsed(const INTER_SMS_SERVER_ADDR* pAddr);
    /* Calls OnEachServer for every handle; answers the table's size. */
    virtual int ForEachServer();
    virtual void OnEachServer(int iHandle);

    BOOL IsServerRunning(int iHandle);
    BOOL SetServerStatus(int iHandle, DWORD dwStatus);

    /* Destroys of listeners handed to another thread and not yet run; the manager's destruction waits
     * for them, as they hold its address. */
    void AddPendingDestroy() { ++m_iPendingDestroy; }
    void DecPendingDestroy() { --m_iPendingDestroy; }

protected:
    /* Waits until no handed-over destroy is left, then destroys every listener still open (the
     * destructors call it while their own operations still exist). */
    void DestroyAll();
    /* Waits in 5 ms steps until no handed-over destroy is left. */
    void WaitPendingDestroy();

private:
    BOOL IsValidHandle(int iHandle) const;

    volatile int32_t* m_pServerStatus;
    DWORD m_dwStatusNum;
    std::atomic<int32_t> m_iPendingDestroy;
};

} // namespace NETTirel

#endif
