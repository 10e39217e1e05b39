/* The protocol processor of one device session: built over the session's record, fed every block the
 * session receives, asked to send voice and heartbeats, and stopped and deleted by the session. The
 * base owns what the protocols share: gathering the fixed header across reads, reassembling frames in
 * a growable stream buffer, the ZEPA framing (in ZEPAStreamFraming.cpp), the hand-off of media to a
 * stream-format converter or to the application, and the new-link negotiation of general listeners,
 * which the session runs before its processor exists. */
#ifndef CORE_SMS_PROCESSOR_H
#define CORE_SMS_PROCESSOR_H

#include "InterSMS.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>

/* Key buffers a session holds for the application's private key and the device's public key. */
#define INTER_SMS_KEY_BUF_LEN 512
/* Bytes in front of a stream-data payload (a 16-bit audio descriptor and two zero bytes). */
#define INTER_SMS_PACKET_HEADER_LEN 4
/* Largest plain stream-data body, and the size of the plaintext buffer of one body. */
#define INTER_SMS_MAX_STREAM_DATA_SIZE 2148
/* Gathering buffer of one RTP frame. */
#define INTER_SMS_RTP_FRAME_BUF_LEN 1048576
#define INTER_SMS_RTP_HEADER_LEN 12
#define INTER_SMS_RTP_FRAME_PAYLOAD_TYPE 107
/* The stream buffer holds at least this much once made. */
#define INTER_SMS_STREAM_BUF_MIN_LEN 8192
/* Room for a fixed header of any protocol. */
#define INTER_SMS_FIXED_HEADER_BUF_LEN 128
/* The media head handed to a converter. */
#define INTER_SMS_MEDIA_HEAD_LEN 40
/* The voice head block delivered in place of a device's voice media head. */
#define INTER_SMS_VOICE_HEAD_LEN 128
/* Longest SDP a device may hand over for the loss-recovery receiver. */
#define INTER_SMS_MAX_SDP_LEN 1500

/* byLinkEncrypt of a session whose header named no way. */
#define INTER_SMS_LINK_ENCRYPT_REFUSED 255

/* ZEPA commands. */
typedef enum ENUM_ZEPA_CMDID {
    ENUM_CMDID_SESSIONID = 1,
    ENUM_CMDID_SDPINFO = 3,
    ENUM_CMDID_STREAMDATA = 4,
    ENUM_CMDID_HEARTBEAT = 5,
    ENUM_CMDID_END = 6,
    ENUM_CMDID_SDPWITHKDW = 8,
    ENUM_CMDID_RTCP = 9,
    ENUM_CMDID_KDWDATA = 10,
    ENUM_CMDID_KDWHEART = 11,
    ENUM_CMDID_SDPREPLY = 12,
    ENUM_CMDID_ECDHHEADER = 255
} ENUM_ZEPA_CMDID;

/* The parsed fixed header of the current frame, in host order. */
typedef struct INTER_SMS_FIXED_HEADER {
    BYTE byStart;
    BYTE byChannel; /* the encryption-way marker of the packet */
    WORD wLength;   /* body bytes behind the header */
    WORD wSeq;
    WORD wCmdID;
} INTER_SMS_FIXED_HEADER;

/* One output block of a stream-format converter. */
typedef struct INTER_SMS_CONVERT_OUTPUT {
    BYTE* pData;
    DWORD dwDataLen;
    DWORD dwDataType; /* 1 head, 2 and 3 data, others dropped */
} INTER_SMS_CONVERT_OUTPUT;

/* Sends the talk start request of a KALO voice device for a session record: 1 when all of it went out. */
typedef BOOL (*SMS_VOICE_START_REQUEST_FN)(const char* szAuthSsn, INTER_SMS_SESSION_PARAM* pSessionParam);

/* Output callback of a converter: its output record and the user value it was given. */
typedef void (*SMS_CONVERT_DATA_CB)(void* pOutput, void* pUser);

