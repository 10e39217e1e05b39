/* The reliable-UDP stream server link: a stream-mode father link whose clients reach the owner as
 * connections (a new-connection event with the first block, data events, a stop event) and whose
 * plain datagrams reach it as UDP datagrams; SendData answers a client through its connection. */
#ifndef SERVER_LINK_ZVUDP_STREAM_H
#define SERVER_LINK_ZVUDP_STREAM_H

#include "ComInterfaceZVUdp.h"
#include "ServerLinkBase.h"

#include <atomic>
#include <memory>

/* Connection handles of the reliable-UDP layer index the stream-handle table: 0 to 20479. */
#define SERVER_LINK_STREAM_TABLE_SIZE 20480
/* The socket buffers the link always sets. */
#define SERVER_LINK_STREAM_SEND_BUF 0x40000
#define SERVER_LINK_STREAM_RECV_BUF 0x100000

namespace Marlo {

class CServerLinkZVUDPStream : public CServerLinkBase {
public:
    CServerLinkZVUDPStream();
    /* Closes the father link if still open. */
    ~CServerLinkZVUDPStream() override;

    /* Closes one client's connection (it gets a FIN) and forgets its stream handle: 0, or -1 for a
     * handle that is not a connection of this link. */
    int CloseSessionHandle(int iAcceptHandle) override;
    /* One block to the client of connection iAcceptHandle (at most 1500 bytes): the bytes sent, or -1. */
    int SendData(const INTER_SERVER_SEND_DATA* pSendData) override;
    /* Starts listening: the father's receive thread calls RecvZVUDPDataCB. */
    BOOL StartSever() override;
    /* Creates the father link and binds it. */
    BOOL OpenLink() override;
    /* Closes the father link: every client gets a FIN, the receive thread ends. */
    void CloseLink() override;
    /* 1: the link is made by OpenLink. */
    BOOL CreateSocket() override;
    /* Sets 0x40000 and 0x100000 bytes whatever the arguments. */
    BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) override;

    /* The father's receive callback (user: this link). Answers -1 for a new client the owner did not
     * take, which makes the layer close that client. */
    static int RecvZVUDPDataCB(void* pUser, ZVUDP_RECV_DATA* pStruData);
    /* One record of the layer to the owner: 1 handled, 0 refused (logged and counted). */
    int ProcessRecvedData(ZVUDP_RECV_DATA* pStruData);
    /* Stores the stream handle of a connection (-1 forgets it); out of range is ignored. */
    void SetStreamHandle(int iAcceptHandle, int iStreamHandle);
    /* The stream handle kept for a connection, -1 none or out of range. */
    int GetStreamHandle(int iAcceptHandle) const;

    int GetZVUDPHandle() const { return m_iHandle.load(); }
    /* Records refused before or after they reached the owner. */
    DWORD GetDroppedCount() const { return m_dwDropped.load(); }

private:
    BOOL CreateZVUDPLink();
    static BOOL InTable(int iAcceptHandle)
    {
        return iAcceptHandle >= 0 && iAcceptHandle < SERVER_LINK_STREAM_TABLE_SIZE;
    }
    int ProcessStreamData(ZVUDP_RECV_DATA* pStruData, INTER_R_LINK_DATA* pData);
    /* Counts a refused record; 0. */
    int Dropped();

    std::atomic<int32_t> m_iHandle;
    std::unique_ptr<std::atomic<int32_t>[]> m_aiStreamHandle;
    std::atomic<DWORD> m_dwDropped;
    /* CloseSessionHandle calls in progress: the father is closed only once they are done, since such
     * a call from inside an event of the father's thread would wait for the father's lock. */
    std::atomic<int32_t> m_iInClose;
};

} // namespace Marlo

#endif
