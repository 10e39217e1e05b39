/* Command reassembly of the secure link: every length from the peer is checked against the bytes
 * buffered, and every decryption's whole-block output against the room left, before it is used. */
#include "SecureCmdReader.h"

#include <cstring>
#include <new>

namespace Marlo {

namespace {
// Writing through a volatile pointer keeps the compiler from dropping the zeroing as a dead store
// when the buffer is freed right afterwards, as in the destructor. Null is skipped, so callers
// need no test of their own.
void Wipe(BYTE* p, DWORD dwLen)
{
    if (p != nullptr) {
        volatile BYTE* v = p;
        for (DWORD i = 0; i < dwLen; ++i) {
            v[i] = 0;
        }
    }
}
} // namespace

CSecureCmdReader::~CSecureCmdReader()
{
    Wipe(m_pRecv.get(), m_dwBufLen);
    Wipe(m_pOut.get(), m_dwBufLen);
    Wipe(m_pScratch.get(), m_dwBufLen);
}

BOOL CSecureCmdReader::Init(DWORD dwBufLen)
{
    // With a multiple of 16, a payload that fits the receive buffer still fits the scratch buffer
    // after rounding: in 4096 bytes, a payload of 4090 rounds to 4096.
    if (dwBufLen < SECURE_CMD_HEAD_LEN || dwBufLen % 16 != 0) {
        return FALSE;
    }
    m_pRecv.reset(new (std::nothrow) BYTE[dwBufLen]);
    m_pOut.reset(new (std::nothrow) BYTE[dwBufLen]);
    m_pScratch.reset(new (std::nothrow) BYTE[dwBufLen]);
    if (!m_pRecv || !m_pOut || !m_pScratch) {
        return FALSE;
    }
    // Set only once all three buffers exist, because Append refuses input while this is 0.
    m_dwBufLen = dwBufLen;
    m_dwRecvOffset = 0;
    m_dwOutLen = 0;
    return TRUE;
}

void CSecureCmdReader::ClearRecv()
{
    Wipe(m_pRecv.get(), m_dwRecvOffset);
    m_dwRecvOffset = 0;
}

void CSecureCmdReader::ClearOutput()
{
    Wipe(m_pOut.get(), m_dwOutLen);
    m_dwOutLen = 0;
}

int CSecureCmdReader::Append(const BYTE* pData, DWORD dwLen, ISecureCmdSink* pSink)
{
    ClearOutput();
    // The offset stays at or below m_dwBufLen, so this subtraction cannot wrap, whereas adding
    // dwLen to the offset could. Bytes buffered earlier survive the refusal.
    if (m_dwBufLen == 0 || pData == nullptr || dwLen > m_dwBufLen - m_dwRecvOffset) {
        return ENUM_SECURE_READ_OVERFLOW;
    }
    memcpy(m_pRecv.get() + m_dwRecvOffset, pData, dwLen);
    m_dwRecvOffset += dwLen;
    if (m_dwRecvOffset < SECURE_CMD_HEAD_LEN) {
        return ENUM_SECURE_READ_SHORT;
    }
    // One call may complete several commands, whose output gathers in m_pOut. Each success uses up
    // at least a head's length, so the loop ends; a remainder shorter than a head waits for the
    // next call.
    while (m_dwRecvOffset >= SECURE_CMD_HEAD_LEN) {
        DWORD dwUsed = 0;
        int iRet = ReadOne(pSink, &dwUsed);
        if (iRet != ENUM_SECURE_READ_OK) {
            ClearRecv();
            ClearOutput();
            return iRet;
        }
        memmove(m_pRecv.get(), m_pRecv.get() + dwUsed, m_dwRecvOffset - dwUsed);
        m_dwRecvOffset -= dwUsed;
    }
    return ENUM_SECURE_READ_OK;
}

int CSecureCmdReader::ReadOne(ISecureCmdSink* pSink, DWORD* pdwUsed)
{
    SECURE_CMD_HEAD& h = m_stHead;
    // The sink may change the head through the pointer, so the length checks come after it and
    // hold for the values really used.
    if (!SecureLink_ReadCmdHead(m_pRecv.get(), m_dwRecvOffset, &h) || !pSink->OnCmdHead(&h)) {
        return ENUM_SECURE_READ_BAD_HEAD;
    }
    // A command is taken only whole: it must lie within what is buffered now.
    if (h.byCmdHeadLen < SECURE_CMD_HEAD_LEN || h.dwLength < h.byCmdHeadLen || h.dwLength > m_dwRecvOffset) {
        return ENUM_SECURE_READ_BAD_LENGTH;
    }
    const DWORD dwPayload = h.dwLength - h.byCmdHeadLen;
    if (h.dwDataLen > dwPayload) {
        return ENUM_SECURE_READ_BAD_LENGTH;
    }
    const BOOL bInfo = h.byWithCmdInfo == 1 && h.dwCommand != 0;
    const DWORD dwRounded = (dwPayload + 15) / 16 * 16;
    const DWORD dwNeed = (bInfo ? SECURE_CMD_INFO_LEN : 0) + dwRounded;
    if (dwRounded > m_dwBufLen || dwNeed > m_dwBufLen - m_dwOutLen) {
        return ENUM_SECURE_READ_BAD_LENGTH;
    }
    if (bInfo) {
        SecureLink_WriteCmdInfo(&h, h.byToken, m_pOut.get() + m_dwOutLen);
        m_dwOutLen += SECURE_CMD_INFO_LEN;
    }
    if (dwPayload > 0) {
        // The payload is decrypted from a zero-padded copy of whole blocks.
        memset(m_pScratch.get(), 0, dwRounded);
        memcpy(m_pScratch.get(), m_pRecv.get() + h.byCmdHeadLen, dwPayload);
        if (!pSink->DecryptBlocks(m_pScratch.get(), dwRounded, m_pOut.get() + m_dwOutLen)) {
            return ENUM_SECURE_READ_DECRYPT;
        }
        // For a payload of 20 bytes with dwDataLen 18, 32 bytes are decrypted and the last 14
        // wiped here. The next command's output then starts directly after the 18.
        Wipe(m_pOut.get() + m_dwOutLen + h.dwDataLen, dwRounded - h.dwDataLen);
    }
    m_dwOutLen += h.dwDataLen;
    *pdwUsed = h.dwLength;
    return ENUM_SECURE_READ_OK;
}

} // namespace Marlo
