/* The ledger of sessions that have not finished their new-link step.
 *
 * Locking: m_mutex guards the list and the per-address counts and is taken last: nothing else is
 * locked while it is held. An entry's session pointer stays valid while the entry is in the list,
 * because a session takes itself out (under m_mutex) before it is freed. */
#include "PreSessionLedger.h"

#include "CoreSMSSession.h"

namespace NETTirel {

CPreSessionLedger::CPreSessionLedger() {}

CPreSessionLedger::~CPreSessionLedger() {}

BOOL CPreSessionLedger::Admit(CCoreSMSSession* pSession, const char* szAddr, DWORD dwShare, DWORD dwPerAddress,
                              std::vector<VICTIM>* pVictims)
{
    if (pSession == nullptr || pVictims == nullptr) {
        return FALSE;
    }
    std::string strAddr(szAddr != nullptr ? szAddr : "");
    VDL_Guard guard(&m_mutex);
    /* the address's own bound first: a flood from one source gives up its own oldest */
    auto itAddr = m_mapPerAddress.find(strAddr);
    if (dwPerAddress != 0 && itAddr != m_mapPerAddress.end() && itAddr->second >= dwPerAddress &&
        !EvictOldest(&strAddr, pVictims)) {
        return FALSE;
    }
    if (dwShare != 0 && m_listEntries.size() >= dwShare && !EvictOldest(nullptr, pVictims)) {
        return FALSE;
    }
    m_listEntries.push_back(ENTRY{pSession, strAddr});
    ++m_mapPerAddress[strAddr];
    return TRUE;
}

BOOL CPreSessionLedger::EvictOldest(const std::string* pAddr, std::vector<VICTIM>* pVictims)
{
    for (ENTRY_LIST::iterator it = m_listEntries.begin(); it != m_listEntries.end(); ++it) {
        if (pAddr != nullptr && it->strAddr != *pAddr) {
            continue;
        }
        /* a session busy with its first packet, or done with it, is not taken */
        if (!it->pSession->TryEvict()) {
            continue;
        }
        pVictims->push_back(VICTIM{it->pSession->GetIndex(), it->pSession->GetGeneration()});
        Erase(it);
        return TRUE;
    }
    return FALSE;
}

void CPreSessionLedger::Erase(ENTRY_LIST::iterator it)
{
    auto itAddr = m_mapPerAddress.find(it->strAddr);
    if (itAddr != m_mapPerAddress.end() && --itAddr->second == 0) {
        m_mapPerAddress.erase(itAddr);
    }
    m_listEntries.erase(it);
}

void CPreSessionLedger::Remove(const CCoreSMSSession* pSession)
{
    VDL_Guard guard(&m_mutex);
    for (ENTRY_LIST::iterator it = m_listEntries.begin(); it != m_listEntries.end(); ++it) {
        if (it->pSession == pSession) {
            Erase(it);
            return;
        }
    }
}

DWORD CPreSessionLedger::GetCount()
{
    VDL_Guard guard(&m_mutex);
    return (DWORD)m_listEntries.size();
}

DWORD CPreSessionLedger::GetCountOf(const char* szAddr)
{
    VDL_Guard guard(&m_mutex);
    auto it = m_mapPerAddress.find(szAddr != nullptr ? szAddr : "");
    return it != m_mapPerAddress.end() ? it->second : 0;
}

} // namespace NETTirel
