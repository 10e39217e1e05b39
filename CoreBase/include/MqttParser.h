// The MQTT packet parser: cuts a session's byte stream into frames and decodes them in place.
#ifndef MQTT_PARSER_H
#define MQTT_PARSER_H

#include "ComInterfaceCoreBase_Mqtt.h"
#include "VDL_Classes.h"

namespace Marlo {

struct MqttFrameNode {
    INTER_MQTT_FRAME stFrame;
    MqttFrameNode* pNext;
};

/* FIFO of decoded-later frames between a session's receive thread and its worker. The queue owns the
 * buffers of the records in it; Dequeue hands ownership to the taker. */
class CMqttFrameQueue {
public:
    CMqttFrameQueue();
    ~CMqttFrameQueue();
    CMqttFrameQueue(const CMqttFrameQueue&) = delete;
    CMqttFrameQueue& operator=(const CMqttFrameQueue&) = delete;

    /* FALSE (error 41) when no node can be allocated; the record's buffer is then the caller's. */
    BOOL Enqueue(const INTER_MQTT_FRAME* pFrame);
    /* FALSE when empty. */
    BOOL Dequeue(INTER_MQTT_FRAME* pFrame);
    void Clear();
    DWORD GetCount();

private:
    MqttFrameNode m_stDummy;
    MqttFrameNode* m_pHead;
    MqttFrameNode* m_pTail;
    DWORD m_dwCount;
    VDL_Mutex m_Mutex;
};

/* The decoding rules of one protocol level. Results: see CMqttParser. */
class CMqttParseBase {
public:
    explicit CMqttParseBase(int iSessionIndex);
    virtual ~CMqttParseBase() = default;
    virtual int ParserConnectData(INTER_MQTT_FRAME* pFrame) = 0;
    virtual BOOL ParserPublish(INTER_MQTT_FRAME* pFrame) = 0;
    virtual BOOL ParserSubscribe(INTER_MQTT_FRAME* pFrame) = 0;
    virtual BOOL ParserAuth(INTER_MQTT_FRAME* pFrame) = 0;
    virtual BOOL ParserUnSubscribe(INTER_MQTT_FRAME* pFrame) = 0;
    virtual DWORD PacketSubAck(const INTER_MQTT_SUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen) = 0;
    virtual DWORD PacketUnSubAck(const INTER_MQTT_UNSUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen) = 0;

    /* Big-endian 16-bit length that must fit in the dwRemainLen - 2 bytes after it. */
    BOOL ReadLength(const BYTE* pMsg, WORD* pLength, DWORD dwRemainLen);
    void SetIndex(int iSessionIndex) { m_iSessionIndex = iSessionIndex; }
    const char* GetUserName() const { return m_szUserName; }

protected:
    /* The CONNECT fields after the variable header's 10 bytes (and MQTT 5 properties). */
    int ParserConnectPayload(INTER_MQTT_FRAME* pFrame, BYTE byFlags, BOOL bMqtt5);
    /* Reads a length-prefixed field at the read position into pSlot (length capped at dwCap) and skips it. */
    BOOL ReadField(CBuffer* pBuf, INTER_MQTT_SLOT* pSlot, DWORD dwCap);
    const char* Name() const { return m_bMqtt5 ? "CMqtt5Parse" : "CMqtt311Parse"; }

    int m_iSessionIndex;
    char m_szUserName[MQTT_MAX_CONNECT_FIELD_LEN + 1];
    BOOL m_bMqtt5 = FALSE;
};

class CMqtt311Parse : public CMqttParseBase {
public:
    explicit CMqtt311Parse(int iSessionIndex) : CMqttParseBase(iSessionIndex) {}
    int ParserConnectData(INTER_MQTT_FRAME* pFrame) override;
    BOOL ParserPublish(INTER_MQTT_FRAME* pFrame) override;
    BOOL ParserSubscribe(INTER_MQTT_FRAME* pFrame) override;
    BOOL ParserAuth(INTER_MQTT_FRAME* pFrame) override;
    BOOL ParserUnSubscribe(INTER_MQTT_FRAME* pFrame) override;
    DWORD PacketSubAck(const INTER_MQTT_SUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen) override;
    DWORD PacketUnSubAck(const INTER_MQTT_UNSUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen) override;

protected:
    BOOL PublishCommon(INTER_MQTT_FRAME* pFrame);
    BOOL SubscribeCommon(INTER_MQTT_FRAME* pFrame);
    BOOL UnSubscribeCommon(INTER_MQTT_FRAME* pFrame);
    /* MQTT 5 inserts a property list at these points; 3.1.1 has none. */
    virtual BOOL SkipProperties(INTER_MQTT_FRAME*, BYTE) { return TRUE; }
};

class CMqtt5Parse : public CMqtt311Parse {
public:
    explicit CMqtt5Parse(int iSessionIndex);
    int ParserConnectData(INTER_MQTT_FRAME* pFrame) override;
    BOOL ParserPublish(INTER_MQTT_FRAME* pFrame) override;
    BOOL ParserSubscribe(INTER_MQTT_FRAME* pFrame) override;
    BOOL ParserAuth(INTER_MQTT_FRAME* pFrame) override;
    BOOL ParserUnSubscribe(INTER_MQTT_FRAME* pFrame) override;
    DWORD PacketSubAck(const INTER_MQTT_SUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen) override;
    DWORD PacketUnSubAck(const INTER_MQTT_UNSUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen) override;

