/* The stream-mode sender. Ring entries (a 28-byte storage head, then the DATA packet) lie in sequence
 * order from the start of the ring; one re-entrant lock guards the ring, its entries and the flight
 * counters, so the receive thread's ACK handling and the sender thread's resends never meet on an
 * entry. A would-block or no-buffer send leaves the packet for the thread to send again. */
#include "ZVClientStream.h"

#include "ComInterfaceCoreBase.h"
#include "ZVUdpGuard.h"
#include "ZVUdpWire.h"

#include <cerrno>
#include <cstring>

namespace Marlo {

namespace {
// Numbers outgoing packets, keeps them in a ring until the receiver has moved past them, and
// repeats those that seem lost. SendVideoData stores a packet and sends it at once if the limits
// allow. ParseAck saves the receiver's table, measures the round trip and marks missing packets;
// the thread in Run then removes what was received and sends what is due. Start comes first, then
// ConnectRemote, since ParseSynRet supplies the link number for data heads and ParseAck refuses
// ACKs before it.
const DWORD THREAD_STACK = 128 * 1024;
const DWORD THREAD_PAUSE_MS = 5;
const DWORD SYN_WAIT_MS = 300;
const DWORD RESEND_CREDIT = 5;
// An ACK that names a packet as missing adds RESEND_CREDIT, so three such ACKs (5 + 5 + 5 = 15)
// trigger a resend without waiting for the time-out.
const DWORD FAST_RESEND_CREDIT = 15;
// Lower bound for the deviation part of the resend time, in milliseconds. On a very steady link
// the time-out still stays this far above the smoothed round trip, unless m_dwMaxGoBackTime caps
// it lower.
const DWORD MIN_DEVIATION = 200;

bool IsTransient(int iErr)
{
    return iErr == EAGAIN || iErr == EWOULDBLOCK || iErr == ENOBUFS;
}
} // namespace

CZVClientStream::CZVClientStream() : m_fnSend(&VDL_SendTo)
{
    memset(m_adwACK, 0, sizeof(m_adwACK));
    memset(&m_stPeer, 0, sizeof(m_stPeer));
}

CZVClientStream::~CZVClientStream()
{
    Stop();
}

// pOut needs room for four values: bytes in use in the ring, packet bytes removed after
// acknowledgement, packet bytes sent with resends counted again, and packets refused because the
// ring was full.
int CZVClientStream::GetStatistics(DWORD* pOut)
{
    VDL_Guard guard(&m_oSendBuf);
    if (pOut != nullptr) {
        pOut[0] = m_dwRBufDataLen;
        memcpy(pOut + 1, m_adwStat + 1, 3 * sizeof(DWORD));
    }
    return 0;
}

int32_t CZVClientStream::Now()
{
    return (int32_t)(VDL_GetTimeTick());
}

// A step whose result already exists is skipped, so a call on a running stream changes nothing and
// returns 0. A failure calls Stop, which also undoes the steps that had succeeded.
int CZVClientStream::Start()
{
    if (m_SemSignal == nullptr && VDL_SemCreate(&m_SemSignal, 0) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "[0x%X]CZVClientStream::Start, VDL_SemCreate m_SemSignal Failed, syserror[%d]",
                          (unsigned)(uintptr_t)this, VDL_GetSystemLastError());
        Stop();
        return -1;
    }
    {
        VDL_Guard guard(&m_oSendBuf);
        if (m_pRSendBuf == nullptr) {
            m_pRSendBuf = static_cast<BYTE*>(CoreBase_NewArray(m_dwRBufSize));
            if (m_pRSendBuf == nullptr) {
                CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                                  "[0x%X]CZVClientStream::Start, New m_pRSendBuf Failed, m_dwRBufSize[%d]",
                                  (unsigned)(uintptr_t)this, m_dwRBufSize);
                // Stop waits for the sender thread, and that thread takes this lock, so the lock
                // is given up first.
                guard.Release();
                Stop();
                return -1;
            }
            // Kept apart from m_dwRBufSize, which the tuning methods may change while the stream
            // runs. Free space must be measured against what was really allocated.
            m_dwRBufAlloc = m_dwRBufSize;
            m_dwRBufDataLen = 0;
        }
    }
    if (m_hThread != VDL_INVALID_THREAD) {
        return 0;
    }
    // Must be cleared before the thread starts, or Run would see the flag from an earlier Stop and
    // return at once.
    m_bStop = 0;
    m_hThread = VDL_Thread_Create(&CZVClientStream::ThreadProc, this, THREAD_STACK);
    if (m_hThread == VDL_INVALID_THREAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CZVClientStream::Start, VDL_Thread_Create Failed, syserror[%d]",
                          (unsigned)(uintptr_t)this, VDL_GetSystemLastError());
        Stop();
        return -1;
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CZVClientStream::Start, SUCC", (unsigned)(uintptr_t)this);
    return 0;
}

