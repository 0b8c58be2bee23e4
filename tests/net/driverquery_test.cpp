// The server driver query with its 13-hour cache against a server inside the test, and the two
// predicates that gate statistics (supported OS, virtual machine) on machines of several profiles.

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "net/DriverQuery.h"
#include "net/Statistics.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/sim/Machine.h"
#include "platform/sim/Profiles.h"
#include "tests/net/TestHttpServer.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string kKey = "1A94A8FE5CCB19BA61C4C0873D391E987982FBBD3";
constexpr double kHour = 1.0 / 24;

bool Logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

class DriverQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        AssignFolders();
        StartLogger(Folders().Work);
        StartCapture();
        server_.http().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            paths_.push_back(req.path);
            res.status = status_;
            res.set_content(body_, "text/plain");
        });
        ASSERT_TRUE(server_.Start());
        ::setenv("VANDREL_SERVER", server_.Url().c_str(), 1);
        cacheFile_ = Folders().Work + "Cache\\" + kKey + "_" + GetOSKey(false) + ".ini";
    }
    void TearDown() override {
        ::unsetenv("VANDREL_SERVER");
        server_.Stop();
        StopCapture(true);
        XLog::SaveAllLogs(true);
    }
    size_t Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_.size();
    }
    void WriteCache(const std::string& fetched, const std::string& result = "success") {
        ASSERT_TRUE(platform::ForceDirectories(Folders().Work + "Cache"));
        ASSERT_TRUE(platform::WriteFileBytes(cacheFile_, "[Driver]\r\nFetched=" + fetched + "\r\nresult=" +
                                                             result + "\r\nversion=cached\r\n"));
    }

    testsupport::TempMachine machine_;
    nettest::TestHttpServer server_;
    std::mutex mutex_;
    std::vector<std::string> paths_;
    int status_ = 200;
    std::string body_ = "result=success\r\ndate=2019-03-04\r\nversion=26.20.100.6911\r\nfilehash="
                        "0123456789ABCDEF0123456789ABCDEF01234567\r\ndriver_id=42\r\nsize=123456789012";
    std::string cacheFile_;
};

TEST_F(DriverQueryTest, AnswerIsAskedOnceAndReusedForThirteenHours) {
    platform::ScopedFakeClock clock;
    ASSERT_EQ(GetOSKey(false), "10_64");

    auto ini = net::AskServerAboutDriver(kKey);
    ASSERT_TRUE(ini);
    EXPECT_EQ(ini->ReadString("Driver", "result", ""), "success");
    EXPECT_EQ(ini->ReadString("Driver", "driver_id", ""), "42");
    EXPECT_EQ(ini->ReadString("Driver", "size", ""), "123456789012");
    ASSERT_EQ(Requests(), 1u);
    EXPECT_EQ(paths_[0], "/check-current/" + kKey + "/10_64");

    // The cache file: [Driver], the fetch time in ISO form, then the reply as it came.
    std::string bytes;
    ASSERT_TRUE(platform::ReadFileBytes(cacheFile_, bytes));
    EXPECT_EQ(bytes.rfind("[Driver]\r\nFetched=", 0), 0u) << bytes;
    EXPECT_TRUE(
        std::regex_search(bytes, std::regex(R"(Fetched=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\r\nresult=success)")))
        << bytes;

    body_ = "result=nothing";
    clock.clock().Advance(static_cast<uint64_t>(13 * 3600000 - 1000));
    ini = net::AskServerAboutDriver(kKey);
    ASSERT_TRUE(ini);
    EXPECT_EQ(ini->ReadString("Driver", "result", ""), "success");
    EXPECT_EQ(Requests(), 1u);

    clock.clock().Advance(1000);
    ini = net::AskServerAboutDriver(kKey);
    ASSERT_TRUE(ini);
    EXPECT_EQ(ini->ReadString("Driver", "result", ""), "nothing");
    EXPECT_EQ(Requests(), 2u);
}

