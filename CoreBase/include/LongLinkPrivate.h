/* The long link of stream sessions and MQTT sessions: a CLongLinkPrivateBase with its protocol object
 * embedded. Owners call Stop before deleting it. */
#ifndef LONG_LINK_PRIVATE_H
#define LONG_LINK_PRIVATE_H

#include "LongLinkPrivateBase.h"

namespace Marlo {

class CLongLinkPrivate : public CLongLinkPrivateBase {
public:
    CLongLinkPrivate();
    ~CLongLinkPrivate() override;

    CBaseProtocol* GetProtocolObject() override;
    BOOL CreateGeneralLink(INTER_LINK_COND* pLinkCond, BOOL bUseAsyn) override;
    BOOL SetLinkForceClose() override;
    void GetRemoteAddr(char* pIP, WORD* pwPort, DWORD dwIPLen) override;
    void GetLocalAddr(char* pIP, WORD* pwPort, DWORD dwIPLen) override;
    BOOL GetLocalIPInfo(INTER_LOCAL_IP_INFO* pInfo) override;

    /* Joins the send thread, stops the receive path and destroys the link; always 1. Not from inside
     * the receive callback. */
    BOOL Stop();
    BOOL CreatePushLink(VDL_SOCKET sockListen);
    BOOL CreateSocks5PushLink(VDL_SOCKET sockListen);

private:
    CBaseProtocol m_BaseProtocol;
};

} // namespace Marlo

#endif
