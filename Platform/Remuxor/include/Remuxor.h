/* The stream-format library's C interface: one handle per stream, fed the device's blocks, handing each
 * repackaged output block to a registered routine. It repackages between RTP (system format 4) and the
 * MPEG-2 program stream (system format 2), both ways, one elementary-stream access unit at a time. */
#ifndef REMUXOR_H
#define REMUXOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define REMUX_API __attribute__((visibility("default")))
#else
#define REMUX_API
#endif

/* Results. 0 is success; REMUX_ERR_PASSTHROUGH from REMUX_Start says the handle cannot make the target
 * and will hand its input on unchanged (output type REMUX_OUTPUT_TYPE_PASSTHROUGH). */
#define REMUX_OK 0
#define REMUX_ERR_PARAM 1
#define REMUX_ERR_HANDLE 2
#define REMUX_ERR_STATE 3
#define REMUX_ERR_PASSTHROUGH 4
#define REMUX_ERR_DATA 5
#define REMUX_ERR_MEMORY 6
#define REMUX_ERR_UNSUPPORTED 7

/* System formats as the media head names them (16-bit little-endian at offset 8 of the head). */
#define REMUX_SYSFORMAT_PS 2
#define REMUX_SYSFORMAT_RTP 4
#define REMUX_MEDIA_HEAD_LEN 40
#define REMUX_MEDIA_HEAD_FORMAT_OFFSET 8

/* RTP payload types of the elementary streams (dynamic range). */
#define REMUX_RTP_PT_VIDEO 107
#define REMUX_RTP_PT_AUDIO 108
/* Largest RTP payload written. */
#define REMUX_RTP_MAX_PAYLOAD 1400
/* Largest access unit gathered; a longer one is dropped. */
#define REMUX_MAX_UNIT_LEN (4u * 1024u * 1024u)

/* Output record types. */
#define REMUX_OUTPUT_TYPE_HEAD 1
#define REMUX_OUTPUT_TYPE_DATA 2
#define REMUX_OUTPUT_TYPE_PASSTHROUGH 3

/* The creation record: 40 bytes, zeroed by the caller. */
typedef struct REMUX_CREATE_PARAM {
    const unsigned char* pHead; /* the 40-byte media head of the stream */
    uint32_t dwHeadLen;
    uint32_t dwTargetType; /* REMUX_SYSFORMAT_... */
    unsigned char byRes[24];
} REMUX_CREATE_PARAM;

/* One output block, valid only during the call of the output routine. */
typedef struct REMUX_OUTPUT_DATA {
    unsigned char* pData;
    uint32_t dwDataLen;
    uint32_t dwDataType; /* REMUX_OUTPUT_TYPE_... */
} REMUX_OUTPUT_DATA;

typedef struct REMUX_COUNTERS {
    uint64_t qwCreated;
    uint64_t qwReleased;
    uint64_t qwLive;
} REMUX_COUNTERS;

/* Called on the thread of REMUX_InputData, never after REMUX_Stop of the handle returned. It may call
 * REMUX_Stop and REMUX_Release of its own handle. */
typedef void (*REMUX_OUTPUT_CB)(void* pOutput, uint32_t dwUser);

REMUX_API int REMUX_Create(uint64_t* phHandle, const REMUX_CREATE_PARAM* pParam);
/* pReserved must be null; a save file is not supported (REMUX_ERR_UNSUPPORTED). */
REMUX_API int REMUX_Start(uint64_t hHandle, void* pReserved, const char* szFileName);
REMUX_API int REMUX_RegisterOutputDataCallBack(uint64_t hHandle, REMUX_OUTPUT_CB fnOutput, uint32_t dwUser);
/* 0 when the block was taken (it may only be buffered); REMUX_ERR_DATA when some of it was malformed and
 * dropped. */
REMUX_API int REMUX_InputData(uint64_t hHandle, int iFlag, const unsigned char* pData, uint32_t dwLen);
/* Waits for an input in work on another thread; no output follows. */
REMUX_API int REMUX_Stop(uint64_t hHandle);
REMUX_API int REMUX_Release(uint64_t hHandle);
/* Handles made and released since the library was loaded. */
REMUX_API int REMUX_GetCounters(REMUX_COUNTERS* pCounters);

#ifdef __cplusplus
}
#endif

#endif
