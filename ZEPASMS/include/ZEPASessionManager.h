/* The session manager in use: it makes the ZEPA session class of each session type. */
#ifndef ZEPA_SESSION_MANAGER_H
#define ZEPA_SESSION_MANAGER_H

#include "CoreSessionManager.h"

namespace NETTirel {

class CZEPASessionManager : public CCoreSessionManager {
public:
    explicit CZEPASessionManager(DWORD dwTotalNum);
    ~CZEPASessionManager() override;

    /* The condition is the address of the session type (DWORD). */
    Marlo::CMemberBase* NewMemoryObject(UINT64 qwCondition) override;
};

} // namespace NETTirel

#endif
