/*
 * Wraps a VDL semaphore as a signal that one thread posts and another waits for, with or without a
 * time limit. The semaphore and a created flag live in a private object made by the constructor.
 * Create must succeed before posting or waiting; until then, and after Destroy, those calls return
 * FALSE.
 */
#include "CoreSignal.h"

#include "ComInterfaceCoreBase.h"
#include "ObjectBasePrivate.h"
#include "VDL.h"

#include <atomic>
#include <exception>

namespace Marlo {

namespace {
/* Core object type of the signal's private part. */
const int SIGNAL_PRIVATE_OBJECT_TYPE = 0;
} // namespace

class CCoreSignalPrivate : public CObjectBasePrivate {
public:
    CCoreSignalPrivate() : m_bCreated(FALSE), m_hSem(nullptr) {}
    ~CCoreSignalPrivate() override
    {
        // The exchange yields TRUE just once, so a semaphore already released by Destroy is not
        // destroyed again.
        if (m_bCreated.exchange(FALSE)) {
            VDL_SemDestroy(&m_hSem);
        }
    }

    std::atomic<BOOL> m_bCreated;
    VDL_SEM_T m_hSem;
};

CCoreSignal::CCoreSignal() : m_pPrivate(nullptr)
{
    try {
        m_pPrivate = new (CoreBase_GetMemPoolIndex(SIGNAL_PRIVATE_OBJECT_TYPE)) CCoreSignalPrivate();
    } catch (const std::exception&) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSignal::CCoreSignal, new CCoreSignalPrivate exception!!");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        // The signal object still exists after this failure, but every public method then returns
        // FALSE.
        m_pPrivate = nullptr;
    }
}

CCoreSignal::~CCoreSignal()
{
    delete m_pPrivate;
    m_pPrivate = nullptr;
}

BOOL CCoreSignal::Create()
{
    if (m_pPrivate == nullptr) {
        return FALSE;
    }
    // A repeated Create keeps the existing semaphore and any posts pending on it.
    if (m_pPrivate->m_bCreated.load()) {
        return TRUE;
    }
    // Starts at 0, so a wait blocks until the first Post.
    if (VDL_SemCreate(&m_pPrivate->m_hSem, 0) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR, "CCoreSignal::Create, VDL_SemCreate Failed, syserror[%d]",
                          CoreBase_GetSysLastError());
        return FALSE;
    }
    m_pPrivate->m_bCreated.store(TRUE);
    return TRUE;
}

BOOL CCoreSignal::Destroy()
{
    if (m_pPrivate == nullptr) {
        return FALSE;
    }
    if (m_pPrivate->m_bCreated.exchange(FALSE)) {
        VDL_SemDestroy(&m_pPrivate->m_hSem);
    }
    return TRUE;
}

BOOL CCoreSignal::Post()
{
    if (m_pPrivate == nullptr || !m_pPrivate->m_bCreated.load()) {
        return FALSE;
    }
    return VDL_SemPost(&m_pPrivate->m_hSem) == 0 ? TRUE : FALSE;
}

// FALSE does not tell a timeout from a failed wait or a missing semaphore.
BOOL CCoreSignal::TimedWait(DWORD dwMs)
{
    if (m_pPrivate == nullptr || !m_pPrivate->m_bCreated.load()) {
        return FALSE;
    }
    return VDL_SemTimedWait(&m_pPrivate->m_hSem, dwMs) == 0 ? TRUE : FALSE;
}

BOOL CCoreSignal::Wait()
{
    if (m_pPrivate == nullptr || !m_pPrivate->m_bCreated.load()) {
        return FALSE;
    }
    // A failed wait is retried, unless the flag shows that Destroy has run.
    while (VDL_SemWait(&m_pPrivate->m_hSem) != 0) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_INF, "CCoreSignal::Wait");
        if (!m_pPrivate->m_bCreated.load()) {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace Marlo
