/* The model-buffer library binding. Load, Unload, ParseModel, the merge loop and the export hold the
 * binding's mutex for their whole run; the conversion calls take no lock but count themselves in, and
 * Unload waits until none is in flight before it clears the entries. Entries and the model context are
 * atomics because conversions read them beside those locked writers. */
#include "CoreZEPABufferApi.h"

#include "ComInterfaceCoreBase.h"
#include "DependLibLoader.h"

#include <stddef.h>
#include <string.h>

// These records are handed to the library by address, so both sides must agree on every size and
// offset. A field added, removed or reordered stops the build here instead of making the library
// read or write the wrong bytes at run time.
static_assert(sizeof(ZEPABUF_LOG_INFO) == 24, "log record");
static_assert(sizeof(ZEPABUF_MERGE_PARAM) == 280 && offsetof(ZEPABUF_MERGE_PARAM, pConflictData) == 16, "merge record");
static_assert(sizeof(ZEPABUF_EXPORT_PARAM) == 104 && offsetof(ZEPABUF_EXPORT_PARAM, dwBufferSize) == 16 &&
                  offsetof(ZEPABUF_EXPORT_PARAM, bFinished) == 36 && offsetof(ZEPABUF_EXPORT_PARAM, bStop) == 37,
              "export record");

// Minimum gap between two ParseModel error lines: TakeLogTurn refuses a line until more than 30000
// ms have passed since the last one it let through.
#define ZEPABUF_LOG_INTERVAL_MS 30000u
#define ZEPABUF_MERGE_RETRY_MS 100u

namespace NETTirel {

// The entry pointers are missing from the initialiser list, and a default-constructed atomic has
// no dependable value before C++20. The ClearEntries call in the body gives them their first
// value, so the null tests elsewhere can be relied on before Load has run.
CCoreZEPABufferApi::CCoreZEPABufferApi()
    : m_bInit(TRUE), m_ZEPABufferContext(nullptr), m_hLib(nullptr), m_dwLastLogTick(0), m_bStop(FALSE),
      m_bModelLoaded(FALSE), m_iCallsInFlight(0), m_bUnbinding(false), m_dwMergeRetryMs(ZEPABUF_MERGE_RETRY_MS)
{
    ClearEntries();
}

// Takes no lock and does not wait for calls in flight, so every other thread must be finished with
// the object before it is destroyed. The context is freed before ClearEntries, because the free
// function is itself one of the entries.
CCoreZEPABufferApi::~CCoreZEPABufferApi()
{
    // The model belongs to the library: give it back rather than lose it with the binding.
    void* pContext = m_ZEPABufferContext.exchange(nullptr);
    FN_CONTEXT fnFree = m_fnZEPABufferContextFree.load();
    if (pContext != nullptr && fnFree != nullptr) {
        fnFree(pContext);
    }
    ClearEntries();
    m_hLib = nullptr;
}

// Puts the binding back to its unbound state but leaves m_hLib alone. Load depends on that after a
// partial bind: the handle stays, and the next Load only looks the symbols up again.
void CCoreZEPABufferApi::ClearEntries()
{
    m_fnZEPABufferLoadModel.store(nullptr);
    m_fnZEPABufferTopicToSerialize.store(nullptr);
    m_fnZEPABufferSerializeToTopic.store(nullptr);
    m_fnZEPABufferJsonToSerialize.store(nullptr);
    m_fnZEPABufferSerializeToJson.store(nullptr);
    m_fnZEPABufferSetLogInfo.store(nullptr);
    m_fnZEPABufferContextFree.store(nullptr);
    m_fnZEPABufferFree.store(nullptr);
    m_fnZEPABufferMergeModel.store(nullptr);
    m_fnZEPABufferDeleteModelConflictProperty.store(nullptr);
    m_fnZEPABufferExportModelData.store(nullptr);
}

// Tick 0 is reserved for "nothing logged yet", which lets the first message through at once. The
// unsigned subtraction survives a wrap of the tick counter: with last = 0xFFFFFFF0 and now = 0x10
// the difference is 0x20, so 32 ms have passed and the line is held back.
BOOL CCoreZEPABufferApi::TakeLogTurn()
{
    const DWORD dwNow = (DWORD)VDL_GetTimeTick();
    const DWORD dwLast = m_dwLastLogTick.load();
    if (dwLast != 0 && dwNow - dwLast <= ZEPABUF_LOG_INTERVAL_MS) {
        return FALSE;
    }
    // A real tick of 0 is stored as 1; stored as 0 it would read as "never logged" and let the
    // next message through straight away.
    m_dwLastLogTick.store(dwNow != 0 ? dwNow : 1);
    return TRUE;
}

// Called by the library with no object pointer, so it can use no member state. Every line is
// written at debug level, and the library's own level survives only inside the text. A null text
// becomes an empty one, since passing null for %s is undefined.
void CCoreZEPABufferApi::LogCallback(DWORD dwLevel, const char* szText)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "CCoreZEPABufferApi::LogCallback, dwLevel[%d], Log[%s]", (int)dwLevel,
                      szText != nullptr ? szText : "");
}

