/* Our model-buffer library over nlohmann's JSON: the model is a JSON object held per context; a
 * property conflict is a property of the same name with another definition. */
#include "ZEPABuf.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <string>

// Keeps a device model behind an opaque context and serves it through C functions.
// ZEPABUF_LoadModel creates the context, the other model calls take it, and ZEPABUF_ContextFree
// ends it once no call is using it. One mutex per context guards the model, the last conflict name
// and the export position. After a merge stops on a conflict, the caller can delete the named
// property and merge again. Conversions parse their input before locking, check its names against
// the model, and hand out malloc'd copies.
#define ZEPABUF_API extern "C" __attribute__((visibility("default")))

namespace {

using nlohmann::json;

struct Context {
    std::mutex mtx;
    json model;
    // Backs the pointer given out in pConflictData, which therefore stays valid only until the
    // next conflict or until the context is freed.
    std::string strConflict;
    // A snapshot of the model text taken when an export starts, so merges between two pieces can't
    // mix old and new text.
    std::string strExport;
    size_t uExportPos = 0;
    bool bExporting = false;
};

// Shared by all contexts in the process; null means logging is off.
std::atomic<ZEPABUF_LOG_CB> g_fnLog{nullptr};

void Log(uint32_t dwLevel, const std::string& strText)
{
    // Loaded once into a local, so turning logging off between the test and the call can't lead to
    // a null call.
    ZEPABUF_LOG_CB fn = g_fnLog.load();
    if (fn != nullptr) {
        fn(dwLevel, strText.c_str());
    }
}

/* A model: an object whose "properties" is a list of objects with a text "name" and whose "topics",
 * when present, is a list of texts. */
bool ParseModel(const char* szModel, json* pOut)
{
    // With exceptions turned off, bad text gives a discarded value instead of a throw. The result
    // is moved to pOut only after all checks, so a rejected model leaves pOut unchanged.
    json model = json::parse(szModel, nullptr, false);
    if (model.is_discarded() || !model.is_object() || !model.contains("properties") ||
        !model["properties"].is_array()) {
        return false;
    }
    for (const auto& prop : model["properties"]) {
        if (!prop.is_object() || !prop.contains("name") || !prop["name"].is_string()) {
            return false;
        }
    }
    if (model.contains("topics")) {
        if (!model["topics"].is_array()) {
            return false;
        }
        for (const auto& t : model["topics"]) {
            if (!t.is_string()) {
                return false;
            }
        }
    }
    *pOut = std::move(model);
    return true;
}

// Returns the first match as a pointer into the array. Adding or erasing properties can invalidate
// it, so use it before any change and while holding the context's mutex.
json* FindProperty(json& model, const std::string& strName)
{
    for (auto& prop : model["properties"]) {
        if (prop["name"] == strName) {
            return &prop;
        }
    }
    return nullptr;
}

bool HasTopic(const json& model, const std::string& strTopic)
{
    // Needed before the lookup below, because operator[] on a const object requires the key to
    // exist. A model without topics matches no topic.
    if (!model.contains("topics")) {
        return false;
    }
    for (const auto& t : model["topics"]) {
        if (t == strTopic) {
            return true;
        }
    }
    return false;
}

template <class T>
T* CopyOut(const void* pData, size_t uLen)
{
    // The extra byte holds a terminating zero that isn't part of the reported length, and makes
    // even empty data a non-zero allocation. malloc is required because ZEPABUF_Free calls free.
    T* p = (T*)malloc(uLen + 1);
    if (p != nullptr) {
        memcpy(p, pData, uLen);
        ((char*)p)[uLen] = '\0';
    }
    return p;
}

std::string Field(const char* sz)
{
    // Stops at the field's width, so a field filled to all 128 characters is read without needing
    // a terminator.
    return std::string(sz, strnlen(sz, ZEPABUF_TOPIC_FIELD_LEN));
}

// Checks names only, not the types of the values; one unknown name rejects the whole object, while
// an empty object passes. It locks the context itself, so the caller must not already hold the
// mutex.
bool ValuesFitModel(Context* pCtx, const json& values)
{
    if (!values.is_object()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(pCtx->mtx);
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (FindProperty(pCtx->model, it.key()) == nullptr) {
            // The log callback runs while the mutex is held, so it must not call back into the
            // same context.
            Log(1, "ZEPABUF: unknown property " + it.key());
            return false;
        }
    }
    return true;
}

} // namespace

ZEPABUF_API void* ZEPABUF_LoadModel(const char* szModel)
{
    if (szModel == nullptr) {
        return nullptr;
    }
    Context* pCtx = new (std::nothrow) Context;
    // The null test comes first, so a failed allocation never reaches the parser; deleting a null
    // pointer below does nothing.
    if (pCtx == nullptr || !ParseModel(szModel, &pCtx->model)) {
        Log(1, "ZEPABUF_LoadModel: not a model");
        delete pCtx;
        return nullptr;
    }
    Log(3, "ZEPABUF_LoadModel: " + std::to_string(pCtx->model["properties"].size()) + " properties");
    return pCtx;
}

