// Installation reports to the update server: the reference server decodes and stores what the client sends
// (its store is the oracle); a server inside the test stages the faults.

#include "base/ReportCodec.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevicesHelpers.h"
#include "net/InstallReports.h"
#include "net/Internet.h"
#include "net/ReportFile.h"
#include "net/Statistics.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/net/TestHttpServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct FixtureDevice {
    int n;
    const char* enumKey;
    int driverId;
    const char* date2;
    bool installed;
    const char* error = "";
    const char* status = "NFNC";
    const char* time = "";
    const char* tried = "1"; // "" leaves the key out
};

struct FixtureReport {
    bool acceptable = false, allowUpload = true, upload = true, newSystem = true;
    double ageDays = 0;
    std::string uploadStatus = "Not updated", issue = "";
    std::vector<FixtureDevice> devices;
};

std::string DulText(const FixtureReport& f) {
    std::string t = "[Settings]\r\nVersion=9\r\nProgram=Vandrel\r\nUploadStatus=" + f.uploadStatus +
                    "\r\nGenerated=" + FormatProgramDate(false, platform::Now() - f.ageDays) +
                    "\r\nAllowUpload=" + (f.allowUpload ? "1" : "0") +
                    "\r\nAcceptableInstallation=" + (f.acceptable ? "1" : "0") +
                    "\r\nUpload=" + (f.upload ? "1" : "0") +
                    "\r\nBase=" + FormatProgramDate(true, platform::Now() - 3) +
                    "\r\nIsNewSystem=" + (f.newSystem ? "1" : "0") + "\r\n";
    if (!f.issue.empty())
        t += "InstallIssue=" + f.issue + "\r\n";
    for (const FixtureDevice& d : f.devices) {
        const std::string n = std::to_string(d.n);
        t += "\r\n[" + n + "]\r\nDeviceDescRaw=Device " + n + "\r\nEnumKey=" + d.enumKey +
             "\r\nIsInstalled=" + (d.installed ? "1" : "0") + "\r\n";
        if (*d.tried)
            t += std::string("IsTriedInstall=") + d.tried + "\r\n";
        if (*d.error)
            t += std::string("InstallError=") + d.error + "\r\n";
        t += std::string("DeviceStatus=") + d.status + "\r\n";
        if (*d.time)
            t += std::string("InstallTime=") + d.time + "\r\n";
        t += "\r\n[" + n + "-scan]\r\nDriverID=" + std::to_string(d.driverId) + "\r\nDate2=" + d.date2 +
             "\r\n";
    }
    return t;
}

// A record as the client must build it for the device of a report.
std::map<std::string, std::string> ExpectedRecord(const FixtureReport& f, const FixtureDevice& d) {
    std::map<std::string, std::string> r{{"Driver_id", std::to_string(d.driverId)},
                                         {"Success", d.installed ? "1" : "0"},
                                         {"Free", "0"},
                                         {"Time", *d.time ? d.time : "0"},
                                         {"Version", "9"},
                                         {"PC", net::MachineIdentifier()},
                                         {"Repair", "nothing"}};
    if (!d.installed) {
        r["Error"] = *d.error ? d.error : f.uploadStatus;
        std::string issue = f.acceptable ? "" : (f.issue.empty() ? f.uploadStatus : f.issue);
        r["Status"] = std::string(d.status) + (issue.empty() ? "" : "+" + issue);
    }
    return r;
}

std::string Notified(const char* enumKey) {
    return devices::ReadPseudoEnumRegistryStringProperty(enumKey, "NotifiedDateNew");
}

class ReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        XInternet::ResetStateForTesting();
        AssignFolders();
        StartLogger(Folders().Work);
        SetVirtualMachineProbe([] { return false; });
    }
    void TearDown() override {
        EXPECT_TRUE(net::WaitForReportUploads(60000));
        SetVirtualMachineProbe({});
        ::unsetenv("VANDREL_SERVER");
        XLog::SaveAllLogs(true);
    }
    std::string WriteReport(const std::string& name, const FixtureReport& f) {
        const std::string path = Folders().Work + name;
        EXPECT_TRUE(TrySaveMemoryStream(DulText(f), path));
        return path;
    }
    static net::TReportFile Read(const std::string& path) {
        net::TReportFile r;
        EXPECT_TRUE(r.Load(path)) << path;
        return r;
    }

    testsupport::TempMachine machine_;
};

