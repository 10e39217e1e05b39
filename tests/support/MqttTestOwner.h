/* The owner of MQTT sessions in tests: records every event, accepts standard clients whose password is
 * right (answering MQTT 5 clients with a CONNACK of its own), hands private clients their key, and
 * closes a session on its own thread once the session reported its error. Also listeners on
 * 127.0.0.1 with port 0 and raw MQTT packets. */
#ifndef TESTS_SUPPORT_MQTT_TEST_OWNER_H
#define TESTS_SUPPORT_MQTT_TEST_OWNER_H

#include "ComInterfaceCoreBase_Mqtt.h"
#include "ServerLinkTestUtil.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mqtt_test {

// Plays the application behind MQTT sessions in tests and builds the raw packets to feed them. The
// session's callback reaches Owner::Handle through pUser; it runs the test's hook, answers
// connects and key searches, and records an Event that the test thread can wait for. After an
// error event the handle goes to a queue, and a separate closer thread closes it outside the
// callback. StartListener ties an Owner to a listener, so the Owner must outlive it.
struct Event {
    int iHandle = -1;
    DWORD dwType = 0;
    DWORD dwStats = 0;
    DWORD dwMessageID = 0;
    BYTE byMqtt5 = 0;
    BYTE byStandard = 0;
    std::string strTopic;
    std::string strData;
    std::string strClientID;
    std::string strUser;
    std::string strPassword;
};

inline std::string Field(const BYTE* p, DWORD n)
{
    // Copying by length keeps zero bytes inside binary data; a null pointer or zero length gives
    // an empty string.
    return p != nullptr && n > 0 ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

class Owner {
public:
    Owner() : m_thCloser([this] { CloserLoop(); }) { memset(&m_stKey, 0, sizeof(m_stKey)); }
    ~Owner() { StopCloser(); }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    std::string strPassword = "good";
    bool bCloseOnError = true;
    WORD wTopicAliasMax = 10;
    /* Closes one session handle; the listener owner's default is Interim_MqttServerClose. */
    std::function<void(int)> fnClose = [](int h) { Interim_MqttServerClose(h); };
    /* Sends a CONNACK of the owner to an MQTT 5 client it accepted. */
    std::function<int(int, INTER_MQTT_AUTH_RESULT*)> fnConnack = [](int h, INTER_MQTT_AUTH_RESULT* p) {
        return Interim_MqttServerSetInfo(h, MQTT_CMD_SETINFO_CONNACK_AUTH, p, sizeof(*p));
    };

    // Both strings must hold at least 16 bytes, since 16 are copied whatever their size. Call it
    // before clients connect: the callback reads the key without a lock.
    void SetKey(const std::string& strKey16, const std::string& strIv16)
    {
        memcpy(m_stKey.byKey, strKey16.data(), 16);
        memcpy(m_stKey.byIV, strIv16.data(), 16);
        m_stKey.byCryptoType = 0;
        m_bHaveKey = true;
    }

    static int OnEvent(int iHandle, INTER_MQTT_MSG_INFO* pInfo, void* pUser)
    {
        return static_cast<Owner*>(pUser)->Handle(iHandle, pInfo);
    }

    /* Called first with every event (the test's own steps, e.g. installing an authenticator). */
    std::function<void(int, INTER_MQTT_MSG_INFO*)> fnHook;

    int Handle(int iHandle, INTER_MQTT_MSG_INFO* pInfo)
    {
        // The hook runs before the event is recorded, so its work is done by the time WaitCount
        // can see that event.
        if (fnHook) {
            fnHook(iHandle, pInfo);
        }
        Event ev;
        ev.iHandle = iHandle;
        ev.dwType = pInfo->byMsgType;
        ev.dwStats = pInfo->dwStats;
        ev.dwMessageID = pInfo->dwMessageID;
        ev.byMqtt5 = pInfo->byMqtt5;
        ev.strTopic = pInfo->szTopic;
        // strnlen stops at the array's size, so a field filled to its last byte without a
        // terminator is still read within bounds.
        ev.strClientID.assign(pInfo->szClientID, strnlen(pInfo->szClientID, sizeof(pInfo->szClientID)));
        ev.strUser.assign(pInfo->szUserName, strnlen(pInfo->szUserName, sizeof(pInfo->szUserName)));
        // Only a connect can change this answer; other events return 1.
        int iRet = 1;
        if (ev.dwType == MSG_CONNECT) {
            // For a connect, pData points to a structure rather than payload bytes, so strData
            // takes the will message instead.
            const INTER_MQTT_CONNECT_INFO* pConnect = static_cast<const INTER_MQTT_CONNECT_INFO*>(pInfo->pData);
            ev.byStandard = pConnect->byStandardMQTT;
            ev.strPassword = Field(pConnect->pPassword, pConnect->wPasswordLen);
            ev.strData = Field(pConnect->pWillMessage, pConnect->wWillMessageLen);
            iRet = Decide(iHandle, pConnect, ev.strPassword);
        } else if (ev.dwType == MSG_PRIVATE_SESSION_KEY_SEARCH && m_bHaveKey) {
            // The key goes back through the setter carried by the event itself. When no key is
            // set, the search falls to the next branch and is just recorded with its data.
            reinterpret_cast<MQTT_SESSION_SETINFO_PROXY>(pInfo->fnSetInfo)(MQTT_CMD_SETINFO_SESSIONKEY, &m_stKey,
                                                                           sizeof(m_stKey), pInfo->pSession);
        } else if (ev.dwType != MSG_PRIVATE_INIT_AUTH_CONTEXT) {
            ev.strData = Field(static_cast<const BYTE*>(pInfo->pData), pInfo->dwDataLen);
        }
        Record(ev);
        // The error is recorded before the close is queued, so a test that sees ClosedCount rise
        // also finds the error event.
        if (ev.dwType == MSG_PRIVATE_ERROR && bCloseOnError) {
            QueueClose(iHandle);
        }
        return iRet;
    }

    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> guard(m_mtx);
        return m_vecEvents;
    }
    std::vector<Event> Of(DWORD dwType)
    {
        std::vector<Event> vec;
        // Events() returns a copy, so the filtering runs without the lock.
        for (const Event& ev : Events()) {
            if (ev.dwType == dwType) {
                vec.push_back(ev);
            }
        }
        return vec;
    }
    bool WaitCount(DWORD dwType, size_t n, int iMs = 15000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iMs), [&] { return CountLocked(dwType) >= n; });
    }
    size_t ClosedCount()
    {
        std::lock_guard<std::mutex> guard(m_mtx);
        // Counts closes whose fnClose has already returned, not those still queued.
        return m_nClosed;
    }

