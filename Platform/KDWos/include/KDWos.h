/* The entry points of our KDW loss-recovery library (libKDWos.so): an RTP (RFC 3550) receiver per
 * handle that puts packets back in sequence order within a bounded window, asks the sender for what is
 * missing with generic NACKs (RFC 4585) and reports reception with RTCP receiver reports, and hands
 * complete frames and feedback packets to the owner's callback. */
#ifndef KDWOS_H
#define KDWOS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KDW_API __attribute__((visibility("default")))

/* Results: 0 success; the others are negative 32-bit values. */
#define KDW_OK 0
#define KDW_ERR_HANDLE ((int)0x80000001)   /* no such handle */
#define KDW_ERR_PARAM ((int)0x80000002)    /* bad argument */
#define KDW_ERR_ORDER ((int)0x80000003)    /* not allowed in the handle's state */
#define KDW_ERR_RESOURCE ((int)0x80000004) /* out of handles or memory */
#define KDW_ERR_DATA ((int)0x80000005)     /* the packet is not RTP */

/* Data types of the callback. */
#define KDW_DATA_VIDEO 0  /* one complete video frame (RTP payloads of one timestamp, in order) */
#define KDW_DATA_AUDIO 1  /* one complete audio frame */
#define KDW_DATA_RAW 2    /* what KDW_InputRawData handed in, unchanged */
#define KDW_DATA_RTCP 3   /* an RTCP compound packet (receiver report, NACK) for the sender */
#define KDW_DATA_RTP_IN 5 /* KDW_InputData: one RTP packet, or an RTCP compound packet, from the sender */

/* Statistics types of KDW_GetStat. */
#define KDW_STAT_VIDEO 0
#define KDW_STAT_AUDIO 1

/* Sizes of the blocks passed by pointer. */
#define KDW_PARAM_BLOCK_LEN 288
#define KDW_STAT_BLOCK_LEN 264
#define KDW_PACK_PARAM_LEN 112
#define KDW_MAX_FEEDBACK_LEN 1500

/* The parameter block (KDW_SetParam); every field not named is 0. Zero tuning values take the
 * defaults. */
typedef struct KDW_PARAM {
    uint32_t dwRes0;
    uint32_t dwQosType; /* bit 2 (4): ask for retransmissions; 11 and 15 are the usual values */
    uint32_t dwRes8;
    uint32_t dwRes12;
    uint32_t dwRes16;
    uint32_t dwRes20;
    const char* pSDP; /* zero-terminated; m= lines name the payload types of video and audio */
    uint8_t byRes32[140];
    uint32_t dwRes172;
    uint32_t dwWindow;   /* reorder window in packets, default 1024, at most 8192 */
    uint32_t dwNackMs;   /* a missing packet is asked for again after this, default 20 */
    uint32_t dwGiveUpMs; /* a packet missing this long is skipped, default 3000 */
    uint32_t dwReportMs; /* receiver report period, default 1000 */
    uint32_t dwSettleMs; /* nothing is delivered before this long after a stream's first packet, default 100 */
    uint8_t byRes196[92];
} KDW_PARAM;

/* The statistics block (KDW_GetStat), one stream. */
typedef struct KDW_STAT {
    uint32_t dwStreamType;
    uint32_t dwRecvPackets;      /* distinct packets received */
    uint32_t dwLostPackets;      /* packets skipped unrepaired */
    uint32_t dwRecoveredPackets; /* packets that came after a NACK asked for them */
    uint8_t byLossPercent;       /* lost of expected, percent */
    uint8_t byRecoverPercent;    /* recovered of those ever missing, percent */
    uint8_t byRes18[2];
    uint32_t dwFrames;        /* frames delivered */
    uint32_t dwFramesDropped; /* frames dropped because a packet of theirs was lost */
    uint32_t dwNackedPackets; /* sequence numbers asked for (each request counted) */
    uint32_t dwDuplicates;    /* late or repeated packets */
    uint64_t qwDeliveredBytes;
    uint32_t dwTooLarge; /* frames dropped for exceeding the frame limit */
    uint8_t byRes52[212];
} KDW_STAT;

/* The notification block (KDW_SetNotifyParam): kept with the handle. */
#define KDW_NOTIFY_PARAM_LEN 32
typedef struct KDW_NOTIFY_PARAM {
    uint32_t dwValue1;
    uint32_t dwValue2;
    uint8_t byFlag[4];
    uint32_t dwValue3;
    uint8_t byRes[16];
} KDW_NOTIFY_PARAM;

/* One block of KDW_InputRawData. */
typedef struct KDW_DATA_PAIR {
    uint8_t* pData;
    uint32_t dwDataLen;
} KDW_DATA_PAIR;

typedef void (*KDW_DATA_CALLBACK)(int iHandle, int iDataType, uint8_t* pData, uint32_t dwDataLen, void* pUser);

KDW_API int KDW_GetVersion(char* szVersion, int iLen);
KDW_API int KDW_Create(int iType);
KDW_API int KDW_Destroy(int iHandle);
KDW_API int KDW_SetParam(int iHandle, void* pParam);
KDW_API int KDW_RegisterDataCallBack(int iHandle, KDW_DATA_CALLBACK fnCallBack, void* pUser);
KDW_API int KDW_Start(int iHandle);
KDW_API int KDW_Stop(int iHandle);
KDW_API int KDW_InputData(int iHandle, int iDataType, uint8_t* pData, uint32_t dwDataLen);
KDW_API int KDW_InputRawData(int iHandle, void* pPackParam, KDW_DATA_PAIR* pData);
KDW_API int KDW_GetStat(int iHandle, int iStatType, void* pStat);
KDW_API int KDW_SetNotifyParam(int iHandle, void* pNotifyParam);

#ifdef __cplusplus
}

static_assert(sizeof(KDW_PARAM) == KDW_PARAM_BLOCK_LEN, "KDW_PARAM size");
static_assert(__builtin_offsetof(KDW_PARAM, pSDP) == 24, "KDW_PARAM.pSDP");
static_assert(__builtin_offsetof(KDW_PARAM, dwRes172) == 172, "KDW_PARAM.dwRes172");
static_assert(__builtin_offsetof(KDW_PARAM, dwSettleMs) == 192, "KDW_PARAM.dwSettleMs");
static_assert(sizeof(KDW_STAT) == KDW_STAT_BLOCK_LEN, "KDW_STAT size");
static_assert(sizeof(KDW_NOTIFY_PARAM) == KDW_NOTIFY_PARAM_LEN, "KDW_NOTIFY_PARAM size");
static_assert(__builtin_offsetof(KDW_STAT, byLossPercent) == 16, "KDW_STAT.byLossPercent");
#endif

#endif