namespace NETTirel {

/* What a processor needs of one stream-format conversion. */
class CSMSStreamConverter {
public:
    virtual ~CSMSStreamConverter() = default;
    /* Starts the conversion of the stream described by the 40-byte head into dwTargetType: 0 or -1. */
    virtual int CreateHead(const char* pFileName, BYTE* pHead, DWORD dwTargetType, BOOL bSaveFile) = 0;
    virtual int SetDataCallback(SMS_CONVERT_DATA_CB fnDataCB, void* pUser) = 0;
    /* 0 when the block was taken, -1 otherwise. */
    virtual int InputData(BYTE* pData, int iBufLen) = 0;
};

/* The table of converters the processors draw from; the stream-format wrapper installs it. Without one
 * a live stream reaches the application as the device sends it. */
typedef struct INTER_SMS_CONVERT_MGR {
    int (*fnCreate)(void);                            /* a converter handle, or -1 */
    CSMSStreamConverter* (*fnGetMember)(int iHandle); /* null for a free handle */
    BOOL (*fnDestroy)(int iHandle);
} INTER_SMS_CONVERT_MGR;

class CCoreSMSProcessor {
public:
    /* pSessionParam must not be null (construction asserts); it is not owned. */
    explicit CCoreSMSProcessor(INTER_SMS_SESSION_PARAM* pSessionParam);
    virtual ~CCoreSMSProcessor();
    CCoreSMSProcessor(const CCoreSMSProcessor&) = delete;
    CCoreSMSProcessor& operator=(const CCoreSMSProcessor&) = delete;

    /* Marks the processor stopping (later data is dropped) and lets go of the converter and the
     * loss-recovery receiver. bServerRunning: the listener still runs (only the session stops). 1. */
    virtual BOOL Stop(BOOL bServerRunning);
    /* The next bytes of a stream link: 1 to go on (also when dropped while stopping), 0 when they
     * cannot be parsed (the session then ends; last error 11 for a refused whole frame). */
    virtual BOOL ProcessStream(BYTE* pData, DWORD dwDataLen);
    /* One datagram of a KDW session (whole frames only): 1 to go on, 0 on bad data. */
    virtual BOOL ProcessKDWStream(BYTE* pData, DWORD dwDataLen);
    /* The processor's own new-link step; the base asserts. */
    virtual BOOL NewLinkCallback();
    /* Hands a head, data or the end of the stream to the application: the data callback's answer (0
     * when it cannot be made). The base builds the records of general listeners. */
    virtual int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen);
    /* The session timer's heartbeat: the loss-recovery heartbeat on KDW sessions; else the base asserts. */
    virtual BOOL SendHeartBeat(int iUnused);
    /* Voice to the device (a ZEPA_SMS_VOICE_DATA); only the voice processors send. */
    virtual int SendStreamData(void* pVoiceData);
    /* Legacy data callback (a NET_TIRCAST_DATA_CB_PARAM); the base asserts. */
    virtual BOOL SetStreamDataCallback(NET_TIRCAST_DATA_CB_PARAM* pParam);
    /* Grows the stream buffer to hold at least dwSize bytes, keeping what it holds. */
    virtual BOOL AllocStreamBuffer(DWORD dwSize);
    /* The payload of a stream-data body behind its packet header. */
    virtual BOOL OffsetStreamData(BYTE** ppPayload, DWORD* pdwPayloadLen, BYTE* pData, DWORD dwDataLen);
    /* Gathers the fixed header: -1 refused, 1 still incomplete, 0 complete and valid; *pdwConsumed
     * says how many of the bytes it took. The receive path calls it until it answers 0, then reads
     * the frame of GetFrameLength bytes and calls ResetFixedHeader. */
    virtual int ParseFixedHeader(BYTE* pData, DWORD dwDataLen, DWORD* pdwConsumed);
    /* One whole frame: the body (dwFrameLen bytes) and its header. */
    virtual BOOL ParseStream(BYTE* pFrame, DWORD dwFrameLen, INTER_SMS_FIXED_HEADER* pFixedHeader);
    /* The body of a stream-data frame. */
    virtual BOOL ParseStreamData(BYTE* pData, DWORD dwDataLen, INTER_SMS_FIXED_HEADER* pFixedHeader);
    virtual void ResetFixedHeader();
    virtual DWORD GetFrameLength();
    /* One output block of the converter. */
    virtual void OnConvertedData(INTER_SMS_CONVERT_OUTPUT* pOutput);
    /* Packets of the loss-recovery exchange sent to the device. */
    virtual BOOL ProcessReplySDP();
    virtual BOOL ProcessSendKDWHeart();
    virtual BOOL ProcessSendRTCP(BYTE* pData, DWORD dwDataLen);

