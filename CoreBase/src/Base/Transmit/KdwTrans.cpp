/* The KDW library's function table, its loading under the core's KDW library lock, and the wrapper of
 * one KDW instance. */
#include "KdwTrans.h"

#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Start.h"
#include "CoreGlobalCtrlBase.h"
#include "DependLibLoader.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <ctype.h>
#include <exception>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace Marlo {

namespace {

/* Zeroed before anything runs (static storage), filled once. */
CKdwAPI g_struKdwAPI;
// Stored as soon as the library is open and before the table is filled. LoadKdwLib reuses a stored
// handle instead of opening the library again.
std::atomic<void*> g_hKdwCom{nullptr};
// Nonzero once LoadAPI has run over the table. It does not promise that each entry was found,
// which is why the forwarders still test their pointers.
std::atomic<int> g_bKdwLoaded{0};

/* The block handed to KDW_SetParam. */
struct KDW_PARAM_BLOCK {
    // The fields are written by byte offset in StartKdwService. The last one is 4 bytes at offset
    // 172, so the block must hold at least 176 bytes.
    BYTE by[KDW_TRANS_PARAM_LEN];
};

// Serializes loading the library with creating and destroying wrappers. CoreBase_CreateKdwTrans
// holds it while calling CreateKdwTrans, which locks it again on the same thread, so this mutex
// has to let its holder re-enter.
VDL_Mutex* KdwLibLock()
{
    return GetCoreGlobalCtrl()->CoreMutex(ENUM_CORE_MUTEX_KDW_LIB);
}

void* Resolve(void* hKdwCom, const char* szName)
{
    return VDL_GetDsoSym(hKdwCom, szName);
}

} // namespace

CKdwAPI* GetKdwAPI()
{
    return &g_struKdwAPI;
}

// Fills the one global table, whichever object it is called through. Single symbols are not
// checked: TRUE means only that the handle was not null, and a missing entry point shows up later
// as a -1 from its forwarder.
BOOL CKdwAPI::LoadAPI(void* hKdwCom)
{
    CKdwAPI* pAPI = GetKdwAPI();
    if (hKdwCom == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwAPI::LoadAPI, hKdwCom == VDL_INVALID_HANDLE");
        CoreBase_SetLastError(NET_LUM_KDW_API_ERROR);
        return FALSE;
    }
    pAPI->pKdw_Create = reinterpret_cast<PFN_KDW_CREATE>(Resolve(hKdwCom, "KDW_Create"));
    pAPI->pKdw_Destroy = reinterpret_cast<PFN_KDW_HANDLE>(Resolve(hKdwCom, "KDW_Destroy"));
    pAPI->pKdw_Start = reinterpret_cast<PFN_KDW_HANDLE>(Resolve(hKdwCom, "KDW_Start"));
    pAPI->pKdw_Stop = reinterpret_cast<PFN_KDW_HANDLE>(Resolve(hKdwCom, "KDW_Stop"));
    pAPI->pKdw_RegisterDataCallBack = reinterpret_cast<PFN_KDW_REGISTER>(Resolve(hKdwCom, "KDW_RegisterDataCallBack"));
    pAPI->pKdw_InputData = reinterpret_cast<PFN_KDW_INPUT>(Resolve(hKdwCom, "KDW_InputData"));
    pAPI->pKdw_InputRawData = reinterpret_cast<PFN_KDW_INPUT_RAW>(Resolve(hKdwCom, "KDW_InputRawData"));
    pAPI->pKdw_SetParam = reinterpret_cast<PFN_KDW_SET_PARAM>(Resolve(hKdwCom, "KDW_SetParam"));
    pAPI->pKdw_GetStat = reinterpret_cast<PFN_KDW_GET_STAT>(Resolve(hKdwCom, "KDW_GetStat"));
    pAPI->pKdw_SetNotifyParam = reinterpret_cast<PFN_KDW_SET_PARAM>(Resolve(hKdwCom, "KDW_SetNotifyParam"));
    pAPI->pKdw_GetVersion = reinterpret_cast<PFN_KDW_VERSION>(Resolve(hKdwCom, "KDW_GetVersion"));
    return TRUE;
}

