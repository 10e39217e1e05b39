/* The UDP client link: a datagram socket connected to its peer. */
#ifndef LINK_UDP_H
#define LINK_UDP_H

#include "LinkBase.h"

namespace Marlo {

class CLinkUDP : public CLinkBase {
public:
    CLinkUDP();
    ~CLinkUDP() override;

    int SendData(const char* pSendBuf, DWORD uiSendLen, int iTimeOut) override;
    BOOL OpenLink() override;

protected:
    /* One datagram to pTo (null: no address); a short send logs szShortLine and sets error 8. */
    int SendDatagram(const char* pSendBuf, DWORD uiSendLen, const VDL_SOCKADDR* pTo, const char* szShortLine);
};

} // namespace Marlo

#endif
