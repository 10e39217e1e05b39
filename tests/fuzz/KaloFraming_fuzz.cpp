// Arbitrary bytes through the KALO preview and playback framing of a session, in reads of the sizes
// the input itself chooses. The first byte picks the class, the listen kind and the read sizes; the
// rest is the stream. Every delivered block is read whole, so a delivery past the received bytes shows.
#include "QXZEPASMS.h"

#include "../../ZEPASMS/src/Module/Processor/KaloPreviewStreamProcessor.h"
#include "../../ZEPASMS/src/Module/Processor/KaloRecordProcessor.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

volatile uint8_t g_bySink;

void Touch(const void* pData, size_t dwLen)
{
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    uint8_t bySum = 0;
    for (size_t i = 0; i < dwLen; ++i) {
        bySum = (uint8_t)(bySum + p[i]);
    }
    g_bySink = bySum;
}

int OnLegacyData(LONG, void* pStreamData, void*)
{
    const NET_TIRCAST_STREAM_DATA* pData = static_cast<const NET_TIRCAST_STREAM_DATA*>(pStreamData);
    if (pData->pData != nullptr) {
        Touch(pData->pData, pData->dwDataLen);
    }
    return 0;
}

int OnZepaData(LONG, void* pStreamData, void*)
{
    const ZEPA_SMS_STREAM_DATA* pData = static_cast<const ZEPA_SMS_STREAM_DATA*>(pStreamData);
    if (pData->pData != nullptr) {
        Touch(pData->pData, pData->dwDataLen);
    }
    return 1;
}

BOOL OnLegacyNewLink(LONG, void* pInfo, void*)
{
    NET_TIRCAST_PLAYBACK_NEW_LINK* pLink = static_cast<NET_TIRCAST_PLAYBACK_NEW_LINK*>(pInfo);
    pLink->fnPlayBackDataCB = OnLegacyData;
    return TRUE;
}

BOOL OnZepaNewLink(LONG, ZEPA_SMS_NEW_LINK_OUT* pOut, void* pIn, void*)
{
    Touch(pOut, sizeof(*pOut));
    static_cast<ZEPA_SMS_NEW_LINK_IN*>(pIn)->fnDataCB = OnZepaData;
    return TRUE;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    /* the library stays up for the whole run */
    return ZEPA_SMS_Init() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t dwSize)
{
    if (dwSize < 1) {
        return 0;
    }
    const uint8_t byMode = pInput[0];
    std::vector<uint8_t> stream(pInput + 1, pInput + dwSize);

    INTER_SMS_SESSION_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.iHandle = 1;
    struParam.hSocket = -1;
    struParam.byProtocolType = 4;
    struParam.bLegacy = (byMode & 0x02) == 0 ? TRUE : FALSE;
    struParam.fnNewLinkCB = struParam.bLegacy ? reinterpret_cast<void*>(&OnLegacyNewLink) : reinterpret_cast<void*>(&OnZepaNewLink);
    std::unique_ptr<NETTirel::CCoreSMSProcessor> pProcessor;
    if ((byMode & 0x01) == 0) {
        struParam.byWayType = 1;
        pProcessor.reset(new NETTirel::CKALOSMSPreviewStreamProcessor(&struParam));
    } else {
        struParam.byWayType = 2;
        pProcessor.reset(new NETTirel::CKALOSMSRecordProcessor(&struParam));
    }
    /* read sizes from 1 to 32 times the low bits, so headers and frames fall across reads */
    const size_t dwStep = (size_t)((byMode >> 2) & 0x3F) + 1;
    size_t dwPos = 0;
    while (dwPos < stream.size()) {
        size_t dwRead = stream.size() - dwPos < dwStep * 7 ? stream.size() - dwPos : dwStep * 7;
        /* each read in a block of its own size: a read past it is caught */
        std::vector<uint8_t> block(stream.begin() + (std::ptrdiff_t)dwPos, stream.begin() + (std::ptrdiff_t)(dwPos + dwRead));
        if (!pProcessor->ProcessStream(block.data(), (DWORD)block.size())) {
            break;
        }
        dwPos += dwRead;
    }
    pProcessor.reset();
    return 0;
}
