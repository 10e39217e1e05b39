/* The plain TCP client link; the SOCKS5 and TLS links build on it. */
#ifndef LINK_TCP_H
#define LINK_TCP_H

#include "LinkBase.h"

namespace Marlo {

class CLinkTCP : public CLinkBase {
public:
    CLinkTCP();
    ~CLinkTCP() override;

    int SendData(const char* pSendBuf, DWORD uiSendLen, int iTimeOut) override;
    BOOL OpenLink() override;
    void WaitPeerClose() override;
};

} // namespace Marlo

#endif
