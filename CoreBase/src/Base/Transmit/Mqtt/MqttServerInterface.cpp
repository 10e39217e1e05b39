// The flat MQTT server functions: CoreBase_ guards over the Interim_ functions that reach listeners and
// sessions by handle under their member locks.
#include "ComInterfaceCoreBase_Start.h"
#include "CoreGlobalCtrlBase.h"
#include "MqttServerMgr.h"
#include "MqttServerSession.h"
#include "Utils_Assert.h"

using namespace Marlo;

namespace {
// A send makes at most six lock attempts. The sixth failure returns without sleeping, so giving up
// costs five sleeps of 10 ms, about 50 ms.
const int SEND_LOCK_TRIES = 6;
const DWORD SEND_LOCK_RETRY_MS = 10;

// Sets the last error as well as logging, so a caller that gets null only has to return its own
// failure value.
CMqttServerMgr* ServerMgrOrLog(const char* szFunc)
{
    CMqttServerMgr* pMgr = GetMqttServerMgr();
    if (pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s, GetMqttServerMgr Failed", szFunc);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pMgr;
}

/* The owner's callback already holds this session's shared lock on this thread: taking it again could
 * wait behind a destroy that waits for the callback. */
bool InCallbackOf(int iMQTTHandle)
{
    // The sign test keeps a negative handle from counting as nested, even if GetCallbackSession
    // returned that same negative number.
    return iMQTTHandle >= 0 && CMqttServerSession::GetCallbackSession() == iMQTTHandle;
}
} // namespace

// Returns the listener's index in the listener manager, which is the number the destroy call
// takes. It is not the link handle that sessions carry; Interim_MqttServerGetListenHandle
// translates between the two. When Create fails, the last error stays as the lower layers left it.
int Interim_MqttServerCreateListen(INTER_MQTT_LISTEN_PARAM* lpParam)
{
    if (lpParam == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_MqttServerCreateListen, lpParam == NULL");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return -1;
    }
    CMqttListenMgr* pMgr = GetMqttListenMgr();
    if (pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_MqttServerCreateListen, GetMqttListenMgr Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return -1;
    }
    int iHandle = pMgr->Create(lpParam);
    if (iHandle < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_MqttServerCreateListen, Create Failed");
        return -1;
    }
    CoreBase_SetLastError(NET_LUM_NOERROR);
    return iHandle;
}

// CMqttListenMgr::Destroy marks the listener's sessions before freeing the listener, but does not
// destroy them. Closing them is a separate step, done by Interim_MqttServerCloseByListen.
BOOL Interim_MqttServerDestroyListen(int iMQTTListenHandle)
{
    CMqttListenMgr* pMgr = GetMqttListenMgr();
    if (pMgr == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_MqttServerDestroyListen, GetMqttListenMgr Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    if (!pMgr->Destroy(iMQTTListenHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_MqttServerDestroyListen, Destroy Failed, iMQTTListenHandle[%d]",
                          iMQTTListenHandle);
        return FALSE;
    }
    CoreBase_SetLastError(NET_LUM_NOERROR);
    CoreBase_WriteTagLog(5, "Interim_MqttServerDestroyListen, SUCC, iMQTTListenHandle[%d]", iMQTTListenHandle);
    return TRUE;
}

// Turns a listener manager index into the handle of its server link. The result is -1 if the
// manager is missing, the index cannot be locked or the member is no listener.
// CMqttListenMgr::Destroy needs this value while the listener still exists, because stopping it
// resets the handle.
int Interim_MqttServerGetListenHandle(int iMQTTListenHandle)
{
    CMqttListenMgr* pMgr = GetMqttListenMgr();
    if (pMgr == nullptr || !pMgr->ReadLockMember(iMQTTListenHandle)) {
        return -1;
    }
    CMqttListenSession* pListen = dynamic_cast<CMqttListenSession*>(pMgr->GetMember(iMQTTListenHandle));
    int iHandle = pListen != nullptr ? pListen->GetListenHandle() : -1;
    pMgr->ReadUnlockMember(iMQTTListenHandle);
    return iHandle;
}

// A failed Destroy is logged at debug level only, and the last error is left as Destroy set it.
BOOL Interim_MqttServerClose(int iMQTTHandle)
{
    CMqttServerMgr* pMgr = ServerMgrOrLog("Interim_MqttServerClose");
    if (pMgr == nullptr) {
        return FALSE;
    }
    if (!pMgr->Destroy(iMQTTHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "Interim_MqttServerClose, Destroy Failed, iMQTTHandle[%d]", iMQTTHandle);
        return FALSE;
    }
    CoreBase_SetLastError(NET_LUM_NOERROR);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "Interim_MqttServerClose, Destroy SUCC, iMQTTHandle[%d]", iMQTTHandle);
    return TRUE;
}

void Interim_MqttServerCloseAll(void)
{
    CMqttServerMgr* pMgr = ServerMgrOrLog("Interim_MqttServerCloseAll");
    if (pMgr == nullptr) {
        return;
    }
    DWORD dwTotal = pMgr->GetTotalNum();
    // Destroy is tried on each index, in use or not, so a failure is logged at debug level and the
    // walk goes on.
    for (DWORD i = 0; i < dwTotal; ++i) {
        if (!pMgr->Destroy((int)i)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "Interim_MqttServerCloseAll, Destroy Failed, iMQTTHandle[%d]",
                              (int)i);
        }
    }
    CoreBase_WriteTagLog(1, "Interim_MqttServerCloseAll, Finish");
}

