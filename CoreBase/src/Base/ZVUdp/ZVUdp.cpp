/* One RUDP connection. Threads: the dispatcher's receive thread (ManageRecvData, keep-alive), one of
 * its send threads (SendProcess), its data-transfer thread (CallBackRecvData) and application threads
 * (SendTo, RecvFromWithTimeOut). m_csLock serialises queuing, first sends, resends and RTT samples;
 * the queues lock themselves; everything else shared is atomic. */
#include "ZVUdp.h"

#include "ComInterfaceCoreBase.h"
#include "Utils.h"
#include "ZVUDPLinkMgr.h"
#include "ZVUdpCommand.h"
#include "ZVUdpGuard.h"

#include <cstring>
#include <strings.h>
#include <time.h>

namespace Marlo {

namespace {
const int LOG_TAG_FLOW = 1;
const int LOG_TAG_FIRST = 6;
const int CLIENT_FIN_SENDS = 5;
const DWORD CLIENT_FIN_PAUSE_MS = 16;
const DWORD SEND_FULL_STEP_MS = 100;
const int SEND_BATCH = 16;
} // namespace

#define ZV_PEER m_stPeer.szAddr, (int)m_stPeer.wPort

CZVUdp::CZVUdp()
    : m_iLinkMode(0), m_bFin(FALSE), m_dwNeedSeq(0), m_dwRemoteNeedSeq(0), m_dwMaxRecvSeq(0),
      m_byVersion(ZVUDP_MAX_VERSION), m_byMaxVersion(ZVUDP_MAX_VERSION), m_wRemoteSessionId(ZVUDP_NO_SESSION),
      m_bNotifiedNew(FALSE), m_bRecvFin(FALSE), m_bRecvFinRet(FALSE), m_dwKeepLiveTick(0), m_iFatherLink(-1),
      m_iZVUDPHandle(-1), m_dwRecognizeCode(0), m_bHaveRecvInitAck(FALSE), m_bTimeout(FALSE), m_bQueued(FALSE),
      m_bFirstSend(TRUE), m_bSkipFather(FALSE), m_iAckCount(0), m_bAckTwice(FALSE), m_bAckOwed(FALSE),
      m_dwPeerMaxSeq(0xFFFFFFFFu), m_dwSackResends(0), m_dwOrderResendsTotal(0), m_dwInOrderResends(0),
      m_dwSpurious(0), m_adwRttMinUs{0xFFFFFFFFu, 0xFFFFFFFFu}, m_dwRttExcessUs8(0), m_dwRttPeriodMs(0),
      m_iRttSamplesUs(0), m_aiOvertaken{0, 0}, m_dwOvertakePeriodMs(0), m_iOrderResends(0), m_iOrderSpurious(0),
      m_iOvertakeSamples(0), m_dwSRtt(0), m_dwMdev(0), m_dwMdevMax(0), m_dwRttVar(0), m_dwRttTime(0),
      m_dwRTO(ZVUDP_INIT_RTO)
{
    memset(&m_stPeer, 0, sizeof(m_stPeer));
    memset(m_abyAck, 0, sizeof(m_abyAck));
}

CZVUdp::~CZVUdp()
{
    CoreBase_WriteTagLog(LOG_TAG_FLOW, "[%d]CZVUdp::~CZVUdp, m_iZVUDPHandle[%d]", m_iZVUDPHandle, m_iZVUDPHandle);
    Stop();
}

DWORD CZVUdp::NowMs()
{
    return (DWORD)VDL_GetTimeTick();
}

DWORD CZVUdp::NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (DWORD)((UINT64)ts.tv_sec * 1000000u + (UINT64)ts.tv_nsec / 1000u);
}

BOOL CZVUdp::Start(UINT64)
{
    int iIndex = GetIndex();
    m_oSndQueue.SetHandle(iIndex);
    m_oRecvQueue.SetHandle(iIndex);
    if (m_oSndQueue.InitQueue() != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdp::Start, m_oSndQueue InitQueue Failed, m_iZVUDPHandle[%d]",
                          iIndex, iIndex);
        Stop();
        return FALSE;
    }
    if (m_oRecvQueue.InitQueue() != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdp::Start, m_oRecvQueue InitQueue Failed, m_iZVUDPHandle[%d]",
                          iIndex, iIndex);
        Stop();
        return FALSE;
    }
    m_iZVUDPHandle = iIndex;
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                      "[%d]CZVUdp::Start, SUCC, m_iZVUDPHandle[%d], m_oSndQueue[0x%X], m_oRecvQueue[0x%X], "
                      "m_oZVSocket[0x%X]",
                      iIndex, iIndex, (unsigned)(uintptr_t)&m_oSndQueue, (unsigned)(uintptr_t)&m_oRecvQueue,
                      (unsigned)(uintptr_t)&m_oZVSocket);
    return TRUE;
}

BOOL CZVUdp::Stop()
{
    /* The socket is the dispatcher's: never closed here. */
    m_oZVSocket.SetSocket(VDL_INVALID_SOCKET);
    int iFather = m_iFatherLink.exchange(-1);
    BOOL bDel = FALSE;
    if (iFather >= 0 && m_iZVUDPHandle >= 0 && !m_bSkipFather.load()) {
        /* Never waits: the father may be stopping, holding its handle while it waits for this. */
        CRWGuard guard(iFather, TRUE);
        CZVUdpCommand* pFather = dynamic_cast<CZVUdpCommand*>(guard.Get());
        if (pFather != nullptr) {
            bDel = pFather->DeleteHandle(m_iZVUDPHandle);
        }
    }
    if (m_iZVUDPHandle >= 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CZVUdp::Stop, m_iZVUDPHandle[%d], m_iFatherLink[%d], bDelFromFather[%d], Addr[%s:%d]",
                          m_iZVUDPHandle, m_iZVUDPHandle, iFather, bDel, ZV_PEER);
    }
    m_oSndQueue.ResetQueue();
    m_oRecvQueue.ResetQueue();
    m_iZVUDPHandle = -1;
    memset(&m_stPeer, 0, sizeof(m_stPeer));
    return TRUE;
}

void CZVUdp::Setup(const ZVUDP_CONN_SETUP& stSetup)
{
    m_iLinkMode = stSetup.iLinkMode;
    m_byVersion.store(stSetup.byVersion);
    m_wRemoteSessionId.store(stSetup.wRemoteSessionId);
    m_dwRecognizeCode.store(stSetup.dwRecognizeCode);
    m_iFatherLink.store(stSetup.iFatherLink);
    m_oZVSocket.SetSocket(stSetup.hSocket);
    m_oZVSocket.SetLocalPort(stSetup.iLocalPort);
    m_stPeer = stSetup.stPeer;
    m_stPeer.szAddr[ZVUDP_ADDR_LEN - 1] = '\0';
    VDL_SOCKADDR stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    int iAf = strchr(m_stPeer.szAddr, ':') != nullptr ? 23 : 2;
    if (Utils_MakeAddr(iAf, m_stPeer.szAddr, m_stPeer.wPort, &stAddr) == 0) {
        m_oZVSocket.SetRemoteSock(&stAddr);
    }
}