// The cast is unchecked: FN has to match the exported function's real signature and calling
// convention, as a mismatch still compiles and fails only when the entry is called.
template <class FN>
static FN Sym(void* hLib, const char* szName)
{
    return reinterpret_cast<FN>(VDL_GetDsoSym(hLib, szName));
}

// Can be called repeatedly: a bound library returns TRUE at once, and a handle kept from a failed
// bind skips LoadLib. FALSE means that no entry is set, so the other methods refuse on their null
// tests.
BOOL CCoreZEPABufferApi::Load(Marlo::CDependLibLoader* pLoader)
{
    if (!m_bInit) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::Load, m_bInit is FALSE");
        return FALSE;
    }
    VDL_Guard guard(&m_mutex);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::Load, VDL_MutexLock Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        return FALSE;
    }
    // One entry is enough to stand for the whole set, because a bind that lacks a required entry
    // clears them all before the mutex is released.
    if (m_hLib != nullptr && m_fnZEPABufferLoadModel.load() != nullptr) {
        return TRUE;
    }
    if (m_hLib == nullptr) {
        m_hLib = pLoader != nullptr ? pLoader->LoadLib(ENUM_DEPEND_LIB_ZEPABUF) : nullptr;
        if (m_hLib == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::Load, LoadLib Failed");
            return FALSE;
        }
    }
    // A library that lacked an entry is resolved again on the next Load, not taken as bound.
    m_fnZEPABufferLoadModel.store(Sym<FN_LOAD_MODEL>(m_hLib, "ZEPABUF_LoadModel"));
    m_fnZEPABufferTopicToSerialize.store(Sym<FN_TOPIC>(m_hLib, "ZEPABUF_TopicToSerialize"));
    m_fnZEPABufferSerializeToTopic.store(Sym<FN_TOPIC>(m_hLib, "ZEPABUF_SerializeToTopic"));
    m_fnZEPABufferJsonToSerialize.store(Sym<FN_CONVERT>(m_hLib, "ZEPABUF_JsonToSerialize"));
    m_fnZEPABufferSerializeToJson.store(Sym<FN_CONVERT>(m_hLib, "ZEPABUF_SerializeToJson"));
    m_fnZEPABufferSetLogInfo.store(Sym<FN_SET_LOG>(m_hLib, "ZEPABUF_SetLogInfo"));
    m_fnZEPABufferContextFree.store(Sym<FN_CONTEXT>(m_hLib, "ZEPABUF_ContextFree"));
    m_fnZEPABufferFree.store(Sym<FN_CONTEXT>(m_hLib, "ZEPABUF_Free"));
    m_fnZEPABufferMergeModel.store(Sym<FN_MERGE>(m_hLib, "ZEPABUF_MergeModel"));
    m_fnZEPABufferDeleteModelConflictProperty.store(Sym<FN_DELETE>(m_hLib, "ZEPABUF_DeleteModelConflictProperty"));
    m_fnZEPABufferExportModelData.store(Sym<FN_EXPORT>(m_hLib, "ZEPABUF_ExportModelData"));
    // ZEPABUF_SetLogInfo is left out of this test because it is optional: without it the binding
    // works and the library just gets no log callback. Conversions that run while the entries are
    // being stored find no model context yet, since ParseModel can create one only through a bound
    // library, and so they stop before using a half-filled set.
    const bool bAll = m_fnZEPABufferLoadModel.load() && m_fnZEPABufferTopicToSerialize.load() &&
                      m_fnZEPABufferSerializeToTopic.load() && m_fnZEPABufferJsonToSerialize.load() &&
                      m_fnZEPABufferSerializeToJson.load() && m_fnZEPABufferContextFree.load() &&
                      m_fnZEPABufferFree.load() && m_fnZEPABufferMergeModel.load() &&
                      m_fnZEPABufferDeleteModelConflictProperty.load() && m_fnZEPABufferExportModelData.load();
    if (!bAll) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::Load, bAllAPILoaded Failed");
        // Nothing of a partly bound library is called: the entries go again.
        ClearEntries();
        return FALSE;
    }
    FN_SET_LOG fnSetLog = m_fnZEPABufferSetLogInfo.load();
    if (fnSetLog != nullptr) {
        ZEPABUF_LOG_INFO struLog;
        memset(&struLog, 0, sizeof(struLog));
        struLog.dwEnable = 1;
        struLog.fnLog = &CCoreZEPABufferApi::LogCallback;
        fnSetLog(&struLog);
    }
    return TRUE;
}

