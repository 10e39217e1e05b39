/* A device session over KDW: no socket of its own; the KDW listen server hands it its peer's
 * datagrams one at a time, and it sends back through the listener's KDW server link. */
#ifndef ZEPASMS_KDW_SESSION_H
#define ZEPASMS_KDW_SESSION_H

#include "ZEPASMSSession.h"

namespace NETTirel {

class CZEPASMSKdwSession : public CZEPASMSSession {
public:
    CZEPASMSKdwSession();
    ~CZEPASMSKdwSession() override;

    /* The start argument is the INTER_SMS_SESSION_PARAM* built by the KDW listen server. */
    BOOL Start(UINT64 qwStartParam) override;
    /* Leaves the listener's address map, then the common stop. */
    BOOL Stop() override;
    /* One datagram through the KDW server link to the device: what the link answered. */
    int SendData2(BYTE* pData, DWORD dwDataLen) override;
    /* One INTER_KDW_PACKET: an ENUM_PROCDATA answer. */
    int ProcessStream(void* pPacket) override;
    /* Each call gets one whole datagram. */
    int ParseNewLink(BYTE* pData, DWORD dwDataLen, DWORD* pdwParsedDataLen) override;
    BOOL CreateProcessor() override;
    BYTE GetEncryptWay() override;

    /* "%s:%d" of the device address, the listener's map key. */
    static void MakePeerKey(const char* szIP, WORD wPort, char* szKey, DWORD dwKeyLen);

private:
    BOOL m_bRecvSDPHead;
    VDL_Mutex m_mutexKdw;
};

/* The variant for KDW over DTLS: a session that stops also ends its device's DTLS session and route. */
class CZEPASMSKdwDtlsSession : public CZEPASMSKdwSession {
public:
    CZEPASMSKdwDtlsSession() {}
    ~CZEPASMSKdwDtlsSession() override {}

    BOOL Stop() override;
};

} // namespace NETTirel

#endif
