/* QXZEPASMS: the stream media server module's interface for host applications.
 *
 * Two export families drive one process-wide server: ZEPA_SMS_ (ZEPA devices) and NET_TIRCAST_ (the
 * older Tirel/KALO interface). Every export sets the calling thread's last error (NET_LUM_ codes below),
 * read back with ZEPA_SMS_GetLastError. Handles are LONG, -1 means failure.
 *
 * The records are a binary format shared with the library: fields, widths and offsets must not move.
 * Pointers are 8 bytes (LP64); LONG stays 32 bits as on the system's original platform. The library
 * copies what it keeps from a record and reads no byte beyond the fields listed here.
 * C99 and C++ both include this file. */
#ifndef QXZEPASMS_H
#define QXZEPASMS_H

/* Same block, same guard as the runtime's VDL_Types.h: whichever comes first defines the types, so the
 * library's own sources may include both in any order. Keep the two copies identical. */
#ifndef VDL_TYPES_H
#define VDL_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef uint64_t QWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Address families as the records carry them. */
#define VDL_AF_INET 2
#define VDL_AF_INET6 23

#if defined(__GNUC__)
#define VDL_EXPORT __attribute__((visibility("default")))
#else
#define VDL_EXPORT
#endif

#endif

/* Exports keep default visibility in a module built with hidden visibility, and unmangled names. */
#if defined(__GNUC__)
#define ZEPA_SMS_EXPORT __attribute__((visibility("default")))
#else
#define ZEPA_SMS_EXPORT
#endif
#define ZEPA_SMS_API ZEPA_SMS_EXPORT

/* Compile-time layout checks in C11/C++11, with a fallback for C99. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define ZEPA_SMS_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZEPA_SMS_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define ZEPA_SMS_CAT_(a, b) a##b
#define ZEPA_SMS_CAT(a, b) ZEPA_SMS_CAT_(a, b)
#define ZEPA_SMS_STATIC_ASSERT(cond, msg) typedef char ZEPA_SMS_CAT(zepa_sms_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

#define ZEPA_SMS_ASSERT_SIZE(type, size) ZEPA_SMS_STATIC_ASSERT(sizeof(type) == (size), #type " size")
#define ZEPA_SMS_ASSERT_OFFSET(type, field, off)                                                                       \
    ZEPA_SMS_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================================= */
/* Error codes (the calling thread's last error).                                         */
/* ======================================================================================= */

/* One list for the whole system; the core library shares it through the same guard. */
#ifndef NET_LUM_ERROR_CODE_DEFINED
#define NET_LUM_ERROR_CODE_DEFINED
typedef enum NET_LUM_ERROR_CODE {
    NET_LUM_NOERROR = 0,
    NET_LUM_NOT_INIT_ERROR = 3,
    NET_LUM_NETWORK_CONNECT_ERROR = 7,
    NET_LUM_NETWORK_SEND_ERROR = 8,
    NET_LUM_NETWORK_RECV_ERROR = 9,
    NET_LUM_NETWORK_RECV_TIMEOUT = 10, /* also the error of a session that timed out */
    NET_LUM_DATA_ERROR = 11,
    NET_LUM_ORDER_ERROR = 12, /* missing object or wrong state */
    NET_LUM_PARAM_ERROR = 17,
    NET_LUM_FILE_ERROR = 35,
    NET_LUM_NO_CA_PATH_ERROR = 40,
    NET_LUM_RESOURCE_ERROR = 41,
    NET_LUM_BUFFER_FULL_ERROR = 43,
    NET_LUM_CREATE_SOCKET_ERROR = 44,
    NET_LUM_MAX_NUM_ERROR = 46, /* manager full or index out of range */
    NET_LUM_GET_LOCAL_IP_ERROR = 53,
    NET_LUM_JOIN_MULTICAST_ERROR = 70,
    NET_LUM_BIND_SOCKET_ERROR = 72,
    NET_LUM_SOCKETCLOSE_ERROR = 73,
    NET_LUM_LISTEN_SOCKET_ERROR = 75,
    NET_LUM_LOAD_REMUX_ERROR = 85,
    NET_LUM_ZEPABUF_ERROR = 100,
    NET_LUM_CONFIG_FILE_IN_FORCE = 103, /* the log switch file governs logging */
    NET_LUM_NO_UDP_PORT_ERROR = 104,
    NET_LUM_CERT_KEY_ERROR = 147,    /* certificate or key not loaded */
    NET_LUM_LOAD_LIBEAY_ERROR = 156, /* crypto library missing */
    NET_LUM_LOAD_SSLEAY_ERROR = 157, /* SSL library missing */
    NET_LUM_LOAD_ICONV_ERROR = 158,
    NET_LUM_SSL_CONNECT_ERROR = 159,
    NET_LUM_LOAD_ZLIB_ERROR = 161,
    NET_LUM_SSL_NOT_LOAD_ERROR = 162,
    NET_LUM_PORT_LIST_ERROR = 184,
    NET_MARLO_ERR_FUNCTION_INVALID = 186, /* setting locked */
    NET_LUM_PORT_LIST_FULL_ERROR = 187,
    NET_LUM_LOAD_KDW_ERROR = 256,
    NET_LUM_KDW_ERROR_BASE = 8000, /* 8001 to 8005: the KDW library's errors 0x80000001 to 0x80000005 */
    NET_LUM_KDW_API_ERROR = 8101
} NET_LUM_ERROR_CODE;
#endif

/* ======================================================================================= */
/* Configuration: ZEPA_SMS_SetSDKInitCfg (may precede the first ZEPA_SMS_Init).             */
/* ======================================================================================= */