// ---- against vandrel-server ----

// A one-package catalog, built by the server's own tool, and the server on it.
class ReportsServerTest : public ReportsTest {
protected:
    void SetUp() override {
        ReportsTest::SetUp();
        const std::string pkg = catalog_.PackageDir("test-1.0");
        std::string inf =
            "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=System\r\n"
            "ClassGuid={4d36e97d-e325-11ce-bfc1-08002be10318}\r\nProvider=%P%\r\nDriverVer=03/01/"
            "2024,1.0.0.1\r\n"
            "CatalogFile=t.cat\r\n[Manufacturer]\r\n%P%=M,NTamd64\r\n[M.NTamd64]\r\n%D%=Inst,PCI\\VEN_1234&"
            "DEV_0001\r\n"
            "[Inst]\r\nCopyFiles=F\r\n[F]\r\nt.sys\r\n[DestinationDirs]\r\nDefaultDestDir=12\r\n"
            "[Strings]\r\nP=\"Test\"\r\nD=\"Test device\"\r\n";
        FILE* f = std::fopen((pkg + "/t.inf").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(inf.data(), 1, inf.size(), f);
        std::fclose(f);
        f = std::fopen((pkg + "/t.sys").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("MZ driver", f);
        std::fclose(f);
        std::string error;
        ASSERT_TRUE(catalog_.Start(error)) << error;
    }

    struct Stored {
        std::string kind, record, attachment;
        std::map<std::string, std::string> fields;
    };
    // What the server stored, in arrival order.
    std::vector<Stored> StoredReports() {
        std::vector<Stored> out;
        for (testsupport::StoredReport& r : catalog_.Reports()) {
            Stored s{std::move(r.kind), std::move(r.record), std::move(r.attachment), {}};
            EXPECT_TRUE(base::ParseReportRecord(s.record, s.fields)) << s.record;
            out.push_back(std::move(s));
        }
        return out;
    }

    testsupport::CatalogServer catalog_;
};

TEST_F(ReportsServerTest, ThreeFailedDevicesAreThreePostsTheServerDecodesToTheSameRecords) {
    FixtureReport f;
    f.issue = "NoDeviceUpdated";
    f.devices = {
        {1, "PCI\\VEN_1234&DEV_0001\\1", 11, "03-01-2024", false, "ERROR_FILE_NOT_FOUND", "NNNC", "17"},
        {2, "PCI\\VEN_1234&DEV_0002\\2", 12, "03-02-2024", false, "", "NFFC"},
        {3, "USB\\VID_1&PID_2\\3", 13, "03-03-2024", false, "ERROR_TIMEOUT", "NNNN", "4"}};
    const std::string path = WriteReport("pkg_1.7z.dul", f);

    ASSERT_TRUE(net::UploadToInstallStat("pkg_1.7z.dul"));
    ASSERT_TRUE(net::WaitForReportUploads(60000));

    std::vector<Stored> stored = StoredReports();
    ASSERT_EQ(stored.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stored[i].kind, "install_ex");
        EXPECT_EQ(stored[i].fields, ExpectedRecord(f, f.devices[i])) << stored[i].record;
        // Failed devices carry the packed report.
        EXPECT_FALSE(stored[i].attachment.empty());
        EXPECT_EQ(Notified(f.devices[i].enumKey), f.devices[i].date2);
    }
    net::TReportFile r = Read(path);
    EXPECT_FALSE(r.Upload());
    EXPECT_EQ(r.Ini().ReadString("Settings", "DefaultDevice", ""), "3");
    EXPECT_FALSE(r.Ini().ReadString("Settings", "UploadTime", "").empty());

    // Reported once: a second upload of the same report (pending again) sends nothing.
    r.SetUpload(true);
    ASSERT_TRUE(r.Save());
    ASSERT_TRUE(net::UploadToInstallStat("pkg_1.7z.dul"));
    ASSERT_TRUE(net::WaitForReportUploads(60000));
    EXPECT_EQ(StoredReports().size(), 3u);
    EXPECT_FALSE(Read(path).Upload());
}

TEST_F(ReportsServerTest, AcceptableInstallationSendsTriedDevicesOnlyAndSuccessWithoutFile) {
    FixtureReport f;
    f.acceptable = true;
    f.devices = {{1, "E\\1", 21, "01-01-2024", true},
                 {2, "E\\2", 22, "01-02-2024", false, "ERR_2", "NNNC", "", "0"}, // not tried
                 {3, "E\\3", 23, "01-03-2024", false, "ERR_3"},
                 {4, "E\\4", 0, "01-04-2024", false}, // no driver id
                 {5, "", 25, "01-05-2024", false}};   // no EnumKey
    const std::string path = WriteReport("pkg_2.7z.dul", f);
    ASSERT_TRUE(net::UploadToInstallStat("pkg_2.7z.dul"));
    ASSERT_TRUE(net::WaitForReportUploads(60000));

    std::vector<Stored> stored = StoredReports();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].kind, "install");
    EXPECT_EQ(stored[0].fields, ExpectedRecord(f, f.devices[0]));
    EXPECT_TRUE(stored[0].attachment.empty());
    EXPECT_EQ(stored[1].fields, ExpectedRecord(f, f.devices[2]));
    EXPECT_FALSE(stored[1].attachment.empty());
    EXPECT_EQ(Notified("E\\2"), "");
    EXPECT_EQ(Notified("E\\4"), "");
    EXPECT_FALSE(Read(path).Upload());
}