// Translates a KDW result into a core error code. Results 0x80000001 to 0x80000005 become offsets
// from the base, so 0x80000003 gives NET_LUM_KDW_ERROR_BASE + 3. A -1, which the forwarders also
// use for an unresolved entry point, becomes the load error. Other values, 0 included, pass
// through unchanged.
int KdwResultToError(int iKdwRet)
{
    // The unsigned copy makes the range test work: as an int these codes are negative, and -1
    // reads as 0xFFFFFFFF, well above the range.
    DWORD dwRet = (DWORD)iKdwRet;
    if (dwRet >= 0x80000001u && dwRet <= 0x80000005u) {
        return NET_LUM_KDW_ERROR_BASE + (int)(dwRet - 0x80000000u);
    }
    if (iKdwRet == -1) {
        return NET_LUM_LOAD_KDW_ERROR;
    }
    return iKdwRet;
}

namespace {
/* The forwarders: an entry point that was not resolved answers -1 without being called. */
int FwdCreate(int iType)
{
    // The -1 for a missing entry point equals the wrapper's "no instance" value, so
    // StartKdwService needs a single test for both failures.
    return g_struKdwAPI.pKdw_Create != nullptr ? g_struKdwAPI.pKdw_Create(iType) : -1;
}
// Start, Stop and Destroy share one signature, so the caller passes the table entry to use.
int FwdHandle(PFN_KDW_HANDLE fn, int iHandle)
{
    return fn != nullptr ? fn(iHandle) : -1;
}
int FwdRegister(int iHandle, KDW_DATA_CB fnCallBack, void* pUser)
{
    PFN_KDW_REGISTER fn = g_struKdwAPI.pKdw_RegisterDataCallBack;
    return fn != nullptr ? fn(iHandle, fnCallBack, pUser) : -1;
}
// Serves both KDW_SetParam and KDW_SetNotifyParam, which take the same arguments.
int FwdSetParam(PFN_KDW_SET_PARAM fn, int iHandle, void* pParam)
{
    return fn != nullptr ? fn(iHandle, pParam) : -1;
}
// Takes no instance handle, so the version can be asked as soon as the library is loaded.
int FwdVersion(char* szVersion, int iLen)
{
    PFN_KDW_VERSION fn = g_struKdwAPI.pKdw_GetVersion;
    return fn != nullptr ? fn(szVersion, iLen) : -1;
}
} // namespace

// -1 marks "no instance". Zero is not treated as empty, so a handle of 0 returned by KDW_Create
// counts as a live one.
CKdwTrans::CKdwTrans() : m_iKdwHandle(-1), m_bStarted(FALSE) {}

// Last chance to give the instance back, for an owner that never called StopKdwService or whose
// call failed. Results are ignored here: unlike StopKdwService, it goes on to destroy the instance
// even when the stop is refused.
CKdwTrans::~CKdwTrans()
{
    if (m_iKdwHandle != -1) {
        if (m_bStarted) {
            FwdHandle(g_struKdwAPI.pKdw_Stop, m_iKdwHandle);
            m_bStarted = FALSE;
        }
        FwdHandle(g_struKdwAPI.pKdw_Destroy, m_iKdwHandle);
        m_iKdwHandle = -1;
    }
}

