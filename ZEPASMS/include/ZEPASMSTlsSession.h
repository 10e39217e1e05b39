/* A device session over TLS: a TCP session whose long link runs the TLS server handshake on the
 * accepted socket. The handshake runs on a thread of the session's own, so a device that is slow to
 * shake hands (or never does) holds no worker that other connections need; until it is done the
 * session is among those that have not identified themselves, and it is timed out like them. */
#ifndef ZEPASMS_TLS_SESSION_H
#define ZEPASMS_TLS_SESSION_H

#include "VDL_Classes.h"
#include "ZEPASMSTcpSession.h"
#include "ZEPASMSTlsServer.h"

namespace NETTirel {

class CZEPASMSTlsSession : public CZEPASMSTcpSession {
public:
    CZEPASMSTlsSession();
    /* Waits for a handshake still running (a session whose start failed was never stopped). */
    ~CZEPASMSTlsSession() override;

    /* Takes the TLS files of the listener making the session on this thread, enters the session among
     * those before their new link and starts the handshake; FALSE leaves the socket to the server link. */
    BOOL Start(UINT64 qwStartParam) override;
    /* Cuts a handshake short and waits for it, then stops as a TCP session does. */
    BOOL Stop() override;

    /* Stack of the handshake threads, bytes. */
    static const DWORD HANDSHAKE_STACK_SIZE = 0x40000;

private:
    /* Who holds the accepted socket: the handshake, the long link once it ran, or nobody (closed). */
    enum { HANDSHAKE_NONE, HANDSHAKE_RUNNING, HANDSHAKE_LINKED, HANDSHAKE_CLOSED };

    static void* HandshakeThreadProc(void* pParam);
    /* Builds the TLS long link; a failure closes the socket and has the session destroyed. */
    void Handshake();
    void EndHandshake();

    INTER_SMS_TLS_FILES m_struFiles;
    /* Guards the handshake state and the abort flag, so that a stop never shuts a socket down after
     * the handshake closed it (its number may already be reused). */
    VDL_Mutex m_mutexHandshake;
    int m_iHandshakeState;
    BOOL m_bHandshakeAbort;
    VDL_THREAD_T m_hHandshakeThread;
};

} // namespace NETTirel

#endif
