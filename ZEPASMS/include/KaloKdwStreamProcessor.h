/* The KALO processor of KDW peers: RTP-shaped datagrams (an SDP info packet, then media) and small
 * '$' control packets. The SDP info opens the link with the application, delivers the media head and
 * starts the loss-recovery receiver; media datagrams go into the receiver, whose repaired frames and
 * feedback come back through the base's bridge. The new link and delivery are those of the KALO core. */
#ifndef KALO_KDW_STREAM_PROCESSOR_H
#define KALO_KDW_STREAM_PROCESSOR_H

#include "KaloStreamCore.h"

/* Datagrams of a KALO KDW device. */
#define KALO_KDW_MIN_LEN 12
#define KALO_KDW_SDP_INFO_MIN_LEN 52
#define KALO_KDW_SDP_LEN_OFFSET 56
#define KALO_KDW_SDP_OFFSET 60
#define KALO_KDW_SDP_REPLY_LEN 16
#define KALO_KDW_HEART_LEN 68
#define KALO_KDW_HEART_BODY 64
#define KALO_KDW_RTCP_HEAD_LEN 12

namespace NETTirel {

class CKALOSMSKDWStreamProcessor : public CCoreSMSProcessor {
public:
    explicit CKALOSMSKDWStreamProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
    ~CKALOSMSKDWStreamProcessor() override;

    BOOL ProcessKDWStream(BYTE* pData, DWORD dwDataLen) override;
    /* KDW peers send datagrams only: a stream-link block is taken as one datagram. */
    BOOL ProcessStream(BYTE* pData, DWORD dwDataLen) override;
    BOOL NewLinkCallback() override;
    int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen) override;
    BOOL SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam) override;
    BOOL ProcessReplySDP() override;
    BOOL ProcessSendKDWHeart() override;
    BOOL ProcessSendRTCP(BYTE* pData, DWORD dwDataLen) override;

    /* Where the media of an SDP info or media datagram begins, -1 for fewer than 12 bytes. */
    int GetDataOffset(const BYTE* pData, DWORD dwDataLen);

private:
    BOOL ProcStreamSDPInfo(BYTE* pData, DWORD dwDataLen);
    BOOL ProcStreamData(BYTE* pData, DWORD dwDataLen);
    /* The decimal session ID as the record's session-ID text. */
    BOOL SetSessionIDText();

    DWORD m_dwSDPLen;
    BOOL m_bHeartAnswered;
    BOOL m_bHasHead;
    VDL_Mutex m_mutexHead;
    CKaloStreamCore m_Kalo;
};

} // namespace NETTirel

#endif
