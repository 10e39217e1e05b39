// Arbitrary datagrams at a DTLS listening socket: the cookie gate's ClientHello read and, for hellos,
// the HelloVerifyRequest it builds. Input: one datagram; the sender is fixed.
#include "ComInterfaceCoreBase.h"
#include "DtlsCookieGate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

volatile uint8_t g_bySink = 0;

Marlo::CDtlsCookieGate* Gate()
{
    static Marlo::CDtlsCookieGate* s_pGate = [] {
        CoreBase_Init();
        Marlo::CDtlsCookieGate* p = new Marlo::CDtlsCookieGate();
        p->Init();
        /* the gate and the core go before the leak check at exit */
        atexit([] {
            delete s_pGate;
            s_pGate = nullptr;
            CoreBase_Fini();
        });
        return p;
    }();
    return s_pGate;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > 65536) {
        return 0;
    }
    /* an exact-size copy: a read past the datagram is seen */
    std::unique_ptr<BYTE[]> pCopy(new BYTE[uSize == 0 ? 1 : uSize]);
    if (uSize > 0) {
        memcpy(pCopy.get(), pData, uSize);
    }
    VDL_SOCKADDR stFrom;
    memset(&stFrom, 0, sizeof(stFrom));
    VDL_MakeAddrByString(VDL_AF_INET, "192.0.2.1", 4000, &stFrom);
    BYTE abyReply[DTLS_HELLO_VERIFY_LEN];
    int iReply = 0;
    if (Gate()->Inspect(pCopy.get(), (int)uSize, &stFrom, abyReply, &iReply) ==
        Marlo::CDtlsCookieGate::DTLS_GATE_NEED_COOKIE) {
        g_bySink = abyReply[iReply - 1];
    }
    return 0;
}