int CZVClientStream::Stop()
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CZVClientStream::Stop", (unsigned)(uintptr_t)this);
    m_bStop = 1;
    if (m_hThread != VDL_INVALID_THREAD) {
        // The thread is joined before the ring and the semaphore are released, because Run works
        // on the ring. Stop must therefore not be called from the sender thread, which would wait
        // for itself.
        VDL_Thread_Wait(m_hThread);
        m_hThread = VDL_INVALID_THREAD;
    }
    {
        VDL_Guard guard(&m_oSendBuf);
        if (m_pRSendBuf != nullptr) {
            CoreBase_DelArray(m_pRSendBuf);
            m_pRSendBuf = nullptr;
        }
        m_dwRBufAlloc = 0;
        m_dwRBufDataLen = 0;
    }
    if (m_SemSignal != nullptr) {
        VDL_SemDestroy(&m_SemSignal);
        m_SemSignal = nullptr;
    }
    return 0;
}

void* CZVClientStream::ThreadProc(void* pParam)
{
    static_cast<CZVClientStream*>(pParam)->Run();
    return nullptr;
}

void CZVClientStream::Run()
{
    while (!m_bStop) {
        // Removal comes first: it lowers the flight counters, so the resend step can use the freed
        // window in the same round and does not walk over packets already received.
        RemoveAfterRecvSeq();
        CheckAndResendData();
        VDL_Sleep(THREAD_PAUSE_MS);
    }
}

// Returns 1 when the packet left, 0 when it should be tried later and -1 on a lasting error. The
// last case, which includes a short send, sets m_bStop: the thread ends and SendVideoData refuses
// further data.
int CZVClientStream::SendRaw(const BYTE* pData, int iLen, const char* szWhere)
{
    int iSent = m_fnSend(m_socketUDP, pData, iLen, &m_stPeer);
    if (iSent == iLen) {
        return 1;
    }
    int iErr = errno;
    if (iSent < 0 && IsTransient(iErr)) {
        return 0; /* the socket's buffer is full for now: tried again later */
    }
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CZVClientStream::%s, VDL_SendTo Failed, m_socketUDP[%d], syserror[%d]",
                      (unsigned)(uintptr_t)this, szWhere, m_socketUDP, iErr);
    m_bStop = 1;
    ZVUDP_SetLastError(8);
    return -1;
}

