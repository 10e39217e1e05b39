/*
 * Gives the core library its plain function interface, mostly by forwarding to the global control
 * object, the log module, the memory manager and the utility functions. The pool-aware memory
 * calls ask the global control whether pools are in use, on allocation and again on release, so
 * that setting has to stay the same during a block's life. The log printers share one formatting
 * path that filters by level before it formats. The two send functions do real work of their own:
 * they cut a buffer into chunks and count what went out.
 */
#include "ComInterfaceCoreBase.h"

#include "ComInterfaceCoreBase_Start.h"
#include "CoreGlobalCtrlBase.h"
#include "LogModule.h"
#include "MemoryMgr.h"
#include "ThreadPool.h"
#include "Utils.h"
#include "Utils_Assert.h"
#include "ZlibAPI.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

using Marlo::CCoreGlobalCtrlBase;
using Marlo::CoreBase_WhenStarted;

namespace Marlo {

// Returns vsnprintf's result: negative for a format error, and larger than the buffer when the
// text was cut. Taking the array by reference keeps sizeof equal to the real buffer size. args is
// used up afterwards.
int FormatLogText(char (&szBuf)[COREBASE_LOG_TEXT_BUF], const char* szFormat, va_list args)
{
    memset(szBuf, 0, sizeof(szBuf));
    return vsnprintf(szBuf, sizeof(szBuf), szFormat, args);
}

// Adds a line end only to a text of at least two characters that was not cut. The result is
// vsnprintf's count, without the added pair.
int FormatRawLogText(char (&szBuf)[COREBASE_RAW_TEXT_BUF], const char* szFormat, va_list args)
{
    const int iRawRoom = 1022; /* 1021 characters and the terminator */
    memset(szBuf, 0, sizeof(szBuf));
    int n = vsnprintf(szBuf, iRawRoom, szFormat, args);
    // With the longest uncut text, n = 1021, the pair lands on indexes 1021 and 1022, and the zero
    // that memset left at 1023 ends the text. The buffer therefore needs at least 1024 bytes.
    if (n > 1 && n < iRawRoom) {
        szBuf[n] = '\r';
        szBuf[n + 1] = '\n';
    }
    return n;
}

} // namespace Marlo

namespace {
void WriteLogV(int iLevel, const char* szFormat, va_list args)
{
    Marlo::CLogService* pLog = CCoreGlobalCtrlBase::GetLogService();
    // Testing the level first spares filtered lines the cost of formatting.
    if (szFormat == nullptr || !LogModule_CheckLevel(pLog, iLevel)) {
        return;
    }
    char szText[COREBASE_LOG_TEXT_BUF];
    if (Marlo::FormatLogText(szText, szFormat, args) < 0) {
        return;
    }
    // The finished text is passed on even when vsnprintf had to cut it; only a format error drops
    // the line.
    LogModule_WriteLogText(pLog, iLevel, szText);
}
} // namespace

/* ---- start and stop ---- */

BOOL CoreBase_Init(void)
{
    return GetCoreGlobalCtrl()->Init();
}

BOOL CoreBase_Fini(void)
{
    return GetCoreGlobalCtrl()->Fini();
}

BOOL CoreBase_StopTimerThread(void)
{
    GetCoreGlobalCtrl()->StopTimerThread();
    return TRUE;
}

BOOL CoreBase_PrintInitInfo(void)
{
    GetCoreGlobalCtrl()->PrintInitInfo();
    return TRUE;
}

DWORD CoreBase_GetVersion(void)
{
    return CoreBase_WhenStarted<DWORD>(0, [] { return (DWORD)COREBASE_VERSION; });
}

BOOL CoreBase_SetSDKInitCfg(DWORD dwType, const void* pInBuf)
{
    return GetCoreGlobalCtrl()->SetInitConfig((int)dwType, pInBuf);
}

/* ---- last error ---- */

void CoreBase_SetLastError(int iError)
{
    CCoreGlobalCtrlBase::SetLastErrorValue(iError);
}

int CoreBase_GetLastError(void)
{
    return CCoreGlobalCtrlBase::GetLastErrorValue();
}

void CoreBase_SetLastErrorEx(int iValue1, int iValue2)
{
    CCoreGlobalCtrlBase::SetLastErrorExValue(iValue1, iValue2);
}

void CoreBase_GetLastErrorEx(int* piValue1, int* piValue2)
{
    CCoreGlobalCtrlBase::GetLastErrorExValue(piValue1, piValue2);
}

// Read this right after the failing call, since later system calls can overwrite the value.
int CoreBase_GetSysLastError(void)
{
    return Utils_GetSysLastError();
}

/* ---- addresses as text ---- */