// Must run under the KDW library lock, as CreateKdwTrans does, because the checks and stores below
// are separate steps. Later calls return at the flag, so the library is opened and resolved once.
BOOL CKdwTrans::LoadKdwLib()
{
    if (g_bKdwLoaded.load() != 0) {
        return TRUE;
    }
    void* hKdwCom = g_hKdwCom.load();
    if (hKdwCom == nullptr) {
        hKdwCom = GetCoreGlobalCtrl()->LoadDependLib(ENUM_DEPEND_LIB_KDW);
        if (hKdwCom == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwTrans::LoadKdwLib, LoadDSo BASE_DLL_KDW Failed, syserror[%d]",
                              CoreBase_GetSysLastError());
            CoreBase_SetLastError(NET_LUM_LOAD_KDW_ERROR);
            return FALSE;
        }
        g_hKdwCom.store(hKdwCom);
    }
    if (!CKdwAPI::LoadAPI(hKdwCom)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwTrans::LoadKdwLib, LoadAPI Failed");
    }
    // Set after LoadAPI, so the early return at the top cannot skip a table that is still being
    // filled.
    g_bKdwLoaded.store(1);
    return TRUE;
}

// Makes no KDW instance in spite of its name: it only ensures, under the lock, that the library is
// loaded. The instance itself comes from KDW_Create in StartKdwService.
BOOL CKdwTrans::CreateKdwTrans()
{
    VDL_Guard guard(KdwLibLock());
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwTrans::CreateKdwTrans, KdwLibLock Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    if (!LoadKdwLib()) {
        CoreBase_SetLastError(NET_LUM_LOAD_KDW_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Takes the instance through create, parameters, callback and start, in that order. Call it on a
// wrapper that holds no instance, because the new handle replaces m_iKdwHandle. When a step after
// the create fails, the handle is kept, and StopKdwService or the destructor destroys the
// instance.
BOOL CKdwTrans::StartKdwService(int iCreateType, DWORD dwQosType, KDW_DATA_CB fnDataCB, void* pUser, const char* szSDP)
{
    m_iKdwHandle = FwdCreate(iCreateType);
    if (m_iKdwHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwInterface::StartKdwService, pKdw_Create Failed, m_iKdwHandle[%d]",
                          m_iKdwHandle);
        CoreBase_SetLastError(NET_LUM_LOAD_KDW_ERROR);
        return FALSE;
    }
    // Bytes that are not written below stay zero, so the library sees a defined value in each
    // field.
    KDW_PARAM_BLOCK struParam;
    memset(&struParam, 0, sizeof(struParam));
    const DWORD dwOne = 1;
    memcpy(struParam.by + 4, &dwQosType, 4);
    memcpy(struParam.by + 8, &dwOne, 4);
    memcpy(struParam.by + 16, &dwOne, 4);
    // Copies the pointer itself, not the text: with 8-byte pointers it fills offsets 24 to 31. The
    // SDP string must therefore stay valid at least until KDW_SetParam returns.
    memcpy(struParam.by + 24, &szSDP, sizeof(szSDP));
    memcpy(struParam.by + 172, &dwOne, 4);
    int iKdwRet = FwdSetParam(g_struKdwAPI.pKdw_SetParam, m_iKdwHandle, &struParam);
    // Refused parameters are logged and the start goes on, while a failed registration or start
    // below ends it.
    if (iKdwRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CKdwInterface::StartKdwService, pKdw_SetParam Failed, m_iKdwHandle[%d], iKdwRet[%d]",
                          m_iKdwHandle, iKdwRet);
    }
    // Registered before the start, so that data produced from the first moment on already has a
    // receiver.
    iKdwRet = FwdRegister(m_iKdwHandle, fnDataCB, pUser);
    if (iKdwRet != 0) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "CKdwInterface::StartKdwService, pKdw_RegisterDataCallBack Failed, m_iKdwHandle[%d], iKdwRet[%d]",
            m_iKdwHandle, iKdwRet);
        CoreBase_SetLastError(KdwResultToError(iKdwRet));
        return FALSE;
    }
    iKdwRet = FwdHandle(g_struKdwAPI.pKdw_Start, m_iKdwHandle);
    if (iKdwRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CKdwInterface::StartKdwService, pKdw_Start Failed, m_iKdwHandle[%d], iKdwRet[%d]",
                          m_iKdwHandle, iKdwRet);
        CoreBase_SetLastError(KdwResultToError(iKdwRet));
        return FALSE;
    }
    // Set only after a successful start, so that neither StopKdwService nor the destructor stops
    // an instance that never ran.
    m_bStarted = TRUE;
    return TRUE;
}