// Repeats the SYN until ParseSynRet sets m_bHadSendData. A zero time-out fails at once and a
// negative one waits without limit. The time is checked after each send: with nTimeOut 1000, SYNs
// go out at about 0, 300, 600, 900 and 1200 ms, and the last one ends the wait.
int CZVClientStream::ConnectRemote(WORD wLocalLink, DWORD dwRecognizeCode, int nTimeOut)
{
    m_dwRecognizeCode = dwRecognizeCode;
    CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CZVClientStream::ConnectRemote, iLocalLink[%d]",
                      (unsigned)(uintptr_t)this, wLocalLink);
    if (nTimeOut == 0 || m_SemSignal == nullptr) {
        return -1;
    }
    int32_t iBase = Now();
    while (!m_bHadSendData) {
        BYTE abySyn[ZVUDP_STREAM_SYN_LEN];
        DWORD dwWnd;
        {
            VDL_Guard guard(&m_oSendBuf);
            dwWnd = m_dwSendWndMax;
        }
        int iLen = ZVUdpStream_BuildSyn(abySyn, wLocalLink, dwRecognizeCode, dwWnd);
        if (m_fnSend(m_socketUDP, abySyn, iLen, &m_stPeer) != iLen && !IsTransient(errno)) {
            CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                              "[0x%X]CZVClientStream::SendConnect, VDL_SendTo Failed, iLocalLink[%d], dwSendLen[%d], "
                              "syserror[%d], m_socketUDP[%d]",
                              (unsigned)(uintptr_t)this, wLocalLink, iLen, VDL_GetSystemLastError(), m_socketUDP);
            // A failed SYN records the error but does not end the loop; the next round tries
            // again.
            ZVUDP_SetLastError(8);
        }
        int32_t iNow = Now();
        if (nTimeOut > 0 && iNow - iBase >= nTimeOut) {
            CoreBase_WriteLog(
                ENUM_LOG_LEVEL_DBG,
                "[0x%X]CZVClientStream::ConnectRemote, Invalid iTimeCount[%d], iTimeCountBase[%d], nTimeOut[%d]",
                (unsigned)(uintptr_t)this, iNow, iBase, nTimeOut);
            // The answer may have arrived since the loop condition was tested, so the flag is read
            // once more before giving up.
            return m_bHadSendData ? 0 : -1;
        }
        VDL_SemTimedWait(&m_SemSignal, SYN_WAIT_MS);
    }
    return 0;
}

int CZVClientStream::ParseSynRet(const BYTE* pData, int iLen)
{
    if (pData == nullptr || iLen < 8) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CZVClientStream::ParseSynRet, Invalid dwDataLength[%d]",
                          (unsigned)(uintptr_t)this, iLen);
        return -1;
    }
    if (pData[2] != ZVUDP_STREAM_SYN_RET) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CZVClientStream::ParseSynRet, Invalid pbyData[%d]",
                          (unsigned)(uintptr_t)this, pData[2]);
        return -1;
    }
    // The link number is stored before the flag is set, because the flag lets ConnectRemote return
    // and its caller start sending data that carries this number.
    m_wRemoteLink = ZVUdp_Get16(pData + 4);
    m_bHadSendData = 1;
    if (m_SemSignal != nullptr) {
        VDL_SemPost(&m_SemSignal);
    }
    return 0;
}

// Packet lengths vary, so a head may start at an address that does not suit its fields; memcpy
// avoids reading it in place. The result is a copy, and a change takes effect only through
// PutHead.
CZVClientStream::EntryHead CZVClientStream::GetHead(DWORD dwOff) const
{
    EntryHead st;
    memcpy(&st, m_pRSendBuf + dwOff, sizeof(st));
    return st;
}

void CZVClientStream::PutHead(DWORD dwOff, const EntryHead& st)
{
    memcpy(m_pRSendBuf + dwOff, &st, sizeof(st));
}

