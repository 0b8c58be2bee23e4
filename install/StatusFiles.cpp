/*
 * Builds and amends the per-package installation report (".dul") in the work folder, and checks
 * again after a reboot the installations that waited for one. SaveInstallLogs writes the report
 * from scratch: the header settings, each device's snapshot block with its verdict keys, the
 * setup-log lines added since MarkLogPositions counted them, the captured program log, a process
 * list when the installation was not acceptable, and the status file's attempts.
 * CheckInstallationAfterReboot walks the "*.pre" snapshots whose ".status" asks for a check,
 * rebuilds their devices and reads their live state. For each device IsDeviceUpdated accepts,
 * MarkDulAsInstalled writes the after-reboot reading into that package's existing report.
 * CreateRestartMarker makes the ".restart" file whose absence proves a reboot, and every package
 * path comes from PackageFilePath, which refuses names that are not plain file names.
 */
#include "install/StatusFiles.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/ProcessUtils.h"
#include "devices/CoreDevicesHelpers.h"
#include "install/CoreInstallHelper.h"
#include "install/ErrorNames.h"
#include "net/ReportFile.h"
#include "platform/Clock.h"
#include "platform/DeviceInstall.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/System.h"

#include <cmath>
#include <exception>
#include <memory>

namespace install {

namespace {

// Tags that start the error lines of SaveInstallLogs, CheckInstallationAfterReboot and
// MarkDulAsInstalled.
constexpr std::string_view kSave = "SaveInstallLogs";
constexpr std::string_view kCheck = "CheckInstallationAfterReboot";
constexpr std::string_view kMark = "MarkDulAsInstalled";

// Setup logs are big (CBS.log grows to hundreds of MB): a report takes at most this many new lines of
// each, the last ones.
constexpr size_t kMaxTailLines = 20000;

// The report writes its boolean keys as "1" or "0".
std::string Bool01(bool b) {
    return b ? "1" : "0";
}

struct TSetupLogs {
    std::string app, dev, intel, cbs;
    bool xp = false;
};

// On Windows major version 5 (xp) the device log sits directly in the Windows folder and there is
// no separate app log; the Intel chipset log path is fixed.
TSetupLogs SetupLogPaths() {
    TSetupLogs logs;
    const std::string windows = platform::IncludeTrailingBackslash(Folders().Windows);
    logs.xp = OsMajor() == 5;
    logs.app = windows + "Inf\\setupapi.app.log";
    logs.dev = logs.xp ? windows + "setupapi.log" : windows + "Inf\\setupapi.dev.log";
    logs.intel = "C:\\Intel\\Logs\\IntelChipset.log";
    logs.cbs = windows + "System32\\Logs\\CBS\\CBS.log";
    return logs;
}

// The mark AppendLogTail later compares with; 0 for a missing or unreadable log. A log of 1200
// lines gives 1200, while a log that only appears during the installation gives 0, so all of its
// lines go into the report.
int64_t LineCount(const std::string& path) {
    TStringList lines;
    if (!platform::FileExists(path) || !TryLoadStringList(lines, path))
        return 0;
    return static_cast<int64_t>(lines.size());
}

// The lines past the mark, masked, under the header; nothing when the log did not grow (a rotated log has
// fewer lines than its mark).
void AppendLogTail(TStringList& out, std::string_view header, const std::string& path, int64_t mark,
                   const std::string& userPath) {
    TStringList lines;
    if (!platform::FileExists(path) || !TryLoadStringList(lines, path))
        return;
    // Covers both an unchanged log and a rotated one. With a mark of 1200, a log that now has 900
    // lines adds nothing at all.
    if (static_cast<int64_t>(lines.size()) <= mark)
        return;
    // A negative mark is treated as 0.
    size_t from = static_cast<size_t>(std::max<int64_t>(mark, 0));
    if (lines.size() - from > kMaxTailLines)
        from = lines.size() - kMaxTailLines;
    // The blank line separates this INI section from the one before it.
    out.push_back("");
    out.push_back(std::string(header));
    for (size_t i = from; i < lines.size(); ++i)
        out.push_back(net::EscapeReportLine(lines[i], userPath));
}

void AppendMasked(TStringList& out, const TStringList& lines, const std::string& userPath) {
    for (const std::string& line : lines)
        out.push_back(net::EscapeReportLine(line, userPath));
}

// "I"/"N" installed, failed at scan, failed now, connected now.
std::string DeviceStatusLetters(const TDevice& d) {
    // Four letters, always in the same order. A device that runs the package's driver, was failed
    // at scan time, is not failed now and is connected gives "IFNC".
    std::string s;
    s += d.IsActuallyInstalled() ? 'I' : 'N';
    s += d.IsFailedInitial ? 'F' : 'N';
    s += d.IsFailedCurrent ? 'F' : 'N';
    s += d.IsConnectedCurrent ? 'C' : 'N';
    return s;
}

// The order sets priority. First comes a live node problem when Windows gave no install error
// (0xFFFFFFFF is the field's default). Next comes the run's failure issue for a device that was
// not updated. Otherwise the name of InstallError is used, and 0 gives its name as well.
std::string DeviceInstallError(const TDevice& d, uint8_t failedAs) {
    if (d.InstallError == 0 && d.NodeProblem != 0 && d.NodeProblem != 0xFFFFFFFF)
        return devices::ProblemCodeName(d.NodeProblem);
    if (d.InstallError == 0 && !d.IsInstalled && failedAs != kIssueNone)
        return InstallIssueName(failedAs);
    return GetInstallErrorName(d.InstallError);
}

// The report's own warnings when the verdict and the recorded versions and dates disagree.
void LogConsistency(const TStringList& text, const TDeviceList& devices) {
    // Parses the assembled report text again, so the values compared are the ones actually written
    // in "<section>" and "<section>-after".
    base::IniFile ini;
    ini.SetText(base::Join(text, "\n"));
    for (const auto& dp : devices) {
        const TDevice& d = *dp;
        // Skips devices that the live reading did not find.
        if (!d.Found)
            continue;
        const std::string& s = d.DeviceIniSection;
        const std::string after = s + "-after";
        const std::string v1 = ini.ReadString(s, "DriverVersion", "");
        const std::string v2 = ini.ReadString(after, "DriverVersion", "");
        const base::TDateTime d1 = ParseProgramDate(ini.ReadString(s, "DriverDate", ""), false);
        const base::TDateTime d2 = ParseProgramDate(ini.ReadString(after, "DriverDate", ""), false);
        // The gap in whole days, with times of day dropped: 45001.7 and 45000.2 become 45001 and
        // 45000, which are 1 day apart.
        const double apart = std::fabs(std::trunc(d1) - std::trunc(d2));
        // These checks only write Info lines and leave the report as it is. An installed device
        // whose version did not change and differs from the package's version is flagged. So is a
        // device not installed whose version changed.
        if (d.IsInstalled && v1 == v2 && v1 != d.Version)
            XLog::Info(d.Name + " IsInstalled incorrect because of version 1");
        if (!d.IsInstalled && v1 != v2)
            XLog::Info(d.Name + " IsInstalled incorrect because of version 2");
        // The date checks use whole days. An installed device whose dates are 0 or 1 day apart is
        // flagged, and so is a device not installed whose dates are 2 or more days apart.
        if (d.IsInstalled && apart < 2)
            XLog::Info(d.Name + " IsInstalled incorrect because of date 1");
        if (!d.IsInstalled && apart > 1)
            XLog::Info(d.Name + " IsInstalled incorrect because of date 2");
    }
}

std::string LoggerFlag(bool value) {
    return Bool01(value);
}

} // namespace

// Known codes map to fixed names and kIssueNone maps to "Nothing". Any other code is written in
// decimal, so 13 gives "13".
std::string InstallIssueName(uint8_t issue) {
    switch (issue) {
    case 11:
        return "isSuccess";
    case 12:
        return "isSuccessNeedRestart";
    case 14:
        return "isCheckAfterRestart";
    case 15:
        return "isFailed";
    case 16:
        return "isCancelled";
    case 17:
        return "isRebootRequiredError";
    case 18:
        return "isSecurityIssue";
    case 19:
        return "isBrokenHardwareIssue";
    case 20:
        return "isUnexpectedError";
    case 21:
        return "isWindowsIssues";
    case 22:
        return "isNoFreeDiskSize";
    case kIssueNone:
        return "Nothing";
    default:
        return std::to_string(issue);
    }
}

std::string ReportUserPath() {
    const std::string docs =
        platform::ExcludeTrailingBackslash(platform::GetShellFolder(platform::Csidl::Personal));
    if (docs.empty())
        return {};
    return base::ToLower(platform::ExcludeTrailingBackslash(platform::ExtractFilePath(docs)));
}

std::string PackageFilePath(const std::string& name, std::string_view ext) {
    // Refusing names that IsPlainFileName rejects keeps every package file directly in the work
    // folder. Callers treat "" as an error.
    if (!IsPlainFileName(name))
        return {};
    return Folders().Work + name + std::string(ext);
}

bool CreateRestartMarker(const std::string& name) {
    const std::string path = PackageFilePath(name, ".restart");
    if (path.empty()) {
        XLog::Error("CreateRestartMarker", "PackageName is not a file name", name);
        return false;
    }
    // Writes an empty list, which creates an empty file.
    if (!TrySaveStringList({}, path)) {
        XLog::Error("CreateRestartMarker", "TrySaveStringList failed", path, platform::GetLastError());
        return false;
    }
    // MoveFileEx with no target and MOVEFILE_DELAY_UNTIL_REBOOT asks Windows to delete the file at
    // the next boot.
    if (!platform::MoveFileEx(path.c_str(), nullptr, platform::MOVEFILE_DELAY_UNTIL_REBOOT)) {
        XLog::Error("CreateRestartMarker", "MoveFileEx for restart fail", path, platform::GetLastError());
        // A marker Windows will not delete could never prove a reboot, so it is removed here.
        // CheckInstallationAfterReboot then relies on the boot time alone.
        platform::DeleteFile(path);
        return false;
    }
    return true;
}

TLogPositions MarkLogPositions() {
    const TSetupLogs logs = SetupLogPaths();
    TLogPositions p;
    // App stays 0 on xp, which matches SaveInstallLogs never reading the app log there.
    p.App = logs.xp ? 0 : LineCount(logs.app);
    p.Dev = LineCount(logs.dev);
    p.Intel = LineCount(logs.intel);
    p.Cbs = LineCount(logs.cbs);
    return p;
}

bool SaveInstallLogs(const TInstallLogRequest& r) {
    try {
        // Returns before anything is written when the package name is not a plain file name.
        const std::string reportPath = PackageFilePath(r.PackageFileName, ".dul");
        if (reportPath.empty()) {
            XLog::Error(kSave, "PackageName is not a file name", r.PackageFileName);
            return false;
        }
        const std::string work = Folders().Work;
        // A missing work folder is only logged; the save at the end then fails and returns false.
        if (!platform::DirectoryExists(work))
            XLog::Error(kSave, "BaseDir not exists", work);
        // The snapshot shares the package's base name, with ".backup" in backup-restore mode and
        // ".pre" otherwise.
        const std::string snapshotPath =
            PackageFilePath(PackageBaseName(r.PackageFileName), r.IsBackupRestore ? ".backup" : ".pre");
        std::unique_ptr<base::IniFile> snapshot;
        if (snapshotPath.empty() || !platform::FileExists(snapshotPath))
            XLog::Error(kSave, "Pre file not exists", snapshotPath);
        // When the snapshot cannot be opened, an empty IniFile is used: Base and FileName come out
        // empty and the report is still built.
        if (snapshotPath.empty() || !TryOpenIniFile(snapshot, snapshotPath, base::TextEncoding::Utf8))
            snapshot = std::make_unique<base::IniFile>();

        const base::TDateTime now = platform::Now();
        const bool loggerRunning = IsLoggerRunning();
        // The [Settings] header. The three logger flags share one IsLoggerRunning reading, so none
        // of them can be 1 while IsLoggingExist is 0.
        TStringList out = {
            "[Settings]",
            "Version=9",
            "Subversion=0",
            "Program=Vandrel",
            "UploadStatus=" + r.UploadStatus,
            "ProgramCreated=" + FormatProgramDate(false, GetExecutableDateTime()),
            "Generated=" + FormatProgramDate(false, now),
            "GeneratedTime=" + FormatProgramTime(now),
            "BootTime=" + DateTimeToStr(platform::BootTime()),
            "Windows=" + std::to_string(OsCode()),
            "x64=" + Bool01(IsWow64()),
            "AllowUpload=" + Bool01(r.AllowUpload),
            "AllowUploadNow=" + Bool01(r.AllowUploadNow),
            "AcceptableInstallation=" + Bool01(r.AcceptableInstallation),
            "Language=" + GetUILanguageText(),
            r.IsBackupRestore ? "Upload=0" : "Upload=1",
            "OS=" + GetOSKey(true),
            "OsBuild=" + std::to_string(OsBuild()),
            "Base=" + snapshot->ReadString("Settings", "Base", ""),
            "SetupTime=" + std::to_string(r.SetupTime),
            "IsLoggingExist=" + LoggerFlag(loggerRunning),
            "IsLogging=" + LoggerFlag(loggerRunning && !GetLoggerStopFlag()),
            "IsLoggingAlive=" + LoggerFlag(loggerRunning && WaitLoggerAlive()),
            "IsAdminUser=" + Bool01(IsAdministrator()),
            "IsNewSystem=" + Bool01(r.IsNewSystem),
        };
        // InstallIssue appears only when an issue was set.
        if (r.InstallIssue != kIssueNone)
            out.push_back("InstallIssue=" + InstallIssueName(r.InstallIssue));
        const std::string serverName = snapshot->ReadString("Settings", "FullFileName", "");
        if (serverName.empty())
            XLog::Error(kSave, "ServerFileName not found", r.PackageFileName);
        out.push_back("FileName=" + serverName);
        // A null or empty device list is logged, but the report is still written with its header
        // and logs.
        if (r.Devices == nullptr || r.Devices->Empty())
            XLog::Error(kSave, "Devices.Count = 0", r.PackageFileName);
        out.push_back("");

        if (r.Devices != nullptr) {
            for (const auto& dp : *r.Devices) {
                TDevice& d = *dp;
                // SnapshotBefore holds the device's own section block from the snapshot, and the
                // verdict keys below are added to it.
                out.insert(out.end(), d.SnapshotBefore.begin(), d.SnapshotBefore.end());
                // The block ends with an empty line; the verdict keys belong to the same section.
                while (!out.empty() && out.back().empty())
                    out.pop_back();
                // The error name chosen by DeviceInstallError, which can fall back to the run's
                // FailedAs issue.
                out.push_back("InstallError=" + DeviceInstallError(d, r.FailedAs));
                out.push_back("DeviceStatus=" + DeviceStatusLetters(d));
                out.push_back("InstallTime=" + std::to_string(d.InstallTime));
                // The server's statistics read the verdict from the device section. Before the end only
                // the devices already tried carry it: should the run die, the next start marks the others
                // as broken by the installation.
                if (r.Stage == 1 || d.IsTriedInstall) {
                    out.push_back("IsInstalled=" + Bool01(d.IsInstalled));
                    out.push_back("IsTriedInstall=" + Bool01(d.IsTriedInstall));
                    out.push_back("DetectedUpdate=" + d.DetectedUpdate);
                }
                out.push_back("");
                // The remaining lists follow in a fixed order. Serialize then adds the
                // "[S-snapshot]" section holding every field of the device.
                for (const TStringList* list :
                     {&d.Drivers, &d.Scan, &d.SnapshotAfter, &d.FilesBefore, &d.FilesAfter})
                    out.insert(out.end(), list->begin(), list->end());
                const TStringList& serialized = d.Serialize("snapshot");
                out.insert(out.end(), serialized.begin(), serialized.end());
                out.push_back("");
                // The driver file lists are present only when they were made on demand.
                if (d.DriverFilesBefore)
                    out.insert(out.end(), d.DriverFilesBefore->begin(), d.DriverFilesBefore->end());
                if (d.DriverFilesAfter)
                    out.insert(out.end(), d.DriverFilesAfter->begin(), d.DriverFilesAfter->end());
            }
        }

        const std::string userPath = ReportUserPath();
        const TSetupLogs logs = SetupLogPaths();
        // The app log is skipped on xp, where MarkLogPositions gave it no mark.
        if (!logs.xp)
            AppendLogTail(out, "[AppLogs]", logs.app, r.Positions.App, userPath);
        AppendLogTail(out, "[DevLogs]", logs.dev, r.Positions.Dev, userPath);
        AppendLogTail(out, "[IntelLogs]", logs.intel, r.Positions.Intel, userPath);
        AppendLogTail(out, "[CbsLogs]", logs.cbs, r.Positions.Cbs, userPath);
        XLog::Info("Save DUL file to " + r.PackageFileName + ".dul");

        // The consistency warnings are skipped in backup-restore mode and when there are no
        // devices.
        if (!r.IsBackupRestore && r.Devices != nullptr)
            LogConsistency(out, *r.Devices);

        // Log capture ends only at Stage 1; at the start of an installation it goes on. A capture
        // of fewer than 5 lines counts as empty, and the program's own log file is read instead.
        TStringList logLines = StopCapture(r.Stage == 1);
        if (logLines.size() < 5) {
            XLog::Info("Empty log", r.PackageFileName);
            XLog::SaveAllLogs(false);
            logLines.clear();
            const std::string programLog = XLog::GetLogName();
            if (!programLog.empty() && platform::FileExists(programLog) &&
                TryLoadStringList(logLines, programLog) && logLines.size() > kMaxTailLines)
                logLines.erase(logLines.begin(), logLines.end() - static_cast<std::ptrdiff_t>(kMaxTailLines));
        }
        out.push_back("");
        out.push_back("[Logs]");
        AppendMasked(out, logLines, userPath);
        out.push_back("");
        out.push_back("[ProgramLogs]");
        AppendMasked(out, XLog::GetNonTrackLogs(), userPath);

        // The process list is added only when the installation was not acceptable. The caller's
        // list is used when given, otherwise a new one is made here.
        if (!r.AcceptableInstallation) {
            TStringList processes = r.ProcessListLog;
            if (processes.empty())
                XProcess::CreateProcessList(processes, false, 0);
            out.push_back("");
            out.push_back("[Processes]");
            AppendMasked(out, processes, userPath);
        }

        out.push_back("");
        out.push_back("[Attempts]");
        // Copies the [Attempts] lines of the ".status" file, each one masked. A missing or
        // unreadable status file leaves the section empty.
        const std::string statusPath = PackageFilePath(r.PackageFileName, ".status");
        std::unique_ptr<base::IniFile> status;
        if (platform::FileExists(statusPath) && TryOpenIniFile(status, statusPath))
            for (const std::string& line : status->ReadSectionValues("Attempts"))
                out.push_back(net::EscapeReportLine(line, userPath));

        // Written beside the old report and moved over it: a report that cannot be saved leaves the last
        // complete one for the upload.
        net::TReportFile report(reportPath);
        // Uses CRLF line ends and a final CRLF; this is the text Save writes.
        report.SetText(base::Join(out, "\r\n") + "\r\n");
        // On failure the previous report is still there, and the log states whether any report
        // exists.
        if (!report.Save()) {
            XLog::Error(kSave, "TrySaveStringList failed", reportPath, platform::GetLastError());
            if (!platform::FileExists(reportPath))
                XLog::Error(kSave, "DUL file not exists", reportPath);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        XLog::Error(kSave, std::string("Common error: ") + e.what(), r.PackageFileName);
        return false;
    }
}

// Edits an existing report in place and never rebuilds it. The device's section is the first
// numbered device section whose EnumKey equals the device's, compared without regard to case.
bool MarkDulAsInstalled(TDevice& device, const std::string& name) {
    try {
        const std::string path = PackageFilePath(name, ".dul");
        if (path.empty() || !platform::FileExists(path)) {
            XLog::Error(kMark, "File not exists", name);
            return false;
        }
        net::TReportFile file;
        if (!file.Load(path)) {
            XLog::Error(kMark, "TryOpenIniFile failed", path, platform::GetLastError());
            return false;
        }
        base::IniFile* report = &file.Ini();
        std::string section;
        for (const int64_t n : file.DeviceSections()) {
            const std::string s = std::to_string(n);
            if (base::EqualsNoCase(report->ReadString(s, "EnumKey", ""), device.EnumKey)) {
                section = s;
                break;
            }
        }
        if (section.empty()) {
            XLog::Error(kMark, "Device not found", device.EnumKey);
            return false;
        }
        const std::string after = section + "-after";
        // Copies the device's SnapshotAfter keys into "<n>-after". Section headers, lines without
        // '=' and empty values are skipped: "DriverVersion=1.2" is written, "Foo=" is not.
        for (const std::string& line : device.SnapshotAfter) {
            const size_t eq = line.find('=');
            if (line.empty() || line.front() == '[' || eq == std::string::npos || eq + 1 == line.size())
                continue;
            const std::string key = line.substr(0, eq);
            report->WriteString(after, key, line.substr(eq + 1));
            // A RegUiNumber key also writes the device's DeviceID into the same section.
            if (base::EqualsNoCase(key, "RegUiNumber"))
                report->WriteString(after, "DeviceID", device.DeviceID);
        }
        // Marks the report as a whole and the device section; IsInstalled is set to "1" whatever
        // the report held before.
        report->WriteString("Settings", "DetectedAfterRestart", "1");
        report->WriteString(section, "IsInstalled", "1");
        report->WriteString(section, "DetectedAfterRestart", "1");
        report->WriteString(section, "DetectedUpdate", device.DetectedUpdate);

        std::string text = file.Text();
        // Makes the existing text end with a line break, so the blank line and the
        // "[S-snapshot-restart]" block start on lines of their own.
        if (!text.empty() && text.back() != '\n')
            text += "\r\n";
        file.SetText(text + "\r\n" + base::Join(device.Serialize("snapshot-restart"), "\r\n") + "\r\n");
        if (!file.Save()) {
            XLog::Error(kMark, "TrySaveStringList failed", path, platform::GetLastError());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        XLog::Error(kMark, std::string("Common error: ") + e.what(), name);
        return false;
    }
}

void CheckInstallationAfterReboot() {
    try {
        const std::string work = Folders().Work;
        constexpr std::string_view kPre = ".pre";
        for (const platform::FindData& f : platform::FindFiles(work + "*.pre")) {
            // The extension is checked again without regard to case. Directories and a file named
            // only ".pre" are skipped.
            if ((f.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 || f.name.size() <= kPre.size() ||
                !base::EqualsNoCase(std::string_view(f.name).substr(f.name.size() - kPre.size()), kPre))
                continue;
            const std::string stem = f.name.substr(0, f.name.size() - kPre.size());
            const std::string statusPath = work + stem + ".status";
            const std::string markerPath = work + stem + ".restart";
            if (!platform::FileExists(statusPath)) {
                XLog::Info("no status file", statusPath);
                continue;
            }
            std::unique_ptr<base::IniFile> status;
            if (!TryOpenIniFile(status, statusPath)) {
                XLog::Error(kCheck, "TryOpenIniFile faled", statusPath, platform::GetLastError());
                continue;
            }
            // Only packages whose status asks for a check after a restart are handled.
            if (!status->ReadBool("Settings", "CheckAfterRestart", false))
                continue;
            const base::TDateTime installTime = status->ReadFloat("Settings", "InstallTime", 0);
            const base::TDateTime bootTime = platform::BootTime();
            // Skips when the machine has not booted since the install time and the marker still
            // exists. Installed at 10:00 with a boot at 09:00 and the marker present, the package
            // waits; after a reboot at 11:00 it is checked.
            if (!(bootTime > installTime) && platform::FileExists(markerPath)) {
                XLog::Info("Start before reboot",
                           DateTimeToStr(bootTime) + " | " + DateTimeToStr(installTime));
                continue;
            }

            std::unique_ptr<base::IniFile> snapshot;
            TDeviceList devices;
            // Only "-scan" sections that have both an EnumKey and a DeviceIniSection become
            // devices. An unreadable snapshot leaves the list empty.
            if (TryOpenIniFile(snapshot, work + f.name, base::TextEncoding::Utf8)) {
                const std::vector<std::string> sections = snapshot->ReadSections();
                for (const std::string& section : sections) {
                    if (section.find("-scan") == std::string::npos)
                        continue;
                    if (snapshot->ReadString(section, "EnumKey", "").empty()) {
                        XLog::Error(kCheck, "EnumKey empty", section);
                        continue;
                    }
                    if (snapshot->ReadString(section, "DeviceIniSection", "").empty()) {
                        XLog::Error(kCheck, "DeviceIniSection empty", section);
                        continue;
                    }
                    TDevice& d = devices.Add();
                    LoadDeviceSnapshot(*snapshot, sections.size(), section, d, true);
                    d.Name = snapshot->ReadString(section, "DeviceName", "");
                    if (d.Name.empty())
                        XLog::Error(kCheck, "DeviceName empty", section);
                    if (d.InfPathInitial.empty() || d.InfSectionInitial.empty())
                        XLog::Error(kCheck, "InfPathInitial or InfSectionInitial empty", d.Name);
                    XLog::Info("Found device: " + d.Name);
                }
            } else {
                XLog::Error(kCheck, "TryOpenIniFile failed", work + f.name, platform::GetLastError());
            }
            if (devices.Empty())
                XLog::Info("No device found", f.name);

            bool any = false;
            if (!devices.Empty()) {
                try {
                    // A failed live reading is only logged. The devices keep what was loaded, and
                    // the decision below is still made.
                    GetCurrentSnapshot(devices, false, false);
                } catch (const std::exception& e) {
                    XLog::Error(kCheck, std::string("GetCurrentSnapshot: ") + e.what(), f.name);
                }
                const std::string fullFileName =
                    snapshot ? snapshot->ReadString("Settings", "FullFileName", "") : std::string();
                // The report name defaults to the base name of the server's file name. The full
                // name is used instead when a report under that name exists.
                std::string packageName = PackageBaseName(fullFileName);
                if (packageName.empty())
                    XLog::Error(kCheck, "Empty filename", f.name);
                // The installation names its report after the package file, which is the server's file
                // name when the download kept it.
                const std::string fullReport = PackageFilePath(fullFileName, ".dul");
                if (!fullReport.empty() && platform::FileExists(fullReport))
                    packageName = fullFileName;
                for (const auto& dp : devices) {
                    TDevice& d = *dp;
                    // A device gone from the list is still judged by its driver key's reading.
                    if (!d.Found)
                        XLog::Info("Device not found", d.Name);
                    // The files are not compared and rollback mode is off. A device that is not
                    // updated leaves its report untouched.
                    if (!IsDeviceUpdated(d, false, false))
                        continue;
                    XLog::Info("Success installed: " + d.Name);
                    // Records the success in the device's pseudo-enum registry key, apart from the
                    // report.
                    devices::WritePseudoEnumRegistryStringProperty(d.EnumKey, "InstalledStatus", "1");
                    if (!packageName.empty())
                        MarkDulAsInstalled(d, packageName);
                    any = true;
                }
            }
            // status is always open here, since every failure to open it moved on to the next
            // file. CheckAfterRestart is cleared even when nothing was updated, so each request is
            // checked only once.
            if (any)
                status->WriteString("Settings", "Status", "Installed");
            status->WriteString("Settings", "CheckAfterRestart", "0");
            if (!TryUpdateIniFile(*status))
                XLog::Error(kCheck, "Ini.UpdateFile fail", statusPath, platform::GetLastError());
        }
    } catch (const std::exception& e) {
        // Any std::exception stops the scan of the remaining ".pre" files and is logged.
        XLog::Error(kCheck, std::string("Common error: ") + e.what());
    }
}

} // namespace install
