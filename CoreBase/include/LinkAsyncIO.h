/* The asynchronous IO part of a link: binds the link's socket to the core's completion queue, posts
 * receives, sends and connects, and turns completions into calls of the link's receive callback.
 *
 * Stream mode (Start with a callback): ResumeRecvThread posts the first receive into the link's own
 * 16384-byte buffer; every completed receive is handed to the callback and the next one is posted, so one
 * receive is in flight at a time and the callback is never entered twice at once. Command mode
 * (StartCmdAsync): sends, receives and connects are posted and their completions only settle the count. */
#ifndef LINK_ASYNC_IO_H
#define LINK_ASYNC_IO_H

#include "VDL_AsyncIO.h"
#include "VDL_Classes.h"

#include <atomic>

namespace Marlo {

class CSSLTrans;

/* The receive callback: (pInfo, data, length, status); status 0 data, 9 the peer finished or a receive
 * could not be posted, 73 the connection broke (also after a failed send). 0 stops receiving. */
typedef BOOL (*ASYNC_RECV_DATA_CB)(void* pInfo, char* pData, DWORD dwDataLen, DWORD dwStatus);

/* Operation types carried in a post's user data. */
#define ASYNC_OP_RECV 0
#define ASYNC_OP_SEND 1
#define ASYNC_OP_CONNECT 3
/* Largest single post of a send. */
#define ASYNC_SEND_CHUNK_SIZE 16384

class CLinkAsyncIO {
public:
    CLinkAsyncIO();
    virtual ~CLinkAsyncIO();
    CLinkAsyncIO(const CLinkAsyncIO&) = delete;
    CLinkAsyncIO& operator=(const CLinkAsyncIO&) = delete;

    /* Posts the first (or a renewed) stream receive; nothing when one is still in flight. */
    virtual BOOL ResumeRecvThread();

    BOOL Start(VDL_SOCKET sock, ASYNC_RECV_DATA_CB pRecvFun, void* pInfo, DWORD dwBufSize);
    BOOL StartCmdAsync(VDL_SOCKET sock, BOOL bCmdAsync);
    /* Closes the socket, lets pending operations finish as aborted and releases the handle and buffer. */
    BOOL Stop();

    BOOL SendData(const char* pSendBuf, UINT uiSendLen);
    BOOL SendCmdDataSync(const char* pSendBuf, UINT uiSendLen);
    /* Posts a receive of up to uiLen bytes. The bytes land in the queue's own memory, never in pBuf:
     * the call returns before they arrive. */
    BOOL RecvCmdDataSync(char* pBuf, UINT uiLen);
    BOOL PostConnect(const VDL_SOCKADDR* pPeerAddr, int nUserID);

    BOOL IsBindAsync() const { return m_bBindAsync.load(); }
    BOOL IsValidSocket() const { return m_socketAsyncIO.load() != VDL_INVALID_SOCKET; }
    void SetSSLTrans(CSSLTrans* pSSLTrans) { m_pSSLTrans.store(pSSLTrans); }
    void SetShutdown(BYTE byShutdown) { m_byShutdown = byShutdown; }
    void SetNoWaitStop(BOOL bNoWaitStop) { m_bNoWaitStop = bNoWaitStop; }
    /* Forgets the socket without closing it; it leaves the queue first, so nothing pending reads from it. */
    void ResetSocket();

    int GetAsyncHandle() const { return m_iAsyncHandle.load(); }
    int GetUnCompCount() const { return m_nUnCompCount.load(); }
    VDL_SOCKET GetSocket() const { return m_socketAsyncIO.load(); }

    /* Completion routines handed to the queue: (system error, bytes, user data). */
    static void AsyncIOCallBack(DWORD dwError, DWORD dwBytes, UINT64 u64UserData);
    static void AsynIOCmdCallBack(DWORD dwError, DWORD dwBytes, UINT64 u64UserData);

private:
    UINT64 MakeUserData(int iOpType) const;
    BOOL CheckAsyncCallbackUserData(UINT64 u64UserData) const;
    /* TRUE also when the socket is closed already (nothing is posted then; *pbPosted tells). */
    BOOL AsyncIOPostRecv(char* pBuf, DWORD dwLen, VDL_ASYNCIO_ROUTINE fnRoutine, BOOL* pbPosted = nullptr,
                         BOOL bToWorker = FALSE);
    /* The stream's next receive, read into the buffer of the queue's worker that runs it. */
    BOOL PostStreamRecv(BOOL* pbPosted);
    BOOL AsyncIOPostSend(const char* pBuf, DWORD dwLen, VDL_ASYNCIO_ROUTINE fnRoutine);
    BOOL AsyncIOPostConnect(const VDL_SOCKADDR* pAddr, VDL_ASYNCIO_ROUTINE fnRoutine, UINT64 u64UserData);
    /* Checks and posts a send in chunks; szName names the caller in the log. */
    BOOL PostSendData(const char* pSendBuf, UINT uiSendLen, VDL_ASYNCIO_ROUTINE fnRoutine, const char* szName);
    BOOL PostChunks(const char* pSendBuf, UINT uiSendLen, VDL_ASYNCIO_ROUTINE fnRoutine, UINT* puiPosted);
    /* pData: the bytes a stream receive read, in the worker's buffer (null when none came). */
    void RecvStreamDataSync(DWORD dwError, DWORD dwBytes, char* pData);
    void RecvStreamData(DWORD dwError, DWORD dwBytes, char* pData);
    /* The TLS form: decrypts the block into the link's buffer and hands each piece of plaintext on. */
    void RecvTLSStreamData(CSSLTrans* pSSLTrans, char* pCipher, DWORD dwBytes);
    /* Posts the cipher bytes the session made while reading (handshake flights, alerts). */
    BOOL FlushTLSCipher(CSSLTrans* pSSLTrans);
    void SendStreamDone(DWORD dwError);
    BOOL CallUserRecvCB(char* pData, DWORD dwLen, DWORD dwStatus);
    /* Reports the end of the stream to the callback once. */
    BOOL ReportStreamEnd(char* pData, DWORD dwLen, DWORD dwStatus);
    void ReleaseRecvBuf();

    std::atomic<VDL_SOCKET> m_socketAsyncIO;
    char* m_pRecvBuf; /* a TLS stream's plaintext; stream bytes are read into the queue worker's buffer */
    DWORD m_dwRecvBufSize;
    BOOL m_bRecvBufFromPool;
    VDL_ASYNCIO_QUEUE m_hAsyncIOQueue;
    ASYNC_RECV_DATA_CB m_pRecvFun;
    void* m_pInfo;
    std::atomic<int> m_nUnCompCount;
    std::atomic<BOOL> m_bBindAsync;
    VDL_Mutex m_csSocketLock;
    std::atomic<BOOL> m_bFirstRecvDone;
    std::atomic<int> m_iAsyncHandle;
    DWORD m_dwAsyncGeneration;
    /* the link's TLS object: received cipher bytes are decrypted in place through it */
    std::atomic<CSSLTrans*> m_pSSLTrans;
    BYTE m_byShutdown;
    std::atomic<int> m_nUserID;
    BOOL m_bCmdAsync;
    BOOL m_bNoWaitStop;
    /* the stream receive is posted or being delivered */
    std::atomic<BOOL> m_bRecvOwned;
    /* the end of the stream was reported to the callback */
    std::atomic<BOOL> m_bStreamEnded;
};

} // namespace Marlo

#endif
