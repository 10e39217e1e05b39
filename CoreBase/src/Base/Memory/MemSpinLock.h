/* The lock of a pool lane: the critical sections are a few dozen instructions, so a short spin
 * beats a kernel mutex; a holder that was preempted is waited for with sched_yield. */
#ifndef COREBASE_MEMSPINLOCK_H
#define COREBASE_MEMSPINLOCK_H

#include <atomic>
#include <sched.h>

namespace Marlo {

class CMemSpinLock {
public:
    void Lock()
    {
        if (!m_iLocked.exchange(1, std::memory_order_acquire)) {
            return;
        }
        LockSlow();
    }
    bool TryLock() { return !m_iLocked.load(std::memory_order_relaxed) && !m_iLocked.exchange(1, std::memory_order_acquire); }
    void Unlock() { m_iLocked.store(0, std::memory_order_release); }

private:
    void LockSlow()
    {
        unsigned uSpin = 0;
        for (;;) {
            while (m_iLocked.load(std::memory_order_relaxed)) {
                if (++uSpin < 64) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    sched_yield();
                }
            }
            if (!m_iLocked.exchange(1, std::memory_order_acquire)) {
                return;
            }
        }
    }

    std::atomic<int> m_iLocked{0};
};

class CMemSpinGuard {
public:
    explicit CMemSpinGuard(CMemSpinLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CMemSpinGuard() { m_lock.Unlock(); }
    CMemSpinGuard(const CMemSpinGuard&) = delete;
    CMemSpinGuard& operator=(const CMemSpinGuard&) = delete;

private:
    CMemSpinLock& m_lock;
};

} // namespace Marlo
#endif