// Stops and then destroys the instance, and can be called again after a failure. If the stop
// fails, nothing has changed. If only the destroy fails, m_bStarted is already FALSE, so the next
// call skips the stop and retries the destroy alone.
BOOL CKdwTrans::StopKdwService()
{
    if (m_iKdwHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwInterface::StopKdwService, Invalid m_iKdwHandle[%d]", m_iKdwHandle);
        // Keeps an error that an earlier call left behind, such as the reason why the start
        // failed, and reports the wrong order only when there is none.
        if (CoreBase_GetLastError() == NET_LUM_NOERROR) {
            CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        }
        return FALSE;
    }
    if (m_bStarted) {
        int iKdwRet = FwdHandle(g_struKdwAPI.pKdw_Stop, m_iKdwHandle);
        if (iKdwRet != 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CKdwInterface::StopKdwService, pKdw_Stop Failed, m_iKdwHandle[%d], iKdwRet[%d]",
                              m_iKdwHandle, iKdwRet);
            CoreBase_SetLastError(KdwResultToError(iKdwRet));
            return FALSE;
        }
        m_bStarted = FALSE;
    }
    int iKdwRet = FwdHandle(g_struKdwAPI.pKdw_Destroy, m_iKdwHandle);
    if (iKdwRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CKdwInterface::StopKdwService, pKdw_Destroy Failed, m_iKdwHandle[%d], iKdwRet[%d]",
                          m_iKdwHandle, iKdwRet);
        CoreBase_SetLastError(KdwResultToError(iKdwRet));
        return FALSE;
    }
    m_iKdwHandle = -1;
    return TRUE;
}