    /* The record's legacy flag and new-link answer (0 without a record). */
    BOOL IsTircastSession();
    BOOL IsNewLinkSucc();
    /* Has the owning session report or end itself with the type (4 when the device ends the stream). */
    void AsyncDestroyOrCallback(BYTE byCallbackType);
    BOOL IsStopping() const { return m_bStopping.load() ? TRUE : FALSE; }
    /* Bytes handed to the application as data so far. */
    DWORD GetRecvDataLen() const { return m_dwRecvDataLen.load(); }

    /* The protocol from the first byte ('#' 1; '$' or 0x80 4), unless the record has one already. */
    static BOOL ParseProtocolType(INTER_SMS_SESSION_PARAM* pSessionParam, BYTE* pData, DWORD dwDataLen);
    /* The new-link step of a general-listener session: calls the application's new-link callback with
     * pOut (session ID and encrypt way preset by the caller) and pIn, stores its answer and, on
     * acceptance, the way, mode, format, encrypt way and data callback. 1 on success; 0 (17 for a
     * failed check). */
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
    /* The encryption way a header names on this session (ENUM_ZEPA_SMS_ENCRYPT_WAY): 1, and the way in
     * the record; 0 when it names none (the record's link encryption then becomes 255). */
    static BOOL GetEncryptWay(INTER_SMS_SESSION_PARAM* pSessionParam, const INTER_SMS_FIXED_HEADER* pFixedHeader);
    /* The stream packet type from a media head of at least 40 bytes, and whether it must be converted. */
    static BOOL GetStreamPacketType(INTER_SMS_SESSION_PARAM* pSessionParam, const BYTE* pHead);
    /* The 128-byte voice head block for an audio type. */
    static void BuildVoiceHead(BYTE* pHeadBlock, DWORD dwAudioType);
    /* The audio type of a KALO voice device as the application's voice head names it, -1 unknown. */
    static int ConvertKALOAudioType(BYTE byAudioEncodeType);

    /* The builder of the talk start request, installed by the layer that has the talk messages; without
     * one a KALO voice device on a general listener is refused. Answers the one it replaces. */
    static SMS_VOICE_START_REQUEST_FN SetVoiceStartRequestFn(SMS_VOICE_START_REQUEST_FN fnSend);
    /* The loss-recovery receiver's data callback (pUser: the processor): media to the application,
     * feedback to the device. Runs on the receiver's threads. */
    static void KdwDataCallBack(int iKdwHandle, int iDataType, BYTE* pData, DWORD dwDataLen, void* pUser);

