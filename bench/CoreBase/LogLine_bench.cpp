/* The cost on the calling thread of one accepted log line while the writer runs: formatting, the
 * local-time prefix, the ring lock and the copy into the ring. The writer hands the lines to a
 * callback that only counts them. After the run a table prints nanoseconds per line and how many of
 * the lines offered were dropped because the writer had not taken the queue yet. */
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LogModule.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::atomic<unsigned long> g_ulDelivered{0};

void CountLine(INTER_LOG_CB_INFO* pInfo, void* pUser)
{
    (void)pInfo;
    (void)pUser;
    g_ulDelivered.fetch_add(1, std::memory_order_relaxed);
}

Marlo::CLogService* CoreLog()
{
    return Marlo::CCoreGlobalCtrlBase::GetLogService();
}

const int BATCH = 256;
std::atomic<unsigned long> g_ulAccepted{0};

/* Waits (untimed) until the writer has handed out every accepted line, so no batch finds the ring
 * full: what is timed is the cost of lines that are taken. */
void WaitForWriter()
{
    for (int i = 0; i < 100000 && g_ulDelivered.load() < g_ulAccepted.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

template <typename WRITE>
void TimedBatches(benchmark::State& state, WRITE fnWrite)
{
    const DWORD dwDropBefore = CoreLog()->GetDropCount();
    int i = 0;
    double dTimed = 0;
    for (auto _ : state) {
        unsigned long ulTaken = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int n = 0; n < BATCH; ++n) {
            ulTaken += fnWrite(i++) ? 1 : 0;
        }
        const auto t1 = std::chrono::steady_clock::now();
        g_ulAccepted += ulTaken;
        const double dBatch = std::chrono::duration<double>(t1 - t0).count();
        dTimed += dBatch;
        state.SetIterationTime(dBatch);
        WaitForWriter();
    }
    state.counters["ns_per_line"] = dTimed * 1e9 / (static_cast<double>(state.iterations()) * BATCH);
    state.counters["dropped"] = static_cast<double>(CoreLog()->GetDropCount() - dwDropBefore);
}

/* A formatted line through the core log, as the core's own code writes them. */
void BM_WriteLog(benchmark::State& state)
{
    TimedBatches(state, [](int i) {
        return LogModule_WriteLog(ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkTCP::RecvProc, SUCC, iSockFd[%d], dwRecvLen[%d]",
                                  i, i + 3, 1460);
    });
}

/* A finished text, as the interface printers hand theirs over. */
void BM_WriteLogText(benchmark::State& state)
{
    const std::string strText(static_cast<size_t>(state.range(0)), 't');
    TimedBatches(state, [&](int) { return LogModule_WriteLogText(CoreLog(), ENUM_LOG_LEVEL_DBG, strText.c_str()); });
}

/* Four threads writing as fast as they can: lines the writer cannot take in time are dropped. */
void BM_WriteLogFlood(benchmark::State& state)
{
    const DWORD dwDropBefore = CoreLog()->GetDropCount();
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(LogModule_WriteLog(
            ENUM_LOG_LEVEL_DBG, "[%d]CServerLinkTCP::RecvProc, SUCC, iSockFd[%d], dwRecvLen[%d]", i, i + 3, 1460));
        ++i;
    }
    if (state.thread_index() == 0) {
        state.counters["dropped"] = static_cast<double>(CoreLog()->GetDropCount() - dwDropBefore);
    }
}

/* A line the level refuses: what a disabled debug line costs. */
void BM_FilteredLine(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(LogModule_WriteLog(ENUM_LOG_LEVEL_INF, "filtered %d", i++));
    }
}

BENCHMARK(BM_WriteLog)->UseManualTime();
BENCHMARK(BM_WriteLogText)->Arg(64)->Arg(900)->UseManualTime();
BENCHMARK(BM_WriteLogFlood)->Threads(4)->UseRealTime();
BENCHMARK(BM_FilteredLine);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!CoreBase_Init()) {
        fprintf(stderr, "core start failed\n");
        return 1;
    }
    LogModule_RegisterLogCallBack(CoreLog(), ENUM_LOG_LEVEL_DBG, CountLine, nullptr);
    benchmark::RunSpecifiedBenchmarks();
    CoreLog()->StopWriteThread();
    printf("lines delivered to the callback: %lu, dropped in all: %u\n", g_ulDelivered.load(),
           CoreLog()->GetDropCount());
    LogModule_RegisterLogCallBack(CoreLog(), 0, nullptr, nullptr);
    CoreBase_Fini();
    benchmark::Shutdown();
    return 0;
}
