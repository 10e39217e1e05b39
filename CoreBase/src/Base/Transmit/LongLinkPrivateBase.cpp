/*
 * Runs a long-lived link for an owner: received data goes to a callback, and a separate thread can
 * be hosted for sending. Link operations are forwarded to the protocol object from
 * GetProtocolObject and fail or do nothing without one. StartRecvThread chooses between a receive
 * thread of its own and the link's asynchronous receive; the thread is set up paused, so
 * ResumeRecvThread has to follow. Start, stop, the loop and the asynchronous callback share
 * m_bStopRecvThread. Both threads must have ended before the link is destroyed.
 */
#include "LongLinkPrivateBase.h"

#include "ComInterfaceCoreBase.h"
#include "LinkBase.h"
#include "LinkInterface.h"
#include "LinkLog.h"

namespace Marlo {

namespace {

// The difference is cut to 32 bits, so a span of 4294967296 ticks would read as 0; it is meant for
// short waits.
DWORD ElapsedMs(UINT64 qwStart)
{
    return (DWORD)(VDL_GetTimeTick() - qwStart);
}

} // namespace

CLongLinkPrivateBase::CLongLinkPrivateBase()
    : m_hSendDataThread(VDL_INVALID_THREAD), m_hRecvThread(VDL_INVALID_THREAD), m_bDataCallbackEnable(TRUE),
      m_fnRecvDataCB(nullptr), m_pUser(nullptr), m_bStopRecvThread(FALSE)
{}

CLongLinkPrivateBase::~CLongLinkPrivateBase()
{
    /* the subclass has stopped both threads; here only what it could not reach */
    WaitSendThread();
    // GetProtocolObject no longer reaches the subclass here, so the link cannot be closed to wake
    // the thread. The wait lasts until a receive in progress returns by itself, which is why
    // subclasses call StopRecvThread in their own destructor.
    if (m_hRecvThread != VDL_INVALID_THREAD) {
        m_bStopRecvThread = TRUE;
        m_struThreadCtrl.Stop();
        VDL_Thread_Wait(m_hRecvThread);
        m_hRecvThread = VDL_INVALID_THREAD;
    }
    m_fnRecvDataCB = nullptr;
    m_pUser = nullptr;
}

// Widens the short parameter record to the full one and passes it on. This relies on the short
// record having the same layout as the start of the full one; the fields behind it stay zero.
BOOL CLongLinkPrivateBase::CreateLinkEx(DWORD dwCommand, void* pUnused, const INTER_LINK_CREATE_PARAM_SHORT* pParam)
{
    if (pParam == nullptr) {
        // The cast picks the other overload; a bare nullptr would fit both and not compile.
        return CreateLinkEx(dwCommand, pUnused, static_cast<INTER_LINK_CREATE_PARAM*>(nullptr));
    }
    INTER_LINK_CREATE_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    VDL_SAFEC_CALL(VDL_MEMCPY_S(&struParam, sizeof(struParam), pParam, sizeof(*pParam)));
    return CreateLinkEx(dwCommand, pUnused, &struParam);
}

BOOL CLongLinkPrivateBase::CreateLinkEx(DWORD dwCommand, void* pUnused, INTER_LINK_CREATE_PARAM* pParam)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLongLinkPrivateBase::CreateLinkEx, pProtocol == NULL, dwCommand[%d]", LINK_PTR(this),
                          (int)dwCommand);
        return FALSE;
    }
    return pProtocol->CreateLinkEx(dwCommand, pUnused, pParam);
}

// StopRecvThread calls this while the receive thread may still be inside RecvData, so it stays
// separate from DestroyLink.
BOOL CLongLinkPrivateBase::CloseLink()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLongLinkPrivateBase::CloseLink, pProtocol[0x%X]", LINK_PTR(this),
                         LINK_PTR(pProtocol));
    return pProtocol != nullptr ? pProtocol->CloseLink() : FALSE;
}