void CZVUdp::SetNeedSeq(DWORD dwSeq)
{
    m_dwNeedSeq = dwSeq;
    m_dwMaxRecvSeq = dwSeq - 1;
    m_oSndQueue.UpdateNeedSeq(dwSeq);
    m_oRecvQueue.SetStartSeq(dwSeq);
}

void CZVUdp::SetSendSeq(DWORD dwSeq)
{
    m_oSndQueue.SetSendSeq(dwSeq);
    m_dwRemoteNeedSeq.store(dwSeq);
    m_dwPeerMaxSeq.store(dwSeq - 1);
}

BOOL CZVUdp::CheckAddr(const ZVUDP_SOCKADDR* pstAddr) const
{
    return pstAddr->wPort == m_stPeer.wPort && strncasecmp(pstAddr->szAddr, m_stPeer.szAddr, ZVUDP_ADDR_LEN) == 0
               ? TRUE
               : FALSE;
}

BOOL CZVUdp::CheckSameRemote(DWORD dwRecognizeCode) const
{
    if (dwRecognizeCode == m_dwRecognizeCode.load()) {
        return TRUE;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "[%d]CZVUdp::CheckSameRemote, Failed, m_iZVUDPHandle[%d], m_wRemoteSessionId[%d], "
                      "dwRecognizeCode[%u] != m_dwRecognizeCode[%u], Addr[%s:%d]",
                      m_iZVUDPHandle, m_iZVUDPHandle, (int)m_wRemoteSessionId.load(), dwRecognizeCode,
                      m_dwRecognizeCode.load(), ZV_PEER);
    return FALSE;
}

CZVUdp::ResendStats CZVUdp::GetResendStats()
{
    VDL_Guard guard(&m_csLock);
    return ResendStats{m_dwSackResends.load(),
                       m_dwOrderResendsTotal.load(),
                       m_dwInOrderResends.load(),
                       m_dwSpurious.load(),
                       ReorderUs(),
                       RttMinUs()};
}

DWORD CZVUdp::GetRTO()
{
    VDL_Guard guard(&m_csLock);
    return m_dwRTO;
}

/* ---------------------------------------------------------------- receiving */

int CZVUdp::ManageRecvData(const BYTE* pData, int iLen, const ZVUDP_PACKET_INFO& stInfo, BOOL* pbNewData,
                           int* piDataNum)
{
    *pbNewData = FALSE;
    *piDataNum = 0;
    m_dwKeepLiveTick.store(0);
    if (iLen > ZVUDP_UNIT_BUF) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdp::ManageRecvData, iDataLen[%d] < iDataLength[%d], m_iZVUDPHandle[%d], Addr[%s:%d]",
                          m_iZVUDPHandle, ZVUDP_UNIT_BUF, iLen, m_iZVUDPHandle, ZV_PEER);
        return -1;
    }
    switch (stInfo.byType) {
    case ZVUDP_S_DATA_PACKET:
        return DoData(pData, iLen, stInfo, pbNewData, piDataNum);
    case ZVUDP_S_INIT_ACK_PACKET:
        ParseInitAckData(stInfo);
        break;
    case ZVUDP_S_UNNAMED_PACKET:
        break;
    case ZVUDP_S_ACK_PACKET:
        DoAck(stInfo);
        break;
    case ZVUDP_S_FIN_PACKET:
        DoFin(stInfo);
        break;
    case ZVUDP_S_FIN_RET_PACKET:
        if (stInfo.dwCodeOrSeq == m_dwRecognizeCode.load()) {
            m_bRecvFinRet.store(TRUE);
        } else {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUdp::DoFinRet, m_iZVUDPHandle[%d], Addr[%s:%d], iRecognizeCode[%u] != "
                              "m_dwRecognizeCode[%u]",
                              m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, stInfo.dwCodeOrSeq, m_dwRecognizeCode.load());
        }
        break;
    case ZVUDP_S_HEART_PACKET:
        if (SendControl(ZVUDP_S_HEART_RET_PACKET, m_wRemoteSessionId.load()) > 0) {
            CoreBase_WriteTagLog(
                LOG_TAG_FLOW, "[%d]CZVUdp::SendHeartRet, SUCC, m_iZVUDPHandle[%d], Addr[%s:%d], m_dwRecognizeCode[%u]",
                m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, m_dwRecognizeCode.load());
        }
        break;
    case ZVUDP_S_HEART_RET_PACKET:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[%d]CZVUdp::ParseHeartRet, m_iZVUDPHandle[%d], Addr[%s:%d], m_wRemoteSessionId[%d], "
                          "m_dwRecognizeCode[%u]",
                          m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, (int)m_wRemoteSessionId.load(),
                          m_dwRecognizeCode.load());
        break;
    case ZVUDP_S_INVALID_PACKET:
        ParseInvalidData();
        break;
    default:
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdp::ProcessData, Invalid byPacketType[%d], m_iZVUDPHandle[%d], Addr[%s:%d], "
                          "m_dwRecognizeCode[%u]",
                          m_iZVUDPHandle, stInfo.byType, m_iZVUDPHandle, ZV_PEER, m_dwRecognizeCode.load());
        break;
    }
    return 0;
}

int CZVUdp::DoData(const BYTE* pData, int iLen, const ZVUDP_PACKET_INFO& stInfo, BOOL* pbNewData, int* piDataNum)
{
    /* Carried by DATA as it was when the unit was queued: no round-trip sample. */
    DoAckSeq(stInfo.dwAckSequence, FALSE, TRUE);
    const DWORD dwSeq = stInfo.dwCodeOrSeq;
    const BOOL bNewMax = ZVUdp_SeqDiff(dwSeq, m_dwMaxRecvSeq) > 0 ? TRUE : FALSE;
    if (bNewMax) {
        m_dwMaxRecvSeq = dwSeq;
    }
    const int32_t iAhead = ZVUdp_SeqDiff(dwSeq, m_dwNeedSeq);
    if (iAhead >= 0 && iAhead < ZVUDP_RECV_WINDOW) {
        ZVUDP_RECV_BLOCK* pBlock = m_oRecvQueue.GetEmptyBuffer();
        if (pBlock == nullptr) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUdp::ManageRecvData, GetEmptyBuffer Failed, m_iZVUDPHandle[%d], Addr[%s:%d]",
                              m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER);
            return -1;
        }
        memcpy(pBlock->pbyData, pData, (size_t)iLen);
        pBlock->iDataLen = iLen;
        pBlock->byPacketType = ZVUDP_S_DATA_PACKET;
        pBlock->byFragment = stInfo.byHighBits;
        pBlock->dwSequence = dwSeq;
        const DWORD dwOld = m_dwNeedSeq;
        if (m_oRecvQueue.InsertArray(pBlock, m_dwNeedSeq, iAhead == 0) != 0) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_ERR,
                "[%d]CZVUdp::DoData, InsertArray Failed, m_iZVUDPHandle[%d], Addr[%s:%d], m_dwNeedSeq[%d]",
                m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, (int)m_dwNeedSeq);
            return -1;
        }
        if (iAhead == 0) {
            m_oSndQueue.UpdateNeedSeq(m_dwNeedSeq);
            *piDataNum = (int)(m_dwNeedSeq - dwOld);
            *pbNewData = TRUE;
            /* A gap closed: the sender may have nothing left to send until it hears so, and
             * would wait a time-out for a lost answer. */
            m_bAckTwice = *piDataNum > 1 ? TRUE : m_bAckTwice;
        }
    }
    /* Units 128 or more ahead are dropped unfiled; old duplicates are only acknowledged again.
     * Every step of the highest-seen or the in-order number gets an acknowledgement of its own,
     * with the state right after that datagram: the sender reads from these steps which units had
     * not arrived. A unit that moves neither (one filed behind a gap) adds nothing to them: it is
     * answered by the batch's last acknowledgement. */
    if (bNewMax || *piDataNum > 0 || iAhead < 0) {
        QueueAck();
    } else {
        m_bAckOwed = TRUE;
    }
    return 0;
}

