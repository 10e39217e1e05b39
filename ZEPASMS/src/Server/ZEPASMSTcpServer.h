/* The TCP listen server: a TCP server link of manager mode 1 hands it every accepted socket, and it
 * makes a TCP device session of each. */
#ifndef ZEPASMS_TCP_SERVER_H
#define ZEPASMS_TCP_SERVER_H

#include "CoreSMSServer.h"

namespace NETTirel {

class CZEPASMSTcpServer : public CCoreSMSServer {
public:
    CZEPASMSTcpServer();
    ~CZEPASMSTcpServer() override;

    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;
    BOOL StartServer() override;
    BOOL StopServer() override;
    int RecvDataCallback(INTER_R_LINK_DATA* pStruData) override;

private:
    static const STREAM_SERVER_STEPS s_struSteps;
};

} // namespace NETTirel

#endif