// Belongs after both threads have ended, as in CLongLinkPrivate::Stop, because the receive loop
// works on the link through the protocol object.
BOOL CLongLinkPrivateBase::DestroyLink()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLongLinkPrivateBase::DestroyLink, pProtocol[0x%X]", LINK_PTR(this),
                         LINK_PTR(pProtocol));
    return pProtocol != nullptr ? pProtocol->DestroyLink() : FALSE;
}

// Null can mean that there is no protocol object or that it has no link; GetLinkOrLog tells the
// two apart in the log.
CLinkBase* CLongLinkPrivateBase::GetLink()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    return pProtocol != nullptr ? pProtocol->GetLink() : nullptr;
}

// Without a protocol object the link is logged but not taken over, and the caller gets no sign of
// it.
void CLongLinkPrivateBase::SetLink(CLinkBase* pLink, BOOL bUseAsyn)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLongLinkPrivateBase::SetLink, pProtocol[0x%X], pLink[0x%X]",
                         LINK_PTR(this), LINK_PTR(pProtocol), LINK_PTR(pLink));
    if (pProtocol != nullptr) {
        pProtocol->SetLink(pLink, bUseAsyn);
    }
}

BOOL CLongLinkPrivateBase::GetLinkParam(DWORD dwCode, const void* lpIn, DWORD dwInLen, void* lpOut, DWORD dwOutLen)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    return pProtocol != nullptr ? pProtocol->GetLinkParam(dwCode, lpIn, dwInLen, lpOut, dwOutLen) : FALSE;
}

BOOL CLongLinkPrivateBase::CreateGeneralLink(INTER_LINK_COND* pLinkCond, BOOL bUseAsyn)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    BOOL bRet = pProtocol != nullptr ? pProtocol->CreateGeneralLink(pLinkCond, bUseAsyn) : FALSE;
    CoreBase_WriteTagLog(LINK_LOG_TAG,
                         "[0x%X]CLongLinkPrivateBase::CreateGeneralLink, pProtocol[0x%X], bRet[%d], bUseAsyn[%d]",
                         LINK_PTR(this), LINK_PTR(pProtocol), bRet, bUseAsyn);
    return bRet;
}

BOOL CLongLinkPrivateBase::SetLinkForceClose()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    BOOL bRet = pProtocol != nullptr ? pProtocol->SetLinkForceClose() : FALSE;
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLongLinkPrivateBase::SetLinkForceClose, pProtocol[0x%X], bRet[%d]",
                         LINK_PTR(this), LINK_PTR(pProtocol), bRet);
    return bRet;
}

// Without a protocol object the outputs stay untouched and there is no result to test, so callers
// should initialise them. The same holds for GetLocalAddr.
void CLongLinkPrivateBase::GetRemoteAddr(char* pIP, WORD* pwPort, DWORD dwIPLen)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::GetRemoteAddr, GetProtocolObject Failed",
                          LINK_PTR(this));
        return;
    }
    pProtocol->GetRemoteAddr(pIP, pwPort, dwIPLen);
}

void CLongLinkPrivateBase::GetLocalAddr(char* pIP, WORD* pwPort, DWORD dwIPLen)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::GetLocalAddr, GetProtocolObject Failed",
                          LINK_PTR(this));
        return;
    }
    pProtocol->GetLocalAddr(pIP, pwPort, dwIPLen);
}

BOOL CLongLinkPrivateBase::GetProxyLinkDstAddr(char* pAddr, WORD* pwPort)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLongLinkPrivateBase::GetProxyLinkDstAddr, GetProtocolObject Failed", LINK_PTR(this));
        return FALSE;
    }
    return pProtocol->GetProxyLinkDstAddr(pAddr, pwPort);
}

BOOL CLongLinkPrivateBase::GetLocalIPInfo(INTER_LOCAL_IP_INFO* pInfo)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::GetLocalIPInfo, GetProtocolObject Failed",
                          LINK_PTR(this));
        return FALSE;
    }
    return pProtocol->GetLocalIPInfo(pInfo);
}

