/* The module's one stream server control object. */
#ifndef ZEPASMS_GLOBAL_CTRL_H
#define ZEPASMS_GLOBAL_CTRL_H

#include "CoreSMSGlobalCtrl.h"
#include "ZEPASMSVersion.h"

#define ZEPASMS_BANNER_LEN 1024
#define ZEPASMS_LOG_PREFIX "ZEPASMS_"
#define ZEPASMS_LOG_SWITCH_FILE "./QXZEPASDK_Log_Switch.xml"

namespace NETTirel {

class CZEPASMSGlobalCtrl : public CCoreSMSGlobalCtrl {
public:
    CZEPASMSGlobalCtrl();
    ~CZEPASMSGlobalCtrl() override;

    BOOL IsUseLogConfigFile() override;
    DWORD GetVersion() override;
    BOOL ReadLogSwitchFile(PUB_LOG_SWITCH_INFO* pInfo) override;
    BOOL PreInit() override;
    BOOL CreateServerManager() override;
    BOOL CreateSessionManager() override;

    /* "QXZEPASMS version is ..." into szBuf (at most uSize - 1 characters). */
    static void FormatBanner(char* szBuf, size_t uSize);

private:
    /* Makes one of the two managers under the control mutex, unless it exists or the last stop runs. */
    template <class T>
    BOOL CreateManager(std::atomic<Marlo::CMemberMgrBase*>& pManager, DWORD dwTotalNum, const char* szNewFailed,
                       const char* szCheckFailed, const char* szSucc);
};

} // namespace NETTirel

/* The instance, built at module load; never null. */
NETTirel::CZEPASMSGlobalCtrl* GetSMSGlobalCtrl();

#endif
