/* Waiting for a condition with a deadline: how a test waits for another thread, instead of sleeping. */
#ifndef TESTS_SUPPORT_WAIT_H
#define TESTS_SUPPORT_WAIT_H

#include <chrono>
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

} // namespace zepa_test

#endif
