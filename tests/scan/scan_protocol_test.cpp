// The scan thread's protocol: drStarted on the caller's thread, every later report on the interface thread
// (a TEventLoop here), exactly one final status per scan, one scan at a time.
#include "base/IniFile.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "driverdb/DriverDatabase.h"
#include "platform/Files.h"
#include "platform/sim/Host.h"
#include "scan/Core.h"
#include "scan/CoreMatching.h"
#include "tests/support/LogSearch.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each entry pairs a heard status with whether it arrived on the thread that built the fixture.
struct Report {
    TDriverResultStatus status;
    bool onMainThread;
};

// Each scan should report exactly one of these three statuses, and it is always the last one.
bool IsFinal(TDriverResultStatus s) {
    return s == TDriverResultStatus::drFinished || s == TDriverResultStatus::drCancelled ||
           s == TDriverResultStatus::drFailed;
}

class ScanProtocolTest : public ::testing::Test {
protected:
    testsupport::TempMachine machine_{"minimal"};
    std::thread::id main_ = std::this_thread::get_id();

    void SetUp() override {
        AssignFolders();
        StartLogger(Folders().Work);
        // This is reset so that a device inventory cached by an earlier test is not reused on this
        // test's machine.
        devices::ResetDeviceCachesForTesting();
        // No server: every driver query goes unanswered at once.
        ::setenv("VANDREL_SERVER", "http://127.0.0.1:1", 1);
        matching::SetDriverQueryForTesting(NoAnswer);
    }
    // The driver query hook is given this function, so every driver query yields no ini file.
    static std::unique_ptr<base::IniFile> NoAnswer(const std::string&) { return nullptr; }
    void TearDown() override {
        // Scans must end before the hook is cleared, because clearing it with an empty function
        // puts the normal query back for later tests.
        EXPECT_TRUE(matching::WaitForScanThreads(60000));
        matching::SetDriverQueryForTesting({});
    }

    // A small database; with keysOfMachine every device of the current inventory gets a row dated far
    // after any installed driver, so the scan asks about each of them.
    void WriteDatabase(bool keysOfMachine) {
        // With keysOfMachine false this stays empty, so the drivers table has no rows.
        std::vector<std::string> keys;
        if (keysOfMachine) {
            // This writes the inventory to kDevicesIni in the work folder, and that file is then
            // read back for its hardware IDs.
            ASSERT_TRUE(devices::GenerateDevicesList(kDevicesIni));
            std::unique_ptr<base::IniFile> ini;
            ASSERT_TRUE(
                TryOpenIniFile(ini, Folders().Work + std::string(kDevicesIni), base::TextEncoding::Utf8));
            // Only sections named by digits alone are devices, so a section such as [Settings] is
            // skipped; the emptiness test is needed because all_of is true for an empty name.
            for (const std::string& s : ini->ReadSections())
                if (!s.empty() && std::all_of(s.begin(), s.end(), ::isdigit))
                    keys.push_back(matching::DeviceKeyOfLists(ini->ReadString(s, "HardwareIDregular", ""),
                                                              ini->ReadString(s, "HardwareIDcompat", "")));
        }
        // sqlite3 opens files on the host, so the machine path is converted first.
        const std::string path = platform::ToHostPath(Folders().Work + std::string(kDriversDb));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The database is dated 2026-12-01 for this machine's OS key, while each device row is
        // dated 2030-01-01.
        std::string sql =
            "CREATE TABLE drivers(device TEXT, date TEXT); CREATE TABLE settings(name TEXT, value TEXT);"
            "INSERT INTO settings VALUES('date','2026-12-01'),('os','" +
            GetOSKey(false) + "');";
        for (const std::string& k : keys)
            sql += "INSERT INTO drivers VALUES('" + k + "','2030-01-01');";
        // sqlite3_exec runs every statement in the one string, in order.
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    // A callback that records what it hears and ends the loop at a final status.
    TGetDriverResultCallback Recorder(std::vector<Report>& reports, TEventLoop& loop) {
        return [this, &reports, &loop](TDriverResultStatus s, const std::string&, int32_t, int32_t, int32_t,
                                       bool&) {
            // The thread is recorded and not checked here, so each test decides which reports must
            // reach the interface thread.
            reports.push_back({s, std::this_thread::get_id() == main_});
            if (IsFinal(s))
                loop.Quit();
        };
    }

    static size_t LogCount(const std::string& text) { return testsupport::LogCount(text); }
    static bool LogHas(const std::string& text) { return testsupport::Logged(text); }
};

// No database is written, so the scan fails after the inventory step: kDevicesIni exists, kScanIni
// does not, and drFailed arrives on the interface thread.
TEST_F(ScanProtocolTest, MissingDatabaseGivesStartedThenFailedAfterTheInventory) {
    TEventLoop loop;
    std::vector<Report> reports;
    matching::GetDriverResult(0, Recorder(reports, loop));
    ASSERT_TRUE(loop.Run(60000));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, TDriverResultStatus::drStarted);
    EXPECT_EQ(reports[1].status, TDriverResultStatus::drFailed);
    EXPECT_TRUE(reports[1].onMainThread);
    EXPECT_TRUE(platform::FileExists(Folders().Work + std::string(kDevicesIni)));
    EXPECT_FALSE(platform::FileExists(Folders().Work + std::string(kScanIni)));
    EXPECT_FALSE(matching::IsGenerateInProgress());
}

