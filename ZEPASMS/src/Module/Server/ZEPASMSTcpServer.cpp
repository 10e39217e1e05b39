#include "ZEPASMSTcpServer.h"

namespace NETTirel {

CZEPASMSTcpServer::CZEPASMSTcpServer() {}

CZEPASMSTcpServer::~CZEPASMSTcpServer() {}

const CCoreSMSServer::STREAM_SERVER_STEPS& CZEPASMSTcpServer::GetSteps() const
{
    /* the handle stays out of the start record; a stopped listener's connections get no session */
    static const STREAM_SERVER_STEPS s_struSteps = {"CZEPASMSTcpServer",       "", TRUE, FALSE, TRUE, FALSE,
                                                    INTER_SMS_SESSION_TYPE_TCP};
    return s_struSteps;
}

} // namespace NETTirel
