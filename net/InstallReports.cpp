/*
 * Sends per-device installation statistics from report files in the work folder and runs that work
 * on detached workers. UploadToInstallStat vets a pending report (age, database age), stamps its
 * upload time and starts a worker, which sends it only when the report comes from a new system.
 * CheckUploadToInstallStat requeues pending reports at start, and the unfinished-installation pass
 * turns reports whose ".install_started" marker survived into broken-installation reports and
 * sends them. Every worker shares Workers: a per-report lock serializes edits, a running count
 * lets WaitForReportUploads wait, and forceStop blocks new uploads. A sent device stores its date
 * in a device registry property so it is not sent twice.
 */
#include "net/InstallReports.h"

#include "base/Hash.h"
#include "base/ReportCodec.h"
#include "base/Text.h"
#include "core/Archive.h"
#include "core/CoreInit.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/ProcessUtils.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "devices/CoreDevicesHelpers.h"
#include "net/DriverQuery.h"
#include "net/Internet.h"
#include "net/Servers.h"
#include "net/Statistics.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Ipc.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

namespace net {

namespace {

// A device whose stored value equals its Date2 was already reported and is skipped.
constexpr std::string_view kNotifiedDateNew = "NotifiedDateNew";
constexpr size_t kLogTailLines = 100;
constexpr double kReportDays = 7;
constexpr double kOldDatabaseDays = 60;

// Workers and the reports they hold. One report is touched by one worker at a time: an upload that
// saved over the broken-installation pass's edits would lose them.
struct Workers {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    // Lower-casing makes paths that differ only in case share one lock.
    std::set<std::string> busy; // lower-case report paths
    // Read only at the start of UploadToInstallStat; workers already running carry on.
    std::atomic<bool> forceStop{false};
};

// A function-local static, built on first use, shared by every worker.
Workers& W() {
    static Workers w;
    return w;
}

// Blocks until no other holder has the same path. The destructor's notify_all wakes waiters for
// every path as well as WaitForReportUploads. The lock is not reentrant, so a thread that takes
// the same path twice waits forever; SendInstallStatistics therefore takes no lock and expects its
// caller to hold one.
class ReportLock {
public:
    explicit ReportLock(const std::string& path) : key_(base::ToLower(path)) {
        std::unique_lock<std::mutex> lock(W().mutex);
        W().cv.wait(lock, [&] { return W().busy.count(key_) == 0; });
        W().busy.insert(key_);
    }
    ~ReportLock() {
        std::lock_guard<std::mutex> lock(W().mutex);
        W().busy.erase(key_);
        W().cv.notify_all();
    }
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;

private:
    std::string key_;
};

// running goes up before the thread exists, so a waiter cannot see 0 between the start and the
// run. done brings it back down, also when creating the thread throws. Exceptions from work are
// swallowed.
void StartWorker(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(W().mutex);
        ++W().running;
    }
    auto done = [] {
        std::lock_guard<std::mutex> lock(W().mutex);
        --W().running;
        W().cv.notify_all();
    };
    try {
        std::thread([work = std::move(work), done] {
            try {
                work();
            } catch (...) {
                // each job logs its own failures
            }
            done();
        }).detach();
    } catch (const std::exception& e) {
        done();
        XLog::Error("TUploadThread.Start", std::string("Common error: ") + e.what());
    }
}

// Whole days between two date-times, as Delphi's DaysBetween.
double DaysBetween(base::TDateTime a, base::TDateTime b) {
    // The 1e-9 keeps a float difference just under a whole day from losing it. A difference of 7.5
    // gives 7, which is not above kReportDays; 8.1 gives 8, which is.
    return std::floor(std::fabs(a - b) + 1e-9);
}

// Trailing slashes are stripped so exactly one '/' joins the path; reports that are not acceptable
// go to "/stat/install_ex".
std::string StatisticsUrl(bool acceptable) {
    std::string base = ServerUrl(TServerRole::srUpdate);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + (acceptable ? "/stat/install" : "/stat/install_ex");
}

std::string RepairResult() {
    std::string v = base::Trim(RegReadString(kSettingsRoot, kSettingsKey, kValueRepairResult));
    return v.empty() ? "nothing" : v;
}

bool SaveReport(const TReportFile& report, std::string_view context, std::string_view message) {
    if (report.Save())
        return true;
    XLog::Error(context, message, report.Path(), platform::GetLastError());
    return false;
}

// The marker of an installation that has not ended, for a report named marker + ".7z.dul".
bool UnfinishedMarkerExists(const std::string& reportName) {
    constexpr std::string_view kSuffix = ".7z.dul";
    if (!base::EndsWithNoCase(reportName, kSuffix))
        return false;
    const std::string marker =
        Folders().Work + reportName.substr(0, reportName.size() - kSuffix.size()) + ".install_started";
    return platform::FileExists(marker) && !platform::FileExists(marker + "_ignore");
}

} // namespace