void CZVUdp::QueueAck()
{
    /* They leave together at the end of the dispatcher's receive batch. */
    m_bAckOwed = FALSE;
    if (m_iAckCount == ZVUDP_ACK_BATCH) {
        FlushAck();
    }
    ZVUdp_BuildAck(m_abyAck[m_iAckCount], m_byVersion.load(), m_wRemoteSessionId.load(), m_dwRecognizeCode.load(),
                   m_dwMaxRecvSeq, m_dwNeedSeq - 1);
    ++m_iAckCount;
}

void CZVUdp::FlushAck()
{
    if (m_bAckOwed) {
        QueueAck();
    }
    if (m_iAckCount == 0) {
        return;
    }
    const BYTE* apData[ZVUDP_ACK_BATCH + 1];
    int aiLen[ZVUDP_ACK_BATCH + 1];
    int iCount = m_iAckCount;
    for (int i = 0; i < iCount; ++i) {
        apData[i] = m_abyAck[i];
        aiLen[i] = ZVUDP_ACK_LEN;
    }
    if (m_bAckTwice) {
        apData[iCount] = m_abyAck[iCount - 1];
        aiLen[iCount] = ZVUDP_ACK_LEN;
        ++iCount;
    }
    m_iAckCount = 0;
    m_bAckTwice = FALSE;
    if (m_oZVSocket.SendBatch(apData, aiLen, iCount) != iCount) {
        CoreBase_WriteLog(
            ENUM_LOG_LEVEL_ERR,
            "[%d]CZVUdp::SendAck, SendData Failed, m_iZVUDPHandle[%d], Addr[%s:%d], m_dwRecognizeCode[%u]",
            m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, m_dwRecognizeCode.load());
    }
}

BOOL CZVUdp::DoAckSeq(DWORD dwAckSequence, BOOL bFromAck, BOOL bSendNew)
{
    /* An acknowledgement held back by a gap says when the gap closed, not when the unit arrived. */
    if (ZVUdp_SeqDiff(m_dwPeerMaxSeq.load(), dwAckSequence) <= 0) {
        UpdateRTT(dwAckSequence);
    }
    DWORD dwRemote = m_dwRemoteNeedSeq.load();
    if (ZVUdp_SeqDiff(dwAckSequence, dwRemote) < 0) {
        return FALSE;
    }
    if (bFromAck) {
        LearnFromInOrder(dwAckSequence);
    }
    m_dwRemoteNeedSeq.store(dwAckSequence + 1);
    m_oSndQueue.UpdateWindow(dwAckSequence);
    /* The window moved: what waits for it may leave now, not at the next send pass. */
    m_hSendSem.Post();
    if (bSendNew) {
        SendDataToSocket();
    }
    return TRUE;
}

void CZVUdp::LearnFromInOrder(DWORD dwAckSequence)
{
    VDL_Guard guard(&m_csLock);
    const DWORD dwNowUs = NowUs();
    const DWORD dwNowMs = NowMs();
    const DWORD dwPeerMax = m_dwPeerMaxSeq.load();
    ZVUDP_SEND_BLOCK* pBlock;
    int iNamed = 0;
    m_oSndQueue.ResetResendBlock();
    while ((pBlock = m_oSndQueue.GetResendBlock()) != nullptr && ZVUdp_SeqDiff(pBlock->dwSequence, dwPeerMax) <= 0) {
        iNamed += pBlock->bySacked ? 1 : 0;
    }
    /* Units now in order that no ACK named arrived after the named ones above them: how far
     * datagrams overtake one another on this path. The first of them has just arrived: a late
     * round trip, which the reordering allowance must cover as well as the early ones named. */
    int iOvertaken = 0;
    bool bFirst = true;
    bool bRepair = false; /* a resend filled the gap: what lay above it waited for that, not late */
    m_oSndQueue.ResetResendBlock();
    while ((pBlock = m_oSndQueue.GetResendBlock()) != nullptr &&
           ZVUdp_SeqDiff(pBlock->dwSequence, dwAckSequence) <= 0) {
        if (pBlock->bySacked) {
            --iNamed;
        } else if (pBlock->bySendCount == 1) {
            iOvertaken = iNamed > iOvertaken ? iNamed : iOvertaken;
            if (bFirst) {
                RttSampleUs(dwNowUs - pBlock->dwLastSendUs, dwNowMs);
            }
        } else {
            bRepair = bRepair || bFirst;
            CheckSpurious(pBlock, dwNowUs);
        }
        bFirst = false;
    }
    if (!bRepair) {
        SeeOvertaken(iOvertaken, dwNowMs);
    }
}

void CZVUdp::DoAck(const ZVUDP_PACKET_INFO& stInfo)
{
    if (stInfo.dwCodeOrSeq != m_dwRecognizeCode.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdp::DoAck, m_iZVUDPHandle[%d], Addr[%s:%d], iRecognizeCode[%u] != "
                          "m_dwRecognizeCode[%u], dwSequence[0x%X]",
                          m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, stInfo.dwCodeOrSeq, m_dwRecognizeCode.load(),
                          stInfo.dwAckSequence);
        return;
    }
    UpdateRTT(stInfo.dwMaxSequence);
    if (ZVUdp_SeqDiff(stInfo.dwMaxSequence, m_dwPeerMaxSeq.load()) > 0) {
        m_dwPeerMaxSeq.store(stInfo.dwMaxSequence);
    }
    const BOOL bMoved = DoAckSeq(stInfo.dwAckSequence, TRUE, FALSE);
    /* Holes first: they hold the peer's window, new units only add to it. */
    if (ZVUdp_SeqDiff(stInfo.dwMaxSequence, stInfo.dwAckSequence) > 0) {
        SackResend(stInfo.dwMaxSequence);
    }
    if (ZVUdp_SeqDiff(stInfo.dwMaxSequence, stInfo.dwAckSequence) >= ZVUDP_FAST_RESEND_BEYOND) {
        FastResend(stInfo.dwAckSequence);
    }
    if (bMoved) {
        SendDataToSocket();
    }
}

