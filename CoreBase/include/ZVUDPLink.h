/* The stream-mode link: a listening father with one accepted child per client, or a sending client;
 * one UDP socket per side carries every packet of the mode and raw datagrams for the owner. */
#ifndef ZVUDP_LINK_H
#define ZVUDP_LINK_H

#include "ZVClientStream.h"
#include "ZVUdpBase.h"
#include "ZVUdpStream.h"

#include <atomic>
#include <memory>

namespace Marlo {

#define ZVUDP_LINK_MAX_CHILD 128

/* The stream mode's keep-alive times, in milliseconds; tests shorten them (0 keeps a value). */
typedef struct ZVUDP_STREAM_TIMERS {
    DWORD dwCheckMs;         /* keep-alive check: 1000 */
    DWORD dwClientHeartMs;   /* a client sends HEART after more silence than this: 20000 */
    DWORD dwClientTimeoutMs; /* a client gives up after more silence than this: 40000 */
    DWORD dwServerTimeoutMs; /* a child is closed after more silence than this: 90000 */
} ZVUDP_STREAM_TIMERS;
void ZVUdpStream_SetTimers(const ZVUDP_STREAM_TIMERS* pTimers);
/* A child whose client delivered no block this long after its SYN is ended (FIN) without a word to the
 * owner, so that clients that only connect hold no child for long: 30000 ms; 0 keeps the value. */
void ZVUdpStream_SetFirstBlockTimeout(DWORD dwMs);

class CZVUDPLink : public CZVUdpBase {
public:
    CZVUDPLink();
    ~CZVUDPLink() override;

    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;
    int Bind(const ZVUDP_SOCKADDR* pstSockAddr) override;
    int ConnectRemote(const ZVUDP_SOCKADDR* pstSockAddr, int nTimeOut) override;
    int Listen(void* pUser, ZVUDP_RECV_CB fnRecvCB) override;
    int SendFin() override;
    int SendTo(const BYTE* pBuf, int iBufLen, const ZVUDP_SOCKADDR* pAddr, int nTimeOut) override;
    BOOL SetSockBuffSize(int iSndBuffSize, int iRcvBuffSize) override;
    int SetAcceptIndex(int iHandle) override;
    int GetFatherLink() override { return m_dwFatherLink; }
    int RecvFrom(BYTE* pBuf, int iBufCount, ZVUDP_SOCKADDR* pAddr, int nTimeOut) override;
    VDL_SOCKET GetSocket() override { return m_Socket; }
    int DetachChildLink(int iHandle) override;
    BOOL SetAjustParam(const ZVUDP_STREAM_ADJUST_PARAM* pParam);
    BOOL SetBitrate(DWORD dwBitrate);
    /* Child handles in the father's table (tests). */
    DWORD GetLinkCount();

private:
    static void* RecvThread(void* pParam);
    static int RecvDataCallback(const BYTE* pData, DWORD dwLen, DWORD dwStatus, void* pParam);
    void RecvLoop();
    void Dispatch(const BYTE* pData, int iLen, const ZVUDP_SOCKADDR& stFrom);
    void ToOwner(DWORD dwStatus, int iType, int iHandle, const ZVUDP_SOCKADDR& stAddr, const BYTE* pData, DWORD dwLen);
    void CloseEvent();
    BOOL SamePeer(const ZVUDP_SOCKADDR& stFrom) const;
    int SendPacket(const BYTE* pData, int iLen, const char* szWhere);
    void ForChild(WORD wLinkId, const ZVUDP_SOCKADDR& stFrom, const BYTE* pData, int iLen,
                  const ZVUDP_STREAM_PACKET& stPkt);
    void ChildPacket(const BYTE* pData, int iLen, const ZVUDP_STREAM_PACKET& stPkt);
    void ClientPacket(const BYTE* pData, int iLen, const ZVUDP_STREAM_PACKET& stPkt);
    void DoFin(const ZVUDP_STREAM_PACKET& stPkt);
    void ParseNewLink(const ZVUDP_STREAM_PACKET& stPkt, const ZVUDP_SOCKADDR& stFrom);
    BOOL InitChild(int iFather, const ZVUDP_STREAM_PACKET& stPkt, const ZVUDP_SOCKADDR& stFrom, VDL_SOCKET s,
                   void* pUser, ZVUDP_RECV_CB fn);
    void DestroyChild(int iHandle);
    void DeleteHandle(int iHandle);
    void ServerDoKeepAlive(DWORD dwNow);
    void ClientDoKeepAlive(DWORD dwNow);
    /* Child: TRUE once it should be destroyed by its father. */
    BOOL ChildCheck(DWORD dwNow);

    int m_aLinkHandle[ZVUDP_LINK_MAX_CHILD];
    DWORD m_dwLinkCount = 0;
    VDL_Mutex m_csLock; /* m_aLinkHandle, m_dwLinkCount */
    int m_iAf = 2;
    VDL_SOCKET m_Socket = VDL_INVALID_SOCKET;
    std::atomic<int> m_bStopRecv{1};
    VDL_THREAD_T m_hRecvThread = VDL_INVALID_THREAD;
    ZVUDP_RECV_CB m_fnRecvCB = nullptr;
    void* m_pUser = nullptr;
    std::unique_ptr<CZVUDPStream> m_poZVStream;
    std::unique_ptr<CZVClientStream> m_poZVClientStream;
    std::atomic<int> m_bRecvData{0};
    std::atomic<int> m_bDelivered{0}; /* the first block went to the owner */
    ZVUDP_SOCKADDR m_stRemote;
    VDL_SOCKADDR m_stRemoteAddr;
    int m_iZVUDPHandle = -1;
    BOOL m_bShareSocket = FALSE;
    int m_dwFatherLink = -1;
    std::atomic<int> m_bFin{0};
    /* set once the remote end's fields are written (a child's by the dispatcher's thread) */
    std::atomic<BOOL> m_bRemoteSet{FALSE};
    std::atomic<int> m_bRecvFin{0};
    std::atomic<int> m_bRefused{0};
    std::atomic<DWORD> m_dwRemoteLink{0xFFFF};
    int m_enumMode = ENUM_ZVUDP_MODE_SERVER;
    std::atomic<int> m_bRecvFinRet{0};
    std::atomic<DWORD> m_dwKeepLiveTick{0};
    std::atomic<DWORD> m_dwRecognizeCode{0};
    std::atomic<int> m_bTimeout{0};
    VDL_Mutex m_csUpper; /* the UPPER_DATA store */
    BYTE m_byUpperData[ZVUDP_STREAM_UPPER_MAX];
    DWORD m_dwUpperDataLength = 0;
    VDL_SEM_T m_SemSignal = nullptr;
    DWORD m_dwKeepLiveCheckTick = 0;
    DWORD m_dwCreateTick = 0; /* child: when its SYN made it */
};

} // namespace Marlo

#endif
