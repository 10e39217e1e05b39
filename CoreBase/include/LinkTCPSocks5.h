/* SOCKS5 links: a TCP link that reaches its destination through a proxy of the core's proxy table, and
 * the proxy's side on an accepted socket, which reads the client's CONNECT request for its owner. */
#ifndef LINK_TCP_SOCKS5_H
#define LINK_TCP_SOCKS5_H

#include "CoreConfig.h"
#include "LinkTCP.h"

/* Wire values of the SOCKS5 messages these links speak. */
#define INTER_SOCKS5_VERSION 0x05
#define INTER_SOCKS5_METHOD_NONE 0x00
#define INTER_SOCKS5_METHOD_PRIVATE 0x80
#define INTER_SOCKS5_CMD_CONNECT 0x01
#define INTER_SOCKS5_ATYP_IPV4 0x01
#define INTER_SOCKS5_ATYP_DOMAIN 0x03
#define INTER_SOCKS5_ATYP_IPV6 0x04
#define INTER_SOCKS5_GREETING_LEN 3
#define INTER_SOCKS5_CONNECT_MAX_LEN 22
#define INTER_SOCKS5_REPLY_LEN 10
/* The destination field of the server side: an IPv6 address or a domain name of up to 128 bytes. */
#define INTER_SOCKS5_DST_ADDR_LEN 129

namespace Marlo {

class CLinkTCPSocks5 : public CLinkTCP {
public:
    explicit CLinkTCPSocks5(BYTE byProxyID);
    ~CLinkTCPSocks5() override;

    /* The socket is of the proxy's family; the destination's family comes from its address text. */
    BOOL OpenLink() override;
    /* Connects to the proxy and runs the handshake; the CONNECT names the link's server address. */
    BOOL DoConnect() override;
    /* Writes the 3 greeting bytes; a null buffer: nothing. */
    virtual void BuildGreeting(BYTE* pOut);
    /* Writes the CONNECT request; 0 when the size is below 22 or the destination is not an address. */
    virtual BOOL BuildConnectRequest(BYTE* pOut, DWORD dwSize, DWORD* pdwLen);

private:
    BOOL ConnectToProxy();
    BOOL ReadMethodSelection();
    BOOL ReadReply();

    int m_iProxyAf;
    BYTE m_bySelectedMethod;
    BYTE m_byMethod;
    COREBASE_PROXY_INFO m_struProxy;
};

class CLinkTCPSocks5Server : public CLinkTCP {
public:
    CLinkTCPSocks5Server();
    ~CLinkTCPSocks5Server() override;

    BOOL Start(INTER_CONNECT_COND* pConnectCond) override;
    BOOL OpenLink() override;
    /* The proxy's handshake; it connects nowhere itself. */
    BOOL DoConnect() override;
    /* Copies the 129-byte destination field and the port (network byte order); answers 1. An IPv4
     * destination comes as its 4 bytes at the start of the field, the rest zero. */
    virtual BOOL GetProxyLinkDstAddr(char* pAddr, WORD* pwPort);
    /* The address type of the request (1, 3 or 4; another value when the request named none). */
    BYTE GetProxyLinkDstType() const { return m_byDstType; }

private:
    BOOL ChooseMethod();
    BOOL ReadConnectRequest();

    DWORD m_dwDstIPv4;
    char m_szDstAddr[INTER_SOCKS5_DST_ADDR_LEN];
    WORD m_wDstPort;
    BYTE m_bySelectedMethod;
    BYTE m_byDstType;
};

} // namespace Marlo

#endif
