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

/* ---------------------------------------------------------------- sessions and their owner */

/* Events handed to a session's owner; the packet numbers are the MQTT packet types. */
typedef enum ENUM_MQTT_MSG_TYPE {
    MSG_CONNECT = 1,
    MSG_CONNACK = 2,
    MSG_PUBLISH = 3,
    MSG_PUBLISH_ACK = 4,
    MSG_SUBSCRIBE = 8,
    MSG_SUBSCRIBE_ACK = 9,
    MSG_UNSUBSCRIBE = 10,
    MSG_UNSUBSCRIBE_ACK = 11,
    MSG_PINGREQ = 12,
    MSG_PINGRSP = 13,
    MSG_DISCONNECT = 14,
    MSG_AUTH = 15,
    MSG_PRIVATE_SESSION_KEY_SEARCH = 96,
    MSG_PRIVATE_ERROR = 101,
    MSG_PRIVATE_INIT_AUTH_CONTEXT = 111,
    MSG_PRIVATE_DECRYPT_ERROR = 113
} ENUM_MQTT_MSG_TYPE;

/* SetInfo commands of a session. */
#define MQTT_CMD_SETINFO_SESSIONKEY 4
#define MQTT_CMD_SETINFO_ALIVE_TIMEOUT 7
#define MQTT_CMD_SETINFO_AUTHENTICATOR 14
#define MQTT_CMD_SETINFO_TOPIC_FILTER 15
#define MQTT_CMD_SETINFO_OWNER_FLAG 16
#define MQTT_CMD_SETINFO_OWNER_BYTE 18
#define MQTT_CMD_SETINFO_OWNER_FLAG2 20
#define MQTT_CMD_SETINFO_ALIVE_PARAM 21
#define MQTT_CMD_SETINFO_CONNACK_AUTH 22
#define MQTT_CMD_SETINFO_STOP 23

/* Texts of the event record. */
#define MQTT_ID_TEXT_LEN 256
#define MQTT_ADDR_TEXT_LEN 128
#define MQTT_TOPIC_TEXT_LEN 516

/* The event record handed to the owner callback; valid only during the call. */
typedef struct INTER_MQTT_MSG_INFO {
    DWORD dwStats; /* MSG_PRIVATE_ERROR: the error code */
    DWORD byMsgType;
    DWORD dwDataLen;
    BYTE byRes1[4];
    void* pData;
    char szClientID[MQTT_ID_TEXT_LEN]; /* terminated */
    char szUserName[MQTT_ID_TEXT_LEN]; /* terminated */
    DWORD dwOwnerFlag;
    BYTE byRes2[256];
    DWORD dwMessageID;
    char szRemoteIP[MQTT_ADDR_TEXT_LEN];
    WORD wRemotePort;
    char szLocalIP[MQTT_ADDR_TEXT_LEN];
    WORD wLocalPort;
    char szTopic[MQTT_TOPIC_TEXT_LEN];
    void* fnSetInfo; /* MQTT_SESSION_SETINFO_PROXY */
    void* pSession;
    BYTE byCryptoType;
    BYTE byOwnerByte;
    BYTE byMqtt5;
    BYTE byRes3[5];
    void* pUserProperty; /* INTER_MQTT_USER_PROPERTY_BLOCK* of an MQTT 5 PUBLISH */
    DWORD dwServerLinkValue;
    BYTE byRes4[4];
    DWORD dwThreadIndex;
    BYTE byRes5[4];
} INTER_MQTT_MSG_INFO;
static_assert(sizeof(INTER_MQTT_MSG_INFO) == 1624, "INTER_MQTT_MSG_INFO is 1624 bytes");
static_assert(offsetof(INTER_MQTT_MSG_INFO, dwOwnerFlag) == 536, "owner flag at 536");
static_assert(offsetof(INTER_MQTT_MSG_INFO, dwMessageID) == 796, "message id at 796");
static_assert(offsetof(INTER_MQTT_MSG_INFO, wLocalPort) == 1058, "local port at 1058");
static_assert(offsetof(INTER_MQTT_MSG_INFO, szTopic) == 1060, "topic at 1060");
static_assert(offsetof(INTER_MQTT_MSG_INFO, fnSetInfo) == 1576, "set-info proxy at 1576");
static_assert(offsetof(INTER_MQTT_MSG_INFO, byCryptoType) == 1592, "crypto type at 1592");
static_assert(offsetof(INTER_MQTT_MSG_INFO, pUserProperty) == 1600, "user properties at 1600");
static_assert(offsetof(INTER_MQTT_MSG_INFO, dwThreadIndex) == 1616, "thread index at 1616");