private:
    int Decide(int iHandle, const INTER_MQTT_CONNECT_INFO* pConnect, const std::string& strPass)
    {
        // Private clients are accepted only once a key is set; the others are judged by password.
        // The value 2 marks a client that also gets the owner's CONNACK, sent before the accepting
        // answer is returned.
        if (pConnect->byStandardMQTT == 0) {
            return m_bHaveKey ? 1 : 0;
        }
        bool bAccept = strPass == strPassword;
        if (bAccept && pConnect->byStandardMQTT == 2) {
            INTER_MQTT_AUTH_RESULT stAuth;
            memset(&stAuth, 0, sizeof(stAuth));
            stAuth.wTopicAliasMax = wTopicAliasMax;
            fnConnack(iHandle, &stAuth);
        }
        return bAccept ? 1 : 0;
    }
    void Record(const Event& ev)
    {
        {
            std::lock_guard<std::mutex> guard(m_mtx);
            m_vecEvents.push_back(ev);
        }
        m_cv.notify_all();
    }
    // The caller must hold m_mtx.
    size_t CountLocked(DWORD dwType)
    {
        size_t n = 0;
        for (const Event& ev : m_vecEvents) {
            n += ev.dwType == dwType ? 1 : 0;
        }
        return n;
    }
    /* A session is never destroyed from inside its own callback. */
    void QueueClose(int iHandle)
    {
        {
            std::lock_guard<std::mutex> guard(m_mtxClose);
            m_dqClose.push_back(iHandle);
        }
        m_cvClose.notify_all();
    }
    void CloserLoop()
    {
        std::unique_lock<std::mutex> lock(m_mtxClose);
        for (;;) {
            // Testing both the flag and the queue means a notification sent while the thread was
            // busy closing is not lost.
            m_cvClose.wait(lock, [&] { return m_bStop || !m_dqClose.empty(); });
            while (!m_dqClose.empty()) {
                int h = m_dqClose.front();
                m_dqClose.pop_front();
                // The lock is released during the close, so a callback that queues another handle
                // meanwhile does not block on it.
                lock.unlock();
                fnClose(h);
                {
                    std::lock_guard<std::mutex> guard(m_mtx);
                    ++m_nClosed;
                }
                lock.lock();
            }
            // The stop flag is looked at only once the queue is empty, so handles queued before
            // the stop are still closed.
            if (m_bStop) {
                return;
            }
        }
    }
    void StopCloser()
    {
        {
            std::lock_guard<std::mutex> guard(m_mtxClose);
            // Set under the lock; otherwise the change could fall between the closer's test and
            // its sleep, and the join would hang.
            m_bStop = true;
        }
        m_cvClose.notify_all();
        if (m_thCloser.joinable()) {
            m_thCloser.join();
        }
    }

    // Guards the events and the closed count; m_mtxClose guards the close queue and the stop flag.
    // The two are never held together.
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<Event> m_vecEvents;
    size_t m_nClosed = 0;
    bool m_bHaveKey = false;
    INTER_MQTT_SESSION_KEY m_stKey;
    std::mutex m_mtxClose;
    std::condition_variable m_cvClose;
    std::deque<int> m_dqClose;
    bool m_bStop = false;
    // Declared last so that the mutexes, queue and flag its loop uses exist before the thread
    // starts.
    std::thread m_thCloser;
};

