// Helpers shared by the pool, timer and callback tests.
#ifndef POOLTESTUTIL_H
#define POOLTESTUTIL_H

#include "ThreadPool.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace pooltest {

inline bool WaitFor(const std::function<bool()>& cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

inline void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Threads of this process, as the kernel counts them.
inline int ThreadCount()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) {
        return -1;
    }
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return n;
}

// The count to come back to: a first thread is made and joined, since some runtimes (the thread
// sanitizer) start a helper thread of their own with it.
inline int BaselineThreadCount()
{
    std::thread([] {}).join();
    return ThreadCount();
}

// A latch that tasks wait on until the test opens it.
class Gate {
public:
    void Wait()
    {
        ++m_iWaiting;
        std::unique_lock<std::mutex> lk(m_mx);
        m_cv.wait(lk, [this] { return m_bOpen; });
        --m_iWaiting;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lk(m_mx);
            m_bOpen = true;
        }
        m_cv.notify_all();
    }
    int Waiting() const { return m_iWaiting.load(); }

private:
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_bOpen = false;
    std::atomic<int> m_iWaiting{0};
};

// What ran, in the order it ran.
template <typename T>
class Recorder {
public:
    void Add(const T& v)
    {
        std::lock_guard<std::mutex> lk(m_mx);
        m_v.push_back(v);
    }
    std::vector<T> Get()
    {
        std::lock_guard<std::mutex> lk(m_mx);
        return m_v;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lk(m_mx);
        return m_v.size();
    }

private:
    std::mutex m_mx;
    std::vector<T> m_v;
};

// A task object travelling in its own work item (post type 1); T has a bool bInData.
template <typename T>
T* NewInData()
{
    void* p = Utils_NewWorkItem(sizeof(T), FALSE);
    if (p == nullptr) {
        return nullptr;
    }
    T* t = new (p) T;
    t->bInData = true;
    return t;
}

// What a task routine does last with such an object.
template <typename T>
void FreeInData(T* t)
{
    if (t->bInData) {
        t->~T();
        Utils_DelWorkItem(t, FALSE);
    }
}

}  // namespace pooltest

#endif