// Returns the packet length including the stream head, or 0 on refusal. A packet that was stored
// but could not be sent yet also counts as accepted, since the thread sends it later.
int CZVClientStream::SendVideoData(const BYTE* pData, DWORD dwLen)
{
    if (pData == nullptr || dwLen == 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CZVClientStream::SendVideoData, pbyData[0x%X], dwDataLength[%d]",
                          (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)pData, dwLen);
        ZVUDP_SetLastError(17);
        return 0;
    }
    if (dwLen > ZVCLIENT_MAX_PAYLOAD) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[0x%X]CZVClientStream::SendVideoData, dwDataLength[%d] > dwBufLen[%d]",
                          (unsigned)(uintptr_t)this, dwLen, (DWORD)ZVCLIENT_MAX_PAYLOAD);
        ZVUDP_SetLastError(17);
        return 0;
    }
    VDL_Guard guard(&m_oSendBuf);
    if (m_bStop || m_pRSendBuf == nullptr) {
        ZVUDP_SetLastError(8);
        return 0;
    }
    DWORD dwPacket = ZVUDP_STREAM_HEAD_LEN + dwLen;
    // The storage head needs room too: 1000 bytes of data take 1000 + ZVUDP_STREAM_HEAD_LEN + 28.
    // The refusal comes before a sequence number is used up, so the receiver sees no gap.
    if (m_dwRBufAlloc - m_dwRBufDataLen < dwPacket + sizeof(EntryHead)) {
        ++m_adwStat[3];
        ZVUDP_SetLastError(ZVCLIENT_RING_FULL);
        return 0;
    }
    ZVUdpStream_BuildDataHead(m_abyPacket, m_wRemoteLink, m_dwSequence, (WORD)dwLen);
    memcpy(m_abyPacket + ZVUDP_STREAM_HEAD_LEN, pData, dwLen);
    ++m_dwSequence;
    return PutDataToRBufEnd(m_abyPacket, dwPacket) < 0 ? 0 : (int)dwPacket;
}

int CZVClientStream::PutDataToRBufEnd(const BYTE* pPacket, DWORD dwLen)
{
    DWORD dwOff = m_dwRBufDataLen;
    EntryHead st;
    memset(&st, 0, sizeof(st));
    st.wLen = (WORD)dwLen;
    st.dwSeq = ZVUdp_Get32(pPacket + 8);
    st.dwType = ZVUDP_STREAM_DATA;
    PutHead(dwOff, st);
    memcpy(m_pRSendBuf + dwOff + sizeof(EntryHead), pPacket, dwLen);
    m_dwRBufDataLen += (DWORD)sizeof(EntryHead) + dwLen;
    // Sends at once only while few resends are outstanding and the window has room. With a window
    // of 200 and needed number 1000, packet 1199 may go now, while 1200 stays in the ring for
    // CheckAndResendData.
    if (m_dwResent < m_dwResendCountMax && ZVUdp_SeqDiff(st.dwSeq, m_dwNeedSeq) < (int32_t)m_dwSendWndMax &&
        m_dwInFlight < m_dwSendWndMax) {
        return SendEntry(dwOff);
    }
    return 0;
}

int CZVClientStream::SendEntry(DWORD dwOff)
{
    EntryHead st = GetHead(dwOff);
    BYTE* pPacket = m_pRSendBuf + dwOff + sizeof(EntryHead);
    // Marks a repeated packet. The byte is changed in the ring itself, so it stays set for later
    // repeats.
    if (st.bySendCount >= 1) {
        pPacket[3] = 1;
    }
    int iResult = SendRaw(pPacket, st.wLen, "SendData");
    // The counters move only when the packet really left. After a full socket buffer the entry
    // looks as it did before, and the next round picks it by the same rule.
    if (iResult > 0) {
        UpdateSendStatus(dwOff);
    }
    return iResult;
}

// The counters count transmissions, not packets: one sent three times adds 3 to m_dwInFlight and 2
// to m_dwResent. RemoveAfterRecvSeq takes the same amounts off again, so the two methods must
// change together.
void CZVClientStream::UpdateSendStatus(DWORD dwOff)
{
    EntryHead st = GetHead(dwOff);
    int32_t iNow = Now();
    ++m_dwInFlight;
    // The credit starts again from zero, because ACKs that came before this transmission say
    // nothing about it.
    st.dwNeedResendTime = 0;
    // Stops at 255, since wrapping to 0 would make the packet look as if it had never been sent.
    if (st.bySendCount < 0xFF) {
        ++st.bySendCount;
    }
    if (st.bySendCount > 1) {
        ++m_dwResent;
    }
    st.iLastSend = iNow;
    // The first send time survives later repeats, because UpdateRTT measures from it.
    if (st.byState == 0) {
        st.iFirstSend = iNow;
    }
    st.byState = 1;
    m_adwStat[2] += st.wLen;
    PutHead(dwOff, st);
}

