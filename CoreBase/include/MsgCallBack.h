/* The one place where the core hands events to the application or a module above it without
 * running foreign code on the thread that noticed the event: messages (as a window message or to a
 * message callback), exceptions and module exceptions, delivered on a pool of the dispatcher. */
#ifndef MSGCALLBACK_H
#define MSGCALLBACK_H

#include "RWLock.h"
#include "VDL.h"

#include <atomic>

/* The application's message callback: event number, user ID, handle, user data. */
typedef void (*NET_TIRCAST_EXCEPTION_CB)(DWORD dwType, LONG iUserID, LONG lHandle, void* pUser);
/* An exception or module-exception callback: the delivered record and the user data. */
typedef void (*INTER_EXCEPTION_CB)(void* pRecord, void* pUser);

typedef struct INTER_EXCEPTION_CB_PARAM {
    INTER_EXCEPTION_CB fnCB;
    void* pUser;
    BYTE byRes[128];
} INTER_EXCEPTION_CB_PARAM;

#define INTER_EXCEPTION_DETAIL_LEN 128

typedef struct INTER_EXCEPTION_PARAM {
    DWORD dwType;
    DWORD dwValue;
    DWORD dwError;
    BYTE byDetail[INTER_EXCEPTION_DETAIL_LEN];
} INTER_EXCEPTION_PARAM;

/* What the exception callback receives. */
typedef struct INTER_EXCEPTION_INFO {
    DWORD dwType;
    DWORD dwValue;
    DWORD dwError;
    BYTE byDetail[INTER_EXCEPTION_DETAIL_LEN];
    BYTE byRes[256];
} INTER_EXCEPTION_INFO;

/* A session's report (exception, time-out, end of stream) for the module exception callback. */
typedef struct INTER_MODULE_EXCEPTION {
    DWORD dwModuleType;
    DWORD dwExceptionType;
    LONG iUserID;
    DWORD dwError;
    void* pCbData;
    void* pUser;
    BYTE byWayType;
    BYTE byMode;
    BYTE byRes[254];
} INTER_MODULE_EXCEPTION;

static_assert(sizeof(INTER_EXCEPTION_INFO) == 396, "exception record of the callback");
static_assert(sizeof(INTER_MODULE_EXCEPTION) == 288, "module exception record");

/* ---- window messages ----
 * There are no windows here: a window message goes to an in-process poster that the host installs.
 * The poster answers nonzero when it took the message. */
typedef BOOL (*INTER_WINDOW_POSTER)(void* hWnd, DWORD dwMessage, UINT64 wParam, INT64 lParam);
/* Installs (null removes) the poster; answers the previous one. */
INTER_WINDOW_POSTER Interim_SetWindowPoster(INTER_WINDOW_POSTER fnPoster);
/* Posts through the installed poster; 0 (and a log line) when there is none or it refused. */
BOOL Interim_PostWindowMessage(void* hWnd, DWORD dwMessage, UINT64 wParam, INT64 lParam);

namespace Marlo {

class CMsgCallBackBase {
public:
    CMsgCallBackBase();
    virtual ~CMsgCallBackBase();
    CMsgCallBackBase(const CMsgCallBackBase&) = delete;
    CMsgCallBackBase& operator=(const CMsgCallBackBase&) = delete;

    /* 0, or -1 when the callback lock cannot be taken. Null values clear the registration. */
    int SetExceptionMessOrCallBack(DWORD dwMessage, void* hWnd, NET_TIRCAST_EXCEPTION_CB fnMessageCallBack,
                                   void* pUser);
    BOOL SetExceptionCallback(const INTER_EXCEPTION_CB_PARAM* pExceptionParam);
    BOOL SetModuleExceptionCallback(const INTER_EXCEPTION_CB_PARAM* pExceptionParam);

    /* 0 when the message went out (or there was nobody to give it to), -1 when it could not. */
    int PostMessageOrCallBack(DWORD dwType, LONG iUserID, LONG lHandle, DWORD dwError);
    BOOL PostException(const INTER_EXCEPTION_PARAM* pExceptionParam);
    BOOL PostModuleException(const INTER_MODULE_EXCEPTION* pExceptionParam);

    BOOL IsResourceOK() const { return m_bResoure; }

private:
    struct CALLBACK_TASK;
    struct MODULE_TASK;

    /* The pool, made on the first delivery that needs it; null after a failed creation. */
    VDL_THREADPOOL_T GetPool(BOOL* pbCreated);
    /* The refusals shared by PostException and PostModuleException. */
    BOOL CanPost(const void* pParam, const INTER_EXCEPTION_CB_PARAM& struCB, const char* szFunc);
    /* A delivery holds the read side while it calls out. */
    BOOL BeginDelivery();
    void EndDelivery();
    static void MsgCallBackProc(void* pData);
    static void ModuleExceptionProc(void* pData);
    /* Registration changes take the write side; from inside one of our own deliveries the read
     * side that delivery holds is let go meanwhile, or the writer would wait for itself. */
    BOOL LockForWrite();
    void UnlockForWrite();

    NET_TIRCAST_EXCEPTION_CB m_fnMessageCallBack = nullptr;
    DWORD m_dwMessage = 0;
    void* m_hWnd = nullptr;
    void* m_pUser = nullptr;
    std::atomic<VDL_THREADPOOL_T> m_hThreadPool{nullptr};
    VDL_Mutex m_PoolLock;
    BOOL m_bResoure = FALSE;
    Marlo::CRWLock m_CallBackLock;
    INTER_EXCEPTION_CB_PARAM m_struExceptionCB;
    INTER_EXCEPTION_CB_PARAM m_struModuleExceptionCB;
};

} // namespace Marlo

#endif