// Counts first and looks at the flag second. In the opposite order a caller could see the flag
// clear, Unload could then set it and read a count of 0, and the caller would go on into entries
// being cleared. A refused call has already taken its count back, so LeaveCall belongs only after
// a true result.
bool CCoreZEPABufferApi::EnterCall()
{
    m_iCallsInFlight.fetch_add(1);
    if (m_bUnbinding.load()) {
        m_iCallsInFlight.fetch_sub(1);
        return false;
    }
    return true;
}

// Frees the model and unbinds the entries, after which Load can bind again. Calls that arrive
// during the wait are refused rather than queued.
BOOL CCoreZEPABufferApi::Unload()
{
    if (!m_bInit) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::Unload, m_bInit is FALSE");
        return FALSE;
    }
    VDL_Guard guard(&m_mutex);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::Unload, VDL_MutexLock Failed");
        return FALSE;
    }
    // The flag must go up before the wait: from here on new callers back out, so the count drains
    // instead of being topped up for ever. The wait happens with the mutex held, which works
    // because the counted calls never ask for that mutex; one that did would hang here.
    m_bUnbinding.store(true);
    while (m_iCallsInFlight.load() > 0) {
        VDL_Sleep(1);
    }
    // The context goes while its free function is still bound; after ClearEntries there would be
    // nothing left to free it with.
    void* pContext = m_ZEPABufferContext.exchange(nullptr);
    FN_CONTEXT fnFree = m_fnZEPABufferContextFree.load();
    if (pContext != nullptr && fnFree != nullptr) {
        fnFree(pContext);
    }
    ClearEntries();
    m_hLib = nullptr;
    // Lowered only once context and entries are null. A call that gets in after this finds null
    // pointers and fails in the ordinary way.
    m_bUnbinding.store(false);
    return TRUE;
}

// The arguments are evaluated only when a turn is granted. All ParseModel failures share one
// timer, so a different error 10 seconds after the first is dropped as well. The do/while wrapper
// makes the macro a single statement, usable in an unbraced if/else.
#define PARSE_LOG(...)                                                                                                 \
    do {                                                                                                               \
        if (TakeLogTurn()) {                                                                                           \
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, __VA_ARGS__);                                                        \
        }                                                                                                              \
    } while (0)