/* Loss inference from the highest-seen numbers. The peer answers DATA with the highest sequence it
 * has seen, so an ACK naming M says M is held, and M arrived before every unit below it that was not
 * yet held then. For a unit P not named, let S be the lowest named unit above P: when S arrived, P
 * had not (else P would have been the highest seen and named, or S would not be the lowest). P is
 * lost when S left at least the reordering allowance after P's last send (time), or when more named
 * units above P arrived after it was due than datagrams have lately been seen to overtake one
 * (order, for units that left together). Otherwise it may still be on its way and the in-order
 * point decides. A named unit is trusted only once ACKs reordered on the way back had the allowance
 * to arrive: a late ACK naming a unit between P and S would move S down. A lost ACK hides one named
 * unit and may cost one needless resend, which the peer drops as a duplicate. */
void CZVUdp::SackResend(DWORD dwMaxSequence)
{
    VDL_Guard guard(&m_csLock);
    if (m_bFin.load() || m_bRecvFin.load()) {
        return;
    }
    const DWORD dwNowUs = NowUs();
    const DWORD dwNowMs = NowMs();
    ZVUDP_SEND_BLOCK* pBlock;
    m_oSndQueue.ResetResendBlock();
    while ((pBlock = m_oSndQueue.GetResendBlock()) != nullptr &&
           ZVUdp_SeqDiff(pBlock->dwSequence, dwMaxSequence) <= 0) {
        if (pBlock->dwSequence == dwMaxSequence && !pBlock->bySacked) {
            pBlock->bySacked = 1;
            pBlock->dwSackUs = dwNowUs;
            if (pBlock->bySendCount == 1) {
                RttSampleUs(dwNowUs - pBlock->dwLastSendUs, dwNowMs);
            } else {
                CheckSpurious(pBlock, dwNowUs);
            }
        }
    }
    const int32_t iReorderUs = (int32_t)ReorderUs();
    const int iOvertake = OvertakeLimit();
    const DWORD dwPeerMax = m_dwPeerMaxSeq.load();
    struct Waiting {
        ZVUDP_SEND_BLOCK* pBlock;
        int iNamedBefore; /* trusted named units met before it */
        bool bTimeDone;   /* its lowest named unit above was met */
        bool bLost;
    };
    Waiting aWait[ZVUDP_RECV_WINDOW];
    int iWait = 0;
    int iNamed = 0;
    m_oSndQueue.ResetResendBlock();
    while ((pBlock = m_oSndQueue.GetResendBlock()) != nullptr && ZVUdp_SeqDiff(pBlock->dwSequence, dwPeerMax) <= 0) {
        if (!pBlock->bySacked) {
            if (iWait < ZVUDP_RECV_WINDOW && pBlock->bySendCount + 1 < ZVUDP_MAX_SEND_COUNT) {
                aWait[iWait++] = Waiting{pBlock, iNamed, false, false};
            }
            continue;
        }
        const bool bTrusted = ZVUdp_SeqDiff(dwNowUs, pBlock->dwSackUs) >= iReorderUs;
        for (int i = iWait - 1; i >= 0 && !aWait[i].bTimeDone; --i) {
            aWait[i].bTimeDone = true;
            aWait[i].bLost =
                bTrusted && ZVUdp_SeqDiff(pBlock->dwLastSendUs, aWait[i].pBlock->dwLastSendUs) >= iReorderUs;
        }
        iNamed += bTrusted ? 1 : 0;
    }
    const BYTE* apData[SEND_BATCH];
    int aiLen[SEND_BATCH];
    int iCount = 0;
    int iResent = 0;
    for (int i = 0; i < iWait; ++i) {
        ZVUDP_SEND_BLOCK* pLost = aWait[i].pBlock;
        /* Order speaks only of a first copy: every unit above it left after it, while those above
         * a resent one mostly left before the resend. */
        const bool bByOrder = pLost->bySendCount == 1 && iNamed - aWait[i].iNamedBefore > iOvertake;
        if (!aWait[i].bLost && !bByOrder) {
            continue;
        }
        ++pLost->bySendCount;
        pLost->dwLastSendTime = dwNowMs;
        pLost->dwLastSendUs = dwNowUs;
        pLost->byByOrder = aWait[i].bLost ? 0 : 1;
        m_iOrderResends += pLost->byByOrder;
        m_dwOrderResendsTotal.fetch_add(pLost->byByOrder);
        apData[iCount] = pLost->pbyData;
        aiLen[iCount] = pLost->iDataLen;
        if (++iCount == SEND_BATCH) {
            iResent += m_oZVSocket.SendBatch(apData, aiLen, iCount);
            iCount = 0;
        }
    }
    if (iCount > 0) {
        iResent += m_oZVSocket.SendBatch(apData, aiLen, iCount);
    }
    if (iResent > 0) {
        m_dwSackResends.fetch_add((DWORD)iResent);
    }
}

void CZVUdp::SeeOvertaken(int iNamedAbove, DWORD dwNowMs)
{
    if (ZVUdp_SeqDiff(dwNowMs, m_dwOvertakePeriodMs) >= ZVUDP_RTT_PERIOD_MS || m_dwOvertakePeriodMs == 0) {
        m_aiOvertaken[1] = m_aiOvertaken[0];
        m_aiOvertaken[0] = 0;
        m_dwOvertakePeriodMs = dwNowMs == 0 ? 1 : dwNowMs;
    }
    m_aiOvertaken[0] = iNamedAbove > m_aiOvertaken[0] ? iNamedAbove : m_aiOvertaken[0];
    ++m_iOvertakeSamples;
}

int CZVUdp::OvertakeLimit() const
{
    /* Order proves nothing until the path was seen to keep or break it; then twice the most seen
     * (a fresh connection's first units overtake one another less than later ones do), and at
     * least as many as TCP's duplicate acknowledgements. */
    if (m_iOvertakeSamples < ZVUDP_OVERTAKE_SAMPLES) {
        return ZVUDP_RECV_WINDOW;
    }
    const int iSeen = m_aiOvertaken[0] > m_aiOvertaken[1] ? m_aiOvertaken[0] : m_aiOvertaken[1];
    const int iLimit = 2 * iSeen + ZVUDP_OVERTAKE_MIN;
    return iLimit < ZVUDP_RECV_WINDOW ? iLimit : ZVUDP_RECV_WINDOW;
}

void CZVUdp::RttSampleUs(DWORD dwUs, DWORD dwNowMs)
{
    if (ZVUdp_SeqDiff(dwNowMs, m_dwRttPeriodMs) >= ZVUDP_RTT_PERIOD_MS || m_iRttSamplesUs == 0) {
        m_adwRttMinUs[1] = m_adwRttMinUs[0];
        m_adwRttMinUs[0] = 0xFFFFFFFFu;
        m_dwRttPeriodMs = dwNowMs;
    }
    m_adwRttMinUs[0] = dwUs < m_adwRttMinUs[0] ? dwUs : m_adwRttMinUs[0];
    /* The mean excess moves by an eighth of each sample's, so a stale sample (an answer that came
     * late because the first one was lost) moves it little. */
    const int32_t iExcess = (int32_t)(dwUs - RttMinUs());
    m_dwRttExcessUs8 += (DWORD)(iExcess - (int32_t)(m_dwRttExcessUs8 / 8));
    ++m_iRttSamplesUs;
}

