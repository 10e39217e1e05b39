/* Reassembles a peer's command datagrams: buffers them, cuts whole commands off the front, checks
 * every length against the bytes buffered and the decryption room, and decrypts each payload behind an
 * optional information block. The decryption and the token handling are the session's. */
#ifndef SECURE_CMD_READER_H
#define SECURE_CMD_READER_H

#include "SecureLinkWire.h"

#include <memory>

namespace Marlo {

class ISecureCmdSink {
public:
    virtual ~ISecureCmdSink() = default;
    /* Decrypts dwLen bytes (whole blocks) from pIn to pOut; FALSE on failure. */
    virtual BOOL DecryptBlocks(const BYTE* pIn, DWORD dwLen, BYTE* pOut) = 0;
    /* Sees each head before its payload: decrypts its token in place and checks it; FALSE refuses. */
    virtual BOOL OnCmdHead(SECURE_CMD_HEAD* pHead) = 0;
};

enum ENUM_SECURE_READ {
    ENUM_SECURE_READ_OK = 0,
    ENUM_SECURE_READ_OVERFLOW = 1,   /* the datagram does not fit the buffer (buffered bytes stay) */
    ENUM_SECURE_READ_SHORT = 2,      /* fewer than a head buffered (the bytes stay) */
    ENUM_SECURE_READ_BAD_HEAD = 3,   /* buffer cleared */
    ENUM_SECURE_READ_BAD_LENGTH = 4, /* buffer cleared */
    ENUM_SECURE_READ_DECRYPT = 5,    /* buffer cleared */
};

class CSecureCmdReader {
public:
    CSecureCmdReader() = default;
    /* Wipes both buffers. */
    ~CSecureCmdReader();
    CSecureCmdReader(const CSecureCmdReader&) = delete;
    CSecureCmdReader& operator=(const CSecureCmdReader&) = delete;

    /* Allocates the two buffers of dwBufLen bytes each (a multiple of 16); FALSE when they cannot be. */
    BOOL Init(DWORD dwBufLen);
    /* Appends a datagram and decrypts every whole command at the front; the output of one call starts
     * afresh. On any result other than OK the output is empty. */
    int Append(const BYTE* pData, DWORD dwLen, ISecureCmdSink* pSink);

    const BYTE* Output() const { return m_pOut.get(); }
    DWORD OutputLen() const { return m_dwOutLen; }
    DWORD Buffered() const { return m_dwRecvOffset; }
    DWORD BufLen() const { return m_dwBufLen; }
    /* The last head read (valid after a result past SHORT). */
    const SECURE_CMD_HEAD& LastHead() const { return m_stHead; }
    /* Forgets the output (wiped). */
    void ClearOutput();

private:
    int ReadOne(ISecureCmdSink* pSink, DWORD* pdwUsed);
    void ClearRecv();

    std::unique_ptr<BYTE[]> m_pRecv;
    std::unique_ptr<BYTE[]> m_pOut;
    std::unique_ptr<BYTE[]> m_pScratch;
    DWORD m_dwBufLen = 0;
    DWORD m_dwRecvOffset = 0;
    DWORD m_dwOutLen = 0;
    SECURE_CMD_HEAD m_stHead{};
};

} // namespace Marlo

#endif