// Reads a model file and makes it the current context, replacing an earlier one. *pbNew tells the
// kind of file, not the outcome: it turns TRUE once the file is recognised and stays TRUE if
// parsing or loading then fails. Callers have to look at both results.
BOOL CCoreZEPABufferApi::ParseModel(const char* szPath, BOOL* pbNew)
{
    // Cleared before any check, so each early return leaves a defined value behind.
    if (pbNew != nullptr) {
        *pbNew = FALSE;
    }
    if (!m_bInit) {
        PARSE_LOG("CCoreZEPABufferApi::ParseModel, m_bInit is FALSE");
        return FALSE;
    }
    if (szPath == nullptr) {
        PARSE_LOG("CCoreZEPABufferApi::ParseModel, pZEPAModelFilePath == NULL");
        return FALSE;
    }
    if (szPath[0] == '\0') {
        PARSE_LOG("CCoreZEPABufferApi::ParseModel, Empty pZEPAModelFilePath");
        return FALSE;
    }
    VDL_Guard guard(&m_mutex);
    if (!guard.IsLocked()) {
        PARSE_LOG("CCoreZEPABufferApi::ParseModel, VDL_MutexLock Failed, syserror[%d]", CoreBase_GetSysLastError());
        return FALSE;
    }
    // The flag is set by MergeModel's two success paths, not by ParseModel itself. Parsing alone
    // can therefore replace the model again and again, but after a successful merge this returns
    // TRUE without reading szPath, which keeps the merged model from being overwritten. *pbNew
    // stays FALSE on this path.
    if (m_bModelLoaded.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::ParseModel, already loaded model.");
        return TRUE;
    }
    FN_LOAD_MODEL fnLoad = m_fnZEPABufferLoadModel.load();
    if (fnLoad == nullptr) {
        PARSE_LOG("CCoreZEPABufferApi::ParseModel, m_fnZEPABufferLoadModel is NULL, No ZEPABuffer Lib");
        return FALSE;
    }
    if (!m_parser.IsNewZEPAModelFile(szPath)) {
        PARSE_LOG("CCoreZEPABufferApi::ParseModel, IsNewZEPAModelFile Failed, pZEPAModelFilePath[%s], "
                  "m_ZEPABufferContext[0x%X]",
                  szPath, (unsigned)(uintptr_t)m_ZEPABufferContext.load());
        return FALSE;
    }
    if (pbNew != nullptr) {
        *pbNew = TRUE;
    }
    ZEPA_MODEL_FILE_HEADER struHeader;
    BYTE* pSrc = nullptr;
    if (!m_parser.ParseZEPAModelFile(szPath, &struHeader, &pSrc)) {
        PARSE_LOG("CCoreZEPABufferApi::ParseModel, ParseZEPAModelFile Failed, pZEPAModelFilePath[%s]", szPath);
        return FALSE;
    }
    if (pSrc == nullptr) {
        PARSE_LOG("CCoreZEPABufferApi::ParseModel, ParseZEPAModelFile Failed, pSrcModelFileBuffer == NULL");
        return FALSE;
    }
    m_parser.SetModelHeader(&struHeader);
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "CCoreZEPABufferApi::ParseModel, ParseZEPAModelFile SUCC, pZEPAModelFilePath[%s]", szPath);
    // The text is released right after the call, so this relies on the library keeping no pointer
    // into pSrc.
    void* pNewContext = fnLoad((const char*)pSrc);
    CoreBase_DelArray(pSrc);
    // A model loaded before is replaced: its context is freed, not lost.
    void* pOld = m_ZEPABufferContext.exchange(pNewContext);
    FN_CONTEXT fnFree = m_fnZEPABufferContextFree.load();
    if (pOld != nullptr && fnFree != nullptr) {
        fnFree(pOld);
    }
    // The exchange has already happened, so a failed load leaves no model at all, not the earlier
    // one. MergeModel will then treat its next file as a first model.
    if (pNewContext == nullptr) {
        PARSE_LOG("CCoreZEPABufferApi::ParseModel, m_ZEPABufferContext == NULL");
        return FALSE;
    }
    return TRUE;
}

