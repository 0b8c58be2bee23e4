// The install ping, the server test and the log-archive upload against a server inside the test.

#include "core/CoreInit.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "net/Internet.h"
#include "net/Statistics.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/net/TestHttpServer.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

class StatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        XInternet::ResetStateForTesting();
        AssignFolders();
        StartLogger(Folders().Work);
        auto& s = server_.http();
        s.Get("/si", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            pings_.push_back(req);
            res.status = pingStatus_;
        });
        s.Get("/test/", [this](const httplib::Request&, httplib::Response& res) {
            res.status = testStatus_;
            res.set_content(testBody_, "text/plain");
        });
        s.Post("/upload/logs", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            uploads_.push_back(req);
            res.set_content("ok", "text/plain");
        });
        ASSERT_TRUE(server_.Start());
        ::setenv("VANDREL_SERVER", server_.Url().c_str(), 1);
    }
    void TearDown() override {
        EXPECT_TRUE(WaitForInstallPing(20000));
        SetVirtualMachineProbe({});
        ::unsetenv("VANDREL_SERVER");
        server_.Stop();
        XLog::SaveAllLogs(true);
    }
    bool Ping() {
        bool started = SendInstallPing();
        EXPECT_TRUE(WaitForInstallPing(20000));
        return started;
    }

    testsupport::TempMachine machine_;
    nettest::TestHttpServer server_;
    std::mutex mutex_;
    std::vector<httplib::Request> pings_, uploads_;
    int pingStatus_ = 200, testStatus_ = 200;
    std::string testBody_ = "passed";
};

TEST_F(StatisticsTest, ServerTestAnswers) {
    struct Case {
        int status;
        const char* body;
        bool passed;
        const char* errorText;
    } cases[] = {{200, "passed", true, ""},
                 {200, " \r\npassed\r\n ", true, ""},
                 {200, "Passed", false, "Passed"},
                 {200, "maintenance\r\nback soon", false, "maintenance\r\nback soon"},
                 {503, "", false, "503"},
                 {500, "", false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        testStatus_ = c.status;
        testBody_ = c.body;
        std::string errorText = "stale";
        EXPECT_EQ(TestServer(errorText), c.passed);
        EXPECT_EQ(errorText, c.errorText);
    }
}

TEST_F(StatisticsTest, InstallPingOncePerInstallation) {
    // Not delivered (server error): tried again later.
    pingStatus_ = 500;
    ASSERT_TRUE(Ping());
    EXPECT_FALSE(RegReadBool(kSettingsRoot, kSettingsKey, kValueInstallStat, false));

    pingStatus_ = 200;
    ASSERT_TRUE(Ping());
    ASSERT_EQ(pings_.size(), 2u);
    EXPECT_EQ(pings_[1].get_param_value("p"), "Unknown");
    EXPECT_TRUE(pings_[1].has_param("b"));
    EXPECT_EQ(pings_[1].get_param_value("b"), "");
    EXPECT_EQ(pings_[1].get_param_value("c"), "24-06-2019");
    EXPECT_TRUE(RegReadBool(kSettingsRoot, kSettingsKey, kValueInstallStat, false));

    // Delivered once: no more requests.
    EXPECT_FALSE(Ping());
    EXPECT_EQ(pings_.size(), 2u);
}

TEST_F(StatisticsTest, InstallPingIdentifierAndVirtualMachines) {
    RegWriteString(kSettingsRoot, kSettingsKey, kValueUpgradeID, "up-7");
    EXPECT_NE(InstallPingUrl().find("/si?p=up-7&b=&c=24-06-2019"), std::string::npos);
    RegWriteString(kSettingsRoot, kSettingsKey, kValueBuildID, "build 5");
    EXPECT_NE(InstallPingUrl().find("p=build%205&"), std::string::npos);
    RegWriteString(kSettingsRoot, kSettingsKey, "AdsName", "part&ner");
    EXPECT_NE(InstallPingUrl().find("p=part%26ner&"), std::string::npos);

    SetVirtualMachineProbe([] { return true; });
    EXPECT_FALSE(Ping());
    EXPECT_TRUE(pings_.empty());
}

// The archive goes up only within 30 days of this build; the developer marker keeps it local.
TEST_F(StatisticsTest, LogArchiveUploadWindowAndDeveloperMarker) {
    const std::string archive = Folders().Work + "rollback_install_2.zip";
    {
        platform::ScopedFakeClock clock(GetBuildTimeUtc() + 29.9);
        SendLogArchive("rollback_install_2.zip", false);
    }
    ASSERT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(uploads_[0].get_file_value("engine").content, "11");
    EXPECT_TRUE(uploads_[0].has_file("File"));
    EXPECT_EQ(uploads_[0].get_file_value("File").filename, "rollback_install_2.zip");
    EXPECT_FALSE(platform::FileExists(archive));

    {
        platform::ScopedFakeClock clock(GetBuildTimeUtc() + 30.01);
        SendLogArchive("rollback_install_2.zip", false);
    }
    EXPECT_EQ(uploads_.size(), 1u);
    EXPECT_FALSE(platform::FileExists(archive));

    ASSERT_TRUE(platform::WriteFileBytes("c:\\debug.pc", ""));
    {
        platform::ScopedFakeClock clock(GetBuildTimeUtc() + 1);
        SendLogArchive("rollback_changes_2.zip", true);
    }
    EXPECT_EQ(uploads_.size(), 1u);
    EXPECT_FALSE(platform::FileExists(Folders().Work + "rollback_changes_2.zip"));
}

} // namespace
