/* The library's MQTT listener against Debian's mosquitto broker under the same client load, measured in
 * one run: connects per second (connect, CONNECT, CONNACK, close; median of alternating rounds after a
 * warm-up of each server) and QoS 1 messages per second
 * (pipelined PUBLISH with PUBACK), with the ratios library / mosquitto (goal: at least 1.0). Both servers
 * listen on 127.0.0.1; mosquitto gets a config file of its own in a temporary folder. */
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Mqtt.h"
#include "CoreGlobalCtrlBase.h"
#include "MqttServerMgr.h"
#include "ServerLinkMgr.h"
#include "ServerLinkTCP.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// These two give 8 x 400 = 3200 connects per measured round on each server.
const int kConnectThreads = 8;
const int kConnectsPerThread = 400;
const int kPublishClients = 8;
const int kPublishesPerClient = 5000;
const int kWindow = 64;
const int kWarmUpConnects = 50; // per thread, unmeasured: the library creates its pool threads on first use
const int kConnectRounds = 3;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// MQTT string form: a two-byte length, high byte first, then the bytes. "MQTT" becomes 00 04
// followed by its four letters. The prefix can hold lengths up to 65535.
std::string Str(const std::string& s)
{
    return std::string(1, (char)(s.size() >> 8)) + std::string(1, (char)(s.size() & 0xFF)) + s;
}

std::string ConnectPacket(int i)
{
    // After the protocol name come level 4 (MQTT 3.1.1), flags 0xC2 (user name, password, clean
    // session) and a keep-alive of 0x003C = 60 seconds. The explicit length 4 is needed because
    // the literal contains a zero byte, at which a plain conversion would stop.
    std::string body =
        Str("MQTT") + std::string("\x04\xC2\x00\x3C", 4) + Str("u|" + std::to_string(i)) + Str("u") + Str("good");
    // One length byte suffices only while the body is at most 127 bytes, since MQTT uses the top
    // bit as a continuation mark. With client number 100007 the body is 6 + 4 + 10 + 3 + 6 = 29
    // bytes.
    return std::string(1, '\x10') + std::string(1, (char)body.size()) + body;
}

std::string PublishPacket(WORD wId)
{
    // The body is 9 bytes of topic, 2 of packet id and 32 of payload, 43 in all, so its length
    // also fits the single byte below. A longer topic or payload must keep it under 128.
    std::string body =
        Str("bench/t") + std::string(1, (char)(wId >> 8)) + std::string(1, (char)(wId & 0xFF)) + std::string(32, 'p');
    // 0x32 is PUBLISH with QoS 1, neither duplicate nor retained; QoS 1 is what makes the server
    // answer with a PUBACK.
    return std::string(1, '\x32') + std::string(1, (char)body.size()) + body;
}

int Dial(WORD wPort)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    // Without this, Nagle's algorithm could hold small publishes back until earlier data is
    // acknowledged, and the run would measure that wait.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
}

// TCP may deliver a reply in pieces, so this loops until n bytes are in. On false the connection
// ended or failed and the buffer may be partly filled.
bool ReadN(int s, char* p, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(s, p, n, 0);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= (size_t)r;
    }
    return true;
}

/* A connected client that got CONNACK 0, or -1. */
int ConnectClient(WORD wPort, int i)
{
    int s = Dial(wPort);
    if (s < 0) {
        return -1;
    }
    std::string pkt = ConnectPacket(i);
    char ack[4];
    // A CONNACK is four bytes: type 0x20, length, flags and return code. Checking byte 3 makes a
    // refused login count as a failure, not only a broken connection.
    if (send(s, pkt.data(), pkt.size(), MSG_NOSIGNAL) != (ssize_t)pkt.size() || !ReadN(s, ack, 4) || ack[0] != 0x20 ||
        ack[3] != 0) {
        close(s);
        return -1;
    }
    return s;
}

