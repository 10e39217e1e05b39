/* The wrapper around the run-time-loaded stream-format library: its function table, one conversion per
 * library handle as a member of a manager, and the manager the processors draw converters from. */
#ifndef STREAM_CONVERT_H
#define STREAM_CONVERT_H

#include "CoreSMSProcessor.h"
#include "MemberBase.h"
#include "MemberMgrBase.h"

#include <atomic>
#include <stdint.h>

/* Converters one manager holds. */
#define STREAM_CONVERT_MGR_SIZE 1024
#define STREAM_CONVERT_MEMPOOL_BUCKET 16
/* What the library's entry points answer in place of one that was not found. */
#define STREAM_CONVERT_NO_ENTRY (-1)
#define STREAM_CONVERT_NO_INPUT_ENTRY (-100)

/* The creation record of REMUX_Create; this layout is what the library receives. */
typedef struct INTER_STREAM_CONVERT_CREATE {
    BYTE* pHead;
    DWORD dwHeadLen;
    DWORD dwTargetType;
    BYTE byRes[24];
} INTER_STREAM_CONVERT_CREATE;

#ifdef __cplusplus
static_assert(sizeof(INTER_STREAM_CONVERT_CREATE) == 40, "INTER_STREAM_CONVERT_CREATE size");
#endif

/* The library's output routine: its output record and the 32-bit user value it was given. */
typedef void (*STREAM_CONVERT_OUTPUT_CB)(void* pOutput, uint32_t dwUser);

typedef int (*PFN_REMUX_Create)(uint64_t* phHandle, INTER_STREAM_CONVERT_CREATE* pParam);
typedef int (*PFN_REMUX_Start)(uint64_t hHandle, void* pReserved, const char* szFileName);
typedef int (*PFN_REMUX_InputData)(uint64_t hHandle, int iFlag, BYTE* pData, uint32_t dwLen);
typedef int (*PFN_REMUX_Release)(uint64_t hHandle);
typedef int (*PFN_REMUX_Stop)(uint64_t hHandle);
typedef int (*PFN_REMUX_RegisterOutputDataCallBack)(uint64_t hHandle, STREAM_CONVERT_OUTPUT_CB fnOutput,
                                                    uint32_t dwUser);

namespace NETTirel {

/* The library's six entry points. Deleting the table does not unload the library: the control object's
 * loader keeps it. Each call answers what the entry point answers, or its stand-in when not found. */
class CStreamConvertAPI {
public:
    CStreamConvertAPI();
    ~CStreamConvertAPI();
    CStreamConvertAPI(const CStreamConvertAPI&) = delete;
    CStreamConvertAPI& operator=(const CStreamConvertAPI&) = delete;

    /* Loads the library through the control object (under its library lock) and resolves the entry
     * points; 1 when loaded, 0 with last error 85. */
    BOOL LoadStreamConvert();

    int Create(uint64_t* phHandle, INTER_STREAM_CONVERT_CREATE* pParam);
    int Start(uint64_t hHandle, const char* szFileName);
    int RegisterOutputDataCallBack(uint64_t hHandle, STREAM_CONVERT_OUTPUT_CB fnOutput, uint32_t dwUser);
    int InputData(uint64_t hHandle, BYTE* pData, uint32_t dwLen);
    int Stop(uint64_t hHandle);
    int Release(uint64_t hHandle);

private:
    BOOL LoadAPI();
    void Clear();

    void* m_hStreamConvertCom;
    PFN_REMUX_Create m_fnCreate;
    PFN_REMUX_Start m_fnStart;
    PFN_REMUX_InputData m_fnInputData;
    PFN_REMUX_Release m_fnRelease;
    PFN_REMUX_Stop m_fnStop;
    PFN_REMUX_RegisterOutputDataCallBack m_fnRegisterOutputDataCallBack;
};

class CStreamConvertInterface : public Marlo::CMemberBase, public CSMSStreamConverter {
public:
    ~CStreamConvertInterface() override = default;
};

/* One conversion: one library handle, made by CreateHead and released by Stop. */
class CStreamConvert : public CStreamConvertInterface {
public:
    CStreamConvert();
    ~CStreamConvert() override;

    /* 1 when the library can be had; 0 with the accessor's last error (85 when the load failed, else 12),
     * so the manager's Create fails. The operations below fail the same way without the library. */
    BOOL Start(UINT64 qwStartParam) override;
    /* Stops and releases the library handle; 1. */
    BOOL Stop() override;
    /* Creates, starts and (without a save file) connects the library handle for the 40-byte head: 0, or
     * -1 with no handle left behind. */
    int CreateHead(const char* pFileName, BYTE* pHead, DWORD dwTargetType, BOOL bSaveFile) override;
    int SetDataCallback(SMS_CONVERT_DATA_CB fnDataCB, void* pUser) override;
    /* 0 when the library took the block, -1 otherwise. */
    int InputData(BYTE* pData, int iBufLen) override;

    /* The library's output routine: dwUser is the converter's handle in the manager. */
    static void OutputDataCallBack(void* pOutput, uint32_t dwUser);

private:
    int Release();

    uint64_t m_hTranHandle;
    SMS_CONVERT_DATA_CB m_fnDataCB;
    void* m_pUser;
};

class CStreamConvertMgr : public Marlo::CMemberMgrBase {
public:
    CStreamConvertMgr();
    ~CStreamConvertMgr() override;

    /* The member table and its memory pool exist. */
    BOOL CheckResource() override;
    Marlo::CMemberBase* NewMemoryObject(UINT64 qwCondition) override;

    /* A started converter's handle, or -1. */
    int Create();
    /* Stops and frees the converter; 1, or 0. */
    BOOL Destroy(int iHandle);

private:
    BOOL m_bPoolReady;
};

} // namespace NETTirel

/* The control object's stream-format objects, made on first use while started; null when they cannot be
 * had (the next call tries again). */
NETTirel::CStreamConvertAPI* GetStreamConvertAPI();
NETTirel::CStreamConvertMgr* GetStreamConvertMgr();

#endif