// Merges szSrc into the current context, removing the reported conflict and trying again until the
// library accepts it. The caller must hold the mutex and have checked both the merge entry and the
// context. If two conflicts are reported one after the other, rounds 1 and 2 each delete one and
// round 3 succeeds with iMergeCount at 3. The number of rounds has no limit; the loop ends on
// success, on an error or on m_bStop.
BOOL CCoreZEPABufferApi::MergeLoop(const char* szPath, const char* szSrc)
{
    FN_MERGE fnMerge = m_fnZEPABufferMergeModel.load();
    ZEPABUF_MERGE_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.pSrcModel = szSrc;
    for (int iMergeCount = 1;; ++iMergeCount) {
        // Only the conflict flag is reset per round, so that an old conflict is not mistaken for
        // the reason of a new failure. The source pointer and the rest of the record carry over.
        struParam.bConflict = 0;
        if (fnMerge(m_ZEPABufferContext.load(), &struParam)) {
            m_bModelLoaded.store(TRUE);
            return TRUE;
        }
        // A failure without a conflict cannot be cured by deleting anything, so a retry would only
        // repeat it.
        if (!struParam.bConflict) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "CCoreZEPABufferApi::MergeModel, MergeModel Failed. pZEPAModelFilePath[%s], bConflict[%d], "
                "iMergeCount[%d]",
                szPath, struParam.bConflict, iMergeCount);
            CoreBase_SetLastError(NET_LUM_ZEPABUF_ERROR);
            return FALSE;
        }
        if (struParam.pConflictData == nullptr) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "CCoreZEPABufferApi::MergeModel, MergeModel Failed. pZEPAModelFilePath[%s], bConflict[%d], "
                "iMergeCount[%d],pConflictData is NULL.",
                szPath, struParam.bConflict, iMergeCount);
            CoreBase_SetLastError(NET_LUM_ZEPABUF_ERROR);
            return FALSE;
        }
        // This call counts itself in but takes no mutex, so it can run under the one held here.
        // Its EnterCall cannot be refused at this point, because Unload raises the flag only while
        // holding that same mutex.
        if (!DeleteModelConflictProperty(struParam.pConflictData)) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "CCoreZEPABufferApi::MergeModel, DeleteModelConflictProperty failed. pZEPAModelFilePath[%s]", szPath);
            CoreBase_SetLastError(NET_LUM_ZEPABUF_ERROR);
            return FALSE;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "CCoreZEPABufferApi::MergeModel, delete conflict success. pZEPAModelFilePath[%s], "
                          "iMergeCount[%d]",
                          szPath, iMergeCount);
        // Tested on both sides of the sleep: the first test saves the wait, the second catches a
        // stop raised during it before the library is called again. The mutex stays held through
        // the sleep, so Load, Unload and exports wait for the whole merge.
        if (m_bStop.load()) {
            return FALSE;
        }
        VDL_Sleep(m_dwMergeRetryMs);
        if (m_bStop.load()) {
            return FALSE;
        }
    }
}