ZEPABUF_API int ZEPABUF_ContextFree(void* pContext)
{
    delete (Context*)pContext;
    return 1;
}

ZEPABUF_API int ZEPABUF_Free(void* pBuffer)
{
    free(pBuffer);
    return 1;
}

ZEPABUF_API int ZEPABUF_SetLogInfo(const ZEPABUF_LOG_INFO* pInfo)
{
    if (pInfo == nullptr) {
        return 0;
    }
    g_fnLog.store(pInfo->dwEnable ? pInfo->fnLog : nullptr);
    return 1;
}

ZEPABUF_API int ZEPABUF_MergeModel(void* pContext, ZEPABUF_MERGE_PARAM* pParam)
{
    Context* pCtx = (Context*)pContext;
    if (pCtx == nullptr || pParam == nullptr) {
        return 0;
    }
    json newer;
    if (pParam->pSrcModel == nullptr || !ParseModel(pParam->pSrcModel, &newer)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(pCtx->mtx);
    // A conflict is reported before anything changes, so a merge is all or nothing.
    for (const auto& prop : newer["properties"]) {
        const json* pOld = FindProperty(pCtx->model, prop["name"].get<std::string>());
        // Compares whole definitions by value, regardless of member order. A property that is
        // identical in both models is no conflict and is simply not added again.
        if (pOld != nullptr && *pOld != prop) {
            pCtx->strConflict = prop["name"].get<std::string>();
            // Only this path writes the two result fields, so a caller should clear bConflict
            // beforehand to tell a conflict from an unusable model.
            pParam->bConflict = 1;
            pParam->pConflictData = (void*)pCtx->strConflict.c_str();
            return 0;
        }
    }
    for (const auto& prop : newer["properties"]) {
        if (FindProperty(pCtx->model, prop["name"].get<std::string>()) == nullptr) {
            pCtx->model["properties"].push_back(prop);
        }
    }
    if (newer.contains("topics")) {
        for (const auto& t : newer["topics"]) {
            // Tests against the growing list, so a topic repeated in the newer model is added
            // once. If the old model had no topics, the first push_back creates the array.
            if (!HasTopic(pCtx->model, t.get<std::string>())) {
                pCtx->model["topics"].push_back(t);
            }
        }
    }
    return 1;
}

ZEPABUF_API int ZEPABUF_DeleteModelConflictProperty(void* pContext, void* pConflictData)
{
    Context* pCtx = (Context*)pContext;
    if (pCtx == nullptr || pConflictData == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(pCtx->mtx);
    // Copied before the erase; the pointer usually leads into strConflict, but any zero-terminated
    // property name works.
    const std::string strName((const char*)pConflictData);
    auto& props = pCtx->model["properties"];
    for (auto it = props.begin(); it != props.end(); ++it) {
        if ((*it)["name"] == strName) {
            props.erase(it);
            // Returns at once because the erase invalidates the iterator.
            return 1;
        }
    }
    return 0;
}

ZEPABUF_API int ZEPABUF_ExportModelData(void* pContext, ZEPABUF_EXPORT_PARAM* pParam)
{
    Context* pCtx = (Context*)pContext;
    if (pCtx == nullptr || pParam == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(pCtx->mtx);
    // Handled before the buffer checks, so the closing call needs no buffer. Without it the next
    // call continues the old snapshot instead of starting a new export.
    if (pParam->bStop) {
        pCtx->bExporting = false;
        pCtx->strExport.clear();
        pCtx->uExportPos = 0;
        return 1;
    }
    if (pParam->pBuffer == nullptr || pParam->dwBufferSize == 0) {
        return 0;
    }
    if (!pCtx->bExporting) {
        pCtx->strExport = pCtx->model.dump();
        pCtx->uExportPos = 0;
        pCtx->bExporting = true;
    }
    const size_t uLeft = pCtx->strExport.size() - pCtx->uExportPos;
    // A text of 10 bytes with dwBufferSize 4 leaves in pieces of 4, 4 and 2, and the third call
    // sets bFinished. With 8 bytes the second call already sets it, so no empty piece follows.
    const size_t uPiece = uLeft < pParam->dwBufferSize ? uLeft : pParam->dwBufferSize;
    memcpy(pParam->pBuffer, pCtx->strExport.data() + pCtx->uExportPos, uPiece);
    pCtx->uExportPos += uPiece;
    pParam->bFinished = pCtx->uExportPos == pCtx->strExport.size() ? 1 : 0;
    return 1;
}

ZEPABUF_API int ZEPABUF_JsonToSerialize(void* pContext, const char* szJson, uint8_t** ppOut, uint32_t dwJsonLen,
                                        uint32_t* pdwOutLen)
{
    Context* pCtx = (Context*)pContext;
    if (pCtx == nullptr || szJson == nullptr || ppOut == nullptr || pdwOutLen == nullptr) {
        return 0;
    }
    // Parsing is bounded by dwJsonLen, so the text needs no terminator.
    json values = json::parse(szJson, szJson + dwJsonLen, nullptr, false);
    if (values.is_discarded() || !ValuesFitModel(pCtx, values)) {
        return 0;
    }
    // If the model has a property "a", {"a":1} becomes the four bytes A1 61 61 01, and the
    // reported length is 4.
    const std::vector<uint8_t> vecCbor = json::to_cbor(values);
    *ppOut = CopyOut<uint8_t>(vecCbor.data(), vecCbor.size());
    *pdwOutLen = (uint32_t)vecCbor.size();
    return *ppOut != nullptr;
}

ZEPABUF_API int ZEPABUF_SerializeToJson(void* pContext, const uint8_t* pData, char** ppJson, uint32_t dwDataLen,
                                        uint32_t* pdwJsonLen)
{
    Context* pCtx = (Context*)pContext;
    if (pCtx == nullptr || pData == nullptr || ppJson == nullptr || pdwJsonLen == nullptr) {
        return 0;
    }
    // Strict mode rejects bytes left over after the value, so dwDataLen must not include the extra
    // zero that CopyOut appends.
    json values = json::from_cbor(pData, pData + dwDataLen, true, false);
    if (values.is_discarded() || !ValuesFitModel(pCtx, values)) {
        return 0;
    }
    const std::string strText = values.dump();
    *ppJson = CopyOut<char>(strText.data(), strText.size());
    *pdwJsonLen = (uint32_t)strText.size();
    return *ppJson != nullptr;
}

ZEPABUF_API int ZEPABUF_TopicToSerialize(void* pContext, const ZEPABUF_TOPIC* pRecord, char** ppOut)
{
    Context* pCtx = (Context*)pContext;
    if (pCtx == nullptr || pRecord == nullptr || ppOut == nullptr) {
        return 0;
    }
    const std::string strTopic = Field(pRecord->szTopic);
    {
        // The lock covers only the model lookup; joining the fields works on the caller's record.
        std::lock_guard<std::mutex> lock(pCtx->mtx);
        if (!HasTopic(pCtx->model, strTopic)) {
            return 0;
        }
    }
    const std::string strText = Field(pRecord->szDeviceID) + "/" + strTopic + "/" + Field(pRecord->szMethod);
    *ppOut = CopyOut<char>(strText.data(), strText.size());
    return *ppOut != nullptr;
}

ZEPABUF_API int ZEPABUF_SerializeToTopic(void* pContext, const ZEPABUF_TOPIC* pRecord, ZEPABUF_TOPIC* pOut)
{
    Context* pCtx = (Context*)pContext;
    if (pCtx == nullptr || pRecord == nullptr || pOut == nullptr) {
        return 0;
    }
    const std::string strText(pRecord->szSerialized, strnlen(pRecord->szSerialized, sizeof(pRecord->szSerialized)));
    const size_t uFirst = strText.find('/');
    // Without a first slash the result stays npos; adding 1 to npos would wrap to 0 and search
    // from the start again.
    const size_t uSecond = uFirst == std::string::npos ? uFirst : strText.find('/', uFirst + 1);
    if (uSecond == std::string::npos) {
        return 0;
    }
    // Only the first two slashes split the text, so "d1/temp/set/x" has slashes at 2 and 7 and
    // yields "d1", "temp" and "set/x".
    const std::string astrParts[3] = {strText.substr(0, uFirst), strText.substr(uFirst + 1, uSecond - uFirst - 1),
                                      strText.substr(uSecond + 1)};
    for (const auto& s : astrParts) {
        // Each part may have at most 127 characters, which leaves room for the zero that the
        // memset below puts after it.
        if (s.empty() || s.size() >= ZEPABUF_TOPIC_FIELD_LEN) {
            return 0;
        }
    }
    {
        std::lock_guard<std::mutex> lock(pCtx->mtx);
        if (!HasTopic(pCtx->model, astrParts[1])) {
            return 0;
        }
    }
    // The parts are already separate copies, so pOut may be the same record as pRecord.
    memset(pOut, 0, sizeof(*pOut));
    memcpy(pOut->szDeviceID, astrParts[0].c_str(), astrParts[0].size());
    memcpy(pOut->szTopic, astrParts[1].c_str(), astrParts[1].size());
    memcpy(pOut->szMethod, astrParts[2].c_str(), astrParts[2].size());
    return 1;
}

// These checks fix the record layouts shared with callers, including padding: 4 bytes, 4 of
// padding and two 8-byte pointers make 24.
static_assert(sizeof(ZEPABUF_LOG_INFO) == 24, "log record");
static_assert(sizeof(ZEPABUF_MERGE_PARAM) == 280, "merge record");
static_assert(offsetof(ZEPABUF_MERGE_PARAM, pConflictData) == 16, "merge record");
static_assert(sizeof(ZEPABUF_EXPORT_PARAM) == 104, "export record");
static_assert(offsetof(ZEPABUF_EXPORT_PARAM, dwBufferSize) == 16, "export record");
static_assert(offsetof(ZEPABUF_EXPORT_PARAM, bFinished) == 36, "export record");
static_assert(sizeof(ZEPABUF_TOPIC) == 744, "topic record");
