/*
 * Calls one process-wide observer, swapped atomically, when Utils_Assert is reached; with none
 * set, the call returns and the program goes on.
 */
#include "Utils_Assert.h"

#include <atomic>

namespace {
std::atomic<UTILS_ASSERT_OBSERVER> g_fnAssertObserver{nullptr};
}

void Utils_Assert(void)
{
    UTILS_ASSERT_OBSERVER fn = g_fnAssertObserver.load(std::memory_order_acquire);
    if (fn != nullptr) {
        fn();
    }
}

UTILS_ASSERT_OBSERVER Utils_SetAssertObserver(UTILS_ASSERT_OBSERVER fnObserver)
{
    return g_fnAssertObserver.exchange(fnObserver, std::memory_order_acq_rel);
}