TEST_F(ReportsServerTest, AcceptableButNotAllowedGoesTheFailurePathWithAllDevices) {
    FixtureReport f;
    f.acceptable = true;
    f.allowUpload = false;
    f.devices = {{1, "E\\1", 31, "02-01-2024", false, "ERR", "NNNC", "", ""}}; // no IsTriedInstall
    const std::string path = WriteReport("pkg_3.7z.dul", f);
    ASSERT_TRUE(net::UploadToInstallStat("pkg_3.7z.dul"));
    ASSERT_TRUE(net::WaitForReportUploads(60000));
    std::vector<Stored> stored = StoredReports();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind, "install_ex");
    FixtureReport downgraded = f;
    downgraded.acceptable = false;
    EXPECT_EQ(stored[0].fields, ExpectedRecord(downgraded, f.devices[0]));
    EXPECT_FALSE(Read(path).AcceptableInstallation());
}

TEST_F(ReportsServerTest, ExpiredAndOldSystemReportsAreNotSent) {
    FixtureReport week;
    week.ageDays = 8;
    week.devices = {{1, "E\\1", 41, "02-01-2024", false, "ERR"}};
    const std::string weekPath = WriteReport("old_1.7z.dul", week);
    FixtureReport oldSystem;
    oldSystem.newSystem = false;
    oldSystem.devices = {{1, "E\\2", 42, "02-02-2024", false, "ERR"}};
    const std::string oldPath = WriteReport("old_2.7z.dul", oldSystem);
    FixtureReport fresh = week;
    fresh.ageDays = 6;
    fresh.devices = {{1, "E\\3", 43, "02-03-2024", false, "ERR"}};
    const std::string freshPath = WriteReport("fresh.7z.dul", fresh);

    EXPECT_FALSE(net::UploadToInstallStat("old_1.7z.dul"));
    EXPECT_FALSE(Read(weekPath).Upload());
    // An old-system report is not sent but waits for its expiry.
    EXPECT_TRUE(net::UploadToInstallStat("old_2.7z.dul"));
    EXPECT_TRUE(net::UploadToInstallStat("fresh.7z.dul"));
    ASSERT_TRUE(net::WaitForReportUploads(60000));
    EXPECT_TRUE(Read(oldPath).Upload());
    EXPECT_FALSE(Read(freshPath).Upload());
    std::vector<Stored> stored = StoredReports();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].fields.at("Driver_id"), "43");
}

