/* The MQTT server link (kind 24): an embedded TCP server link whose accepted sockets become MQTT sessions
 * (plain or TLS), each session's events raised to the link's owner as INTER_R_LINK_DATA. */
#ifndef SERVER_LINK_MQTT_H
#define SERVER_LINK_MQTT_H

#include "ComInterfaceCoreBase_Mqtt.h"
#include "ServerLinkBase.h"
#include "ServerLinkTCP.h"

#include <atomic>
#include <string>

/* Byte 16 of the owner block: 1 asks for TLS sessions. */
#define SERVER_LINK_MQTT_TLS_OFFSET 16
/* Set-info command of the owner through an event's proxy: the next accept waits this many ms. */
#define SERVER_LINK_MQTT_CMD_SET_WAIT 9

namespace Marlo {

class CServerLinkMQTT : public CServerLinkBase {
public:
    CServerLinkMQTT() = default;
    ~CServerLinkMQTT() override;

    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;
    int CloseSessionHandle(int iMQTTHandle) override;
    int SendData(const INTER_SERVER_SEND_DATA* pSendData) override;
    BOOL StartSever() override { return TRUE; }
    int SetInfo(int iMQTTHandle, DWORD dwCommand, void* pBuf, int iLen) override;
    BOOL OpenLink() override;
    void CloseLink() override;
    BOOL CreateSocket() override { return TRUE; }
    BOOL EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult) override;

    /* The wait before the next accept for a session table of dwTotal holding dwCurrent. */
    static int BackPressureWait(DWORD dwCurrent, DWORD dwTotal, int iCurrentRequest);
    static int ServerDataCallBack(void* pUser, INTER_R_LINK_DATA* pData);
    static int RecvDataCallback(int iMQTTHandle, INTER_MQTT_MSG_INFO* pInfo, void* pUser);
    static int SetServerLinkInfoProxy(DWORD dwCommand, void* pValue, DWORD dwLen, void* pUser);
    /* The embedded TCP link; null before Start. */
    CServerLinkTCP* GetTcpLink() const { return m_pTcp; }

private:
    BOOL CreateMqttLink(const INTER_SERVER_LINK_COND* pCond);
    void FillEvent(INTER_R_LINK_DATA* pEvent, int iMQTTHandle, const INTER_MQTT_MSG_INFO* pInfo) const;

    CServerLinkTCP* m_pTcp = nullptr;
    std::atomic<int32_t> m_bDestroyLink{0};
    std::atomic<int32_t> m_iAcceptHandle{-1};
    BYTE m_byTls = 0;
    BYTE m_byVerifyMode = 0;
    DWORD m_dwTimeOutA = 0;
    DWORD m_dwTimeOutB = 0;
    DWORD m_dwInterval = 0;
    std::string m_strCertFile;
    std::string m_strKeyFile;
    std::string m_strCAFile;
};

} // namespace Marlo

#endif
