/* Waiting for a condition with a deadline, how a test waits for another thread instead of sleeping;
 * and a gate that holds other threads until the test opens it. */
#ifndef TESTS_SUPPORT_WAIT_H
#define TESTS_SUPPORT_WAIT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zepa_test {

/* Polls fn every millisecond until it holds or iMs have passed; answers whether it held. */
template <class Fn>
bool WaitUntil(Fn fn, int iMs = 5000)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (!fn()) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            return fn();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/* Holds every thread that waits at it until it is opened, counting them. */
class Gate {
public:
    void Wait()
    {
        ++m_iEntered;
        ++m_iWaiting;
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait(lock, [this] { return m_bOpen; });
        --m_iWaiting;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> guard(m_mtx);
            m_bOpen = true;
        }
        m_cv.notify_all();
    }
    /* Threads that came to the gate so far, and those still held at it. */
    int Entered() const { return m_iEntered.load(); }
    int Waiting() const { return m_iWaiting.load(); }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bOpen = false;
    std::atomic<int> m_iEntered{0};
    std::atomic<int> m_iWaiting{0};
};

} // namespace zepa_test

#endif