typedef enum CORE_SMS_INIT_CFG_TYPE {
    CORE_SMS_INIT_CFG_LIBEAY_PATH = 0,         /* text: full path of the OpenSSL crypto library */
    CORE_SMS_INIT_CFG_SSLEAY_PATH = 1,         /* text: full path of the OpenSSL SSL library */
    CORE_SMS_INIT_CFG_CERTIFICATE_PATH = 2,    /* 260-byte field: TLS server certificate file */
    CORE_SMS_INIT_CFG_PRIVATE_KEY_PATH = 3,    /* 260-byte field: TLS server private-key file */
    CORE_SMS_INIT_CFG_CA_CERTIFICATE_PATH = 4, /* 260-byte field: TLS CA certificate file */
    CORE_SMS_INIT_CFG_LIBICONV_PATH = 5,       /* text */
    CORE_SMS_INIT_CFG_ZLIB_PATH = 6,           /* text */
    CORE_SMS_INIT_CFG_EXTRA_PATH1 = 7,         /* 260-byte field, kept only */
    CORE_SMS_INIT_CFG_EXTRA_PATH2 = 8,
    CORE_SMS_INIT_CFG_EXTRA_PATH3 = 9,
    CORE_SMS_INIT_CFG_OPENSSL_DIR = 32, /* text: directory of both OpenSSL libraries */
    CORE_SMS_INIT_CFG_COM_DIR = 33,     /* text: component directory */
    CORE_SMS_INIT_CFG_ABILITY = 48,     /* CORE_SMS_ABILITY_CFG, before the start only */
    CORE_SMS_INIT_CFG_THREADPOOL = 49,  /* CORE_SMS_THREADPOOL_CFG, before the start only */
    CORE_SMS_INIT_CFG_MEMPOOL = 50      /* CORE_SMS_MEMPOOL_CFG, before the start only */
} CORE_SMS_INIT_CFG_TYPE;

/* Counts 64 to 1024; 0 means 1024. */
typedef struct CORE_SMS_ABILITY_CFG {
    DWORD dwMaxMultiCount; /* capacity of the session table */
    DWORD dwMaxStreamingCount;
    DWORD dwMaxRecordCount;
    DWORD dwMaxVoiceCount;
    BYTE byRes[112];
} CORE_SMS_ABILITY_CFG;

/* 0 takes the default count of each pool. */
typedef struct CORE_SMS_THREADPOOL_CFG {
    DWORD dwDefaultThreadCount;    /* up to 256 */
    DWORD dwAsyncIOThreadCount;    /* up to 128 */
    DWORD dwMsgCBThreadCount;      /* up to 128 */
    DWORD dwServerLinkThreadCount; /* up to 256 */
    DWORD dwTimerProxyThreadCount; /* up to 128 */
    BYTE byRes[100];
} CORE_SMS_THREADPOOL_CFG;

typedef struct CORE_SMS_MEMPOOL_CFG {
    DWORD bNoMemPool; /* 1 switches the memory pools off, 0 keeps them */
    BYTE byRes[256];
} CORE_SMS_MEMPOOL_CFG;

/* ======================================================================================= */
/* Configuration: ZEPA_SMS_SetSDKLocalCfg (after ZEPA_SMS_Init).                            */
/* ======================================================================================= */

typedef enum ENUM_ZEPA_SMS_LOCAL_CFG_TYPE {
    ENUM_ZEPA_SMS_LOG_CALLBACK = 1,        /* ZEPA_SMS_LOG_CALLBACK_PARAM */
    ENUM_ZEPA_SMS_PERFORMANCE_MONITOR = 2, /* ZEPA_SMS_PERFORMANCE_MONITOR_PARAM */
    ENUM_ZEPA_SMS_EXCEPTION_MODE = 3       /* ZEPA_SMS_EXCEPTION_PARAM */
} ENUM_ZEPA_SMS_LOCAL_CFG_TYPE;

/* Handed to the log callback on the log writer thread; the text is valid only during the call. */
typedef struct ZEPA_SMS_LOG_INFO {
    const char* pLogText; /* one line, zero-terminated, CR LF included, at most 1023 characters */
    DWORD dwLogLen;       /* bytes of the line, at most 1023 */
    DWORD dwLogLevel;     /* 1 error, 2 debug, 3 info */
    BYTE byRes[120];
} ZEPA_SMS_LOG_INFO;

typedef void (*ZEPA_SMS_LOG_CB)(ZEPA_SMS_LOG_INFO* pLogInfo, void* pUser);

typedef struct ZEPA_SMS_LOG_CALLBACK_PARAM {
    ZEPA_SMS_LOG_CB fnLogCB;
    void* pUser;
    BYTE byLogLevel; /* 0 to 3: lines whose level is at most this reach the callback */
    BYTE byRes1[3];
    WORD wReserved; /* handed on with the callback, no effect */
} ZEPA_SMS_LOG_CALLBACK_PARAM;

typedef struct ZEPA_SMS_PERFORMANCE_MONITOR_PARAM {
    DWORD nUsePerfmMonitor;  /* 1 on, 0 off */
    DWORD dwMonitorInterval; /* milliseconds, 5000 to 120000; 0 means 5000 */
} ZEPA_SMS_PERFORMANCE_MONITOR_PARAM;

/* How broken, timed-out and ended sessions of ZEPA_SMS_ listens are reported. */
typedef enum ENUM_ZEPA_SMS_EXCEPTION_CB_MODE {
    ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_DATA_CB = 0,     /* through the session's data callback (default) */
    ENUM_ZEPA_SMS_EXCEPTION_CB_MODE_EXCEPTION_CB = 1 /* through ZEPA_SMS_EXCEPTION_PARAM.fnCB */
} ENUM_ZEPA_SMS_EXCEPTION_CB_MODE;

/* Module types of ZEPA_SMS_EXCEPTION_INFO. */
typedef enum ENUM_ZEPA_SMS_MODULE_TYPE {
    ENUM_ZEPA_SMS_MODULE_TYPE_LIVE_STREAMING = 1,
    ENUM_ZEPA_SMS_MODULE_TYPE_RECORD_STREAMING = 2,
    ENUM_ZEPA_SMS_MODULE_TYPE_VOICE = 3,
    ENUM_ZEPA_SMS_MODULE_TYPE_MULTI = 4 /* a session of a ZEPA_SMS_StartListen listener */
} ENUM_ZEPA_SMS_MODULE_TYPE;

