/* The stream server's internal records: the start record of a listen server and the record a device
 * session shares with its protocol processor, with the constants both sides rely on. */
#ifndef INTER_SMS_H
#define INTER_SMS_H

#include "QXZEPASMS.h"
#include "VDL_Types.h"

/* Sessions the session manager holds at most. */
#define INTER_SMS_MAX_SESSION_NUM 1024
/* Listen servers the server manager holds. */
#define INTER_SMS_MAX_SERVER_NUM 8
/* Cycle of the session manager's timer proxy, ms. */
#define INTER_SMS_SESSION_TIMER_CYCLE 5000
/* Threads of the pool sessions are destroyed on. */
#define INTER_SMS_DESTROY_THREAD_NUM 8
/* A session that received nothing for longer than this (ms) is reported or destroyed. */
#define INTER_SMS_SESSION_TIMEOUT_LIMIT 30000
/* A connection that has not finished its new-link step this long after its acceptance is closed (ms). */
#define INTER_SMS_FIRST_PACKET_TIMEOUT 10000
/* Connections before their new-link step hold at most the table's size divided by the first, and at
 * most its size divided by the second from one address. */
#define INTER_SMS_PRE_SESSION_SHARE_DIV 2
#define INTER_SMS_PRE_SESSION_PER_ADDR_DIV 8
/* An address text of a peer. */
#define INTER_SMS_ADDR_TEXT_LEN 128
/* Receive buffer of a session's long link. */
#define INTER_SMS_LONG_LINK_BUF_SIZE 0x8000
/* Time-out of a session's raw sends, ms. */
#define INTER_SMS_SEND_TIMEOUT 5000
/* Capacity of the session-key area of a session. */
#define INTER_SMS_SESSION_KEY_LEN 64
/* Longest device session ID; first-packet bytes a session gathers. */
#define INTER_SMS_SESSION_ID_LEN 128
#define INTER_SMS_NEW_LINK_DATA_LEN 256
/* The ZEPA fixed header. */
#define INTER_SMS_ZEPA_HEADER_LEN 8
#define INTER_SMS_ZEPA_START 0x23
#define INTER_SMS_KALO_START 0x24
#define INTER_SMS_KALO_KDW_START 0x80
/* Command of the ZEPA packet that carries the device's session ID. */
#define INTER_SMS_ZEPA_CMD_SESSION_ID 1

/* Protocol kinds, from the first byte of a connection. */
#define INTER_SMS_PROTOCOL_ZEPA 1
#define INTER_SMS_PROTOCOL_KALO 4

/* Session types the session manager makes (the link kinds they serve). */
#define INTER_SMS_SESSION_TYPE_TCP 0
#define INTER_SMS_SESSION_TYPE_TLS 19
#define INTER_SMS_SESSION_TYPE_KDW 22
#define INTER_SMS_SESSION_TYPE_KDW_DTLS 25

/* Answers of a session's packet processing. */
typedef enum ENUM_PROCDATA {
    ENUM_PROCDATA_SUCC = 0,
    ENUM_PROCDATA_DESTROY_SESSION = 1, /* the caller destroys the session */
    ENUM_PROCDATA_PARAM_ERROR = 2      /* the input failed; the session has reported or destroyed itself */
} ENUM_PROCDATA;

/* Answers of the first-packet parse of a general listener. */
typedef enum ENUM_SMS_NEW_LINK_RESULT {
    ENUM_SMS_NEW_LINK_ACCEPTED = 0,
    ENUM_SMS_NEW_LINK_BAD_DATA = 1, /* last error 11 */
    ENUM_SMS_NEW_LINK_REFUSED = 2,  /* the application refused the link */
    ENUM_SMS_NEW_LINK_FAILED = 3,   /* failed after acceptance, or no new-link callback (17) */
    ENUM_SMS_NEW_LINK_NEED_MORE = 4
} ENUM_SMS_NEW_LINK_RESULT;

/* The start record of one listen server, converted from a listen record. */
typedef struct INTER_SMS_SERVER_PARAM {
    LONG iServerHandle;
    BOOL bMulti;  /* the application chooses the way per connection */
    BOOL bLegacy; /* opened through a NET_TIRCAST_ export */
    BYTE byProtocolType;
    BYTE byLinkMode;
    BYTE byLinkEncrypt;
    BYTE byEncryptWay;
    BYTE byWayType; /* ENUM_ZEPA_SMS_WAY_TYPE */
    BYTE byMode;
    BYTE byRes1[6];
    void* fnNewLinkCB; /* ZEPA_SMS_NEW_LINK_CB, or NET_TIRCAST_NEW_LINK_CB on legacy listeners */
    void* pUser;
    void* fnDataCB;
    void* pDataUser;
    char szIP[128];
    WORD wPort;
    BYTE byAddrRes[6]; /* bytes 130 to 135 of a ZEPA listen record */
    BYTE byRes2[4];
} INTER_SMS_SERVER_PARAM;

/* The record a session shares with its processor; the processor keeps its address for its whole life. */
typedef struct INTER_SMS_SESSION_PARAM {
    void* pSession; /* the owning NETTirel::CCoreSMSSession */
    BOOL bMulti;
    LONG iHandle;
    BOOL bNewLinkSucc;
    void* fnNewLinkCB;
    void* pUser;
    INT64 hSocket;
    LONG iServerHandle;
    LONG iLinkHandle; /* KDW: the server link datagrams go out on */
    BYTE byLinkEncrypt;
    BYTE byRes1[7];
    void* fnDataCB; /* ZEPA_SMS_STREAM_DATA_CB, or NET_TIRCAST_DATA_CB on legacy sessions */
    void* pDataUser;
    BOOL bLegacy;
    BYTE byProtocolType;
    BYTE byEncryptWay;
    BYTE byWayType;
    BYTE byMode;
    BOOL bHeadDelivered;
    BYTE byPacketType;
    BYTE byCbStreamFormat;
    BYTE byRes2[2];
    BOOL bNeedConvert;
    BOOL bKdw;
    BYTE byFixedHeaderLen;
    BYTE byRes3[3];
    LONG iSessionID;
    DWORD dwKDWMode;
    BYTE byRes4[4];
    BYTE* pSessionID;
    DWORD dwSessionIDLen;
    BYTE byRes5[4];
    BYTE* pPriKey;
    DWORD dwPrivateKeyLen;
    BYTE byRes6[4];
    BYTE* pPubKey;
    DWORD dwPubKeyLen;
    BYTE byRes7[4];
    BYTE* pSessionKey;
    DWORD dwSessionKeyLen;
    BYTE byRes8[4];
    void* pEncrypt;
    BOOL bKdwHeartBeat;
    BOOL bCheckTimeout;
    DWORD dwTimeoutLimit;
    char szServerIP[128];
    WORD wServerPort;
    char szRemoteIP[128];
    WORD wRemotePort;
} INTER_SMS_SESSION_PARAM;

#endif
