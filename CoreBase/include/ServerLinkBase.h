/* Server links: one listening endpoint each (an address, a port and a transport kind) that hands
 * every accepted connection, block, datagram and close to its owner's callback as one INTER_R_LINK_DATA
 * event. CServerLinkBase holds what every kind shares; the kinds are members of CServerLinkMgr. */
#ifndef SERVER_LINK_BASE_H
#define SERVER_LINK_BASE_H

#include "InterRecords.h"
#include "MemberBase.h"
#include "VDL.h"

#include <atomic>
#include <stddef.h>

/* What a server link's SendData reads; read only during the call. */
typedef struct INTER_SERVER_SEND_DATA {
    char* szIP; /* destination of the datagram kinds */
    WORD wPort;
    BYTE byRes1[2];
    int32_t iAcceptHandle; /* the connection (stream, MQTT and secure kinds) */
    DWORD dwValue;         /* dwValue to byNaked: handed unchanged to the secure link */
    DWORD dwCommand;
    DWORD dwSequence;
    DWORD dwValue2;
    BYTE byFlag1;
    BYTE byFlag2;
    BYTE byNaked;   /* also the MQTT raw-send switch */
    BYTE byMsgType; /* MQTT message type */
    BYTE byRes2[4];
    BYTE* pData;
    DWORD dwDataLen;
    BYTE byRes3[4];
    INT64 sockAccept; /* the accepted socket (TCP) */
} INTER_SERVER_SEND_DATA;

#ifdef __cplusplus
static_assert(sizeof(INTER_SERVER_SEND_DATA) == 64, "INTER_SERVER_SEND_DATA size");
static_assert(offsetof(INTER_SERVER_SEND_DATA, iAcceptHandle) == 12, "INTER_SERVER_SEND_DATA.iAcceptHandle");
static_assert(offsetof(INTER_SERVER_SEND_DATA, byMsgType) == 35, "INTER_SERVER_SEND_DATA.byMsgType");
static_assert(offsetof(INTER_SERVER_SEND_DATA, pData) == 40, "INTER_SERVER_SEND_DATA.pData");
static_assert(offsetof(INTER_SERVER_SEND_DATA, sockAccept) == 56, "INTER_SERVER_SEND_DATA.sockAccept");
#endif

/* Listen address text kept by a link, terminator excluded. */
#define SERVER_LINK_IP_LEN 128
/* Bytes 12-15 of the owner block: the owner's handle of one connection. */
#define SERVER_LINK_STREAM_HANDLE_OFFSET 12
/* Tag of the success and progress lines of the server links. */
#define SERVER_LINK_LOG_TAG 1

namespace Marlo {

class CServerLinkBase : public CMemberBase {
public:
    CServerLinkBase();
    /* Clears the running flag and destroys the socket. */
    ~CServerLinkBase() override;

    /* The start argument is the INTER_SERVER_LINK_COND*. */
    BOOL Start(UINT64 qwStartParam) override;
    /* Clears the running flag and closes the link; 1. */
    BOOL Stop() override;
    virtual int CloseSessionHandle(int iAcceptHandle);
    /* Bytes sent, or -1. */
    virtual int SendData(const INTER_SERVER_SEND_DATA* pSendData) = 0;
    virtual BOOL StartSever() = 0;
    virtual int SetInfo(int iAcceptHandle, DWORD dwCommand, void* pBuf, int iLen);
    virtual BOOL StopSever();
    virtual BOOL OpenLink() = 0;
    virtual void CloseLink();
    virtual BOOL CreateSocket() = 0;
    virtual BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) = 0;

    /* The local address of the link's family, text and port; 0 with error 17. An empty text becomes
     * "0.0.0.0" or "::". */
    BOOL GetLocalAddress(VDL_SOCKADDR* pAddr);
    /* Applies the buffer rule to both sizes of the socket: 1024 or more is the size in bytes, 1 to
     * 1023 multiplies the current size, 0 keeps it. */
    BOOL SetBuffSize(VDL_SOCKET iSocket, DWORD dwSendValue, DWORD dwRecvValue);
    /* The buffer rule for one size: the new size from the current one and the value. */
    static int BufferRuleSize(int iCurrent, DWORD dwValue);
    void DestroySocket();
    void SetCallBack(INTER_SERVER_DATA_CB fnCallBack, void* pUser);
    /* The owner's answer, 0 without a callback. While the owner runs, the calling thread counts as
     * inside this link's callback (see GetCallBackLink). */
    int PushDataToCallBack(INTER_R_LINK_DATA* pData);

    /* The link whose owner callback the calling thread is running, null when none. */
    static CServerLinkBase* GetCallBackLink();

    BOOL IsRunning() const { return m_bRunning.load() ? TRUE : FALSE; }
    VDL_SOCKET GetSocket() const { return m_socket.load(); }
    int GetAf() const { return m_iAf; }
    WORD GetPort() const { return m_wPort; }
    const char* GetAddrText() const { return m_szIP; }
    BYTE GetManagerMode() const { return m_byManagerMode; }
    DWORD GetRecvTimeOut() const { return m_dwRecTimeOut; }
    DWORD GetLinkTimeOut() const { return m_dwLinkTimeOut; }
    const INTER_LINK_EXTEND& GetExtend() const { return m_struExtend; }
    const BYTE* GetOwnerInfo() const { return m_byOwnerInfo; }

    /* Builds the event every kind starts from: zero-filled, the kind, the link's handle and the
     * owner block. */
    void InitEvent(INTER_R_LINK_DATA* pData, DWORD dwMsgType, DWORD dwLinkType) const;
    static void SetEventStreamHandle(INTER_R_LINK_DATA* pData, int iStreamHandle);
    static int GetEventStreamHandle(const INTER_R_LINK_DATA* pData);

protected:
    /* Copies the start parameters every kind keeps (address, time-outs, owner block); null without them. */
    const INTER_SERVER_LINK_COND* TakeStartCond(UINT64 qwStartParam, const char* szClass);
    void SetRunning(BOOL bRunning) { m_bRunning.store(bRunning ? 1 : 0); }

    std::atomic<VDL_SOCKET> m_socket;
    char m_szIP[SERVER_LINK_IP_LEN + 1];
    WORD m_wPort;
    BOOL m_bIPv6;
    int m_iAf;
    DWORD m_dwRecTimeOut;
    DWORD m_dwLinkTimeOut;
    INTER_SERVER_DATA_CB m_fnDataCallBack;
    void* m_pUser;
    BYTE m_byManagerMode;
    INTER_LINK_EXTEND m_struExtend;
    BYTE m_byOwnerInfo[INTER_OWNER_INFO_LEN];
    std::atomic<int32_t> m_bRunning;
};

} // namespace Marlo

#endif