/* Zero-filled; the exception type itself is not carried. */
typedef struct ZEPA_SMS_EXCEPTION_INFO {
    DWORD dwModuleType; /* ENUM_ZEPA_SMS_MODULE_TYPE */
    LONG iHandle;       /* the session handle */
    DWORD dwError;      /* NET_LUM_ERROR_CODE of the session when it ended */
    BYTE byRes1[4];
    void* pUser; /* user data of the session's data callback */
    BYTE byWayType;
    BYTE byMode;
    BYTE byRes2[254];
} ZEPA_SMS_EXCEPTION_INFO;

/* Runs on the library's callback pool. */
typedef void (*ZEPA_SMS_EXCEPTION_CB)(ZEPA_SMS_EXCEPTION_INFO* pExceptionInfo, void* pUser);

typedef struct ZEPA_SMS_EXCEPTION_PARAM {
    BYTE byMode; /* ENUM_ZEPA_SMS_EXCEPTION_CB_MODE */
    BYTE byRes1[7];
    ZEPA_SMS_EXCEPTION_CB fnCB; /* required for mode 1 */
    void* pUser;
    BYTE byRes2[128];
} ZEPA_SMS_EXCEPTION_PARAM;

/* ======================================================================================= */
/* Configuration of the legacy family: NET_TIRCAST_SetSDKLocalCfg / NET_TIRCAST_GetSDKLocalCfg. */
/* ======================================================================================= */

/* Compared as a signed 32-bit value. */
typedef enum NET_TIRCAST_LOCAL_CFG_TYPE {
    UNDEFINE = -1,              /* always refused */
    ACTIVE_ACCESS_SECURITY = 0, /* NET_TIRCAST_ACCESS_SECURITY_CFG */
    WOV_COM_PATH = 5,           /* text: component directory (get: a 261-byte buffer) */
    STREAM_PLAYBACK_PARAM = 9   /* NET_TIRCAST_PLAYBACK_CFG */
} NET_TIRCAST_LOCAL_CFG_TYPE;

typedef struct NET_TIRCAST_ACCESS_SECURITY_CFG {
    DWORD dwSize;          /* must be sizeof(NET_TIRCAST_ACCESS_SECURITY_CFG) */
    BYTE byAccessSecurity; /* 0 or 2 */
    BYTE byRes[127];
} NET_TIRCAST_ACCESS_SECURITY_CFG;

typedef struct NET_TIRCAST_PLAYBACK_CFG {
    DWORD dwSize; /* must be sizeof(NET_TIRCAST_PLAYBACK_CFG) */
    BYTE byPlaybackParam;
    BYTE byRes[131];
} NET_TIRCAST_PLAYBACK_CFG;

/* Legacy message callback: exceptions of legacy sessions (NET_TIRCAST_EXCEPTION_...) with the
 * device's session number as lHandle; the calling thread's last error holds the reason. */
typedef void (*NET_TIRCAST_EXCEPTION_CB)(DWORD dwType, LONG iUserID, LONG lHandle, void* pUser);

#define NET_TIRCAST_EXCEPTION_PREVIEW 258
#define NET_TIRCAST_EXCEPTION_PLAYBACK 259
#define NET_TIRCAST_EXCEPTION_VOICETALK 260

/* ======================================================================================= */
/* Kinds, ways and modes.                                                                  */
/* ======================================================================================= */

typedef enum ENUM_ZEPA_SMS_WAY_TYPE {
    ENUM_ZEPA_SMS_WAY_TYPE_MULTI = 0,            /* chosen per connection by the application */
    ENUM_ZEPA_SMS_WAY_TYPE_LIVE_STREAMING = 1,   /* live streaming or preview */
    ENUM_ZEPA_SMS_WAY_TYPE_RECORD_STREAMING = 2, /* record streaming or playback */
    ENUM_ZEPA_SMS_WAY_TYPE_VOICE = 3
} ENUM_ZEPA_SMS_WAY_TYPE;

typedef enum ENUM_ZEPA_SMS_ENCRYPT_WAY {
    ENUM_ZEPA_SMS_ENCRYPT_WAY_ECDH_CHACHA20 = 0, /* needs the server's P-256 private key */
    ENUM_ZEPA_SMS_ENCRYPT_WAY_TLS = 1,
    ENUM_ZEPA_SMS_ENCRYPT_WAY_NONE = 2,
    ENUM_ZEPA_SMS_ENCRYPT_WAY_SM2_SM4 = 3, /* needs the server's SM2 private key */
    ENUM_ZEPA_SMS_ENCRYPT_WAY_LINK2 = 4    /* the second link-encryption mode; plain payloads */
} ENUM_ZEPA_SMS_ENCRYPT_WAY;

/* byLinkMode of the listen records. */
typedef enum ENUM_ZEPA_SMS_LINK_MODE {
    ENUM_ZEPA_SMS_LINK_MODE_TCP = 0,
    ENUM_ZEPA_SMS_LINK_MODE_KDW = 8 /* the loss-recovery transport over UDP */
} ENUM_ZEPA_SMS_LINK_MODE;

/* byLinkEncrypt of the listen records; TLS not with KDW. */
typedef enum ENUM_ZEPA_SMS_LINK_ENCRYPT {
    ENUM_ZEPA_SMS_LINK_ENCRYPT_NONE = 0,
    ENUM_ZEPA_SMS_LINK_ENCRYPT_TLS = 1
} ENUM_ZEPA_SMS_LINK_ENCRYPT;

