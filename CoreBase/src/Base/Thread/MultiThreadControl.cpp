/*
 * Parks a worker thread at a point the worker itself chooses and lets another thread wait until it
 * has parked or moved on. The controlling side sets a request flag and polls. The worker calls
 * CheckPause in its loop, answers by raising the paused flag and stays there until the request is
 * withdrawn. Clearing the running flag ends the waits on both sides. The flags change under one
 * mutex, which is never held across a sleep, since each side needs it to answer the other.
 */
#include "MultiThreadControl.h"

#include "ComInterfaceCoreBase.h"
#include "ObjectBasePrivate.h"
#include "VDL.h"
#include "VDL_Classes.h"

#include <atomic>
#include <exception>

namespace Marlo {

namespace {
/* Core object type of the controller's private part. */
const int CONTROL_PRIVATE_OBJECT_TYPE = 1;
const DWORD DEFAULT_POLL_MS = 5;
} // namespace

class CMultiThreadControlPrivate : public CObjectBasePrivate {
public:
    CMultiThreadControlPrivate()
        : m_bPauseRequested(FALSE), m_bPaused(FALSE), m_bRunning(TRUE), m_dwPollMs(DEFAULT_POLL_MS)
    {}

    std::atomic<BOOL> m_bPauseRequested;
    std::atomic<BOOL> m_bPaused;
    std::atomic<BOOL> m_bRunning;
    VDL_Mutex m_mutex;
    DWORD m_dwPollMs;
};

CMultiThreadControl::CMultiThreadControl() : m_pPrivate(nullptr)
{
    try {
        m_pPrivate = new (CoreBase_GetMemPoolIndex(CONTROL_PRIVATE_OBJECT_TYPE)) CMultiThreadControlPrivate();
    } catch (const std::exception&) {
        CoreBase_WriteLog(ENUM_LOG_LEVEL_ERR,
                          "CMultiThreadControl::CMultiThreadControl, new CMultiThreadControlPrivate exception!!");
        CoreBase_SetLastError(NET_LUM_RESOURCE_ERROR);
        m_pPrivate = nullptr;
    }
}

CMultiThreadControl::~CMultiThreadControl()
{
    delete m_pPrivate;
    m_pPrivate = nullptr;
}

BOOL CMultiThreadControl::CheckResource()
{
    return m_pPrivate != nullptr ? TRUE : FALSE;
}

// Makes the request without waiting for an answer, so it can come before the worker exists; the
// worker then parks at its first CheckPause.
void CMultiThreadControl::StartPaused()
{
    if (!CheckResource()) {
        return;
    }
    VDL_Guard guard(&m_pPrivate->m_mutex);
    m_pPrivate->m_bRunning.store(TRUE);
    m_pPrivate->m_bPauseRequested.store(TRUE);
}

void CMultiThreadControl::Stop()
{
    if (!CheckResource()) {
        return;
    }
    VDL_Guard guard(&m_pPrivate->m_mutex);
    m_pPrivate->m_bRunning.store(FALSE);
    m_pPrivate->m_bPauseRequested.store(FALSE);
}

// Must not be called by the thread that calls CheckPause: only that call raises the flag awaited
// here, so the wait would last until Stop.
void CMultiThreadControl::Pause()
{
    if (!CheckResource() || !m_pPrivate->m_bRunning.load()) {
        return;
    }
    CMultiThreadControlPrivate* p = m_pPrivate;
    VDL_Guard guard(&p->m_mutex);
    if (p->m_bPauseRequested.load() || p->m_bPaused.load()) {
        return;
    }
    p->m_bPauseRequested.store(TRUE);
    guard.Release();
    while (!p->m_bPaused.load() && p->m_bRunning.load()) {
        VDL_Sleep(p->m_dwPollMs);
    }
}

void CMultiThreadControl::Resume()
{
    if (!CheckResource() || !m_pPrivate->m_bRunning.load()) {
        return;
    }
    CMultiThreadControlPrivate* p = m_pPrivate;
    VDL_Guard guard(&p->m_mutex);
    p->m_bPauseRequested.store(FALSE);
    // If the worker has not parked yet, withdrawing the request is enough, because CheckPause
    // reads it again under the lock and returns.
    BOOL bPaused = p->m_bPaused.load();
    guard.Release();
    if (bPaused) {
        while (p->m_bPaused.load() && p->m_bRunning.load()) {
            VDL_Sleep(p->m_dwPollMs);
        }
    }
}

void CMultiThreadControl::CheckPause()
{
    if (!CheckResource() || !m_pPrivate->m_bRunning.load()) {
        return;
    }
    CMultiThreadControlPrivate* p = m_pPrivate;
    {
        VDL_Guard guard(&p->m_mutex);
        // Only one thread parks at a time; a second one finds m_bPaused set and passes through.
        if (!p->m_bPauseRequested.load() || p->m_bPaused.load()) {
            return;
        }
        p->m_bPaused.store(TRUE);
    }
    while (p->m_bPauseRequested.load() && p->m_bRunning.load()) {
        VDL_Sleep(p->m_dwPollMs);
    }
    VDL_Guard guard(&p->m_mutex);
    p->m_bPaused.store(FALSE);
}

} // namespace Marlo
