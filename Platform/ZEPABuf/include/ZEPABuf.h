/* The C interface of our model-buffer library: a device model held in memory (a JSON text with
 * "properties", each a named object, and "topics", a list of names), merged with newer models,
 * exported in pieces, and used to convert device messages (JSON <-> CBOR, topic record <-> topic text).
 * Every function answers non-zero on success; buffers it hands out are freed with ZEPABUF_Free. */
#ifndef ZEPABUF_H
#define ZEPABUF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ZEPABUF_LOG_CB)(uint32_t dwLevel, const char* szText);

typedef struct ZEPABUF_LOG_INFO {
    uint32_t dwEnable; /* 1: log lines go to fnLog */
    ZEPABUF_LOG_CB fnLog;
    void* pReserved;
} ZEPABUF_LOG_INFO;

typedef struct ZEPABUF_MERGE_PARAM {
    const char* pSrcModel; /* zero-terminated model text */
    uint8_t bConflict;     /* set when the merge stopped on a property conflict */
    uint8_t byRes1[7];
    void* pConflictData; /* the conflicting property's name, owned by the model context */
    uint8_t byRes2[256];
} ZEPABUF_MERGE_PARAM;

typedef struct ZEPABUF_EXPORT_PARAM {
    uint32_t dwRes1;
    uint8_t byRes2[4];
    char* pBuffer; /* the next piece is written here, zero-terminated within dwBufferSize + 1 */
    uint32_t dwBufferSize;
    uint8_t byRes3[16];
    uint8_t bFinished; /* set with the last piece */
    uint8_t bStop;     /* closing call: ends the export and forgets its position */
    uint8_t byRes4[66];
} ZEPABUF_EXPORT_PARAM;

#define ZEPABUF_TOPIC_FIELD_LEN 128
/* A topic record: device, topic and method; the serialised form is "device/topic/method". */
typedef struct ZEPABUF_TOPIC {
    char szDeviceID[ZEPABUF_TOPIC_FIELD_LEN];
    char szTopic[ZEPABUF_TOPIC_FIELD_LEN];
    char szMethod[ZEPABUF_TOPIC_FIELD_LEN];
    char szSerialized[744 - ZEPABUF_TOPIC_FIELD_LEN * 3]; /* input of SerializeToTopic */
} ZEPABUF_TOPIC;

void* ZEPABUF_LoadModel(const char* szModel);
int ZEPABUF_ContextFree(void* pContext);
int ZEPABUF_Free(void* pBuffer);
int ZEPABUF_SetLogInfo(const ZEPABUF_LOG_INFO* pInfo);
int ZEPABUF_MergeModel(void* pContext, ZEPABUF_MERGE_PARAM* pParam);
int ZEPABUF_DeleteModelConflictProperty(void* pContext, void* pConflictData);
int ZEPABUF_ExportModelData(void* pContext, ZEPABUF_EXPORT_PARAM* pParam);
/* A JSON object of property values (every name a property of the model) into CBOR (RFC 8949). */
int ZEPABUF_JsonToSerialize(void* pContext, const char* szJson, uint8_t** ppOut, uint32_t dwJsonLen,
                            uint32_t* pdwOutLen);
/* CBOR of property values back into JSON text (zero-terminated). */
int ZEPABUF_SerializeToJson(void* pContext, const uint8_t* pData, char** ppJson, uint32_t dwDataLen,
                            uint32_t* pdwJsonLen);
/* The record's fields joined as "device/topic/method"; the topic must be one of the model's. */
int ZEPABUF_TopicToSerialize(void* pContext, const ZEPABUF_TOPIC* pRecord, char** ppOut);
/* The record's szSerialized split into a record written to pOut. */
int ZEPABUF_SerializeToTopic(void* pContext, const ZEPABUF_TOPIC* pRecord, ZEPABUF_TOPIC* pOut);

#ifdef __cplusplus
}
#endif

#endif
