// Arbitrary bytes from an MQTT client: stream cutting, CONNECT and data-phase decoding, SUBACK bodies.
// Input: byte 0 sets the read size (1..256); the rest is the stream, fed in reads of that size.
#include "MqttParser.h"

#include <cstddef>
#include <cstdint>

namespace {

volatile uint32_t g_dwSink = 0;

/* Touches every slot so an out-of-frame position shows up under the address sanitizer. */
void TouchSlots(const INTER_MQTT_FRAME& f)
{
    Marlo::CBuffer* pBuf = f.pBuffer;
    pBuf->ResetReadPos();
    const INTER_MQTT_SLOT* slots[] = {&f.stSlot[0],     &f.stSlot[1],     &f.stSlot[2],     &f.stSlot[3],
                                      &f.stProperty[0], &f.stProperty[1], &f.stProperty[2], &f.stProperty[3]};
    for (const INTER_MQTT_SLOT* s : slots) {
        if (s->dwLen > 0) {
            g_dwSink += *pBuf->GetData(s->dwPos) + *pBuf->GetData(s->dwPos + s->dwLen - 1);
        }
    }
    for (DWORD i = 0; i < f.dwUserPropertyNum; i++) {
        const INTER_MQTT_USER_PROPERTY& p = f.stUserProperty[i];
        if (p.stValue.dwLen > 0) {
            g_dwSink += *pBuf->GetData(p.stValue.dwPos + p.stValue.dwLen - 1);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    if (nSize < 1) {
        return 0;
    }
    size_t uRead = (size_t)pData[0] + 1;
    Marlo::CMqttParser parser;
    parser.SetMaxFrameLen(65536);
    for (size_t uPos = 1; uPos < nSize;) {
        size_t uChunk = nSize - uPos < uRead ? nSize - uPos : uRead;
        BYTE* pChunk = new BYTE[uChunk];
        memcpy(pChunk, pData + uPos, uChunk);
        int iRet = parser.ParseByteStream(pChunk, (DWORD)uChunk);
        delete[] pChunk;
        uPos += uChunk;
        INTER_MQTT_FRAME f;
        while (parser.GetFrameQueue()->Dequeue(&f)) {
            if (f.pBuffer != nullptr) {
                int iState = parser.GetConnectState(&f);
                int iResult = iState == 1 ? parser.ParserConnectData(&f) : parser.ParsePackage(&f);
                if (iResult >= 0) {
                    TouchSlots(f);
                }
                BYTE out[8];
                INTER_MQTT_SUBACK_PARAM ack{f.wMessageID, (BYTE)(f.wMessageID & 3)};
                g_dwSink += parser.PacketSubAck(&ack, out, sizeof(out));
            }
            delete f.pBuffer;
        }
        if (iRet == 0) {
            break;
        }
    }
    return 0;
}
