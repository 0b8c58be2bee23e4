#pragma once
// A machine with the network device, its install snapshot and a downloaded package for it, on the fake
// clock; the pipeline run directly or through its thread, with every status its callback got. Reports go
// to an address where nothing listens, so they stay pending in the work folder for the test to read.

#include "base/ReportCodec.h"
#include "core/Archive.h"
#include "core/Registry.h"
#include "install/Pipeline.h"
#include "install/repair/WindowsRepair.h"
#include "net/InstallReports.h"
#include "net/ReportFile.h"
#include "net/Statistics.h"
#include "platform/Clock.h"
#include "platform/sim/Host.h"
#include "tests/install/StubFixture.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace installtest {

inline constexpr const char* kPipelinePackage = "kestrelnet.7z";

class PipelineTest : public StubTest {
protected:
    using StubTest::StubTest;

    void SetUp() override {
        StubTest::SetUp();
        InitParams();
        install::ResetPipelineForTesting();
        install::ResetWindowsRepairState();
        SetVirtualMachineProbe([] { return false; });
        ::setenv("VANDREL_SERVER", "http://127.0.0.1:9", 1);
    }
    void TearDown() override {
        EXPECT_TRUE(install::WaitForInstallThread(120000));
        EXPECT_TRUE(net::WaitForReportUploads(120000));
        install::ResetPipelineForTesting();
        SetVirtualMachineProbe({});
        ::unsetenv("VANDREL_SERVER");
        StubTest::TearDown();
    }

    // The device, its snapshot for the package, and the package in the download folder with the INF
    // (and whatever more files are given).
    void PreparePackage(bool newSystem = true, std::map<std::string, std::string> extra = {},
                        const std::string& package = kPipelinePackage) {
        Add({NetDevice(kNicId, kNicHwid)});
        Offer offer;
        offer.package = package;
        offer.newSystem = newSystem;
        offer.fullHid = true;
        offer.md5Hash = "5d41402abc4b2a76b9719d911017c592";
        TakeSnapshot({kNicId}, offer);
        extra.emplace("kestrel.inf", NicInf("03/04/2024", "4.0.0.1"));
        WritePackage(package, extra);
    }

    // The device and its snapshot for a new-system package that is an executable setup.
    void PrepareSetupSnapshot(const std::string& setup) {
        Add({NetDevice(kNicId, kNicHwid)});
        Offer offer;
        offer.package = setup;
        offer.newSystem = true;
        TakeSnapshot({kNicId}, offer);
    }

    static void WritePackage(const std::string& package, const std::map<std::string, std::string>& files) {
        const std::string source = "C:\\PackageSource\\";
        ASSERT_TRUE(platform::ForceDirectories(source));
        std::vector<std::string> paths;
        for (const auto& [name, content] : files) {
            ASSERT_TRUE(platform::WriteFileBytes(source + name, content));
            paths.push_back(source + name);
        }
        ASSERT_TRUE(platform::ForceDirectories(Folders().Download));
        ASSERT_TRUE(ZipFile(paths, Folders().Download + package, base::EndsWithNoCase(package, ".zip")));
    }

    static void Script(std::vector<platform::sim::InstallerRule> rules) {
        std::string error;
        for (const auto& r : rules)
            ASSERT_TRUE(platform::sim::AddInstallerRule(r, error)) << error;
    }

    // Every status the callback got, in order; the answer to each from `cancelAt`.
    struct Outcome {
        bool result = false;
        std::vector<install::TInstallStatus> statuses;
        std::vector<int64_t> totals;
        size_t Finals() const {
            size_t n = 0;
            for (auto s : statuses)
                n += install::IsFinalInstallStatus(s) ? 1 : 0;
            return n;
        }
        install::TInstallStatus Last() const {
            return statuses.empty() ? install::isPreparing : statuses.back();
        }
    };
    install::TInstallDriverCallback Recorder(Outcome& out,
                                             std::optional<install::TInstallStatus> cancelAt = std::nullopt) {
        return [&out, cancelAt, this](install::TInstallStatus s, int64_t, int64_t total, bool& cancel) {
            std::lock_guard<std::mutex> lock(mutex_);
            out.statuses.push_back(s);
            out.totals.push_back(total);
            if (cancelAt && s == *cancelAt)
                cancel = true;
        };
    }
    Outcome Install(std::optional<install::TInstallStatus> cancelAt = std::nullopt,
                    const std::string& package = kPipelinePackage) {
        Outcome out;
        out.result = install::InstallDriverLL(package, false, Recorder(out, cancelAt));
        return out;
    }

