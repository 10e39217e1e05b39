/* The TCP server link: a listen thread accepts connections and hands each to the server-link pool,
 * where the connection procedure raises the new-connection event. In manager mode 1 an owner that
 * keeps a connection takes its socket over; in manager mode 0 the procedure receives on it, checks
 * its first bytes for the 52-byte command head when asked, and reports every block and the close. */
#ifndef SERVER_LINK_TCP_H
#define SERVER_LINK_TCP_H

#include "ServerLinkBase.h"
#include "VDL_Classes.h"

#include <atomic>

/* The work item of one accepted connection (made by CoreBase_NewWorkItem, posted with post type 1). */
typedef struct INTER_LINK_MSG {
    void* pServer;      /* the listening link */
    DWORD dwFlag;       /* always 0 */
    int32_t iLinkIndex; /* the accept slot (0 in manager mode 1) */
    INT64 sockAccept;
    BYTE byRes[32];
} INTER_LINK_MSG;

#ifdef __cplusplus
static_assert(sizeof(INTER_LINK_MSG) == 56, "INTER_LINK_MSG size");
#endif

#define SERVER_LINK_ACCEPT_NUM 20480
#define SERVER_LINK_RECV_BUF_LEN 10240
#define SERVER_LINK_LISTEN_STACK 0x20000
#define SERVER_LINK_LISTEN_BACKLOG 0x7ffffff
#define SERVER_LINK_SEND_TIMEOUT 5000
/* Pending cap when the pool's maximum thread count is 0. */
#define SERVER_LINK_DEFAULT_PENDING_CAP 128
/* The accept-rate window: a line once more than this many ms have passed. */
#define SERVER_LINK_RATE_WINDOW_MS 4999
/* A throttle wait longer than this is logged. */
#define SERVER_LINK_THROTTLE_LOG_MS 500

/* The command head of the secure link layer that may open a connection of manager mode 0. */
#define SERVER_LINK_CMD_HEAD_LEN 52
#define SERVER_LINK_CMD_HEAD_MAGIC "QZBD"
#define SERVER_LINK_CMD_HEAD_LEN_OFFSET 12
#define SERVER_LINK_CMD_TOKEN_OFFSET 32
#define SERVER_LINK_CMD_TOKEN_LEN 16

/* Results of CheckHeadData. */
#define SERVER_LINK_HEAD_GO_ON 0
#define SERVER_LINK_HEAD_CLOSE 1
#define SERVER_LINK_HEAD_MORE 2

namespace Marlo {

/* The accept counter of one rate window. */
struct SERVER_LINK_ACCEPT_RATE {
    DWORD dwAcceptCount = 0;
    UINT64 qwWindowStart = 0;

    void Restart(UINT64 qwNow)
    {
        dwAcceptCount = 0;
        qwWindowStart = qwNow;
    }
    /* Counts one accept at qwNow. When the window has passed, gives the rate per second and the count
     * of the window, restarts it and answers 1. */
    BOOL Count(UINT64 qwNow, int* piRate, int* piCount);
};

/* The head of one connection as far as it has arrived. */
struct SERVER_LINK_HEAD_STATE {
    BYTE byHead[SERVER_LINK_CMD_HEAD_LEN];
    DWORD dwHeld;
};

class CServerLinkTCP : public CServerLinkBase {
public:
    CServerLinkTCP();
    ~CServerLinkTCP() override;

    BOOL Start(UINT64 qwStartParam) override;
    /* Stops accepting, ends every connection procedure of the link and waits for them. */
    BOOL Stop() override;
    int SendData(const INTER_SERVER_SEND_DATA* pSendData) override;
    BOOL StartSever() override;
    /* Stops the listen thread and closes the listening socket; 1. */
    BOOL StopSever() override;
    BOOL OpenLink() override;
    BOOL CreateSocket() override;
    /* Keeps the two values for the accepted sockets; 1. */
    BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) override;

    /* Ends the receive loop of a slot and frees it: 1, or 0 with error 17 outside 0..20479. */
    BOOL DelAcceptIndex(int iIndex);
    /* The next free slot from the cursor round the whole table, or -1; 0 in manager mode 1. */
    int AllocAcceptIndex();
    void SetStreamHandle(int iIndex, int iHandle);
    /* Waits in 5 ms steps until no procedure of the slot is queued or running. */
    void WaitRecvFinished(int iIndex);

    /* A one-shot sleep of the listen thread before its next accept, in ms. */
    void SetSleepRequest(int iMs) { m_iSleepRequest.store(iMs); }
    int GetSleepRequest() const { return m_iSleepRequest.load(); }
    /* Connections posted whose procedure has not begun. */
    int GetTaskWait() const { return m_nTaskWait.load(); }
    /* Accept slots in use (manager mode 0). */
    int GetUsedSlotCount();

    /* Looks for the command head in the first bytes of a connection. pHead keeps what has arrived of
     * it; *pdwShiftLen gets how many bytes of this read belong to the head. Answers
     * SERVER_LINK_HEAD_GO_ON, _CLOSE or _MORE. */
    int CheckHeadData(const BYTE* pBuffer, DWORD dwLen, SERVER_LINK_HEAD_STATE* pHead, DWORD* pdwShiftLen);

    /* The server-link pool's routine: one accepted connection (an INTER_LINK_MSG). */
    static void TCPLinkProc(void* pParam);

private:
    struct ACCEPT_SLOT {
        std::atomic<int32_t> bInUse{0};
        std::atomic<int32_t> iStreamHandle{-1};
        std::atomic<int32_t> bFinished{1};
    };

    static void* ListenProcessProc(void* pParam);
    void ListenProcess();
    /* One accepted socket: buffer sizes, lingering, the work item and the post. */
    void HandOver(VDL_SOCKET sockAccept, void* hPool, int iPendingCap);
    void WaitTaskStart(int iPendingCap);
    /* A waiting connection's procedure began: the listen thread may accept the next one. */
    void WakeListen();
    void RunConnection(int iSlot, VDL_SOCKET sockAccept);
    /* The last handle the slot named is kept through piLastHandle. */
    void ReceiveLoop(int iSlot, VDL_SOCKET sockAccept, BYTE* pBuffer, DWORD* pdwLastError, int* piLastHandle);
    /* Gives a slot back once its procedure has ended. */
    void ReleaseSlot(int iSlot);
    BOOL IsStopping() const { return m_bStop.load() != 0 || m_bRunning.load() == 0; }
    static void CloseAccepted(VDL_SOCKET sockAccept);

    VDL_Mutex m_csListen; /* one start or stop of the listen thread at a time */
    VDL_THREAD_T m_hListenThread;
    ACCEPT_SLOT* m_pAcceptSlot;
    int m_iCursor;
    VDL_Mutex m_mtxAccept; /* the accept slots' bInUse and the cursor */
    std::atomic<DWORD> m_dwSendMult;
    std::atomic<DWORD> m_dwRecvMult;
    std::atomic<int32_t> m_bStop;
    BOOL m_bCheckHead;
    std::atomic<int32_t> m_iSleepRequest;
    std::atomic<int32_t> m_nTaskWait;
    /* Procedures posted or running, so that Stop can wait for them in either manager mode. */
    std::atomic<int32_t> m_nProcPending;
    VDL_Mutex m_mtxTaskStart;
    VDL_Cond m_condTaskStart;
    std::atomic<int32_t> m_bListenWaiting;
};

} // namespace Marlo

#endif