double ConnectsPerSecond(WORD wPort, int* piFailed, int iPerThread = kConnectsPerThread)
{
    std::atomic<int> nFailed{0};
    double t0 = Now();
    std::vector<std::thread> vec;
    for (int t = 0; t < kConnectThreads; ++t) {
        vec.emplace_back([&, t] {
            for (int i = 0; i < iPerThread; ++i) {
                // Gives every connection of the round its own client id: at 400 per thread, thread
                // 2 uses 800 to 1199. A repeated id would make a server take over the older
                // session, which is different work from a plain connect.
                int s = ConnectClient(wPort, t * iPerThread + i);
                if (s < 0) {
                    ++nFailed;
                    continue;
                }
                close(s);
            }
        });
    }
    for (auto& th : vec) {
        th.join();
    }
    *piFailed = nFailed.load();
    // Failed attempts leave the count but their time stays in the divisor, so failures lower the
    // rate.
    return (kConnectThreads * iPerThread - nFailed.load()) / (Now() - t0);
}

/* Rounds alternate between the two servers so that a change in the machine's load hits both; the
 * median round of each is kept. */
void CompareConnects(WORD wLib, WORD wMosq, double* pdLib, double* pdMosq, int* piFailLib, int* piFailMosq)
{
    // Takes the warm-up's failure counts, which are dropped along with its rates.
    int iIgnored = 0;
    ConnectsPerSecond(wMosq, &iIgnored, kWarmUpConnects);
    ConnectsPerSecond(wLib, &iIgnored, kWarmUpConnects);
    std::vector<double> vecLib, vecMosq;
    *piFailLib = *piFailMosq = 0;
    for (int r = 0; r < kConnectRounds; ++r) {
        int iFail = 0;
        vecMosq.push_back(ConnectsPerSecond(wMosq, &iFail));
        *piFailMosq += iFail;
        vecLib.push_back(ConnectsPerSecond(wLib, &iFail));
        *piFailLib += iFail;
    }
    // After sorting, index 3 / 2 = 1 is the middle of the three rounds: 900, 1000 and 1100 give
    // 1000. An even round count would pick the upper of the two middle values. Failures are summed
    // over the rounds instead.
    std::sort(vecLib.begin(), vecLib.end());
    std::sort(vecMosq.begin(), vecMosq.end());
    *pdLib = vecLib[vecLib.size() / 2];
    *pdMosq = vecMosq[vecMosq.size() / 2];
}

/* One client: kPublishesPerClient QoS 1 publishes, at most kWindow unacknowledged. */
int PublishRun(WORD wPort, int iClient)
{
    // Numbers from 100000 up stay clear of the connect test's ids, which end at 3199.
    int s = ConnectClient(wPort, 100000 + iClient);
    if (s < 0) {
        return 0;
    }
    int nSent = 0, nAcked = 0;
    char ack[4];
    while (nAcked < kPublishesPerClient) {
        // Fills the window first, then reads one PUBACK per pass, so after the first 64 publishes
        // each acknowledgement lets one more out.
        while (nSent < kPublishesPerClient && nSent - nAcked < kWindow) {
            // Packet id 0 is not allowed in MQTT, so ids run from 1 to 65535 and then start again
            // at 1. Ids in flight stay distinct because the window is far smaller than that range.
            std::string pkt = PublishPacket((WORD)(nSent % 65535 + 1));
            if (send(s, pkt.data(), pkt.size(), MSG_NOSIGNAL) != (ssize_t)pkt.size()) {
                close(s);
                // An early end still returns the acknowledgements received so far, so the total
                // printed by main shows the shortfall.
                return nAcked;
            }
            ++nSent;
        }
        if (!ReadN(s, ack, 4) || ack[0] != 0x40) {
            break;
        }
        ++nAcked;
    }
    close(s);
    return nAcked;
}

// The clock covers each client's connect and handshake as well as its publishes; with 5000
// publishes per client that share is small.
double QoS1PerSecond(WORD wPort, int* piAcked)
{
    std::atomic<int> nAcked{0};
    double t0 = Now();
    std::vector<std::thread> vec;
    for (int c = 0; c < kPublishClients; ++c) {
        vec.emplace_back([&, c] { nAcked += PublishRun(wPort, c); });
    }
    for (auto& th : vec) {
        th.join();
    }
    *piAcked = nAcked.load();
    return nAcked.load() / (Now() - t0);
}

