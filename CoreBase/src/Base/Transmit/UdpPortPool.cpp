/*
 * Takes UDP ports from the shared port-taking routine, using datagram sockets.
 */
#include "PortPool.h"

namespace Marlo {

CUdpPortPool::CUdpPortPool() {}

WORD CUdpPortPool::GetPort(int iAf)
{
    return TakePort(iAf, VDL_SOCK_DGRAM, 17, FALSE, "Get udp port %d");
}

} // namespace Marlo