// The fetch time decides; anything that cannot be read as the ISO form counts as stale.
TEST_F(DriverQueryTest, StaleOrUnreadableFetchTimeAsksAgain) {
    const double now = platform::Now();
    struct Case {
        std::string fetched;
        bool asks;
    } cases[] = {
        {base::FormatDateTime("yyyy-mm-ddThh:nn:ss", now - 1 * kHour), false},
        {base::FormatDateTime("yyyy-mm-ddThh:nn:ss", now - 14 * kHour), true},
        {base::FormatDateTime("yyyy-mm-ddThh:nn:ss", now + 20 * kHour), true},
        {"", true},
        {DateTimeToStr(now), true}, // the locale form of older caches
        {"2026-13-40T10:00:00", true},
        {base::FormatDateTime("yyyy-mm-dd hh:nn:ss", now), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Fetched=" + c.fetched);
        WriteCache(c.fetched);
        const size_t before = Requests();
        auto ini = net::AskServerAboutDriver(kKey);
        ASSERT_TRUE(ini);
        EXPECT_EQ(Requests() - before, c.asks ? 1u : 0u);
        EXPECT_EQ(ini->ReadString("Driver", "version", ""), c.asks ? "26.20.100.6911" : "cached");
    }
}

TEST_F(DriverQueryTest, OnlyTheThreeResultWordsAreValidAndCached) {
    body_ = "result=notfound";
    auto ini = net::AskServerAboutDriver(kKey);
    ASSERT_TRUE(ini);
    EXPECT_EQ(ini->ReadString("Driver", "result", ""), "notfound");
    EXPECT_TRUE(net::AskServerAboutDriver(kKey));
    EXPECT_EQ(Requests(), 1u);

    for (const char* word : {"Success", "", "failed"}) {
        SCOPED_TRACE(word);
        platform::DeleteFile(cacheFile_);
        body_ = std::string("result=") + word + "\r\nversion=1.0";
        StartCapture();
        const size_t before = Requests();
        EXPECT_FALSE(net::AskServerAboutDriver(kKey));
        EXPECT_FALSE(platform::FileExists(cacheFile_));
        EXPECT_FALSE(net::AskServerAboutDriver(kKey)); // nothing cached: asked again
        EXPECT_EQ(Requests() - before, 2u);
        auto lines = StopCapture(false);
        EXPECT_TRUE(Logged(lines, "Wrong result: " + std::string(word))) << ::testing::PrintToString(lines);
        EXPECT_TRUE(Logged(lines, "version=1.0")); // the whole reply goes into the log
    }

    // A cached file with a wrong word is never used.
    WriteCache(base::FormatDateTime("yyyy-mm-ddThh:nn:ss", platform::Now()), "SUCCESS");
    body_ = "result=success";
    const size_t before = Requests();
    ini = net::AskServerAboutDriver(kKey);
    ASSERT_TRUE(ini);
    EXPECT_EQ(ini->ReadString("Driver", "result", ""), "success");
    EXPECT_EQ(Requests() - before, 1u);
}

TEST_F(DriverQueryTest, FailedRequestGivesNothingAndIgnoresTheStaleCache) {
    WriteCache(base::FormatDateTime("yyyy-mm-ddThh:nn:ss", platform::Now() - 20 * kHour));
    status_ = 503;
    EXPECT_FALSE(net::AskServerAboutDriver(kKey));
    EXPECT_EQ(Requests(), 1u);

    server_.Stop();
    EXPECT_FALSE(net::AskServerAboutDriver(kKey));
    auto lines = StopCapture(false);
    EXPECT_TRUE(Logged(lines, "LoadInternetPage failed"));
    EXPECT_TRUE(Logged(lines, server_.Url() + "/check-current/" + kKey + "/10_64"));
}

// The key becomes a file name and a URL segment: only "0"/"1" and 40 hex digits pass.
// An answer longer than any real one is refused and never reaches the cache; the failures are counted for
// the front end with their cause.
TEST_F(DriverQueryTest, OversizedAnswersAreRefusedAndFailuresCounted) {
    net::ResetDriverQueryStats();
    body_ = "result=success\r\n" + std::string(20000, 'x');
    EXPECT_EQ(net::AskServerAboutDriver(kKey), nullptr);
    EXPECT_FALSE(platform::FileExists(cacheFile_));
    body_.clear();
    for (int i = 0; i < 100; ++i)
        body_ += "k" + std::to_string(i) + "=v\r\n";
    body_ += "result=success\r\n";
    EXPECT_EQ(net::AskServerAboutDriver(kKey), nullptr);
    status_ = 500;
    EXPECT_EQ(net::AskServerAboutDriver(kKey), nullptr);
    net::TDriverQueryStats stats = net::DriverQueryStats();
    EXPECT_EQ(stats.Asked, 3);
    EXPECT_EQ(stats.Failed, 3);
    EXPECT_EQ(stats.LastError, "HTTP 500");

    // A cache file far larger than an answer is not read.
    status_ = 200;
    body_ = "result=success\r\nversion=fresh";
    ASSERT_TRUE(platform::ForceDirectories(Folders().Work + "Cache"));
    ASSERT_TRUE(platform::WriteFileBytes(
        cacheFile_, "[Driver]\r\nFetched=" + base::FormatDateTime("yyyy-mm-ddThh:nn:ss", platform::Now()) +
                        "\r\nresult=success\r\nversion=cached\r\n" + std::string(40000, ';')));
    auto answer = net::AskServerAboutDriver(kKey);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->ReadString("Driver", "version", ""), "fresh");
    stats = net::DriverQueryStats();
    EXPECT_EQ(stats.Asked, 4);
    EXPECT_EQ(stats.Failed, 3);
}