BOOL CoreBase_IsIPAddr(const char* szText, int* piFamily)
{
    if (szText == nullptr) {
        return FALSE;
    }
    // Bounded by the longest numeric address text.
    char szAddr[COREBASE_IP_TEXT_MAX + 1] = {0};
    // The array is one byte longer than the copy limit and starts zeroed, so the text is
    // terminated even when strncpy fills its whole limit.
    strncpy(szAddr, szText, COREBASE_IP_TEXT_MAX);
    int iFamily = 0;
    BOOL bRet = Utils_IsIPAddr(szAddr, &iFamily);
    // The family is written only on success; on failure the caller's variable keeps its old value.
    if (bRet && piFamily != nullptr) {
        *piFamily = iFamily;
    }
    return bRet;
}

BOOL CoreBase_CheckIPAddr(const char* szText)
{
    return CoreBase_IsIPAddr(szText, nullptr);
}

DWORD CoreBase_StringToIPv4(const char* szIP)
{
    return Utils_StringToIPv4(szIP);
}

/* ---- memory ---- */

void* CoreBase_NewArray(DWORD dwSize)
{
    // The nothrow form gives null instead of an exception, which matters at a plain function
    // interface. A size of 0 still yields a block that has to be released.
    char* pBlock = new (std::nothrow) char[dwSize];
    if (pBlock == nullptr) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pBlock;
}

void CoreBase_DelArray(void* pBlock)
{
    // delete[] would accept null, but here a null block is reported through Utils_Assert as a
    // caller's mistake.
    if (pBlock == nullptr) {
        Utils_Assert();
        return;
    }
    // The cast restores the char type that CoreBase_NewArray allocated; deleting through void* is
    // undefined. Blocks from the pool or align calls do not belong here.
    delete[] static_cast<char*>(pBlock);
}

void* CoreBase_NewByMemoryPool(int iMemPoolIndex, DWORD dwSize)
{
    // The first argument is the fallback result. The lambda names its return type because one
    // branch yields nullptr and the others a pointer.
    return CoreBase_WhenStarted<void*>(nullptr, [&]() -> void* {
        CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
        // Without pools the index is ignored and the block comes from the system.
        if (!pCtrl->IsUseMemPool()) {
            return Marlo::CMemoryMgr::NewFromSys(dwSize);
        }
        Marlo::CMemoryMgr* pMgr = pCtrl->GetMemoryMgr();
        return pMgr != nullptr ? pMgr->NewMemory(dwSize, iMemPoolIndex) : nullptr;
    });
}

BOOL CoreBase_DelByMemoryPool(void* pBlock)
{
    return CoreBase_WhenStarted<BOOL>(FALSE, [&] {
        CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
        // Must take the same branch as the allocation did, or a system block would be handed to
        // the pool manager or the reverse. The system branch reports TRUE in every case.
        if (!pCtrl->IsUseMemPool()) {
            Marlo::CMemoryMgr::DelFromSys(pBlock);
            return TRUE;
        }
        Marlo::CMemoryMgr* pMgr = pCtrl->GetMemoryMgr();
        return pMgr != nullptr ? pMgr->DelMemory(pBlock) : FALSE;
    });
}

// Returns the index to use with the other pool calls, or -1 when pools are off or there is no
// manager.
int CoreBase_CreateMemoryPool(INTER_MEMPOOL_PARAM* pParam)
{
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    if (!pCtrl->IsUseMemPool()) {
        return -1;
    }
    Marlo::CMemoryMgr* pMgr = pCtrl->GetMemoryMgr();
    return pMgr != nullptr ? pMgr->AllocMemoryPoolByIndex(pParam, nullptr) : -1;
}

BOOL CoreBase_DestroyMemoryPool(int iMemPoolIndex)
{
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    if (!pCtrl->IsUseMemPool()) {
        return FALSE;
    }
    Marlo::CMemoryMgr* pMgr = pCtrl->GetMemoryMgr();
    return pMgr != nullptr ? pMgr->ReleaseMemoryPool(iMemPoolIndex) : FALSE;
}

int CoreBase_GetMemPoolIndex(int iObjectType)
{
    /* Types 0 to 4 and 10 to 26 name the rows of the same number; row 6 is reached otherwise. */
    const BOOL bObjectRow = iObjectType >= 0 && iObjectType <= COREBASE_MEMPOOL_ROW_LINK;
    const BOOL bAlignRow =
        iObjectType >= COREBASE_MEMPOOL_ROW_ALIGN_FIRST && iObjectType <= COREBASE_MEMPOOL_ROW_ALIGN_LAST;
    // A type in the gap between the two ranges, such as 7, gives -1 here and does not reach the
    // table.
    if (!bObjectRow && !bAlignRow) {
        return -1;
    }
    return GetCoreGlobalCtrl()->GetGlobalMemPoolIndex(iObjectType);
}

