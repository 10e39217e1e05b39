/* The bytes of the RUDP protocol: the 12-byte base header, the packet types, the DATA header in its
 * three versions, and the one parse every received datagram goes through before any field is used. */
#ifndef ZVUDP_WIRE_H
#define ZVUDP_WIRE_H

#include "VDL_Types.h"

#include <stddef.h>

#define ZVUDP_HEAD_LEN 12
#define ZVUDP_INIT_ACK_LEN 14
#define ZVUDP_ACK_LEN 20
#define ZVUDP_DATA_HEAD_V0 16
#define ZVUDP_DATA_HEAD_V1 20
#define ZVUDP_DATA_HEAD_V2 28
#define ZVUDP_MAX_VERSION 2
/* No session of the peer is known (also: the peer has closed). */
#define ZVUDP_NO_SESSION 0xFFFF
/* Payload of one DATA unit (MTU 1500 less 62) and the buffer of one datagram. */
#define ZVUDP_UNIT_SIZE 1438
#define ZVUDP_UNIT_BUF (ZVUDP_UNIT_SIZE + ZVUDP_DATA_HEAD_V2)
/* The longest message a receiver delivers. */
#define ZVUDP_MAX_MESSAGE 8192

enum ENUM_ZVUDP_PACKET_TYPE {
    ZVUDP_S_DATA_PACKET = 0,
    ZVUDP_S_INIT_PACKET = 1,
    ZVUDP_S_INIT_ACK_PACKET = 2,
    ZVUDP_S_UNNAMED_PACKET = 3,
    ZVUDP_S_ACK_PACKET = 4,
    ZVUDP_S_FIN_PACKET = 5,
    ZVUDP_S_FIN_RET_PACKET = 6,
    ZVUDP_S_HEART_PACKET = 7,
    ZVUDP_S_HEART_RET_PACKET = 8,
    ZVUDP_S_INVALID_PACKET = 9
};

/* Fragment bits of a DATA unit. */
enum ENUM_ZVUDP_FRAGMENT { ZVUDP_FRAG_FIRST = 0, ZVUDP_FRAG_MIDDLE = 1, ZVUDP_FRAG_LAST = 2, ZVUDP_FRAG_WHOLE = 3 };

/* What ZVUdp_ParseDatagram found. */
enum ENUM_ZVUDP_PARSE {
    ZVUDP_PARSE_RAW = 0,       /* not RUDP: the owner's */
    ZVUDP_PARSE_OK = 1,        /* every field of the type is present */
    ZVUDP_PARSE_MALFORMED = -1 /* RUDP, but too short for its type, a bad header length or type */
};

/* The fields of one datagram, read only after its length was checked for each. */
typedef struct ZVUDP_PACKET_INFO {
    BYTE byHeadLength;
    BYTE byType;     /* low 6 bits of byte 5 */
    BYTE byHighBits; /* high 2 bits: version (control) or fragment (DATA) */
    WORD wSessionId;
    DWORD dwCodeOrSeq; /* recognise code (control), sequence (DATA) */
    /* INIT_ACK */
    WORD wSrcSessionId; /* also DATA v1/v2 */
    /* ACK */
    DWORD dwMaxSequence;
    DWORD dwAckSequence; /* also DATA */
    /* DATA v1/v2 */
    BYTE byDataVersion;
    DWORD dwDataRecognizeCode; /* DATA v2 */
    const BYTE* pPayload;
    int iPayloadLen;
} ZVUDP_PACKET_INFO;

/* Big-endian field access. */
inline WORD ZVUdp_Get16(const BYTE* p)
{
    return (WORD)((p[0] << 8) | p[1]);
}
inline DWORD ZVUdp_Get32(const BYTE* p)
{
    return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | p[3];
}
inline void ZVUdp_Put16(BYTE* p, WORD w)
{
    p[0] = (BYTE)(w >> 8);
    p[1] = (BYTE)w;
}
inline void ZVUdp_Put32(BYTE* p, DWORD dw)
{
    p[0] = (BYTE)(dw >> 24);
    p[1] = (BYTE)(dw >> 16);
    p[2] = (BYTE)(dw >> 8);
    p[3] = (BYTE)dw;
}
/* Sequence numbers, times and ticks compare on their signed 32-bit difference (so they may wrap). */
inline int32_t ZVUdp_SeqDiff(DWORD dwA, DWORD dwB)
{
    return (int32_t)(dwA - dwB);
}

/* At least 12 bytes opening with "RUDP". */
BOOL ZVUdp_IsRudp(const BYTE* pData, int iLen);
/* Checks and reads one datagram; pInfo is filled only as far as the result says. */
int ZVUdp_ParseDatagram(const BYTE* pData, int iLen, ZVUDP_PACKET_INFO* pInfo);
/* A control packet of 12 bytes (INIT, FIN, FIN_RET, HEART, HEART_RET, INVALID); bytes written. */
int ZVUdp_BuildControl(BYTE* pOut, BYTE byType, BYTE byVersion, WORD wSessionId, DWORD dwRecognizeCode);
/* INIT_ACK (14 bytes). */
int ZVUdp_BuildInitAck(BYTE* pOut, BYTE byVersion, WORD wSessionId, DWORD dwRecognizeCode, WORD wSrcSessionId);
/* ACK (20 bytes). */
int ZVUdp_BuildAck(BYTE* pOut, BYTE byVersion, WORD wSessionId, DWORD dwRecognizeCode, DWORD dwMaxSequence,
                   DWORD dwAckSequence);
/* The DATA header of the version (16, 20 or 28 bytes, -1 for another version) at pOut. */
int ZVUdp_BuildDataHead(BYTE* pOut, BYTE byVersion, BYTE byFragment, WORD wSessionId, DWORD dwSequence,
                        DWORD dwAckSequence, WORD wSrcSessionId, DWORD dwRecognizeCode);
/* The INVALID answer to a DATA datagram that cannot be placed: 12 bytes, or 0 when none is due (a
 * 16-byte header names no source session). */
int ZVUdp_BuildInvalidFor(BYTE* pOut, const ZVUDP_PACKET_INFO* pData);

#endif