TEST_F(ScanProtocolTest, CancelAtStartedRunsNothing) {
    const std::string devicesIni = Folders().Work + std::string(kDevicesIni);
    // A devices file is written ahead with known text, so the test can show afterwards that the
    // cancelled scan left it untouched.
    ASSERT_TRUE(TrySaveMemoryStream("[Settings]\r\nUniqueDevices=0\r\n", devicesIni));
    std::vector<TDriverResultStatus> seen;
    matching::GetDriverResult(
        0, [&](TDriverResultStatus s, const std::string&, int32_t, int32_t, int32_t, bool& cancel) {
            seen.push_back(s);
            if (s == TDriverResultStatus::drStarted)
                cancel = true;
        });
    // No event loop is run here, so both statuses reached the callback before GetDriverResult
    // returned.
    EXPECT_EQ(seen, (std::vector<TDriverResultStatus>{TDriverResultStatus::drStarted,
                                                      TDriverResultStatus::drCancelled}));
    EXPECT_FALSE(matching::IsGenerateInProgress());
    std::string text;
    ASSERT_TRUE(TryLoadMemoryStream(text, devicesIni));
    EXPECT_EQ(text, "[Settings]\r\nUniqueDevices=0\r\n");
}

TEST_F(ScanProtocolTest, SecondRequestWhileScanningIsOnlyLogged) {
    WriteDatabase(false);
    TEventLoop loop;
    std::vector<Report> first;
    matching::GetDriverResult(0, Recorder(first, loop));
    // The scan runs on its own thread, so it is still marked as in progress when GetDriverResult
    // returns.
    EXPECT_TRUE(matching::IsGenerateInProgress());
    bool secondHeard = false;
    // A second request while the mark is set never reaches its own callback; it only leaves
    // "IsGenerateInProgress" in the log.
    matching::GetDriverResult(0, [&](TDriverResultStatus, const std::string&, int32_t, int32_t, int32_t,
                                     bool&) { secondHeard = true; });
    ASSERT_TRUE(loop.Run(60000));
    EXPECT_FALSE(secondHeard);
    EXPECT_TRUE(LogHas("IsGenerateInProgress"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().status, TDriverResultStatus::drFinished);
    EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const Report& r) { return IsFinal(r.status); }),
              1);
    // The check starts at index 1 because drStarted comes on the caller's thread.
    for (size_t i = 1; i < first.size(); ++i)
        EXPECT_TRUE(first[i].onMainThread) << "report " << i;
}

