/* The exported helper classes over the runtime's C functions. */
#include "VDL_Classes.h"
#include "VDL_Internal.h"

#include <string.h>

namespace {

using vdl_internal::FromPthread;

// Wraps the runtime's C mutex, semaphore, condition and shared-library calls in classes whose
// constructors create and whose destructors release. Semaphores and conditions are handles: a copy
// retains the handle of its source, and every assignment or destruction goes through the helpers
// below, so the reference count stays matched. The lower-case classes in the vdl namespace mostly
// repeat the upper-case ones over the same C calls, but vdl_mutex talks to pthread directly and
// converts its result codes. Methods pass the runtime's result back, while constructors return
// nothing and drop it.
typedef void* (*RetainFn)(void*);
typedef int (*DestroyFn)(void**);

/* Semaphores and conditions are shared by their copies: take the new one before the old one goes. */
void AssignShared(void*& hTarget, void* hSource, RetainFn fnRetain, DestroyFn fnDestroy)
{
    // Equal handles mean self-assignment or two copies of one object; the reference already held
    // stays, and no count changes. Otherwise, with the target on X and the source on Y, Y is
    // retained, the target's reference to X is dropped, and Y is stored.
    if (hTarget != hSource) {
        void* hNew = fnRetain(hSource);
        if (hTarget != nullptr) {
            fnDestroy(&hTarget);
        }
        hTarget = hNew;
    }
}

void ReleaseShared(void*& hHandle, DestroyFn fnDestroy)
{
    // A null handle holds no reference, so there is nothing to give back.
    if (hHandle != nullptr) {
        fnDestroy(&hHandle);
    }
}

void AssignSem(VDL_SEM_T& hTarget, VDL_SEM_T hSource)
{
    AssignShared(hTarget, hSource, vdl_internal::SemRetain, VDL_SemDestroy);
}

void CopyLockState(void* pTarget, const void* pSource, size_t size)
{
    if (pTarget != pSource) {
        memcpy(pTarget, pSource, size);
    }
}

} // namespace

VDL_Mutex::VDL_Mutex()
{
    VDL_MutexCreate(&m_mutex);
}

// The flag is ignored: both constructors create the same kind of mutex.
VDL_Mutex::VDL_Mutex(DWORD /*dwFlag*/)
{
    VDL_MutexCreate(&m_mutex);
}

VDL_Mutex::~VDL_Mutex()
{
    VDL_MutexDestroy(&m_mutex);
}

VDL_Mutex& VDL_Mutex::operator=(const VDL_Mutex& other)
{
    CopyLockState(&m_mutex, &other.m_mutex, sizeof(m_mutex));
    return *this;
}

int VDL_Mutex::Lock()
{
    return VDL_MutexLock(&m_mutex);
}

int VDL_Mutex::Unlock()
{
    return VDL_MutexUnlock(&m_mutex);
}

int VDL_Mutex::TryLock()
{
    return VDL_MutexTryLock(&m_mutex);
}

VDL_Guard::VDL_Guard(VDL_Mutex* pMutex) : m_pMutex(pMutex)
{
    // A failed lock clears the pointer, so the destructor won't unlock a mutex this guard never
    // acquired. A null pMutex gives a guard that does nothing.
    if (m_pMutex != nullptr && m_pMutex->Lock() != VDL_OK) {
        m_pMutex = nullptr;
    }
}

VDL_Guard::~VDL_Guard()
{
    Release();
}

void VDL_Guard::Release()
{
    if (m_pMutex != nullptr) {
        m_pMutex->Unlock();
        // Clearing the pointer makes a second call harmless: after an early Release the destructor
        // finds null and doesn't unlock again.
        m_pMutex = nullptr;
    }
}

// The handle starts as null, so if creation stores nothing the destructor has nothing to release.
VDL_Sema::VDL_Sema(unsigned int uInitCount) : m_hSem(nullptr)
{
    VDL_SemCreate(&m_hSem, uInitCount);
}

VDL_Sema::VDL_Sema(const VDL_Sema& other) : m_hSem(vdl_internal::SemRetain(other.m_hSem)) {}

VDL_Sema::~VDL_Sema()
{
    ReleaseShared(m_hSem, VDL_SemDestroy);
}

VDL_Sema& VDL_Sema::operator=(const VDL_Sema& other)
{
    AssignSem(m_hSem, other.m_hSem);
    return *this;
}

int VDL_Sema::Post()
{
    return VDL_SemPost(&m_hSem);
}

int VDL_Sema::Wait()
{
    return VDL_SemWait(&m_hSem);
}

int VDL_Sema::TimedWait(DWORD dwMs)
{
    return VDL_SemTimedWait(&m_hSem, dwMs);
}

VDL_Cond::VDL_Cond() : m_hCond(nullptr)
{
    VDL_CondCreate(&m_hCond);
}

VDL_Cond::VDL_Cond(const VDL_Cond& other) : m_hCond(vdl_internal::CondRetain(other.m_hCond)) {}