TEST_F(ReportsServerTest, UnfinishedInstallationBecomesABrokenInstallationReport) {
    FixtureReport f;
    f.acceptable = true;
    f.allowUpload = false;
    f.devices = {{1, "E\\1", 51, "03-01-2024", true, "", "INNC", "3", "1"},
                 {2, "E\\2", 52, "03-02-2024", false, "", "NNNC", "", ""}};
    const std::string path = WriteReport("drv_5.7z.dul", f);
    const std::string marker = Folders().Work + "drv_5.install_started";
    ASSERT_TRUE(TrySaveMemoryStream("", marker));
    // The logger must not add to program.log while the pass reads it.
    const std::string profile = GetLogUserPath();
    ASSERT_FALSE(profile.empty());
    XLog::SaveAllLogs(true);
    ResetLoggerForTesting();
    SetLogUserPath(profile);
    std::vector<std::string> log;
    for (int i = 1; i <= 247; ++i)
        log.push_back("line " + std::to_string(i));
    for (const std::string& l :
         {std::string("[Settings]"), std::string(), base::ToUpper(profile) + "\\x.txt"})
        log.push_back(l);
    ASSERT_TRUE(TrySaveStringList(log, Folders().Work + "program.log"));
    // A marker that was already given up on is left alone.
    ASSERT_TRUE(TrySaveMemoryStream("", Folders().Work + "gone_1.install_started"));
    ASSERT_TRUE(TrySaveMemoryStream("", Folders().Work + "gone_1.install_started_ignore"));

    // A running program whose path reads like a section header.
    const std::string procDir = testsupport::MakeTempDir("proc[1]");
    fs::copy_file("/bin/sleep", procDir + "/sleep[2]");
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl((procDir + "/sleep[2]").c_str(), "sleep[2]", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // The process list must see the program, not the forked copy of this test before its exec.
    for (int i = 0; i < 500; ++i) {
        std::error_code exeError;
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", exeError).filename() == "sleep[2]")
            break;
        ::usleep(10000);
    }

    net::CheckUnfinishedInstallations();
    ASSERT_TRUE(net::WaitForReportUploads(60000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::error_code ec;
    fs::remove_all(procDir, ec);

    EXPECT_FALSE(platform::FileExists(marker));
    EXPECT_TRUE(platform::FileExists(Folders().Work + "gone_1.install_started"));
    net::TReportFile r = Read(path);
    EXPECT_FALSE(r.AcceptableInstallation());
    EXPECT_TRUE(r.AllowUpload());
    EXPECT_FALSE(r.Upload()); // both devices went out
    const base::IniFile& ini = r.Ini();
    // The device whose install had begun keeps its values and is no longer "tried".
    EXPECT_EQ(ini.ReadString("1", "IsTriedInstall", ""), "0");
    EXPECT_EQ(ini.ReadString("1", "IsInstalled", ""), "1");
    EXPECT_EQ(ini.ReadString("2", "IsTriedInstall", ""), "1");
    EXPECT_EQ(ini.ReadString("2", "IsInstalled", ""), "0");
    EXPECT_EQ(ini.ReadString("2", "InstallError", ""), "BREAKED_INSTALLATION");

    std::vector<std::string> tail = r.RawSection("LogsAfter");
    ASSERT_EQ(tail.size(), 100u);
    EXPECT_EQ(tail[0], "line 151");
    EXPECT_EQ(tail[96], "line 247");
    EXPECT_EQ(tail[97], "{{Settings}}");
    EXPECT_EQ(tail[98], ".");
    EXPECT_EQ(tail[99], "%userpath%\\x.txt");
    bool sleeper = false;
    for (const std::string& line : r.RawSection("Processes")) {
        EXPECT_EQ(line.find_first_of("[]"), std::string::npos) << line;
        sleeper = sleeper || line.find("sleep{{2}}") != std::string::npos;
    }
    EXPECT_TRUE(sleeper);
    EXPECT_FALSE(r.Ini().SectionExists("2}}"));

    std::vector<Stored> stored = StoredReports();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].kind, "install_ex");
    EXPECT_EQ(stored[0].fields.at("Success"), "1");
    EXPECT_EQ(stored[1].fields.at("Success"), "0");
    EXPECT_EQ(stored[1].fields.at("Error"), "BREAKED_INSTALLATION");
}

// At start-up the re-upload runs before the unfinished-installation pass; the report of an installation that
// died, still as its start left it, is the pass's alone.
TEST_F(ReportsServerTest, StartUpLeavesABrokenInstallationsReportToItsPass) {
    FixtureReport f;
    f.acceptable = true;
    f.allowUpload = false;
    f.uploadStatus = "";
    f.devices = {{1, "E\\1", 55, "03-05-2024", false, "", "NNNC", "", ""}};
    WriteReport("died_1.7z.dul", f);
    ASSERT_TRUE(TrySaveMemoryStream("", Folders().Work + "died_1.install_started"));

    net::CheckUploadToInstallStat();
    ASSERT_TRUE(net::WaitForReportUploads(60000));
    net::CheckUnfinishedInstallations();
    ASSERT_TRUE(net::WaitForReportUploads(60000));

    std::vector<Stored> stored = StoredReports();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].fields.at("Error"), "BREAKED_INSTALLATION");
}

