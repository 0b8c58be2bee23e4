// The database updater, the server test and `vandrel-cli update-db` against vandrel-server on 127.0.0.1
// (port 0) with its demo catalog.

#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "net/CoreUpdater.h"
#include "net/Internet.h"
#include "net/Statistics.h"
#include "platform/Files.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using testsupport::RunCapture;
using testsupport::ServerProcess;

TEST(UpdaterEndToEnd, DatabaseFromVandrelServer) {
    const std::string catalog = testsupport::MakeTempDir("vandrel-e2e-catalog");
    int code = 0;
    RunCapture(testsupport::BinPath("vandrel-server") + " catalog demo --out " + catalog +
                   "/c --no-hwdata 2>&1",
               code);
    ASSERT_EQ(code, 0);
    ServerProcess server;
    ASSERT_TRUE(server.Start(catalog + "/c"));
    ::setenv("VANDREL_SERVER", server.Url().c_str(), 1);

    testsupport::TempMachine machine;
    AssignFolders();
    StartLogger(Folders().Work);
    XInternet::ResetStateForTesting();

    std::string errorText;
    EXPECT_TRUE(TestServer(errorText)) << errorText;

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<TBaseUpdaterStatus> finals;
    bool exists = true;
    ASSERT_TRUE(UpdateDriverBases(exists, [&](TBaseUpdaterStatus st, int, int, bool&) {
        if (st == TBaseUpdaterStatus::buDownloading || st == TBaseUpdaterStatus::buExtracting)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        finals.push_back(st);
        cv.notify_all();
    }));
    EXPECT_FALSE(exists);
    ASSERT_TRUE(WaitForUpdateThread(60000));
    EXPECT_EQ(finals, std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFinished});
    const std::string db = Folders().Work + std::string(kDriversDb);
    const base::TDateTime date = GetDatabaseDate(db);
    const int64_t rows = GetDatabaseRowCount(db);
    EXPECT_GT(date, 0);
    EXPECT_GT(rows, 0);
    EXPECT_EQ(RegReadDateTime(kSettingsRoot, kSettingsKey, kValueDatabaseDate), date);

    // The install ping is answered and remembered.
    ASSERT_TRUE(SendInstallPing());
    ASSERT_TRUE(WaitForInstallPing(20000));
    EXPECT_TRUE(RegReadBool(kSettingsRoot, kSettingsKey, kValueInstallStat, false));
    XLog::SaveAllLogs(true);

    // The command line front end on the same machine.
    const std::string output =
        RunCapture("VANDREL_MACHINE='" + machine.Folder() + "' " + testsupport::BinPath("vandrel-cli") +
                       " update-db --json 2>/dev/null",
                   code);
    EXPECT_EQ(code, 0) << output;
    nlohmann::json j = nlohmann::json::parse(output, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << output;
    EXPECT_TRUE(j["result"] == "finished" || j["result"] == "current") << output;
    // The CLI may run as another bitness than this test (its own OS key, its own database).
    EXPECT_GT(j["database"]["rows"].get<int64_t>(), 0);
    EXPECT_EQ(j["database"]["date"].get<std::string>().size(), 10u);
    ::unsetenv("VANDREL_SERVER");
    std::filesystem::remove_all(catalog);
}

} // namespace