/* Stream format asked for in byCbStreamFormat; the data records report the format delivered. */
typedef enum ENUM_ZEPA_SMS_CB_STREAM_FORMAT {
    ENUM_ZEPA_SMS_CB_STREAM_FORMAT_ORIGINAL = 0,   /* as the device sends it */
    ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT4 = 1, /* system format 4 of the media head */
    ENUM_ZEPA_SMS_CB_STREAM_FORMAT_SYSFORMAT2 = 2  /* system format 2 of the media head */
} ENUM_ZEPA_SMS_CB_STREAM_FORMAT;

/* byMode of voice links. */
typedef enum ENUM_ZPEA_SMS_CB_AUDIO_MODE {
    ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICETALK = 0,
    ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICELISTEN = 1,   /* nothing may be sent */
    ENUM_ZPEA_SMS_CB_AUDIO_MODE_VOICEBROADCAST = 2 /* nothing is received */
} ENUM_ZPEA_SMS_CB_AUDIO_MODE;

/* byDataType of the ZEPA_SMS_ data records. For 2 to 4 (exception mode 0) pData points to the
 * 32-bit error code and dwDataLen is 4. */
typedef enum ENUM_ZEPA_SMS_STREAM_DATA_TYPE {
    ENUM_ZEPA_SMS_STREAM_DATA_TYPE_HEAD = 0, /* media head; voice: the 128-byte voice head block */
    ENUM_ZEPA_SMS_STREAM_DATA_TYPE_DATA = 1,
    ENUM_ZEPA_SMS_STREAM_DATA_TYPE_EXCEPTION = 2,
    ENUM_ZEPA_SMS_STREAM_DATA_TYPE_TIMEOUT = 3,
    ENUM_ZEPA_SMS_STREAM_DATA_TYPE_END = 4,
    ENUM_ZEPA_SMS_STREAM_DATA_TYPE_SDP = 5 /* a ZEPA device's SDP for the KDW receiver */
} ENUM_ZEPA_SMS_STREAM_DATA_TYPE;

/* bySubType of a whole RTP frame gathered from payload type 107. */
#define ZEPA_SMS_STREAM_SUBTYPE_RTP_FRAME 49

/* ======================================================================================= */
/* Application callbacks of ZEPA_SMS_ listens. The records live on the calling thread's stack */
/* for the duration of the call.                                                           */
/* ======================================================================================= */

/* Filled by the library for the new-link callback. */
typedef struct ZEPA_SMS_NEW_LINK_OUT {
    char szSessionID[128]; /* the device's session ID; one of 128 bytes fills the field without a terminating zero */
    BYTE byEncryptWay;     /* ENUM_ZEPA_SMS_ENCRYPT_WAY */
    BYTE byRes1;
    WORD wPort; /* device port, host order */
    BYTE byRes2[5];
    char szIP[128]; /* device address */
    BYTE byRes3[121];
} ZEPA_SMS_NEW_LINK_OUT;

/* Data callback: pStreamData is a ZEPA_SMS_STREAM_DATA (live and record listens),
 * ZEPA_SMS_VOICE_STREAM_DATA (voice listens) or ZEPA_SMS_MULTI_STREAM_DATA (general listens).
 * A 0 answer to a media head or an SDP ends the session; other answers are ignored. */
typedef int (*ZEPA_SMS_STREAM_DATA_CB)(LONG iHandle, void* pStreamData, void* pUser);

/* Answered by the application on single-way listens. The voice listen hands a 288-byte record whose
 * first 280 bytes are this layout. */
typedef struct ZEPA_SMS_NEW_LINK_IN {
    ZEPA_SMS_STREAM_DATA_CB fnDataCB; /* required */
    void* pUser;
    BYTE* pPrivateKey;     /* preset to the library's 512-byte buffer: write the key there or repoint it */
    DWORD dwPrivateKeyLen; /* 1 to 512, required for encrypt ways 0 and 3 (DER EC private key) */
    BYTE byMode;           /* voice: ENUM_ZPEA_SMS_CB_AUDIO_MODE */
    BYTE byCbStreamFormat; /* ENUM_ZEPA_SMS_CB_STREAM_FORMAT, live listens only */
    BYTE byRes1[2];
    char szAuthSsn[64]; /* voice listens only: talk authorisation for a KALO voice device */
    BYTE byRes2[184];
} ZEPA_SMS_NEW_LINK_IN;

/* Answered by the application on general listens (ZEPA_SMS_StartListen). */
typedef struct ZEPA_SMS_MULTI_NEW_LINK_IN {
    ZEPA_SMS_STREAM_DATA_CB fnDataCB; /* required; receives ZEPA_SMS_MULTI_STREAM_DATA */
    void* pUser;
    BYTE* pPrivateKey; /* not preset: point it at the key */
    DWORD dwPrivateKeyLen;
    BYTE byWayType; /* 1 to 3; preset to 3 for a KALO voice device, else 0 */
    BYTE byMode;
    BYTE byCbStreamFormat;
    BYTE byRes1;
    char szAuthSsn[64]; /* KALO voice devices only */
    BYTE byRes2[184];
} ZEPA_SMS_MULTI_NEW_LINK_IN;

/* pIn is a ZEPA_SMS_NEW_LINK_IN, or a ZEPA_SMS_MULTI_NEW_LINK_IN on a ZEPA_SMS_StartListen listener.
 * Nonzero accepts the link. */
typedef BOOL (*ZEPA_SMS_NEW_LINK_CB)(LONG iHandle, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void* pUser);

/* Live and record listens; zero-filled, valid only during the call. */
typedef struct ZEPA_SMS_STREAM_DATA {
    BYTE byDataType; /* ENUM_ZEPA_SMS_STREAM_DATA_TYPE */
    BYTE byMode;
    BYTE bySubType; /* 0, or ZEPA_SMS_STREAM_SUBTYPE_RTP_FRAME */
    BYTE byRes1;
    DWORD dwDataLen;
    BYTE* pData;
    BYTE byStreamPacketType; /* live listens only */
    BYTE byCbStreamFormat;   /* live listens only */
    BYTE byRes2[126];
} ZEPA_SMS_STREAM_DATA;

