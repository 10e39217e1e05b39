/* The flat function interface of the reliable-UDP transport: records that cross it and the
 * COM_ZVUDP_ / Interim_ZVUDP_ functions that drive its objects by handle (0 to 0x4FFF). */
#ifndef COM_INTERFACE_ZVUDP_H
#define COM_INTERFACE_ZVUDP_H

#include "VDL.h"

#include <stddef.h>

/* Handles of the reliable-UDP link manager. */
#define ZVUDP_MAX_HANDLE 0x4FFF
#define ZVUDP_ADDR_LEN 128

enum ENUM_ZVUDP_TYPE { ENUM_ZVUDP_TYPE_RUDP = 0, ENUM_ZVUDP_TYPE_STREAM = 1 };
enum ENUM_ZVUDP_MODE { ENUM_ZVUDP_MODE_SERVER = 0, ENUM_ZVUDP_MODE_CLIENT = 1 };
/* dwStatus of a receive record. */
enum ENUM_ZVUDP_RECV_STATUS { ENUM_ZVUDP_RECV_FIRST = 0, ENUM_ZVUDP_RECV_DATA = 1, ENUM_ZVUDP_RECV_CLOSE = 2 };
/* enumDataType of a receive record. */
enum ENUM_ZVUDP_DATA_TYPE { ENUM_ZVUDP_DATA_RAW = 0, ENUM_ZVUDP_DATA_RUDP = 1 };

/* An address of every interface call: NUL-terminated text (IPv4, IPv6, optionally in brackets), port. */
typedef struct ZVUDP_SOCKADDR {
    char szAddr[ZVUDP_ADDR_LEN];
    WORD wPort;
} ZVUDP_SOCKADDR;

/* The create record as the caller passes it (268 bytes). */
typedef struct ZVUDP_CREATE_COND {
    int32_t iAf;      /* 2 IPv4, 23 IPv6 */
    int32_t enumType; /* ENUM_ZVUDP_TYPE */
    int32_t enumMode; /* ENUM_ZVUDP_MODE */
    BYTE byRes[256];
} ZVUDP_CREATE_COND;

/* What the owner's receive callback is handed (224 bytes); pData is valid only during the call. A
 * close record carries only dwStatus 2, enumDataType 1 and the handle. */
typedef struct ZVUDP_RECV_DATA {
    DWORD dwStatus;       /* ENUM_ZVUDP_RECV_STATUS */
    int32_t enumDataType; /* ENUM_ZVUDP_DATA_TYPE */
    int32_t iZVUDPHandle; /* -1 for a raw datagram */
    char szAddr[ZVUDP_ADDR_LEN];
    WORD wPort;
    BYTE byRes1[2];
    BYTE* pData;
    DWORD dwDataLen;
    BYTE byRes2[68];
} ZVUDP_RECV_DATA;

/* Its result is not read. */
typedef int (*ZVUDP_RECV_CB)(void* pUser, ZVUDP_RECV_DATA* pData);

#ifdef __cplusplus
static_assert(sizeof(ZVUDP_CREATE_COND) == 268, "ZVUDP_CREATE_COND size");
static_assert(sizeof(ZVUDP_RECV_DATA) == 224, "ZVUDP_RECV_DATA size");
static_assert(offsetof(ZVUDP_RECV_DATA, szAddr) == 12, "ZVUDP_RECV_DATA.szAddr");
static_assert(offsetof(ZVUDP_RECV_DATA, wPort) == 140, "ZVUDP_RECV_DATA.wPort");
static_assert(offsetof(ZVUDP_RECV_DATA, pData) == 144, "ZVUDP_RECV_DATA.pData");
static_assert(offsetof(ZVUDP_RECV_DATA, dwDataLen) == 152, "ZVUDP_RECV_DATA.dwDataLen");
static_assert(offsetof(ZVUDP_SOCKADDR, wPort) == 128, "ZVUDP_SOCKADDR.wPort");
#endif

