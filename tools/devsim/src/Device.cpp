/*
 * Runs one DeviceEngine to its end with poll, on the caller's thread through Run or on a worker
 * thread through Start and Join. RunHere holds the engine, so a run begins afresh from the stored
 * config and hands back a copy of the report. Stop merely sets a flag that the loop turns into
 * RequestEnd, and nothing here clears it again.
 */
#include "DeviceEngine.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <poll.h>

namespace DevSim {

namespace {

/* Longest sleep between looks at the stop flag. */
constexpr int kMaxWaitMs = 20;

} // namespace

int WaitMs(Clock::time_point wake, Clock::time_point now, int iCapMs)
{
    if (wake <= now) {
        return 0;
    }
    // The count truncates, so 0.4 ms gives 0 + 1 = 1 and poll sleeps instead of spinning.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    return static_cast<int>(std::min<decltype(ms)>(ms, iCapMs));
}

struct Device::Impl {
    DeviceConfig config;
    std::atomic<bool> bStop{false};
    std::thread thread;
    Report report;

    Report RunHere()
    {
        DeviceEngine engine(config);
        if (engine.Begin(Clock::now())) {
            while (!engine.Finished()) {
                if (bStop.load(std::memory_order_relaxed)) {
                    engine.RequestEnd();
                }
                pollfd pfd{engine.Fd(), static_cast<short>(POLLIN | (engine.WantsWrite() ? POLLOUT : 0)), 0};
                Clock::time_point now = Clock::now();
                int n = ::poll(&pfd, 1, WaitMs(engine.NextWake(), now, kMaxWaitMs));
                // Hang-up and error count as readable and writable, so Pump makes the socket call
                // that reveals the cause.
                bool bReadable = n > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR));
                bool bWritable = n > 0 && (pfd.revents & (POLLOUT | POLLHUP | POLLERR));
                engine.Pump(bReadable, bWritable, Clock::now());
            }
        }
        return engine.GetReport();
    }
};

Device::Device(DeviceConfig config) : m_pImpl(std::make_unique<Impl>())
{
    m_pImpl->config = std::move(config);
}

Device::~Device()
{
    Stop();
    if (m_pImpl->thread.joinable()) {
        m_pImpl->thread.join();
    }
}

Report Device::Run()
{
    return m_pImpl->RunHere();
}

bool Device::Start()
{
    if (m_pImpl->thread.joinable()) {
        return false;
    }
    try {
        // The worker writes report without a lock; Join reads it after the thread has ended.
        m_pImpl->thread = std::thread([impl = m_pImpl.get()] { impl->report = impl->RunHere(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Device::Stop()
{
    m_pImpl->bStop.store(true, std::memory_order_relaxed);
}

Report Device::Join()
{
    if (m_pImpl->thread.joinable()) {
        m_pImpl->thread.join();
    }
    return m_pImpl->report;
}

} // namespace DevSim