/* Voice listens: the length stands at 16, not at 4. */
typedef struct ZEPA_SMS_VOICE_STREAM_DATA {
    BYTE byDataType;
    BYTE byMode;
    BYTE bySubType;
    BYTE byRes1[5];
    BYTE* pData;
    DWORD dwDataLen;
    BYTE byRes2[124];
} ZEPA_SMS_VOICE_STREAM_DATA;

/* General listens. */
typedef struct ZEPA_SMS_MULTI_STREAM_DATA {
    BYTE byDataType;
    BYTE byWayType; /* the way chosen at the new link */
    BYTE byMode;
    BYTE bySubType;
    DWORD dwDataLen;
    BYTE* pData;
    BYTE byStreamPacketType; /* way 1 only */
    BYTE byCbStreamFormat;   /* way 1 only */
    BYTE byRes[126];
} ZEPA_SMS_MULTI_STREAM_DATA;

/* ======================================================================================= */
/* Listen records and voice data of ZEPA_SMS_ exports.                                     */
/* ======================================================================================= */

/* ZEPA_SMS_StartListen, ZEPA_SMS_StartListenLiveStreaming, ZEPA_SMS_StartListenRecordStreaming. */
typedef struct ZEPA_SMS_LISTEN_PARAM {
    char szIP[128]; /* local address, terminated within the field; "0.0.0.0" for every address */
    WORD wPort;     /* not 0 */
    BYTE byRes1[6];
    BYTE byLinkMode;     /* ENUM_ZEPA_SMS_LINK_MODE */
    BYTE byLinkEncrypt;  /* ENUM_ZEPA_SMS_LINK_ENCRYPT */
    BYTE byProtocolType; /* 0 or 1 */
    BYTE byRes2[5];
    ZEPA_SMS_NEW_LINK_CB fnNewLinkCB; /* required */
    void* pUser;
} ZEPA_SMS_LISTEN_PARAM;

/* ZEPA_SMS_StartListenVoice. */
typedef struct ZEPA_SMS_VOICE_LISTEN_PARAM {
    char szIP[128];
    WORD wPort;
    BYTE byRes1[6];
    ZEPA_SMS_NEW_LINK_CB fnNewLinkCB; /* required */
    void* pUser;
    BYTE byLinkMode;    /* TCP only */
    BYTE byLinkEncrypt; /* ENUM_ZEPA_SMS_LINK_ENCRYPT */
    BYTE byProtocolType;
    BYTE byRes2[5];
} ZEPA_SMS_VOICE_LISTEN_PARAM;

/* ZEPA_SMS_SendVoiceData. */
typedef struct ZEPA_SMS_VOICE_DATA {
    BYTE* pData;
    DWORD dwDataLen;  /* 1 to 2048 */
    WORD wCommand;    /* 0, 1 or 2: the audio descriptor of the packet */
    BYTE byMultiplex; /* 0 or 1 */
    BYTE byRes1;
    DWORD dwReserved; /* carried along, not read */
    BYTE byRes2[124];
} ZEPA_SMS_VOICE_DATA;

/* ======================================================================================= */
/* Legacy (NET_TIRCAST_) listens and their callbacks.                                      */
/* ======================================================================================= */

/* pNewLinkInfo is a NET_TIRCAST_PREVIEW_NEW_LINK, NET_TIRCAST_PLAYBACK_NEW_LINK or
 * NET_TIRCAST_VOICE_TALK_NEW_LINK, by the listen. Nonzero accepts the link. */
typedef BOOL (*NET_TIRCAST_NEW_LINK_CB)(LONG iHandle, void* pNewLinkInfo, void* pUser);

/* pStreamData is a NET_TIRCAST_STREAM_DATA (preview, playback) or NET_TIRCAST_VOICE_TALK_STREAM_DATA
 * (voice talk). The answer is ignored. */
typedef int (*NET_TIRCAST_DATA_CB)(LONG iHandle, void* pStreamData, void* pUserData);

/* NET_TIRCAST_StartListenPreview, NET_TIRCAST_StartListenPlayBack, NET_TIRCAST_StartListenVoiceTalk. */
typedef struct NET_TIRCAST_LISTEN_PARAM {
    char szIP[128];
    WORD wPort;
    BYTE byRes1[6];
    NET_TIRCAST_NEW_LINK_CB fnNewLinkCB; /* required */
    void* pUser;
    BYTE byLinkMode;    /* ENUM_ZEPA_SMS_LINK_MODE; voice talk: TCP only */
    BYTE byLinkEncrypt; /* ENUM_ZEPA_SMS_LINK_ENCRYPT */
    BYTE byRes2[6];
} NET_TIRCAST_LISTEN_PARAM;

typedef struct NET_TIRCAST_DATA_CB_PARAM {
    NET_TIRCAST_DATA_CB fnDataCB;
    void* pUserData;
} NET_TIRCAST_DATA_CB_PARAM;

typedef struct NET_TIRCAST_VOICE_TALK_DATA {
    BYTE* pSendBuf;
    DWORD dwDataLen;  /* not 0 */
    DWORD dwReserved; /* carried along, not read */
} NET_TIRCAST_VOICE_TALK_DATA;

/* The application may answer the data callback in fnPreviewDataCB / fnPlayBackDataCB. */
typedef struct NET_TIRCAST_PREVIEW_NEW_LINK {
    BYTE byRes1[256];
    LONG iSessionID; /* the device's numeric session ID */
    BYTE byRes2[20];
    NET_TIRCAST_DATA_CB fnPreviewDataCB;
    void* pUserData;
    BYTE byRes3[96];
} NET_TIRCAST_PREVIEW_NEW_LINK;

