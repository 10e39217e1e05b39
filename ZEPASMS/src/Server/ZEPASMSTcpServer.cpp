/*
 * Hands every server call to the stream helpers of CCoreSMSServer along with one constant step
 * record, so starting, stopping and accepting connections run the shared code under this class's
 * name and the TCP session type.
 */
#include "ZEPASMSTcpServer.h"

namespace NETTirel {

const CCoreSMSServer::STREAM_SERVER_STEPS CZEPASMSTcpServer::s_struSteps = {
    "CZEPASMSTcpServer", "", TRUE, FALSE, TRUE, FALSE, INTER_SMS_SESSION_TYPE_TCP};

CZEPASMSTcpServer::CZEPASMSTcpServer()
{
}

CZEPASMSTcpServer::~CZEPASMSTcpServer()
{
}

BOOL CZEPASMSTcpServer::Start(UINT64 qwStartParam)
{
    // The integer carries a pointer to the start record, so it must hold a whole
    // INTER_SMS_SERVER_PARAM address.
    return StartStream(s_struSteps, reinterpret_cast<INTER_SMS_SERVER_PARAM*>(qwStartParam));
}

BOOL CZEPASMSTcpServer::Stop()
{
    return StopStream(s_struSteps);
}

BOOL CZEPASMSTcpServer::StartServer()
{
    return StartServerLink(s_struSteps);
}

BOOL CZEPASMSTcpServer::StopServer()
{
    return StopServerLink(s_struSteps);
}

int CZEPASMSTcpServer::RecvDataCallback(INTER_R_LINK_DATA* pStruData)
{
    return NewConnection(s_struSteps, pStruData);
}

} // namespace NETTirel
