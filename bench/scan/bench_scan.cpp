// The scan of a generated machine (1,000 devices, or $VANDREL_BENCH_DEVICES) against a 1,000,000-row
// driver database that holds the machine's device keys (a fifth of them dated after every installed
// driver; devices without a driver are asked about too). Offered devices share packages, 50 to one, so
// the ".pre" snapshots hold many devices as real packages do. Driver queries are answered from the local
// cache files (as the real query reads them) or by a fake query function.
// Reported: the whole scan (inventory + matching) and its split: inventory, database lookups (also per
// key, "per_key"), driver queries, file writes. Goals: whole scan <= 2 s at 1,000 devices, <= 50 us per
// key lookup. Growth with the number of devices is measured in pairs by bench_table.
#include "base/IniFile.h"
#include "bench/support/ScanMachine.h"
#include "core/FileUtils.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "driverdb/DriverDatabase.h"
#include "net/DriverQuery.h"
#include "scan/CoreMatching.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kDatabaseRows = 1000000;

size_t DeviceCount() {
    const char* n = std::getenv("VANDREL_BENCH_DEVICES");
    return n && std::atoi(n) > 0 ? static_cast<size_t>(std::atoi(n)) : 1000;
}

benchsupport::ScanMachine& Machine() {
    static benchsupport::ScanMachine m({DeviceCount(), kDatabaseRows - DeviceCount(), 5, 50});
    return m;
}

void PerItem(benchmark::State& state, const char* name, size_t items) {
    state.counters[name] =
        benchmark::Counter(static_cast<double>(items),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

bool Scan() {
    return benchsupport::ScanMachine::RunMatching();
}

void BM_ScanWhole(benchmark::State& state) {
    benchsupport::ScanMachine& m = Machine();
    matching::SetDriverQueryForTesting({});
    for (auto _ : state) {
        if (!benchsupport::ScanMachine::RunScan())
            state.SkipWithError("scan did not finish");
    }
    PerItem(state, "per_device", m.keys.size());
}
BENCHMARK(BM_ScanWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Inventory(benchmark::State& state) {
    benchsupport::ScanMachine& m = Machine();
    for (auto _ : state)
        benchmark::DoNotOptimize(devices::GenerateDevicesList(kDevicesIni));
    PerItem(state, "per_device", m.keys.size());
}
BENCHMARK(BM_Inventory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Matching alone; Arg 0: answers from the cache files, 1: from the fake query function.
void BM_Matching(benchmark::State& state) {
    benchsupport::ScanMachine& m = Machine();
    devices::GenerateDevicesList(kDevicesIni);
    if (state.range(0) == 1) {
        matching::SetDriverQueryForTesting([&m](const std::string& key) {
            auto ini = std::make_unique<base::IniFile>();
            ini->SetText("[Driver]\r\n" + m.AnswerLines(key));
            return ini;
        });
    } else {
        matching::SetDriverQueryForTesting({});
    }
    for (auto _ : state) {
        if (!Scan())
            state.SkipWithError("scan did not finish");
    }
    matching::SetDriverQueryForTesting({});
    state.SetLabel(state.range(0) == 1 ? "fake query" : "cached query");
    PerItem(state, "per_device", m.keys.size());
    state.counters["queries"] = static_cast<double>(m.askedKeys.size());
}
BENCHMARK(BM_Matching)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DatabaseLookups(benchmark::State& state) {
    benchsupport::ScanMachine& m = Machine();
    matching::TDriverDatabase db;
    std::string error, date;
    if (!db.Open(Folders().Work + std::string(kDriversDb), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state)
        for (const std::string& key : m.keys)
            benchmark::DoNotOptimize(db.FindDeviceDate(key, date));
    PerItem(state, "per_key", m.keys.size());
}
BENCHMARK(BM_DatabaseLookups)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_CachedQueries(benchmark::State& state) {
    benchsupport::ScanMachine& m = Machine();
    for (auto _ : state)
        for (const std::string& key : m.askedKeys)
            if (!net::AskServerAboutDriver(key))
                state.SkipWithError("cache miss");
    PerItem(state, "per_query", m.askedKeys.size());
}
BENCHMARK(BM_CachedQueries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The three result files as a scan saves them.
void BM_FileWrites(benchmark::State& state) {
    Machine();
    matching::SetDriverQueryForTesting({});
    devices::GenerateDevicesList(kDevicesIni);
    Scan();
    std::unique_ptr<base::IniFile> devicesIni, scanIni;
    std::vector<std::string> plus;
    if (!TryOpenIniFile(devicesIni, Folders().Work + std::string(kDevicesIni), base::TextEncoding::Utf8) ||
        !TryOpenIniFile(scanIni, Folders().Work + std::string(kScanIni), base::TextEncoding::Utf8) ||
        !TryLoadStringList(plus, Folders().Work + std::string(kDevicesPlusIni))) {
        state.SkipWithError("no result files");
        return;
    }
    state.counters["scan_sections"] = static_cast<double>(scanIni->ReadSections().size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(TryUpdateIniFile(*devicesIni, base::TextEncoding::Utf8));
        benchmark::DoNotOptimize(TryUpdateIniFile(*scanIni, base::TextEncoding::Utf8));
        benchmark::DoNotOptimize(TrySaveStringList(plus, Folders().Work + std::string(kDevicesPlusIni)));
    }
}
BENCHMARK(BM_FileWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

} // namespace