// iListenHandle is the link handle stored in each session, not the listener manager's index. The
// result is the index at which the scan stopped, not the number of sessions closed: if the last
// live session sits at index 4 and its removal brings GetCurrNum to 0, the scan ends with 5.
int Interim_MqttServerCloseByListen(int iListenHandle)
{
    CMqttServerMgr* pMgr = ServerMgrOrLog("Interim_MqttServerCloseByListen");
    if (pMgr == nullptr) {
        return 0;
    }
    DWORD dwTotal = pMgr->GetTotalNum();
    DWORD i = 0;
    for (; i < dwTotal && pMgr->GetCurrNum() > 0; ++i) {
        // The first GetMember is a cheap look without the lock, to skip empty indexes. Its pointer
        // is not kept, since the member can go before the lock is taken; the session is fetched
        // again below.
        if (pMgr->GetMember((int)i) == nullptr || !pMgr->ReadLockMember((int)i)) {
            continue;
        }
        BOOL bMatch = FALSE;
        CMqttServerSession* pSession = dynamic_cast<CMqttServerSession*>(pMgr->GetMember((int)i));
        if (pSession == nullptr) {
            // A member that vanished before the lock was taken is tolerated; one that exists but
            // is not a session trips the assertion.
            if (pMgr->GetMember((int)i) != nullptr) {
                Utils_Assert();
            }
        } else if (pSession->GetListenHandle() == iListenHandle) {
            // The mark is set under the shared lock and before Destroy, so the session already
            // knows its listener closed it when it is torn down.
            pSession->MarkServerClosed(iListenHandle);
            bMatch = TRUE;
        }
        pMgr->ReadUnlockMember((int)i);
        // bMatch carries the decision past the unlock. A destroy waits for holders of the shared
        // lock, so calling it before ReadUnlockMember would leave this thread waiting for itself.
        if (bMatch && !pMgr->Destroy((int)i)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_MqttServerCloseByListen, Destroy Failed, iMQTTHandle[%d]",
                              (int)i);
        }
    }
    return (int)i;
}

int Interim_MqttServerSend(int iMQTTHandle, BYTE byMsgType, BYTE* pData, DWORD dwDataLen, BOOL bRaw)
{
    CMqttServerMgr* pMgr = ServerMgrOrLog("Interim_MqttServerSend");
    if (pMgr == nullptr) {
        return -1;
    }
    // Decided once and kept, so that lock and unlock stay paired. In the nested case the shared
    // lock belongs to the callback's caller and must not be released here.
    bool bNested = InCallbackOf(iMQTTHandle);
    if (!bNested) {
        int iTry = 0;
        // Trying instead of blocking bounds the time a sender can be held up by an exclusive
        // holder, such as a buffer resize or a destroy.
        while (!pMgr->TryReadLockMember(iMQTTHandle)) {
            if (++iTry >= SEND_LOCK_TRIES) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "Interim_MqttServerSend, TryReadLockMember Failed, iMQTTHandle[%d], iTryCount[%d]",
                                  iMQTTHandle, iTry);
                return -1;
            }
            VDL_Sleep(SEND_LOCK_RETRY_MS);
        }
    }
    int iRet = -1;
    CMqttServerSession* pSession = dynamic_cast<CMqttServerSession*>(pMgr->GetMember(iMQTTHandle));
    if (pSession == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_MqttServerSend, GetMember Failed, iMQTTHandle[%d]", iMQTTHandle);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    } else {
        iRet = pSession->Send(byMsgType, pData, dwDataLen, bRaw);
        // Zero or more counts as success and clears the last error. On a negative result the error
        // left by the session is kept for the caller.
        if (iRet < 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "Interim_MqttServerSend, Failed, iMQTTHandle[%d], byMsgType[%d], dwDataLen[%d]",
                              iMQTTHandle, byMsgType, (int)dwDataLen);
        } else {
            CoreBase_SetLastError(NET_LUM_NOERROR);
        }
    }
    if (!bNested) {
        pMgr->ReadUnlockMember(iMQTTHandle);
    }
    return iRet;
}

