// Arbitrary bytes from an MQTT client through a whole server session: the session's state machine,
// CONNECT handling of standard and private clients, the authentication exchange, topic aliases and the
// owner events with the fields they point at. Input: what the client sends on a loopback connection
// before it closes. Private clients get no key here: a failed decryption on a pool worker leaves the
// crypto library's per-thread error state behind, which the leak check would report.
#include "ComInterfaceCoreBase.h"
#include "ComInterfaceCoreBase_Mqtt.h"
#include "CoreGlobalCtrlBase.h"
#include "MqttServerMgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

volatile BYTE g_bySink = 0;
std::mutex g_mtx;
std::condition_variable g_cv;
int g_iDoneHandle = -1;
int g_sockListen = -1;

void Touch(const BYTE* p, DWORD n)
{
    BYTE by = 0;
    for (DWORD i = 0; p != nullptr && i < n; ++i) {
        by = (BYTE)(by + p[i]);
    }
    g_bySink = by;
}

/* Reads every field an event points at, so a position outside the frame shows under the sanitizer. */
int OnEvent(int iHandle, INTER_MQTT_MSG_INFO* pInfo, void*)
{
    g_bySink = (BYTE)(strlen(pInfo->szClientID) + strlen(pInfo->szUserName) + strlen(pInfo->szTopic));
    if (pInfo->byMsgType == MSG_CONNECT) {
        const INTER_MQTT_CONNECT_INFO* p = static_cast<const INTER_MQTT_CONNECT_INFO*>(pInfo->pData);
        Touch(p->pWillMessage, p->wWillMessageLen);
        Touch(p->pClientID, p->wClientIDLen);
        Touch(p->pUserName, p->wUserNameLen);
        Touch(p->pPassword, p->wPasswordLen);
        Touch(p->pAuthMethod, p->wAuthMethodLen);
        Touch(p->pAuthData, p->wAuthDataLen);
    } else if (pInfo->byMsgType == MSG_AUTH) {
        const INTER_MQTT_AUTH_INFO* p = static_cast<const INTER_MQTT_AUTH_INFO*>(pInfo->pData);
        Touch(p->pAuthMethod, p->wAuthMethodLen);
        Touch(p->pAuthData, p->wAuthDataLen);
    } else if (pInfo->byMsgType != MSG_PRIVATE_INIT_AUTH_CONTEXT) {
        Touch(static_cast<const BYTE*>(pInfo->pData), pInfo->dwDataLen);
        const INTER_MQTT_USER_PROPERTY_BLOCK* pProps =
            static_cast<const INTER_MQTT_USER_PROPERTY_BLOCK*>(pInfo->pUserProperty);
        for (DWORD i = 0; pProps != nullptr && i < pProps->dwUserPropertyNum; ++i) {
            Touch(pProps->struEntry[i].pKey, pProps->struEntry[i].dwKeyLen);
            Touch(pProps->struEntry[i].pValue, pProps->struEntry[i].dwValueLen);
        }
    }
    if (pInfo->byMsgType == MSG_PRIVATE_ERROR) {
        std::lock_guard<std::mutex> guard(g_mtx);
        g_iDoneHandle = iHandle;
        g_cv.notify_all();
    }
    return 1;
}

void Stop()
{
    CoreBase_MqttServerCloseAll();
    CoreBase_Fini();
    if (g_sockListen >= 0) {
        close(g_sockListen);
    }
}

bool Setup()
{
    if (!CoreBase_Init()) {
        return false;
    }
    atexit(Stop);
    g_sockListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(g_sockListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(g_sockListen, 16) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static bool s_bReady = Setup();
    if (!s_bReady || nSize < 1) {
        return 0;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(g_sockListen, reinterpret_cast<sockaddr*>(&addr), &len);
    int sockClient = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(sockClient, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(sockClient);
        return 0;
    }
    int sockServer = accept(g_sockListen, nullptr, nullptr);
    INTER_MQTT_SERVER_PARAM stParam;
    memset(&stParam, 0, sizeof(stParam));
    stParam.sockHandle = sockServer;
    stParam.dwSendTimeOut = 200;
    stParam.dwAliveTimeOut = 60000;
    stParam.fnCB = &OnEvent;
    {
        std::lock_guard<std::mutex> guard(g_mtx);
        g_iDoneHandle = -1;
    }
    int iHandle = Marlo::GetMqttServerMgr()->Create(&stParam);
    if (iHandle < 0) {
        close(sockServer);
        close(sockClient);
        return 0;
    }
    ssize_t n = send(sockClient, pData, nSize, MSG_NOSIGNAL);
    (void)n;
    shutdown(sockClient, SHUT_WR);
    // The close comes after every frame on the session's worker: its error event ends the input.
    {
        std::unique_lock<std::mutex> lock(g_mtx);
        g_cv.wait_for(lock, std::chrono::seconds(1), [&] { return g_iDoneHandle == iHandle; });
    }
    Interim_MqttServerClose(iHandle);
    close(sockClient);
    return 0;
}
