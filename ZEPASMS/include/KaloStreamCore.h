/* What the KALO preview and playback processors share: the '$' 4-byte header, the session ID and the
 * new link, the data bodies with their "VXRT" media head, and the delivery to the application in the
 * three kinds of listen. Each processor owns one core and names its class and command set in it. */
#ifndef KALO_STREAM_CORE_H
#define KALO_STREAM_CORE_H

#include "CoreSMSProcessor.h"
#include "InterSMS.h"

#include "VDL_Classes.h"

#include <atomic>

/* The '$' header of preview and playback. */
#define INTER_SMS_KALO_HEADER_LEN 4
/* The session ID bytes a KALO processor keeps. */
#define INTER_SMS_KALO_SESSION_ID_LEN 64
/* The media head: 40 bytes opened by "VXRT". */
#define INTER_SMS_KALO_MEDIA_HEAD_LEN 40
/* The playback keep-alive: header and a 128-byte body. */
#define INTER_SMS_KALO_KEEPALIVE_LEN 132
/* The encrypt way of a KALO stream: plain. */
#define INTER_SMS_KALO_ENCRYPT_WAY 2

/* Commands of the '$' header. */
#define KALO_CMD_SESSION_ID 1
#define KALO_CMD_DATA 2
#define KALO_CMD_DATA2 3
#define KALO_CMD_END 5
#define KALO_CMD_KEEPALIVE 6
#define KALO_CMD_KEEPALIVE_SWITCH 7
#define KALO_CMD_EXTRA_15 9
#define KALO_CMD_EXTRA_16 10

/* Data types playback delivers for commands 9 and 10. */
#define KALO_DATA_TYPE_EXTRA_15 15
#define KALO_DATA_TYPE_EXTRA_16 16

/* The parsed '$' header, host order. */
typedef struct INTER_KALO_HEADER {
    BYTE byStart;
    BYTE byCmd;
    WORD wLength;
} INTER_KALO_HEADER;

namespace NETTirel {

/* What tells preview and playback apart. */
typedef struct KALO_PROCESSOR_KIND {
    const char* szClass; /* the class name of the log lines */
    BOOL bPlayback;
    BYTE byMaxCmd;         /* the highest command taken */
    const char* szDataCB;  /* the legacy record's callback field, for the log */
    DWORD dwLegacyMessage; /* the legacy exception message */
    BOOL bKeepAlive;       /* the server sends the keep-alive on the session timer */
    BOOL bOwnOffset;       /* the packet-header skip logs with this class, not the base's */
} KALO_PROCESSOR_KIND;

extern const KALO_PROCESSOR_KIND g_struKaloPreviewKind;
extern const KALO_PROCESSOR_KIND g_struKaloPlaybackKind;

/* The fixed-header gathering state the processor base keeps for its receive path. */
typedef struct KALO_HEADER_GATHER {
    BYTE* pBuf; /* at least INTER_SMS_KALO_HEADER_LEN bytes */
    DWORD* pdwGathered;
} KALO_HEADER_GATHER;

class CKaloStreamCore {
public:
    /* Presets the record: plain way, 4-byte header, time-out check on, keep-alive off. */
    CKaloStreamCore(const KALO_PROCESSOR_KIND* pKind, INTER_SMS_SESSION_PARAM* pSessionParam);
    CKaloStreamCore(const CKaloStreamCore&) = delete;
    CKaloStreamCore& operator=(const CKaloStreamCore&) = delete;

    /* Gathers the header across reads into the base's state: 1 incomplete, 0 complete and valid, -1
     * refused. */
    int ParseFixedHeader(const KALO_HEADER_GATHER& struGather, BYTE* pData, DWORD dwDataLen, DWORD* pdwConsumed);
    /* Clears the parsed '$' header (the base clears its own state). */
    void ResetFixedHeader();
    DWORD GetFrameLength() const { return m_struHeader.wLength; }

    /* One whole frame. */
    BOOL ParseStream(CCoreSMSProcessor* pOwner, BYTE* pFrame, DWORD dwFrameLen);
    /* The body of a data command. */
    BOOL ParseStreamData(CCoreSMSProcessor* pOwner, BYTE* pData, DWORD dwDataLen);
    /* Playback's skip of the packet header, with its own line for a body of 4 bytes or fewer. */
    BOOL OffsetStreamData(BYTE** ppStreamData, DWORD* pdwStreamDataLen, BYTE* pData, DWORD dwDataLen);

    /* The new link of the session's kind of listen. */
    BOOL NewLinkCallback();
    /* Delivery on legacy and single-purpose listens (general listens take the base's). */
    int StreamDataCallBack(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen,
                           std::atomic<DWORD>& dwRecvDataLen);
    BOOL SetStreamDataCallback(const NET_TIRCAST_DATA_CB_PARAM* pParam);

    /* The playback keep-alive: 0x24, 6, length 128, the session ID zero-filled to 128 bytes. */
    void BuildKeepAlive(BYTE (&byPacket)[INTER_SMS_KALO_KEEPALIVE_LEN]) const;

    BOOL IsMultiSession() const { return m_pSessionParam != nullptr && m_pSessionParam->bMulti; }
    int GetHandle() const { return m_pSessionParam != nullptr ? m_pSessionParam->iHandle : -1; }

private:
    BOOL TakeSessionID(const BYTE* pBody, DWORD dwBodyLen);
    /* The session ID as a terminated text of at most 64 characters. */
    void SessionIDText(char (&szText)[INTER_SMS_KALO_SESSION_ID_LEN + 1]) const;
    BOOL LegacyNewLink(const char* szSessionID);
    /* pOut holds the session ID and the way. */
    BOOL SingleNewLink(const char* szSessionID, ZEPA_SMS_NEW_LINK_OUT* pOut);
    void SetDataCallback(void* fnDataCB, void* pDataUser);
    void GetDataCallback(void** pfnDataCB, void** ppDataUser);
    /* The current data callback, or FALSE after the failure line. */
    BOOL TakeDataCallback(void** pfnDataCB, void** ppDataUser);
    int LegacyStreamData(BYTE byCallbackType, BYTE* pData, DWORD dwDataLen, std::atomic<DWORD>& dwRecvDataLen);
    int SingleStreamData(BYTE byCallbackType, BYTE bySubType, BYTE* pData, DWORD dwDataLen,
                         std::atomic<DWORD>& dwRecvDataLen);

    const KALO_PROCESSOR_KIND* m_pKind;
    INTER_SMS_SESSION_PARAM* m_pSessionParam;
    INTER_KALO_HEADER m_struHeader;

    /* The application may replace the data callback while data flows: the pair changes as one. */
    VDL_Mutex m_mtxDataCB;
    void* m_fnDataCB;
    void* m_pDataUser;
};

} // namespace NETTirel

#endif
