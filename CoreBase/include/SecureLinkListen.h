/* A secure link listener (CSecureLinkListenSession): one reliable-UDP socket, its peer table, the
 * sorting of incoming datagrams and the lifetime of each peer's session; and the manager of every
 * listener (CSecureLinkListenMgr, handles 0 to 20479). */
#ifndef SECURE_LINK_LISTEN_H
#define SECURE_LINK_LISTEN_H

#include "ComInterfaceSecure.h"
#include "InterRecords.h"
#include "MemberMgrBase.h"
#include "VDL_Classes.h"

#include <atomic>
#include <memory>

#define SECURE_LISTEN_MGR_SIZE 20480
#define SECURE_PEER_TABLE_SIZE 20480

namespace Marlo {

class CSecureServerLinkMgr;

/* One peer of a listener; its index is the session's iSecureHandle. */
struct SECURE_PEER_ENTRY {
    DWORD bUsed;
    int32_t iZVUDPHandle; /* -1 free; the listen handle for a plain-datagram peer */
    char szAddr[128];
    WORD wPort;
    BYTE byRes[2];
    DWORD dwLastProcessTime; /* tick of the last alive mark, 0 never */
    DWORD dwCreateTime;      /* tick of creation, for the pre-session time-out */
    BYTE bKeyed;             /* the key exchange completed */
    BYTE bPlain;
};

class CSecureLinkListenSession : public CMemberBase {
public:
    CSecureLinkListenSession();
    ~CSecureLinkListenSession() override;
    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;

    BOOL Bind(ZVUDP_SOCKADDR* pAddr);
    BOOL GetSockBuffSize(int* piSend, int* piRecv);
    int SendTo(const void* pData, int iLen, const ZVUDP_SOCKADDR* pAddr, int nTimeOut);
    BOOL SetMTUSize(int iSize);
    BOOL SetNoBlock(BOOL bYesNo);
    BOOL SetReuseAddr(BOOL bYesNo);
    BOOL SetSockBuffSize(int iSend, int iRecv);
    BOOL ShutDown(int iHow);
    BOOL SetDataCB(SECURE_RECV_CB fnDataCB, void* pUser);
    BOOL CloseRemoteLink(int iSecureHandle);
    int GetZVUDPHandle() const { return m_iZVUDPListenHandle; }
    /* Runs the time-out sweep now (also run by incoming datagrams at most once a second). */
    void ClearTimeOutLinkSession(BOOL bForce);
    /* Used peer entries. */
    int PeerCount();
    /* The session of a plain-datagram peer, -1 none. */
    int FindHandleWithAddr(const char* szAddr, WORD wPort);

    static int ZVUDPRecvDataCallback(void* pUser, ZVUDP_RECV_DATA* pData);

private:
    int Sort(INTER_R_LINK_DATA* pEvent, int iDataType);
    int ProcSecureData(INTER_R_LINK_DATA* pEvent, BOOL bPlain);
    int NewSession(CSecureServerLinkMgr* pMgr, INTER_R_LINK_DATA* pEvent, BOOL bPlain);
    int FindHandle(int iZVUDPHandle);
    void AddHandle(int iSecureHandle, int iZVUDPHandle, const char* szAddr, WORD wPort, BOOL bPlain);
    /* Destroys the session, frees its entry and reports the close to the owner. */
    void DropSession(int iSecureHandle);
    void DelHandle(int iSecureHandle);
    void ReportClose(int iSecureHandle, const char* szAddr, WORD wPort);
    int PreSessionCount();
    void CleanParam();

    SECURE_CREATE_COND m_stCond;
    int m_iZVUDPListenHandle = -1;
    std::unique_ptr<SECURE_PEER_ENTRY[]> m_arrayLinkInfo;
    VDL_Mutex m_tableMutex; /* the peer table; re-entrant */
    VDL_Mutex m_cbMutex;    /* the owner's callback and user data */
    SECURE_RECV_CB m_fnDataCB = nullptr;
    void* m_pUser = nullptr;
    std::atomic<DWORD> m_dwLastSweep{0};
    std::atomic<int32_t> m_iInCallback{0};
    std::atomic<int32_t> m_bStopping{0};
};

class CSecureLinkListenMgr : public CMemberMgrBase {
public:
    CSecureLinkListenMgr();
    ~CSecureLinkListenMgr() override;
    CMemberBase* NewMemoryObject(UINT64 qwCondition) override;
    int Create(SECURE_CREATE_COND* pCond);
    BOOL Destroy(int iSecureListenHandle);
};

/* The pre-session and alive limits (Interim_SecureSetTimerParam). */
struct SecureTimers {
    static DWORD PreSessionMs();
    static DWORD MaxPreSessions();
    static DWORD AliveTimeoutMs();
};

} // namespace Marlo

#endif
