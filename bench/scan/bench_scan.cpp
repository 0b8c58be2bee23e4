// The scan of a generated 1,000-device machine against a 1,000,000-row driver database that holds the
// machine's device keys (a fifth of them dated after every installed driver; devices without a driver
// are asked about too). Driver queries are answered
// from the local cache files (as the real query reads them) or by a fake query function.
// Reported: the whole scan (inventory + matching) and its split: inventory, database lookups (also per
// key, "per_key"), driver queries, file writes. Goals: whole scan <= 2 s, <= 50 us per key lookup.
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "scan/CoreMatching.h"
#include "driverdb/DriverDatabase.h"
#include "net/DriverQuery.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/sim/DeviceTree.h"
#include "tests/support/TempMachine.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kDevices = 1000;
constexpr int kDatabaseRows = 1000000;
constexpr size_t kNewerEvery = 5;                              // every fifth device has a newer driver
const base::TDateTime kOldDate = base::EncodeDate(1980, 1, 1); // the date of the other devices' rows

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_scan: %s\n", what.c_str());
    std::exit(1);
}

std::string AnswerLines(const std::string& key) {
    // A distinct package per device, so every offered driver is its own entry.
    std::string hash = key.substr(1);
    return "result=success\r\ndate=2030-01-01\r\nvendor=Kestrel\r\nversion=2.0.0.1\r\nfilehash=" + hash +
           "\r\nInstaller=setup\r\ndescription=Generated "
           "device\r\ncondition=0\r\ndriver_id=77\r\nsize=5000000000\r\n";
}

struct BigMachine {
    testsupport::TempMachine machine{"minimal"};
    std::vector<std::string> keys;
    std::vector<std::string> askedKeys; // the keys the scan asks the server about

    BigMachine() {
        // Any driver query that misses the cache fails at once instead of waiting for a server.
        setenv("VANDREL_SERVER", "http://127.0.0.1:9", 1);
        std::string error;
        if (!platform::sim::AddDevicesToCurrentMachine(platform::sim::GeneratedDevices(kDevices, 7), error))
            Fail("cannot add devices: " + error);
        AssignFolders();
        InitParams();
        StartLogger(Folders().Work);
        if (!devices::GenerateDevicesList(kDevicesIni))
            Fail("no inventory");
        std::unique_ptr<base::IniFile> ini;
        if (!TryOpenIniFile(ini, Folders().Work + std::string(kDevicesIni), base::TextEncoding::Utf8))
            Fail("cannot read the inventory");
        for (const std::string& s : ini->ReadSections()) {
            if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
                continue;
            keys.push_back(matching::DeviceKeyOfLists(ini->ReadString(s, "HardwareIDregular", ""),
                                                      ini->ReadString(s, "HardwareIDcompat", "")));
            // Devices without a driver (no date) are asked about whatever the database says.
            if ((keys.size() - 1) % kNewerEvery == 0 || ini->ReadFloat(s, "DriverDateRaw", 0) < kOldDate + 2)
                askedKeys.push_back(keys.back());
        }
        WriteDatabase();
        WriteCache();
        matching::CreateBaseIndexesNew();
    }

    void WriteDatabase() const {
        const std::string path = platform::ToHostPath(Folders().Work + std::string(kDriversDb));
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
            Fail("cannot create the database");
        sqlite3_exec(db,
                     "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
                     "CREATE TABLE drivers(device TEXT, date TEXT, extra TEXT);"
                     "CREATE TABLE settings(name TEXT, value TEXT);",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO drivers(device, date) VALUES(?1, ?2)", -1, &st, nullptr);
        auto insert = [&](const std::string& device, const char* date) {
            sqlite3_bind_text(st, 1, device.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, date, -1, SQLITE_STATIC);
            sqlite3_step(st);
            sqlite3_reset(st);
        };
        for (size_t i = 0; i < keys.size(); ++i)
            insert(keys[i], i % kNewerEvery == 0 ? "2030-01-01" : "1980-01-01");
        for (int i = static_cast<int>(keys.size()); i < kDatabaseRows; ++i)
            insert(matching::DeviceKey(i % 2 == 0 ? '0' : '1', "FILLER" + std::to_string(i)), "2020-01-01");
        sqlite3_finalize(st);
        const std::string settings =
            "INSERT INTO settings VALUES('date','2026-12-01'),('os','" + GetOSKey(false) + "'); COMMIT;";
        if (sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail("cannot fill the database");
        sqlite3_close(db);
    }

    // The cache files the real driver query reads: "Cache\" + key + "_" + OS key + ".ini".
    void WriteCache() const {
        const std::string folder = Folders().Work + "Cache\\";
        platform::ForceDirectories(folder);
        const std::string fetched = base::FormatDateTime("yyyy-mm-ddThh:nn:ss", platform::Now());
        for (const std::string& key : askedKeys)
            if (!TrySaveMemoryStream("[Driver]\r\nFetched=" + fetched + "\r\n" + AnswerLines(key),
                                     folder + key + "_" + GetOSKey(false) + ".ini"))
                Fail("cannot write the cache");
    }
};

BigMachine& Machine() {
    static BigMachine m;
    return m;
}

void PerItem(benchmark::State& state, const char* name, size_t items) {
    state.counters[name] =
        benchmark::Counter(static_cast<double>(items),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

bool Scan() {
    bool finished = false;
    matching::GenerateDriverResult(
        0, "", "", "", "", [&](TDriverResultStatus s, const std::string&, int32_t, int32_t, int32_t, bool&) {
            finished = finished || s == TDriverResultStatus::drFinished;
        });
    return finished;
}

void BM_ScanWhole(benchmark::State& state) {
    BigMachine& m = Machine();
    matching::SetDriverQueryForTesting({});
    for (auto _ : state) {
        devices::GenerateDevicesList(kDevicesIni);
        if (!Scan())
            state.SkipWithError("scan did not finish");
    }
    PerItem(state, "per_device", m.keys.size());
}
BENCHMARK(BM_ScanWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Inventory(benchmark::State& state) {
    BigMachine& m = Machine();
    for (auto _ : state)
        benchmark::DoNotOptimize(devices::GenerateDevicesList(kDevicesIni));
    PerItem(state, "per_device", m.keys.size());
}
BENCHMARK(BM_Inventory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Matching alone; Arg 0: answers from the cache files, 1: from the fake query function.
void BM_Matching(benchmark::State& state) {
    BigMachine& m = Machine();
    devices::GenerateDevicesList(kDevicesIni);
    if (state.range(0) == 1) {
        matching::SetDriverQueryForTesting([](const std::string& key) {
            auto ini = std::make_unique<base::IniFile>();
            ini->SetText("[Driver]\r\n" + AnswerLines(key));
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
    BigMachine& m = Machine();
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
    BigMachine& m = Machine();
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
