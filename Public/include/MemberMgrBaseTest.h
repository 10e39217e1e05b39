/* The smallest manager and member the member framework accepts: a sample to copy from. */
#ifndef MEMBER_MGR_BASE_TEST_H
#define MEMBER_MGR_BASE_TEST_H

#include "MemberBase.h"
#include "MemberMgrBase.h"

namespace NETTirel {

class CMemberBaseTest : public Marlo::CMemberBase {
public:
    BOOL Start(UINT64 qwStartParam) override;
    BOOL Stop() override { return TRUE; }
};

class CMemberMgrBaseTest : public Marlo::CMemberMgrBase {
public:
    explicit CMemberMgrBaseTest(DWORD dwTotalNum);
    ~CMemberMgrBaseTest() override;
    BOOL CheckResource() override { return TRUE; }
    Marlo::CMemberBase* NewMemoryObject(UINT64 qwCondition) override;
    /* A new member started with the parameter: its handle, or -1. */
    int Create(UINT64 qwParam);
    BOOL Destroy(int iIndex);

    static INTER_MEMPOOL_PARAM GetMemPoolParam();
};

} // namespace NETTirel

#endif
