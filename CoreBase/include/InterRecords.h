/* Records shared by the links, the server links, the sessions, the stream processors and the MQTT
 * server: link kinds, the client-link creation records and their extension block, the long link's
 * records and receive callback, and the server link's creation and event records. Their layout is a
 * format other code relies on byte for byte: every offset that code reads is asserted below. */
#ifndef INTER_RECORDS_H
#define INTER_RECORDS_H

#include "VDL_Types.h"

#include <stddef.h>

/* Link kinds, shared by client links, server links, link events and session types. */
typedef enum ENUM_LINK_TYPE {
    ENUM_LINK_TYPE_TCP = 0,
    ENUM_LINK_TYPE_UDP = 1,
    ENUM_LINK_TYPE_MCAST = 2,
    ENUM_LINK_TYPE_ZVUDP = 9,
    ENUM_LINK_TYPE_ZVUDP_STREAM = 10,
    ENUM_LINK_TYPE_TCP_SOCKS5 = 14,
    ENUM_LINK_TYPE_SOCKS5_SERVER = 16,
    ENUM_LINK_TYPE_TCP_SSL = 19,
    ENUM_LINK_TYPE_TCP_TLS = 20,
    ENUM_LINK_TYPE_KDW = 22,
    ENUM_LINK_TYPE_MQTT = 24,
    ENUM_LINK_TYPE_KDW_DTLS = 25,
    ENUM_LINK_TYPE_TCP_SSL_GM = 32
} ENUM_LINK_TYPE;

/* dwServerMode of the creation records: 0 dials out; ENUM_SERVER_TCP wraps an accepted socket and
 * reads both addresses from it; 2 wraps a socket and takes the peer from the record. */
#define ENUM_CLIENT_MODE 0
#define ENUM_SERVER_TCP 1
#define ENUM_SERVER_GIVEN_PEER 2

/* byLinkRole of a connection accepted by a server side. */
#define INTER_LINK_ROLE_ACCEPTED 2

/* The extension block that ends INTER_LINK_COND and INTER_SERVER_LINK_COND: link role, close
 * behaviour and TLS settings. Copied whole into the link. */
typedef struct INTER_LINK_EXTEND {
    BYTE byLinkRole; /* 2: accepted by a server side */
    BYTE byShutdown; /* 1: shut down both directions and wait 5 ms before closing */
    /* 1, on an accepted TLS link: the handshake runs on the link's receive path (the asynchronous queue
     * or the long link's own receive thread) instead of inside Start, so no shared worker waits for it */
    BYTE byAcceptOnRecv;
    BYTE byRes1[5];
    BYTE bySyncSend;            /* with byLinkRole 2: send on the calling thread */
    BYTE byVerifyMode;          /* TLS verification mode */
    BYTE byCertificateFileType; /* 0 PEM, 1 ASN1 */
    BYTE byPrivateKeyFileType;  /* 0 PEM, 1 ASN1 */
    DWORD dwCloseWaitTime;      /* ms an accepted connection waits for its peer at close */
    BYTE* pAlpnProtos;          /* ALPN list in wire form */
    DWORD dwAlpnProtosLen;
    BYTE byRes2[4];
    char* pUserCertificateFile;
    char* pUserPrivateKeyFile;
    char* pCACertificateFile;
    DWORD bSSLBioReadWrite;  /* 1: after the TLS connect, read and write through memory buffers */
    DWORD dwSSLVersion;      /* ENUM_SSL_VERSION */
    BYTE byCmdAsync;         /* 1: command mode of the asynchronous queue */
    char szSNIHostName[203]; /* terminated; empty: no server name */
    int32_t iUserID;         /* the link's identifier in command-mode connects and queue lines */
    BYTE byRes3[40];         /* server links copy the first 32-bit value into their events */
} INTER_LINK_EXTEND;