/* The library's owner: accepts everyone and closes a session once it reported its error. */
struct BenchOwner {
    std::mutex mtx;
    std::condition_variable cv;
    std::deque<int> dq;
    bool bStop = false;
    // Must stay the last member: members are initialised in order, and the thread uses the mutex,
    // the condition variable, the queue and bStop as soon as it starts.
    std::thread th{[this] { Loop(); }};

    static int OnEvent(int h, INTER_MQTT_MSG_INFO* p, void* pUser)
    {
        // The callback only queues the handle and leaves the closing to the owner's thread, so the
        // library's calling thread does not close a session from inside its own event.
        if (p->byMsgType == MSG_PRIVATE_ERROR) {
            BenchOwner* pSelf = static_cast<BenchOwner*>(pUser);
            std::lock_guard<std::mutex> guard(pSelf->mtx);
            pSelf->dq.push_back(h);
            pSelf->cv.notify_one();
        }
        return 1;
    }
    void Loop()
    {
        std::unique_lock<std::mutex> lock(mtx);
        // Stopping does not drop work: the loop ends only once bStop is set and the queue is
        // empty.
        while (!bStop || !dq.empty()) {
            cv.wait(lock, [&] { return bStop || !dq.empty(); });
            while (!dq.empty()) {
                int h = dq.front();
                dq.pop_front();
                // The lock is released during the close so that OnEvent can queue further handles
                // meanwhile. An event raised by the close itself would otherwise block on this
                // mutex.
                lock.unlock();
                Interim_MqttServerClose(h);
                lock.lock();
            }
        }
    }
    ~BenchOwner()
    {
        {
            // The flag is set under the mutex so that the thread cannot miss it between testing
            // its condition and going to sleep.
            std::lock_guard<std::mutex> guard(mtx);
            bStop = true;
        }
        cv.notify_one();
        th.join();
    }
};