DWORD CZVUdp::RttMinUs() const
{
    if (m_iRttSamplesUs == 0) {
        return 0;
    }
    return m_adwRttMinUs[0] < m_adwRttMinUs[1] ? m_adwRttMinUs[0] : m_adwRttMinUs[1];
}

DWORD CZVUdp::ReorderUs() const
{
    /* Round trips spread over [least, least + 2 x mean excess] for a jitter spread evenly: that
     * width bounds how far a datagram falls behind one sent after it (both ways' jitter and the
     * hosts' scheduling delays included). */
    if (m_iRttSamplesUs < 8) {
        return ZVUDP_REORDER_INIT_US;
    }
    const DWORD dwSpread = m_dwRttExcessUs8 / 4;
    const DWORD dwCap = ZVUDP_MAX_RTO * 1000u;
    return dwSpread < ZVUDP_REORDER_MIN_US ? ZVUDP_REORDER_MIN_US : (dwSpread > dwCap ? dwCap : dwSpread);
}

void CZVUdp::CheckSpurious(const ZVUDP_SEND_BLOCK* pBlock, DWORD dwNowUs)
{
    /* The answer to a resend comes a round trip after it at the earliest: one much sooner answers
     * the earlier copy, which had arrived after all. */
    const DWORD dwMin = RttMinUs();
    if (pBlock->bySendCount > 1 && dwMin > 0 && dwNowUs - pBlock->dwLastSendUs < dwMin / 2) {
        m_dwSpurious.fetch_add(1);
        m_iOrderSpurious += pBlock->byByOrder;
    }
    /* When most resends for order prove needless the path reorders more than was seen: twice
     * the margin (as a duplicate report widens TCP's reordering window). Lost ACKs alone make
     * about as many needless as needed ones. */
    if (m_iOrderSpurious >= ZVUDP_OVERTAKE_MIN && m_iOrderSpurious * 4 > m_iOrderResends * 3) {
        const int iWider = OvertakeLimit() * 2;
        m_aiOvertaken[0] = iWider < ZVUDP_RECV_WINDOW ? iWider : ZVUDP_RECV_WINDOW;
        m_iOrderSpurious = 0;
        m_iOrderResends = 0;
    }
}

void CZVUdp::FastResend(DWORD dwAckSequence)
{
    VDL_Guard guard(&m_csLock);
    if (m_bFin.load() || m_bRecvFin.load()) {
        return;
    }
    m_oSndQueue.ResetResendBlock();
    ZVUDP_SEND_BLOCK* pBlock = m_oSndQueue.GetResendBlock();
    if (pBlock == nullptr || pBlock->dwSequence != dwAckSequence + 1) {
        return;
    }
    const DWORD dwNow = NowMs();
    const DWORD dwNowUs = NowUs();
    /* A unit sent once goes again at such evidence once datagrams reordered on the way had time to
     * arrive; a resent one only a round trip (and a little) after it last left, since acknowledgements
     * sent before it arrived prove nothing. Each further resend waits twice as long. */
    if (pBlock->bySendCount > 1) {
        const int32_t iGap = BackedOff(ResendGapMs(), pBlock->bySendCount - 1);
        if (ZVUdp_SeqDiff(dwNow, pBlock->dwLastSendTime) < iGap) {
            return;
        }
    } else {
        const int32_t iGapUs =
            m_iRttSamplesUs < 8 ? ZVUDP_FAST_RESEND_REORDER_MS * 1000 : (int32_t)(RttMinUs() + ReorderUs() * 3 / 2);
        if (ZVUdp_SeqDiff(dwNowUs, pBlock->dwLastSendUs) < iGapUs) {
            return;
        }
    }
    if (pBlock->bySendCount + 1 >= ZVUDP_MAX_SEND_COUNT) {
        return;
    }
    ++pBlock->bySendCount;
    pBlock->dwLastSendTime = dwNow;
    pBlock->dwLastSendUs = dwNowUs;
    if (m_oZVSocket.SendData(pBlock->pbyData, pBlock->iDataLen) == pBlock->iDataLen) {
        m_dwInOrderResends.fetch_add(1);
    }
}

int32_t CZVUdp::BackedOff(int32_t iBase, int iSendCount)
{
    /* Each further resend of a unit waits twice as long, up to the longest time-out: a peer that
     * stops answering for a while is given seconds, not a burst of sends, before the last one. */
    int32_t iWait = iBase < 1 ? 1 : iBase;
    for (int i = 1; i < iSendCount && iWait < ZVUDP_MAX_RTO; ++i) {
        iWait *= 2;
    }
    return iWait > ZVUDP_MAX_RTO && iBase <= ZVUDP_MAX_RTO ? ZVUDP_MAX_RTO : iWait;
}

int32_t CZVUdp::ResendGapMs() const
{
    if (m_dwSRtt == 0) {
        return (int32_t)m_dwRTO;
    }
    /* A round trip and twice its mean deviation (m_dwSRtt holds 8 times the mean, m_dwMdev 4 times
     * the deviation). */
    return (int32_t)(m_dwSRtt / 8 + m_dwMdev / 2) + ZVUDP_FAST_RESEND_SLACK_MS;
}

void CZVUdp::UpdateRTT(DWORD dwSequence)
{
    VDL_Guard guard(&m_csLock);
    if (!guard.IsLocked()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdp::UpdateRTT, Lock m_csLock Failed, m_iZVUDPHandle[%d], Addr[%s:%d]",
                          m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER);
        return;
    }
    ZVUDP_SEND_BLOCK* pBlock = m_oSndQueue.getBlockBySeq(dwSequence);
    /* A resent unit's answer may be to any of its sends: it measures nothing. */
    if (pBlock == nullptr || pBlock->byRttDone || pBlock->bySendCount > 1) {
        return;
    }
    pBlock->byRttDone = 1;
    const DWORD dwNow = NowMs();
    int32_t m = ZVUdp_SeqDiff(dwNow, pBlock->dwFirstSendTime);
    if (m < 1) {
        m = 1;
    }
    if (m >= ZVUDP_MAX_RTO) {
        return;
    }
    if (m_dwSRtt == 0) {
        m_dwSRtt = (DWORD)m * 8;
        m_dwMdev = (DWORD)m * 2;
        m_dwMdevMax = m_dwRttVar = m_dwMdev > ZVUDP_MIN_RTTVAR ? m_dwMdev : ZVUDP_MIN_RTTVAR;
        m_dwRttTime = dwNow;
    } else {
        int32_t e = m - (int32_t)(m_dwSRtt / 8);
        m_dwSRtt += (DWORD)e;
        if (e < 0) {
            e = -e - (int32_t)(m_dwMdev / 4);
            if (e > 0) {
                e >>= 3;
            }
        } else {
            e = e - (int32_t)(m_dwMdev / 4);
        }
        m_dwMdev += (DWORD)e;
        if (m_dwMdev > m_dwMdevMax) {
            m_dwMdevMax = m_dwMdev;
            if (m_dwMdevMax > m_dwRttVar) {
                m_dwRttVar = m_dwMdevMax;
            }
        }
    }
    if (ZVUdp_SeqDiff(dwNow, m_dwRttTime) > (int32_t)(m_dwSRtt / 8)) {
        if (m_dwMdevMax < m_dwRttVar) {
            m_dwRttVar -= (m_dwRttVar - m_dwMdevMax) / 4;
        }
        m_dwRttTime = dwNow;
        m_dwMdevMax = ZVUDP_MIN_RTTVAR;
    }
    if (m_dwSRtt > 3200) {
        m_dwSRtt = 3200;
    }
    m_dwRTO = m_dwSRtt / 8 + m_dwRttVar;
    if (m_dwRTO > ZVUDP_MAX_RTO) {
        m_dwRTO = ZVUDP_MAX_RTO;
    }
}

