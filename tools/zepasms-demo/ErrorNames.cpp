// Names of the library's last-error codes for the demo host's messages, and the address-in-use probe.
#include "ErrorNames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

/* Every code of NET_LUM_ERROR_CODE in the public header, so that a new code there shows up here too. */
#define ZEPA_DEMO_CODE(name)                                                                                           \
    {                                                                                                                  \
        name, #name                                                                                                    \
    }
// Turns the library's numeric error codes into text for messages and tests whether a local TCP
// address is taken. ErrorText wraps ErrorName, which searches the kCodes table, then tries the KDW
// range, then falls back to a fixed text. The table is constant and the address probe keeps
// nothing between calls, so the functions can be called in any order.
struct CodeName {
    DWORD dwCode;
    const char* szName;
};
// The macro writes each name once and uses it as both value and string, so the two cannot drift
// apart. The search takes the first match, so if two names shared a value, the earlier one would
// be shown.
const CodeName kCodes[] = {
    ZEPA_DEMO_CODE(NET_LUM_NOERROR),
    ZEPA_DEMO_CODE(NET_LUM_NOT_INIT_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_NETWORK_CONNECT_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_NETWORK_SEND_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_NETWORK_RECV_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_NETWORK_RECV_TIMEOUT),
    ZEPA_DEMO_CODE(NET_LUM_DATA_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_ORDER_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_PARAM_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_FILE_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_NO_CA_PATH_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_RESOURCE_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_BUFFER_FULL_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_CREATE_SOCKET_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_MAX_NUM_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_GET_LOCAL_IP_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_JOIN_MULTICAST_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_BIND_SOCKET_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_SOCKETCLOSE_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_LISTEN_SOCKET_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_LOAD_REMUX_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_ZEPABUF_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_CONFIG_FILE_IN_FORCE),
    ZEPA_DEMO_CODE(NET_LUM_NO_UDP_PORT_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_CERT_KEY_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_LOAD_LIBEAY_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_LOAD_SSLEAY_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_LOAD_ICONV_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_SSL_CONNECT_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_LOAD_ZLIB_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_SSL_NOT_LOAD_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_PORT_LIST_ERROR),
    ZEPA_DEMO_CODE(NET_MARLO_ERR_FUNCTION_INVALID),
    ZEPA_DEMO_CODE(NET_LUM_PORT_LIST_FULL_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_LOAD_KDW_ERROR),
    ZEPA_DEMO_CODE(NET_LUM_KDW_ERROR_BASE),
    ZEPA_DEMO_CODE(NET_LUM_KDW_API_ERROR),
};
#undef ZEPA_DEMO_CODE

/* the KDW library's own errors, 0x80000001 to 0x80000005 */
constexpr DWORD kKdwCodes = 5;

} // namespace

std::string ErrorName(DWORD dwError)
{
    for (const CodeName& c : kCodes) {
        if (c.dwCode == dwError) {
            return c.szName;
        }
    }
    // The base itself is in the table, so the range starts one above it: base plus 3 becomes
    // "NET_LUM_KDW_ERROR_BASE+3", while base plus 6 is unknown.
    if (dwError > NET_LUM_KDW_ERROR_BASE && dwError <= NET_LUM_KDW_ERROR_BASE + kKdwCodes) {
        return "NET_LUM_KDW_ERROR_BASE+" + std::to_string(dwError - NET_LUM_KDW_ERROR_BASE);
    }
    return "unknown code";
}

// Gives number and name together, so a code without a name can still be looked up: 0x80000003
// reads "error 2147483651 (NET_LUM_KDW_ERROR_BASE+3)".
std::string ErrorText(DWORD dwError)
{
    return "error " + std::to_string(dwError) + " (" + ErrorName(dwError) + ")";
}

// Finds out by binding a trial socket, which never listens. True means the bind failed because the
// address was taken; false also covers the cases where the probe could not tell.
bool TcpAddressInUse(const char* szIP, WORD wPort)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    // Only dotted IPv4 text is accepted; a host name or an IPv6 address ends here with false.
    if (inet_pton(AF_INET, szIP, &a.sin_addr) != 1) {
        return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    /* the listeners reuse addresses too: a socket left in TIME_WAIT is not "in use" for them */
    int iOne = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    // errno is read right after bind, before close can change it. Other bind failures, such as a
    // missing right to use a low port or an address this host does not have, do not count as in
    // use.
    bool bInUse = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
    // Closing frees the address for the real listener, so the answer holds only for the moment of
    // the call.
    close(fd);
    return bInUse;
}
