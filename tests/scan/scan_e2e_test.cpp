// The whole path on the demo machine against vandrel-server with the demo catalog: database update, scan,
// result list, and the driver queries the server saw.
#include "base/IniFile.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "driverdb/DriverDatabase.h"
#include "net/CoreUpdater.h"
#include "net/Internet.h"
#include "net/Servers.h"
#include "platform/Files.h"
#include "scan/Core.h"
#include "scan/CoreDriverList.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::RunCapture;
using testsupport::ServerProcess;

// The device keys of the driver queries in the server's access log.
std::multiset<std::string> QueriedKeys(const std::string& logFile) {
    std::multiset<std::string> keys;
    std::ifstream in(logFile);
    std::string line;
    const std::string marker = "/check-current/";
    while (std::getline(in, line)) {
        size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        at += marker.size();
        keys.insert(line.substr(at, line.find('/', at) - at));
    }
    return keys;
}

bool IsDeviceSection(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit);
}

class ScanEndToEnd : public ::testing::Test {
protected:
    std::string catalog_ = testsupport::DemoCatalog();
    std::string logFile_ = testsupport::MakeTempDir("vandrel-scan-log") + "/access.log";
    ServerProcess server_;
    std::unique_ptr<testsupport::TempMachine> machine_;

    void SetUp() override {
        ASSERT_FALSE(catalog_.empty()) << "the demo catalog could not be built";
        ASSERT_TRUE(server_.Start(catalog_, logFile_));
        ::setenv("VANDREL_SERVER", server_.Url().c_str(), 1);
        machine_ = std::make_unique<testsupport::TempMachine>("demo");
        AssignFolders();
        StartLogger(Folders().Work);
        XInternet::ResetStateForTesting();
        ResetUpdaterForTesting();
        net::ApplyTransportSettings();
    }
    void TearDown() override { std::filesystem::remove_all(std::filesystem::path(logFile_).parent_path()); }

    void UpdateDatabase() {
        std::vector<TBaseUpdaterStatus> finals;
        bool exists = false;
        ASSERT_TRUE(UpdateDriverBases(exists, [&](TBaseUpdaterStatus s, int, int, bool&) {
            if (s != TBaseUpdaterStatus::buDownloading && s != TBaseUpdaterStatus::buExtracting)
                finals.push_back(s);
        }));
        ASSERT_TRUE(WaitForUpdateThread(300000));
        ASSERT_FALSE(finals.empty());
        ASSERT_EQ(finals.back(), TBaseUpdaterStatus::buFinished);
    }

    TDriverResultStatus Scan(int32_t& found, int32_t& total) {
        TEventLoop loop;
        TDriverResultStatus final = TDriverResultStatus::drStarted;
        matching::GetDriverResult(
            0, [&](TDriverResultStatus s, const std::string&, int32_t, int32_t f, int32_t t, bool&) {
                found = f;
                total = t;
                if (s == TDriverResultStatus::drFinished || s == TDriverResultStatus::drCancelled ||
                    s == TDriverResultStatus::drFailed) {
                    final = s;
                    loop.Quit();
                }
            });
        EXPECT_TRUE(loop.Run(300000));
        EXPECT_TRUE(matching::WaitForScanThreads(60000));
        return final;
    }
};