int CZVUdp::SendControl(BYTE byType, WORD wSessionId)
{
    BYTE abyPacket[ZVUDP_HEAD_LEN];
    ZVUdp_BuildControl(abyPacket, byType, m_byVersion.load(), wSessionId, m_dwRecognizeCode.load());
    return m_oZVSocket.SendData(abyPacket, ZVUDP_HEAD_LEN);
}

void CZVUdp::DoFin(const ZVUDP_PACKET_INFO& stInfo)
{
    if (stInfo.dwCodeOrSeq != m_dwRecognizeCode.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdp::DoFin, m_iZVUDPHandle[%d], Addr[%s:%d], iRecognizeCode[%u] != "
                          "m_dwRecognizeCode[%u], dwSequence[0x%X]",
                          m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, stInfo.dwCodeOrSeq, m_dwRecognizeCode.load(),
                          stInfo.dwCodeOrSeq);
        return;
    }
    if (m_bRecvFin.exchange(TRUE)) {
        return;
    }
    WORD wSession = m_wRemoteSessionId.exchange(ZVUDP_NO_SESSION);
    if (SendControl(ZVUDP_S_FIN_RET_PACKET, wSession) == ZVUDP_HEAD_LEN) {
        CoreBase_WriteTagLog(LOG_TAG_FLOW,
                             "[%d]CZVUdp::SendFinRet, SUCC, m_iZVUDPHandle[%d], Addr[%s:%d], m_dwRecognizeCode[%u]",
                             m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, m_dwRecognizeCode.load());
    }
}

void CZVUdp::ParseInitAckData(const ZVUDP_PACKET_INFO& stInfo)
{
    if (stInfo.dwCodeOrSeq != m_dwRecognizeCode.load()) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdp::ParseInitAckData, m_iZVUDPHandle[%d], Addr[%s:%d], m_dwRecognizeCode[%u] != "
                          "dwRecognizeCode[%u]",
                          m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, m_dwRecognizeCode.load(), stInfo.dwCodeOrSeq);
        return;
    }
    if (m_bHaveRecvInitAck.load()) {
        return; /* a repeated answer changes nothing */
    }
    /* A version without a DATA header size is taken as the highest one there is. */
    BYTE byVersion = stInfo.byHighBits > ZVUDP_MAX_VERSION ? ZVUDP_MAX_VERSION : stInfo.byHighBits;
    m_byVersion.store(byVersion);
    m_wRemoteSessionId.store(stInfo.wSrcSessionId);
    m_bHaveRecvInitAck.store(TRUE);
    m_hSem.Post();
}

void CZVUdp::ParseInvalidData()
{
    CoreBase_WriteLog(
        ENUM_LOG_LEVEL_ERR,
        "[%d]CZVUdp::ParseInvalidData, m_iZVUDPHandle[%d], m_wRemoteSessionId[%d], m_dwRecognizeCode[%u], "
        "Addr[%s:%d]",
        m_iZVUDPHandle, m_iZVUDPHandle, (int)m_wRemoteSessionId.load(), m_dwRecognizeCode.load(), ZV_PEER);
    m_wRemoteSessionId.store(ZVUDP_NO_SESSION);
    m_bRecvFin.store(TRUE);
    m_bRecvFinRet.store(TRUE);
}

/* ---------------------------------------------------------------- sending */

int CZVUdp::SendTo(const BYTE* pBuf, int iBufLen, const ZVUDP_SOCKADDR*, int nTimeOut)
{
    if (pBuf == nullptr || iBufLen <= 0 || iBufLen > ZVUDP_MAX_MESSAGE) {
        /* The receiver delivers at most 8192 bytes: a longer message would block the connection. */
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CZVUdp::SendTo, Failed, m_iZVUDPHandle[%d], iRet[%d], Addr[%s:%d]",
                          m_iZVUDPHandle, m_iZVUDPHandle, ZVUDP_PARAM_ERROR, ZV_PEER);
        return -1;
    }
    if (m_bFirstSend.exchange(FALSE)) {
        CoreBase_WriteTagLog(
            LOG_TAG_FIRST,
            "[%d]CZVUdp::SendTo, Send First Pack, m_iZVUDPHandle[%d], m_wRemoteSessionId[%d], Addr[%s:%d]",
            m_iZVUDPHandle, m_iZVUDPHandle, (int)m_wRemoteSessionId.load(), ZV_PEER);
    }
    /* the time-out counts real time: the semaphore may hold posts of earlier acknowledgements, so a
     * wake-up says nothing about how long was waited */
    const UINT64 qwStart = VDL_GetTimeTick();
    bool bWaited = false;
    for (;;) {
        int iRet;
        {
            VDL_Guard guard(&m_csLock);
            WORD wRemote = m_wRemoteSessionId.load();
            if (wRemote == ZVUDP_NO_SESSION || m_bFin.load()) {
                CoreBase_WriteLog(
                    ENUM_LOG_LEVEL_ERR,
                    "[%d]CZVUdp::SendData, Remote Link Closed, m_wRemoteSessionId[%d], m_iZVUDPHandle[%d], "
                    "Addr[%s:%d]",
                    m_iZVUDPHandle, (int)wRemote, m_iZVUDPHandle, ZV_PEER);
                return -1;
            }
            iRet = m_oSndQueue.InsertDataToSendList(pBuf, iBufLen, wRemote, (WORD)m_iZVUDPHandle, m_byVersion.load(),
                                                    m_dwRecognizeCode.load());
        }
        if (iRet == 0) {
            break;
        }
        if (iRet != ZVUDP_NOENOUGH_BUF) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUdp::SendTo, Failed, m_iZVUDPHandle[%d], iRet[%d], Addr[%s:%d]", m_iZVUDPHandle,
                              m_iZVUDPHandle, iRet, ZV_PEER);
            return -1;
        }
        if (!bWaited) {
            CoreBase_WriteTagLog(
                LOG_TAG_FIRST, "[%d]CZVUdp::SendTo, ZVUDP_NOENOUGH_BUF, m_iZVUDPHandle[%d], nTimeOut[%d], Addr[%s:%d]",
                m_iZVUDPHandle, m_iZVUDPHandle, nTimeOut, ZV_PEER);
            bWaited = true;
        }
        if (VDL_GetTimeTick() - qwStart >= (UINT64)(DWORD)nTimeOut) {
            return -1;
        }
        /* Woken early when acknowledgements free units; never longer than one step. */
        m_hSendSem.TimedWait(SEND_FULL_STEP_MS);
    }
    SendDataToSocket();
    return iBufLen;
}

