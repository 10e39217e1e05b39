/* A device session over TCP: raw sends go out through its long link. */
#ifndef ZEPASMS_TCP_SESSION_H
#define ZEPASMS_TCP_SESSION_H

#include "ZEPASMSSession.h"

namespace NETTirel {

class CZEPASMSTcpSession : public CZEPASMSSession {
public:
    CZEPASMSTcpSession();
    ~CZEPASMSTcpSession() override;

    /* Logged as "CZEPASMSTcpSession::SendData": dwDataLen when all went out, else -1. */
    int SendData2(BYTE* pData, DWORD dwDataLen) override;
};

} // namespace NETTirel

#endif
