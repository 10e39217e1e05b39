/* The stream-mode datagrams of the reliable-UDP transport: classifying, parsing and building them. */
#ifndef ZVUDP_STREAM_WIRE_H
#define ZVUDP_STREAM_WIRE_H

#include "VDL_Types.h"

enum ENUM_ZVUDP_STREAM_TYPE {
    ZVUDP_STREAM_HEART = 0,
    ZVUDP_STREAM_HEART_RET = 1,
    ZVUDP_STREAM_START = 2,
    ZVUDP_STREAM_DATA = 3,
    ZVUDP_STREAM_ACK = 4,
    ZVUDP_STREAM_SYN = 5,
    ZVUDP_STREAM_SYN_RET = 6,
    ZVUDP_STREAM_FIN = 7,
    ZVUDP_STREAM_FIN_RET = 8,
    ZVUDP_STREAM_UPPER_DATA = 9
};

#define ZVUDP_STREAM_HEART_LEN 12
#define ZVUDP_STREAM_HEAD_LEN 16
#define ZVUDP_STREAM_SYN_LEN 24
#define ZVUDP_STREAM_SYN_RET_LEN 20
#define ZVUDP_STREAM_FIN_LEN 16
#define ZVUDP_STREAM_ACK_HEAD 12
#define ZVUDP_STREAM_ACK_MAX 10
#define ZVUDP_STREAM_UPPER_HEAD 10
#define ZVUDP_STREAM_UPPER_MAX 1500
#define ZVUDP_STREAM_SYN_VERSION 0x100000
/* The largest datagram the stream mode reads. */
#define ZVUDP_STREAM_RECV_BUF 8192

/* Results of ZVUdpStream_Parse. */
enum ENUM_ZVUDP_STREAM_PARSE {
    ZVUDP_STREAM_PARSE_OK = 0,
    ZVUDP_STREAM_PARSE_RAW = 1,    /* not a stream packet: for the owner unchanged */
    ZVUDP_STREAM_PARSE_DROP = 2,   /* a stream packet too short or inconsistent for its type */
    ZVUDP_STREAM_PARSE_IGNORED = 3 /* START, or a type above 9 */
};

/* What one parsed packet says; pPayload points into the datagram. Fields a type lacks are 0. */
typedef struct ZVUDP_STREAM_PACKET {
    BYTE byType;
    BYTE byResend;
    WORD wHeadLength;
    WORD wLinkId;     /* the receiver's link id (SYN: the sender's; SYN_RET: the child's) */
    WORD wPeerLinkId; /* SYN_RET: the client's link id */
    DWORD dwRecognizeCode;
    DWORD dwSequence; /* DATA */
    DWORD dwWindow;   /* SYN */
    WORD wACKNum;     /* ACK: the count as sent */
    WORD wACKCopied;  /* ACK: entries in adwACK (at most 10) */
    DWORD adwACK[ZVUDP_STREAM_ACK_MAX];
    const BYTE* pPayload; /* DATA, UPPER_DATA */
    int iPayloadLen;
} ZVUDP_STREAM_PACKET;

/* TRUE when the datagram is a stream packet (3 bytes or more, first byte below 0x80). */
BOOL ZVUdpStream_IsPacket(const BYTE* pData, int iLen);
/* Checks every length before reading a field; fills *pPkt only on ZVUDP_STREAM_PARSE_OK. */
int ZVUdpStream_Parse(const BYTE* pData, int iLen, ZVUDP_STREAM_PACKET* pPkt);

/* Builders: each writes a whole packet (DATA: only its 16-byte head) and answers its length. */
int ZVUdpStream_BuildHeart(BYTE* pOut, BYTE byType, WORD wLinkId, DWORD dwCode);
int ZVUdpStream_BuildSyn(BYTE* pOut, WORD wOwnLink, DWORD dwCode, DWORD dwWindow);
int ZVUdpStream_BuildSynRet(BYTE* pOut, WORD wChildLink, WORD wClientLink, DWORD dwCode);
int ZVUdpStream_BuildDataHead(BYTE* pOut, WORD wLinkId, DWORD dwSeq, WORD wPayloadLen);
int ZVUdpStream_BuildFin(BYTE* pOut, BYTE byType, WORD wLinkId, DWORD dwCode);
/* iCount 1 to 10 entries; answers 0 on a bad count. */
int ZVUdpStream_BuildAck(BYTE* pOut, WORD wLinkId, DWORD dwCode, const DWORD* pSeq, int iCount);
/* pOut holds 10 + 1500 bytes; answers 0 for an empty or too long payload. */
int ZVUdpStream_BuildUpper(BYTE* pOut, WORD wLinkId, DWORD dwCode, const BYTE* pPayload, int iLen);

#endif
