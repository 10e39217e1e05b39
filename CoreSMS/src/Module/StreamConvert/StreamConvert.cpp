/* The stream-format library's function table, the conversions made with it and their manager. */
#include "StreamConvert.h"

#include "ComInterfaceCoreBase.h"
#include "CoreSMSGlobalCtrl.h"
#include "DependLibLoader.h"
#include "VDL.h"

#include <cstring>
#include <new>

namespace NETTirel {

/* ---------------------------------------------------------------- function table */

CStreamConvertAPI::CStreamConvertAPI()
{
    // A null handle is what LoadStreamConvert takes as "not loaded yet", so the fields must be
    // cleared before its first call.
    Clear();
}

CStreamConvertAPI::~CStreamConvertAPI()
{
    // Only forgets the handle and entries; the library is not unloaded here.
    Clear();
}

void CStreamConvertAPI::Clear()
{
    m_hStreamConvertCom = nullptr;
    m_fnCreate = nullptr;
    m_fnStart = nullptr;
    m_fnInputData = nullptr;
    m_fnRelease = nullptr;
    m_fnStop = nullptr;
    m_fnRegisterOutputDataCallBack = nullptr;
}

// Returns at once when a handle is already held. Otherwise the load and the symbol lookup both run
// under the global control's library mutex.
BOOL CStreamConvertAPI::LoadStreamConvert()
{
    if (m_hStreamConvertCom != nullptr) {
        return TRUE;
    }
    CCoreSMSGlobalCtrl* pCtrl = CCoreSMSGlobalCtrl::GetInstance();
    if (pCtrl == nullptr) {
        return FALSE;
    }
    VDL_Guard lock(pCtrl->StreamConvertLibMutex());
    if (!lock.IsLocked()) {
        return FALSE;
    }
    m_hStreamConvertCom = pCtrl->LoadDependLib(ENUM_DEPEND_LIB_REMUXOR);
    if (m_hStreamConvertCom == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CStreamConvertAPI::LoadStreamConvert, LoadDSo ENUM_DEPEND_LIB_REMUXOR Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_LOAD_REMUX_ERROR);
        return FALSE;
    }
    if (!LoadAPI()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CStreamConvertAPI::LoadStreamConvert, LoadAPI Failed");
        CoreBase_SetLastError(NET_LUM_LOAD_REMUX_ERROR);
        return FALSE;
    }
    return TRUE;
}

// Fails only without a library handle. A symbol that is not found leaves its entry null and the
// load still succeeds; the wrapper for that entry then returns a "no entry" code when it is
// called.
BOOL CStreamConvertAPI::LoadAPI()
{
    if (m_hStreamConvertCom == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CStreamConvertAPI::LoadAPI, m_hStreamConvertCom[%d]", 0);
        CoreBase_SetLastError(NET_LUM_LOAD_REMUX_ERROR);
        return FALSE;
    }
    m_fnCreate = reinterpret_cast<PFN_REMUX_Create>(VDL_GetDsoSym(m_hStreamConvertCom, "REMUX_Create"));
    m_fnStart = reinterpret_cast<PFN_REMUX_Start>(VDL_GetDsoSym(m_hStreamConvertCom, "REMUX_Start"));
    m_fnRegisterOutputDataCallBack = reinterpret_cast<PFN_REMUX_RegisterOutputDataCallBack>(
        VDL_GetDsoSym(m_hStreamConvertCom, "REMUX_RegisterOutputDataCallBack"));
    m_fnInputData = reinterpret_cast<PFN_REMUX_InputData>(VDL_GetDsoSym(m_hStreamConvertCom, "REMUX_InputData"));
    m_fnStop = reinterpret_cast<PFN_REMUX_Stop>(VDL_GetDsoSym(m_hStreamConvertCom, "REMUX_Stop"));
    m_fnRelease = reinterpret_cast<PFN_REMUX_Release>(VDL_GetDsoSym(m_hStreamConvertCom, "REMUX_Release"));
    return TRUE;
}

int CStreamConvertAPI::Create(uint64_t* phHandle, INTER_STREAM_CONVERT_CREATE* pParam)
{
    return m_fnCreate != nullptr ? m_fnCreate(phHandle, pParam) : STREAM_CONVERT_NO_ENTRY;
}