/* The fields of INTER_LINK_COND before its extension block. */
#define INTER_LINK_COND_FIELDS                                                                                         \
    char* pServerIP; /* dotted IPv4, or IPv6 text containing ':' */                                                    \
    char* pSecondIP; /* multicast group; may be null */                                                                \
    WORD wServerPort;                                                                                                  \
    WORD wSecondPort;                                                                                                  \
    DWORD enumLinkType; /* ENUM_LINK_TYPE */                                                                           \
    DWORD dwConnectTimeout;                                                                                            \
    DWORD dwRecvTimeout;                                                                                               \
    DWORD dwSendTimeout;                                                                                               \
    BYTE byRes1[3];                                                                                                    \
    BYTE byProxyID; /* proxy record 0..31 of a SOCKS5 link */                                                          \
    DWORD dwServerMode;                                                                                                \
    BYTE byRes2[4];                                                                                                    \
    INT64 sock;         /* the accepted socket of the server modes */                                                  \
    BYTE byCommand[44]; /* first word: a command value; not used by link creation */                                   \
    BYTE byRes3[4];

/* Creates a client link (Link_CreateLinkEx). */
typedef struct INTER_LINK_COND {
    INTER_LINK_COND_FIELDS
    INTER_LINK_EXTEND struExtend;
} INTER_LINK_COND;

/* INTER_LINK_COND without its extension block (Link_CreateLink). */
typedef struct INTER_LINK_COND_SHORT {
    INTER_LINK_COND_FIELDS
} INTER_LINK_COND_SHORT;

/* The fields of INTER_LINK_CREATE_PARAM before its extension block. */
#define INTER_LINK_CREATE_PARAM_FIELDS                                                                                 \
    DWORD dwConnectTimeout;                                                                                            \
    DWORD dwRecvTimeout;                                                                                               \
    DWORD dwSendTimeout;                                                                                               \
    WORD wServerPort;                                                                                                  \
    BYTE byProxyID;                                                                                                    \
    BYTE byRes1;                                                                                                       \
    char* pServerIP;                                                                                                   \
    DWORD enumLinkType;                                                                                                \
    DWORD dwValue; /* carried into the condition's command block */                                                    \
    BYTE byRes2[16];

/* Input of the long link's CreateLinkEx operations. */
typedef struct INTER_LINK_CREATE_PARAM {
    INTER_LINK_CREATE_PARAM_FIELDS
    INTER_LINK_EXTEND struExtend;
} INTER_LINK_CREATE_PARAM;

/* INTER_LINK_CREATE_PARAM without its extension block. */
typedef struct INTER_LINK_CREATE_PARAM_SHORT {
    INTER_LINK_CREATE_PARAM_FIELDS
} INTER_LINK_CREATE_PARAM_SHORT;

/* Bytes to send on a long link. */
typedef struct INTER_DATA_BUF {
    BYTE* pData;
    DWORD dwBufSize; /* not read by the sender */
    DWORD dwDataLen;
} INTER_DATA_BUF;

/* The local address of a link (CLinkBase::GetIPAddrInfo). */
typedef struct INTER_LOCAL_IP_INFO {
    BYTE byIPv6[16];
    BYTE byMac[8]; /* 6 used */
    DWORD dwIPv4;  /* host byte order */
    BYTE bIPv6;
    BYTE byRes[3];
} INTER_LOCAL_IP_INFO;

/* The long link's receive callback: (user, block, length, error). The block is valid only during the
 * call. A nonzero answer goes on; 0 stops receiving, except after error 10 (a receive time-out). */
typedef BOOL (*INTER_LONG_LINK_DATA_CB)(void* pUser, BYTE* pData, DWORD dwDataLen, DWORD dwError);

/* ---- server links ---- */

typedef enum ENUM_R_LINK_STATUS {
    ENUM_R_LINK_STATUS_NEW = 0,
    ENUM_R_LINK_STATUS_DATA = 1,
    ENUM_R_LINK_STATUS_STOP = 2
} ENUM_R_LINK_STATUS;

/* The owner block a server link copies into every event. */
#define INTER_OWNER_INFO_LEN 44

