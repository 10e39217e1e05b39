/* What this process holds, as the kernel counts it: threads and open descriptors, for tests that check
 * nothing is left behind. */
#ifndef TESTS_SUPPORT_PROCESS_COUNTS_H
#define TESTS_SUPPORT_PROCESS_COUNTS_H

#include <dirent.h>

#include <chrono>
#include <thread>

/* Entries of a /proc directory, "." and ".." left out; -1 when it cannot be read. */
inline int CountProcEntries(const char* szDir)
{
    DIR* pDir = opendir(szDir);
    if (pDir == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* pEntry = readdir(pDir)) {
        n += pEntry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(pDir);
    return n;
}

/* Threads of this process now. */
inline int CountProcessThreads()
{
    return CountProcEntries("/proc/self/task");
}

/* The thread count before a test starts anything, once the runtime's own threads exist (a sanitizer
 * starts its background thread with the first thread the process makes). */
inline int ThreadBaseline()
{
    std::thread([] {}).join();
    /* the joined thread may stay in the task list for a moment: count once the figure holds still */
    int n = CountProcessThreads();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int m = CountProcessThreads();
        if (m == n) {
            break;
        }
        n = m;
    }
    return n;
}

/* Waits up to iMs for the thread count to fall to iWant (threads that were joined may still be
 * leaving the task list for a moment); answers the last count. */
inline int WaitThreadCount(int iWant, int iMs = 2000)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    int n = CountProcessThreads();
    while (n != iWant && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = CountProcessThreads();
    }
    return n;
}

/* Descriptors open in this process now (the one that reads the list is not counted). */
inline int CountOpenFds()
{
    int n = CountProcEntries("/proc/self/fd");
    return n < 0 ? -1 : n - 1;
}

#endif
