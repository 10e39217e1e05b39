/*
 * Checks how objects are allocated with a pool index, where -1 means the heap, and how a separate
 * private part is tied to each block. That part records where the memory came from, and operator
 * delete needs it to release the block. Assertion hits are counted to show that misuse is noticed.
 * The last test covers the defaults of a plain member.
 */
#include "MemPool.h"
#include "MemberBase.h"
#include "ObjectBase.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using namespace Marlo;

namespace {
/* An object whose constructor fills every byte it owns, and with a member that needs 16-byte alignment. */
class CFilledObject : public CObjectBase {
public:
    CFilledObject()
    {
        // Writes over the whole array, so a private part kept in the object's own bytes would be
        // damaged and the checks after construction would fail.
        memset(m_byData, 0xA5, sizeof(m_byData));
        s_iConstructed++;
    }
    ~CFilledObject() override { s_iDestructed++; }
    alignas(16) unsigned char m_byAligned[16] = {0};
    unsigned char m_byData[200];
    static int s_iConstructed;
    static int s_iDestructed;
};
int CFilledObject::s_iConstructed = 0;
int CFilledObject::s_iDestructed = 0;

class CPrivatePart : public CObjectBasePrivate {
public:
    int m_iValue = 5;
};
} // namespace

TEST(ObjectBase, AllocationAttachesThePrivatePartBeforeTheConstructor)
{
    /* -1 takes the heap; a pool of the started core gives pool blocks, and the flags say which. */
    zepa_test::CoreLogCapture log;
    ASSERT_TRUE(log.Started());
    INTER_MEMPOOL_PARAM stPool;
    memset(&stPool, 0, sizeof(stPool));
    stPool.dwMaxMemberSize = 512;
    const int iObjectPool = CoreBase_CreateMemoryPool(&stPool);
    ASSERT_GE(iObjectPool, 0);
    for (int iPool : {-1, iObjectPool}) {
        SCOPED_TRACE(iPool);
        CFilledObject* p = new (iPool) CFilledObject();
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p->m_byAligned) % 16);
        CObjectBasePrivate* pPrivate = p->GetObjectPrivate();
        ASSERT_NE(nullptr, pPrivate);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pPrivate) % 16);
        EXPECT_EQ(iPool >= 0 ? 1 : 0, pPrivate->m_iOwnerFromPool);
        EXPECT_EQ(iPool >= 0 ? 1 : 0, pPrivate->GetSelfFromPool());
        delete p;
    }
    // Comes after the loop has deleted the object that was taken from this pool.
    EXPECT_TRUE(CoreBase_DestroyMemoryPool(iObjectPool));
}

TEST(ObjectBase, AllocationWithoutPoolIndexIsRefused)
{
    zepa_test::AssertCounter asserts;
    int iBefore = CFilledObject::s_iConstructed;
    // The allocation returns null, so the constructor is skipped and the construction count must
    // not move.
    CFilledObject* p = new CFilledObject();
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(iBefore, CFilledObject::s_iConstructed);
    EXPECT_EQ(1, asserts.Hits());

    CPrivatePart* pPart = new CPrivatePart();
    EXPECT_EQ(nullptr, pPart);
    EXPECT_EQ(2, asserts.Hits());

    pPart = new (-1) CPrivatePart();
    ASSERT_NE(nullptr, pPart);
    EXPECT_EQ(5, pPart->m_iValue);
    EXPECT_EQ(0, pPart->GetSelfFromPool());
    delete pPart;
}

TEST(ObjectBase, DeletingAnObjectThatLostItsPrivatePartReleasesNothing)
{
    zepa_test::AssertCounter asserts;
    CFilledObject* p = new (-1) CFilledObject();
    ASSERT_NE(nullptr, p);
    // Gives the start of the complete object, which is the key to its private part. It has to be
    // taken before the delete, while the object still exists.
    void* pBlock = dynamic_cast<void*>(p);
    CObjectBasePrivate* pPrivate = CObjectBase::GetBlockPrivate(pBlock);
    ASSERT_NE(nullptr, pPrivate);
    CObjectBase::SetBlockPrivate(pBlock, nullptr);

    int iDestructed = CFilledObject::s_iDestructed;
    // The destructor still runs; it is the release after it that finds no private part, hits the
    // assertion and leaves the block alone.
    delete p;
    EXPECT_EQ(iDestructed + 1, CFilledObject::s_iDestructed);
    EXPECT_EQ(1, asserts.Hits());

    /* Nothing was released: with the private part back, the block can still be given back once. */
    CObjectBase::SetBlockPrivate(pBlock, pPrivate);
    // Called directly because the destructor has already run; a delete expression would run it a
    // second time.
    CObjectBase::operator delete(pBlock);
    EXPECT_EQ(1, asserts.Hits());
}

TEST(MemberBase, IndexIsUnsetUntilPlaced)
{
    class CPlainMember : public CMemberBase {};
    CPlainMember* p = new (-1) CPlainMember();
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(p->CheckResource());
    EXPECT_EQ(-1, p->GetIndex());
    EXPECT_TRUE(p->SetIndex(9));
    EXPECT_EQ(9, p->GetIndex());
    EXPECT_FALSE(p->Start(0)) << "a member that does not override Start cannot be started";
    EXPECT_FALSE(p->Stop());
    delete p;
}
