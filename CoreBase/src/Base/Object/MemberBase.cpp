/*
 * Holds a member's slot number and supplies base versions of Start and Stop that return FALSE. The
 * number lives in a separately allocated private part, so the accessors cope with that part being
 * absent.
 */
#include "MemberBase.h"

#include "ComInterfaceCoreBase.h"

#include <cstdint>
#include <exception>

namespace Marlo {

namespace {
/* Core object type of the members' private parts. */
const int MEMBER_PRIVATE_OBJECT_TYPE = 0;
} // namespace

CMemberBase::CMemberBase() : m_pPrivate(nullptr)
{
    try {
        m_pPrivate = new (CoreBase_GetMemPoolIndex(MEMBER_PRIVATE_OBJECT_TYPE)) CMemberBasePrivate();
    } catch (const std::exception&) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberBase::CMemberBase, new CMemberBasePrivate exception!!");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        m_pPrivate = nullptr;
        return;
    }
    // Failure can also come back as null with no exception. The object exists all the same, and
    // CheckResource reports it unusable.
    if (m_pPrivate == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberBase::CMemberBase, new CMemberBasePrivate Failed");
    }
}

CMemberBase::~CMemberBase()
{
    delete m_pPrivate;
    m_pPrivate = nullptr;
}

BOOL CMemberBase::CheckResource()
{
    if (m_pPrivate == nullptr) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CMemberBase::CheckResource, Failed, m_pPrivate[0x%X]",
                          (unsigned)(uintptr_t)m_pPrivate);
        return FALSE;
    }
    return TRUE;
}

BOOL CMemberBase::Start(UINT64 qwStartParam)
{
    (void)qwStartParam;
    // AllocIndex2 takes FALSE as a failed start and frees the slot again.
    return FALSE;
}

BOOL CMemberBase::Stop()
{
    return FALSE;
}

int CMemberBase::GetIndex() const
{
    // -1 also stands for a member not yet numbered.
    return m_pPrivate == nullptr ? -1 : m_pPrivate->m_iIndex.load();
}

BOOL CMemberBase::SetIndex(int iIndex)
{
    if (m_pPrivate == nullptr) {
        return FALSE;
    }
    m_pPrivate->m_iIndex.store(iIndex);
    return TRUE;
}

} // namespace Marlo
