/* A long link: a long-lived connection whose receive path hands every received block to its owner
 * through one callback, either on a receive thread of its own (started paused) or through the
 * asynchronous IO queue. The protocol object that owns the client link comes from the subclass. */
#ifndef LONG_LINK_PRIVATE_BASE_H
#define LONG_LINK_PRIVATE_BASE_H

#include "BaseProtocol.h"
#include "InterRecords.h"
#include "MultiThreadControl.h"
#include "ObjectBasePrivate.h"
#include "VDL.h"

#include <atomic>

namespace Marlo {

class CLinkBase;

/* Stack of the long link's receive and send threads. */
#define INTER_LONG_LINK_THREAD_STACK 0x20000
/* Stops that take longer than this (ms) log their costs. */
#define INTER_LONG_LINK_SLOW_STOP_MS 100

class CLongLinkPrivateBase : public CObjectBasePrivate {
public:
    CLongLinkPrivateBase();
    ~CLongLinkPrivateBase() override;

    virtual CBaseProtocol* GetProtocolObject() = 0;
    virtual BOOL CreateLinkEx(DWORD dwCommand, void* pUnused, const INTER_LINK_CREATE_PARAM_SHORT* pParam);
    virtual BOOL CreateLinkEx(DWORD dwCommand, void* pUnused, INTER_LINK_CREATE_PARAM* pParam);
    virtual BOOL CloseLink();
    virtual BOOL DestroyLink();
    virtual CLinkBase* GetLink();
    virtual void SetLink(CLinkBase* pLink, BOOL bUseAsyn);
    virtual BOOL GetLinkParam(DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut, DWORD dwOutLen);
    virtual BOOL CreateGeneralLink(INTER_LINK_COND* pLinkCond, BOOL bUseAsyn);
    virtual BOOL SetLinkForceClose();
    virtual void GetRemoteAddr(char* pIP, WORD* pwPort, DWORD dwIPLen);
    virtual void GetLocalAddr(char* pIP, WORD* pwPort, DWORD dwIPLen);
    virtual BOOL GetLocalIPInfo(INTER_LOCAL_IP_INFO* pInfo);
    virtual BOOL GetProxyLinkDstAddr(char* pAddr, WORD* pwPort);
    virtual BOOL StartRecvThreadUseAysn(INTER_LONG_LINK_DATA_CB fnRecvDataCB, void* pUser, DWORD dwBufSize);
    /* The queue's receive callback: delivers the block while callbacks are enabled. */
    virtual BOOL AsyncRecvDataCallback(BYTE* pData, DWORD dwDataLen, DWORD dwError);
    /* The receive thread's body. */
    virtual void RecvThreadCallback();

    /* Synchronous mode: the thread is created paused; ResumeRecvThread lets it receive. Asynchronous
     * mode: the socket is bound to the queue. */
    BOOL StartRecvThread(INTER_LONG_LINK_DATA_CB fnRecvDataCB, void* pUser, DWORD dwBufSize);
    BOOL SetDataCallbackEnable(BOOL bEnable);
    BOOL ResumeRecvThread();
    /* Closes the socket (a blocked receive ends), then joins the receive thread. Not from inside the
     * receive callback (either mode): owners defer such a stop. No callback is made once it has begun. */
    void StopRecvThread();
    BOOL HasCreateLink();
    int SendNakeData(INTER_DATA_BUF* pDataBuf, int iTimeOut);
    BOOL EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult);
    /* The socket is forgotten, not closed: it stays with its owner. */
    void RestSocketByNoClose();
    BOOL SetServerClosed();
    void SetRecvTimeout(DWORD dwTime);
    BOOL WaitReadable(BOOL bFlag);
    BOOL ResetServerAddr(const char* pIP);
    /* At most one send thread; the routine must end by itself. */
    BOOL StartSendThread(VDL_THREAD_ROUTINE fnStartAddress, void* pParam);
    void WaitSendThread();
    BOOL StopRecvThreadUseAysn();
    void PauseRecvThread();
    void SetRecvThreadStop();

protected:
    /* The link of the protocol object; null after the line for what is missing. */
    CLinkBase* GetLinkOrLog(const char* szNoProtocolLine, const char* szNoLinkLine);
    static void* RecvThreadProc(void* pParam);
    static BOOL AsyncRecvProc(void* pInfo, char* pData, DWORD dwDataLen, DWORD dwStatus);

    std::atomic<VDL_THREAD_T> m_hSendDataThread;
    VDL_THREAD_T m_hRecvThread;
    std::atomic<BOOL> m_bDataCallbackEnable;
    std::atomic<INTER_LONG_LINK_DATA_CB> m_fnRecvDataCB;
    std::atomic<void*> m_pUser;
    std::atomic<BOOL> m_bStopRecvThread;
    CMultiThreadControl m_struThreadCtrl;
};

} // namespace Marlo

#endif