int CZVClientStream::ParseAck(const BYTE* pData, int iLen)
{
    ZVUDP_STREAM_PACKET stPkt;
    if (ZVUdpStream_Parse(pData, iLen, &stPkt) != ZVUDP_STREAM_PARSE_OK || stPkt.byType != ZVUDP_STREAM_ACK) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CZVClientStream::ParseAck, Invalid dwDataLength[%d]",
                          (unsigned)(uintptr_t)this, iLen);
        return -1;
    }
    if (!m_bHadSendData) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CZVClientStream::ParseAck, Invalid m_bHadSendData[%d]",
                          (unsigned)(uintptr_t)this, m_bHadSendData.load());
        return -1;
    }
    if (stPkt.dwRecognizeCode != m_dwRecognizeCode) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG,
                          "[0x%X]CZVClientStream::ParseAck, dwRecognizeCode[%d] != m_dwRecognizeCode[%d]",
                          (unsigned)(uintptr_t)this, stPkt.dwRecognizeCode, m_dwRecognizeCode.load());
        return -1;
    }
    VDL_Guard guard(&m_oSendBuf);
    /* An ACK overtaken on the way would move the needed number back behind packets already removed:
     * none of them could then be the needed one, and with no new ACK coming the sender would stall. */
    if (stPkt.wACKCopied >= 2 && ZVUdp_SeqDiff(stPkt.adwACK[1], m_dwNeedSeq) < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CZVClientStream::ParseAck, stale dwNeedSeq[%d] < m_dwNeedSeq[%d]",
                          (unsigned)(uintptr_t)this, stPkt.adwACK[1], m_dwNeedSeq);
        return 0;
    }
    {
        // The lock order is m_oSendBuf, then m_csACK. RemoveAfterRecvSeq lets go of m_csACK before
        // it takes m_oSendBuf, and new code must not nest them the other way round, or the two
        // threads could block each other.
        VDL_Guard guardAck(&m_csACK);
        m_wACKNum = stPkt.wACKNum;
        memcpy(m_adwACK, stPkt.adwACK, sizeof(DWORD) * stPkt.wACKCopied);
    }
    if (stPkt.wACKCopied >= 1) {
        // Entry 0 of the table names the packet to be timed. Entry 1 is the next number the
        // receiver needs, and FastResend treats it and the ones after it as missing.
        UpdateRTT(stPkt.adwACK[0]);
    }
    FastResend();
    return 0;
}

