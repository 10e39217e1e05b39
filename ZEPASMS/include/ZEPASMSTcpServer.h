/* The TCP listen server: a TCP server link of manager mode 1 hands it every accepted socket, and it
 * makes a TCP device session of each. Its start, stop and new connections are the shared steps of
 * CCoreSMSServer with its own checks and log name. */
#ifndef ZEPASMS_TCP_SERVER_H
#define ZEPASMS_TCP_SERVER_H

#include "CoreSMSServer.h"

namespace NETTirel {

class CZEPASMSTcpServer : public CCoreSMSServer {
public:
    CZEPASMSTcpServer();
    ~CZEPASMSTcpServer() override;

protected:
    const STREAM_SERVER_STEPS& GetSteps() const override;
};

} // namespace NETTirel

#endif