typedef struct NET_TIRCAST_PLAYBACK_NEW_LINK {
    BYTE byRes1[256];
    LONG iSessionID;
    BYTE byRes2[20];
    NET_TIRCAST_DATA_CB fnPlayBackDataCB;
    void* pUserData;
    BYTE byRes3[88];
} NET_TIRCAST_PLAYBACK_NEW_LINK;

typedef struct NET_TIRCAST_VOICE_TALK_NEW_LINK {
    BYTE byRes1[256];
    DWORD dwAudioEncodeType;               /* the device's audio encode type, as received */
    char szDeviceID[12];                   /* answered: device id of the talk URL; empty leaves it out */
    DWORD dwChannel;                       /* talk channel, 0 */
    LONG iSessionID;                       /* talk session number */
    char szAuthSsn[64];                    /* answered: authorisation text of the talk URL */
    NET_TIRCAST_DATA_CB fnVoiceTalkDataCB; /* answered; may stay null when set by export */
    void* pUserData;
    BYTE byRes2[48];
} NET_TIRCAST_VOICE_TALK_NEW_LINK;

/* dwDataType of NET_TIRCAST_STREAM_DATA; playback also delivers 15 and 16 (device commands 9, 10). */
#define NET_TIRCAST_STREAM_DATA_TYPE_HEAD 1
#define NET_TIRCAST_STREAM_DATA_TYPE_DATA 2
#define NET_TIRCAST_STREAM_DATA_TYPE_END 3

typedef struct NET_TIRCAST_STREAM_DATA {
    DWORD dwDataType;
    BYTE byRes1[4];
    BYTE* pData;
    DWORD dwDataLen;
    BYTE byRes2[132];
} NET_TIRCAST_STREAM_DATA;

/* No type field: the end comes with no data and length 0. */
typedef struct NET_TIRCAST_VOICE_TALK_STREAM_DATA {
    BYTE* pData;
    DWORD dwDataLen;
    BYTE byRes[132];
} NET_TIRCAST_VOICE_TALK_STREAM_DATA;

/* ======================================================================================= */
/* Exports of the ZEPA family.                                                             */
/* ======================================================================================= */

ZEPA_SMS_API BOOL ZEPA_SMS_Init(void);
ZEPA_SMS_API BOOL ZEPA_SMS_Fini(void);
ZEPA_SMS_API DWORD ZEPA_SMS_GetBuildVersion(void); /* 0 when not started */
ZEPA_SMS_API DWORD ZEPA_SMS_GetLastError(void);    /* NET_LUM_NOT_INIT_ERROR when not started */
ZEPA_SMS_API BOOL ZEPA_SMS_SetLogToFile(DWORD dwLogLevel, const char* szLogDir, BOOL bAutoDel);
ZEPA_SMS_API BOOL ZEPA_SMS_SetSDKInitCfg(DWORD enumType, void* pInBuff);
ZEPA_SMS_API BOOL ZEPA_SMS_SetSDKLocalCfg(DWORD enumType, void* pInBuff);

ZEPA_SMS_API LONG ZEPA_SMS_StartListen(ZEPA_SMS_LISTEN_PARAM* pListenParam);
ZEPA_SMS_API LONG ZEPA_SMS_StartListenLiveStreaming(ZEPA_SMS_LISTEN_PARAM* pListenParam);
ZEPA_SMS_API LONG ZEPA_SMS_StartListenRecordStreaming(ZEPA_SMS_LISTEN_PARAM* pListenParam);
ZEPA_SMS_API LONG ZEPA_SMS_StartListenVoice(ZEPA_SMS_VOICE_LISTEN_PARAM* pListenParam);
ZEPA_SMS_API BOOL ZEPA_SMS_StopListen(LONG iListenHandle);
ZEPA_SMS_API BOOL ZEPA_SMS_StopListenLiveStreaming(LONG iListenHandle);
ZEPA_SMS_API BOOL ZEPA_SMS_StopListenRecordStreaming(LONG iListenHandle);
ZEPA_SMS_API BOOL ZEPA_SMS_StopListenVoice(LONG iListenHandle);

ZEPA_SMS_API BOOL ZEPA_SMS_StopLiveStreaming(LONG iHandle);
ZEPA_SMS_API BOOL ZEPA_SMS_StopRecordStreaming(LONG iHandle);
ZEPA_SMS_API BOOL ZEPA_SMS_StopStreaming(LONG iHandle); /* sessions of ZEPA_SMS_StartListen */
ZEPA_SMS_API BOOL ZEPA_SMS_StopVoice(LONG iVoiceHandle);
/* Bytes sent (dwDataLen) or -1. */
ZEPA_SMS_API LONG ZEPA_SMS_SendVoiceData(LONG iHandle, ZEPA_SMS_VOICE_DATA* pVoiceData);

/* ======================================================================================= */
/* Exports of the TIRCAST family.                                                          */
/* ======================================================================================= */

ZEPA_SMS_API BOOL NET_TIRCAST_Init(void);
ZEPA_SMS_API BOOL NET_TIRCAST_Fini(void);
ZEPA_SMS_API DWORD NET_TIRCAST_GetBuildVersion(void);
ZEPA_SMS_API DWORD NET_TIRCAST_GetLastError(void);
ZEPA_SMS_API BOOL NET_TIRCAST_SetLogToFile(DWORD dwLogLevel, const char* szLogDir, BOOL bAutoDel);
ZEPA_SMS_API BOOL NET_TIRCAST_SetSDKInitCfg(DWORD enumType, void* pInBuff); /* types 0 to 3 only */
ZEPA_SMS_API BOOL NET_TIRCAST_GetSDKLocalCfg(DWORD enumType, void* lpOutBuff);
ZEPA_SMS_API BOOL NET_TIRCAST_SetSDKLocalCfg(DWORD enumType, void* pInBuff);
/* A window registered here gets message dwMessage (wParam the exception, lParam the session number);
 * otherwise fExceptionCallBack is called on the callback pool. */