// m_dwSRTT holds eight times the smoothed round trip and m_dwMDev four times the mean deviation,
// so that integer arithmetic keeps the fractions. The caller must hold m_oSendBuf. A number no
// longer in the ring changes nothing.
void CZVClientStream::UpdateRTT(DWORD dwSeq)
{
    if (m_pRSendBuf == nullptr) {
        return;
    }
    for (DWORD dwOff = 0; dwOff < m_dwRBufDataLen;) {
        EntryHead st = GetHead(dwOff);
        if (st.dwSeq == dwSeq) {
            // A packet is timed once: further ACKs for it would measure a longer and longer time.
            // Packets that FastResend marked as unfit are left out as well.
            if (st.byState == 0 || st.bySampled || st.byNoSample) {
                return;
            }
            st.bySampled = 1;
            PutHead(dwOff, st);
            int32_t iNow = Now();
            int32_t iSample = iNow - st.iFirstSend;
            DWORD m = iSample < 1 ? 1 : (DWORD)iSample;
            if (m_dwSRTT == 0) {
                // A first sample of 100 ms gives 800 here, a deviation of 200 and a time-out of
                // 100 + 200 = 300 ms.
                m_dwSRTT = m * 8;
                m_dwMDev = m * 2;
                m_dwMDevMax = m_dwRTTVar = m_dwMDev < MIN_DEVIATION ? MIN_DEVIATION : m_dwMDev;
                m_iRTTPeriod = iNow;
            } else {
                // A next sample of 180 ms gives e = 80 and m_dwSRTT 880. Less the old deviation of
                // 50, e is 30, so m_dwMDev becomes 230 and the time-out 110 + 230 = 340 ms.
                int32_t e = (int32_t)m - (int32_t)(m_dwSRTT / 8);
                m_dwSRTT = (DWORD)((int32_t)m_dwSRTT + e);
                if (e < 0) {
                    e = -e - (int32_t)(m_dwMDev / 4);
                    // A round trip that suddenly gets shorter should hardly raise the deviation.
                    // From 800 and 200, a sample of 20 ms gives 80 - 50 = 30, and only 30 / 8 = 3
                    // is added.
                    if (e > 0) {
                        e /= 8;
                    }
                } else {
                    e -= (int32_t)(m_dwMDev / 4);
                }
                m_dwMDev = (DWORD)((int32_t)m_dwMDev + e);
                if (m_dwMDev > m_dwMDevMax) {
                    m_dwMDevMax = m_dwMDev;
                    if (m_dwMDevMax > m_dwRTTVar) {
                        m_dwRTTVar = m_dwMDevMax;
                    }
                }
            }
            // After more than one smoothed round trip, the deviation in use moves a quarter of the
            // way down to the largest one seen in that period: 400 with a peak of 200 becomes 350.
            // It rises at once but falls slowly.
            if (iNow - m_iRTTPeriod > (int32_t)(m_dwSRTT / 8)) {
                if (m_dwMDevMax < m_dwRTTVar) {
                    m_dwRTTVar -= (m_dwRTTVar - m_dwMDevMax) / 4;
                }
                m_iRTTPeriod = iNow;
                m_dwMDevMax = MIN_DEVIATION;
            }
            DWORD dwRTO = m_dwSRTT / 8 + m_dwRTTVar;
            m_dwRTO = dwRTO > m_dwMaxGoBackTime ? m_dwMaxGoBackTime : dwRTO;
            return;
        }
        dwOff += (DWORD)sizeof(EntryHead) + st.wLen;
    }
}

// Copies the table so that callers can walk it without holding m_csACK. Returns -1 before the
// first ACK and for a count beyond the table, which also keeps the copy within pTable; that array
// must have ZVUDP_STREAM_ACK_MAX places.
int CZVClientStream::CopyAckTable(DWORD* pTable, DWORD* pNum)
{
    VDL_Guard guard(&m_csACK);
    *pNum = m_wACKNum;
    if (m_wACKNum < 1 || m_wACKNum > ZVUDP_STREAM_ACK_MAX) {
        return -1;
    }
    memcpy(pTable, m_adwACK, sizeof(DWORD) * m_wACKNum);
    return (int)m_wACKNum;
}