// A refusal by the library comes back as a bare FALSE, with no log and no last error, unlike in
// the other calls on the instance. Only a missing instance sets the last error here.
BOOL CKdwTrans::InputData(int iDataType, BYTE* pData, DWORD dwDataLen)
{
    if (m_iKdwHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwInterface::InputData, Invalid m_iKdwHandle[%d]", m_iKdwHandle);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    PFN_KDW_INPUT fn = g_struKdwAPI.pKdw_InputData;
    return (fn != nullptr ? fn(m_iKdwHandle, iDataType, pData, dwDataLen) : -1) == 0 ? TRUE : FALSE;
}

// Passes one packet with its parameter block to the library. lpPackParam must point to at least
// KDW_TRANS_PACK_PARAM_LEN readable bytes, since that many are copied whatever the caller's
// structure holds.
BOOL CKdwTrans::InputRawData(void* lpPackParam, BYTE* pData, DWORD dwDataLen)
{
    if (lpPackParam == nullptr || pData == nullptr || dwDataLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CKdwInterface::InputRawData, Invalid Param, lpPackParam[0x%X], pData[0x%X]",
                          (unsigned)(uintptr_t)lpPackParam, (unsigned)(uintptr_t)pData);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (m_iKdwHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwInterface::InputRawData, Invalid m_iKdwHandle[%d]", m_iKdwHandle);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    // The library works on a local copy, so whatever it writes into the block does not reach the
    // caller.
    BYTE byPack[KDW_TRANS_PACK_PARAM_LEN];
    memcpy(byPack, lpPackParam, sizeof(byPack));
    // The library takes the data as a pointer and length pair. The pair lives on this stack frame,
    // and the packet bytes it points to are the caller's own, not a copy.
    struct {
        BYTE* pData;
        DWORD dwDataLen;
    } struPair = {pData, dwDataLen};
    PFN_KDW_INPUT_RAW fn = g_struKdwAPI.pKdw_InputRawData;
    int iKdwRet = fn != nullptr ? fn(m_iKdwHandle, byPack, &struPair) : -1;
    if (iKdwRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CKdwInterface::InputRawData, pKdw_InputRawData Failed, m_iKdwHandle[%d], iKdwRet[%d]",
                          m_iKdwHandle, iKdwRet);
        CoreBase_SetLastError(KdwResultToError(iKdwRet));
        return FALSE;
    }
    return TRUE;
}

BOOL CKdwTrans::GetState(int iStatType, void* pStat)
{
    if (m_iKdwHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwInterface::GetState, Invalid m_iKdwHandle[%d]", m_iKdwHandle);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    PFN_KDW_GET_STAT fn = g_struKdwAPI.pKdw_GetStat;
    // An unresolved KDW_GetStat reads as -1 here, so the caller gets the load error through
    // KdwResultToError.
    int iKdwRet = fn != nullptr ? fn(m_iKdwHandle, iStatType, pStat) : -1;
    if (iKdwRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CKdwInterface::GetState, pKdw_GetStat Failed, m_iKdwHandle[%d], iKdwRet[%d]", m_iKdwHandle,
                          iKdwRet);
        CoreBase_SetLastError(KdwResultToError(iKdwRet));
        return FALSE;
    }
    return TRUE;
}

// Needs an existing instance, so it can only follow the create step of StartKdwService.
BOOL CKdwTrans::SetNotifyParam(void* pNotifyParam)
{
    if (m_iKdwHandle == -1) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwInterface::SetNotifyParam, Invalid m_iKdwHandle[%d]", m_iKdwHandle);
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    int iKdwRet = FwdSetParam(g_struKdwAPI.pKdw_SetNotifyParam, m_iKdwHandle, pNotifyParam);
    if (iKdwRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CKdwInterface::SetNotifyParam, pKdw_SetNotifyParam Failed, m_iKdwHandle[%d], iKdwRet[%d]",
                          m_iKdwHandle, iKdwRet);
        CoreBase_SetLastError(KdwResultToError(iKdwRet));
        return FALSE;
    }
    return TRUE;
}

BOOL CKdwTrans::ParseVersionText(const char* szText, BYTE* pVersion)
{
    const char* pV = szText;
    while (*pV != '\0' && tolower((unsigned char)*pV) != 'v') {
        ++pV;
    }
    if (*pV == '\0') {
        return FALSE;
    }
    memset(pVersion, 0, 4);
    // Presets the fourth number for texts that carry only three. A fourth number in the text
    // overwrites it in the loop.
    pVersion[3] = strncasecmp(pV, "V1.3.0", strlen("V1.3.0")) == 0 ? 0 : 3;
    const char* pCur = pV + 1;
    for (int iNumber = 0; iNumber < 4; ++iNumber) {
        const char* pDot = strchr(pCur, '.');
        const char* pBuild = strstr(pCur, " build");
        // A dot counts only before " build". In "V1.3.2 build 2.5" the 2 therefore ends at "
        // build", and the dot inside the build text is not taken for a separator.
        bool bDot = pDot != nullptr && (pBuild == nullptr || pDot < pBuild);
        const char* pEnd = bDot ? pDot : pBuild;
        if (pEnd == nullptr) {
            /* the last number of the version, with nothing behind it */
            pEnd = pCur;
            while (isdigit((unsigned char)*pEnd)) {
                ++pEnd;
            }
            // No digit stands here, so the remaining numbers keep their zero or preset value.
            if (pEnd == pCur) {
                break;
            }
        }
        char szNumber[4] = {0};
        // At most three digits fit beside the terminator, so "1234" is read as 123. The cast then
        // keeps the low byte: 300 becomes 44.
        size_t nLen = (size_t)(pEnd - pCur) < 3 ? (size_t)(pEnd - pCur) : 3;
        memcpy(szNumber, pCur, nLen);
        pVersion[iNumber] = (BYTE)atoi(szNumber);
        if (!bDot) {
            break;
        }
        pCur = pEnd + 1;
    }
    return TRUE;
}