// Both texts are used as formats with this object's address as their one value. A null result has
// already been logged, so callers just return.
CLinkBase* CLongLinkPrivateBase::GetLinkOrLog(const char* szNoProtocolLine, const char* szNoLinkLine)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, szNoProtocolLine, LINK_PTR(this));
        return nullptr;
    }
    CLinkBase* pLink = pProtocol->GetLink();
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, szNoLinkLine, LINK_PTR(this));
    }
    return pLink;
}

// Receives without a thread of this class: the link calls AsyncRecvProc with this object as its
// context. The object must therefore outlive the link's receive.
BOOL CLongLinkPrivateBase::StartRecvThreadUseAysn(INTER_LONG_LINK_DATA_CB fnRecvDataCB, void* pUser, DWORD dwBufSize)
{
    CLinkBase* pLink = GetLinkOrLog("[0x%X]CLongLinkPrivateBase::StartRecvThreadUseAysn, GetProtocolObject Failed",
                                    "[0x%X]CLongLinkPrivateBase::StartRecvThreadUseAysn, NULL == pLink");
    if (pLink == nullptr) {
        return FALSE;
    }
    // The callback, its user value and the cleared stop flag must be in place before StartRecv,
    // since data may arrive before that call returns.
    m_fnRecvDataCB = fnRecvDataCB;
    m_pUser = pUser;
    m_bStopRecvThread = FALSE;
    return pLink->StartRecv(&CLongLinkPrivateBase::AsyncRecvProc, this, dwBufSize);
}

// Turns the context pointer back into the object. StartRecv must be given a CLongLinkPrivateBase
// pointer, as the cast from void* checks nothing.
BOOL CLongLinkPrivateBase::AsyncRecvProc(void* pInfo, char* pData, DWORD dwDataLen, DWORD dwStatus)
{
    CLongLinkPrivateBase* pThis = static_cast<CLongLinkPrivateBase*>(pInfo);
    if (pThis == nullptr) {
        return FALSE;
    }
    return pThis->AsyncRecvDataCallback(reinterpret_cast<BYTE*>(pData), dwDataLen, dwStatus);
}

// Decides what the asynchronous receive is told. With callbacks disabled or none set, the data is
// dropped and the answer is TRUE; with the link gone or a stop begun it is FALSE. Otherwise the
// owner's answer is passed back.
BOOL CLongLinkPrivateBase::AsyncRecvDataCallback(BYTE* pData, DWORD dwDataLen, DWORD dwError)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread clears the
    // member in between.
    INTER_LONG_LINK_DATA_CB fnCallBack = m_fnRecvDataCB.load();
    if (!m_bDataCallbackEnable || fnCallBack == nullptr) {
        return TRUE;
    }
    if (GetLink() == nullptr || m_bStopRecvThread) {
        return FALSE;
    }
    return fnCallBack(m_pUser.load(), pData, dwDataLen, dwError);
}

void* CLongLinkPrivateBase::RecvThreadProc(void* pParam)
{
    static_cast<CLongLinkPrivateBase*>(pParam)->RecvThreadCallback();
    return nullptr;
}

