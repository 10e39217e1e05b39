/* The manager of every reliable-UDP object: socket dispatchers, their connections and stream links,
 * each addressed by its handle (0 to 0x4FFF), with the engine's settable timers. */
#ifndef ZVUDP_LINK_MGR_H
#define ZVUDP_LINK_MGR_H

#include "MemberMgrBase.h"
#include "ZVUdpBase.h"

#include <atomic>

#define ZVUDP_LINK_MGR_SIZE 20480

namespace Marlo {

class CZVUDPLinkMgr : public CMemberMgrBase {
public:
    explicit CZVUDPLinkMgr(DWORD dwTotalNum);
    ~CZVUDPLinkMgr() override;

    /* Handle, or -1. */
    int Create(ZVUDP_CREATE_COND_EX* pCond);
    BOOL Destroy(int iZVUDPHandle);
    CMemberBase* NewMemoryObject(UINT64 qwCondition) override;
    void GetMemPoolParam(INTER_MEMPOOL_PARAM* pParam);
    int GetCommandPoolIndex() const { return m_nClassZVUdpCommandMemPoolIndex; }

private:
    int m_nClassZVUdpCommandMemPoolIndex;
    int m_bPoolCreated;
};

/* The engine's timers, read by every connection and dispatcher. */
struct ZVUdpTimers {
    static DWORD ClientHeartMs();
    static DWORD ClientTimeoutMs();
    static DWORD ServerTimeoutMs();
    static DWORD SweepMs();
};

/* The manager, made on first use by the core (null when it cannot be made). */
CZVUDPLinkMgr* GetZVUDPLinkMgr();

} // namespace Marlo

#endif
