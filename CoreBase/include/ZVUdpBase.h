/* The common base of every reliable-UDP object behind a handle: one table of operations, so that the
 * function interface and the objects among themselves can drive any handle without knowing its class. */
#ifndef ZVUDP_BASE_H
#define ZVUDP_BASE_H

#include "ComInterfaceZVUdp.h"
#include "MemberBase.h"
#include "VDL.h"

/* The create record as it travels internally: the caller's 268 bytes and the create flag. */
typedef struct ZVUDP_CREATE_COND_EX {
    ZVUDP_CREATE_COND stCond;
    int32_t bCreateFlag; /* type 0: 1 a socket dispatcher, 0 a connection */
} ZVUDP_CREATE_COND_EX;

namespace Marlo {

class CZVUdpBase : public CMemberBase {
public:
    CZVUdpBase() = default;
    ~CZVUdpBase() override = default;

    virtual int ShutDown(int) { return -1; }
    virtual int Bind(const ZVUDP_SOCKADDR*) { return 0; }
    virtual int ConnectRemote(const ZVUDP_SOCKADDR*, int) { return 0; }
    virtual int Listen(void*, ZVUDP_RECV_CB) { return 0; }
    virtual int SendFin() { return 0; }
    virtual int SendTo(const BYTE*, int, const ZVUDP_SOCKADDR*, int) { return 0; }
    virtual BOOL SetSockBuffSize(int, int) { return 0; }
    /* Nothing calls it. */
    virtual int Reserved11(int, int) { return 0; }
    virtual int SetAcceptIndex(int iHandle) { return iHandle; }
    virtual int GetFatherLink() { return -1; }
    virtual int RecvFrom(BYTE*, int, ZVUDP_SOCKADDR*, int) { return -1; }
    virtual VDL_SOCKET GetSocket() = 0;
    virtual int DetachChildLink(int) { return 1; }
};

} // namespace Marlo

#endif