/* The event a server link hands to its owner; built zero-filled for each call. */
typedef struct INTER_R_LINK_DATA {
    DWORD dwMsgType;    /* ENUM_R_LINK_STATUS */
    DWORD enumLinkType; /* ENUM_LINK_TYPE */
    int32_t iLinkHandle;
    int32_t iAcceptHandle;
    BYTE byMqttFlag;
    BYTE byRes1[7];
    BYTE* pData;
    DWORD dwDataLen;
    DWORD dwError;
    char szDeviceID[256];  /* MQTT: the device ID; empty in secure-link events */
    BYTE byExtraArea[256]; /* TCP: the command head's device token; secure link: its record */
    char szRemoteIP[128];
    WORD wRemotePort;
    char szLocalIP[128];
    WORD wLocalPort;
    DWORD dwSequence;
    BYTE byResultArea[256]; /* byte 4: plain UDP; bytes 8-11 status answer, 12-15 destroy answer */
    INT64 sockAccept;
    DWORD dwMqttValue;
    BYTE byMqttFlag1;
    BYTE byMqttFlag2;
    char szMqttText[512];
    BYTE byRes2[2];
    UINT64 u64MqttValue[3];
    void* fnMqttFunc;
    void* pMqttPtr;
    BYTE struOwnerInfo[INTER_OWNER_INFO_LEN]; /* bytes 12-15: iStreamHandle */
    BYTE byRes3[4];
} INTER_R_LINK_DATA;

/* The owner's event callback. */
typedef int (*INTER_SERVER_DATA_CB)(void* pUser, INTER_R_LINK_DATA* pData);

/* Creates a server link. */
typedef struct INTER_SERVER_LINK_COND {
    char* pLocalIP; /* at most 128 characters; empty: any address */
    WORD wPort;
    BYTE byProType;     /* ENUM_LINK_TYPE */
    BYTE byManagerMode; /* 1: the owner takes every accepted TCP socket */
    DWORD dwRecvTimeOut;
    DWORD dwLinkTimeOut;
    DWORD dwSendMult;
    DWORD dwRecvMult;
    BYTE byRes1[4];
    INTER_SERVER_DATA_CB fnServerDataCB;
    DWORD bCheckHead;
    BYTE byRes2[4];
    void* pUser;
    INTER_LINK_EXTEND struExtend;
    BYTE struOwnerInfo[INTER_OWNER_INFO_LEN];
} INTER_SERVER_LINK_COND;

#ifdef __cplusplus
#define INTER_RECORD_OFFSET(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)

static_assert(sizeof(INTER_LINK_EXTEND) == 312, "INTER_LINK_EXTEND size");
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, byLinkRole, 0);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, byShutdown, 1);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, bySyncSend, 8);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, byVerifyMode, 9);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, dwCloseWaitTime, 12);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, pAlpnProtos, 16);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, pUserCertificateFile, 32);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, pUserPrivateKeyFile, 40);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, pCACertificateFile, 48);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, bSSLBioReadWrite, 56);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, dwSSLVersion, 60);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, byCmdAsync, 64);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, szSNIHostName, 65);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, iUserID, 268);
INTER_RECORD_OFFSET(INTER_LINK_EXTEND, byRes3, 272);

static_assert(sizeof(INTER_LINK_COND) == 416, "INTER_LINK_COND size");
INTER_RECORD_OFFSET(INTER_LINK_COND, pServerIP, 0);
INTER_RECORD_OFFSET(INTER_LINK_COND, pSecondIP, 8);
INTER_RECORD_OFFSET(INTER_LINK_COND, wServerPort, 16);
INTER_RECORD_OFFSET(INTER_LINK_COND, wSecondPort, 18);
INTER_RECORD_OFFSET(INTER_LINK_COND, enumLinkType, 20);
INTER_RECORD_OFFSET(INTER_LINK_COND, dwConnectTimeout, 24);
INTER_RECORD_OFFSET(INTER_LINK_COND, dwRecvTimeout, 28);
INTER_RECORD_OFFSET(INTER_LINK_COND, dwSendTimeout, 32);
INTER_RECORD_OFFSET(INTER_LINK_COND, byProxyID, 39);
INTER_RECORD_OFFSET(INTER_LINK_COND, dwServerMode, 40);
INTER_RECORD_OFFSET(INTER_LINK_COND, sock, 48);
INTER_RECORD_OFFSET(INTER_LINK_COND, byCommand, 56);
INTER_RECORD_OFFSET(INTER_LINK_COND, struExtend, 104);
static_assert(sizeof(INTER_LINK_COND_SHORT) == offsetof(INTER_LINK_COND, struExtend), "short condition size");