// Size 0 gives null without setting an error. In system mode the block is zeroed and the reported
// real size equals the request; in pool mode the manager picks from the align pools and reports
// the size itself. pdwRealSize may be null.
void* CoreBase_NewAlignMem(DWORD dwSize, DWORD* pdwRealSize)
{
    if (dwSize == 0) {
        return nullptr;
    }
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    if (!pCtrl->IsUseMemPool()) {
        void* pBlock = Marlo::CMemoryMgr::NewFromSys(dwSize);
        if (pBlock != nullptr) {
            memset(pBlock, 0, dwSize);
            if (pdwRealSize != nullptr) {
                *pdwRealSize = dwSize;
            }
        }
        return pBlock;
    }
    Marlo::CMemoryMgr* pMgr = pCtrl->GetMemoryMgr();
    if (pMgr == nullptr) {
        Utils_Assert();
        return nullptr;
    }
    int aiClassPool[INTER_ALIGNMEM_CLASS_NUM];
    for (int i = 0; i < INTER_ALIGNMEM_CLASS_NUM; ++i) {
        // Size class i uses the table row i places after the first align row: with that row at 10,
        // class 2 takes the pool index from row 12.
        aiClassPool[i] = pCtrl->GetGlobalMemPoolIndex(COREBASE_MEMPOOL_ROW_ALIGN_FIRST + i);
    }
    return pMgr->NewAlignMem(dwSize, pdwRealSize, aiClassPool);
}

void CoreBase_DelAlignMem(const void* pBlock)
{
    if (pBlock == nullptr) {
        Utils_Assert();
        return;
    }
    CCoreGlobalCtrlBase* pCtrl = GetCoreGlobalCtrl();
    // Mirrors the test in CoreBase_NewAlignMem, so that a block goes back to where it came from.
    if (!pCtrl->IsUseMemPool()) {
        Marlo::CMemoryMgr::DelFromSys(const_cast<void*>(pBlock));
        return;
    }
    Marlo::CMemoryMgr* pMgr = pCtrl->GetMemoryMgr();
    if (pMgr == nullptr) {
        Utils_Assert();
        return;
    }
    pMgr->DelAlignMem(pBlock);
}

void* CoreBase_NewWorkItem(DWORD dwLen, BOOL bAlignMem)
{
    return Utils_NewWorkItem(dwLen, bAlignMem);
}

BOOL CoreBase_DelWorkItem(void* pData, BOOL bAlignMem)
{
    return Utils_DelWorkItem(pData, bAlignMem);
}

/* ---- log printers ---- */

void CoreBase_WriteLog(int iLevel, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    WriteLogV(iLevel, szFormat, args);
    va_end(args);
}

// File and line are accepted but dropped, so the output equals that of CoreBase_WriteLog.
void CoreBase_WriteLogWithPos(int iLevel, const char* szFile, int iLine, const char* szFormat, ...)
{
    (void)szFile;
    (void)iLine;
    va_list args;
    va_start(args, szFormat);
    WriteLogV(iLevel, szFormat, args);
    va_end(args);
}

// Takes finished text: percent signs stay literal, and the formatting buffer's size limit does not
// apply.
void CoreBase_WriteLogText(int iLevel, const char* szUnused1, int iUnused2, const char* szText)
{
    (void)szUnused1;
    (void)iUnused2;
    Marlo::CLogService* pLog = CCoreGlobalCtrlBase::GetLogService();
    if (szText != nullptr && LogModule_CheckLevel(pLog, iLevel)) {
        LogModule_WriteLogText(pLog, iLevel, szText);
    }
}

// Raw lines skip the level check and are dropped only for a null format or a format error.
void CoreBase_WriteRawLog(const char* szFormat, ...)
{
    if (szFormat == nullptr) {
        return;
    }
    char szText[COREBASE_RAW_TEXT_BUF];
    va_list args;
    va_start(args, szFormat);
    int n = Marlo::FormatRawLogText(szText, szFormat, args);
    va_end(args);
    if (n >= 0) {
        LogModule_WriteRawText(CCoreGlobalCtrlBase::GetLogService(), szText);
    }
}

void CoreBase_WriteTagLog(int iTag, const char* szFormat, ...)
{
    // The tag is an extra gate: WriteLogV still applies the debug level, so both must let the line
    // through.
    if (!CoreBase_HasLogTag(iTag)) {
        return;
    }
    va_list args;
    va_start(args, szFormat);
    WriteLogV(ENUM_LOG_LEVEL_DBG, szFormat, args);
    va_end(args);
}

/* ---- debug-log tags ---- */

BOOL CoreBase_AddLogTag(int iTag)
{
    return GetCoreGlobalCtrl()->AddLogTag(iTag);
}

