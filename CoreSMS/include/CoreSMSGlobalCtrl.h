/* The stream server's control object: its configuration, its own dependent-library table, the server
 * and session managers (made on first use after the start), the housekeeping thread that re-reads the
 * log switch file, and the module exception callback through which sessions report to the application.
 * Its first start starts the core control object and its last stop stops it. */
#ifndef CORE_SMS_GLOBAL_CTRL_H
#define CORE_SMS_GLOBAL_CTRL_H

#include "CtrlCoreBase.h"
#include "MemberMgrBase.h"
#include "MsgCallBack.h"
#include "QXZEPASMS.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>

#include "PubLogSwitch.h"

/* Sizes of the stream server's own fields. */
#define CORE_SMS_PATH_FIELD_LEN 260
#define CORE_SMS_COM_DIR_LEN 261
#define CORE_SMS_INIT_TIME_LEN 64
#define CORE_SMS_DEFAULT_COM_DIR "QXZEPASDKCom/"
/* The session table holds at most this many sessions; 0 in the ability record asks for it. */
#define CORE_SMS_MAX_ABILITY 1024
#define CORE_SMS_MIN_ABILITY 64
#define CORE_SMS_TIMER_TICK_MS 10
#define CORE_SMS_LOG_SWITCH_TURNS 100
#define CORE_SMS_TIMER_THREAD_STACK 0x20000

namespace NETTirel {

class CStreamConvertAPI;
class CStreamConvertMgr;

class CCoreSMSGlobalCtrl : public Marlo::CCtrlCoreBase {
public:
    CCoreSMSGlobalCtrl();
    /* Restores the defaults; a library still started is not stopped (its housekeeping thread is). */
    ~CCoreSMSGlobalCtrl() override;

    BOOL PrintInitInfo() override;
    BOOL InitAllResource() override;
    BOOL FiniAllResource() override;
    DWORD GetVersion() override;

    /* Init-configuration types of ZEPA_SMS_SetSDKInitCfg. */
    virtual BOOL SetSDKInitCfg(DWORD dwType, const void* pInBuff);
    virtual BOOL ReadLogSwitchFile(PUB_LOG_SWITCH_INFO* pInfo);
    /* Run by the first start once the core is up. */
    virtual BOOL PreInit();
    virtual BOOL CreateServerManager();
    virtual BOOL DestroyServerManager();
    virtual BOOL CreateSessionManager();
    virtual BOOL DestroySessionManager();

    /* The managers, made on first use while started; null (after the assertion hook) when none. */
    Marlo::CMemberMgrBase* GetSMSServerManager();
    Marlo::CMemberMgrBase* GetSMSSessionManager();

    /* The module registers its control object when it builds it and withdraws it when it destroys it;
     * the stream server's bases reach the control object and its managers only through this
     * registration (GetSMSCoreGlobalCtrl), never through a symbol of the module. */
    static void RegisterInstance(CCoreSMSGlobalCtrl* pCtrl);
    /* Withdraws pCtrl if it is the one registered. */
    static void UnregisterInstance(CCoreSMSGlobalCtrl* pCtrl);
    /* The registered control object, or null. */
    static CCoreSMSGlobalCtrl* GetInstance();

    /* Every setting back to its default. */
    void SetDefaults();
    BOOL IsReady() const { return m_bReady.load(); }
    /* The last stop is releasing: no manager is made meanwhile. */
    BOOL IsStopping() const { return m_bStopping.load(); }

    /* ---- configuration ---- */
    BOOL SetWOVComPath(const char* szPath);
    /* Copies the component directory with its terminator into szPath (261 bytes). */
    BOOL GetWOVComPath(char* szPath);
    BOOL SetAccessSecurity(BYTE byAccessSecurity);
    BYTE GetAccessSecurity() const { return m_byAccessSecurity.load(); }
    BOOL SetStreamPlaybackParam(BYTE byParam);
    BYTE GetStreamPlaybackParam() const { return m_byPlaybackParam.load(); }
    BOOL SetExceptionCBMode(const ZEPA_SMS_EXCEPTION_PARAM* pExceptionParam);
    BYTE GetExceptionCBMode() const;
    CORE_SMS_ABILITY_CFG GetAbility() const;
    CORE_SMS_THREADPOOL_CFG GetThreadPoolCfg() const;
    /* Zero-terminated copies of the TLS files of TLS sessions. */
    void GetCertificatePath(char (&szOut)[CORE_SMS_PATH_FIELD_LEN]) const;
    void GetPrivateKeyPath(char (&szOut)[CORE_SMS_PATH_FIELD_LEN]) const;
    void GetCACertificatePath(char (&szOut)[CORE_SMS_PATH_FIELD_LEN]) const;
    /* A copy of one slot of this object's library table. */
    BOOL GetDllLoadPath(int iDllIndex, char* szPath, DWORD dwLen);

