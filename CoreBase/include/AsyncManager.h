/* The process's asynchronous IO manager: the completion queue, the table that maps an async handle to
 * the link part that owns a socket, and the pool of stream receive buffers. */
#ifndef ASYNC_MANAGER_H
#define ASYNC_MANAGER_H

#include "VDL_AsyncIO.h"

#include <atomic>

namespace Marlo {

class CLinkAsyncIO;

#define ASYNC_HANDLE_TOTAL_NUM 0xFFFF
#define ASYNC_HANDLE_CAP_STEP 128
#define ASYNC_RECV_BUF_SIZE 16384
#define ASYNC_RECV_POOL_BUCKET_NUM 128
#define ASYNC_RECV_POOL_MAX_NUM 65535
/* Stripes of the delivery count: each thread counts on one of its own. */
#define ASYNC_TASK_STRIPE_NUM 16
/* The tag of the manager's and the links' progress lines. */
#define ASYNC_LOG_TAG 1

/* One slot's entry. The generation changes with every owner, so a completion posted for an earlier
 * owner of the handle is told apart even when the socket number was reused as well. */
typedef struct INTER_ASYNC_INFO {
    std::atomic<int> iHandle;
    std::atomic<CLinkAsyncIO*> pObject;
    std::atomic<DWORD> dwGeneration;
} INTER_ASYNC_INFO;

class CAsyncManager {
public:
    /* dwMaxThreads 0: max(64, 2 x processors + 2). */
    explicit CAsyncManager(DWORD dwMaxThreads = 0, DWORD dwStackSize = 0x18000);
    ~CAsyncManager();
    CAsyncManager(const CAsyncManager&) = delete;
    CAsyncManager& operator=(const CAsyncManager&) = delete;

    BOOL IsInit() const { return m_bInit; }

    /* A handle 0..65534 for the owner, or -1; *pdwGeneration receives the slot's new generation. */
    int CreateHandle(CLinkAsyncIO* pObject, DWORD* pdwGeneration = nullptr);
    void DestroyHandle(int iHandle);
    CLinkAsyncIO* GetObjectByHandle(int iHandle);
    INTER_ASYNC_INFO* GetAsyncInfo(int iHandle);
    BOOL LockHandle(int iHandle);
    void UnlockHandle(int iHandle);

    VDL_ASYNCIO_QUEUE GetProtocolAsyncIO() const { return m_hAsyncIOQueue; }
    int GetMemPoolIndex() const { return m_iMemPoolIndex; }
    /* A zeroed 16384-byte receive buffer from the pool (the heap without one); *pbFromPool says which. */
    char* NewRecvBuf(BOOL* pbFromPool);
    static void DelRecvBuf(char* pBuf, BOOL bFromPool);

    /* Counts a delivery; its cost is summed only while time accounting is on (off by default), so a
     * delivery reads no clock otherwise. */
    void AddTask(DWORD dwCostMs);
    void SetTimeAccounting(BOOL bOn) { m_bTimeAccounting.store(bOn ? TRUE : FALSE, std::memory_order_relaxed); }
    BOOL IsTimeAccounting() const { return m_bTimeAccounting.load(std::memory_order_relaxed); }
    /* The deliveries counted so far (the sum of the stripes). */
    DWORD GetTaskCount() const;
    DWORD GetCurrentCap() const { return m_dwCurrentCap.load(); }
    DWORD GetCurrentCount() const { return m_dwCurrentCount.load(); }

private:
    struct SLOT {
        std::atomic<BOOL> bMutexCreated;
        VDL_MUTEX_T hMutex;
        INTER_ASYNC_INFO stInfo;
    };

    /* One cache line per stripe: a single shared counter would move between all the workers on
     * every read. */
    struct TASK_STRIPE {
        std::atomic<DWORD> dwCount;
        char byPad[64 - sizeof(std::atomic<DWORD>)];
    };

    TASK_STRIPE m_struTaskStripe[ASYNC_TASK_STRIPE_NUM];
    std::atomic<DWORD> m_dwTotalCost;
    std::atomic<BOOL> m_bTimeAccounting{FALSE};
    BOOL m_bInit;
    VDL_MUTEX_T m_csLock;
    BOOL m_bLockCreated;
    const DWORD m_dwTotalNum;
    DWORD m_uiCurIndex;
    std::atomic<DWORD> m_dwCurrentCap;
    std::atomic<DWORD> m_dwCurrentCount;
    SLOT* m_pSlot;
    VDL_ASYNCIO_QUEUE m_hAsyncIOQueue;
    int m_iMemPoolIndex;
};

/* The core's manager, null when asynchronous IO is off or the core is not started. */
CAsyncManager* GetAsyncManager();

} // namespace Marlo

#endif