// The first file is simply loaded through ParseModel; later files are merged into the context that
// exists. File reading for a merge is done before the mutex is taken, so only the library work
// blocks the other locked methods.
BOOL CCoreZEPABufferApi::MergeModel(const char* szPath)
{
    if (m_fnZEPABufferMergeModel.load() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::MergeModel, param error.");
        CoreBase_SetLastError(NET_LUM_NOT_INIT_ERROR);
        return FALSE;
    }
    // The scan stops one byte past the limit, so an overlong path is never walked to its end. A
    // path of exactly ZEPABUF_MAX_PATH_LEN characters passes; one more yields the limit plus 1 and
    // is refused.
    if (szPath == nullptr || szPath[0] == '\0' || strnlen(szPath, ZEPABUF_MAX_PATH_LEN + 1) > ZEPABUF_MAX_PATH_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::MergeModel, Empty pZEPAModelFilePath.");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    // ParseModel takes the mutex itself, so it has to be called here, before this method holds it.
    if (m_ZEPABufferContext.load() == nullptr) {
        if (ParseModel(szPath, nullptr)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CCoreZEPABufferApi::MergeModel, ParseModel success. ZEPAModelFilePath[%s]", szPath);
            m_bModelLoaded.store(TRUE);
            return TRUE;
        }
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreZEPABufferApi::MergeModel, ParseModel failed. ZEPAModelFilePath[%s]", szPath);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    ZEPA_MODEL_FILE_HEADER struHeader;
    BYTE* pSrc = nullptr;
    if (!m_parser.ParseZEPAModelFile(szPath, &struHeader, &pSrc)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreZEPABufferApi::MergeModel, ParseZEPAModelFile Failed, pZEPAModelFilePath[%s]", szPath);
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    if (pSrc == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreZEPABufferApi::MergeModel, ParseZEPAModelFile pSrcModelFileBuffer is NULL[%s]", szPath);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    BOOL bOk = FALSE;
    {
        // The entry and the context are tested again under the lock, since Unload may have run
        // while the file was being read. The inner scope releases the mutex before pSrc is freed,
        // and every outcome in it falls through to that free.
        VDL_Guard guard(&m_mutex);
        if (!guard.IsLocked()) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::MergeModel, VDL_MutexLock Failed, syserror[%d]",
                              CoreBase_GetSysLastError());
            CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        } else if (m_fnZEPABufferMergeModel.load() != nullptr && m_ZEPABufferContext.load() != nullptr) {
            bOk = MergeLoop(szPath, (const char*)pSrc);
        }
    }
    CoreBase_DelArray(pSrc);
    return bOk;
}

// Needs only the in-flight count, which keeps Unload from clearing the entry or freeing the
// context during the call. The argument checks sit after EnterCall so that all of them leave
// through the one LeaveCall.
BOOL CCoreZEPABufferApi::DeleteModelConflictProperty(void* pConflictData)
{
    if (!EnterCall()) {
        return FALSE;
    }
    FN_DELETE fn = m_fnZEPABufferDeleteModelConflictProperty.load();
    void* pContext = m_ZEPABufferContext.load();
    BOOL bOk = FALSE;
    if (fn == nullptr || pContext == nullptr || pConflictData == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::DeleteModelConflictProperty, param error.");
    } else {
        bOk = fn(pContext, pConflictData) != 0;
    }
    LeaveCall();
    return bOk;
}

// Pulls the model out piece by piece and appends each piece to hFile. The caller holds the mutex
// and supplies a buffer of ZEPABUF_EXPORT_BUFFER_SIZE + 1 bytes. The request record is cleared for
// each round, so the library has to remember how far the export has come.
BOOL CCoreZEPABufferApi::ExportLoop(const char* szPath, VDL_FILE_T hFile, char* pBuffer)
{
    FN_EXPORT fnExport = m_fnZEPABufferExportModelData.load();
    void* pContext = m_ZEPABufferContext.load();
    UINT64 qwTotal = 0;
    for (;;) {
        // Pieces are text and come back without a length here, so the length is found by looking
        // for the first zero byte. Clearing the whole buffer keeps the tail of a longer previous
        // piece from being counted again. A completely full piece has no zero within the limit and
        // counts as the full size.
        memset(pBuffer, 0, ZEPABUF_EXPORT_BUFFER_SIZE + 1);
        ZEPABUF_EXPORT_PARAM struParam;
        memset(&struParam, 0, sizeof(struParam));
        struParam.pBuffer = pBuffer;
        struParam.dwBufferSize = ZEPABUF_EXPORT_BUFFER_SIZE;
        if (!fnExport(pContext, &struParam)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CCoreZEPABufferApi::ExportModelData, m_fnZEPABufferExportModelData failed. "
                              "pZEPAModelFilePath[%s]",
                              szPath);
            CoreBase_SetLastError(NET_LUM_ZEPABUF_ERROR);
            return FALSE;
        }
        const size_t uPiece = strnlen(pBuffer, ZEPABUF_EXPORT_BUFFER_SIZE);
        // An empty piece is an error even if the library also reports the end, so the finishing
        // flag has to come with data. This also stops the loop from spinning on a library that
        // returns nothing.
        if (uPiece == 0) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CCoreZEPABufferApi::ExportModelData, m_fnZEPABufferExportModelData len=0. "
                              "pZEPAModelFilePath[%s]",
                              szPath);
            CoreBase_SetLastError(NET_LUM_ZEPABUF_ERROR);
            return FALSE;
        }
        if (VDL_WriteFile(hFile, pBuffer, (int)uPiece) != (int)uPiece) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CCoreZEPABufferApi::ExportModelData, VDL_WriteFile failed. pZEPAModelFilePath[%s], "
                              "onceExportlen[%d]",
                              szPath, (int)uPiece);
            CoreBase_SetLastError(NET_LUM_FILE_ERROR);
            return FALSE;
        }
        // The total is checked after the write, so the file can pass the limit by up to one piece
        // before the export fails. A total of exactly ZEPABUF_MAX_EXPORT_SIZE is accepted.
        qwTotal += uPiece;
        if (qwTotal > ZEPABUF_MAX_EXPORT_SIZE) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "CCoreZEPABufferApi::ExportModelData, dwFileLen > %d. pZEPAModelFilePath[%s]",
                              (int)ZEPABUF_MAX_EXPORT_SIZE, szPath);
            return FALSE;
        }
        // Looked at before the stop flag, so a stop that arrives with the last piece does not turn
        // a complete export into a failure.
        if (struParam.bFinished) {
            return TRUE;
        }
        if (m_bStop.load()) {
            return FALSE;
        }
    }
}

