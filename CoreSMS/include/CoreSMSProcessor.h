/* The protocol processor of one device session: built over the session's record, fed every block the
 * session receives, asked to send voice and heartbeats, and stopped and deleted by the session. The
 * new-link negotiation of general listeners and the first-byte protocol check live here too, because
 * the session runs them before its processor exists. */
#ifndef CORE_SMS_PROCESSOR_H
#define CORE_SMS_PROCESSOR_H

#include "InterSMS.h"

#include <atomic>

/* Key buffers a general-listener session holds for the application's private key and the device's
 * public key. */
#define INTER_SMS_KEY_BUF_LEN 512

namespace NETTirel {

class CCoreSMSProcessor {
public:
    /* pSessionParam must not be null (construction asserts); it is not owned. */
    explicit CCoreSMSProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
    virtual ~CCoreSMSProcessor();
    CCoreSMSProcessor(const CCoreSMSProcessor&) = delete;
    CCoreSMSProcessor& operator=(const CCoreSMSProcessor&) = delete;

    /* Marks the processor stopping: later data is ignored. bServerRunning: the listener still runs
     * (only the session stops). 1. */
    virtual BOOL Stop(BOOL bServerRunning);
    /* The next received bytes of a stream session (possibly none): 1 to go on, 0 when they cannot be
     * parsed (the session then ends). */
    virtual BOOL ProcessStream(BYTE* pData, DWORD dwDataLen) = 0;
    /* One datagram of a KDW session: 1 to go on, 0 on bad data. */
    virtual BOOL ProcessKDWStream(BYTE* pData, DWORD dwDataLen) = 0;
    /* The processor's own new-link step on single-kind listeners; the base asserts. */
    virtual BOOL NewLinkCallback();
    /* Hands a head, data or the end of the stream to the application. */
    virtual int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen) = 0;
    /* KDW heartbeat through the session's SendData2; the base asserts. */
    virtual BOOL SendHeartBeat(int iUnused);
    /* Voice to the device (a ZEPA_SMS_VOICE_DATA); only the voice processors send. */
    virtual int SendStreamData(void* pVoiceData);
    /* Legacy data callback (a NET_TIRCAST_DATA_CB_PARAM); the base asserts. */
    virtual BOOL SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam);

    /* The record's legacy flag and new-link answer (0 without a record). */
    BOOL IsTircastSession();
    BOOL IsNewLinkSucc();
    /* Has the owning session report or end itself with the type (4 when the device ends the stream). */
    void AsyncDestroyOrCallback(BYTE byCallbackType);
    BOOL IsStopping() const { return m_bStopping.load() ? TRUE : FALSE; }

    /* The protocol from the first byte ('#' 1; '$' or 0x80 4), unless the record has one already. */
    static BOOL ParseProtocolType(INTER_SMS_SESSION_PARAM* pSessionParam, BYTE* pData, DWORD dwDataLen);
    /* The new-link step of a general-listener session: calls the application's new-link callback with
     * pOut (session ID and encrypt way preset by the caller) and pIn, stores its answer and, on
     * acceptance, the way, mode, format and data callback. 1 on success; 0 (17 for a failed check). */
    static BOOL DoNewLinkCallback(INTER_SMS_SESSION_PARAM* pSessionParam, ZEPA_SMS_NEW_LINK_OUT* pOut,
                                  ZEPA_SMS_MULTI_NEW_LINK_IN* pIn);
    /* The peer address of a socket as text, and its port. */
    static BOOL GetRemoteAddress(INT64 hSocket, char* szIP, DWORD dwIPLen, WORD* pwPort);
    /* Allocates the record's missing key buffers. */
    static BOOL AllocPrivatePublicKey(INTER_SMS_SESSION_PARAM* pSessionParam, DWORD dwPrivateKeyLen,
                                      DWORD dwPublicKeyLen);
    /* Releases the key buffers of the record (the private key is wiped first). */
    static void FreePrivatePublicKey(INTER_SMS_SESSION_PARAM* pSessionParam);
    /* Way 1..3, or 0 for anything else. */
    static BYTE CheckWayType(BYTE byWayType);
    static BOOL CheckWayTypeAndMode(BYTE byWayType, BYTE byMode);
    /* Ways 0 and 3 need a key of 1..512 bytes; it is copied into the record's buffer. */
    static BOOL CheckEncryptWayAndPrivateKey(BYTE byEncryptWay, const BYTE* pSrcKey, BYTE* pKeyBuf, DWORD dwKeyLen);
    /* The talk start request of a KALO voice device on a general listener. */
    static BOOL SendVoiceStartRequestNoRecv(const char* szAuthSsn, INTER_SMS_SESSION_PARAM* pSessionParam);

protected:
    INTER_SMS_SESSION_PARAM* m_pSessionParam;
    std::atomic<BOOL> m_bStopping;
    std::atomic<DWORD> m_dwRecvDataLen;
};

} // namespace NETTirel

#endif