/* pData of MSG_CONNECT; the pointers point into the stored CONNECT, valid until the first SUBSCRIBE. */
typedef struct INTER_MQTT_CONNECT_INFO {
    BYTE* pWillMessage;
    BYTE* pClientID;
    BYTE* pUserName;
    BYTE* pPassword;
    BYTE* pAuthMethod;
    BYTE* pAuthData;
    WORD wWillMessageLen;
    WORD wClientIDLen;
    WORD wUserNameLen;
    WORD wPasswordLen;
    WORD wKeepAlive;
    WORD wTopicAliasMax;
    WORD wAuthMethodLen;
    WORD wAuthDataLen;
    BYTE byStandardMQTT; /* 1 standard 3.1.1, 2 MQTT 5, 0 private 3.1.1 */
    BYTE byRes[7];
} INTER_MQTT_CONNECT_INFO;
static_assert(sizeof(INTER_MQTT_CONNECT_INFO) == 72, "CONNECT block is 72 bytes");

/* pData of MSG_AUTH; the pointers point into the frame. */
typedef struct INTER_MQTT_AUTH_INFO {
    BYTE bReAuth;
    BYTE byRes1[3];
    WORD wAuthMethodLen;
    WORD wAuthDataLen;
    BYTE* pAuthMethod;
    BYTE* pAuthData;
    BYTE byRes2[8];
} INTER_MQTT_AUTH_INFO;
static_assert(sizeof(INTER_MQTT_AUTH_INFO) == 32, "AUTH block is 32 bytes");

typedef struct INTER_MQTT_USER_PROPERTY_ENTRY {
    BYTE* pKey;
    BYTE* pValue;
    DWORD dwKeyLen;
    DWORD dwValueLen;
    BYTE byRes[8];
} INTER_MQTT_USER_PROPERTY_ENTRY;

/* pUserProperty of an MQTT 5 MSG_PUBLISH; keys and values are not terminated. */
typedef struct INTER_MQTT_USER_PROPERTY_BLOCK {
    INTER_MQTT_USER_PROPERTY_ENTRY struEntry[MQTT_MAX_USER_PROPERTY_NUM];
    DWORD dwUserPropertyNum;
    WORD wTopicAlias;
    BYTE byRes[18];
} INTER_MQTT_USER_PROPERTY_BLOCK;
static_assert(sizeof(INTER_MQTT_USER_PROPERTY_BLOCK) == 664, "user-property block is 664 bytes");

/* The session key of a private-variant client (MQTT_CMD_SETINFO_SESSIONKEY). */
typedef struct INTER_MQTT_SESSION_KEY {
    BYTE byKey[64];    /* the ciphers use the first 16 bytes */
    BYTE byCryptoType; /* 0 AES-128-CBC, 1 SM4-CBC */
    BYTE byIV[16];     /* a first byte of 0: the default IV */
    BYTE byRes[16];
} INTER_MQTT_SESSION_KEY;
static_assert(sizeof(INTER_MQTT_SESSION_KEY) == 97, "session key record is 97 bytes");

/* The owner's answer to an MQTT 5 CONNECT or AUTH (MQTT_CMD_SETINFO_CONNACK_AUTH). */
typedef struct INTER_MQTT_AUTH_RESULT {
    DWORD bContinue;
    WORD wTopicAliasMax;
    BYTE byReasonCode;
    BYTE bySendResult; /* written: 2 CONNACK sent, 1 AUTH 0 sent, 0 other AUTH */
    BYTE* pAuthMethod;
    BYTE* pAuthData;
    WORD wAuthMethodLen;
    WORD wAuthDataLen;
    BYTE byRes[204];
} INTER_MQTT_AUTH_RESULT;
static_assert(sizeof(INTER_MQTT_AUTH_RESULT) == 232, "auth result record is 232 bytes");

/* Owner callback: (session handle, event, user). */
typedef int (*MQTT_SERVER_MSG_CB)(int iMQTTHandle, INTER_MQTT_MSG_INFO* pInfo, void* pUser);
/* fnSetInfo of an event and of the authenticator. */
typedef int (*MQTT_SESSION_SETINFO_PROXY)(DWORD dwCommand, void* pBuf, DWORD dwBufLen, void* pSession);
/* fnSendToClient of the authenticator: (fixed-header byte, body, length, session, wait flag). */
typedef int (*MQTT_SESSION_SEND_PROXY)(BYTE byHeader, const BYTE* pBody, DWORD dwBodyLen, void* pSession, DWORD dwWait);
/* MQTT_CMD_SETINFO_TOPIC_FILTER: non-zero lets a PUBLISH payload be decrypted. */
typedef int (*MQTT_TOPIC_FILTER_CB)(const char* szTopic);