// Writes the current model to szPath. The file is truncated when it is opened and is not removed
// on failure, so a failed export loses the old content and may leave a partial file.
BOOL CCoreZEPABufferApi::ExportModelData(const char* szPath)
{
    FN_EXPORT fnExport = m_fnZEPABufferExportModelData.load();
    if (fnExport == nullptr || m_ZEPABufferContext.load() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::ExportModelData, internal resource err.");
        // The two causes get different codes: a missing entry means the library is not bound, a
        // missing context means no model was loaded first.
        CoreBase_SetLastError(fnExport == nullptr ? NET_LUM_NOT_INIT_ERROR : NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    if (szPath == nullptr || szPath[0] == '\0' || strnlen(szPath, ZEPABUF_MAX_PATH_LEN + 1) > ZEPABUF_MAX_PATH_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreZEPABufferApi::ExportModelData, Empty pZEPAModelFilePath or path len err.");
        CoreBase_SetLastError(NET_LUM_PARAM_ERROR);
        return FALSE;
    }
    VDL_Guard guard(&m_mutex);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::ExportModelData, VDL_MutexLock Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    // Unloaded while waiting for the mutex: nothing left to call.
    fnExport = m_fnZEPABufferExportModelData.load();
    if (fnExport == nullptr || m_ZEPABufferContext.load() == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreZEPABufferApi::ExportModelData, internal resource err.");
        CoreBase_SetLastError(NET_LUM_ORDER_ERROR);
        return FALSE;
    }
    VDL_FILE_T hFile = VDL_OpenFile(szPath, VDL_FILE_WRITE | VDL_FILE_CREATE | VDL_FILE_TRUNCATE);
    if (hFile == VDL_INVALID_FILE) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreZEPABufferApi::ExportModelData, VDL_OpenFile faile. pZEPAModelFilePath[%s]", szPath);
        CoreBase_SetLastError(NET_LUM_FILE_ERROR);
        return FALSE;
    }
    // The additional byte stays zero, because the library is told a size one smaller, so the text
    // is terminated even when a piece fills the buffer.
    char* pBuffer = (char*)CoreBase_NewArray(ZEPABUF_EXPORT_BUFFER_SIZE + 1);
    if (pBuffer == nullptr) {
        VDL_CloseFile(hFile);
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return FALSE;
    }
    const BOOL bOk = ExportLoop(szPath, hFile, pBuffer);
    // The closing call goes out whether the loop succeeded or not, so the library is told of the
    // end after an error or a stop too. It carries no buffer, only the stop flag. A failure here
    // is logged and leaves the result of the export as it was.
    ZEPABUF_EXPORT_PARAM struClose;
    memset(&struClose, 0, sizeof(struClose));
    struClose.bStop = 1;
    if (!fnExport(m_ZEPABufferContext.load(), &struClose)) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CCoreZEPABufferApi::ExportModelData, m_fnZEPABufferExportModelData stop failed. "
                          "pZEPAModelFilePath[%s]",
                          szPath);
    }
    VDL_CloseFile(hFile);
    CoreBase_DelArray(pBuffer);
    return bOk;
}

// Shared body of the two JSON conversions. The entry comes in as a reference to the atomic, not as
// a loaded pointer, so that it is read after EnterCall; a pointer read earlier could belong to a
// binding that Unload has since cleared.
BOOL CCoreZEPABufferApi::Convert(std::atomic<FN_CONVERT>& fn, const void* p1, void* p2, DWORD dw3, void* p4,
                                 const char* szNoInit, const char* szNoContext, const char* szFailed)
{
    if (szNoInit != nullptr && !m_bInit) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szNoInit);
        return FALSE;
    }
    // Every argument is the library's input or output: a missing one is a failed call, not a success.
    if (p1 == nullptr || p2 == nullptr || p4 == nullptr || !EnterCall()) {
        // The null tests come first in the condition, so a bad argument never touches the count.
        // Neither way into this branch holds a count, hence no LeaveCall.
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szFailed);
        return FALSE;
    }
    BOOL bOk = FALSE;
    void* pContext = m_ZEPABufferContext.load();
    FN_CONVERT fnCall = fn.load();
    if (pContext == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szNoContext);
    } else if (fnCall == nullptr || fnCall(pContext, p1, p2, dw3, p4) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szFailed);
    } else {
        bOk = TRUE;
    }
    LeaveCall();
    return bOk;
}