TEST_F(ScanEndToEnd, DemoMachineGetsItsPackagesAndQueriesOnlyNewerDevices) {
    UpdateDatabase();
    int32_t found = 0, total = 0;
    ASSERT_EQ(Scan(found, total), TDriverResultStatus::drFinished);
    EXPECT_GT(found, 0);
    EXPECT_GT(total, 100);

    matching::TDriversList& list = matching::GetDriverResultList(true, Folders().Work);
    ASSERT_GT(list.Count(), 0u);
    size_t devicesInList = 0;
    for (size_t i = 0; i < list.Count(); ++i) {
        auto& p = list.Item(i);
        EXPECT_FALSE(p.Caption().empty());
        EXPECT_NE(p.VersionNew().find('.'), std::string::npos) << p.Caption();
        EXPECT_EQ(p.PackageName().size(), 43u) << p.PackageName(); // hash + ".7z"
        devicesInList += p.DeviceList().size();
    }
    EXPECT_EQ(devicesInList, static_cast<size_t>(found));

    // Every query was for a device whose indexed date is at least two days after its installed driver's.
    std::unique_ptr<base::IniFile> devicesIni;
    ASSERT_TRUE(
        TryOpenIniFile(devicesIni, Folders().Work + std::string(kDevicesIni), base::TextEncoding::Utf8));
    matching::TDriverDatabase db;
    std::string error;
    ASSERT_TRUE(db.Open(Folders().Work + std::string(kDriversDb), error)) << error;
    std::set<std::string> newer, older;
    for (const std::string& s : devicesIni->ReadSections()) {
        if (!IsDeviceSection(s))
            continue;
        const std::string key = devicesIni->ReadString(s, "DeviceID", "");
        std::string date;
        if (key.empty() || !db.FindDeviceDate(key, date))
            continue;
        const double installed = devicesIni->ReadFloat(s, "DriverDateRaw", 0);
        if (date == "2100-01-01")
            older.insert(key);
        else if (matching::ParseDatabaseDate(date) - installed >= 2)
            newer.insert(key);
        else
            older.insert(key);
    }
    const std::multiset<std::string> queried = QueriedKeys(logFile_);
    ASSERT_FALSE(queried.empty());
    for (const std::string& key : queried) {
        EXPECT_TRUE(key[0] == '1' || newer.count(key) == 1) << "query for " << key;
        EXPECT_EQ(queried.count(key), 1u) << "asked twice: " << key;
    }
    EXPECT_FALSE(older.empty()) << "the demo catalog should index some devices without a newer driver";

    // The first pass finds fewer than five, so the second looks the other devices up by single IDs.
    std::unique_ptr<base::IniFile> scanIni;
    ASSERT_TRUE(TryOpenIniFile(scanIni, Folders().Work + std::string(kScanIni), base::TextEncoding::Utf8));
    size_t byDeviceKey = 0, byId = 0;
    for (const std::string& s : scanIni->ReadSections())
        if (IsDeviceSection(s))
            ++(scanIni->ReadString(s, "DeviceID", "").starts_with("1") ? byId : byDeviceKey);
    EXPECT_GT(byDeviceKey, 0u);
    EXPECT_LT(byDeviceKey, 5u);
    EXPECT_GT(byId, 0u);

    // A second scan within 13 hours is answered from the cache: no new queries.
    const size_t before = queried.size();
    ASSERT_EQ(Scan(found, total), TDriverResultStatus::drFinished);
    EXPECT_EQ(QueriedKeys(logFile_).size(), before);
}

TEST_F(ScanEndToEnd, CliScanAndListPrintTheSamePackages) {
    const std::string env =
        "VANDREL_MACHINE='" + machine_->Folder() + "' VANDREL_SERVER='" + server_.Url() + "' ";
    int code = 0;
    std::string out =
        RunCapture(env + testsupport::BinPath("vandrel-cli") + " scan --json 2>/dev/null", code);
    ASSERT_EQ(code, 0) << out;
    nlohmann::json scan = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(scan.is_object()) << out;
    const nlohmann::json scanned = scan["packages"];
    ASSERT_FALSE(scanned.empty());
    EXPECT_EQ(scan["summary"]["packages"], scanned.size());
    for (const auto& p : scanned) {
        EXPECT_FALSE(p["name"].get<std::string>().empty());
        EXPECT_EQ(p["status"], "new");
        EXPECT_FALSE(p["devices"].empty());
    }
    out = RunCapture(env + testsupport::BinPath("vandrel-cli") + " list --json 2>/dev/null", code);
    ASSERT_EQ(code, 0) << out;
    nlohmann::json listed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(listed.is_object()) << out;
    EXPECT_EQ(listed["packages"], scanned);

    out = RunCapture(env + testsupport::BinPath("vandrel-cli") + " list --history --json 2>/dev/null", code);
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(nlohmann::json::parse(out, nullptr, false)["packages"].is_array());
    out = RunCapture(env + testsupport::BinPath("vandrel-cli") + " scan --time-to-show x 2>&1", code);
    EXPECT_EQ(code, 2) << out;
}

} // namespace
