// A secure link listener on 127.0.0.1 for tests, with an owner that keeps every record its data
// callback is handed (commands, plain data, closes) and can answer each command reversed.
#ifndef TESTS_SUPPORT_SECURE_LINK_TEST_UTIL_H
#define TESTS_SUPPORT_SECURE_LINK_TEST_UTIL_H

#include "ComInterfaceSecure.h"
#include "CoreGlobalCtrlBase.h"
#include "SecureLinkListen.h"
#include "ZVUdpTestUtil.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace secure_test {

// Runs a listener whose data callback turns each delivery into an OwnerRecord, so a test thread
// can wait for deliveries and inspect them afterwards. Listener registers Owner::OnData with its
// own Owner as user pointer, then binds; from then on records pile up in that Owner and are read
// through Own(). One mutex guards the record list and the two preset answers, since callbacks and
// test code may run on different threads. Test Ok() before using the port.
struct OwnerRecord {
    int iSecureHandle;
    std::vector<BYTE> data;
    bool bNullData;
    std::string strAddr;
    WORD wPort;
    std::vector<BYTE> token; // the 16 extra bytes
    DWORD dwStatusIn;
};

class Owner {
public:
    // The record is built before the lock is taken and before the answers are written, because
    // dwStatus is both input and output: dwStatusIn must hold the incoming value.
    static int OnData(int iSecureHandle, SECURE_RECV_DATA* p, void* pUser)
    {
        Owner* pThis = static_cast<Owner*>(pUser);
        // A null pData and a zero-length payload both give an empty vector, so bNullData keeps
        // them apart. strnlen bounds the address even if it fills szAddr without a terminator.
        OwnerRecord r{iSecureHandle,
                      p->pData != nullptr ? std::vector<BYTE>(p->pData, p->pData + p->dwDataLen) : std::vector<BYTE>(),
                      p->pData == nullptr,
                      std::string(p->szAddr, strnlen(p->szAddr, sizeof(p->szAddr))),
                      p->wPort,
                      std::vector<BYTE>(p->byExtra, p->byExtra + 16),
                      p->dwStatus};
        std::lock_guard<std::mutex> lock(pThis->m_mtx);
        p->bDestroy = pThis->m_bDestroy ? 1 : 0;
        p->dwStatus = pThis->m_dwStatusAnswer;
        pThis->m_vec.push_back(std::move(r));
        pThis->m_cv.notify_all();
        return 0;
    }
    std::vector<OwnerRecord> Records()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vec;
    }
    // Counts from the Owner's construction, not from the call: with two records already kept, n =
    // 3 waits for one more and n = 2 returns true at once. False means the time ran out.
    bool WaitCount(size_t n, int iMs)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return m_vec.size() >= n; });
    }
    // The answers stay in force for every later callback until set again, so set them before
    // triggering the event they are meant for.
    void SetAnswers(bool bDestroy, DWORD dwStatus)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bDestroy = bDestroy;
        m_dwStatusAnswer = dwStatus;
    }
    // A close is a record with null data and the closed status on arrival; either one alone does
    // not count.
    size_t Closes()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        size_t n = 0;
        for (const OwnerRecord& r : m_vec) {
            n += r.bNullData && r.dwStatusIn == SECURE_RECV_STATUS_CLOSED ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<OwnerRecord> m_vec;
    bool m_bDestroy = false;
    DWORD m_dwStatusAnswer = 0;
};