// Shared body of the two topic calls, with the same counting as Convert. pRecord must point to at
// least ZEPABUF_TOPIC_RECORD_SIZE readable bytes, as that many are copied whatever the record
// holds. A null szNoInit skips the m_bInit test.
BOOL CCoreZEPABufferApi::Topic(std::atomic<FN_TOPIC>& fn, const BYTE* pRecord, void* pOut, const char* szNoInit,
                               const char* szNoContext, const char* szFailed)
{
    if (szNoInit != nullptr && !m_bInit) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szNoInit);
        return FALSE;
    }
    if (pRecord == nullptr || pOut == nullptr || !EnterCall()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szFailed);
        return FALSE;
    }
    // The library works on this copy, so anything it writes into the record does not reach the
    // caller's const data. The copy lives on the stack and is gone once the call returns.
    BYTE abyCopy[ZEPABUF_TOPIC_RECORD_SIZE];
    memcpy(abyCopy, pRecord, sizeof(abyCopy));
    BOOL bOk = FALSE;
    void* pContext = m_ZEPABufferContext.load();
    FN_TOPIC fnCall = fn.load();
    if (pContext == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szNoContext);
    } else if (fnCall == nullptr || fnCall(pContext, abyCopy, pOut) == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "%s", szFailed);
    } else {
        bOk = TRUE;
    }
    LeaveCall();
    return bOk;
}

BOOL CCoreZEPABufferApi::JsonToSerialize(const void* p1, void* p2, DWORD dw3, void* p4)
{
    return Convert(m_fnZEPABufferJsonToSerialize, p1, p2, dw3, p4,
                   "CCoreZEPABufferApi::JsonToSerialize, m_bInit is FALSE",
                   "CCoreZEPABufferApi::JsonToSerialize m_ZEPABufferContext is NULL",
                   " CCoreZEPABufferApi::JsonToSerialize m_fnZEPABufferJsonToSerialize is failed");
}

BOOL CCoreZEPABufferApi::SerializeToJson(const void* p1, void* p2, DWORD dw3, void* p4)
{
    return Convert(m_fnZEPABufferSerializeToJson, p1, p2, dw3, p4,
                   "CCoreZEPABufferApi::SerializeToJson, m_bInit is FALSE",
                   "CCoreCMSServer::SerializeToTopic m_ZEPABufferContext is NULL",
                   "CCoreCMSServer::SerializeToJson m_fnZEPABufferSerializeToJson is failed");
}

BOOL CCoreZEPABufferApi::SerializeToTopic(const BYTE* pTopicRecord, void* pOut)
{
    return Topic(m_fnZEPABufferSerializeToTopic, pTopicRecord, pOut,
                 "CCoreZEPABufferApi::SerializeToTopic, m_bInit is FALSE",
                 "CCoreZEPABufferApi::SerializeToTopic m_ZEPABufferContext is NULL",
                 "CCoreZEPABufferApi::SerializeToTopic, m_fnZEPABufferSerializeToTopic is failed");
}

// Passes null for the not-initialised message, so unlike the other three conversions it does not
// test m_bInit. A missing context or entry still makes it fail.
BOOL CCoreZEPABufferApi::TopicToSerialize(const BYTE* pTopicRecord, void* pOut)
{
    return Topic(m_fnZEPABufferTopicToSerialize, pTopicRecord, pOut, nullptr,
                 "CCoreZEPABufferApi::TopicToSerialize m_ZEPABufferContext is NULL",
                 "CCoreZEPABufferApi::TopicToSerialize m_fnZEPABufferTopicToSerialize is failed");
}

// Gives a buffer back through the library's own free function, as memory has to return to the
// allocator it came from. No model context is needed, only a bound library. The result is 0 in
// every case, including when nothing was freed because the library is unbound or Unload is
// running, so buffers should be returned before Unload.
int CCoreZEPABufferApi::Free(void* pBuffer)
{
    if (pBuffer == nullptr || !EnterCall()) {
        return 0;
    }
    FN_CONTEXT fn = m_fnZEPABufferFree.load();
    if (fn != nullptr) {
        fn(pBuffer);
    }
    LeaveCall();
    return 0;
}

} // namespace NETTirel
