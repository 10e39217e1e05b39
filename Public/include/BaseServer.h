/* A listen server: one listening endpoint of the stream server, a member of the server manager, with
 * the address it announces and the handle of the server link that listens for it. */
#ifndef BASE_SERVER_H
#define BASE_SERVER_H

#include "InterRecords.h"
#include "MemberBase.h"
#include "VDL_Classes.h"
#include "VDL_Types.h"

#include <atomic>
#include <stddef.h>

/* The start-time text of a listen server, terminator included. */
#define INTER_SMS_START_TIME_LEN 64
/* Address text of a listen server, terminator included. */
#define INTER_SMS_SERVER_IP_LEN 128

/* The address a listen server announces, compared before a listener is created. */
typedef struct INTER_SMS_SERVER_ADDR {
    char szIP[INTER_SMS_SERVER_IP_LEN]; /* as the application gave it, terminated */
    WORD wPort;
    BYTE byRes[6];    /* copied with the address, not compared */
    DWORD dwLinkType; /* ENUM_LINK_TYPE: 0 TCP and TLS, 22 KDW */
} INTER_SMS_SERVER_ADDR;

#ifdef __cplusplus
static_assert(sizeof(INTER_SMS_SERVER_ADDR) == 140, "INTER_SMS_SERVER_ADDR size");
static_assert(offsetof(INTER_SMS_SERVER_ADDR, wPort) == 128, "INTER_SMS_SERVER_ADDR.wPort");
static_assert(offsetof(INTER_SMS_SERVER_ADDR, dwLinkType) == 136, "INTER_SMS_SERVER_ADDR.dwLinkType");
#endif

/* The status word kept per listen-server handle. */
typedef enum ENUM_SMS_SERVER_STATUS {
    SMS_SERVER_STATUS_STOPPED = 0,
    SMS_SERVER_STATUS_RUNNING = 1,
    SMS_SERVER_STATUS_STOPPING = 2
} ENUM_SMS_SERVER_STATUS;

/* Generations tell members apart that took the same handle one after the other: every started member
 * takes the next value (never 0), so a request made when the counter stood at N concerns only members
 * whose generation is 1..N. */
DWORD SMS_NextGeneration();
DWORD SMS_CurrentGeneration();
/* A member of generation dwGeneration was already there when the counter stood at dwGenLimit. */
inline BOOL SMS_IsGenerationWithin(DWORD dwGeneration, DWORD dwGenLimit)
{
    return dwGeneration != 0 && dwGeneration <= dwGenLimit ? TRUE : FALSE;
}

namespace NETTirel {

class CBaseServer : public Marlo::CMemberBase {
public:
    CBaseServer();
    ~CBaseServer() override;

    /* The start argument is the concrete server's start record. */
    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override;
    virtual BOOL IsSameAddress(const INTER_SMS_SERVER_ADDR* pAddr);
    virtual BOOL StartServer() = 0;
    virtual BOOL StopServer() = 0;
    /* The server link's event; the answer goes back to the link. */
    virtual int RecvDataCallback(INTER_R_LINK_DATA* pStruData) = 0;
    /* Only the listen servers know their manager: the base asserts. */
    virtual BOOL SetServerStatus(DWORD dwStatus);

    /* Copies the whole record. */
    void SetAddress(const INTER_SMS_SERVER_ADDR* pAddr);
    void GetServerAddr(INTER_SMS_SERVER_ADDR* pAddr);
    int GetListenServerHandle() const { return m_iListenServerHandle.load(); }
    /* Copies the local time of the last successful start (empty before one) with its terminator into a
     * buffer of INTER_SMS_START_TIME_LEN bytes; nothing for a null buffer. */
    void GetStartTime(char* szStartTime);

    /* 0 until the server has started (set by the concrete start once it succeeded). */
    DWORD GetGeneration() const { return m_dwGeneration.load(); }

protected:
    void TakeGeneration() { m_dwGeneration.store(SMS_NextGeneration()); }

    std::atomic<int> m_iListenServerHandle;
    INTER_SMS_SERVER_ADDR m_struAddr;

private:
    std::atomic<DWORD> m_dwGeneration;
    VDL_Mutex m_csStartTime;
    char m_szStartTime[INTER_SMS_START_TIME_LEN];
};

} // namespace NETTirel

#endif