void CZVClientStream::FastResend()
{
    DWORD adwTable[ZVUDP_STREAM_ACK_MAX];
    DWORD dwNum = 0;
    int iCount = CopyAckTable(adwTable, &dwNum);
    if (iCount < 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_DBG, "[0x%X]CZVClientStream::FastResend, Invalid m_wACKNum[%d]",
                          (unsigned)(uintptr_t)this, m_wACKNum);
        return;
    }
    if (iCount < 2 || m_pRSendBuf == nullptr) {
        return;
    }
    m_dwNeedSeq = adwTable[1];
    int iNext = 1;
    // Ring and table are walked together in one pass, which relies on the missing numbers rising
    // in the same order as the ring. The caller must hold m_oSendBuf.
    for (DWORD dwOff = 0; dwOff < m_dwRBufDataLen && iNext < iCount;) {
        EntryHead st = GetHead(dwOff);
        // A packet that has not been sent cannot be missing at the receiver, so the walk ends
        // here.
        if (st.byState == 0) {
            break;
        }
        if (st.dwSeq == adwTable[iNext]) {
            st.dwNeedResendTime += RESEND_CREDIT;
            // This packet was repeated and is still missing although a later one arrived. Time
            // counted from its first send would include the loss, so it is kept out of the
            // round-trip measurement.
            if (ZVUdp_SeqDiff(m_dwNeedSeq, adwTable[0]) < 0 && st.bySendCount > 1) {
                st.byNoSample = 1;
            }
            PutHead(dwOff, st);
            ++iNext;
        }
        dwOff += (DWORD)sizeof(EntryHead) + st.wLen;
    }
}

void CZVClientStream::RemoveAfterRecvSeq()
{
    DWORD adwTable[ZVUDP_STREAM_ACK_MAX];
    DWORD dwNum = 0;
    int iCount = CopyAckTable(adwTable, &dwNum);
    if (iCount < 2) {
        return;
    }
    VDL_Guard guard(&m_oSendBuf);
    if (m_pRSendBuf == nullptr) {
        return;
    }
    DWORD dwNeed = adwTable[1];
    DWORD dwCut = 0;
    while (dwCut < m_dwRBufDataLen) {
        EntryHead st = GetHead(dwCut);
        // Packets before the needed number have arrived: with 1005 needed, 1000 to 1004 are
        // removed and 1005 stays. The signed distance keeps this right when the sequence numbers
        // wrap.
        if (ZVUdp_SeqDiff(st.dwSeq, dwNeed) >= 0) {
            break;
        }
        // Both subtractions are limited to the counter's value, since an unsigned counter going
        // below zero would become huge and close the window.
        m_dwInFlight -= st.bySendCount <= m_dwInFlight ? st.bySendCount : m_dwInFlight;
        DWORD dwResent = st.bySendCount > 1 ? st.bySendCount - 1u : 0u;
        m_dwResent -= dwResent <= m_dwResent ? dwResent : m_dwResent;
        m_adwStat[1] += st.wLen;
        dwCut += (DWORD)sizeof(EntryHead) + st.wLen;
    }
    if (dwCut == 0) {
        return;
    }
    // The rest moves to the start of the ring, because the walks over the ring begin at offset 0.
    // Source and target may overlap, hence memmove.
    memmove(m_pRSendBuf, m_pRSendBuf + dwCut, m_dwRBufDataLen - dwCut);
    memset(m_pRSendBuf + m_dwRBufDataLen - dwCut, 0, dwCut);
    m_dwRBufDataLen -= dwCut;
}

void CZVClientStream::CheckAndResendData()
{
    if (m_bResendStop) {
        return;
    }
    VDL_Guard guard(&m_oSendBuf);
    if (m_pRSendBuf == nullptr || m_dwRBufDataLen == 0) {
        return;
    }
    int32_t iNow = Now();
    DWORD dwRTO = m_dwRTO;
    for (DWORD dwOff = 0; dwOff < m_dwRBufDataLen && !m_bStop;) {
        EntryHead st = GetHead(dwOff);
        int32_t iDist = ZVUdp_SeqDiff(st.dwSeq, m_dwNeedSeq);
        bool bNeeded = iDist == 0;
        // Measured from the latest transmission, so a repeat gets a full time-out of its own
        // before the next one.
        bool bTimedOut = iNow - st.iLastSend >= (int32_t)dwRTO;
        bool bSend = false;
        // A packet sent once can go again early on credit. After that, only the packet the
        // receiver needs next is repeated, and only after a time-out, which keeps a bad link from
        // being flooded.
        if (st.bySendCount == 1) {
            bSend = st.dwNeedResendTime >= FAST_RESEND_CREDIT || (bNeeded && bTimedOut);
        } else if (st.bySendCount > 1) {
            bSend = bNeeded && bTimedOut;
        } else {
            // New packets close to the needed number go out whatever the counters say. With a
            // window of 200 and m_dwOneSendWnd 40, distance 30 passes, 90 also needs room in both
            // counters, and 100 waits.
            bSend = iDist < (int32_t)m_dwOneSendWnd ||
                    (m_dwResent < m_dwResendCountMax && iDist < (int32_t)(m_dwSendWndMax / 2) &&
                     m_dwInFlight < m_dwSendWndMax);
        }
        if (bSend && SendEntry(dwOff) == 0) {
            break; /* the socket is full: the rest waits for the next step */
        }
        dwOff += (DWORD)sizeof(EntryHead) + st.wLen;
    }
}