// szFileName may be null: CreateHead passes null when the output is to go to the callback instead
// of a file.
int CStreamConvertAPI::Start(uint64_t hHandle, const char* szFileName)
{
    return m_fnStart != nullptr ? m_fnStart(hHandle, nullptr, szFileName) : STREAM_CONVERT_NO_ENTRY;
}

int CStreamConvertAPI::RegisterOutputDataCallBack(uint64_t hHandle, STREAM_CONVERT_OUTPUT_CB fnOutput, uint32_t dwUser)
{
    return m_fnRegisterOutputDataCallBack != nullptr ? m_fnRegisterOutputDataCallBack(hHandle, fnOutput, dwUser)
                                                     : STREAM_CONVERT_NO_ENTRY;
}

// A missing entry is reported with a code of its own here, unlike the other wrappers, which share
// STREAM_CONVERT_NO_ENTRY.
int CStreamConvertAPI::InputData(uint64_t hHandle, BYTE* pData, uint32_t dwLen)
{
    return m_fnInputData != nullptr ? m_fnInputData(hHandle, 0, pData, dwLen) : STREAM_CONVERT_NO_INPUT_ENTRY;
}

int CStreamConvertAPI::Stop(uint64_t hHandle)
{
    return m_fnStop != nullptr ? m_fnStop(hHandle) : STREAM_CONVERT_NO_ENTRY;
}

int CStreamConvertAPI::Release(uint64_t hHandle)
{
    return m_fnRelease != nullptr ? m_fnRelease(hHandle) : STREAM_CONVERT_NO_ENTRY;
}

/* ---------------------------------------------------------------- one conversion */

CStreamConvert::CStreamConvert() : m_hTranHandle(0), m_fnDataCB(nullptr), m_pUser(nullptr) {}

// Setting the handle to 0 releases nothing in the library, so Stop or Release must have run before
// this point.
CStreamConvert::~CStreamConvert()
{
    m_hTranHandle = 0;
    m_fnDataCB = nullptr;
    m_pUser = nullptr;
}

// Only makes sure that the function table can be had. The library handle is created later by
// CreateHead, which needs the media head for it.
BOOL CStreamConvert::Start(UINT64 qwStartParam)
{
    (void)qwStartParam;
    if (GetStreamConvertAPI() != nullptr) {
        return TRUE;
    }
    // The accessor's reason stands: 85 when the library could not be loaded, else 12.
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CStreamConvert::Start, GetStreamConvertAPI() == NULL", GetIndex());
    return FALSE;
}

// Creates the library handle, starts it and, unless a file is written, registers the output
// callback. Each failing step undoes the ones before it and returns -1. pHead must point to
// INTER_SMS_MEDIA_HEAD_LEN readable bytes, because no length is passed in.
int CStreamConvert::CreateHead(const char* pFileName, BYTE* pHead, DWORD dwTargetType, BOOL bSaveFile)
{
    CStreamConvertAPI* pAPI = GetStreamConvertAPI();
    if (pAPI == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CStreamConvert::CreateHead, GetStreamConvertAPI() == NULL",
                          GetIndex());
        return -1;
    }
    INTER_STREAM_CONVERT_CREATE struCreate;
    // Fields that are not set below reach the library as zero.
    memset(&struCreate, 0, sizeof(struCreate));
    struCreate.pHead = pHead;
    struCreate.dwHeadLen = INTER_SMS_MEDIA_HEAD_LEN;
    struCreate.dwTargetType = dwTargetType;
    // A local receives the handle so that a failed create leaves m_hTranHandle as it was.
    uint64_t hHandle = 0;
    int iRes = pAPI->Create(&hHandle, &struCreate);
    if (iRes != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CStreamConvert::CreateHead, StreamConvertCreate Failed, hRes[%x]",
                          GetIndex(), (unsigned)iRes);
        return -1;
    }
    // Stored before the start because Release, called on the failure paths below, works on the
    // member.
    m_hTranHandle = hHandle;
    // Without bSaveFile the name is dropped even if the caller gave one.
    iRes = pAPI->Start(m_hTranHandle, bSaveFile ? pFileName : nullptr);
    if (iRes != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CStreamConvert::CreateHead, StreamConvertStart Failed, hRes[%x], m_hTranHandle[%d], "
                          "bSaveFile[%d]",
                          GetIndex(), (unsigned)iRes, (int)m_hTranHandle, (int)bSaveFile);
        // The start did not succeed, so the handle is released without a stop.
        Release();
        return -1;
    }
    if (!bSaveFile) {
        // The library hands back a 32-bit user value, too small for a pointer on a 64-bit build.
        // The slot index is passed instead, and OutputDataCallBack turns it back into the
        // converter.
        iRes =
            pAPI->RegisterOutputDataCallBack(m_hTranHandle, &CStreamConvert::OutputDataCallBack, (uint32_t)GetIndex());
        if (iRes != 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CStreamConvert::CreateHead, pStreamConvert_RegisterDataCallBack Failed, hRes[%x], "
                              "m_hTranHandle[%d]",
                              GetIndex(), (unsigned)iRes, (int)m_hTranHandle);
            // The conversion is running by now, so it is stopped before its handle is released.
            pAPI->Stop(m_hTranHandle);
            Release();
            return -1;
        }
    }
    return 0;
}