TEST_F(DriverQueryTest, MalformedDeviceKeysAreRefused) {
    const std::string hex40 = kKey.substr(1);
    for (const std::string& key :
         {std::string(), "2" + hex40, "1" + hex40.substr(1), kKey + "0", "1" + hex40.substr(0, 38) + "..",
          "1..\\..\\..\\" + hex40.substr(9), "1" + hex40.substr(0, 39) + "/"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(net::AskServerAboutDriver(key));
    }
    EXPECT_EQ(Requests(), 0u);
    EXPECT_TRUE(platform::FindFiles(Folders().Work + "Cache\\*").empty());
    EXPECT_TRUE(Logged(StopCapture(false), "Wrong device key"));

    // Lower-case hex and the "0" prefix are keys too.
    EXPECT_TRUE(net::AskServerAboutDriver("0" + base::AsciiLower(hex40)));
}

TEST_F(DriverQueryTest, ServerBasePathIsKept) {
    ::setenv("VANDREL_SERVER", (server_.Url() + "/api").c_str(), 1);
    EXPECT_TRUE(net::AskServerAboutDriver(kKey));
    ASSERT_EQ(Requests(), 1u);
    EXPECT_EQ(paths_[0], "/api/check-current/" + kKey + "/10_64");
}

// Each case runs on a machine of its own profile.
void UseMachine(const std::string& folder, const platform::MachineProfile& p) {
    std::string error;
    ASSERT_TRUE(platform::sim::CreateMachine(folder, p, error)) << error;
    ASSERT_TRUE(platform::Machine::UseFolder(folder, error)) << error;
    SetOsVersionSourceForTesting(nullptr);
}

TEST(SupportedOsTest, WorkstationsExceptOld64BitWindows) {
    const std::string root = testsupport::MakeTempDir("vandrel-os");
    struct Case {
        uint32_t major, minor, build;
        bool is64;
        uint8_t productType;
        bool supported;
        const char* logged;
    } cases[] = {
        {5, 1, 2600, false, 1, true, nullptr}, // XP
        {5, 2, 3790, true, 1, false, "XP or Vista 64 bit"},
        {6, 0, 6002, true, 1, false, "XP or Vista 64 bit"},
        {6, 0, 6002, false, 1, true, nullptr},
        {6, 1, 7601, true, 1, true, nullptr},
        {10, 0, 17763, true, 3, false, "wProductType=3"}, // server
        {10, 0, 17763, true, 2, false, "wProductType=2"}, // domain controller
        {10, 0, 19045, false, 1, true, nullptr},
    };
    platform::MachineProfile base;
    ASSERT_TRUE(platform::BuiltinProfile("minimal", base));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + (c.is64 ? " x64" : " x86") +
                     " type " + std::to_string(c.productType));
        platform::MachineProfile p = base;
        platform::sim::ApplyOsVersion(p, c.major, c.minor, c.build, c.is64);
        p.productType = c.productType;
        UseMachine(root + "/m" + std::to_string(n++), p);
        AssignFolders();
        StartLogger(Folders().Work);
        StartCapture();
        EXPECT_EQ(net::IsSupportedOS(), c.supported);
        auto lines = StopCapture(true);
        if (c.logged) {
            EXPECT_TRUE(Logged(lines, c.logged)) << ::testing::PrintToString(lines);
        }
    }
    XLog::SaveAllLogs(true);
    std::filesystem::remove_all(root);
}

TEST(VirtualMachineTest, DetectedFromTheBiosValues) {
    const std::string root = testsupport::MakeTempDir("vandrel-vm");
    platform::MachineProfile p;
    ASSERT_TRUE(platform::BuiltinProfile("demo", p));
    UseMachine(root + "/physical", p);
    net::ResetVirtualMachineForTesting();
    EXPECT_FALSE(net::IsVirtualMachine());

    p.virtualMachine = true;
    UseMachine(root + "/vm", p);
    EXPECT_FALSE(net::IsVirtualMachine()); // computed once per process
    net::ResetVirtualMachineForTesting();
    EXPECT_TRUE(net::IsVirtualMachine());
    // The statistics gate follows the detection unless a test probe replaces it.
    EXPECT_FALSE(SendInstallPing());
    EXPECT_TRUE(WaitForInstallPing(20000));

    constexpr std::string_view kBios = "HARDWARE\\DESCRIPTION\\System\\BIOS";
    struct Case {
        const char *manufacturer, *product, *vendor;
        bool vm;
    } cases[] = {
        {"LENOVO", "20XW0026GE", "LENOVO", false},
        {"Microsoft Corporation", "Surface Pro 7", "Microsoft Corporation", false},
        {"Microsoft Corporation", "Virtual Machine", "Microsoft Corporation", true},
        {"innotek GmbH", "VirtualBox", "innotek GmbH", true},
        {"VMware, Inc.", "VMware7,1", "VMware, Inc.", true},
        {"Xen", "HVM domU", "Xen", true},
        {"Dell Inc.", "XPS 13 9310", "Dell Inc.", false},
        {"", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manufacturer + std::string(" / ") + c.product);
        RegWriteString(platform::HKey::LocalMachine, kBios, "SystemManufacturer", c.manufacturer);
        RegWriteString(platform::HKey::LocalMachine, kBios, "SystemProductName", c.product);
        RegWriteString(platform::HKey::LocalMachine, kBios, "BIOSVendor", c.vendor);
        net::ResetVirtualMachineForTesting();
        EXPECT_EQ(net::IsVirtualMachine(), c.vm);
    }
    std::filesystem::remove_all(root);
}

} // namespace