// Body of the receive thread: wait out a pause, receive, hand the result to the owner. It ends on
// a stop, a missing protocol object, an error other than a time-out, or a FALSE from the owner.
// The protocol object is fetched anew in each round.
void CLongLinkPrivateBase::RecvThreadCallback()
{
    CBaseProtocol* pProtocol = nullptr;
    while (!m_bStopRecvThread) {
        DWORD dwError = NET_LUM_NOERROR;
        m_struThreadCtrl.CheckPause();
        if (m_bStopRecvThread) {
            /* released from the pause to stop: no receive to wait for */
            break;
        }
        DWORD dwLen = 0;
        pProtocol = GetProtocolObject();
        if (pProtocol == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CLongLinkPrivateBase::RecvThreadCallback, GetProtocolObject Failed",
                              LINK_PTR(this));
            break;
        }
        // The buffer is the protocol object's, and StopRecvThread has it released after the thread
        // has ended. An owner that needs the data later should copy it during the callback.
        BYTE* pBuf = pProtocol->RecvData(&dwLen, &dwError, 0, TRUE);
        // Overrides whatever code the receive gave, even a time-out. The owner is still called
        // with the null buffer and this error, and then the loop ends.
        if (pBuf == nullptr) {
            dwError = NET_LUM_RESOURCE_ERROR;
        }
        // Data that arrived while a stop was being requested is dropped, so the owner gets no
        // callback for it.
        if (m_bStopRecvThread) {
            break;
        }
        INTER_LONG_LINK_DATA_CB fnCallBack = m_fnRecvDataCB.load();
        // Without a callback the data is discarded and the loop goes on. Time-outs and errors are
        // reported to the owner as well, so it must look at the code before using the data.
        BOOL bGoOn = fnCallBack != nullptr ? fnCallBack(m_pUser.load(), pBuf, dwLen, dwError) : TRUE;
        if (dwError == NET_LUM_NETWORK_RECV_TIMEOUT) {
            /* silence alone never ends a long link */
            continue;
        }
        if (!bGoOn || dwError != NET_LUM_NOERROR) {
            /* a failed or closed connection ends the loop whatever the owner answered */
            break;
        }
    }
    // Also reached when the loop ends by itself on an error. m_hRecvThread stays set then, and the
    // finished thread is joined by the next StartRecvThread, StopRecvThread or the destructor.
    m_struThreadCtrl.Stop();
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[0x%X]CLongLinkPrivateBase::StartRecvThread, Exit, pProtocol[0x%X]",
                      LINK_PTR(this), LINK_PTR(pProtocol));
}

// Starts receiving in the mode the protocol object uses. In threaded mode a null callback ends a
// running receive, starts nothing and still answers TRUE. dwBufSize has an effect just in the
// asynchronous mode.
BOOL CLongLinkPrivateBase::StartRecvThread(INTER_LONG_LINK_DATA_CB fnRecvDataCB, void* pUser, DWORD dwBufSize)
{
    if (!m_struThreadCtrl.CheckResource()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::StartRecvThread, CheckResource Failed",
                          LINK_PTR(this));
        return FALSE;
    }
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::StartRecvThread, GetProtocolObject Failed",
                          LINK_PTR(this));
        return FALSE;
    }
    if (pProtocol->IsProtocolUseAysn()) {
        if (StartRecvThreadUseAysn(fnRecvDataCB, pUser, dwBufSize)) {
            return TRUE;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLongLinkPrivateBase::StartRecvThread, StartRecvThreadUseAysn Failed", LINK_PTR(this));
        return FALSE;
    }
    // An earlier thread is joined first, or its handle would be lost and two loops would share the
    // same state. The link is not closed here, so this waits for the current receive to return.
    // Called from the receive callback, it would make the thread wait for itself.
    if (m_hRecvThread != VDL_INVALID_THREAD) {
        m_bStopRecvThread = TRUE;
        m_struThreadCtrl.Stop();
        VDL_Thread_Wait(m_hRecvThread);
        m_hRecvThread = VDL_INVALID_THREAD;
    }
    if (fnRecvDataCB != nullptr) {
        m_fnRecvDataCB = fnRecvDataCB;
        m_pUser = pUser;
        // The pause and the cleared flag must come before the thread's creation. A flag still TRUE
        // from the last stop would end the new loop at once, and without the pause it could
        // receive before the owner is ready.
        m_struThreadCtrl.StartPaused();
        m_bStopRecvThread = FALSE;
        m_hRecvThread = VDL_Thread_Create(&CLongLinkPrivateBase::RecvThreadProc, this, INTER_LONG_LINK_THREAD_STACK);
        if (m_hRecvThread == VDL_INVALID_THREAD) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[0x%X]CLongLinkPrivateBase::StartRecvThread, VDL_Thread_Create, pLink[0x%X], syserror[%d]",
                LINK_PTR(this), LINK_PTR(pProtocol->GetLink()), CoreBase_GetSysLastError());
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return FALSE;
        }
    } else {
        m_fnRecvDataCB = nullptr;
        m_pUser = nullptr;
    }
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLongLinkPrivateBase::StartRecvThread, SUCC, pLink[0x%X]", LINK_PTR(this),
                         LINK_PTR(pProtocol->GetLink()));
    return TRUE;
}