BOOL Interim_MqttServerSetBuffSize(int iMQTTHandle, DWORD dwSndMult, DWORD dwRcvMult)
{
    CMqttServerMgr* pMgr = ServerMgrOrLog("Interim_MqttServerSetBuffSize");
    if (pMgr == nullptr) {
        return FALSE;
    }
    // The exclusive lock, unlike the shared one in Interim_MqttServerSend, keeps senders out while
    // the buffers change.
    if (!pMgr->LockMember(iMQTTHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_MqttServerSetBuffSize, LockMember Failed, iMQTTHandle[%d]",
                          iMQTTHandle);
        return FALSE;
    }
    BOOL bRet = FALSE;
    CMqttServerSession* pSession = dynamic_cast<CMqttServerSession*>(pMgr->GetMember(iMQTTHandle));
    if (pSession == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "Interim_MqttServerSetBuffSize, GetMember Failed, iMQTTHandle[%d]",
                          iMQTTHandle);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    } else if (pSession->SetBuffSize(dwSndMult, dwRcvMult)) {
        CoreBase_SetLastError(NET_LUM_NOERROR);
        bRet = TRUE;
    } else {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_MqttServerSetBuffSize, Failed");
    }
    pMgr->UnlockMember(iMQTTHandle);
    return bRet;
}

int Interim_MqttServerSetInfo(int iMQTTHandle, DWORD dwCommand, void* pBuf, DWORD dwBufLen)
{
    CMqttServerMgr* pMgr = ServerMgrOrLog("Interim_MqttServerSetInfo");
    if (pMgr == nullptr) {
        return -1;
    }
    bool bNested = InCallbackOf(iMQTTHandle);
    // Same nesting rule as in Interim_MqttServerSend, but a caller outside the callback waits for
    // the lock instead of giving up after a few tries.
    if (!bNested && !pMgr->ReadLockMember(iMQTTHandle)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_MqttServerSetInfo, LockMember Failed, iMQTTHandle[%d], dwCommand[%d]", iMQTTHandle,
                          (int)dwCommand);
        return -1;
    }
    int iRet = -1;
    CMqttServerSession* pSession = dynamic_cast<CMqttServerSession*>(pMgr->GetMember(iMQTTHandle));
    if (pSession == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "Interim_MqttServerSetInfo, GetMember Failed, iMQTTHandle[%d], dwCommand[%d]", iMQTTHandle,
                          (int)dwCommand);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    } else {
        // The session's result is passed on unchanged, and the last error is not cleared on
        // success here.
        iRet = pSession->SetInfo(dwCommand, pBuf, dwBufLen);
    }
    if (!bNested) {
        pMgr->ReadUnlockMember(iMQTTHandle);
    }
    return iRet;
}

/* ---------------------------------------------------------------- CoreBase_ guards */

int CoreBase_MqttServerCreateListen(INTER_MQTT_LISTEN_PARAM* lpParam)
{
    // The -1 is the guard's fallback and equals the failure value of the Interim_ function, so
    // callers have one value to test. The lambda captures by reference, so it has to run before
    // this function returns.
    int iRet = CoreBase_WhenStarted<int>(-1, [&] { return Interim_MqttServerCreateListen(lpParam); });
    CoreBase_WriteTagLog(1, "CoreBase_MqttServerCreateListen, iRet[%d]", iRet);
    return iRet;
}

BOOL CoreBase_MqttServerDestroyListen(int iMQTTListenHandle)
{
    // FALSE serves both as the guard's fallback and as the Interim_ failure value, so the result
    // alone does not tell the two apart.
    BOOL bRet = CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_MqttServerDestroyListen(iMQTTListenHandle); });
    CoreBase_WriteTagLog(1, "CoreBase_MqttServerDestroyListen, bRet[%d], iMQTTListenHandle[%d]", bRet,
                         iMQTTListenHandle);
    return bRet;
}

BOOL CoreBase_MqttServerClose(int iMQTTHandle)
{
    BOOL bRet = CoreBase_WhenStarted<BOOL>(FALSE, [&] { return Interim_MqttServerClose(iMQTTHandle); });
    CoreBase_WriteTagLog(5, "CoreBase_MqttServerClose, bRet[%d], iMQTTHandle[%d]", bRet, iMQTTHandle);
    return bRet;
}

void CoreBase_MqttServerCloseAll(void)
{
    // The guard works with a value, so the lambda returns a dummy 0 that is dropped. The log line
    // sits inside the lambda and is written only when the guard lets the call through.
    CoreBase_WhenStarted<int>(0, [&] {
        CoreBase_WriteTagLog(1, "CoreBase_MqttServerCloseAll");
        Interim_MqttServerCloseAll();
        return 0;
    });
}

int CoreBase_MqttServerSend(int iMQTTHandle, BYTE byMsgType, BYTE* pData, DWORD dwDataLen, BOOL bRaw)
{
    return CoreBase_WhenStarted<int>(
        -1, [&] { return Interim_MqttServerSend(iMQTTHandle, byMsgType, pData, dwDataLen, bRaw); });
}

BOOL CoreBase_MqttServerSetBuffSize(int iMQTTHandle, DWORD dwSndMult, DWORD dwRcvMult)
{
    return CoreBase_WhenStarted<BOOL>(FALSE,
                                      [&] { return Interim_MqttServerSetBuffSize(iMQTTHandle, dwSndMult, dwRcvMult); });
}

int CoreBase_MqttServerSetInfo(int iMQTTHandle, DWORD dwCommand, void* pBuf, DWORD dwBufLen)
{
    return CoreBase_WhenStarted<int>(-1,
                                     [&] { return Interim_MqttServerSetInfo(iMQTTHandle, dwCommand, pBuf, dwBufLen); });
}