VDL_Cond::~VDL_Cond()
{
    ReleaseShared(m_hCond, VDL_CondDestroy);
}

VDL_Cond& VDL_Cond::operator=(const VDL_Cond& other)
{
    AssignShared(m_hCond, other.m_hCond, vdl_internal::CondRetain, VDL_CondDestroy);
    return *this;
}

int VDL_Cond::Signal()
{
    return VDL_CondSignal(&m_hCond);
}

int VDL_Cond::Broadcast()
{
    return VDL_CondBroadcast(&m_hCond);
}

int VDL_Cond::TimedWait(VDL_MUTEX_T* pMutex, DWORD dwMs)
{
    return VDL_CondTimedWait(&m_hCond, pMutex, dwMs);
}

// Reaches into the wrapper for its C mutex, so both overloads end in the same call.
int VDL_Cond::TimedWait(VDL_Mutex& mutex, DWORD dwMs)
{
    return VDL_CondTimedWait(&m_hCond, &mutex.m_mutex, dwMs);
}

namespace vdl {

vdl_mutex::vdl_mutex()
{
    // Null attributes give the default mutex type, so a thread must not lock it again while
    // holding it.
    pthread_mutex_init(&m_mutex, nullptr);
}

vdl_mutex::~vdl_mutex()
{
    pthread_mutex_destroy(&m_mutex);
}

vdl_mutex& vdl_mutex::operator=(const vdl_mutex& other)
{
    CopyLockState(&m_mutex, &other.m_mutex, sizeof(m_mutex));
    return *this;
}

int vdl_mutex::lock()
{
    return FromPthread(pthread_mutex_lock(&m_mutex));
}

int vdl_mutex::unlock()
{
    return FromPthread(pthread_mutex_unlock(&m_mutex));
}

int vdl_mutex::try_lock()
{
    // Pthread calls return their error instead of setting errno. A mutex that is already held
    // yields EBUSY here, which FromPthread turns into VDL_ERROR with errno set to EBUSY.
    return FromPthread(pthread_mutex_trylock(&m_mutex));
}

vdl_recursive_mutex::vdl_recursive_mutex()
{
    VDL_MutexCreate(&m_mutex);
}

vdl_recursive_mutex::vdl_recursive_mutex(const vdl_recursive_mutex& other)
{
    CopyLockState(&m_mutex, &other.m_mutex, sizeof(m_mutex));
}

vdl_recursive_mutex::~vdl_recursive_mutex()
{
    VDL_MutexDestroy(&m_mutex);
}

vdl_recursive_mutex& vdl_recursive_mutex::operator=(const vdl_recursive_mutex& other)
{
    CopyLockState(&m_mutex, &other.m_mutex, sizeof(m_mutex));
    return *this;
}

int vdl_recursive_mutex::lock()
{
    return VDL_MutexLock(&m_mutex);
}

int vdl_recursive_mutex::unlock()
{
    return VDL_MutexUnlock(&m_mutex);
}

int vdl_recursive_mutex::try_lock()
{
    return VDL_MutexTryLock(&m_mutex);
}

vdl_sem::vdl_sem(unsigned int uInitCount) : m_hSem(nullptr)
{
    VDL_SemCreate(&m_hSem, uInitCount);
}

vdl_sem::vdl_sem(const vdl_sem& other) : m_hSem(vdl_internal::SemRetain(other.m_hSem)) {}

vdl_sem::~vdl_sem()
{
    ReleaseShared(m_hSem, VDL_SemDestroy);
}

vdl_sem& vdl_sem::operator=(const vdl_sem& other)
{
    AssignSem(m_hSem, other.m_hSem);
    return *this;
}

int vdl_sem::post()
{
    return VDL_SemPost(&m_hSem);
}

int vdl_sem::wait()
{
    return VDL_SemWait(&m_hSem);
}

int vdl_sem::timed_wait(DWORD dwMs)
{
    return VDL_SemTimedWait(&m_hSem, dwMs);
}

vdl_sock_utils::~vdl_sock_utils() {}

vdl_dso::~vdl_dso()
{
    unload();
}

int vdl_dso::load(const char* szPath)
{
    // The old library goes first, so a failed load leaves the object empty and not on its previous
    // library. Pointers obtained earlier through sym must no longer be used.
    unload();
    m_hDso = VDL_LoadDSo(szPath);
    return m_hDso != VDL_INVALID_HANDLE ? VDL_OK : VDL_ERROR;
}

void* vdl_dso::sym(const char* szName) const
{
    return VDL_GetDsoSym(m_hDso, szName);
}

void vdl_dso::unload()
{
    if (m_hDso != VDL_INVALID_HANDLE) {
        VDL_UnloadDSo(m_hDso);
        // Resetting the handle lets unload run repeatedly, from load, the destructor or a caller,
        // while each library is unloaded once.
        m_hDso = VDL_INVALID_HANDLE;
    }
}

} // namespace vdl
