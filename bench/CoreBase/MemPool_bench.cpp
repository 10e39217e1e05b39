/* Pool allocate + free against malloc + free for the sizes the core uses most, on 1 and 8 threads.
 * Each iteration takes a batch of 16 blocks and gives them back; after the run a table prints the
 * time per block of both and their ratio (above 1: the pool is faster). The two sides alternate
 * over several rounds and the best of each is kept, as the load of a shared machine moves single
 * runs a lot. */
#include "MemoryMgr.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

using Marlo::CMemoryMgr;

namespace {

const int BATCH = 16;
const int ROUNDS = 5;

/* Sizes and pieces per bucket as the default memory-pool table has them. */
struct SizeRow {
    DWORD dwSize;
    DWORD dwPerBucket;
};
const SizeRow g_aRows[] = {{16, 256}, {32, 64}, {128, 64}, {176, 64}, {1024, 32}, {4096, 32}, {33792, 64}};

CMemoryMgr* g_pMgr = nullptr;
std::map<DWORD, int> g_mapPool;

void CreatePools(CMemoryMgr& mgr)
{
    for (const SizeRow& row : g_aRows) {
        INTER_MEMPOOL_PARAM st;
        memset(&st, 0, sizeof(st));
        st.dwMaxMemberSize = row.dwSize;
        st.dwBucketMemberNum = row.dwPerBucket;
        st.dwMaxMemberNum = 409600;
        g_mapPool[row.dwSize] = mgr.AllocMemoryPoolByIndex(&st, nullptr);
    }
}

void BM_Pool(benchmark::State& state)
{
    const DWORD dwSize = static_cast<DWORD>(state.range(0));
    const int iPool = g_mapPool.at(dwSize);
    CMemoryMgr& mgr = *g_pMgr;
    void* ap[BATCH];
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) {
            ap[i] = mgr.NewMemory(dwSize, iPool);
            benchmark::DoNotOptimize(ap[i]);
            *static_cast<volatile char*>(ap[i]) = 1;
        }
        for (int i = 0; i < BATCH; ++i) {
            mgr.DelMemory(ap[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void BM_Malloc(benchmark::State& state)
{
    const size_t uSize = static_cast<size_t>(state.range(0));
    void* ap[BATCH];
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) {
            ap[i] = malloc(uSize);
            benchmark::DoNotOptimize(ap[i]);
            *static_cast<volatile char*>(ap[i]) = 1;
        }
        for (int i = 0; i < BATCH; ++i) {
            free(ap[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

/* Round by round, size by size: the pool, then malloc, on 1 and 8 threads. */
void RegisterRounds()
{
    for (int r = 0; r < ROUNDS; ++r) {
        for (const SizeRow& row : g_aRows) {
            benchmark::RegisterBenchmark("BM_Pool", BM_Pool)->Arg(row.dwSize)->Threads(1)->Threads(8)->UseRealTime();
            benchmark::RegisterBenchmark("BM_Malloc", BM_Malloc)
                ->Arg(row.dwSize)
                ->Threads(1)
                ->Threads(8)
                ->UseRealTime();
        }
    }
}

/* Keeps the time per block of every run for the ratio table. */
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& vecRuns) override
    {
        ConsoleReporter::ReportRuns(vecRuns);
        for (const Run& run : vecRuns) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            const std::string strName = run.run_name.function_name;
            const long lSize = std::strtol(run.run_name.args.c_str(), nullptr, 10);
            const double dNs = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations) / BATCH;
            auto& mapBest = m_mapNs[std::make_pair(lSize, run.threads)];
            auto it = mapBest.find(strName);
            if (it == mapBest.end() || dNs < it->second) {
                mapBest[strName] = dNs;
            }
        }
    }
    void PrintRatios() const
    {
        printf("\nbest of %d rounds\n%8s %8s %14s %14s %14s\n", ROUNDS, "size", "threads", "pool ns/block",
               "malloc ns/block", "malloc/pool");
        for (const auto& kv : m_mapNs) {
            auto itPool = kv.second.find("BM_Pool");
            auto itMalloc = kv.second.find("BM_Malloc");
            if (itPool == kv.second.end() || itMalloc == kv.second.end()) {
                continue;
            }
            printf("%8ld %8ld %14.2f %14.2f %14.2f\n", kv.first.first, static_cast<long>(kv.first.second),
                   itPool->second, itMalloc->second, itMalloc->second / itPool->second);
        }
    }

private:
    std::map<std::pair<long, int64_t>, std::map<std::string, double>> m_mapNs;
};

} // namespace

int main(int argc, char** argv)
{
    RegisterRounds();
    benchmark::Initialize(&argc, argv);
    CMemoryMgr mgr;
    g_pMgr = &mgr;
    CreatePools(mgr);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
