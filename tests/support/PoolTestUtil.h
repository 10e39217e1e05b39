// Helpers shared by the pool, timer and callback tests.
#ifndef POOLTESTUTIL_H
#define POOLTESTUTIL_H

#include "ProcessCounts.h"
#include "ThreadPool.h"
#include "Wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace pooltest {

using zepa_test::Gate;
using zepa_test::WaitUntil;

inline void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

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

} // namespace pooltest

#endif