static_assert(sizeof(INTER_LINK_CREATE_PARAM_SHORT) == 48, "short creation record size");
static_assert(offsetof(INTER_LINK_CREATE_PARAM, struExtend) == 48, "creation record extension");
INTER_RECORD_OFFSET(INTER_LINK_CREATE_PARAM, pServerIP, 16);
INTER_RECORD_OFFSET(INTER_LINK_CREATE_PARAM, enumLinkType, 24);
INTER_RECORD_OFFSET(INTER_LINK_CREATE_PARAM, dwValue, 28);

static_assert(sizeof(INTER_DATA_BUF) == 16, "INTER_DATA_BUF size");
INTER_RECORD_OFFSET(INTER_DATA_BUF, pData, 0);
INTER_RECORD_OFFSET(INTER_DATA_BUF, dwBufSize, 8);
INTER_RECORD_OFFSET(INTER_DATA_BUF, dwDataLen, 12);

static_assert(sizeof(INTER_LOCAL_IP_INFO) == 32, "INTER_LOCAL_IP_INFO size");
INTER_RECORD_OFFSET(INTER_LOCAL_IP_INFO, byMac, 16);
INTER_RECORD_OFFSET(INTER_LOCAL_IP_INFO, dwIPv4, 24);
INTER_RECORD_OFFSET(INTER_LOCAL_IP_INFO, bIPv6, 28);

static_assert(sizeof(INTER_R_LINK_DATA) == 1688, "INTER_R_LINK_DATA size");
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, dwMsgType, 0);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, enumLinkType, 4);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, iLinkHandle, 8);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, iAcceptHandle, 12);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, byMqttFlag, 16);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, pData, 24);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, dwDataLen, 32);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, dwError, 36);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, szDeviceID, 40);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, byExtraArea, 296);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, szRemoteIP, 552);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, wRemotePort, 680);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, szLocalIP, 682);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, wLocalPort, 810);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, dwSequence, 812);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, byResultArea, 816);
static_assert(offsetof(INTER_R_LINK_DATA, byResultArea) + 4 == 820, "plain-UDP flag byte");
static_assert(offsetof(INTER_R_LINK_DATA, byResultArea) + 8 == 824, "status answer");
static_assert(offsetof(INTER_R_LINK_DATA, byResultArea) + 12 == 828, "destroy answer");
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, sockAccept, 1072);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, szMqttText, 1086);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, u64MqttValue, 1600);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, fnMqttFunc, 1624);
INTER_RECORD_OFFSET(INTER_R_LINK_DATA, struOwnerInfo, 1640);
static_assert(offsetof(INTER_R_LINK_DATA, struOwnerInfo) + 8 == 1648, "owner's listen handle");

INTER_RECORD_OFFSET(INTER_SERVER_LINK_COND, pLocalIP, 0);
INTER_RECORD_OFFSET(INTER_SERVER_LINK_COND, wPort, 8);
INTER_RECORD_OFFSET(INTER_SERVER_LINK_COND, byProType, 10);
INTER_RECORD_OFFSET(INTER_SERVER_LINK_COND, byManagerMode, 11);
INTER_RECORD_OFFSET(INTER_SERVER_LINK_COND, dwRecvTimeOut, 12);
INTER_RECORD_OFFSET(INTER_SERVER_LINK_COND, dwSendMult, 20);
INTER_RECORD_OFFSET(INTER_SERVER_LINK_COND, fnServerDataCB, 32);
INTER_RECORD_OFFSET(INTER_SERVER_LINK_COND, bCheckHead, 40);
INTER_RECORD_OFFSET(INTER_SERVER_LINK_COND, pUser, 48);
INTER_RECORD_OFFSET(INTER_SERVER_LINK_COND, struExtend, 56);
INTER_RECORD_OFFSET(INTER_SERVER_LINK_COND, struOwnerInfo, 368);

#undef INTER_RECORD_OFFSET
#endif

#endif