/* The bound port of the listener's TCP server link. */
WORD ListenerPort(int iListen)
{
    // main writes no port into the zeroed listen parameter, so the number has to be read back from
    // the listening socket. 0 means that no TCP link was found.
    int iLink = Interim_MqttServerGetListenHandle(iListen);
    Marlo::CServerLinkMgr* pMgr = GetCoreGlobalCtrl()->GetServerLinkMgr();
    Marlo::CServerLinkTCP* pLink =
        pMgr != nullptr ? dynamic_cast<Marlo::CServerLinkTCP*>(pMgr->GetMember(iLink)) : nullptr;
    if (pLink == nullptr) {
        return 0;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(pLink->GetSocket(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Binding with port 0 lets the kernel choose. The number is needed in advance because it goes into
// the broker's config file, and the socket is closed so that the broker can bind the port.
WORD FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

/* Debian's broker on 127.0.0.1 with a config file in a temporary folder; its pid, or -1. */
pid_t StartMosquitto(WORD wPort, std::string* pstrDir)
{
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char szDir[] = "/tmp/zepa_mosqXXXXXX";
    if (mkdtemp(szDir) == nullptr) {
        return -1;
    }
    *pstrDir = szDir;
    std::string strConf = *pstrDir + "/mosquitto.conf";
    FILE* f = fopen(strConf.c_str(), "w");
    if (f == nullptr) {
        return -1;
    }
    // Persistence and logging are off so that disk writes do not enter the comparison.
    fprintf(f, "listener %u 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\nmax_queued_messages 0\n",
            wPort);
    fclose(f);
    // main calls this before CoreBase_Init, so the fork happens before the library is started in
    // this process.
    pid_t pid = fork();
    if (pid == 0) {
        execlp("mosquitto", "mosquitto", "-c", strConf.c_str(), (char*)nullptr);
        // Reached only if the program could not be started. _exit ends the child without running
        // exit handlers or flushing stdio buffers inherited from the parent.
        _exit(127);
    }
    // A successful connect is the sign that the broker is ready. With 200 tries 20 ms apart it has
    // about 4 seconds, after which the child is ended and reaped.
    for (int i = 0; i < 200; ++i) {
        int s = Dial(wPort);
        if (s >= 0) {
            close(s);
            return pid;
        }
        usleep(20000);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Reads the first field, the one-minute average; 0 also stands for a file that could not be read.
double LoadAverage()
{
    double d = 0;
    FILE* f = fopen("/proc/loadavg", "r");
    if (f != nullptr) {
        if (fscanf(f, "%lf", &d) != 1) {
            d = 0;
        }
        fclose(f);
    }
    return d;
}

} // namespace

int main()
{
    WORD wMosq = FreePort();
    std::string strDir;
    pid_t pid = StartMosquitto(wMosq, &strDir);
    if (pid < 0) {
        fprintf(stderr, "mosquitto could not be started (install the mosquitto package)\n");
        return 1;
    }
    if (!CoreBase_Init()) {
        fprintf(stderr, "CoreBase_Init failed\n");
        return 1;
    }
    int iRet = 0;
    {
        // This block ends before CoreBase_Fini, so the owner's thread closes its last queued
        // sessions and is joined while the core is still running.
        BenchOwner owner;
        INTER_MQTT_LISTEN_PARAM st;
        memset(&st, 0, sizeof(st));
        strcpy(st.szIP, "127.0.0.1");
        st.fnCB = &BenchOwner::OnEvent;
        // The library hands this pointer back to OnEvent, so owner must outlive the listener; on
        // the measured path the listener is destroyed before the block ends.
        st.pUser = &owner;
        int iListen = CoreBase_MqttServerCreateListen(&st);
        WORD wLib = ListenerPort(iListen);
        if (iListen < 0 || wLib == 0) {
            fprintf(stderr, "listener failed\n");
            iRet = 1;
        } else {
            int iFailLib = 0, iFailMosq = 0, iAckLib = 0, iAckMosq = 0;
            // Same load for both: connects in alternating rounds after a warm-up of each, then
            // publishes, mosquitto first.
            double dConnLib = 0, dConnMosq = 0;
            CompareConnects(wLib, wMosq, &dConnLib, &dConnMosq, &iFailLib, &iFailMosq);
            double dPubMosq = QoS1PerSecond(wMosq, &iAckMosq);
            double dPubLib = QoS1PerSecond(wLib, &iAckLib);
            printf("load: %d x %d connects (median of %d rounds), %d clients x %d QoS 1 publishes (window %d), "
                   "load average %.1f\n",
                   kConnectThreads, kConnectsPerThread, kConnectRounds, kPublishClients, kPublishesPerClient, kWindow,
                   LoadAverage());
            printf("%-22s %12s %12s %8s\n", "", "library", "mosquitto", "ratio");
            // Ratios are library over mosquitto, so 12000 against 10000 connects per second prints
            // 1.20.
            printf("%-22s %12.0f %12.0f %8.2f   (failed %d / %d)\n", "connects/s", dConnLib, dConnMosq,
                   dConnLib / dConnMosq, iFailLib, iFailMosq);
            printf("%-22s %12.0f %12.0f %8.2f   (acked %d / %d)\n", "QoS 1 messages/s", dPubLib, dPubMosq,
                   dPubLib / dPubMosq, iAckLib, iAckMosq);
            CoreBase_MqttServerDestroyListen(iListen);
            CoreBase_MqttServerCloseAll();
        }
    }
    CoreBase_Fini();
    kill(pid, SIGTERM);
    // Waits for the broker to exit before its folder is removed, and leaves no zombie behind.
    waitpid(pid, nullptr, 0);
    std::string strRm = "rm -rf '" + strDir + "'";
    // A failed removal makes the exit status 1 even though the results have been printed.
    if (system(strRm.c_str()) != 0) {
        iRet = 1;
    }
    return iRet;
}
