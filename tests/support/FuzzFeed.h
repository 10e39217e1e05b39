/* The read loop both fuzz targets drive a session with: one heap copy per read, as a link hands over its
 * own buffer, so no read can go beyond what was received. */
#ifndef ZEPA_FUZZ_FEED_H
#define ZEPA_FUZZ_FEED_H

#include "CoreSMSProcessor.h"

#include <cstddef>
#include <cstring>

/* Feeds pStream to the session in reads of uRead bytes; iOnlyProtocol >= 0 stops at a stream of another
 * protocol. Stops at the first read the session refuses. */
template <class TSession>
inline void FeedSessionReads(TSession* pSession, INTER_SMS_SESSION_PARAM* pParam, const BYTE* pStream, size_t uLen,
                             size_t uRead, int iOnlyProtocol)
{
    bool bNewLinkParsed = false;
    size_t uPos = 0;
    while (uPos < uLen) {
        size_t uChunk = uLen - uPos < uRead ? uLen - uPos : uRead;
        BYTE* pChunk = new BYTE[uChunk];
        memcpy(pChunk, pStream + uPos, uChunk);
        uPos += uChunk;
        BYTE* pRest = pChunk;
        DWORD dwRest = (DWORD)uChunk;
        bool bOk = true;
        if (pParam->bMulti && !bNewLinkParsed) {
            DWORD dwParsed = 0;
            int iRet = pSession->ParseNewLink(pChunk, (DWORD)uChunk, &dwParsed);
            if (iRet == ENUM_SMS_NEW_LINK_NEED_MORE) {
                delete[] pChunk;
                continue;
            }
            bOk = iRet == ENUM_SMS_NEW_LINK_ACCEPTED && dwParsed <= uChunk;
            if (bOk) {
                bNewLinkParsed = true;
                pRest = pChunk + dwParsed;
                dwRest = (DWORD)(uChunk - dwParsed);
            }
        }
        bOk = bOk && NETTirel::CCoreSMSProcessor::ParseProtocolType(pParam, pChunk, (DWORD)uChunk);
        bOk = bOk && (iOnlyProtocol < 0 || pParam->byProtocolType == iOnlyProtocol);
        bOk = bOk && (pSession->GetProcessor() != nullptr || pSession->CreateProcessor());
        if (bOk) {
            bOk = pSession->GetProcessor()->ProcessStream(pRest, dwRest) != FALSE;
        }
        delete[] pChunk;
        if (!bOk) {
            break;
        }
    }
}

#endif