ZEPA_SMS_API BOOL NET_TIRCAST_SetExceptionCallBack(DWORD dwMessage, void* hWnd,
                                                   NET_TIRCAST_EXCEPTION_CB fExceptionCallBack, void* pUser);

ZEPA_SMS_API LONG NET_TIRCAST_StartListenPreview(NET_TIRCAST_LISTEN_PARAM* pListenParam);
ZEPA_SMS_API LONG NET_TIRCAST_StartListenPlayBack(NET_TIRCAST_LISTEN_PARAM* pSSListenParam);
ZEPA_SMS_API LONG NET_TIRCAST_StartListenVoiceTalk(NET_TIRCAST_LISTEN_PARAM* pSSListenParam);
ZEPA_SMS_API BOOL NET_TIRCAST_StopListenPreview(LONG iListenHandle);
ZEPA_SMS_API BOOL NET_TIRCAST_StopListenPlayBack(LONG iListenHandle);
ZEPA_SMS_API BOOL NET_TIRCAST_StopListenVoiceTalk(LONG iListenHandle);
ZEPA_SMS_API BOOL NET_TIRCAST_StopPreview(LONG iHandle);
ZEPA_SMS_API BOOL NET_TIRCAST_StopPlayBack(LONG iHandle);
ZEPA_SMS_API BOOL NET_TIRCAST_StopVoiceTalk(LONG iHandle);

ZEPA_SMS_API BOOL NET_TIRCAST_SetPreviewDataCB(LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam);
ZEPA_SMS_API BOOL NET_TIRCAST_SetPlayBackDataCB(LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam);
ZEPA_SMS_API BOOL NET_TIRCAST_SetStandardPreviewDataCB(LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam);
ZEPA_SMS_API BOOL NET_TIRCAST_SetVoiceTalkDataCB(LONG iHandle, NET_TIRCAST_DATA_CB_PARAM* pDataCBParam);
/* Bytes sent (dwDataLen) or -1. */
ZEPA_SMS_API LONG NET_TIRCAST_SendVoiceTalkData(LONG iHandle, NET_TIRCAST_VOICE_TALK_DATA* pVoicTalkData);

#ifdef __cplusplus
}
#endif

/* ======================================================================================= */
/* Layout checks: these sizes and offsets are the format shared with the library.          */
/* ======================================================================================= */

ZEPA_SMS_ASSERT_SIZE(CORE_SMS_ABILITY_CFG, 128);
ZEPA_SMS_ASSERT_OFFSET(CORE_SMS_ABILITY_CFG, dwMaxStreamingCount, 4);
ZEPA_SMS_ASSERT_OFFSET(CORE_SMS_ABILITY_CFG, dwMaxRecordCount, 8);
ZEPA_SMS_ASSERT_OFFSET(CORE_SMS_ABILITY_CFG, dwMaxVoiceCount, 12);
ZEPA_SMS_ASSERT_OFFSET(CORE_SMS_ABILITY_CFG, byRes, 16);

ZEPA_SMS_ASSERT_SIZE(CORE_SMS_THREADPOOL_CFG, 120);
ZEPA_SMS_ASSERT_OFFSET(CORE_SMS_THREADPOOL_CFG, dwAsyncIOThreadCount, 4);
ZEPA_SMS_ASSERT_OFFSET(CORE_SMS_THREADPOOL_CFG, dwMsgCBThreadCount, 8);
ZEPA_SMS_ASSERT_OFFSET(CORE_SMS_THREADPOOL_CFG, dwServerLinkThreadCount, 12);
ZEPA_SMS_ASSERT_OFFSET(CORE_SMS_THREADPOOL_CFG, dwTimerProxyThreadCount, 16);
ZEPA_SMS_ASSERT_OFFSET(CORE_SMS_THREADPOOL_CFG, byRes, 20);

ZEPA_SMS_ASSERT_SIZE(CORE_SMS_MEMPOOL_CFG, 260);
ZEPA_SMS_ASSERT_OFFSET(CORE_SMS_MEMPOOL_CFG, byRes, 4);

ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LOG_INFO, dwLogLen, 8);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LOG_INFO, dwLogLevel, 12);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LOG_INFO, byRes, 16);
ZEPA_SMS_ASSERT_SIZE(ZEPA_SMS_LOG_INFO, 136);

ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LOG_CALLBACK_PARAM, pUser, 8);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LOG_CALLBACK_PARAM, byLogLevel, 16);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LOG_CALLBACK_PARAM, wReserved, 20);

ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_PERFORMANCE_MONITOR_PARAM, dwMonitorInterval, 4);

ZEPA_SMS_ASSERT_SIZE(ZEPA_SMS_EXCEPTION_PARAM, 152);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_EXCEPTION_PARAM, fnCB, 8);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_EXCEPTION_PARAM, pUser, 16);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_EXCEPTION_PARAM, byRes2, 24);

ZEPA_SMS_ASSERT_SIZE(ZEPA_SMS_EXCEPTION_INFO, 280);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_EXCEPTION_INFO, iHandle, 4);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_EXCEPTION_INFO, dwError, 8);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_EXCEPTION_INFO, pUser, 16);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_EXCEPTION_INFO, byWayType, 24);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_EXCEPTION_INFO, byMode, 25);

ZEPA_SMS_ASSERT_SIZE(NET_TIRCAST_ACCESS_SECURITY_CFG, 132);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_ACCESS_SECURITY_CFG, byAccessSecurity, 4);
ZEPA_SMS_ASSERT_SIZE(NET_TIRCAST_PLAYBACK_CFG, 136);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_PLAYBACK_CFG, byPlaybackParam, 4);

ZEPA_SMS_ASSERT_SIZE(ZEPA_SMS_NEW_LINK_OUT, 386);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_NEW_LINK_OUT, byEncryptWay, 128);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_NEW_LINK_OUT, wPort, 130);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_NEW_LINK_OUT, szIP, 137);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_NEW_LINK_OUT, byRes3, 265);