BOOL CoreBase_RemoveLogTag(int iTag)
{
    return GetCoreGlobalCtrl()->RemoveLogTag(iTag);
}

BOOL CoreBase_ClearLogTag(void)
{
    return GetCoreGlobalCtrl()->ClearLogTag();
}

BOOL CoreBase_HasLogTag(int iTag)
{
    return GetCoreGlobalCtrl()->HasLogTag(iTag);
}

/* ---- sockets ---- */

int CoreBase_SplittingSendWithTimeout(VDL_SOCKET iSockFd, const char* pBuf, int iBufLen, int iTimeOutMs)
{
    // Returns the bytes sent, which is less than iBufLen when time runs out or a chunk is sent
    // short, or -1 for bad parameters and send errors, even if earlier chunks went out. A timeout
    // of -1 means no limit; 0 or another negative value sends nothing and returns 0.
    if (iSockFd == VDL_INVALID_SOCKET || pBuf == nullptr || iBufLen <= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF,
                          "CoreBase_SplittingSendWithTimeout, Invalid Param, iSockFd[%d], pBuf[0x%X], iBufLen[%d]",
                          iSockFd, (unsigned)(uintptr_t)pBuf, iBufLen);
        return -1;
    }
    const BOOL bNoLimit = iTimeOutMs == -1 ? TRUE : FALSE;
    int iTimeOutLeft = iTimeOutMs;
    int iSentLen = 0;
    int iLeft = iBufLen;
    while (iLeft > 0 && (bNoLimit || iTimeOutLeft > 0)) {
        int iSendOnce = iLeft < COREBASE_SEND_CHUNK_SIZE ? iLeft : COREBASE_SEND_CHUNK_SIZE;
        UINT64 u64Start = VDL_GetTimeTick();
        int iSent = VDL_Sendn(iSockFd, pBuf + iSentLen, iSendOnce, bNoLimit ? -1 : iTimeOutLeft);
        UINT64 u64Cost = VDL_GetTimeTick() - u64Start;
        if (iSent < 0) {
            // Saved before the log call, which could change the system error.
            int iSysError = CoreBase_GetSysLastError();
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "CoreBase_SplittingSendWithTimeout, VDL_Sendn Failed, iSockFd[%d], pBuf[0x%X], iSendOnce[%d], "
                "iTimeOutLeft[%d], syserror[%d]",
                iSockFd, (unsigned)(uintptr_t)pBuf, iSendOnce, iTimeOutLeft, iSysError);
            CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
            return -1;
        }
        if (iSent == 0) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "CoreBase_SplittingSendWithTimeout, VDL_Sendn Failed, iSockFd[%d], pBuf[0x%X], iSendOnce[%d], "
                "iSentLen[%d], iTimeOutLeft[%d], syserror[%d]",
                iSockFd, (unsigned)(uintptr_t)pBuf, iSendOnce, iSentLen, iTimeOutLeft, CoreBase_GetSysLastError());
            return iSentLen;
        }
        iSentLen += iSent;
        // A partly sent chunk ends the loop instead of being retried; the caller sees the short
        // count.
        if (iSent < iSendOnce) {
            break;
        }
        iLeft -= iSent;
        if (!bNoLimit) {
            // The timeout covers the whole buffer, not each chunk: with 1000 at the start and a
            // chunk that costs 300, the next one gets 700. Comparing before subtracting keeps the
            // rest from going below 0 and the cast within int range.
            iTimeOutLeft = u64Cost >= (UINT64)iTimeOutLeft ? 0 : iTimeOutLeft - (int)u64Cost;
        }
    }
    return iSentLen;
}

// The untimed variant: unlike the one above, it goes on after a short chunk from the new offset,
// and stops early only when VDL_Sendn returns 0 or an error.
int CoreBase_SplittingSend(VDL_SOCKET iSockFd, const void* pBuf, int iLen)
{
    if (iSockFd == VDL_INVALID_SOCKET || pBuf == nullptr || iLen <= 0) {
        return -1;
    }
    const char* pData = static_cast<const char*>(pBuf);
    int iSentLen = 0;
    while (iSentLen < iLen) {
        int iOnce = iLen - iSentLen < COREBASE_SEND_CHUNK_SIZE ? iLen - iSentLen : COREBASE_SEND_CHUNK_SIZE;
        int iSent = VDL_Sendn(iSockFd, pData + iSentLen, iOnce, -1);
        if (iSent < 0) {
            CoreBase_SetLastError(NET_LUM_NETWORK_SEND_ERROR);
            return -1;
        }
        if (iSent == 0) {
            break;
        }
        iSentLen += iSent;
    }
    return iSentLen;
}