// Acts on the asynchronous callback: while disabled, the link goes on receiving and the data is
// dropped. The thread loop does not test this flag.
BOOL CLongLinkPrivateBase::SetDataCallbackEnable(BOOL bEnable)
{
    m_bDataCallbackEnable = bEnable;
    return TRUE;
}

// Lets receiving go on after StartRecvThread or PauseRecvThread. In threaded mode it releases the
// loop's control and answers TRUE even if no thread runs; in asynchronous mode the link does the
// work and its answer is returned.
BOOL CLongLinkPrivateBase::ResumeRecvThread()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::ResumeRecvThread, pBaseProtocol == NULL",
                          LINK_PTR(this));
        return FALSE;
    }
    if (!pProtocol->IsProtocolUseAysn()) {
        m_struThreadCtrl.Resume();
        return TRUE;
    }
    CLinkBase* pLink = pProtocol->GetLink();
    if (pLink == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::ResumeRecvThread, pLink == NULL",
                          LINK_PTR(this));
        return FALSE;
    }
    BOOL bRet = pLink->ResumeRecvThread();
    if (!bRet) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLongLinkPrivateBase::ResumeRecvThread, ResumeRecvThread Failed, pLink[0x%X]",
                          LINK_PTR(this), LINK_PTR(pLink));
    }
    return bRet;
}

// Ends receiving in either mode and returns once a receive thread has finished. It must not be
// called from the receive callback on that thread, which would then wait for itself. With nothing
// running it still closes the link.
void CLongLinkPrivateBase::StopRecvThread()
{
    UINT64 qwStart = VDL_GetTimeTick();
    /* no callback once stopping has begun */
    m_bStopRecvThread = TRUE;
    // Closing comes before the wait so that a receive in progress does not hold the thread until
    // data or a time-out arrives.
    CloseLink();
    DWORD dwCost1 = ElapsedMs(qwStart);
    UINT64 qwStep = VDL_GetTimeTick();
    // Frees a thread held in CheckPause; without it the wait below might not end. The stop flag is
    // already set, so the freed loop leaves without another receive.
    m_struThreadCtrl.Stop();
    if (m_hRecvThread != VDL_INVALID_THREAD) {
        VDL_Thread_Wait(m_hRecvThread);
        m_hRecvThread = VDL_INVALID_THREAD;
    }
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol != nullptr) {
        // Has to follow the wait, because until the thread ends the loop or the owner's callback
        // may still be reading this buffer.
        pProtocol->ReleaseRecvBuffer();
    }
    DWORD dwCost2 = ElapsedMs(qwStep);
    DWORD dwTotal = ElapsedMs(qwStart);
    // Cost1 is the time for closing the link, Cost2 that for the thread's end and the buffer's
    // release.
    if (dwTotal > INTER_LONG_LINK_SLOW_STOP_MS) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CLongLinkPrivateBase::StopRecvThread, Cost1[%d], Cost2[%d], Total[%d]",
                          (int)dwCost1, (int)dwCost2, (int)dwTotal);
    }
}

// Tells that a link object exists, not that it is connected.
BOOL CLongLinkPrivateBase::HasCreateLink()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::HasCreateLink, GetProtocolObject Failed",
                          LINK_PTR(this));
        return FALSE;
    }
    return pProtocol->GetLink() != nullptr;
}

// A missing protocol object gives -1, so callers see it as a failed send.
int CLongLinkPrivateBase::SendNakeData(INTER_DATA_BUF* pDataBuf, int iTimeOut)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    return pProtocol != nullptr ? pProtocol->SendNakeData(pDataBuf, iTimeOut) : -1;
}

BOOL CLongLinkPrivateBase::EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    return pProtocol != nullptr ? pProtocol->EnlargeBufferSize(dwSndMult, dwRcvMult) : FALSE;
}

void CLongLinkPrivateBase::RestSocketByNoClose()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol != nullptr) {
        pProtocol->RestSocketByNoClose();
    }
}

BOOL CLongLinkPrivateBase::SetServerClosed()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    return pProtocol != nullptr ? pProtocol->SetServerClosed() : FALSE;
}