    /* A variable byte integer of 1 to 4 bytes: its value and *piCount bytes, or -1. */
    static int GetVariLen(const BYTE* p, DWORD dwAvail, int* piCount);
    /* Property walks over dwMsgLen bytes at the read position; FALSE fails the packet. */
    BOOL ParserConnectProperty(INTER_MQTT_FRAME* pFrame, DWORD dwMsgLen);
    BOOL ParserPublishProperty(INTER_MQTT_FRAME* pFrame, DWORD dwMsgLen);
    BOOL ParserAuthProperty(INTER_MQTT_FRAME* pFrame, DWORD dwMsgLen);

protected:
    BOOL SkipProperties(INTER_MQTT_FRAME* pFrame, BYTE byMsgType) override;
    /* The property length at the read position, skipped; -1 when it cannot be decoded or overruns. */
    int ReadPropertyLen(CBuffer* pBuf);
};

/* One per session. ParseByteStream runs on the receive thread; the decoders run on the worker. */
class CMqttParser {
public:
    CMqttParser();
    ~CMqttParser();
    CMqttParser(const CMqttParser&) = delete;
    CMqttParser& operator=(const CMqttParser&) = delete;

    /* 1; 0 when a frame is refused (larger than the limit) or its buffer cannot be allocated. A refused
     * frame ends the stream: later calls fail too. */
    int ParseByteStream(const BYTE* pData, DWORD dwLen);
    /* -1 malformed, 0 accepted, else a CONNACK return code. */
    int ParserConnectData(INTER_MQTT_FRAME* pFrame);
    /* 1 for an MQTT CONNECT, else 2. */
    int GetConnectState(const INTER_MQTT_FRAME* pFrame);
    /* 1 accepted, 0 rejected. */
    int ParsePackage(INTER_MQTT_FRAME* pFrame);
    BOOL ParserPublish(INTER_MQTT_FRAME* pFrame);
    BOOL ParserSubscribe(INTER_MQTT_FRAME* pFrame);
    BOOL ParserUnSubscribe(INTER_MQTT_FRAME* pFrame);
    BOOL ParserAuth(INTER_MQTT_FRAME* pFrame);
    DWORD PacketSubAck(const INTER_MQTT_SUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen);
    DWORD PacketUnSubAck(const INTER_MQTT_UNSUBACK_PARAM* pParam, BYTE* pBuf, DWORD dwBufLen);
    BOOL ReadLength(const BYTE* pMsg, WORD* pLength, DWORD dwRemainLen);
    void SetIndex(int iSessionIndex);
    /* Frames (fixed header included) above dwMaxLen are refused; 0 restores the default. */
    void SetMaxFrameLen(DWORD dwMaxLen);
    CMqttFrameQueue* GetFrameQueue() { return &m_FrameQueue; }
    CMqttParseBase* GetVersionParser() { return m_pParse; }

private:
    /* The remaining length once the header bytes held complete it, else -1. */
    int GetRemainLen() const;
    int StartFrame();
    void QueueFrame(CBuffer* pBuffer, DWORD dwHeadLen);
    int CheckConnectFlag(BYTE byFlags);
    int CreateParser(BYTE byLevel);
    BOOL ParserPingReq(const INTER_MQTT_FRAME* pFrame);
    BOOL ParserDisconnect(const INTER_MQTT_FRAME* pFrame);

    BYTE m_byHead[5];
    DWORD m_dwNeedToRecv;
    DWORD m_dwHeadCount;
    int m_iSessionIndex;
    CBuffer* m_pData;
    CMqttFrameQueue m_FrameQueue;
    CMqttParseBase* m_pParse;
    DWORD m_dwMaxFrameLen;
    BOOL m_bRefused;
};

} // namespace Marlo

#endif
