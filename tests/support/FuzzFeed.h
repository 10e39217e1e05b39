/* The read loop the session fuzz targets drive a session with: one heap copy per read, as a link hands over
 * its own buffer, so no read can go beyond what was received; and the KALO targets' session set-up. */
#ifndef ZEPA_FUZZ_FEED_H
#define ZEPA_FUZZ_FEED_H

#include "CoreSMSProcessor.h"
#include "FuzzSink.h"
#include "ZEPASMSSession.h"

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

/* A data callback that reads every byte of its TRecord (pData, dwDataLen) and answers iAnswer. */
template <class TRecord, int iAnswer>
int FuzzReadRecord(LONG, void* pRecord, void*)
{
    const TRecord* p = static_cast<const TRecord*>(pRecord);
    FuzzTouch(p->pData, p->dwDataLen);
    return iAnswer;
}

/* A session without a link: what its processor sends or reports is dropped. */
class CFuzzLinklessSession : public NETTirel::CZEPASMSSession {
public:
    int SendData2(BYTE* pData, DWORD dwDataLen) override
    {
        FuzzTouch(pData, dwDataLen);
        return (int)dwDataLen;
    }
    void AsyncDestroyOrCallback(BYTE byCallbackType) override { g_byFuzzSink = byCallbackType; }
};

/* The listen a KALO session is set up as coming in on: byListen 0 the legacy one (fnLegacyNewLink), 1 a
 * single-purpose one for byWay spoken as bySingleProtocol, 2 and up a general one (both fnZepaNewLink; a
 * general one is told apart by pUser, the session). */
struct FUZZ_KALO_LISTEN {
    BYTE byListen;
    BYTE byWay;
    BYTE bySingleProtocol;
    void* fnLegacyNewLink;
    void* fnZepaNewLink;
};

inline INTER_SMS_SESSION_PARAM* FuzzKaloSessionParam(CFuzzLinklessSession* pSession, const FUZZ_KALO_LISTEN& listen)
{
    INTER_SMS_SESSION_PARAM* pParam = pSession->GetSessionParam();
    pParam->pSession = pSession;
    pParam->hSocket = -1;
    pParam->iServerHandle = -1;
    pParam->dwTimeoutLimit = 30000;
    if (listen.byListen == 0) {
        pParam->bLegacy = TRUE;
        pParam->byProtocolType = INTER_SMS_PROTOCOL_KALO;
        pParam->byWayType = listen.byWay;
        pParam->fnNewLinkCB = listen.fnLegacyNewLink;
    } else {
        pParam->bMulti = listen.byListen >= 2 ? TRUE : FALSE;
        pParam->byWayType = pParam->bMulti ? 0 : listen.byWay;
        pParam->byProtocolType = pParam->bMulti ? 0 : listen.bySingleProtocol;
        pParam->fnNewLinkCB = listen.fnZepaNewLink;
        pParam->pUser = pParam->bMulti ? pSession : nullptr;
    }
    return pParam;
}

#endif