/* A listener bound to 127.0.0.1 on a free port, its owner callback set. */
class Listener {
public:
    Listener()
    {
        BYTE abyAddr[40] = {0};
        m_iHandle = Interim_SecureCreate(abyAddr, 0, 0);
        if (m_iHandle < 0) {
            return;
        }
        ZVUDP_SOCKADDR st = zvudp_test::Local(0);
        // The callback is set before the bind, so no delivery can precede it; if setting it fails,
        // the bind is skipped.
        m_bOk = Interim_SecureServSetRecvFun(m_iHandle, &Owner::OnData, &m_owner) && Interim_SecureBind(m_iHandle, &st);
        Marlo::CSecureLinkListenMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkServerMgr();
        // The member pointer is used only between ReadLockMember and ReadUnlockMember; the other
        // lookups below keep the same rule.
        if (m_bOk && pMgr != nullptr && pMgr->ReadLockMember(m_iHandle)) {
            auto* p = dynamic_cast<Marlo::CSecureLinkListenSession*>(pMgr->GetMember(m_iHandle));
            m_iZVUDP = p != nullptr ? p->GetZVUDPHandle() : -1;
            pMgr->ReadUnlockMember(m_iHandle);
        }
        m_wPort = zvudp_test::PortOf(m_iZVUDP);
        m_bOk = m_bOk && m_wPort != 0;
    }
    ~Listener()
    {
        // Closing here, in the destructor body, comes before m_owner is destroyed, as the
        // callback's user pointer refers to it.
        if (m_iHandle >= 0) {
            Interim_SecureClose(m_iHandle);
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool Ok() const { return m_bOk; }
    int Handle() const { return m_iHandle; }
    WORD Port() const { return m_wPort; }
    Owner& Own() { return m_owner; }
    // Gives -1 when the session cannot be reached, which differs from 0 for a listener without
    // peers.
    int Peers()
    {
        Marlo::CSecureLinkListenMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkServerMgr();
        int n = -1;
        if (pMgr != nullptr && pMgr->ReadLockMember(m_iHandle)) {
            auto* p = dynamic_cast<Marlo::CSecureLinkListenSession*>(pMgr->GetMember(m_iHandle));
            n = p != nullptr ? p->PeerCount() : -1;
            pMgr->ReadUnlockMember(m_iHandle);
        }
        return n;
    }
    int PlainPeer(WORD wPort)
    {
        Marlo::CSecureLinkListenMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkServerMgr();
        int h = -1;
        if (pMgr != nullptr && pMgr->ReadLockMember(m_iHandle)) {
            auto* p = dynamic_cast<Marlo::CSecureLinkListenSession*>(pMgr->GetMember(m_iHandle));
            h = p != nullptr ? p->FindHandleWithAddr("127.0.0.1", wPort) : -1;
            pMgr->ReadUnlockMember(m_iHandle);
        }
        return h;
    }
    void Sweep()
    {
        Marlo::CSecureLinkListenMgr* pMgr = GetCoreGlobalCtrl()->GetSecureLinkServerMgr();
        if (pMgr != nullptr && pMgr->ReadLockMember(m_iHandle)) {
            auto* p = dynamic_cast<Marlo::CSecureLinkListenSession*>(pMgr->GetMember(m_iHandle));
            if (p != nullptr) {
                p->ClearTimeOutLinkSession(TRUE);
            }
            pMgr->ReadUnlockMember(m_iHandle);
        }
    }

private:
    Owner m_owner;
    int m_iHandle = -1;
    int m_iZVUDP = -1;
    WORD m_wPort = 0;
    bool m_bOk = false;
};

/* Answers a command record: its payload reversed, with the head's sequence and command taken from the
 * sender's data (the test's convention: the last 8 bytes it was told). */
inline int Answer(int iListen, int iSecureHandle, DWORD dwCommand, DWORD dwSequence, const std::vector<BYTE>& data)
{
    // Bytes 1, 2, 3 go out as 3, 2, 1; rev must live until the send call returns, as st.pData
    // points into it.
    std::vector<BYTE> rev(data.rbegin(), data.rend());
    SECURE_SEND_DATA st;
    memset(&st, 0, sizeof(st));
    st.iSessionID = iSecureHandle;
    st.nTimeOut = 2000;
    st.dwCommand = dwCommand;
    st.dwSequence = dwSequence;
    st.pData = rev.empty() ? nullptr : rev.data();
    st.dwDataLen = (DWORD)rev.size();
    return Interim_SecureServSendTo(iListen, &st);
}

} // namespace secure_test

#endif
