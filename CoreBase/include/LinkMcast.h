/* The multicast link: a datagram socket bound to the group's port and joined to the group (the
 * second address of the creation record); sends go to the group. */
#ifndef LINK_MCAST_H
#define LINK_MCAST_H

#include "LinkUDP.h"

namespace Marlo {

class CLinkMcast : public CLinkUDP {
public:
    CLinkMcast();
    ~CLinkMcast() override;

    BOOL Stop() override;
    int SendData(const char* pSendBuf, DWORD uiSendLen, int iTimeOut) override;
    BOOL OpenLink() override;

private:
    /* The group address of the link's family; 0 when the text is not an address. */
    BOOL MakeGroupAddr(VDL_SOCKADDR* pAddr) const;
};

} // namespace Marlo

#endif