    /* The converter table the processors draw from; null removes it. */
    static void SetStreamConvertMgr(const INTER_SMS_CONVERT_MGR* pMgr);

protected:
    /* A media head: to the converter when the stream must be converted, else to the application. */
    BOOL ProcessStreamHead(BYTE* pHead, DWORD dwLen);
    BOOL CreateStreamConvert(BYTE* pHead);
    void DeleteStreamConvert();
    /* Data to the converter when there is one, else to the application. Always 1. */
    BOOL DeliverStreamData(BYTE* pData, DWORD dwLen);
    /* Data to the loss-recovery receiver on KDW sessions that run one, else DeliverStreamData. */
    BOOL DispatchStreamData(BYTE* pData, DWORD dwLen);
    /* The way a stream-data or key header names, held against the way of the new link. */
    BOOL CheckFrameEncryptWay(const INTER_SMS_FIXED_HEADER* pFixedHeader, BYTE* pbyWay);
    /* RTP pieces of payload type 107 gathered into whole frames. */
    /* Grows the RTP gathering buffer to hold dwNeed bytes (keeping what it holds); FALSE past the limit. */
    BOOL GrowRtpFrameBuffer(DWORD dwNeed);
    /* Lets go of the RTP gathering buffer, whatever it holds. */
    void ReleaseRtpFrameBuffer();
    BOOL GatherRtpFrame(BYTE* pPiece, DWORD dwPieceLen);
    /* Command 255: key agreement and the session key (ZEPAKeyAgreement.cpp). */
    BOOL ParseECDHHeader(BYTE* pBody, DWORD dwLen, INTER_SMS_FIXED_HEADER* pFixedHeader);
    /* The record's crypto facade, made when missing. */
    BOOL EnsureCryptoFacade();
    /* The key K of the way's ECDH (P-256: the first 32 bytes of the secret; SM2: 16 bytes of its SM3). */
    BOOL DeriveKeyK(BYTE byChannel, BYTE* pShare, DWORD* pdwShareLen, BYTE* pKey, DWORD* pdwKeyLen);
    BOOL CheckECDHDigest(const BYTE* pBody, DWORD dwLen, const BYTE* pKey, DWORD dwKeyLen);
    BOOL UnwrapSessionKey(BYTE byChannel, const BYTE* pWrapped, const BYTE* pKey, DWORD dwKeyLen);
    /* The plaintext of a way-0 or way-3 payload whose length was checked, into a buffer of
     * INTER_SMS_MAX_STREAM_DATA_SIZE bytes; 0 before a key was agreed. */
    BOOL DecryptStreamPayload(BYTE byWay, BYTE* pPayload, DWORD dwPayloadLen, BYTE* pPlain, DWORD* pdwPlainLen);
    /* The way-0 or way-3 payload of voice data (the inner header or IV, the ciphertext, the digest). */
    BOOL SealVoicePayload(BYTE byWay, const BYTE* pData, DWORD dwDataLen, BYTE* pOut, DWORD* pdwOutLen);
    BOOL SealChaCha20(const BYTE* pKey, DWORD dwDataId, const BYTE* pData, DWORD dwDataLen, BYTE* pOut,
                      DWORD* pdwOutLen);
    BOOL SealSM4(const BYTE* pKey, const BYTE* pData, DWORD dwDataLen, BYTE* pOut, DWORD* pdwOutLen);
    /* Command 8: the SDP of the loss-recovery receiver. */
    BOOL ProcessSDPWithKDW(BYTE* pSDP, DWORD dwLen);
    /* Command 10. */
    BOOL ProcessKDWData(BYTE* pData, DWORD dwLen);
    BOOL StartKDWServer(BYTE* pSDP, DWORD dwLen);
    BOOL StopKDWServer();
    /* A '#' packet from the base's own counter through the session's raw send: the bytes sent or -1. */
    int SendZepaPacket(WORD wCmdID, const BYTE* pBody, DWORD dwBodyLen);
    /* Raw bytes through the owning session: the bytes sent or -1. */
    int SendToSession(BYTE* pData, DWORD dwDataLen);
    /* The handle of the owning session for log lines. */
    int Handle() const { return m_pSessionParam != nullptr ? m_pSessionParam->iHandle : -1; }
    /* The session ID for log lines ("%.128s": the buffer need not be terminated). */
    const char* SessionIDText() const;

    static void ConvertDataCallback(void* pOutput, void* pUser);

    INTER_SMS_SESSION_PARAM* m_pSessionParam;
    INTER_SMS_FIXED_HEADER m_struFixedHeader;
    BYTE m_byFixedHeaderBuf[INTER_SMS_FIXED_HEADER_BUF_LEN];
    DWORD m_dwFixedHeaderGathered;
    BOOL m_bFixedHeaderComplete;
    BYTE* m_pStreamBuffer;
    DWORD m_dwStreamBufferSize;
    DWORD m_dwStreamDataLength;
    int m_iStreamConvertHandle;
    CSMSStreamConverter* m_pStreamConvert;
    VDL_Mutex m_mutexConvert;
    BYTE* m_pRtpFrameBuffer;
    DWORD m_dwRtpFrameBufferSize;
    DWORD m_dwRtpFrameLength;
    void* m_pKdwTrans;
    std::atomic<WORD> m_wSendSeq;
    std::atomic<BOOL> m_bStopping;
    std::atomic<DWORD> m_dwRecvDataLen;
    /* Guards writes of the session key against the voice sender's copy. */
    VDL_Mutex m_mutexSessionKey;
    std::atomic<BOOL> m_bKeyAgreed{FALSE};
    DWORD m_dwSealDataId = 0; /* the next voice data ID; under m_mutexSessionKey */
};

} // namespace NETTirel

#endif
