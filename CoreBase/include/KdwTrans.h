/* The binding of the run-time-loaded KDW loss-recovery library: its 11 entry points in one process-wide
 * table, filled once when the library is first needed, and the wrapper through which a stream processor
 * creates, feeds, queries and stops one KDW instance. A missing library or entry point is never called:
 * the forwarders answer -1 instead. */
#ifndef KDW_TRANS_H
#define KDW_TRANS_H

#include "VDL_Types.h"

#include <stdint.h>

/* The library's data callback: (handle, data type, data, length, user data), from its own threads. */
typedef void (*KDW_DATA_CB)(int iHandle, int iDataType, BYTE* pData, DWORD dwDataLen, void* pUser);

/* The parameter block handed to KDW_SetParam. */
#define KDW_TRANS_PARAM_LEN 288
#define KDW_TRANS_STAT_LEN 264
#define KDW_TRANS_PACK_PARAM_LEN 112
#define KDW_TRANS_VERSION_LEN 128
/* Data types of the callback: repaired media, and feedback for the peer. */
#define KDW_TRANS_IS_MEDIA(t) ((t) == 0 || (t) == 1 || (t) == 2 || (t) == 10)
#define KDW_TRANS_IS_FEEDBACK(t) ((t) == 3 || (t) == 4 || (t) == 9)
/* The packet type of received datagrams fed to the library. */
#define KDW_TRANS_INPUT_PACKET 5

/* The notification block the library keeps per instance. */
typedef struct KDW_TRANS_NOTIFY {
    DWORD dwValue1;
    DWORD dwValue2;
    BYTE byFlag[4];
    DWORD dwValue3;
    BYTE byRes[16];
} KDW_TRANS_NOTIFY;

namespace Marlo {

typedef int (*PFN_KDW_CREATE)(int iType);
typedef int (*PFN_KDW_HANDLE)(int iHandle);
typedef int (*PFN_KDW_REGISTER)(int iHandle, KDW_DATA_CB fnCallBack, void* pUser);
typedef int (*PFN_KDW_INPUT)(int iHandle, int iDataType, BYTE* pData, DWORD dwDataLen);
typedef int (*PFN_KDW_INPUT_RAW)(int iHandle, void* pPackParam, void* pDataPair);
typedef int (*PFN_KDW_SET_PARAM)(int iHandle, void* pParam);
typedef int (*PFN_KDW_GET_STAT)(int iHandle, int iStatType, void* pStat);
typedef int (*PFN_KDW_VERSION)(char* szVersion, int iLen);

/* The entry points, in this order, null until resolved. */
struct CKdwAPI {
    PFN_KDW_CREATE pKdw_Create;
    PFN_KDW_HANDLE pKdw_Destroy;
    PFN_KDW_HANDLE pKdw_Start;
    PFN_KDW_HANDLE pKdw_Stop;
    PFN_KDW_REGISTER pKdw_RegisterDataCallBack;
    PFN_KDW_INPUT pKdw_InputData;
    PFN_KDW_INPUT_RAW pKdw_InputRawData;
    PFN_KDW_SET_PARAM pKdw_SetParam;
    PFN_KDW_GET_STAT pKdw_GetStat;
    PFN_KDW_SET_PARAM pKdw_SetNotifyParam;
    PFN_KDW_VERSION pKdw_GetVersion;

    /* Resolves every name from the library; a missing one stays null. 0 without a handle (8101). */
    static BOOL LoadAPI(void* hKdwCom);
};

/* The table; never null. */
CKdwAPI* GetKdwAPI();

/* The last error of a KDW result: 0x80000001..5 give 8001..8005, -1 gives 256, others stay. */
int KdwResultToError(int iKdwRet);

class CKdwTransInterface {
public:
    virtual ~CKdwTransInterface() {}
    virtual BOOL StartKdwService(int iCreateType, DWORD dwQosType, KDW_DATA_CB fnDataCB, void* pUser,
                                 const char* szSDP) = 0;
    virtual BOOL StopKdwService() = 0;
    virtual BOOL InputData(int iDataType, BYTE* pData, DWORD dwDataLen) = 0;
    virtual BOOL InputRawData(void* lpPackParam, BYTE* pData, DWORD dwDataLen) = 0;
    virtual BOOL GetState(int iStatType, void* pStat) = 0;
    virtual BOOL SetNotifyParam(void* pNotifyParam) = 0;
    virtual BOOL GetVersion(BYTE* pVersion) = 0;
};

class CKdwTrans : public CKdwTransInterface {
public:
    CKdwTrans();
    /* Stops and destroys an instance that is still open. */
    ~CKdwTrans() override;

    BOOL StartKdwService(int iCreateType, DWORD dwQosType, KDW_DATA_CB fnDataCB, void* pUser,
                         const char* szSDP) override;
    BOOL StopKdwService() override;
    BOOL InputData(int iDataType, BYTE* pData, DWORD dwDataLen) override;
    BOOL InputRawData(void* lpPackParam, BYTE* pData, DWORD dwDataLen) override;
    BOOL GetState(int iStatType, void* pStat) override;
    BOOL SetNotifyParam(void* pNotifyParam) override;
    /* Three version numbers and a marker (0 for a V1.3.0 library, else 3). */
    BOOL GetVersion(BYTE* pVersion) override;

    /* Loads the library when it is not loaded yet (under the library lock): 0 with error 256. */
    static BOOL CreateKdwTrans();
    static BOOL LoadKdwLib();
    /* The version text's numbers as GetVersion gives them; 0 when the text has no "v". */
    static BOOL ParseVersionText(const char* szText, BYTE* pVersion);

    int GetKdwHandle() const { return m_iKdwHandle; }

private:
    int m_iKdwHandle;
    BOOL m_bStarted;
};

} // namespace Marlo

/* A new wrapper (loading the library on first use), or null. */
Marlo::CKdwTransInterface* CoreBase_CreateKdwTrans();
void CoreBase_DestroyKdwTrans(Marlo::CKdwTransInterface* pKdwTrans);

#endif
