/* One device of a secure link listener (CSecureServerLinkSession): answers its hello with the RSA
 * public key, takes its link key, decrypts its commands for the owner and frames the owner's commands;
 * and the manager of every such session (CSecureServerLinkMgr, handles 0 to 20479). */
#ifndef SECURE_SERVER_LINK_H
#define SECURE_SERVER_LINK_H

#include "ComInterfaceSecure.h"
#include "InterRecords.h"
#include "MemberMgrBase.h"
#include "SecureCmdReader.h"
#include "VDL_Classes.h"

#include <atomic>

#define SECURE_LINK_MGR_SIZE 20480
#define SECURE_RECV_BUF_LEN 8192
#define SECURE_PRIKEY_BUF_LEN 1024
#define SECURE_SEND_TIMEOUT_MS 5000

/* Processing codes of InputData. */
#define SECURE_PROC_GO_ON 0
#define SECURE_PROC_DESTROY 1
#define SECURE_PROC_PARAM_ERROR 2
#define SECURE_PROC_ALIVE 3

/* What the listener hands a new session (184 bytes). */
typedef struct SECURE_LINK_PARAM {
    DWORD dwRes0;
    int32_t iListenHandle;
    char szAddr[128];
    WORD wPort;
    BYTE bWithoutZVUDP;
    BYTE byRes1[5];
    BYTE* pData;
    DWORD dwDataLen;
    BYTE byRes2[4];
    SECURE_RECV_CB fnDataCB;
    void* pUser;
    int32_t iAcceptHandle;
    BYTE byRes3[4];
} SECURE_LINK_PARAM;
static_assert(sizeof(SECURE_LINK_PARAM) == 184, "SECURE_LINK_PARAM size");

namespace Marlo {

class CTamCryptInterface;
class CRSAKey;

class CSecureServerLinkSession : public CMemberBase, private ISecureCmdSink {
public:
    CSecureServerLinkSession();
    /* Wipes the link key and the private key. */
    ~CSecureServerLinkSession() override;

    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;

    /* One datagram or close event of this peer; a SECURE_PROC_ code. Calls must not overlap. */
    int InputData(INTER_R_LINK_DATA* pEvent);
    /* Bytes sent or -1 (8). */
    int SendData(SECURE_SEND_DATA* pRequest);
    int SetInfo(DWORD dwCommand, const void* pBuf, int iBufLen);
    int RecvData(void*, int, int) { return -1; }
    /* TRUE once the key exchange completed. */
    BOOL IsKeyed() const { return m_bEncrypt.load(); }
    const SECURE_LINK_PARAM& Param() const { return m_stParam; }
    /* The connection is already gone (its close event came): Stop must not close a reused handle. */
    void ForgetConnection() { m_iZVUDPHandle.store(-1); }

private:
    int ProcHello(INTER_R_LINK_DATA* pEvent);
    DWORD TakeLinkKey(const BYTE* pKey, DWORD dwKeyLen);
    int ProcCommand(INTER_R_LINK_DATA* pEvent);
    int Deliver(INTER_R_LINK_DATA* pEvent, const BYTE* pData, DWORD dwLen, const BYTE* pToken, BOOL bCommand);
    int SendNakeData(const BYTE* pData, DWORD dwLen);
    BOOL Crypt(BOOL bEncrypt, const BYTE* pIn, DWORD dwLen, BYTE* pOut);
    void CleanupResource();
    /* ISecureCmdSink */
    BOOL DecryptBlocks(const BYTE* pIn, DWORD dwLen, BYTE* pOut) override;
    BOOL OnCmdHead(SECURE_CMD_HEAD* pHead) override;

    SECURE_LINK_PARAM m_stParam;
    std::atomic<int32_t> m_iZVUDPHandle{-1};
    BYTE m_abyLinkKey[SECURE_MAX_KEY_LEN];
    BYTE* m_pPriKey = nullptr;
    DWORD m_dwPriKeyLen = 0;
    std::atomic<int32_t> m_bEncrypt{0};
    DWORD m_adwAbility[3] = {1, 1, 1};
    CSecureCmdReader m_reader;
    BYTE m_abyLastToken[SECURE_TOKEN_LEN];
    CTamCryptInterface* m_pCrypt = nullptr;
    VDL_Mutex m_tokenMutex; /* the token, its flag and the crypto facade's key */
    BYTE m_abyToken[SECURE_TOKEN_LEN + 1];
    int32_t m_bUseToken = 0;
};

class CSecureServerLinkMgr : public CMemberMgrBase {
public:
    CSecureServerLinkMgr();
    BOOL CheckResource() override;
    CMemberBase* NewMemoryObject(UINT64 qwCondition) override;

    /* iSecureHandle or -1 (17, 41). */
    int Create(SECURE_LINK_PARAM* pLinkParam);
    BOOL Destroy(int iSecureHandle);
    /* A SECURE_PROC_ code; 0 when the session is gone. */
    int InputData(int iSecureHandle, INTER_R_LINK_DATA* pEvent);
    /* TRUE when the session exists and finished its key exchange. */
    BOOL IsKeyed(int iSecureHandle);
    /* Destroys a session whose connection already closed, without closing its handle again. */
    BOOL DestroyClosed(int iSecureHandle);

private:
    BOOL m_bInitSucc = FALSE;
};

} // namespace Marlo

#endif
