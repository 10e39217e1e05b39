/* The flat function interface of the secure link: the owner's send and receive records and the
 * Interim_Secure functions (with their CoreBase_Secure start-checked twins) that drive listeners by
 * iSecureListenHandle and sessions by iSecureHandle. */
#ifndef COM_INTERFACE_SECURE_H
#define COM_INTERFACE_SECURE_H

#include "ComInterfaceZVUdp.h"

#include <stddef.h>

#define SECURE_CMD_SETINFO_USE_TOKEN 1
/* dwStatus an owner writes to mark the peer alive. */
#define SECURE_RECV_STATUS_ALIVE 100
/* dwStatus the listener writes (pData null, dwDataLen 0) when it reports a session's close. */
#define SECURE_RECV_STATUS_CLOSED 2

/* What the owner's data callback is handed (408 bytes); pData is valid only during the call. */
typedef struct SECURE_RECV_DATA {
    BYTE* pData;
    DWORD dwDataLen;
    char szAddr[128];
    WORD wPort;
    BYTE byRes1[2];
    int32_t bDestroy;  /* out: non-zero destroys the session */
    BYTE byExtra[256]; /* a command's 16 token bytes, then zeros */
    DWORD dwStatus;    /* out: SECURE_RECV_STATUS_ALIVE marks the peer alive; in: SECURE_RECV_STATUS_CLOSED */
} SECURE_RECV_DATA;

/* iSecureHandle -1 for plain data of the listener's socket. */
typedef int (*SECURE_RECV_CB)(int iSecureHandle, SECURE_RECV_DATA* pData, void* pUser);

/* The owner's send request (48 bytes). */
typedef struct SECURE_SEND_DATA {
    ZVUDP_SOCKADDR* pstSockAddr; /* null: the session's reliable-UDP connection */
    int32_t iSessionID;          /* iSecureHandle, -1 none */
    int32_t nTimeOut;
    DWORD dwCommand;
    DWORD dwSequence;
    DWORD dwCmdParam;
    BYTE byWithCmdInfo;
    BYTE byCmdInfoType;
    BYTE bRaw; /* 1: as it is, without head or encryption */
    BYTE byRes;
    BYTE* pData;
    DWORD dwDataLen;
} SECURE_SEND_DATA;

/* The listener's create record (48 bytes). */
typedef struct SECURE_CREATE_COND {
    BYTE byAddr[40];
    int32_t iAddressType; /* 0 IPv4, 1 IPv6 */
    BYTE byRes[4];
} SECURE_CREATE_COND;

#ifdef __cplusplus
static_assert(sizeof(SECURE_RECV_DATA) == 408, "SECURE_RECV_DATA size");
static_assert(offsetof(SECURE_RECV_DATA, bDestroy) == 144, "SECURE_RECV_DATA.bDestroy");
static_assert(offsetof(SECURE_RECV_DATA, dwStatus) == 404, "SECURE_RECV_DATA.dwStatus");
static_assert(sizeof(SECURE_SEND_DATA) == 48, "SECURE_SEND_DATA size");
static_assert(offsetof(SECURE_SEND_DATA, pData) == 32, "SECURE_SEND_DATA.pData");
static_assert(sizeof(SECURE_CREATE_COND) == 48, "SECURE_CREATE_COND size");
#endif

/* iSecureListenHandle or -1 (17). */
int Interim_SecureCreate(const void* pAddr, int iAddressType, int iTransportMode);
BOOL Interim_SecureClose(int iSecureListenHandle);
BOOL Interim_SecureBind(int iSecureListenHandle, ZVUDP_SOCKADDR* pstSockAddr);
BOOL Interim_SecureGetSockBuffSize(int iSecureListenHandle, int* piSendBufferSize, int* piRecvBufferSize);
BOOL Interim_SecureSetSockBuffSize(int iSecureListenHandle, int iSendBufferSize, int iRecvBufferSize);
BOOL Interim_SecureSetReuseAddr(int iSecureListenHandle, BOOL bYesNo);
BOOL Interim_SecureSetNoBlock(int iSecureListenHandle, BOOL bYesNo);
BOOL Interim_SecureSetMTUSize(int iSecureListenHandle, unsigned short usMTUSize);
BOOL Interim_SecureShutDown(int iSecureListenHandle, int iHow);
BOOL Interim_SecureServSetRecvFun(int iSecureListenHandle, SECURE_RECV_CB fnServRecvDataCB, void* pUserData);
BOOL Interim_SecureServCloseRemote(int iSecureListenHandle, int iSecureHandle);
/* Bytes sent or -1. */
int Interim_SecureServSendTo(int iSecureListenHandle, SECURE_SEND_DATA* pSecureSendData);
/* 0 set, 1 null buffer, 2 bad length, 3 unknown command, -1 no such session. */
int Interim_SecureSetInfo(int iSecureHandle, DWORD dwCommand, void* pBuf, int iBufLen);
/* Always -1: sessions deliver through the callback. */
int Interim_SecureServRecvFrom(int iSecureHandle, void* pBuf, int iBufLen, int nTimeOut);

int CoreBase_SecureCreate(const void* pAddr, int iAddressType, int iTransportMode);
BOOL CoreBase_SecureClose(int iSecureListenHandle);
BOOL CoreBase_SecureBind(int iSecureListenHandle, ZVUDP_SOCKADDR* pstSockAddr);
BOOL CoreBase_SecureGetSockBuffSize(int iSecureListenHandle, int* piSendBufferSize, int* piRecvBufferSize);
BOOL CoreBase_SecureSetSockBuffSize(int iSecureListenHandle, int iSendBufferSize, int iRecvBufferSize);
BOOL CoreBase_SecureSetReuseAddr(int iSecureListenHandle, BOOL bYesNo);
BOOL CoreBase_SecureSetNoBlock(int iSecureListenHandle, BOOL bYesNo);
BOOL CoreBase_SecureSetMTUSize(int iSecureListenHandle, unsigned short usMTUSize);
BOOL CoreBase_SecureShutDown(int iSecureListenHandle, int iHow);
BOOL CoreBase_SecureServSetRecvFun(int iSecureListenHandle, SECURE_RECV_CB fnServRecvDataCB, void* pUserData);
BOOL CoreBase_SecureServCloseRemote(int iSecureListenHandle, int iSecureHandle);
int CoreBase_SecureServSendTo(int iSecureListenHandle, SECURE_SEND_DATA* pSecureSendData);
int CoreBase_SecureSetInfo(int iSecureHandle, DWORD dwCommand, void* pBuf, int iBufLen);
int CoreBase_SecureServRecvFrom(int iSecureHandle, void* pBuf, int iBufLen, int nTimeOut);

/* Pre-session limits of every listener: a peer that has not finished the key exchange within
 * dwPreSessionMs (30000) is dropped, at most dwMaxPreSessions (1024) such peers per listener; an
 * alive-marked peer silent for dwAliveTimeoutMs (300000) is dropped. Zero fields keep their value. */
typedef struct SECURE_TIMER_PARAM {
    DWORD dwPreSessionMs;
    DWORD dwMaxPreSessions;
    DWORD dwAliveTimeoutMs;
} SECURE_TIMER_PARAM;
void Interim_SecureSetTimerParam(const SECURE_TIMER_PARAM* pParam);

#endif
