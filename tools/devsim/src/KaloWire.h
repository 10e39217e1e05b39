/* The TCP link both KALO device kinds speak over: connect with a time-out, write whole, read what is there. */
#ifndef DEVSIM_KALO_WIRE_H
#define DEVSIM_KALO_WIRE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace DevSim {

/* One device's socket. The first failure is kept in *pError as "what" or "what: <errno text>"; a close or
 * reset by the server sets *pPeerClosed. Both point into the owner's report, which outlives the link. */
class KaloLink {
public:
    KaloLink(std::string* pError, bool* pPeerClosed) : m_pError(pError), m_pPeerClosed(pPeerClosed) {}

    int fd = -1;

    void Fail(const std::string& what, int iErrno);
    /* A connected socket with TCP_NODELAY in fd, or false with the failing step kept. */
    bool Connect(const std::string& host, uint16_t wPort, uint32_t dwTimeoutMs);
    /* Sends all n bytes, adding each sent part to *pSent where it is not null. */
    bool WriteAll(const uint8_t* p, size_t n, uint64_t* pSent);
    /* Waits up to iWaitMs and reads at most dwCap bytes (up to kMaxRead), handing them to fnData where any
     * came. False once the link is over (the server closed it, the read failed, or fnData said so). */
    static constexpr size_t kMaxRead = 8192;
    bool ReadSome(int iWaitMs, size_t dwCap, const std::function<bool(const uint8_t* p, size_t n)>& fnData);
    void Close();

private:
    std::string* m_pError;
    bool* m_pPeerClosed;
};

/* Takes the whole '$' frames with dwHeaderLen-byte headers (body length at bytes 2-3) off the front of
 * buf, handing each to fnFrame with its first byte and body length. False at a byte that opens no frame;
 * what came before it is taken all the same. */
bool KaloTakeFrames(std::vector<uint8_t>& buf, size_t dwHeaderLen,
                    const std::function<void(const uint8_t* pFrame, size_t dwBody)>& fnFrame);

} // namespace DevSim

#endif