TEST_F(ReportsServerTest, StartUpReUploadsPendingReportsOnly) {
    FixtureReport pending;
    pending.devices = {{1, "E\\1", 61, "04-01-2024", false, "ERR"}};
    WriteReport("a_1.7z.dul", pending);
    FixtureReport done = pending;
    done.upload = false;
    done.devices = {{1, "E\\2", 62, "04-02-2024", false, "ERR"}};
    WriteReport("b_1.7z.dul", done);
    ASSERT_TRUE(TrySaveMemoryStream("\xff\xfe[", Folders().Work + "broken.dul"));

    net::CheckUploadToInstallStat();
    ASSERT_TRUE(net::WaitForReportUploads(60000));
    std::vector<Stored> stored = StoredReports();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].fields.at("Driver_id"), "61");
}

// ---- faults staged by a server inside the test ----

class ReportsFaultTest : public ReportsTest {
protected:
    void SetUp() override {
        ReportsTest::SetUp();
        server_.http().Post("/stat/install_ex", [this](const httplib::Request& req, httplib::Response& res) {
            std::string record;
            std::map<std::string, std::string> fields;
            if (req.has_file("data") && base::DecodeReport(req.get_file_value("data").content, record))
                base::ParseReportRecord(record, fields);
            std::unique_lock<std::mutex> lock(mutex_);
            // Held for a while only: a caller that waited for the answer then shows as an early post.
            cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !hold_; });
            posts_.push_back(fields["Driver_id"]);
            const std::string id = fields["Driver_id"];
            res.status = statusFor_.count(id) ? statusFor_[id] : 200;
            res.set_content(res.status == 200 ? "success" : "", "text/plain");
            if (statusFor_.count(id) && statusFor_[id] == 503)
                statusFor_.erase(id); // answers once
        });
        ASSERT_TRUE(server_.Start());
        ::setenv("VANDREL_SERVER", server_.Url().c_str(), 1);
    }
    void TearDown() override {
        Release();
        ReportsTest::TearDown();
        server_.Stop();
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = false;
        cv_.notify_all();
    }
    std::vector<std::string> Posts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posts_;
    }

    nettest::TestHttpServer server_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool hold_ = false;
    std::map<std::string, int> statusFor_;
    std::vector<std::string> posts_;
};

TEST_F(ReportsFaultTest, ServerBusyDelaysTheRetry) {
    FixtureReport f;
    f.devices = {{1, "E\\1", 71, "05-01-2024", false, "ERR"}};
    const std::string path = WriteReport("busy_1.7z.dul", f);
    statusFor_["71"] = 503;
    {
        platform::ScopedFakeClock clock(platform::NowUtc());
        ASSERT_TRUE(net::UploadToInstallStat("busy_1.7z.dul"));
        ASSERT_TRUE(net::WaitForReportUploads(60000));
        EXPECT_GE(clock.clock().TotalSlept(), 300000u);
    }
    EXPECT_EQ(Posts(), (std::vector<std::string>{"71", "71"}));
    EXPECT_FALSE(Read(path).Upload());
    EXPECT_EQ(Notified("E\\1"), "05-01-2024");
}