void CZVUdp::SendDataToSocket()
{
    VDL_Guard guard(&m_csLock);
    if (m_bFin.load() || m_bRecvFin.load()) {
        return;
    }
    /* Units leave in batches of one system call. Blocks stay valid while m_csLock is held: only
     * queuing under it reuses blocks that acknowledgements freed. */
    const BYTE* apData[SEND_BATCH];
    int aiLen[SEND_BATCH];
    DWORD adwSeq[SEND_BATCH];
    int iCount;
    do {
        iCount = 0;
        const DWORD dwNow = NowMs();
        const DWORD dwNowUs = NowUs();
        while (iCount < SEND_BATCH) {
            ZVUDP_SEND_BLOCK* pBlock = m_oSndQueue.getSendBlock();
            if (pBlock == nullptr || ZVUdp_SeqDiff(pBlock->dwSequence, m_dwRemoteNeedSeq.load()) > ZVUDP_SEND_WINDOW) {
                break;
            }
            pBlock->dwLastSendTime = dwNow;
            pBlock->dwLastSendUs = dwNowUs;
            if (pBlock->bySendCount == 0) {
                pBlock->dwFirstSendTime = dwNow;
            }
            ++pBlock->bySendCount;
            apData[iCount] = pBlock->pbyData;
            aiLen[iCount] = pBlock->iDataLen;
            adwSeq[iCount] = pBlock->dwSequence;
            ++iCount;
            m_oSndQueue.NextCur(); /* sent once as far as the resend is concerned */
        }
        if (iCount == 0) {
            return;
        }
        int iSent = m_oZVSocket.SendBatch(apData, aiLen, iCount);
        if (iSent != iCount) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUdp::SendDataToSocket, SendData Failed, m_iZVUDPHandle[%d], Addr[%s:%d], "
                              "iDataLen[%d], dwSequence[0x%X]",
                              m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, aiLen[iSent], adwSeq[iSent]);
            return; /* the resend takes what did not leave */
        }
    } while (iCount == SEND_BATCH);
}

void CZVUdp::GiveUp(DWORD dwSequence, int iSendCount)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                      "[%d]CZVUdp::ResendData, UpdateWindow, bySendCount[%d] , m_iZVUDPHandle[%d], "
                      "m_wRemoteSessionId[%d], Addr[%s:%d]",
                      m_iZVUDPHandle, iSendCount, m_iZVUDPHandle, (int)m_wRemoteSessionId.load(), ZV_PEER);
    (void)dwSequence;
    /* The peer never received it: the stream has a gap, so the connection ends and is reported. */
    m_bFin.store(TRUE);
    m_bTimeout.store(TRUE);
}

DWORD CZVUdp::ResendData()
{
    if (m_bRecvFin.load() || m_bFin.load()) {
        return ZVUDP_RESEND_IDLE;
    }
    VDL_Guard guard(&m_csLock);
    m_oSndQueue.ResetResendBlock();
    ZVUDP_SEND_BLOCK* pBlock = m_oSndQueue.GetResendBlock();
    if (pBlock == nullptr) {
        return ZVUDP_RESEND_IDLE;
    }
    const DWORD dwNow = NowMs();
    /* A unit the peer has proved missing (it holds later ones) waits a round trip, not the time-out. */
    const BOOL bProvedLost = ZVUdp_SeqDiff(m_dwPeerMaxSeq.load(), pBlock->dwSequence) >= ZVUDP_FAST_RESEND_BEYOND - 1;
    const int32_t iWait = BackedOff(bProvedLost ? ResendGapMs() : (int32_t)m_dwRTO, pBlock->bySendCount);
    const int32_t iWaited = ZVUdp_SeqDiff(dwNow, pBlock->dwLastSendTime);
    if (iWaited < iWait) {
        return (DWORD)(iWait - iWaited);
    }
    if (pBlock->bySendCount + 1 >= ZVUDP_MAX_SEND_COUNT) {
        GiveUp(pBlock->dwSequence, pBlock->bySendCount + 1);
        return ZVUDP_RESEND_IDLE;
    }
    ++pBlock->bySendCount;
    pBlock->dwLastSendTime = dwNow;
    pBlock->dwLastSendUs = NowUs();
    if (m_oZVSocket.SendData(pBlock->pbyData, pBlock->iDataLen) != pBlock->iDataLen) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdp::ResendData, SendData Failed, m_iZVUDPHandle[%d], Addr[%s:%d], iDataLen[%d], "
                          "dwSequence[0x%X]",
                          m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, pBlock->iDataLen, pBlock->dwSequence);
        return (DWORD)iWait;
    }
    m_dwInOrderResends.fetch_add(1);
    CoreBase_WriteTagLog(LOG_TAG_FLOW,
                         "[%d]CZVUdp::ResendData, SendData SUCC, m_iZVUDPHandle[%d], Addr[%s:%d], iDataLen[%d], "
                         "dwSequence[0x%X]",
                         m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, pBlock->iDataLen, pBlock->dwSequence);
    return (DWORD)iWait;
}

DWORD CZVUdp::SendProcess()
{
    DWORD dwNext = ResendData();
    SendDataToSocket();
    return dwNext;
}

/* ---------------------------------------------------------------- delivery */

void CZVUdp::CallBackLinkClose(int iHandle, ZVUDP_RECV_CB fnRecvCB, void* pUser)
{
    if (fnRecvCB == nullptr) {
        return;
    }
    CoreBase_WriteTagLog(LOG_TAG_FLOW, "[%d]CZVUdp::CallBackLinkClose, iZVUDPHandle[%d]", iHandle, iHandle);
    ZVUDP_RECV_DATA stData;
    memset(&stData, 0, sizeof(stData));
    stData.dwStatus = ENUM_ZVUDP_RECV_CLOSE;
    stData.enumDataType = ENUM_ZVUDP_DATA_RUDP;
    stData.iZVUDPHandle = iHandle;
    fnRecvCB(pUser, &stData);
}

