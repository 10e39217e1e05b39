// Arbitrary datagrams through the RUDP parse and one connection's receive path, as the socket
// dispatcher hands them over: byte 0 picks the connection's side (bit 0) and version (bits 1-2); then
// records of a 2-byte big-endian length and that many bytes, each one datagram. Whole messages are
// delivered to a callback that reads every byte; the keep-alive check runs at the end.
#include "ComInterfaceCoreBase.h"
#include "FuzzSink.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdp.h"
#include "ZVUdpGuard.h"
#include "ZVUdpWire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int OnRecv(void*, ZVUDP_RECV_DATA* p)
{
    FuzzTouch(p->pData, p->dwDataLen);
    return 0;
}

BYTE g_abyDeliver[ZVUDP_MAX_MESSAGE];

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CoreBase_Init();
    atexit([] { CoreBase_Fini(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t uSize)
{
    if (uSize < 1) {
        return 0;
    }
    Marlo::CZVUDPLinkMgr* pMgr = Marlo::GetZVUDPLinkMgr();
    if (pMgr == nullptr) {
        return 0;
    }
    ZVUDP_CREATE_COND_EX stCond;
    memset(&stCond, 0, sizeof(stCond));
    stCond.stCond.iAf = 2;
    stCond.stCond.enumMode = pInput[0] & 1;
    int iHandle = pMgr->Create(&stCond);
    if (iHandle < 0) {
        return 0;
    }
    {
        Marlo::CRWGuard guard(iHandle);
        Marlo::CZVUdp* pConn = dynamic_cast<Marlo::CZVUdp*>(guard.Get());
        if (pConn != nullptr) {
            Marlo::ZVUDP_CONN_SETUP stSetup;
            memset(&stSetup, 0, sizeof(stSetup));
            stSetup.iLinkMode = pInput[0] & 1;
            stSetup.byVersion = (BYTE)((pInput[0] >> 1) & 3);
            stSetup.wRemoteSessionId = 1;
            stSetup.dwRecognizeCode = 0x01020304;
            stSetup.iFatherLink = -1;
            stSetup.hSocket = VDL_INVALID_SOCKET; /* what it sends goes nowhere */
            strcpy(stSetup.stPeer.szAddr, "127.0.0.1");
            stSetup.stPeer.wPort = 9;
            pConn->Setup(stSetup);
            size_t uPos = 1;
            std::vector<BYTE> dgram;
            while (FuzzNextRecord(pInput, uSize, &uPos, &dgram)) {
                ZVUDP_PACKET_INFO stInfo;
                if (ZVUdp_ParseDatagram(dgram.data(), (int)dgram.size(), &stInfo) != ZVUDP_PARSE_OK ||
                    stInfo.byType == ZVUDP_S_INIT_PACKET) {
                    continue;
                }
                BOOL bNew = FALSE;
                int iNum = 0;
                pConn->ManageRecvData(dgram.data(), (int)dgram.size(), stInfo, &bNew, &iNum);
                if (bNew) {
                    pConn->CallBackRecvData(g_abyDeliver, sizeof(g_abyDeliver), iHandle, &OnRecv, nullptr);
                }
            }
            pConn->FlushAck();
            pConn->SendProcess();
            pConn->CheckDoKeepLive((DWORD)VDL_GetTimeTick());
        }
    }
    pMgr->Destroy(iHandle);
    return 0;
}