/* The owner's authenticator for a pre-CONNECT exchange; the session deletes it. */
class CMqttAuthenticator {
public:
    virtual ~CMqttAuthenticator() = default;
    /* Non-zero: the frame was handled. */
    virtual int Process(INTER_MQTT_FRAME* pFrame, MQTT_SESSION_SETINFO_PROXY fnSetInfo,
                        MQTT_SESSION_SEND_PROXY fnSendToClient, void* pSession) = 0;
};

/* A session's start record, built by the accepting listener or server link. */
typedef struct INTER_MQTT_SERVER_PARAM {
    INT64 sockHandle;
    DWORD dwSendTimeOut;
    DWORD dwAliveTimeOut;  /* also the long link's receive time-out */
    DWORD dwIntervalTime;  /* 0 becomes 5000 */
    int32_t iListenHandle; /* the accepting server link */
    MQTT_SERVER_MSG_CB fnCB;
    void* pUser;
    char* pCertFile;
    char* pKeyFile;
    char* pCAFile;
    BYTE byVerifyMode;
    BYTE byMQTTType; /* 1 TLS; 0, 2, 3 plain */
    BYTE byRes[2];
    DWORD dwServerLinkValue;
} INTER_MQTT_SERVER_PARAM;
static_assert(sizeof(INTER_MQTT_SERVER_PARAM) == 72, "INTER_MQTT_SERVER_PARAM is 72 bytes");
static_assert(offsetof(INTER_MQTT_SERVER_PARAM, fnCB) == 24, "callback at 24");
static_assert(offsetof(INTER_MQTT_SERVER_PARAM, byVerifyMode) == 64, "verify mode at 64");
static_assert(offsetof(INTER_MQTT_SERVER_PARAM, dwServerLinkValue) == 68, "server-link value at 68");

/* lpParam of CoreBase_MqttServerCreateListen. */
typedef struct INTER_MQTT_LISTEN_PARAM {
    char szIP[128];
    WORD wPort;
    BYTE byRes1[2];
    DWORD dwSendTimeOut;  /* 0: 5000 */
    DWORD dwAliveTimeOut; /* 0: 90000 */
    DWORD dwIntervalTime; /* 0: 5000 */
    BYTE byRes2[8];
    MQTT_SERVER_MSG_CB fnCB;
    void* pUser;
    BYTE byRes3[32];
} INTER_MQTT_LISTEN_PARAM;
static_assert(offsetof(INTER_MQTT_LISTEN_PARAM, dwSendTimeOut) == 132, "send time-out at 132");
static_assert(offsetof(INTER_MQTT_LISTEN_PARAM, fnCB) == 152, "callback at 152");
static_assert(offsetof(INTER_MQTT_LISTEN_PARAM, pUser) == 160, "user at 160");

/* ---------------------------------------------------------------- function interface */
int CoreBase_MqttServerCreateListen(INTER_MQTT_LISTEN_PARAM* lpParam);
BOOL CoreBase_MqttServerDestroyListen(int iMQTTListenHandle);
BOOL CoreBase_MqttServerClose(int iMQTTHandle);
void CoreBase_MqttServerCloseAll(void);
int CoreBase_MqttServerSend(int iMQTTHandle, BYTE byMsgType, BYTE* pData, DWORD dwDataLen, BOOL bRaw);
BOOL CoreBase_MqttServerSetBuffSize(int iMQTTHandle, DWORD dwSndMult, DWORD dwRcvMult);
int CoreBase_MqttServerSetInfo(int iMQTTHandle, DWORD dwCommand, void* pBuf, DWORD dwBufLen);

int Interim_MqttServerCreateListen(INTER_MQTT_LISTEN_PARAM* lpParam);
BOOL Interim_MqttServerDestroyListen(int iMQTTListenHandle);
/* The listener's server-link handle, or -1. */
int Interim_MqttServerGetListenHandle(int iMQTTListenHandle);
BOOL Interim_MqttServerClose(int iMQTTHandle);
void Interim_MqttServerCloseAll(void);
/* Closes every session accepted through that server link; answers the number of slots scanned. */
int Interim_MqttServerCloseByListen(int iListenHandle);
int Interim_MqttServerSend(int iMQTTHandle, BYTE byMsgType, BYTE* pData, DWORD dwDataLen, BOOL bRaw);
BOOL Interim_MqttServerSetBuffSize(int iMQTTHandle, DWORD dwSndMult, DWORD dwRcvMult);
int Interim_MqttServerSetInfo(int iMQTTHandle, DWORD dwCommand, void* pBuf, DWORD dwBufLen);

#endif