void CZVUdp::CallBackRecvData(BYTE* pBuf, int iBufSize, int iHandle, ZVUDP_RECV_CB fnRecvCB, void* pUser)
{
    if (fnRecvCB == nullptr) {
        return;
    }
    for (;;) {
        int iLen = m_oRecvQueue.ReadPacket(pBuf, iBufSize);
        if (iLen < 0) {
            continue; /* a malformed message was dropped: the next one may be whole */
        }
        if (iLen == 0) {
            return;
        }
        if (m_bFin.load()) {
            return;
        }
        ZVUDP_RECV_DATA stData;
        memset(&stData, 0, sizeof(stData));
        stData.dwStatus = m_bNotifiedNew ? ENUM_ZVUDP_RECV_DATA : ENUM_ZVUDP_RECV_FIRST;
        m_bNotifiedNew = TRUE;
        stData.enumDataType = ENUM_ZVUDP_DATA_RUDP;
        stData.iZVUDPHandle = iHandle;
        memcpy(stData.szAddr, m_stPeer.szAddr, ZVUDP_ADDR_LEN);
        stData.wPort = m_stPeer.wPort;
        stData.pData = pBuf;
        stData.dwDataLen = (DWORD)iLen;
        fnRecvCB(pUser, &stData);
    }
}

int CZVUdp::RecvFromWithTimeOut(BYTE* pBuf, int iBufSize, ZVUDP_SOCKADDR* pstAddr, int nTimeOut)
{
    if (pstAddr != nullptr) {
        *pstAddr = m_stPeer;
    }
    int iLen;
    while ((iLen = m_oRecvQueue.ReadPacket(pBuf, iBufSize)) < 0) {
    }
    if (iLen > 0) {
        return iLen;
    }
    if (m_hSem.TimedWait((DWORD)(nTimeOut < 0 ? 0 : nTimeOut)) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdp::RecvFromWithTimeOut, CondTimeWait Failed, m_iZVUDPHandle[%d], dwTimeOut[%d], "
                          "Addr[%s:%d]",
                          m_iZVUDPHandle, m_iZVUDPHandle, nTimeOut, ZV_PEER);
        return 0;
    }
    while ((iLen = m_oRecvQueue.ReadPacket(pBuf, iBufSize)) < 0) {
    }
    return iLen;
}

/* ---------------------------------------------------------------- handshake, keep-alive, close */

int CZVUdp::SendInitData()
{
    BYTE abyInit[ZVUDP_HEAD_LEN];
    ZVUdp_BuildControl(abyInit, ZVUDP_S_INIT_PACKET, m_byMaxVersion, (WORD)m_iZVUDPHandle, m_dwRecognizeCode.load());
    int iRet = m_oZVSocket.SendData(abyInit, ZVUDP_HEAD_LEN);
    if (iRet != ZVUDP_HEAD_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdp::SendInitData, SendData Failed, m_iZVUDPHandle[%d], m_wRemoteSessionId[%d], "
                          "Addr[%s:%d]",
                          m_iZVUDPHandle, m_iZVUDPHandle, (int)m_wRemoteSessionId.load(), ZV_PEER);
    }
    return iRet;
}

int CZVUdp::SendInitAckData()
{
    if (m_byVersion.load() > m_byMaxVersion) {
        m_byVersion.store(m_byMaxVersion);
    }
    BYTE abyAck[ZVUDP_INIT_ACK_LEN];
    ZVUdp_BuildInitAck(abyAck, m_byVersion.load(), m_wRemoteSessionId.load(), m_dwRecognizeCode.load(),
                       (WORD)m_iZVUDPHandle);
    int iRet = m_oZVSocket.SendData(abyAck, ZVUDP_INIT_ACK_LEN);
    if (iRet != ZVUDP_INIT_ACK_LEN) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[%d]CZVUdp::SendInitAckData, SendData Failed, m_iZVUDPHandle[%d], m_wRemoteSessionId[%d], "
                          "Addr[%s:%d]",
                          m_iZVUDPHandle, m_iZVUDPHandle, (int)m_wRemoteSessionId.load(), ZV_PEER);
    }
    return iRet;
}

void CZVUdp::CheckDoKeepLive(DWORD dwNow)
{
    if (m_bTimeout.load()) {
        return;
    }
    if (m_dwKeepLiveTick.load() == 0) {
        m_dwKeepLiveTick.store(dwNow == 0 ? 1 : dwNow);
    }
    const DWORD dwSilence = dwNow - m_dwKeepLiveTick.load();
    if (m_iLinkMode == ENUM_ZVUDP_MODE_CLIENT) {
        if (dwSilence > ZVUdpTimers::ClientTimeoutMs()) {
            m_bTimeout.store(TRUE);
            m_bFin.store(TRUE);
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUdp::CheckDoKeepLive, Timeout, m_iZVUDPHandle[%d], Addr[%s:%d], "
                              "dwNewTimeTick[%d], m_dwKeepLiveTick[%d]",
                              m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, (int)dwNow, (int)m_dwKeepLiveTick.load());
        } else if (dwSilence > ZVUdpTimers::ClientHeartMs()) {
            if (SendControl(ZVUDP_S_HEART_PACKET, m_wRemoteSessionId.load()) == ZVUDP_HEAD_LEN) {
                CoreBase_WriteTagLog(
                    LOG_TAG_FLOW, "[%d]CZVUdp::SendHeart, SUCC, m_iZVUDPHandle[%d], Addr[%s:%d], m_dwRecognizeCode[%u]",
                    m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, m_dwRecognizeCode.load());
            }
        }
        return;
    }
    if (dwSilence > ZVUdpTimers::ServerTimeoutMs()) {
        m_bTimeout.store(TRUE);
        m_bFin.store(TRUE);
        CoreBase_WriteTagLog(LOG_TAG_FLOW,
                             "[%d]CZVUdp::ServerDoKeepAlive, Timeout, m_iZVUDPHandle[%d], Addr[%s:%d], "
                             "dwNewTimeTick[%d], m_dwKeepLiveTick[%d]",
                             m_iZVUDPHandle, m_iZVUDPHandle, ZV_PEER, (int)dwNow, (int)m_dwKeepLiveTick.load());
    }
}

int CZVUdp::SendFin()
{
    if (m_bFin.exchange(TRUE)) {
        return 0;
    }
    const WORD wRemote = m_wRemoteSessionId.load();
    const int iSends = m_iLinkMode == ENUM_ZVUDP_MODE_CLIENT ? CLIENT_FIN_SENDS : 1;
    for (int i = 0; i < iSends; ++i) {
        if (SendControl(ZVUDP_S_FIN_PACKET, wRemote) != ZVUDP_HEAD_LEN) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[%d]CZVUdp::SendFin, SendData Failed, iIndex[%d], m_iZVUDPHandle[%d], Addr[%s:%d], "
                              "m_dwRecognizeCode[%u]",
                              m_iZVUDPHandle, i, m_iZVUDPHandle, ZV_PEER, m_dwRecognizeCode.load());
            return 0;
        }
        if (iSends > 1) {
            VDL_Sleep(CLIENT_FIN_PAUSE_MS);
            if (m_bRecvFinRet.load()) {
                break;
            }
        }
    }
    return 1;
}

int CZVUdp::ShutDown(int iHow)
{
    CoreBase_WriteTagLog(LOG_TAG_FLOW, "[%d]CZVUdp::ShutDown, iHow[%d], Addr[%s:%d]", m_iZVUDPHandle, iHow, ZV_PEER);
    return m_oZVSocket.ShutDown(iHow);
}

} // namespace Marlo
