// The binding over a KDW library that lacks KDW_Start and refuses a callback registration: the
// missing entry point is never called and the start fails with 256 after creating an instance; the
// refusal 0x80000003 gives 8003; the instance is destroyed by the stop.
#include "ComInterfaceCoreBase.h"
#include "DependLibLoader.h"
#include "KdwTrans.h"

#include <gtest/gtest.h>

namespace {

void OnData(int, int, BYTE*, DWORD, void*) {}

TEST(KdwTransStub, MissingStartGives256AndRefusedRegistrationGives8003)
{
    ASSERT_TRUE(CoreBase_Init());
    ASSERT_TRUE(CoreBase_SetDllLoadPath(ENUM_DEPEND_LIB_KDW, KDWSTUB_PATH));
    Marlo::CKdwTransInterface* pTrans = CoreBase_CreateKdwTrans();
    ASSERT_NE(nullptr, pTrans);
    EXPECT_EQ(nullptr, Marlo::GetKdwAPI()->pKdw_Start);
    EXPECT_NE(nullptr, Marlo::GetKdwAPI()->pKdw_Stop);

    CoreBase_SetLastError(0);
    EXPECT_FALSE(pTrans->StartKdwService(0, 15, OnData, nullptr, "v=0"));
    EXPECT_EQ(NET_LUM_LOAD_KDW_ERROR, CoreBase_GetLastError());
    EXPECT_EQ(42, static_cast<Marlo::CKdwTrans*>(pTrans)->GetKdwHandle()) << "the instance is kept for the stop";
    EXPECT_TRUE(pTrans->StopKdwService());
    EXPECT_EQ(-1, static_cast<Marlo::CKdwTrans*>(pTrans)->GetKdwHandle());

    CoreBase_SetLastError(0);
    EXPECT_FALSE(pTrans->StartKdwService(7, 15, OnData, nullptr, "v=0"));
    EXPECT_EQ(NET_LUM_KDW_ERROR_BASE + 3, CoreBase_GetLastError());
    BYTE byVersion[4];
    ASSERT_TRUE(pTrans->GetVersion(byVersion));
    EXPECT_EQ(0, byVersion[3]) << "a V1.3.0 library";
    CoreBase_DestroyKdwTrans(pTrans);
    CoreBase_Fini();
}

} // namespace
