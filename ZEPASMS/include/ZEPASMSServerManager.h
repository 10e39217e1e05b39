/* The server manager in use: it picks the listen-server class from the start record's link mode and
 * link encryption. */
#ifndef ZEPASMS_SERVER_MANAGER_H
#define ZEPASMS_SERVER_MANAGER_H

#include "CoreSMSServer.h"

namespace NETTirel {

class CZEPASMSServerManager : public CCoreSMSServerManager {
public:
    explicit CZEPASMSServerManager(DWORD dwTotalNum);
    ~CZEPASMSServerManager() override;

    /* The condition is the INTER_SMS_SERVER_PARAM*. */
    Marlo::CMemberBase* NewMemoryObject(UINT64 qwCondition) override;
    /* pParam is the INTER_SMS_SERVER_PARAM*, both the creation condition and the start argument. */
    int Create(DWORD dwType, void* pParam) override;
    BOOL Destroy(int iHandle) override;
};

} // namespace NETTirel

#endif
