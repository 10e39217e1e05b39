/*
 * Runs one server through its start and stop sequence and keeps the address and start time that go
 * with it. Start and Stop check the resources, move the status and leave the real work to
 * StartServer and StopServer. A subclass has to supply SetServerStatus, since the version here
 * just asserts and returns FALSE. The start time has a lock of its own, because it may be read
 * while Start writes it. A shared atomic counter hands out generation numbers.
 */
#include "BaseServer.h"

#include "ComInterfaceCoreBase.h"
#include "PubLocalTime.h"

#include <string.h>

namespace {
std::atomic<DWORD> g_dwGeneration{0};
} // namespace

DWORD SMS_NextGeneration()
{
    // The caller keeps the value its own increment returned, so two threads do not share a number
    // until the counter has wrapped. At 0xFFFFFFFF the increment gives 0, and the second one gives
    // 1.
    DWORD dwGeneration = ++g_dwGeneration;
    if (dwGeneration == 0) {
        /* 0 means "not started": skip it when the counter wraps */
        dwGeneration = ++g_dwGeneration;
    }
    return dwGeneration;
}

DWORD SMS_CurrentGeneration()
{
    return g_dwGeneration.load();
}

namespace NETTirel {

CBaseServer::CBaseServer() : m_iListenServerHandle(-1), m_dwGeneration(0)
{
    memset(&m_struAddr, 0, sizeof(m_struAddr));
    memset(m_szStartTime, 0, sizeof(m_szStartTime));
}

CBaseServer::~CBaseServer() {}

BOOL CBaseServer::Start(UINT64 qwStartParam)
{
    (void)qwStartParam;
    if (!CheckResource()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CBaseServer::Start, CheckResource Failed", GetIndex());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    /* callbacks that come while the server link starts already find the server running */
    SetServerStatus(SMS_SERVER_STATUS_RUNNING);
    if (StartServer()) {
        {
            VDL_Guard guard(&m_csStartTime);
            PUB_GetLocalTimeString(m_szStartTime, INTER_SMS_START_TIME_LEN - 1);
        }
        TakeGeneration();
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CBaseServer::Start, SUCC", GetIndex());
        return TRUE;
    }
    // Takes back the RUNNING that was set before StartServer, so a failed start does not leave the
    // server marked as running.
    SetServerStatus(SMS_SERVER_STATUS_STOPPED);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CBaseServer::Start, StartServer Failed", GetIndex());
    CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
    return FALSE;
}

BOOL CBaseServer::Stop()
{
    if (!CheckResource()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CBaseServer::Stop, CheckResource Failed", GetIndex());
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    SetServerStatus(SMS_SERVER_STATUS_STOPPING);
    if (!StopServer()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CBaseServer::Stop, StopServer Failed", GetIndex());
    }
    // Reached even when StopServer failed: that is logged, and Stop still returns TRUE.
    SetServerStatus(SMS_SERVER_STATUS_STOPPED);
    return TRUE;
}

// The buffer must hold INTER_SMS_START_TIME_LEN bytes, because the whole field is copied however
// short the text is.
void CBaseServer::GetStartTime(char* szStartTime)
{
    if (szStartTime == nullptr) {
        return;
    }
    VDL_Guard guard(&m_csStartTime);
    memcpy(szStartTime, m_szStartTime, INTER_SMS_START_TIME_LEN);
    szStartTime[INTER_SMS_START_TIME_LEN - 1] = '\0';
}

// Port and link type must both match before the IP texts are compared. Then equal texts collide,
// and so does the wildcard text on either side with whatever the other side holds.
BOOL CBaseServer::IsSameAddress(const INTER_SMS_SERVER_ADDR* pAddr)
{
    if (pAddr == nullptr) {
        return FALSE;
    }
    if (pAddr->wPort != m_struAddr.wPort || pAddr->dwLinkType != m_struAddr.dwLinkType) {
        return FALSE;
    }
    /* texts, not addresses: two spellings of one address do not collide */
    const char* szAny = "0.0.0.0";
    return strncmp(pAddr->szIP, m_struAddr.szIP, sizeof(m_struAddr.szIP)) == 0 ||
                   strncmp(pAddr->szIP, szAny, sizeof(pAddr->szIP)) == 0 ||
                   strncmp(m_struAddr.szIP, szAny, sizeof(m_struAddr.szIP)) == 0
               ? TRUE
               : FALSE;
}

BOOL CBaseServer::SetServerStatus(DWORD dwStatus)
{
    (void)dwStatus;
    CoreBase_Assert();
    return FALSE;
}

void CBaseServer::SetAddress(const INTER_SMS_SERVER_ADDR* pAddr)
{
    if (pAddr == nullptr) {
        return;
    }
    memcpy(&m_struAddr, pAddr, sizeof(m_struAddr));
    m_struAddr.szIP[sizeof(m_struAddr.szIP) - 1] = '\0';
}

void CBaseServer::GetServerAddr(INTER_SMS_SERVER_ADDR* pAddr)
{
    if (pAddr != nullptr) {
        memcpy(pAddr, &m_struAddr, sizeof(*pAddr));
    }
}

} // namespace NETTirel
