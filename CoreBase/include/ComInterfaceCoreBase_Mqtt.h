// The MQTT server's shared records: the frame buffer and the decoded frame handed to sessions and owners.
#ifndef COM_INTERFACE_COREBASE_MQTT_H
#define COM_INTERFACE_COREBASE_MQTT_H

#include "ComInterfaceCoreBase.h"

#include <cstddef>
#include <cstring>
#include <utility>

/* User properties a PUBLISH may carry; one more fails the packet. */
#define MQTT_MAX_USER_PROPERTY_NUM 20
/* Client identifier, user name and password slots are capped at this length. */
#define MQTT_MAX_CONNECT_FIELD_LEN 256
/* The protocol's largest frame: a 5-byte fixed header and a remaining length of 268435455. */
#define MQTT_PROTOCOL_MAX_FRAME_LEN (268435455u + 5u)
/* Frames larger than this are refused before anything is allocated, unless the session sets another
 * limit: 16 MiB covers any payload a device or dashboard sends while bounding what one peer can pin. */
#define MQTT_DEFAULT_MAX_FRAME_LEN (16u * 1024u * 1024u)

namespace Marlo {

/* A byte block with a write end and a read position. Owns pData (CoreBase_NewArray). */
class CBuffer {
public:
    explicit CBuffer(DWORD dwSize) : m_dwSize(0), m_dwDataLen(0), m_dwReadPos(0), m_pData(nullptr)
    {
        if (dwSize > 0) {
            m_pData = static_cast<BYTE*>(CoreBase_NewArray(dwSize));
            if (m_pData != nullptr) {
                memset(m_pData, 0, dwSize);
                m_dwSize = dwSize;
            }
        }
    }
    CBuffer(const CBuffer& other) : CBuffer(other.m_dwSize)
    {
        if (m_pData != nullptr) {
            memcpy(m_pData, other.m_pData, other.m_dwSize);
            m_dwDataLen = other.m_dwDataLen;
            m_dwReadPos = other.m_dwReadPos;
        }
    }
    CBuffer& operator=(const CBuffer&) = delete;
    ~CBuffer() { Release(); }

    /* Appends n bytes; 0 (nothing written) when there is no block, no source or no room. */
    BOOL Write(const void* p, DWORD n)
    {
        if (m_pData == nullptr || p == nullptr || n > m_dwSize - m_dwDataLen) {
            return FALSE;
        }
        memcpy(m_pData + m_dwDataLen, p, n);
        m_dwDataLen += n;
        return TRUE;
    }
    /* The byte at the read position plus dwOffset, null past the block. */
    BYTE* GetData(DWORD dwOffset = 0) const
    {
        if (m_pData == nullptr || (QWORD)m_dwReadPos + dwOffset >= m_dwSize) {
            return nullptr;
        }
        return m_pData + m_dwReadPos + dwOffset;
    }
    BYTE GetByte(DWORD dwOffset = 0) const
    {
        const BYTE* p = GetData(dwOffset);
        return p != nullptr ? *p : 0;
    }
    void Skip(DWORD n) { m_dwReadPos = n < GetRemainLen() ? m_dwReadPos + n : m_dwDataLen; }
    DWORD GetRemainLen() const { return m_dwReadPos < m_dwDataLen ? m_dwDataLen - m_dwReadPos : 0; }
    void ResetReadPos() { m_dwReadPos = 0; }
    DWORD GetReadPos() const { return m_dwReadPos; }
    DWORD GetDataLen() const { return m_dwDataLen; }
    DWORD GetSize() const { return m_dwSize; }
    BOOL IsValid() const { return m_pData != nullptr; }
    void Swap(CBuffer& other)
    {
        std::swap(m_dwSize, other.m_dwSize);
        std::swap(m_dwDataLen, other.m_dwDataLen);
        std::swap(m_dwReadPos, other.m_dwReadPos);
        std::swap(m_pData, other.m_pData);
    }
    void Release()
    {
        if (m_pData != nullptr) {
            CoreBase_DelArray(m_pData);
        }
        m_pData = nullptr;
        m_dwSize = m_dwDataLen = m_dwReadPos = 0;
    }

private:
    DWORD m_dwSize;
    DWORD m_dwDataLen;
    DWORD m_dwReadPos;
    BYTE* m_pData;
};

} // namespace Marlo

/* A field inside the frame buffer: byte offset from the frame's first byte, and length. */
struct INTER_MQTT_SLOT {
    DWORD dwPos;
    DWORD dwLen;
};

struct INTER_MQTT_USER_PROPERTY {
    INTER_MQTT_SLOT stKey;
    INTER_MQTT_SLOT stValue;
};

/* One received MQTT control packet and the positions of its decoded fields. */
struct INTER_MQTT_FRAME {
    Marlo::CBuffer* pBuffer;
    INTER_MQTT_SLOT stSlot[4];
    INTER_MQTT_SLOT stProperty[4];
    INTER_MQTT_USER_PROPERTY stUserProperty[MQTT_MAX_USER_PROPERTY_NUM];
    DWORD dwUserPropertyNum;
    DWORD dwHeadLen;
    WORD wKeepAlive;
    WORD wMessageID;
    BYTE byStandardMQTT;
    BYTE byReasonCode;
    BYTE byRes[2];
    DWORD dwSessionIndex;
    DWORD dwServerLinkValue;
};
static_assert(sizeof(INTER_MQTT_FRAME) == 416, "INTER_MQTT_FRAME is 416 bytes");
static_assert(offsetof(INTER_MQTT_FRAME, stProperty) == 40, "property slots at 40");
static_assert(offsetof(INTER_MQTT_FRAME, dwUserPropertyNum) == 392, "user property count at 392");
static_assert(offsetof(INTER_MQTT_FRAME, wKeepAlive) == 400, "keep-alive at 400");
static_assert(offsetof(INTER_MQTT_FRAME, byStandardMQTT) == 404, "level marker at 404");
static_assert(offsetof(INTER_MQTT_FRAME, dwSessionIndex) == 408, "session handle at 408");

/* Slot names. */
enum {
    MQTT_SLOT_CLIENT_ID = 0,    /* CONNECT; PUBLISH topic; SUBSCRIBE first filter */
    MQTT_SLOT_WILL_MESSAGE = 1, /* CONNECT; PUBLISH payload; (UN)SUBSCRIBE all filters */
    MQTT_SLOT_USER_NAME = 2,
    MQTT_SLOT_PASSWORD = 3
};
enum {
    MQTT_PROPERTY_TOPIC_ALIAS_MAX = 0,
    MQTT_PROPERTY_TOPIC_ALIAS = 1,
    MQTT_PROPERTY_AUTH_METHOD = 2,
    MQTT_PROPERTY_AUTH_DATA = 3
};

/* The SUBACK and UNSUBACK body parameters. */
struct INTER_MQTT_SUBACK_PARAM {
    WORD wMessageID;
    BYTE byQos;
};
struct INTER_MQTT_UNSUBACK_PARAM {
    WORD wMessageID;
};

#endif