// Works without an instance, because the library's version call takes no handle; m_iKdwHandle
// appears only in the logs.
BOOL CKdwTrans::GetVersion(BYTE* pVersion)
{
    if (pVersion == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwInterface::GetVersion, pVersion is NULL");
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    char szVersion[KDW_TRANS_VERSION_LEN] = {0};
    // Offering one byte less than the zeroed buffer holds keeps a terminator at the end even when
    // the library fills the whole length.
    int iKdwRet = FwdVersion(szVersion, sizeof(szVersion) - 1);
    if (iKdwRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CKdwInterface::GetVersion, pKdw_GetVersion Failed, m_iKdwHandle[%d], iKdwRet[%d]",
                          m_iKdwHandle, iKdwRet);
        CoreBase_SetLastError(KdwResultToError(iKdwRet));
        return FALSE;
    }
    // Parsed into a local array first, so a failure leaves the caller's four bytes as they were.
    BYTE byVersion[4];
    if (!ParseVersionText(szVersion, byVersion)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CKdwInterface::GetVersion, No v, m_iKdwHandle[%d]", m_iKdwHandle);
        return FALSE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "CKdwInterface::GetVersion, szKdwVersion[%s]", szVersion);
    memcpy(pVersion, byVersion, 4);
    return TRUE;
}

} // namespace Marlo

using Marlo::CKdwTrans;
using Marlo::CKdwTransInterface;

// Loads the library if needed and returns an idle wrapper; the KDW instance follows in
// StartKdwService. The caller owns the result and gives it back through CoreBase_DestroyKdwTrans.
CKdwTransInterface* CoreBase_CreateKdwTrans()
{
    return Marlo::CoreBase_WhenStarted<CKdwTransInterface*>(nullptr, []() -> CKdwTransInterface* {
        VDL_Guard guard(Marlo::KdwLibLock());
        if (!guard.IsLocked()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_CreateKdwTrans, KdwLibLock Failed 1, syserror[%d]",
                              CoreBase_GetSysLastError());
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return nullptr;
        }
        if (!CKdwTrans::CreateKdwTrans()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_CreateKdwTrans, CreateKdwTrans Failed");
            return nullptr;
        }
        CKdwTrans* pKdwTrans = nullptr;
        try {
            // A failed allocation throws, and it is turned into a null pointer here so that the
            // caller sees an error code and not an exception.
            pKdwTrans = new CKdwTrans();
        } catch (const std::exception&) {
            pKdwTrans = nullptr;
        }
        if (pKdwTrans == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_CreateKdwTrans, New pKdwTrans Failed, size[%d]",
                              (int)sizeof(CKdwTrans));
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
            return nullptr;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CoreBase_CreateKdwTrans, SUCC, pKdwTrans[0x%X]",
                          (unsigned)(uintptr_t)pKdwTrans);
        char szVersion[KDW_TRANS_VERSION_LEN] = {0};
        // Only for the log: a version that cannot be read does not fail the creation.
        if (Marlo::FwdVersion(szVersion, sizeof(szVersion) - 1) == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CKdwAPI::LoadAPI,KdwVersion[%s]", szVersion);
        }
        return pKdwTrans;
    });
}

void CoreBase_DestroyKdwTrans(CKdwTransInterface* pKdwTrans)
{
    VDL_Guard guard(Marlo::KdwLibLock());
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_DestroyKdwTrans, KdwLibLock Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    // The cast gives null both for a null argument and for an object of another class behind the
    // interface; in both cases nothing is freed.
    CKdwTrans* pTrans = dynamic_cast<CKdwTrans*>(pKdwTrans);
    if (pTrans == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CoreBase_DestroyKdwTrans, pKdwTrans == NULL");
        return;
    }
    /* a wrapper is freed even when the lock is closed: the last stop has no one else to free it */
    delete pTrans;
}