/* A listener on 127.0.0.1, port 0; its handle, -1 on failure. */
inline int StartListener(Owner* pOwner, DWORD dwAliveMs = 0)
{
    INTER_MQTT_LISTEN_PARAM st;
    // No port is set afterwards, so it stays 0 and the system picks one; ListenerPort tells which.
    memset(&st, 0, sizeof(st));
    strcpy(st.szIP, "127.0.0.1");
    st.dwAliveTimeOut = dwAliveMs;
    st.fnCB = &Owner::OnEvent;
    st.pUser = pOwner;
    return CoreBase_MqttServerCreateListen(&st);
}

inline WORD ListenerPort(int iListen)
{
    return serverlink_test::LinkPort(Interim_MqttServerGetListenHandle(iListen));
}

/* ---- raw packets ---- */
inline std::string Remaining(size_t n)
{
    std::string s;
    do {
        // Seven bits go in each byte, lowest first, with the high bit set while more follow: 321
        // gives 0xC1 0x02. The loop body runs once even for 0, which must still yield one zero
        // byte.
        BYTE b = (BYTE)(n % 128);
        n /= 128;
        s.push_back((char)(n != 0 ? b | 0x80 : b));
    } while (n != 0);
    return s;
}
inline std::string Packet(BYTE byFirst, const std::string& strBody)
{
    return std::string(1, (char)byFirst) + Remaining(strBody.size()) + strBody;
}
inline std::string Str(const std::string& s)
{
    // The length prefix is two bytes, high byte first, so s may hold at most 65535 bytes: "MQTT"
    // starts with 0x00 0x04.
    return std::string(1, (char)(s.size() >> 8)) + std::string(1, (char)(s.size() & 0xFF)) + s;
}
/* CONNECT of level 4 or 5 with a user name and, when given, a password. */
inline std::string Connect(const std::string& strId, const std::string& strUser, const std::string& strPass,
                           BYTE byLevel = 4, WORD wKeepAlive = 60)
{
    // Clean start and user name are always flagged, and the password only when given: 0x82 without
    // one, 0xC2 with one.
    BYTE byFlags = 0x02 | 0x80 | (strPass.empty() ? 0 : 0x40);
    std::string body = Str("MQTT") + std::string(1, (char)byLevel) + std::string(1, (char)byFlags) +
                       std::string(1, (char)(wKeepAlive >> 8)) + std::string(1, (char)(wKeepAlive & 0xFF));
    if (byLevel == 5) {
        // Level 5 has a property length after the keep-alive; this zero byte means no properties.
        body.push_back('\0');
    }
    // The order is fixed by the protocol: client id, user name, password. The user name is written
    // even when empty, because its flag is always set.
    body += Str(strId) + Str(strUser);
    if (!strPass.empty()) {
        body += Str(strPass);
    }
    return Packet(0x10, body);
}

} // namespace mqtt_test

#endif