// Takes no lock, so set it before data is fed. While no callback is set, converted output is
// dropped. pUser is handed back unchanged with each output.
int CStreamConvert::SetDataCallback(SMS_CONVERT_DATA_CB fnDataCB, void* pUser)
{
    m_fnDataCB = fnDataCB;
    m_pUser = pUser;
    return 0;
}

// Returns 0 when the library took the data, and -1 for a missing library table, a converter
// without a handle, unusable arguments or a library error.
int CStreamConvert::InputData(BYTE* pData, int iBufLen)
{
    CStreamConvertAPI* pAPI = GetStreamConvertAPI();
    if (pAPI == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CStreamConvert::InputData, GetStreamConvertAPI() == NULL",
                          GetIndex());
        return -1;
    }
    // The length is cast to unsigned below, where -1 would become 4294967295, so zero and negative
    // lengths are turned away first.
    if (m_hTranHandle == 0 || pData == nullptr || iBufLen <= 0) {
        return -1;
    }
    int iRet = pAPI->InputData(m_hTranHandle, pData, (uint32_t)iBufLen);
    if (iRet == 0) {
        return 0;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "[%d]CStreamConvert::InputData, StreamConvertInputData Failed, iRet[%x], m_hTranHandle[%d], "
                      "iBufLen[%d]",
                      GetIndex(), (unsigned)iRet, (int)m_hTranHandle, iBufLen);
    return -1;
}

// With the table available, a converter that has no handle gives 0, so repeated calls do no harm.
// The table is looked up first, so without it the result is -1 even when there is nothing to
// release.
int CStreamConvert::Release()
{
    CStreamConvertAPI* pAPI = GetStreamConvertAPI();
    if (pAPI == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CStreamConvert::Release, GetStreamConvertAPI() == NULL", GetIndex());
        return -1;
    }
    if (m_hTranHandle == 0) {
        return 0;
    }
    int iRet = pAPI->Release(m_hTranHandle);
    if (iRet != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CStreamConvert::Release, StreamConvertRelease Failed, iRet[%x]",
                          GetIndex(), (unsigned)iRet);
        return -1;
    }
    // Cleared only after the library agreed. After a failure the handle is kept, and a later call
    // tries it again.
    m_hTranHandle = 0;
    return 0;
}

// Returns TRUE in all cases; failures are only logged. A converter whose CreateHead was never
// called, or failed and was cleaned up, has no handle and leaves early.
BOOL CStreamConvert::Stop()
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CStreamConvert::Stop", GetIndex());
    if (m_hTranHandle == 0) {
        return TRUE;
    }
    CStreamConvertAPI* pAPI = GetStreamConvertAPI();
    if (pAPI != nullptr) {
        int iRet = pAPI->Stop(m_hTranHandle);
        if (iRet != 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CStreamConvert::Stop, pStreamConvert_Stop Failed, iRet[%x]",
                              GetIndex(), (unsigned)iRet);
        }
    }
    // Also runs after a failed stop, so that the handle is still given back.
    Release();
    return TRUE;
}

/* Looked up without the slot's lock, which the converter's destruction holds while it stops the library
 * handle (and the library's stop waits for this routine): the converter is alive here because its
 * processor feeds the library under the lock it also destroys the converter under, and the library
 * calls this routine only from inside that feed. */