ZEPA_SMS_ASSERT_SIZE(ZEPA_SMS_NEW_LINK_IN, 280);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_NEW_LINK_IN, pUser, 8);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_NEW_LINK_IN, pPrivateKey, 16);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_NEW_LINK_IN, dwPrivateKeyLen, 24);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_NEW_LINK_IN, byMode, 28);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_NEW_LINK_IN, byCbStreamFormat, 29);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_NEW_LINK_IN, szAuthSsn, 32);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_NEW_LINK_IN, byRes2, 96);

ZEPA_SMS_ASSERT_SIZE(ZEPA_SMS_MULTI_NEW_LINK_IN, 280);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_NEW_LINK_IN, pUser, 8);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_NEW_LINK_IN, pPrivateKey, 16);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_NEW_LINK_IN, dwPrivateKeyLen, 24);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_NEW_LINK_IN, byWayType, 28);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_NEW_LINK_IN, byMode, 29);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_NEW_LINK_IN, byCbStreamFormat, 30);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_NEW_LINK_IN, szAuthSsn, 32);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_NEW_LINK_IN, byRes2, 96);

ZEPA_SMS_ASSERT_SIZE(ZEPA_SMS_STREAM_DATA, 144);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_STREAM_DATA, byMode, 1);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_STREAM_DATA, bySubType, 2);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_STREAM_DATA, dwDataLen, 4);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_STREAM_DATA, pData, 8);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_STREAM_DATA, byStreamPacketType, 16);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_STREAM_DATA, byCbStreamFormat, 17);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_STREAM_DATA, byRes2, 18);

ZEPA_SMS_ASSERT_SIZE(ZEPA_SMS_VOICE_STREAM_DATA, 144);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_STREAM_DATA, byMode, 1);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_STREAM_DATA, bySubType, 2);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_STREAM_DATA, pData, 8);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_STREAM_DATA, dwDataLen, 16);

ZEPA_SMS_ASSERT_SIZE(ZEPA_SMS_MULTI_STREAM_DATA, 144);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_STREAM_DATA, byWayType, 1);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_STREAM_DATA, byMode, 2);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_STREAM_DATA, bySubType, 3);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_STREAM_DATA, dwDataLen, 4);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_STREAM_DATA, pData, 8);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_STREAM_DATA, byStreamPacketType, 16);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_STREAM_DATA, byCbStreamFormat, 17);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_MULTI_STREAM_DATA, byRes, 18);

ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LISTEN_PARAM, wPort, 128);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LISTEN_PARAM, byRes1, 130);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LISTEN_PARAM, byLinkMode, 136);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LISTEN_PARAM, byLinkEncrypt, 137);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LISTEN_PARAM, byProtocolType, 138);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LISTEN_PARAM, fnNewLinkCB, 144);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_LISTEN_PARAM, pUser, 152);

ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_LISTEN_PARAM, wPort, 128);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_LISTEN_PARAM, byRes1, 130);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_LISTEN_PARAM, fnNewLinkCB, 136);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_LISTEN_PARAM, pUser, 144);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_LISTEN_PARAM, byLinkMode, 152);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_LISTEN_PARAM, byLinkEncrypt, 153);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_LISTEN_PARAM, byProtocolType, 154);

ZEPA_SMS_ASSERT_SIZE(ZEPA_SMS_VOICE_DATA, 144);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_DATA, dwDataLen, 8);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_DATA, wCommand, 12);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_DATA, byMultiplex, 14);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_DATA, dwReserved, 16);
ZEPA_SMS_ASSERT_OFFSET(ZEPA_SMS_VOICE_DATA, byRes2, 20);

ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_LISTEN_PARAM, wPort, 128);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_LISTEN_PARAM, fnNewLinkCB, 136);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_LISTEN_PARAM, pUser, 144);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_LISTEN_PARAM, byLinkMode, 152);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_LISTEN_PARAM, byLinkEncrypt, 153);

ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_DATA_CB_PARAM, pUserData, 8);

ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_VOICE_TALK_DATA, dwDataLen, 8);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_VOICE_TALK_DATA, dwReserved, 12);

ZEPA_SMS_ASSERT_SIZE(NET_TIRCAST_PREVIEW_NEW_LINK, 392);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_PREVIEW_NEW_LINK, iSessionID, 256);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_PREVIEW_NEW_LINK, fnPreviewDataCB, 280);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_PREVIEW_NEW_LINK, pUserData, 288);

ZEPA_SMS_ASSERT_SIZE(NET_TIRCAST_PLAYBACK_NEW_LINK, 384);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_PLAYBACK_NEW_LINK, iSessionID, 256);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_PLAYBACK_NEW_LINK, fnPlayBackDataCB, 280);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_PLAYBACK_NEW_LINK, pUserData, 288);

ZEPA_SMS_ASSERT_SIZE(NET_TIRCAST_VOICE_TALK_NEW_LINK, 408);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_VOICE_TALK_NEW_LINK, dwAudioEncodeType, 256);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_VOICE_TALK_NEW_LINK, szDeviceID, 260);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_VOICE_TALK_NEW_LINK, dwChannel, 272);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_VOICE_TALK_NEW_LINK, iSessionID, 276);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_VOICE_TALK_NEW_LINK, szAuthSsn, 280);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_VOICE_TALK_NEW_LINK, fnVoiceTalkDataCB, 344);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_VOICE_TALK_NEW_LINK, pUserData, 352);

ZEPA_SMS_ASSERT_SIZE(NET_TIRCAST_STREAM_DATA, 152);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_STREAM_DATA, pData, 8);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_STREAM_DATA, dwDataLen, 16);

ZEPA_SMS_ASSERT_SIZE(NET_TIRCAST_VOICE_TALK_STREAM_DATA, 144);
ZEPA_SMS_ASSERT_OFFSET(NET_TIRCAST_VOICE_TALK_STREAM_DATA, dwDataLen, 8);

#endif
