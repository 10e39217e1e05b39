/* The sessions of the session table that have not finished their new-link step, in the order they
 * were accepted: a peer that has not identified itself may hold only a bounded share of the table and
 * a bounded number per source address, so a flood of such connections cannot keep devices out. */
#ifndef PRE_SESSION_LEDGER_H
#define PRE_SESSION_LEDGER_H

#include "VDL_Classes.h"
#include "VDL_Types.h"

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace NETTirel {

class CCoreSMSSession;

class CPreSessionLedger {
public:
    /* A session the ledger gave up to make room: it is to be destroyed. */
    struct VICTIM {
        int iHandle;
        DWORD dwGeneration;
    };

    CPreSessionLedger();
    ~CPreSessionLedger();
    CPreSessionLedger(const CPreSessionLedger&) = delete;
    CPreSessionLedger& operator=(const CPreSessionLedger&) = delete;

    /* Enters pSession from szAddr. When dwShare sessions are entered, or dwPerAddress from szAddr, the
     * oldest of that scope that agrees to go (CCoreSMSSession::TryEvict) makes room and is appended to
     * pVictims. FALSE when no room could be made: the session is not entered. */
    BOOL Admit(CCoreSMSSession* pSession, const char* szAddr, DWORD dwShare, DWORD dwPerAddress,
               std::vector<VICTIM>* pVictims);
    /* Takes the session out; nothing when it is not in. A session leaves before it is freed. */
    void Remove(const CCoreSMSSession* pSession);

    DWORD GetCount();
    DWORD GetCountOf(const char* szAddr);

private:
    struct ENTRY {
        CCoreSMSSession* pSession;
        std::string strAddr;
    };
    typedef std::list<ENTRY> ENTRY_LIST;

    /* Evicts the oldest entry (from szAddr only, when given); FALSE when none agrees. */
    BOOL EvictOldest(const std::string* pAddr, std::vector<VICTIM>* pVictims);
    void Erase(ENTRY_LIST::iterator it);

    VDL_Mutex m_mutex;
    ENTRY_LIST m_listEntries;
    std::unordered_map<std::string, DWORD> m_mapPerAddress;
};

} // namespace NETTirel

#endif