/* The adjust record of the stream mode. */
typedef struct ZVUDP_STREAM_ADJUST_PARAM {
    DWORD dwSendWndMax;
    DWORD dwOneSendWnd;
    DWORD dwResendCountMax;
    DWORD dwMaxGoBackTime;
} ZVUDP_STREAM_ADJUST_PARAM;

/* The engine's long timers, in milliseconds; tests shorten them. Zero fields keep their value. */
typedef struct ZVUDP_TIMER_PARAM {
    DWORD dwClientHeartMs;    /* HEART after more silence than this: 60000 */
    DWORD dwClientTimeoutMs;  /* a client gives up after more silence than this: 80000 */
    DWORD dwServerTimeoutMs;  /* a server session gives up after more silence than this: 90000 */
    DWORD dwKeepAliveSweepMs; /* the dispatcher's keep-alive sweep: 1000 */
} ZVUDP_TIMER_PARAM;

/* Handle, or -1 (17 bad record, 41 creation failed). */
int Interim_ZVUDP_Create(const ZVUDP_CREATE_COND* pCond);
int COM_ZVUDP_Create(const ZVUDP_CREATE_COND* pCond);
/* Non-zero, or 0 (17, 72). */
int Interim_ZVUDP_Bind(int iZVUDPHandle, const ZVUDP_SOCKADDR* pstSockAddr);
/* Non-zero, or 0 (17, 75). */
int Interim_ZVUDP_Listen(int iZVUDPHandle, void* pUser, ZVUDP_RECV_CB fnRecvCB);
int COM_ZVUDP_Listen(int iZVUDPHandle, void* pUser, ZVUDP_RECV_CB fnRecvCB);
/* Closes a connection (FIN; a connection with a dispatcher stays until its dispatcher drops it) or
 * destroys anything else: 1 or 0. */
BOOL Interim_ZVUDP_Close(int iZVUDPHandle);
/* Bytes queued or sent, or -1 (17 bad handle, 8 failed send). */
int COM_ZVUDP_SendTo(int iZVUDPHandle, const void* pBuf, int iBufLen, const ZVUDP_SOCKADDR* pstSockAddr, int nTimeOut);
/* Bytes of one message or datagram, 0 for nothing in time, -1 on failure. */
int COM_ZVUDP_RecvFrom(int iZVUDPHandle, void* pBuf, int iBufCount, ZVUDP_SOCKADDR* pstSockAddr, int nTimeOut);
int COM_ZVUDP_Connect(int iZVUDPHandle, const ZVUDP_SOCKADDR* pstSockAddr, int nTimeOut);
BOOL COM_ZVUDP_CloseConnect(int iZVUDPHandle);
BOOL COM_ZVUDP_ShutDown(int iZVUDPHandle, int iHow);
BOOL COM_ZVUDP_SetSockBuffSize(int iZVUDPHandle, int iSndBuffSize, int iRcvBuffSize);
BOOL COM_ZVUDP_GetSockBuffSize(int iZVUDPHandle, int* piSndBuffSize, int* piRcvBuffSize);
INT64 COM_ZVUDP_GetSocket(int iZVUDPHandle);
BOOL COM_ZVUDP_SetNoBlock(int iZVUDPHandle, BOOL bYesNo);
BOOL COM_ZVUDP_SetReuseAddr(int iZVUDPHandle, BOOL bYesNo);
BOOL COM_ZVUDP_SetRecvFun(int iZVUDPHandle, ZVUDP_RECV_CB fnRecvCB, void* pUser);
BOOL COM_ZVUDP_SetMTUSize(int iZVUDPHandle, int iSize);
int COM_ZVUDP_SetStreamAjustParam(int iZVUDPHandle, const ZVUDP_STREAM_ADJUST_PARAM* pAdjustParam);
BOOL COM_ZVUDP_SetStreamBitrate(int iZVUDPHandle, DWORD dwBitrate);

/* The engine's timers: set (zero fields untouched) and read. */
void COM_ZVUDP_SetTimerParam(const ZVUDP_TIMER_PARAM* pParam);
void COM_ZVUDP_GetTimerParam(ZVUDP_TIMER_PARAM* pParam);

#endif