// Builds CRLF-separated "key=value" lines, with Error and Status only on failure. DriverID 5 with
// success and empty Time and Repair gives
// "Driver_id=5\r\nSuccess=1\r\nFree=0\r\nTime=0\r\nVersion=9\r\nPC=…\r\nRepair=nothing".
std::string BuildStatisticsRecord(const TStatisticsRecordInput& in) {
    std::string r = "Driver_id=" + std::to_string(in.DriverID);
    r += "\r\nSuccess=";
    r += in.Success ? "1" : "0";
    if (!in.Success) {
        r += "\r\nError=" + in.Error;
        r += "\r\nStatus=" + in.Status;
    }
    r += "\r\nFree=0";
    r += "\r\nTime=" + (in.Time.empty() ? std::string("0") : in.Time);
    r += "\r\nVersion=9";
    r += "\r\nPC=" + in.PC;
    r += "\r\nRepair=" + (in.Repair.empty() ? std::string("nothing") : in.Repair);
    return r;
}

// Two registry values joined by '|' and hashed, so only the hash goes into the PC field.
std::string MachineIdentifier() {
    using platform::HKey;
    std::string seed = RegReadString(HKey::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    seed += '|';
    seed += RegReadString(HKey::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductId");
    return base::Sha1Hex(seed, true);
}

// The caller must hold the ReportLock for reportPath. Nothing is sent from a virtual machine or an
// unsupported OS. In an acceptable report only devices that were tried and have IsInstalled are
// sent; any other report sends every device that has an ID, an enum key and a date.
void SendInstallStatistics(const std::string& reportPath) {
    constexpr std::string_view kCtx = "SendInstallStatistics";
    if (StatisticsFromVirtualMachine() || !IsSupportedOS())
        return;
    TReportFile report;
    if (!report.Load(reportPath)) {
        XLog::Error(kCtx, "TryOpenIniFile failed", reportPath, platform::GetLastError());
        return;
    }
    const bool acceptable = report.AcceptableInstallation();
    std::string issue;
    if (!acceptable) {
        issue = report.InstallIssue();
        // The install issue, or the upload status when there is none, is appended to each device's
        // Status after a '+'.
        if (issue.empty())
            issue = report.UploadStatus();
    }
    const std::string url = StatisticsUrl(acceptable);
    const bool developer = platform::FileExists(kDeveloperMarkerFile);
    const std::string pc = MachineIdentifier(), repair = RepairResult();
    int due = 0, reported = 0;
    for (const TReportDevice& d : report.Devices()) {
        const std::string n = std::to_string(d.Section);
        if (acceptable && !d.HasIsInstalled) {
            XLog::Error(kCtx, "no IsInstalled for " + n, reportPath);
            continue;
        }
        if (acceptable && !d.IsTriedInstall)
            continue;
        if (d.DriverID < 1) {
            XLog::Error(kCtx, "no DriverID for " + n, reportPath);
            continue;
        }
        if (d.EnumKey.empty() || d.Date2.empty()) {
            XLog::Error(kCtx, "EnumKey or DateNew wrong", d.EnumKey + " | " + d.Date2);
            continue;
        }
        // Already reported with this date: the device is neither sent nor counted as due.
        if (devices::ReadPseudoEnumRegistryStringProperty(d.EnumKey, kNotifiedDateNew) == d.Date2)
            continue;
        ++due;

        TStatisticsRecordInput in;
        in.DriverID = d.DriverID;
        in.Success = d.IsInstalled;
        in.Error = d.InstallError.empty() ? report.UploadStatus() : d.InstallError;
        in.Status = issue.empty() ? d.DeviceStatus : d.DeviceStatus + "+" + issue;
        in.Time = d.InstallTime;
        in.PC = pc;
        in.Repair = repair;
        const std::vector<std::string> fields{"data=" + base::EncodeReport(BuildStatisticsRecord(in))};

        std::string attachment;
        if (!d.IsInstalled) {
            // A failed device becomes the report's default device, and the report is saved and
            // zipped with it; if zipping fails, the plain report is attached.
            report.SetDefaultDevice(d.Section);
            report.Save();
            const std::string archive = reportPath + ".7z";
            attachment = TryZipFile(reportPath, archive, false) ? archive : reportPath;
        }

        // With the developer marker present nothing goes out, yet the device counts as reported
        // and its registry date advances.
        bool ok = developer;
        if (!developer) {
            std::string answer;
            const bool sent = XInternet::UploadFile(url, fields, attachment, answer, false);
            // Only an answer that trims to "success" counts; anything else leaves the device to be
            // sent again later.
            ok = sent && base::Trim(answer) == "success";
            if (sent && !ok)
                XLog::Error(kCtx, "UploadFile 1 falied: " + answer, reportPath);
            else if (!sent)
                XLog::Error(kCtx, "UploadFile 1 failed: " + answer, reportPath);
        }
        if (ok) {
            ++reported;
            devices::WritePseudoEnumRegistryStringProperty(d.EnumKey, kNotifiedDateNew, d.Date2);
        }
    }
    // Pending until every due device went out; devices that failed go again at the next start.
    if (reported == due && report.Upload()) {
        report.SetUpload(false);
        SaveReport(report, kCtx, "Ini.UpdateFile fail");
    }
}

// Vetting happens under the lock, and the lock's scope closes before the worker starts so the
// worker can take it. A report that is too old, or whose database is too old, has its upload flag
// cleared and is never tried again.
bool UploadToInstallStat(const std::string& fileName) {
    constexpr std::string_view kCtx = "UploadToInstallStat";
    try {
        if (W().forceStop.load())
            return false;
        const std::string path = Folders().Work + fileName;
        bool isNewSystem = false;
        {
            ReportLock lock(path);
            if (!platform::FileExists(path)) {
                XLog::Error(kCtx, "File not found", path);
                return false;
            }
            TReportFile report;
            if (!report.Load(path)) {
                XLog::Error(kCtx, "TryOpenIniFile failed", path, platform::GetLastError());
                return false;
            }
            if (!report.Upload())
                return false;
            // An acceptable installation without upload permission is downgraded, so it goes to
            // install_ex with all of its devices.
            if (report.AcceptableInstallation() && !report.AllowUpload()) {
                report.SetAcceptableInstallation(false);
                SaveReport(report, kCtx, "Ini.UpdateFile fail 1");
            }
            const base::TDateTime now = platform::Now();
            if (DaysBetween(now, ParseProgramDate(report.Generated(), false)) > kReportDays) {
                XLog::Error(kCtx, "More than a week", path);
                report.SetUpload(false);
                SaveReport(report, kCtx, "Ini.UpdateFile fail 2");
                return false;
            }
            isNewSystem = report.IsNewSystem();
            // New systems skip the database-age check.
            if (!isNewSystem && DaysBetween(now, ParseProgramDate(report.Base(), true)) > kOldDatabaseDays) {
                XLog::Error(kCtx, "Old database", report.Base());
                report.SetUpload(false);
                SaveReport(report, kCtx, "Ini.UpdateFile fail 3");
                return false;
            }
            report.SetUploadTime(DateTimeToStr(now));
            SaveReport(report, kCtx, "Ini.UpdateFile fail 4");
        }
        TUploadThread::Start(new TUploadThread(isNewSystem, fileName));
        return true;
    } catch (const std::exception& e) {
        XLog::Error(kCtx, std::string("Common error: ") + e.what(), fileName);
        return false;
    }
}

// The worker owns the object and deletes it after Execute; Start returns true whatever StartWorker
// manages.
bool TUploadThread::Start(TUploadThread* thread) {
    StartWorker([thread] {
        std::unique_ptr<TUploadThread> self(thread);
        self->Execute();
    });
    return true;
}

void TUploadThread::Execute() {
    const std::string path = Folders().Work + FileName;
    try {
        // Old-system reports are never sent: they wait for their expiry.
        if (!IsNewSystem)
            return;
        ReportLock lock(path);
        SendInstallStatistics(path);
    } catch (...) {
        XLog::Error("TUploadThread.Execute", "Common error", path);
    }
}

// One worker scans the folder and loads each report without a lock, only to read its flag;
// UploadToInstallStat checks it again under the lock and starts its own worker.
void CheckUploadToInstallStat() {
    StartWorker([] {
        try {
            for (const platform::FindData& f :
                 platform::FindFiles(Folders().Work + "*" + std::string(kReportExt))) {
                // A report whose installation died is the unfinished-installation pass's: sent now, it would
                // go out without its broken devices and keep them from being reported.
                if (UnfinishedMarkerExists(f.name))
                    continue;
                TReportFile report;
                if (!report.Load(Folders().Work + f.name) || !report.Upload())
                    continue;
                XLog::Info("Re-uploading " + f.name);
                UploadToInstallStat(f.name);
            }
        } catch (const std::exception& e) {
            XLog::Error("CheckUploadToInstallStat", std::string("Common error: ") + e.what());
        }
    });
}

// A missing or unreadable log is skipped silently. Only the last 100 lines are kept: 250 lines
// lose their first 150.
void AppendLogTail(TReportFile& report, std::string_view header, const std::string& logPath) {
    std::vector<std::string> lines;
    if (!TryLoadStringList(lines, logPath))
        return;
    if (lines.size() > kLogTailLines)
        lines.erase(lines.begin(), lines.end() - kLogTailLines);
    report.AppendRawSection(header, lines, GetLogUserPath());
}

namespace {

// The broken-installation edits of one report; false when it is missing or cannot be read.
bool MarkBrokenInstallation(const std::string& reportPath) {
    constexpr std::string_view kCtx = "CheckUnfinishedInstallations";
    if (!platform::FileExists(reportPath))
        return false;
    TReportFile report;
    if (!report.Load(reportPath))
        return false;
    // The report becomes pending and not acceptable, so SendInstallStatistics sends all of its
    // devices.
    report.SetAcceptableInstallation(false);
    report.SetAllowUpload(true);
    report.SetUpload(true);
    base::IniFile& ini = report.Ini();
    // Devices that already have IsTriedInstall get it cleared. The rest are marked as tried and
    // failed, with kBrokenInstallation as the error.
    for (int64_t n : report.DeviceSections()) {
        const std::string s = std::to_string(n);
        if (ini.ValueExists(s, "IsTriedInstall")) {
            ini.WriteBool(s, "IsTriedInstall", false);
        } else {
            ini.WriteBool(s, "IsTriedInstall", true);
            ini.WriteBool(s, "IsInstalled", false);
            ini.WriteString(s, "InstallError", kBrokenInstallation);
        }
    }
    // Logs are appended only when neither section exists, so a second pass over the same report
    // adds none again. OS major 5 has a single setupapi.log, while later systems have separate app
    // and dev logs.
    if (!ini.SectionExists("LogsAfter") && !ini.SectionExists("DevLogs")) {
        const TFolders& f = Folders();
        AppendLogTail(report, "LogsAfter", f.Work + "program.log");
        if (OsMajor() != 5) {
            AppendLogTail(report, "AppLogs", f.Windows + "Inf\\setupapi.app.log");
            AppendLogTail(report, "DevLogs", f.Windows + "Inf\\setupapi.dev.log");
        } else {
            AppendLogTail(report, "DevLogs", f.Windows + "setupapi.log");
        }
        AppendLogTail(report, "IntelLogs", "C:\\Intel\\Logs\\IntelChipset.log");
        AppendLogTail(report, "CbsLogs", f.Windows + "System32\\Logs\\CBS\\CBS.log");
    }
    std::vector<std::string> processes;
    XProcess::CreateProcessList(processes, false, 0);
    if (!processes.empty())
        report.AppendRawSection("Processes", processes, GetLogUserPath());
    // A failed save is logged but still returns true, so the report is still sent.
    if (!report.Save())
        XLog::Error(kCtx, "TrySaveIniFile failed", reportPath, platform::GetLastError());
    return true;
}

// If the marker cannot be deleted, an empty "_ignore" file beside it makes every pass skip it;
// writing that file is retried once after a second.
void RemoveMarker(const std::string& marker) {
    if (XFile::SafeDeleteFile(marker) && !platform::FileExists(marker))
        return;
    const std::string ignore = marker + "_ignore";
    if (!TrySaveMemoryStream("", ignore)) {
        platform::Sleep(1000);
        TrySaveMemoryStream("", ignore);
    }
}

// The pass; sendHere: send on this thread, else on one worker per report.
void UnfinishedPass(bool sendHere) {
    const std::string work = Folders().Work;
    if (work.empty() || !platform::DirectoryExists(work))
        return;
    // The marker of an installation still running elsewhere is not a broken one; the pass waits for a
    // start when nobody installs.
    if (platform::NamedMutex::Exists(std::string(kMutexInstalling))) {
        XLog::CustomInfo("CheckUnfinishedInstallations", "An installation is in progress");
        return;
    }
    for (const platform::FindData& f : platform::FindFiles(work + "*.install_started")) {
        const std::string marker = work + f.name;
        if (platform::FileExists(marker + "_ignore"))
            continue;
        // "x.install_started" maps to the report "x" + ".7z" + kReportExt.
        const std::string reportPath =
            work + platform::ChangeFileExt(f.name, "") + ".7z" + std::string(kReportExt);
        bool present = false;
        {
            // The lock covers the marking, the marker removal and, with sendHere, the send too.
            ReportLock lock(reportPath);
            present = MarkBrokenInstallation(reportPath);
            // The marker goes before the send: should the send die, the report is still pending and goes
            // out with the next start's re-uploads, and the pass never flips its devices twice.
            RemoveMarker(marker);
            if (present && sendHere)
                SendInstallStatistics(reportPath);
        }
        // Otherwise a worker per report takes the lock again after this loop has released it.
        if (present && !sendHere) {
            StartWorker([reportPath] {
                ReportLock lock(reportPath);
                SendInstallStatistics(reportPath);
            });
        }
    }
}

} // namespace

// Runs the pass on a worker that counts in running, so WaitForReportUploads also waits for it.
void CheckUnfinishedInstallations() {
    StartWorker([] {
        try {
            UnfinishedPass(false);
        } catch (const std::exception& e) {
            XLog::Error("CheckUnfinishedInstallations", std::string("Common error: ") + e.what());
        }
    });
}

// Runs the pass and every send on the calling thread and returns when they are done.
void CheckUnfinishedInstallationsNow() {
    try {
        UnfinishedPass(true);
    } catch (const std::exception& e) {
        XLog::Error("CheckUnfinishedInstallations", std::string("Common error: ") + e.what());
    }
}

// True once every worker has finished within the time-out, false when the time-out runs out;
// detached workers keep running either way.
bool WaitForReportUploads(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(W().mutex);
    return W().cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return W().running == 0; });
}

// Affects only later UploadToInstallStat calls; it stops no worker that is already running.
void SetForceStopWaiting(bool stop) {
    W().forceStop = stop;
}

} // namespace net
