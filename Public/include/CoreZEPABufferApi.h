/* The binding of the model-buffer library (dependent library 14): loads it, feeds it the source model
 * of a model file, merges newer model files, exports the model to a file and forwards the conversion
 * calls with the library's model context. */
#ifndef CORE_ZEPA_BUFFER_API_H
#define CORE_ZEPA_BUFFER_API_H

#include "VDL_Classes.h"
#include "ZEPAModelParser.h"

#include <atomic>

namespace Marlo {
class CDependLibLoader;
}

/* The records exchanged with the library, byte for byte. */
typedef struct ZEPABUF_LOG_INFO {
    DWORD dwEnable;
    void (*fnLog)(DWORD dwLevel, const char* szText);
    void* pReserved;
} ZEPABUF_LOG_INFO;

typedef struct ZEPABUF_MERGE_PARAM {
    const char* pSrcModel;
    BYTE bConflict;
    BYTE byRes1[7];
    void* pConflictData;
    BYTE byRes2[256];
} ZEPABUF_MERGE_PARAM;

typedef struct ZEPABUF_EXPORT_PARAM {
    DWORD dwRes1;
    BYTE byRes2[4];
    char* pBuffer;
    DWORD dwBufferSize;
    BYTE byRes3[16];
    BYTE bFinished;
    BYTE bStop;
    BYTE byRes4[66];
} ZEPABUF_EXPORT_PARAM;

#define ZEPABUF_TOPIC_RECORD_SIZE 744
#define ZEPABUF_EXPORT_BUFFER_SIZE 0xA00000u
#define ZEPABUF_MAX_EXPORT_SIZE 524288000u
#define ZEPABUF_MAX_PATH_LEN 260

namespace NETTirel {

class CCoreZEPABufferApi {
public:
    CCoreZEPABufferApi();
    ~CCoreZEPABufferApi();
    CCoreZEPABufferApi(const CCoreZEPABufferApi&) = delete;
    CCoreZEPABufferApi& operator=(const CCoreZEPABufferApi&) = delete;

    BOOL Load(Marlo::CDependLibLoader* pLoader);
    /* Frees the model and clears the entries once no conversion call is in flight; the library stays. */
    BOOL Unload();
    BOOL ParseModel(const char* szPath, BOOL* pbNew);
    BOOL MergeModel(const char* szPath);
    BOOL DeleteModelConflictProperty(void* pConflictData);
    BOOL ExportModelData(const char* szPath);
    BOOL JsonToSerialize(const void* p1, void* p2, DWORD dw3, void* p4);
    BOOL SerializeToJson(const void* p1, void* p2, DWORD dw3, void* p4);
    BOOL SerializeToTopic(const BYTE* pTopicRecord, void* pOut);
    BOOL TopicToSerialize(const BYTE* pTopicRecord, void* pOut);
    int Free(void* pBuffer);
    BOOL HasModelContext() const { return m_ZEPABufferContext.load() != nullptr; }
    /* One-way: a running merge or export ends after its current pass. */
    void Stop() { m_bStop.store(TRUE); }
    static void LogCallback(DWORD dwLevel, const char* szText);

    /* The pause between merge attempts after a resolved conflict (100 ms; tests shorten it). */
    void SetMergeRetryInterval(DWORD dwMs) { m_dwMergeRetryMs = dwMs; }

    ZEPAModelParser* GetParser() { return &m_parser; }

private:
    typedef void* (*FN_LOAD_MODEL)(const char*);
    typedef int (*FN_CONVERT)(void*, const void*, void*, DWORD, void*);
    typedef int (*FN_TOPIC)(void*, const BYTE*, void*);
    typedef int (*FN_SET_LOG)(const ZEPABUF_LOG_INFO*);
    typedef int (*FN_CONTEXT)(void*);
    typedef int (*FN_MERGE)(void*, ZEPABUF_MERGE_PARAM*);
    typedef int (*FN_DELETE)(void*, void*);
    typedef int (*FN_EXPORT)(void*, ZEPABUF_EXPORT_PARAM*);

    /* Counts a conversion call in; false while an unload is under way (nothing may be called). */
    bool EnterCall();
    void LeaveCall() { m_iCallsInFlight.fetch_sub(1); }
    void ClearEntries();
    BOOL TakeLogTurn();
    BOOL MergeLoop(const char* szPath, const char* szSrc);
    BOOL ExportLoop(const char* szPath, VDL_FILE_T hFile, char* pBuffer);
    BOOL Convert(std::atomic<FN_CONVERT>& fn, const void* p1, void* p2, DWORD dw3, void* p4, const char* szNoInit,
                 const char* szNoContext, const char* szFailed);
    BOOL Topic(std::atomic<FN_TOPIC>& fn, const BYTE* pRecord, void* pOut, const char* szNoInit,
               const char* szNoContext, const char* szFailed);

    std::atomic<FN_LOAD_MODEL> m_fnZEPABufferLoadModel;
    std::atomic<FN_TOPIC> m_fnZEPABufferTopicToSerialize;
    std::atomic<FN_TOPIC> m_fnZEPABufferSerializeToTopic;
    std::atomic<FN_CONVERT> m_fnZEPABufferJsonToSerialize;
    std::atomic<FN_CONVERT> m_fnZEPABufferSerializeToJson;
    std::atomic<FN_SET_LOG> m_fnZEPABufferSetLogInfo;
    std::atomic<FN_CONTEXT> m_fnZEPABufferContextFree;
    std::atomic<FN_CONTEXT> m_fnZEPABufferFree;
    std::atomic<FN_MERGE> m_fnZEPABufferMergeModel;
    std::atomic<FN_DELETE> m_fnZEPABufferDeleteModelConflictProperty;
    std::atomic<FN_EXPORT> m_fnZEPABufferExportModelData;
    BOOL m_bInit;
    std::atomic<void*> m_ZEPABufferContext;
    void* m_hLib;
    ZEPAModelParser m_parser;
    VDL_Mutex m_mutex;
    std::atomic<DWORD> m_dwLastLogTick;
    std::atomic<BOOL> m_bStop;
    std::atomic<BOOL> m_bModelLoaded;
    std::atomic<int> m_iCallsInFlight;
    std::atomic<bool> m_bUnbinding;
    DWORD m_dwMergeRetryMs;
};

} // namespace NETTirel

#endif