void CLongLinkPrivateBase::SetRecvTimeout(DWORD dwTime)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        return;
    }
    pProtocol->SetRecvTimeout(dwTime);
    CoreBase_WriteTagLog(LINK_LOG_TAG, "[0x%X]CLongLinkPrivateBase::SetRecvTimeout, pProtocol[0x%X], dwTime[%d]",
                         LINK_PTR(this), LINK_PTR(pProtocol), (int)dwTime);
}

BOOL CLongLinkPrivateBase::WaitReadable(BOOL bFlag)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    return pProtocol != nullptr ? pProtocol->WaitReadable(bFlag) : FALSE;
}

BOOL CLongLinkPrivateBase::ResetServerAddr(const char* pIP)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    return pProtocol != nullptr ? pProtocol->ResetServerAddr(pIP) : FALSE;
}

// Hosts one send thread at a time. If one is already registered or the routine is null, nothing is
// started and the answer is still TRUE, so TRUE does not prove that this routine runs. The handle
// stays set after the routine has returned; WaitSendThread must come before a new start.
BOOL CLongLinkPrivateBase::StartSendThread(VDL_THREAD_ROUTINE fnStartAddress, void* pParam)
{
    VDL_THREAD_T hThread = m_hSendDataThread.load();
    if (hThread != VDL_INVALID_THREAD || fnStartAddress == nullptr) {
        CoreBase_WriteTagLog(
            LINK_LOG_TAG,
            "[0x%X]CLongLinkPrivateBase::StartSendThread, Invalid Param, m_hSendDataThread[%d], StartAddress[0x%X]",
            LINK_PTR(this), hThread != VDL_INVALID_THREAD, LINK_PTR((void*)fnStartAddress));
        return TRUE;
    }
    hThread = VDL_Thread_Create(fnStartAddress, pParam, INTER_LONG_LINK_THREAD_STACK);
    if (hThread == VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CLongLinkPrivateBase::StartSendThread, VDL_Thread_Create Failed, syserror[%d]",
                          LINK_PTR(this), CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    m_hSendDataThread = hThread;
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "[0x%X]CLongLinkPrivateBase::StartSendThread, SUCC m_hSendDataThread[%d]",
                      LINK_PTR(this), 1);
    return TRUE;
}

// The exchange takes the handle in one step, so of several callers just one joins the thread and
// the others return at once. That lets Stop and both destructors call it in turn. It sends no stop
// signal: the routine has to end by itself.
void CLongLinkPrivateBase::WaitSendThread()
{
    VDL_THREAD_T hThread = m_hSendDataThread.exchange(VDL_INVALID_THREAD);
    if (hThread != VDL_INVALID_THREAD) {
        VDL_Thread_Wait(hThread);
    }
}

BOOL CLongLinkPrivateBase::StopRecvThreadUseAysn()
{
    CLinkBase* pLink = GetLinkOrLog("[0x%X]CLongLinkPrivateBase::StopRecvThreadUseAysn, GetProtocolObject Failed",
                                    "[0x%X]CLongLinkPrivateBase::StopRecvThreadUseAysn, NULL == pLink");
    if (pLink == nullptr) {
        return FALSE;
    }
    // Set before the link is stopped, so that a callback arriving meanwhile is answered with FALSE
    // instead of reaching the owner.
    m_bStopRecvThread = TRUE;
    return pLink->Stop();
}

// The loop looks at this control just before a receive, so one already in progress still finishes
// and its data is delivered. The link's asynchronous receive is not touched.
void CLongLinkPrivateBase::PauseRecvThread()
{
    m_struThreadCtrl.Pause();
}

// Sets the flag without closing the link or waiting, so unlike StopRecvThread it can be used from
// the receive callback. The loop ends at its next test of the flag, and the thread must still be
// joined later. Without a receive thread it does nothing.
void CLongLinkPrivateBase::SetRecvThreadStop()
{
    if (m_hRecvThread != VDL_INVALID_THREAD) {
        m_bStopRecvThread = TRUE;
    }
}

} // namespace Marlo