void CStreamConvert::OutputDataCallBack(void* pOutput, uint32_t dwUser)
{
    CCoreSMSGlobalCtrl* pCtrl = CCoreSMSGlobalCtrl::GetInstance();
    CStreamConvertMgr* pMgr = pCtrl != nullptr ? pCtrl->ExistingStreamConvertMgr() : nullptr;
    // The unsigned comparison also rejects an index of -1, which arrives as 4294967295, and it
    // keeps the cast to int below in range.
    if (pMgr == nullptr || dwUser >= STREAM_CONVERT_MGR_SIZE) {
        return;
    }
    CStreamConvert* pThis = dynamic_cast<CStreamConvert*>(pMgr->GetMember((int)dwUser));
    if (pThis != nullptr && pThis->m_fnDataCB != nullptr) {
        pThis->m_fnDataCB(pOutput, pThis->m_pUser);
    }
}

/* ---------------------------------------------------------------- manager */

CStreamConvertMgr::CStreamConvertMgr() : CMemberMgrBase(STREAM_CONVERT_MGR_SIZE), m_bPoolReady(FALSE)
{
    INTER_MEMPOOL_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    // Pool blocks are sized for exactly this class, so a larger derived converter would not fit in
    // them.
    struParam.dwMaxMemberSize = sizeof(CStreamConvert);
    struParam.dwBucketMemberNum = STREAM_CONVERT_MEMPOOL_BUCKET;
    // The base check is named explicitly because this class's own CheckResource also tests
    // m_bPoolReady, which is still FALSE here and would make the construction fail each time.
    if (!CMemberMgrBase::CheckResource() || !CreateMemoryPool(&struParam)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CStreamConvertMgr::CStreamConvertMgr, CreateMemoryPool Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return;
    }
    m_bPoolReady = TRUE;
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "CStreamConvertMgr::CStreamConvertMgr, CreateMemoryPool SUCC, MemoryPoolIndex[%d]",
                      GetMemPoolIndex());
}

CStreamConvertMgr::~CStreamConvertMgr() {}

// Needs both the pool and the base table. After a failed construction the object still exists, but
// Create and Destroy turn callers away through this check.
BOOL CStreamConvertMgr::CheckResource()
{
    return m_bPoolReady && CMemberMgrBase::CheckResource() ? TRUE : FALSE;
}

Marlo::CMemberBase* CStreamConvertMgr::NewMemoryObject(UINT64 qwCondition)
{
    (void)qwCondition;
    CStreamConvert* pConvert = nullptr;
    try {
        // Memory comes from the pool made in the constructor, so Create checks m_bPoolReady before
        // it allocates a slot.
        pConvert = new (GetMemPoolIndex()) CStreamConvert();
    } catch (const std::exception&) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CStreamConvertMgr::NewMemoryObject, new CStreamConvert exception!!");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    if (pConvert == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CStreamConvertMgr::NewMemoryObject, new CStreamConvert Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pConvert;
}

// Returns the slot index, or -1 on failure. The index is also the value a converter registers with
// the library as its user value.
int CStreamConvertMgr::Create()
{
    if (!CheckResource()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CStreamConvertMgr::Create, CheckResource Failed");
        return -1;
    }
    // Both values are 0 because NewMemoryObject and Start ignore their parameters in this class.
    return AllocIndex2(0, 0);
}

// Must not run while another thread feeds the same converter: OutputDataCallBack uses the object
// without the slot's lock and relies on the caller's own lock to keep the two apart.
BOOL CStreamConvertMgr::Destroy(int iHandle)
{
    if (!CheckResource()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CStreamConvertMgr::Destroy, CheckResource Failed");
        return FALSE;
    }
    if (FreeIndex(iHandle, TRUE)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CStreamConvertMgr::Destroy, SUCC, iHandle[%d]", iHandle);
        return TRUE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CStreamConvertMgr::Destroy, Failed, iHandle[%d]", iHandle);
    return FALSE;
}

} // namespace NETTirel

// Gives null when there is no global control or it has no table to offer, so callers test the
// result each time they fetch it.
NETTirel::CStreamConvertAPI* GetStreamConvertAPI()
{
    NETTirel::CCoreSMSGlobalCtrl* pCtrl = NETTirel::CCoreSMSGlobalCtrl::GetInstance();
    return pCtrl != nullptr ? pCtrl->GetStreamConvertAPI() : nullptr;
}

// Null is possible here for the same reasons and must be tested before a converter is created or
// destroyed through it.
NETTirel::CStreamConvertMgr* GetStreamConvertMgr()
{
    NETTirel::CCoreSMSGlobalCtrl* pCtrl = NETTirel::CCoreSMSGlobalCtrl::GetInstance();
    return pCtrl != nullptr ? pCtrl->GetStreamConvertMgr() : nullptr;
}
