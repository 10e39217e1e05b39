/* Many devices from a few threads: each thread drives its share of the devices over one epoll set. */
#include "DeviceEngine.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace DevSim {

namespace {

// Taken when the configuration asks for zero threads or fewer.
constexpr int kDefaultThreads = 4;
constexpr int kMaxWaitMs = 50;
constexpr int kEventsPerWait = 256;

/* Each device holds one descriptor; a soft limit below what the run needs is raised up to the hard one. */
void RaiseFdLimit(rlim_t need)
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < need) {
        lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need : std::min(need, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Write readiness is asked for only while the engine has something to write. An idle socket is
// nearly always writable, and epoll would wake the loop for it again and again.
uint32_t WantedEvents(const DeviceEngine& engine)
{
    return EPOLLIN | EPOLLRDHUP | (engine.WantsWrite() ? EPOLLOUT : 0u);
}

// Drives its devices on the calling thread until all have finished or the deadline passes. A
// device belongs to one share only, so the engines are used here without locks.
void RunShare(std::vector<DeviceEngine*> share, Clock::time_point deadline)
{
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        for (DeviceEngine* e : share) {
            e->Abort("epoll_create1 failed", false, Clock::now());
        }
        return;
    }
    // The event mask last set for each device, so that epoll_ctl is called only when the mask
    // changes.
    std::vector<uint32_t> registered(share.size(), 0);
    // The round in which a device was last pumped for an event. Rounds count from 1, so 0 matches
    // none.
    std::vector<uint64_t> pumpedInRound(share.size(), 0);
    for (size_t i = 0; i < share.size(); ++i) {
        if (!share[i]->Begin(Clock::now())) {
            continue;
        }
        epoll_event ev{};
        ev.events = WantedEvents(*share[i]);
        // The index comes back with the event and leads straight to share[i], with no lookup by
        // descriptor.
        ev.data.u64 = i;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, share[i]->Fd(), &ev) != 0) {
            share[i]->Abort("epoll_ctl failed", false, Clock::now());
            continue;
        }
        registered[i] = ev.events;
    }

    epoll_event events[kEventsPerWait];
    for (uint64_t round = 1;; ++round) {
        Clock::time_point now = Clock::now();
        Clock::time_point wake = deadline;
        bool bAnyLive = false;
        for (DeviceEngine* e : share) {
            if (!e->Finished()) {
                bAnyLive = true;
                // The wait must end at the earliest timer of a live device, as a device may have
                // work due while its socket is silent.
                wake = std::min(wake, e->NextWake());
            }
        }
        if (!bAnyLive) {
            break;
        }
        if (now >= deadline) {
            for (DeviceEngine* e : share) {
                e->Abort("runner time limit reached", true, now);
            }
            break;
        }
        int n = ::epoll_wait(ep, events, kEventsPerWait, WaitMs(wake, now, kMaxWaitMs));
        now = Clock::now();
        for (int k = 0; k < n; ++k) {
            size_t i = static_cast<size_t>(events[k].data.u64);
            uint32_t ev = events[k].events;
            if (share[i]->Finished()) {
                continue;
            }
            // Hang-up and error go into both flags, so the device meets the failure whether it was
            // waiting to read or to write.
            share[i]->Pump(ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR), ev & (EPOLLOUT | EPOLLHUP | EPOLLERR),
                           now);
            pumpedInRound[i] = round;
        }
        for (size_t i = 0; i < share.size(); ++i) {
            DeviceEngine* e = share[i];
            // Gives devices whose timer is due a turn without an event; the round check keeps one
            // from being pumped twice. This pass also runs when epoll_wait returned nothing or was
            // interrupted.
            if (!e->Finished() && pumpedInRound[i] != round && e->NextWake() <= now) {
                e->Pump(false, false, now);
            }
            if (e->Finished()) {
                continue; /* closing the socket took it out of the set */
            }
            uint32_t want = WantedEvents(*e);
            if (want != registered[i]) {
                epoll_event ev{};
                ev.events = want;
                ev.data.u64 = i;
                // The mask is noted only on success, so a failed change is tried again in the next
                // round.
                if (::epoll_ctl(ep, EPOLL_CTL_MOD, e->Fd(), &ev) == 0) {
                    registered[i] = want;
                }
            }
        }
    }
    ::close(ep);
}

} // namespace

RunnerReport RunDevices(const RunnerConfig& config)
{
    RunnerReport out;
    if (config.iDevices < 1 || config.iDevices > kMaxDevices) {
        out.error = "devices must number 1 to " + std::to_string(kMaxDevices);
        return out;
    }
    int iThreads = config.iThreads > 0 ? config.iThreads : kDefaultThreads;
    // Three devices with the default of four threads get three threads, so no share is empty.
    iThreads = std::min(iThreads, config.iDevices);
    RaiseFdLimit(static_cast<rlim_t>(config.iDevices) + 256);

    std::vector<std::unique_ptr<DeviceEngine>> engines;
    engines.reserve(static_cast<size_t>(config.iDevices));
    for (int i = 0; i < config.iDevices; ++i) {
        DeviceConfig c = config.base;
        // A customise callback replaces the default numbering entirely, so it has to make session
        // ids distinct itself where that matters.
        if (config.customise) {
            config.customise(i, c);
        } else {
            c.sessionId += "-" + std::to_string(i);
            c.qwSeed += static_cast<uint64_t>(i);
        }
        // Applied after customise, so no device is given a longer limit than the whole run.
        c.dwTimeLimitMs = std::min(c.dwTimeLimitMs, config.dwTimeLimitMs);
        engines.push_back(std::make_unique<DeviceEngine>(std::move(c)));
    }

    // One point in time for all shares, taken before any thread starts, so a share that starts
    // late gets no extra time.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(config.dwTimeLimitMs);
    std::vector<std::vector<DeviceEngine*>> shares(static_cast<size_t>(iThreads));
    // Dealt out in turn: ten devices over four threads make shares of 3, 3, 2 and 2.
    for (size_t i = 0; i < engines.size(); ++i) {
        shares[i % shares.size()].push_back(engines[i].get());
    }
    std::vector<std::thread> threads;
    std::vector<size_t> inline_shares;
    for (size_t t = 0; t < shares.size(); ++t) {
        try {
            threads.emplace_back(RunShare, shares[t], deadline);
        } catch (const std::system_error&) {
            // A share whose thread could not be started is kept and run below on the calling
            // thread, so its devices still get a result.
            inline_shares.push_back(t);
        }
    }
    for (size_t t : inline_shares) {
        RunShare(shares[t], deadline);
    }
    for (std::thread& th : threads) {
        th.join();
    }

    out.bStarted = true;
    // Read only after the joins, when no thread touches the engines any more. The reports come in
    // device order, whatever the shares were.
    for (const auto& e : engines) {
        out.devices.push_back(e->GetReport());
        out.bTimedOut = out.bTimedOut || e->GetReport().bTimedOut;
    }
    return out;
}

} // namespace DevSim
