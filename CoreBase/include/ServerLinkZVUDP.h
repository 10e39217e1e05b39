/* The secure reliable-UDP server link: a secure link listener (reliable UDP and plain datagrams on one
 * port) whose every peer datagram, decrypted command and session end reaches the owner as one event;
 * SendData sends through the peer's secure session, or raw on the listener's socket. */
#ifndef SERVER_LINK_ZVUDP_H
#define SERVER_LINK_ZVUDP_H

#include "ComInterfaceSecure.h"
#include "ServerLinkBase.h"

#include <atomic>
#include <stddef.h>

/* Bytes 8-11 and 12-15 of a secure event's result area: the owner's status and destroy answers. */
#define SERVER_LINK_SECURE_STATUS_OFFSET 8
#define SERVER_LINK_SECURE_DESTROY_OFFSET 12
/* Sessions of the secure layer are 0 to 20479; -1 is the listener's plain data. */
#define SERVER_LINK_SECURE_SESSIONS 20480

/* The 40-byte block handed to the secure layer at creation: heap allocation, heap release and the
 * positional log writer, then zero. The layer keeps it and does not read it. */
typedef struct SERVER_LINK_SECURE_FUNCS {
    void* (*fnNew)(size_t nSize);
    void (*fnDel)(void* pAddr);
    int (*fnLog)(int iLevel, const char* szFile, int iLine, const char* szFormat, ...);
    void* pZero;
    BYTE byRes[8];
} SERVER_LINK_SECURE_FUNCS;
static_assert(sizeof(SERVER_LINK_SECURE_FUNCS) == 40, "SERVER_LINK_SECURE_FUNCS size");

namespace Marlo {

class CServerLinkZVUDP : public CServerLinkBase {
public:
    CServerLinkZVUDP();
    /* Closes the listener if still open. */
    ~CServerLinkZVUDP() override;

    /* Closes the listener (every session ends, reported to the owner); 1. */
    BOOL Stop() override;
    /* Ends one peer's session: 0, or -1 when it is not a session of this listener. Called by the owner
     * from inside that very session's event, the session ends as soon as the event returns. */
    int CloseSessionHandle(int iAcceptHandle) override;
    /* Through the session iAcceptHandle (framed and encrypted once keyed), or raw to szIP:wPort with
     * iAcceptHandle -1: the bytes sent, or -1. */
    int SendData(const INTER_SERVER_SEND_DATA* pSendData) override;
    /* 1: from here the records of the secure layer go to the owner. */
    BOOL StartSever() override;
    /* The session's SetInfo (SECURE_CMD_SETINFO_USE_TOKEN): 0 to 3, or -1. */
    int SetInfo(int iAcceptHandle, DWORD dwCommand, void* pBuf, int iLen) override;
    /* CreateSocket, then binds the listener to the link's address. */
    BOOL OpenLink() override;
    /* Shuts the listener down and closes it. */
    void CloseLink() override;
    /* The secure listener with this link's callback; 0 with error 44. */
    BOOL CreateSocket() override;
    BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) override;

    /* The secure layer's data callback (user: this link). */
    static int RecvDataCallback(int iSecureHandle, SECURE_RECV_DATA* pSecureData, void* pUserData);
    /* Present for the thread interface; nothing starts it. */
    static void* StartRecvData(void* pParam);

    int GetSecureHandle() const { return m_lHandle.load(); }
    /* Records refused before they reached the owner (no such session, or the link not serving). */
    DWORD GetDroppedCount() const { return m_dwDropped.load(); }

private:
    void Deliver(int iSecureHandle, SECURE_RECV_DATA* pSecureData);

    std::atomic<int32_t> m_lHandle;
    /* Set once the owner's callback is in place, cleared at the close: records outside are dropped. */
    std::atomic<int32_t> m_bServing;
    SERVER_LINK_SECURE_FUNCS m_struFuncs;
    std::atomic<DWORD> m_dwDropped;
};

} // namespace Marlo

#endif