TEST_F(ReportsFaultTest, ReportStaysPendingUntilEveryDueDeviceWasReported) {
    FixtureReport f;
    f.devices = {{1, "E\\1", 81, "06-01-2024", false, "ERR"}, {2, "E\\2", 82, "06-02-2024", false, "ERR"}};
    const std::string path = WriteReport("half_1.7z.dul", f);
    statusFor_["82"] = 500;
    {
        platform::ScopedFakeClock clock(platform::NowUtc());
        ASSERT_TRUE(net::UploadToInstallStat("half_1.7z.dul"));
        ASSERT_TRUE(net::WaitForReportUploads(60000));
    }
    EXPECT_EQ(Posts(), (std::vector<std::string>{"81", "82", "82"}));
    EXPECT_TRUE(Read(path).Upload());
    EXPECT_EQ(Notified("E\\1"), "06-01-2024");
    EXPECT_EQ(Notified("E\\2"), "");

    // The next start sends the one that failed, and only that one.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        statusFor_.clear();
    }
    net::CheckUploadToInstallStat();
    ASSERT_TRUE(net::WaitForReportUploads(60000));
    EXPECT_EQ(Posts(), (std::vector<std::string>{"81", "82", "82", "82"}));
    EXPECT_FALSE(Read(path).Upload());
}

TEST_F(ReportsFaultTest, StartUpPassesDoNotWaitForTheServer) {
    hold_ = true;
    FixtureReport f;
    f.devices = {{1, "E\\1", 91, "07-01-2024", false, "ERR"}};
    WriteReport("slow_1.7z.dul", f);
    WriteReport("slow_2.7z.dul", f);
    ASSERT_TRUE(TrySaveMemoryStream("", Folders().Work + "slow_2.install_started"));

    // Both return while the server still holds the requests.
    net::CheckUploadToInstallStat();
    net::CheckUnfinishedInstallations();
    EXPECT_FALSE(net::WaitForReportUploads(200));
    EXPECT_TRUE(Posts().empty());
    Release();
    ASSERT_TRUE(net::WaitForReportUploads(60000));
    EXPECT_FALSE(Posts().empty());
}

TEST_F(ReportsFaultTest, NothingIsSentFromAVirtualMachineOrWithTheDeveloperMarker) {
    FixtureReport f;
    f.devices = {{1, "E\\1", 95, "08-01-2024", false, "ERR"}};
    const std::string path = WriteReport("vm_1.7z.dul", f);
    SetVirtualMachineProbe([] { return true; });
    net::SendInstallStatistics(path);
    EXPECT_TRUE(Read(path).Upload());
    SetVirtualMachineProbe([] { return false; });

    ASSERT_TRUE(TrySaveMemoryStream("", "c:\\debug.pc"));
    net::SendInstallStatistics(path);
    EXPECT_TRUE(Posts().empty());
    // The developer's devices count as reported.
    EXPECT_FALSE(Read(path).Upload());
    EXPECT_EQ(Notified("E\\1"), "08-01-2024");
}

TEST(StatisticsRecord, LinesInOrder) {
    net::TStatisticsRecordInput ok;
    ok.DriverID = 5;
    ok.Success = true;
    ok.Error = "ignored";
    ok.PC = std::string(40, 'A');
    EXPECT_EQ(net::BuildStatisticsRecord(ok),
              "Driver_id=5\r\nSuccess=1\r\nFree=0\r\nTime=0\r\nVersion=9\r\nPC=" + std::string(40, 'A') +
                  "\r\nRepair=nothing");
    net::TStatisticsRecordInput bad = ok;
    bad.Success = false;
    bad.Error = "E";
    bad.Status = "NNNC+Issue";
    bad.Time = "12";
    bad.Repair = "fixed";
    EXPECT_EQ(net::BuildStatisticsRecord(bad),
              "Driver_id=5\r\nSuccess=0\r\nError=E\r\nStatus=NNNC+Issue\r\nFree=0\r\n"
              "Time=12\r\nVersion=9\r\nPC=" +
                  std::string(40, 'A') + "\r\nRepair=fixed");
}

} // namespace