    static std::unique_ptr<base::IniFile> StatusFile(const std::string& package = kPipelinePackage) {
        std::unique_ptr<base::IniFile> ini;
        EXPECT_TRUE(TryOpenIniFile(ini, Folders().Work + package + ".status"));
        return ini;
    }
    static std::string Status(const std::string& package = kPipelinePackage) {
        return StatusFile(package)->ReadString("Settings", "Status", "");
    }

    // Each device of the report becomes a record that the server's codec takes back unchanged and holds
    // valid; the report's [Settings] for the caller.
    static net::TReportFile CheckReport(const std::string& package = kPipelinePackage) {
        // The upload still rewrites the report: read the one it leaves.
        EXPECT_TRUE(net::WaitForReportUploads(120000));
        net::TReportFile report;
        EXPECT_TRUE(report.Load(Folders().Work + package + ".dul"));
        const auto devices = report.Devices();
        EXPECT_FALSE(devices.empty());
        for (const net::TReportDevice& d : devices) {
            net::TStatisticsRecordInput in;
            in.DriverID = d.DriverID;
            in.Success = d.IsInstalled;
            in.Error = d.InstallError.empty() ? report.UploadStatus() : d.InstallError;
            in.Status = d.DeviceStatus;
            in.Time = d.InstallTime;
            in.PC = net::MachineIdentifier();
            const std::string record = net::BuildStatisticsRecord(in);
            std::string decoded, why;
            EXPECT_TRUE(base::DecodeReport(base::EncodeReport(record), decoded));
            EXPECT_EQ(decoded, record);
            std::map<std::string, std::string> fields;
            EXPECT_TRUE(base::ParseReportRecord(decoded, fields)) << decoded;
            EXPECT_TRUE(base::IsValidReportRecord(fields, why)) << why << "\n" << decoded;
        }
        return report;
    }

    // The installation's lines go to the report's collection, not to the run's list: the log file has
    // them all.
    static size_t Count(const std::string& text) {
        XLog::SaveAllLogs(false);
        std::string log;
        platform::ReadFileBytes(XLog::GetLogName(), log);
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++n;
        return n;
    }
    static bool Logged(const std::string& text) { return Count(text) > 0; }

    // Files of drive C (relative host paths), to find what a run left outside its folders.
    static std::set<std::string> DriveFiles() {
        std::set<std::string> out;
        const std::filesystem::path root = platform::ToHostPath("C:\\");
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // The report's upload may still be replacing its files: what vanishes meanwhile is skipped.
            std::error_code fileError;
            if (!it->is_regular_file(fileError))
                continue;
            const std::string relative = std::filesystem::relative(it->path(), root, fileError).string();
            if (!fileError && !relative.empty())
                out.insert(relative);
        }
        return out;
    }
    static std::vector<std::string> NewFilesOutsideItsFolders(const std::set<std::string>& before) {
        auto rel = [](const std::string& windows) {
            std::error_code ec;
            return std::filesystem::relative(platform::ToHostPath(windows), platform::ToHostPath("C:\\"), ec)
                       .string() +
                   "/";
        };
        const std::string work = rel(Folders().Work), download = rel(Folders().Download),
                          windows = rel(Folders().Windows);
        // The program writes its 64-bit helper into its own folder when it first needs it.
        const std::string stub = rel(platform::ExtractFilePath(platform::GetModuleFileName())) + "stub64.exe";
        std::vector<std::string> out;
        for (const std::string& f : DriveFiles())
            if (!before.count(f) && f != stub && !f.starts_with(work) && !f.starts_with(download) &&
                !f.starts_with(windows))
                out.push_back(f);
        return out;
    }

    std::mutex mutex_;
    platform::ScopedFakeClock clock_{46000.5};
};

} // namespace installtest
