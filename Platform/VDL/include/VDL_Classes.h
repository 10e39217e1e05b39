/* The runtime's small helper classes: locks, a semaphore, a condition, a lock guard and
 * holders for socket routines and dynamic libraries. They are exported from the module.
 *
 * Copying a lock object copies its raw state, not the lock: copy only locks nobody holds, and
 * keep one owner per lock. Copies of a semaphore or a condition share one object, which lives
 * until its last holder is destroyed. */
#ifndef VDL_CLASSES_H
#define VDL_CLASSES_H

#include "VDL.h"

class VDL_Cond;

/* Re-entrant mutex, made by its constructor and destroyed by its destructor: its holder may
 * lock it again and unlocks it as often. Hold it through a VDL_Guard. */
class VDL_EXPORT VDL_Mutex {
public:
    VDL_Mutex();
    /* The flag is a spin count elsewhere; it has no meaning here. */
    explicit VDL_Mutex(DWORD dwFlag);
    ~VDL_Mutex();
    VDL_Mutex& operator=(const VDL_Mutex& other);

    int Lock();
    int Unlock();
    /* 0 taken (also by its holder again), -1 held by another thread or failed. */
    int TryLock();

private:
    VDL_Mutex(const VDL_Mutex&) = delete;

    friend class VDL_Cond; /* a wait releases and retakes the raw lock */

    VDL_MUTEX_T m_mutex;
};

/* Locks the mutex from construction to Release or destruction, exactly once. A lock that
 * failed is not held: IsLocked tells, and nothing is unlocked for it. */
class VDL_EXPORT VDL_Guard {
public:
    explicit VDL_Guard(VDL_Mutex* pMutex);
    ~VDL_Guard();
    void Release();
    bool IsLocked() const { return m_pMutex != nullptr; }

    /* Two guards on one lock would unlock it twice. */
    VDL_Guard(const VDL_Guard&) = delete;
    VDL_Guard& operator=(const VDL_Guard&) = delete;

private:
    VDL_Mutex* m_pMutex;
};

class VDL_EXPORT VDL_Sema {
public:
    explicit VDL_Sema(unsigned int uInitCount = 0);
    VDL_Sema(const VDL_Sema& other);
    ~VDL_Sema();
    VDL_Sema& operator=(const VDL_Sema& other);

    int Post();
    int Wait();
    /* 0 signalled, -1 time-out or failure. */
    int TimedWait(DWORD dwMs);

private:
    VDL_SEM_T m_hSem;
};

/* A condition used with a VDL_Mutex held once by the waiting thread. */
class VDL_EXPORT VDL_Cond {
public:
    VDL_Cond();
    VDL_Cond(const VDL_Cond& other);
    ~VDL_Cond();
    VDL_Cond& operator=(const VDL_Cond& other);

    int Signal();
    int Broadcast();
    /* 0 signalled, -1 time-out or failure. */
    int TimedWait(VDL_MUTEX_T* pMutex, DWORD dwMs);
    int TimedWait(VDL_Mutex& mutex, DWORD dwMs);

private:
    VDL_COND_T m_hCond;
};

namespace vdl {

/* Plain (not re-entrant) mutex. */
class VDL_EXPORT vdl_mutex {
public:
    vdl_mutex();
    ~vdl_mutex();
    vdl_mutex& operator=(const vdl_mutex& other);

    int lock();
    int unlock();
    int try_lock(); /* 0 taken */

private:
    vdl_mutex(const vdl_mutex&) = delete;

    pthread_mutex_t m_mutex;
};

class VDL_EXPORT vdl_recursive_mutex {
public:
    vdl_recursive_mutex();
    vdl_recursive_mutex(const vdl_recursive_mutex& other);
    virtual ~vdl_recursive_mutex();
    vdl_recursive_mutex& operator=(const vdl_recursive_mutex& other);

    int lock();
    int unlock();
    int try_lock(); /* 0 taken */

private:
    VDL_MUTEX_T m_mutex;
};

class VDL_EXPORT vdl_sem {
public:
    explicit vdl_sem(unsigned int uInitCount = 0);
    vdl_sem(const vdl_sem& other);
    virtual ~vdl_sem();
    vdl_sem& operator=(const vdl_sem& other);

    int post();
    int wait();
    /* 0 signalled, -1 time-out or failure. */
    int timed_wait(DWORD dwMs);

private:
    VDL_SEM_T m_hSem;
};

/* String routines without state of their own. */
class VDL_EXPORT vdl_string {
public:
    vdl_string& operator=(const vdl_string&) { return *this; }
};

/* Socket routines without state of their own. */
class VDL_EXPORT vdl_sock_utils {
public:
    vdl_sock_utils() = default;
    vdl_sock_utils(const vdl_sock_utils&) = default;
    virtual ~vdl_sock_utils();
    vdl_sock_utils& operator=(const vdl_sock_utils&) = default;
};

/* One loaded dynamic library, unloaded with its holder. */
class VDL_EXPORT vdl_dso {
public:
    vdl_dso() : m_hDso(VDL_INVALID_HANDLE) {}
    ~vdl_dso();
    vdl_dso(const vdl_dso&) = delete;
    vdl_dso& operator=(const vdl_dso&) = delete;

    /* 0 loaded; a library held before is unloaded first. */
    int load(const char* szPath);
    void* sym(const char* szName) const;
    void unload();
    bool loaded() const { return m_hDso != VDL_INVALID_HANDLE; }

private:
    void* m_hDso;
};

} // namespace vdl

#endif