TEST_F(ScanProtocolTest, CallbackMayStartTheNextScanOnFinished) {
    WriteDatabase(false);
    const size_t refusedBefore = LogCount("IsGenerateInProgress");
    TEventLoop loop;
    int finished = 0;
    bool restarted = false;
    TGetDriverResultCallback callback;
    // The lambda captures callback by reference, so the scan it restarts from inside drFinished
    // reports to this same function.
    callback = [&](TDriverResultStatus s, const std::string&, int32_t, int32_t, int32_t, bool&) {
        if (s != TDriverResultStatus::drFinished)
            return;
        ++finished;
        if (!restarted) {
            restarted = true;
            // The restart is accepted and the refusal count stays unchanged, so the in-progress
            // mark is already clear when drFinished is delivered.
            matching::GetDriverResult(0, callback);
            EXPECT_TRUE(matching::IsGenerateInProgress());
        } else {
            loop.Quit();
        }
    };
    matching::GetDriverResult(0, callback);
    // The limit is 120 s because two full scans run in this one loop.
    ASSERT_TRUE(loop.Run(120000));
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(LogCount("IsGenerateInProgress"), refusedBefore);
}

TEST_F(ScanProtocolTest, ExceptionInsideTheScanStillEndsWithOneFailedStatus) {
    // Database rows for the machine's devices make the scan ask about them, which produces the
    // drScanning reports where the callback throws.
    WriteDatabase(true);
    TEventLoop loop;
    std::vector<Report> reports;
    // The exception leaves the interface thread's callback and travels back into the scan thread.
    matching::GetDriverResult(
        0, [&](TDriverResultStatus s, const std::string&, int32_t, int32_t, int32_t, bool&) {
            reports.push_back({s, std::this_thread::get_id() == main_});
            if (s == TDriverResultStatus::drScanning)
                throw std::runtime_error("callback broke");
            if (IsFinal(s))
                loop.Quit();
        });
    ASSERT_TRUE(loop.Run(60000));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, TDriverResultStatus::drFailed);
    EXPECT_EQ(
        std::count_if(reports.begin(), reports.end(), [](const Report& r) { return IsFinal(r.status); }), 1);
    EXPECT_TRUE(LogHas("Common error"));
    // The scan thread must be finished before the mark is checked, even though drFailed has
    // already arrived.
    EXPECT_TRUE(matching::WaitForScanThreads(60000));
    // The mark is clear: the next scan is accepted.
    EXPECT_FALSE(matching::IsGenerateInProgress());
    std::vector<Report> again;
    // The same loop is run again after Quit; the second scan ends with drFinished.
    matching::GetDriverResult(0, Recorder(again, loop));
    ASSERT_TRUE(loop.Run(60000));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back().status, TDriverResultStatus::drFinished);
}

TEST_F(ScanProtocolTest, ClosingProgramCancelsTheScan) {
    WriteDatabase(true);
    TEventLoop loop;
    std::vector<Report> reports;
    bool closed = false;
    matching::GetDriverResult(
        0, [&](TDriverResultStatus s, const std::string&, int32_t, int32_t, int32_t, bool&) {
            // The thread is not checked in this test, so every entry is marked true.
            reports.push_back({s, true});
            if (s == TDriverResultStatus::drScanning && !closed) {
                closed = true;
                // This happens at the first drScanning only, and the closed flag keeps it from
                // repeating.
                TMainThread::SetTerminating(true);
            }
            if (IsFinal(s))
                loop.Quit();
        });
    ASSERT_TRUE(loop.Run(60000));
    // The flag is cleared before any ASSERT can return early, so later tests do not start out
    // terminating.
    TMainThread::SetTerminating(false);
    ASSERT_TRUE(closed);
    EXPECT_EQ(reports.back().status, TDriverResultStatus::drCancelled);
    // A scan cancelled this way still leaves kScanIni behind.
    EXPECT_TRUE(platform::FileExists(Folders().Work + std::string(kScanIni)));
}

} // namespace
