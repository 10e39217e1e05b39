/* The sample manager and member of the member framework. */
#include "MemberMgrBaseTest.h"

#include "ComInterfaceCoreBase.h"

#include <string.h>

namespace NETTirel {

// Supplies the simplest member and manager for the index-based member framework. The manager's
// constructor sizes a memory pool to hold CMemberBaseTest objects, and NewMemoryObject later
// places new members in that pool through GetMemPoolIndex(), so the pool has to exist first.
// Create and Destroy pass straight through to the base class, and a member's Start just logs its
// index and parameter.
BOOL CMemberBaseTest::Start(UINT64 qwStartParam)
{
    CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "[%d]CMemberBaseTest::Start, pParams[0x%X]", GetIndex(),
                      (unsigned)qwStartParam);
    return TRUE;
}

INTER_MEMPOOL_PARAM CMemberMgrBaseTest::GetMemPoolParam()
{
    INTER_MEMPOOL_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.dwMaxMemberSize = sizeof(CMemberBaseTest);
    struParam.dwBucketMemberNum = 128;
    return struParam;
}

CMemberMgrBaseTest::CMemberMgrBaseTest(DWORD dwTotalNum) : CMemberMgrBase(dwTotalNum)
{
    INTER_MEMPOOL_PARAM struParam = GetMemPoolParam();
    // A constructor has no return value, so a failed pool shows up as the last error on an
    // otherwise constructed manager.
    if (!CreateMemoryPool(&struParam)) {
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
}

CMemberMgrBaseTest::~CMemberMgrBaseTest() = default;

Marlo::CMemberBase* CMemberMgrBaseTest::NewMemoryObject(UINT64)
{
    CMemberBaseTest* pMember = nullptr;
    // A throwing allocation or constructor becomes a logged nullptr here, so no exception leaves
    // this method.
    try {
        pMember = new (GetMemPoolIndex()) CMemberBaseTest();
    } catch (...) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberMgrBaseTest::NewMemoryObject, new CMemberBaseTest exception!!");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        return nullptr;
    }
    if (pMember == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberMgrBaseTest::NewMemoryObject, new CMemberBaseTest Failed");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
    }
    return pMember;
}

int CMemberMgrBaseTest::Create(UINT64 qwParam)
{
    return AllocIndex2(qwParam, qwParam);
}

BOOL CMemberMgrBaseTest::Destroy(int iIndex)
{
    return FreeIndex(iIndex, TRUE);
}

} // namespace NETTirel
