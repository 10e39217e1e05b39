/* The manager that owns every server link, with the thread pool the TCP links run their accepted
 * connections on, and the Interim_ functions that reach a server link by its handle (its index in
 * the manager). The core control object makes the manager on first use and deletes it at the last
 * stop. */
#ifndef SERVER_LINK_MGR_H
#define SERVER_LINK_MGR_H

#include "MemberMgrBase.h"
#include "ServerLinkBase.h"

#define SERVER_LINK_MGR_SIZE 20480
#define SERVER_LINK_POOL_NAME "CServerLinkTCP::TCPLinkProc"
#define SERVER_LINK_POOL_IDLE_MS 30000
#define SERVER_LINK_MEMPOOL_BUCKET 16
/* Bytes of a peer address the by-address functions take from their caller (a socket address of either
 * family). */
#define SERVER_LINK_PEER_ADDR_LEN 28

namespace Marlo {

class CServerLinkMgr : public CMemberMgrBase {
public:
    CServerLinkMgr(DWORD dwMaxThreads, DWORD dwStackSize);
    /* Stops and deletes every link, then the pool, waiting for its work. */
    ~CServerLinkMgr() override;

    /* True only with the pool and the base's resources. */
    BOOL CheckResource() override;
    /* The link of the creation record's kind (INTER_SERVER_LINK_COND*), or null. */
    CMemberBase* NewMemoryObject(UINT64 qwCondition) override;

    void* GetThreadPoolHandle() const { return m_hThreadPool; }
    /* Also the TCP links' pending-work cap. */
    DWORD GetMaxThreads() const { return m_dwMaxThreads; }

private:
    void* m_hThreadPool;
    DWORD m_dwMaxThreads;
};

} // namespace Marlo

/* Handle, or -1 (46 when full, 41 otherwise, or the error the kind's start set). */
int Interim_CreateServerLink(INTER_SERVER_LINK_COND* pCond);
/* Stops and deletes the link: 1 / 0. Refused from inside the link's own callback, whose procedure
 * the stop would wait for. */
BOOL Interim_DestroyServerLink(int iLinkHandle);
/* StopSever of the link (a TCP link stops accepting): its result, or 0. */
BOOL Interim_CloseServerLink(int iLinkHandle);
/* 0 on success, -1 when the link cannot be had. */
int Interim_CloseAcceptHandle(int iLinkHandle, int iAcceptHandle);
/* Bytes sent, or -1. */
int Interim_ServerLinkSendData(int iLinkHandle, INTER_SERVER_SEND_DATA* pSendData);
int Interim_SetInfo(int iLinkHandle, int iAcceptHandle, DWORD dwCommand, void* pBuf, int iLen);
/* TCP links: ends the receive loop of an accept slot and frees the slot. */
void Interim_ExitRecvThread(int iListenLink, int iStreamLink);
/* KDW-over-DTLS links: drops the route and DTLS session of the peer at the address. Links of other
 * kinds keep no peers by address: they, like an empty slot, get only the failure line. */
void Interim_ExitRecvThreadByAddr(int iListenLink, const VDL_SOCKADDR* pPeerAddr);
/* TCP links: the owner's handle of an accept slot. */
void Interim_SetPreviewHandle(int iListenLink, int iStreamLink, int iPreviewHandle);
/* TCP links: waits until the slot's procedure has finished. */
void Interim_WaitRecvThread(int iListenLink, int iStreamLink);

#endif
