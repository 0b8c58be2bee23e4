#include "bench/support/ScanMachine.h"

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "driverdb/DriverDatabase.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/sim/DeviceTree.h"
#include "platform/sim/Host.h"
#include "scan/CoreMatching.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace benchsupport {

namespace {

const base::TDateTime kOldDate = base::EncodeDate(1980, 1, 1); // the date of the other devices' rows

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

} // namespace

ScanMachine::ScanMachine(const ScanMachineOptions& options)
    : machine_(std::make_unique<testsupport::TempMachine>("minimal")), options_(options) {
    setenv("VANDREL_SERVER", "http://127.0.0.1:9", 1); // a query that misses the cache fails at once
    std::string error;
    if (!platform::sim::AddDevicesToCurrentMachine(platform::sim::GeneratedDevices(options.devices, 7),
                                                   error))
        Fail("cannot add devices: " + error);
    AssignFolders();
    InitParams();
    StartLogger(Folders().Work);
    if (!devices::GenerateDevicesList(kDevicesIni))
        Fail("no inventory");
    std::unique_ptr<base::IniFile> ini;
    if (!TryOpenIniFile(ini, Folders().Work + std::string(kDevicesIni), base::TextEncoding::Utf8))
        Fail("cannot read the inventory");
    std::vector<bool> newer;
    for (const std::string& s : ini->ReadSections()) {
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
            continue;
        keys.push_back(matching::DeviceKeyOfLists(ini->ReadString(s, "HardwareIDregular", ""),
                                                  ini->ReadString(s, "HardwareIDcompat", "")));
        placeOf_.try_emplace(keys.back(), keys.size() - 1);
        newer.push_back((keys.size() - 1) % options.newerEvery == 0);
        if (newer.back() || ini->ReadFloat(s, "DriverDateRaw", 0) < kOldDate + 2)
            askedKeys.push_back(keys.back());
    }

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
        insert(keys[i], newer[i] ? "2030-01-01" : "1980-01-01");
    for (size_t i = 0; i < options.fillerRows; ++i)
        insert(matching::DeviceKey(i % 2 == 0 ? '0' : '1', "FILLER" + std::to_string(i)), "2020-01-01");
    sqlite3_finalize(st);
    const std::string settings =
        "INSERT INTO settings VALUES('date','2026-12-01'),('os','" + GetOSKey(false) + "'); COMMIT;";
    if (sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("cannot fill the database");
    sqlite3_close(db);

    // The cache files the real driver query reads: "Cache\" + key + "_" + OS key + ".ini".
    const std::string folder = Folders().Work + "Cache\\";
    platform::ForceDirectories(folder);
    const std::string fetched = base::FormatDateTime("yyyy-mm-ddThh:nn:ss", platform::Now());
    for (const std::string& key : askedKeys)
        if (!TrySaveMemoryStream("[Driver]\r\nFetched=" + fetched + "\r\n" + AnswerLines(key),
                                 folder + key + "_" + GetOSKey(false) + ".ini"))
            Fail("cannot write the cache");
    matching::CreateBaseIndexesNew();
}

std::string ScanMachine::AnswerLines(const std::string& key) const {
    auto it = placeOf_.find(key);
    const size_t place = it == placeOf_.end() ? 0 : it->second;
    char hash[48];
    std::snprintf(hash, sizeof hash, "%040zX", place / options_.newerEvery / options_.devicesPerPackage + 1);
    return std::string(
               "result=success\r\ndate=2030-01-01\r\nvendor=Kestrel\r\nversion=2.0.0.1\r\nfilehash=") +
           hash +
           "\r\nInstaller=setup\r\ndescription=Generated "
           "device\r\ncondition=0\r\ndriver_id=77\r\nsize=5000000\r\n";
}

bool ScanMachine::RunScan() {
    devices::GenerateDevicesList(kDevicesIni);
    return RunMatching();
}

bool ScanMachine::RunMatching() {
    bool finished = false;
    matching::GenerateDriverResult(
        0, "", "", "", "", [&](TDriverResultStatus s, const std::string&, int32_t, int32_t, int32_t, bool&) {
            finished = finished || s == TDriverResultStatus::drFinished;
        });
    return finished;
}

} // namespace benchsupport