void CZVClientStream::SetAjustParam(DWORD dwSendWndMax, DWORD dwOneSendWnd, DWORD dwResendCountMax,
                                    DWORD dwMaxGoBackTime)
{
    VDL_Guard guard(&m_oSendBuf);
    m_dwSendWndMax = dwSendWndMax;
    m_dwOneSendWnd = dwOneSendWnd;
    m_dwResendCountMax = dwResendCountMax;
    m_dwMaxGoBackTime = dwMaxGoBackTime;
    // A window of 399 gives 2 MB, 400 gives 4 MB and 600 gives 6 MB. The size is used when Start
    // next allocates the ring; a ring already in use keeps its own.
    m_dwRBufSize = dwSendWndMax < 400 ? 0x200000 : (dwSendWndMax >= 600 ? 0x600000 : 0x400000);
}

// Takes the first row whose limit is not below the average: 300 uses the first and 301 the second.
// The last row accepts any value, so a match is certain. A ring size of 0 leaves the current one.
// The caller must hold m_oSendBuf.
void CZVClientStream::ApplyBitrateTable(DWORD dwAverage)
{
    struct Row {
        DWORD dwUpTo, dwWnd, dwOne, dwResend, dwRing;
    };
    static const Row aRows[] = {
        {300, 25, 5, 3, 0},     {512, 50, 10, 5, 0},           {1024, 100, 20, 10, 0},
        {2048, 200, 40, 12, 0}, {4096, 400, 80, 24, 0x400000}, {0xFFFFFFFF, 800, 160, 48, 0x600000}};
    for (const Row& r : aRows) {
        if (dwAverage <= r.dwUpTo) {
            m_dwSendWndMax = r.dwWnd;
            m_dwOneSendWnd = r.dwOne;
            m_dwResendCountMax = r.dwResend;
            if (r.dwRing != 0) {
                m_dwRBufSize = r.dwRing;
            }
            return;
        }
    }
}

void CZVClientStream::SetBitrate(DWORD dwBitrate)
{
    if (dwBitrate > 20000) {
        return;
    }
    VDL_Guard guard(&m_oSendBuf);
    DWORD dwOld = m_dwBitrateAvg;
    // A new value counts for one eighth, so one odd reading hardly moves the limits. From 1000, a
    // reading of 2000 gives 1125, a move of 125 within the band of 400, and the table is left
    // alone. A reading of 5000 gives 1500, a move of 500, and the window becomes 200.
    m_dwBitrateAvg = dwOld == 0 ? dwBitrate : (7 * dwOld + dwBitrate) / 8;
    DWORD dwAvg = m_dwBitrateAvg;
    DWORD dwBand = dwAvg < 250 ? 50 : dwAvg < 500 ? 100 : dwAvg < 1000 ? 200 : dwAvg < 2000 ? 400 : 800;
    DWORD dwMoved = dwAvg > dwOld ? dwAvg - dwOld : dwOld - dwAvg;
    if (dwOld == 0 || dwMoved > dwBand) {
        ApplyBitrateTable(dwAvg);
    }
}

} // namespace Marlo
