/* The secure link's messages: the 36-byte "QZSC" hello head with its packages and replies, the 52-byte
 * "QZBD" command head, the payload padding and the 280-byte command information block. Every
 * multi-byte field travels big-endian except the ability words of the server's hello replies. */
#ifndef SECURE_LINK_WIRE_H
#define SECURE_LINK_WIRE_H

#include "VDL.h"

#define SECURE_HELLO_HEAD_LEN 36
#define SECURE_CMD_HEAD_LEN 52
#define SECURE_CMD_INFO_LEN 280
#define SECURE_MAX_KEY_LEN 128
#define SECURE_LINK_KEY_LEN 16
#define SECURE_TOKEN_LEN 16
#define SECURE_CMD_HEARTBEAT 0x1001
#define SECURE_CMD_VERSION 4
#define SECURE_HELLO_VERSION 1

/* dwStatus of the server's hello replies. */
#define SECURE_STATUS_HELLO 100
#define SECURE_STATUS_KEY_OK 200

/* Results of parsing a hello datagram; they are logged, never sent. */
#define SECURE_HELLO_ACCEPTED 1
#define SECURE_HELLO_NO_ABILITY1 10000
#define SECURE_HELLO_NO_ABILITY2 10001
#define SECURE_HELLO_NO_ABILITY3 10002
#define SECURE_HELLO_BAD_PACKAGE 14

enum ENUM_SECURE_PACKAGE_TYPE { ENUM_SECURE_PACKAGE_HELLO = 0, ENUM_SECURE_PACKAGE_KEY = 1 };
enum ENUM_SECURE_DATAGRAM {
    ENUM_SECURE_DATAGRAM_PLAIN = 0,
    ENUM_SECURE_DATAGRAM_HELLO = 1,
    ENUM_SECURE_DATAGRAM_CMD = 2
};

namespace Marlo {

/* The hello head in host order. */
struct SECURE_HELLO_HEAD {
    WORD wHeadLen;
    BYTE byVersion;
    BYTE byPackageType;
    DWORD dwAbility1;
    DWORD dwAbility2;
    DWORD dwAbility3;
    DWORD dwStatus;
};

/* A parsed hello datagram; pKey points into the datagram (key packages only). */
struct SECURE_HELLO_PACKAGE {
    SECURE_HELLO_HEAD stHead;
    const BYTE* pKey;
    DWORD dwKeyLen;
};

/* The command head in host order; byToken is as it travels (encrypted). */
struct SECURE_CMD_HEAD {
    DWORD dwLength;
    DWORD dwDataLen;
    BYTE byCmdHeadLen;
    BYTE byVersion;
    BYTE byWithCmdInfo;
    BYTE byCmdInfoType;
    DWORD dwSequence;
    DWORD dwCommand;
    DWORD dwCmdParam;
    BYTE byToken[SECURE_TOKEN_LEN];
};

/* What a datagram is by its first four bytes; shorter than four bytes is plain data. */
int SecureLink_Sort(const BYTE* pData, DWORD dwLen);

/* Parses a hello datagram: SECURE_HELLO_ACCEPTED, one of the missing-ability codes (the highest when
 * several masks lack bit 0) or SECURE_HELLO_BAD_PACKAGE (short datagram, unknown type, key length above
 * 128 or past the datagram's end). Nothing past dwLen is read. */
DWORD SecureLink_ParseHello(const BYTE* pData, DWORD dwLen, SECURE_HELLO_PACKAGE* pOut);

/* Writes the server's 36-byte reply head: ability words little-endian as the peers expect, the rest
 * big-endian. Answers SECURE_HELLO_HEAD_LEN. */
DWORD SecureLink_WriteHelloReply(BYTE* pOut, DWORD dwAbility1, DWORD dwAbility2, DWORD dwAbility3, DWORD dwStatus);

/* Reads a command head from at least SECURE_CMD_HEAD_LEN bytes; FALSE when fewer or the magic differs. */
BOOL SecureLink_ReadCmdHead(const BYTE* pData, DWORD dwLen, SECURE_CMD_HEAD* pOut);
/* Writes the 52 bytes of a command head (reserved fields zero). */
void SecureLink_WriteCmdHead(const SECURE_CMD_HEAD* pHead, BYTE* pOut);

/* The encrypted size of a plain payload: whole blocks with at least one byte of zero padding, 0 for 0. */
DWORD SecureLink_PaddedLen(DWORD dwDataLen);

/* Writes the 280-byte information block (host order) for a head and its decrypted token. */
void SecureLink_WriteCmdInfo(const SECURE_CMD_HEAD* pHead, const BYTE* pPlainToken, BYTE* pOut);

} // namespace Marlo

#endif
