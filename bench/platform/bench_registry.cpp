// Registry speed on a fresh machine: hot reads, writes, opening keys, and creating machines.
// Goals: hot value read <= 20 us median, write <= 300 us, demo machine creation <= 2 s.

#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/sim/Machine.h"
#include "tests/support/TempMachine.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

namespace {

using namespace platform;

testsupport::TempMachine& BenchMachine() {
    static auto* m = new testsupport::TempMachine("demo");
    return *m;
}

RegKey OpenOrDie(const std::string& path, uint32_t access) {
    RegKey k;
    if (RegKey::Create(HKey::LocalMachine, path, access, k) != ERROR_SUCCESS)
        std::abort();
    return k;
}

void BM_HotRead(benchmark::State& state) {
    BenchMachine();
    RegKey k = OpenOrDie("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_READ);
    RegValue v;
    for (auto _ : state) {
        if (k.QueryValue("ProductName", v) != ERROR_SUCCESS)
            state.SkipWithError("query failed");
        benchmark::DoNotOptimize(v.data.data());
    }
}
BENCHMARK(BM_HotRead)->Repetitions(5)->DisplayAggregatesOnly();

void BM_OpenAndRead(benchmark::State& state) {
    BenchMachine();
    RegValue v;
    for (auto _ : state) {
        RegKey k;
        if (RegKey::Open(HKey::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_READ,
                         k) ||
            k.QueryValue("CurrentBuildNumber", v))
            state.SkipWithError("open/query failed");
        benchmark::DoNotOptimize(v.data.data());
    }
}
BENCHMARK(BM_OpenAndRead)->Repetitions(5)->DisplayAggregatesOnly();

void BM_Write(benchmark::State& state) {
    BenchMachine();
    RegKey k = OpenOrDie("SOFTWARE\\VandrelBench\\Write", KEY_READ | KEY_WRITE);
    uint32_t i = 0;
    for (auto _ : state) {
        if (k.SetValue("v" + std::to_string(i % 64), RegValue::Dword(i)) != ERROR_SUCCESS)
            state.SkipWithError("write failed");
        ++i;
    }
}
BENCHMARK(BM_Write)->Repetitions(5)->DisplayAggregatesOnly();

void BM_CreateKeyAndDelete(benchmark::State& state) {
    BenchMachine();
    for (auto _ : state) {
        RegKey k = OpenOrDie("SOFTWARE\\VandrelBench\\Tree\\A\\B", KEY_READ | KEY_WRITE);
        k.Close();
        if (RegKey::DeleteTree(HKey::LocalMachine, "SOFTWARE\\VandrelBench\\Tree") != ERROR_SUCCESS)
            state.SkipWithError("delete failed");
    }
}
BENCHMARK(BM_CreateKeyAndDelete);

void BM_EnumerateSubKeys(benchmark::State& state) {
    BenchMachine();
    for (int i = 0; i < 200; ++i)
        OpenOrDie("SOFTWARE\\VandrelBench\\Enum\\Key" + std::to_string(i), KEY_READ | KEY_WRITE);
    RegKey parent = OpenOrDie("SOFTWARE\\VandrelBench\\Enum", KEY_READ);
    for (auto _ : state) {
        std::string name;
        uint32_t n = 0;
        while (parent.EnumKey(n, name) == ERROR_SUCCESS)
            ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_EnumerateSubKeys)->Unit(benchmark::kMicrosecond);

void BM_CreateMachine(benchmark::State& state, const char* profile) {
    std::string parent = testsupport::MakeTempDir("vandrel-bench-create");
    int n = 0;
    for (auto _ : state) {
        std::string folder = parent + "/m" + std::to_string(n++);
        std::string error;
        if (!Machine::Create(folder, profile, error))
            state.SkipWithError(error.c_str());
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(parent);
}
BENCHMARK_CAPTURE(BM_CreateMachine, minimal, "minimal")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CreateMachine, demo, "demo")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