    /* ---- the stream-format library ---- */
    /* Guards loading the library, for a VDL_Guard; null (the guard fails) from the last stop to the
     * next start. */
    VDL_Mutex* StreamConvertLibMutex();
    void* LoadDependLib(int iDllIndex);
    /* The library's function table, loaded on first use while started; null when the library cannot
     * be loaded (last error 85), and the next call tries again. */
    CStreamConvertAPI* GetStreamConvertAPI();
    /* The converters' manager, made on first use while started; null when it cannot be made. */
    CStreamConvertMgr* GetStreamConvertMgr();
    /* The manager if it exists, without making it. */
    CStreamConvertMgr* ExistingStreamConvertMgr() const { return m_pStreamConvertMgr.load(); }

    /* ---- module exceptions ---- */
    BOOL PostModuleException(const INTER_MODULE_EXCEPTION* pException);
    /* Registered with the core; pUser is the control object. */
    static void ModuleExceptionCallback(void* pRecord, void* pUser);

protected:
    /* The log's header routine: the header block of every new log file. */
    static void PrintInitInfoCallBack(void* pUser);
    /* The control mutex guards making and deleting the managers, for a VDL_Guard; null (the guard
     * fails) unless ready. */
    VDL_Mutex* ManagerMutex();

    std::atomic<Marlo::CMemberMgrBase*> m_pServerManager{nullptr};
    std::atomic<Marlo::CMemberMgrBase*> m_pSessionManager{nullptr};

private:
    enum ENUM_PATH_FIELD { PATH_CERT = 0, PATH_KEY, PATH_CA, PATH_EXTRA1, PATH_EXTRA2, PATH_EXTRA3, PATH_FIELD_NUM };

    Marlo::CMemberMgrBase* GetManager(std::atomic<Marlo::CMemberMgrBase*>& rManager,
                                      BOOL (CCoreSMSGlobalCtrl::*pfnCreate)());
    void DestroyManager(std::atomic<Marlo::CMemberMgrBase*>& rManager);
    static void* TimerThreadProc(void* pParam);
    void TimerThread();
    /* One read of the log switch file. */
    void LogSwitchStep();
    BOOL StartTimerThread();
    void StopTimerThread();
    void DeliverException(const INTER_MODULE_EXCEPTION* pException);
    /* The release step of the stream-format objects, each deleted under the control's lock. */
    void DestroyStreamConvert();

    BOOL SetLibraryPath(int iDllIndex, const char* szTypeName, const char* szSetName, const char* szPath);
    BOOL SetPathField(int iField, const void* pInBuff);
    BOOL SetOpenSSLDir(const char* szDir);
    BOOL SetAbility(const void* pInBuff);
    BOOL SetThreadPool(const void* pInBuff);
    BOOL SetMemPool(const void* pInBuff);
    void GetPathField(int iField, char (&szOut)[CORE_SMS_PATH_FIELD_LEN]) const;
    void SetDefaultDllPaths();

    std::atomic<BOOL> m_bCoreStarted{FALSE};
    std::atomic<BOOL> m_bReady{FALSE};
    std::atomic<BOOL> m_bStopping{FALSE};
    VDL_Mutex m_csTimerThread;
    VDL_THREAD_T m_hTimerThread;
    std::atomic<BOOL> m_bTimerStop{FALSE};
    VDL_Sema m_semTimerStop; /* posted by the stop: the thread sleeps out a whole log switch interval */
    BOOL m_bLastLogSwitchRead;

    VDL_Mutex m_mtxStreamConvertLib;
    std::atomic<BOOL> m_bStreamConvertLibOpen{FALSE};
    std::atomic<CStreamConvertAPI*> m_pStreamConvertAPI{nullptr};
    std::atomic<CStreamConvertMgr*> m_pStreamConvertMgr{nullptr};
    VDL_Mutex m_mtxManager;

    /* Guards the fields below that the application may change while other threads read them. */
    mutable VDL_Mutex m_csConfig;
    char m_szPathField[PATH_FIELD_NUM][CORE_SMS_PATH_FIELD_LEN];
    CORE_SMS_ABILITY_CFG m_struAbility;
    CORE_SMS_THREADPOOL_CFG m_struThreadPool;
    CORE_SMS_MEMPOOL_CFG m_struMemPool;
    char m_szInitTime[CORE_SMS_INIT_TIME_LEN];
    char m_szComDir[CORE_SMS_COM_DIR_LEN];
    BYTE m_byExceptionCBMode;
    ZEPA_SMS_EXCEPTION_PARAM m_struExceptionParam;

    std::atomic<BYTE> m_byPlaybackParam{0};
    std::atomic<BYTE> m_byAccessSecurity{0};
};

} // namespace NETTirel

#endif
