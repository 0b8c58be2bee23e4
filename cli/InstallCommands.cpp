// vandrel-cli install [PACKAGE...|--all] [--yes] [--no-restore-point] [--json]: downloads what is missing
// of the packages of the last scan, installs them one after the other through the installation pipeline
// with a progress line per step, and prints the outcome per package and device. Exit code 0 only when
// every package was installed and verified.
// vandrel-cli status [--json]: the packages waiting for a reboot and the last installations with their
// outcomes; like the main program's start, it first completes the checks that waited for a reboot.
#include "base/IniFile.h"
#include "base/Text.h"
#include "cli/Command.h"
#include "cli/DatabaseUpdate.h"
#include "cli/Interrupt.h"
#include "cli/IsoDate.h"
#include "cli/PackageDownloads.h"
#include "cli/StartupChecks.h"
#include "cliutil/Terminal.h"
#include "core/DeviceName.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "devices/CoreDevicesHelpers.h"
#include "install/Pipeline.h"
#include "install/StatusFiles.h"
#include "net/Download.h"
#include "net/ReportFile.h"
#include "net/Servers.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "scan/CoreDriverList.h"
#include "scan/Counters.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using install::TInstallStatus;
using json = nlohmann::ordered_json;

// ---- Questions ----------------------------------------------------------------------------------------

// One question on the terminal; anything but y/yes (or an empty answer when yesByDefault) says no.
bool AskTerminal(const std::string& question, bool yesByDefault) {
    // The question goes to stderr, which leaves stdout for the results; the flush makes it show
    // before fgets blocks for the answer.
    std::fprintf(stderr, "%s %s ", question.c_str(), yesByDefault ? "[Y/n]" : "[y/N]");
    std::fflush(stderr);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        std::fputc('\n', stderr);
        return false; // end of input or Ctrl-C
    }
    // Trimmed and lowercased, so " Yes\n" becomes "yes" and "Y" becomes "y"; both count as yes.
    const std::string answer = base::AsciiLower(base::Trim(line));
    // An answer of only Enter or whitespace takes the default that the brackets show.
    if (answer.empty())
        return yesByDefault;
    return answer == "y" || answer == "yes";
}

// ---- Outcomes -----------------------------------------------------------------------------------------

struct DeviceOutcome {
    // One device row of a package's outcome, filled from the installation report; name and
    // instanceId come from the device's snapshot section first and from the scan data otherwise.
    std::string name, instanceId;
    std::string result; // "installed", "restart needed", "check after restart", "failed", "rolled back",
                        // "not tried"
    std::string error;  // the error name for a device that failed
};

struct PackageOutcome {
    // Points into the driver lists that RunInstall loads; the outcome never owns the package.
    matching::TDriverPackageEntry* package = nullptr;
    std::string download; // as the download command reports it, "" when nothing was to download
    // Stays empty until the pipeline reports a final status, so a package that never started keeps
    // it empty and ResultOf calls it failed.
    std::optional<TInstallStatus> final;
    // Tells a cancel the user asked for, by an answer or by Ctrl-C, apart from one the pipeline
    // chose itself.
    bool cancelledByUser = false;
    // Can be set before installing ("waiting for reboot", "not downloaded", "cancelled");
    // RunInstall's install loop then skips the package.
    std::string result; // see ResultOf
    std::string error;
    std::vector<DeviceOutcome> devices;
};

// The package's result word for its final status.
std::string ResultOf(const PackageOutcome& o) {
    // Without a final status the pipeline never reported an end, so the package counts as failed.
    if (!o.final)
        return "failed";
    switch (*o.final) {
    case install::isSuccess:
        return "installed";
    case install::isSuccessNeedRestart:
        return "restart needed";
    case install::isCheckAfterRestart:
        return "check after restart";
    case install::isBrokenHardwareIssue:
        return "broken hardware";
    // isCancelled reads as "cancelled" only when the user asked for it; otherwise the pipeline
    // stopped by itself and the package is a failure.
    case install::isCancelled:
        return o.cancelledByUser ? "cancelled" : "failed";
    // Every other final status reads as failed, whatever issue it names.
    default:
        return "failed";
    }
}

// Error names that mean no error, so a device whose InstallError is empty, "0", "NO_ERROR" or
// "ERROR_SUCCESS" gets no error text.
bool IsNoError(const std::string& name) {
    return name.empty() || name == "0" || name == "NO_ERROR" || name == "ERROR_SUCCESS";
}

// The driver version the device has now, from its driver key.
std::string CurrentDriverVersion(const std::string& instanceId) {
    // Opens the device's key under the enum root on the local machine for reading; any failure
    // returns an empty version, which never matches a known earlier version.
    platform::RegKey key;
    if (platform::RegKey::Open(platform::HKey::LocalMachine, std::string(devices::kEnumRoot) + instanceId,
                               platform::KEY_READ, key) != platform::ERROR_SUCCESS)
        return {};
    platform::RegValue driver;
    // The Driver value names the device's class key, and DriverVersion is read from that key.
    if (key.QueryValue("Driver", driver) != platform::ERROR_SUCCESS)
        return {};
    return devices::ReadClassKeyString(driver.AsString(), "DriverVersion");
}

// Per device, from the report the installation wrote: its verdict, its error and, for a device the
// rollback rule applies to, whether the old driver is back.
std::vector<DeviceOutcome> DeviceOutcomes(const net::TReportFile& report, bool checkAfterRestart) {
    // One outcome per device section of the report, in the order DeviceSections returns them.
    std::vector<DeviceOutcome> out;
    const base::IniFile& ini = report.Ini();
    for (int64_t n : report.DeviceSections()) {
        // For section "3" the snapshot section is "3-snapshot" and the scan data "3-scan"; each
        // read takes the snapshot first, with the other section as its default.
        const std::string s = std::to_string(n), snap = s + "-snapshot";
        DeviceOutcome d;
        d.name = ReadableDeviceName(ini.ReadString(snap, "Name", ini.ReadString(s, "DeviceDescRaw", "")));
        d.instanceId = ini.ReadString(snap, "EnumKey", ini.ReadString(s + "-scan", "EnumKey", ""));
        // The verdict is picked in this order: installed, then never tried, then check after
        // restart for the whole package, then failed.
        const bool installed = ini.ReadBool(s, "IsInstalled", false);
        const bool tried = ini.ReadBool(s, "IsTriedInstall", false);
        const std::string letters = ini.ReadString(s, "DeviceStatus", "");
        const std::string error = ini.ReadString(s, "InstallError", "");
        if (installed) {
            // Only an installed device can be "restart needed", and only when its snapshot says
            // so.
            d.result = ini.ReadBool(snap, "NeedRestart", false) ? "restart needed" : "installed";
        } else if (!tried) {
            d.result = "not tried";
        } else if (checkAfterRestart) {
            d.result = "check after restart";
        } else {
            d.result = "failed";
            // An error name that means success is dropped, so a failed device may show no error.
            d.error = IsNoError(error) ? "" : error;
            // The driver went in but the device broke: the installation put the old driver back.
            const bool rollback =
                letters.size() == 4 && letters[0] == 'I' && letters[1] == 'N' && letters[2] == 'F';
            const std::string before = ini.ReadString(s, "DriverVersion", "");
            // Reported as rolled back only when the version before is known and the device shows
            // that same version now; for example, before "1.2.0" and now "1.2.0".
            if (rollback && !before.empty() && CurrentDriverVersion(d.instanceId) == before)
                d.result = "rolled back";
        }
        out.push_back(std::move(d));
    }
    return out;
}

// ---- install ------------------------------------------------------------------------------------------

struct InstallOptions {
    // Package names or hashes from the command line; the parser rejects them together with --all.
    std::vector<std::string> packages;
    bool all = false, yes = false, noRestorePoint = false, json = false;
};

// The phase text shown for a status that is not final; an empty text means the status gets no
// progress output.
const char* PhaseOf(TInstallStatus status) {
    switch (status) {
    case install::isPreparing:
        return "preparing";
    case install::isNetworkDisable:
        return "network";
    case install::isRestorePoint:
        return "restore point";
    case install::isExtracting:
        return "extracting";
    case install::isInstalling:
        return "installing";
    case install::isChecking:
        return "checking";
    default:
        return "";
    }
}

class Installer {
public:
    Installer(const InstallOptions& o, size_t count)
        : o_(o), count_(count), progress_(!o.json && ::isatty(STDERR_FILENO) == 1) {}

    // Runs the pipeline for the package and waits for its final status.
    void Install(PackageOutcome& outcome, size_t index) {
        matching::TDriverPackageEntry& p = *outcome.package;
        // The callback can only reach the current package through these members, so they are set
        // before the pipeline starts.
        index_ = index;
        caption_ = p.Caption();
        outcome_ = &outcome;
        lastPhase_.clear();
        // The report path is the work folder, then the package hash, then the report extension.
        const std::string report = Folders().Work + p.PackageHash() + std::string(net::kReportExt);
        platform::FindData before{};
        // Whether a report existed before, and its write time, decide later whether this run wrote
        // the report.
        const bool hadReport = platform::GetFileInfo(report, before);

        // Read before installing because the installation can change the pending state; the
        // install counters need the value from before.
        const bool wasPending = p.IsPending();
        TEventLoop loop;
        // The callback sets done_ and quits the loop when it sees a final status.
        done_ = false;
        install::InstallDriver(
            p.PackageHash(), p.IsNewSystem(),
            [this, &loop](TInstallStatus status, int64_t current, int64_t total, bool& cancel) {
                OnStatus(status, current, total, cancel);
                if (install::IsFinalInstallStatus(status)) {
                    done_ = true;
                    loop.Quit();
                }
            });
        // Runs the event loop in 200 ms slices; when a 1 ms wait for the install thread returns
        // true and no final status came, the queued events are handled and the loop ends anyway.
        while (!done_) {
            loop.Run(200);
            if (!done_ && install::WaitForInstallThread(1)) {
                loop.ProcessPending();
                break;
            }
        }
        // The full wait and a last ProcessPending let events queued at the end reach OnStatus
        // before the outcome is read; Finish then clears the progress line.
        install::WaitForInstallThread();
        loop.ProcessPending();
        progress_.Finish();

        outcome.result = ResultOf(outcome);
        // Counters are written only for a final status other than cancelled: verified for
        // "installed" or "restart needed", unverified otherwise, with the package's device count.
        if (outcome.final && *outcome.final != install::isCancelled)
            matching::WriteInstallCounters(outcome.result == "installed" || outcome.result == "restart needed"
                                               ? matching::TInstallCount::icVerified
                                               : matching::TInstallCount::icUnverified,
                                           static_cast<int32_t>(p.DeviceList().size()), wasPending);
        platform::FindData after{};
        net::TReportFile r;
        // A report the run did not rewrite belongs to an earlier one.
        if (platform::GetFileInfo(report, after) &&
            (!hadReport || after.lastWriteTime != before.lastWriteTime) && r.Load(report))
            outcome.devices = DeviceOutcomes(r, outcome.final == install::isCheckAfterRestart);
        // The package error is the first device error that is not empty.
        for (const DeviceOutcome& d : outcome.devices)
            if (outcome.error.empty() && !d.error.empty())
                outcome.error = d.error;
        // A failed package without an error gets the issue name of its final status, or "not
        // started" when it has none.
        if (outcome.result == "failed" && outcome.error.empty())
            outcome.error = outcome.final ? install::InstallIssueName(*outcome.final) : "not started";
    }

private:
    // Called from the event loop for every status of the pipeline; the questions are asked from
    // here.
    void OnStatus(TInstallStatus status, int64_t current, int64_t total, bool& cancel) {
        std::atomic<bool>& interrupted = cli::InterruptFlag();
        // A final status is recorded, and a Ctrl-C during the run still marks the cancel as the
        // user's.
        if (install::IsFinalInstallStatus(status)) {
            outcome_->final = status;
            outcome_->cancelledByUser = outcome_->cancelledByUser || interrupted.load();
            return;
        }
        // Ctrl-C during any status that is not final asks the pipeline to stop through the cancel
        // reference.
        if (interrupted.load()) {
            cancel = outcome_->cancelledByUser = true;
            return;
        }
        // For index 1 of 5 outcomes this gives "2/5"; the total counts the skipped packages too.
        const std::string counts = std::to_string(index_ + 1) + "/" + std::to_string(count_);
        switch (status) {
        case install::isPreparing:
            // The install question and the network question default to no; the restore point
            // question defaults to yes.
            cancel = !Confirm("Install " + caption_ + "?", false);
            break;
        case install::isNetworkDisable:
            cancel =
                !Confirm(caption_ + " is for a network adapter: the connection may drop while it installs. "
                                    "Go on?",
                         false);
            break;
        case install::isRestorePoint:
            cancel = !Confirm("A system restore point is made first. Go on?", true);
            break;
        default:
            break;
        }
        // Any no answer cancels the pipeline and marks the cancel as the user's.
        if (cancel) {
            outcome_->cancelledByUser = true;
            return;
        }
        const std::string phase = PhaseOf(status);
        if (phase.empty())
            return;
        // A percent only for extracting with a known total: 30 of 120 gives 25, clamped to 0..100;
        // -1 means no percent.
        const int percent = status == install::isExtracting && total > 0
                                ? static_cast<int>(std::clamp<int64_t>(current * 100 / total, 0, 100))
                                : -1;
        if (progress_.Active()) {
            progress_.Update(phase, percent, counts, caption_);
        } else if (!o_.json && phase != lastPhase_) {
            std::fprintf(stderr, "[%s] %s: %s\n", counts.c_str(), caption_.c_str(), phase.c_str());
        }
        lastPhase_ = phase;
    }

    // --yes answers every question without using the terminal; otherwise the progress line is
    // finished first so the question starts on a clean line.
    bool Confirm(const std::string& question, bool yesByDefault) {
        if (o_.yes)
            return true;
        progress_.Finish();
        return AskTerminal(question, yesByDefault);
    }

    // A reference to options the caller owns; the Installer must not outlive them.
    const InstallOptions& o_;
    size_t count_;
    size_t index_ = 0;
    cliutil::ProgressLine progress_;
    std::string caption_, lastPhase_;
    // The outcome of the package being installed, which OnStatus writes into; Install sets it
    // again for each package.
    PackageOutcome* outcome_ = nullptr;
    bool done_ = false;
};

// Each device becomes one object with all four fields; a missing error is an empty string.
json DevicesJson(const std::vector<DeviceOutcome>& devices) {
    json list = json::array();
    for (const DeviceOutcome& d : devices)
        list.push_back(
            {{"name", d.name}, {"instanceId", d.instanceId}, {"result", d.result}, {"error", d.error}});
    return list;
}

int RunInstall(const InstallOptions& o) {
    // Parameters, folders, the logger and the transport settings are set up before any check or
    // list can use them.
    LoadParams();
    AssignFolders();
    StartLogger(Folders().Work);
    net::ApplyTransportSettings();
    // Usage is checked only after the logger starts, so even a refused call is logged.
    if (o.packages.empty() && !o.all)
        return CliFail(o.json, cliutil::kUsage,
                       "name the packages to install (see `vandrel-cli list`), or give --all");
    // Without --yes the questions need stdin to be a terminal; a pipe or a file is refused before
    // anything is installed.
    if (!o.yes && ::isatty(STDIN_FILENO) != 1)
        return CliFail(o.json, cliutil::kUsage,
                       "no terminal to ask before installing: give --yes to install "
                       "without questions");

    cli::RunStartupChecks();
    // Whatever happens next, the reports on their way get their chance before the process ends.
    struct Uploads {
        ~Uploads() { cli::FinishReportUploads(); }
    } uploads;
    matching::TDriversList& offered = matching::GetDriverResultList(true, Folders().Work);
    // A package tried before is no longer in the result but in the history: it may be tried again.
    matching::TDriversList& history = matching::GetDriverHistoryList(true, Folders().Work);
    std::string unknown;
    // --all takes only the packages offered; named packages may also match the history.
    std::vector<matching::TDriverPackageEntry*> chosen = cli::ChoosePackages(
        o.all ? cli::PackagesOf({&offered}) : cli::PackagesOf({&offered, &history}), o.packages, unknown);
    // The first unknown name stops the command before anything is downloaded.
    if (!unknown.empty())
        return CliFail(o.json, cliutil::kUsage,
                       "no package '" + unknown + "' in the last scan result (see `vandrel-cli list`)");
    if (chosen.empty()) {
        int rc = CliFail(o.json, cliutil::kFailed,
                         "nothing to install: the last scan offered no packages (see `vandrel-cli scan`)");
        XLog::SaveAllLogs(true);
        return rc;
    }

    std::vector<PackageOutcome> outcomes;
    std::vector<matching::TDriverPackageEntry*> missing;
    // Each chosen package gets an outcome in the same order; one waiting for its check after the
    // reboot is marked and skipped, and any other is downloaded only when its file is missing from
    // the download folder.
    for (matching::TDriverPackageEntry* p : chosen) {
        PackageOutcome outcome;
        outcome.package = p;
        if (p->DeviceStatus() == matching::TDeviceStatus::dsCheckAfterRestart)
            outcome.result = "waiting for reboot";
        else if (!platform::FileExists(Folders().Download + p->PackageHash()))
            missing.push_back(p);
        outcomes.push_back(std::move(outcome));
    }

    cli::InterruptGuard guard;
    std::atomic<bool>& interrupted = cli::InterruptFlag();
    if (!missing.empty()) {
        // The server is checked only when something has to be downloaded.
        if (!CheckServerConfigured(o.json))
            return cliutil::kUsage;
        net::TDownloadSlots::LoadSettings();
        // The downloads watch the same interrupt flag, and show progress only for text output.
        const cli::TDownloadBatch batch = cli::DownloadPackages(missing, !o.json, interrupted);
        // Each download item is matched to its outcome by package pointer; a failed download marks
        // the package "not downloaded", or "cancelled" when the download was cancelled.
        for (const cli::TPackageDownload& d : batch.items)
            for (PackageOutcome& outcome : outcomes)
                if (outcome.package == d.package) {
                    outcome.download = d.result;
                    if (!d.Ok()) {
                        outcome.result = d.result == "cancelled" ? "cancelled" : "not downloaded";
                        outcome.error = d.result;
                    }
                }
    }

    // --no-restore-point is passed to the pipeline before the first installation.
    install::SetRestorePointsAllowed(!o.noRestorePoint);
    Installer installer(o, outcomes.size());
    for (size_t i = 0; i < outcomes.size(); ++i) {
        PackageOutcome& outcome = outcomes[i];
        // Packages that already have a result are not installed.
        if (!outcome.result.empty())
            continue;
        // After Ctrl-C, the packages still left are marked cancelled without starting.
        if (interrupted.load()) {
            outcome.result = "cancelled";
            continue;
        }
        installer.Install(outcome, i);
    }
    cli::FinishReportUploads();

    // Every package result falls in one group: installed, pending, cancelled or failed; "restart
    // needed" and "check after restart" also ask for a reboot.
    int installed = 0, pending = 0, failed = 0, cancelled = 0;
    bool rebootNeeded = false;
    for (const PackageOutcome& outcome : outcomes) {
        const std::string& r = outcome.result;
        installed += r == "installed" || r == "restart needed" ? 1 : 0;
        pending += r == "check after restart" || r == "waiting for reboot" ? 1 : 0;
        cancelled += r == "cancelled" ? 1 : 0;
        failed += r == "failed" || r == "not downloaded" || r == "broken hardware" ? 1 : 0;
        rebootNeeded = rebootNeeded || r == "restart needed" || r == "check after restart";
    }
    const size_t total = outcomes.size();
    int code = cliutil::kOk;
    std::string result = "finished";
    // Exit code ok only when every package was installed; 3 packages with 1 installed and 2 failed
    // give problems, with 0 installed and 0 pending they give failed.
    if (installed == static_cast<int>(total)) {
        code = cliutil::kOk;
    } else if (cancelled > 0 && (interrupted.load() || installed + pending + failed == 0)) {
        // Ctrl-C, or every question answered no.
        code = cliutil::kCancelled;
        result = "cancelled";
    } else if (installed == 0 && pending == 0) {
        code = cliutil::kFailed;
        result = "failed";
    } else {
        code = cliutil::kProblems;
        result = "problems";
    }

    if (o.json) {
        json j;
        // The server is reported only when something had to be downloaded.
        j["summary"] = {{"server", missing.empty() ? "" : net::ServerUrl(net::TServerRole::srUpdate)},
                        {"result", result},
                        {"packages", total},
                        {"installed", installed},
                        {"pending", pending},
                        {"failed", failed},
                        {"cancelled", cancelled},
                        {"rebootNeeded", rebootNeeded}};
        j["packages"] = json::array();
        for (const PackageOutcome& outcome : outcomes)
            j["packages"].push_back(
                {{"name", outcome.package->Caption()},
                 {"package", outcome.package->PackageName()},
                 {"download", outcome.download},
                 {"result", outcome.result},
                 {"issue", outcome.final ? install::InstallIssueName(*outcome.final) : ""},
                 {"error", outcome.error},
                 {"devices", DevicesJson(outcome.devices)}});
        cliutil::PrintJson(j.dump(2));
    } else {
        for (const PackageOutcome& outcome : outcomes) {
            std::string head =
                outcome.package->Caption() + " (" + outcome.package->PackageHash() + "): " + outcome.result;
            // The issue name is appended to any result other than installed that has a final
            // status.
            if (outcome.final && outcome.result != "installed")
                head += " (" + install::InstallIssueName(*outcome.final) + ")";
            // The error appears in the head line only when there are no device rows to carry it.
            if (!outcome.error.empty() && outcome.devices.empty())
                head += ": " + outcome.error;
            std::printf("%s\n", head.c_str());
            std::vector<std::vector<std::string>> rows;
            bool errors = false;
            for (const DeviceOutcome& d : outcome.devices) {
                // The two leading spaces indent the device rows under their package line.
                rows.push_back({"  " + d.result, d.name, d.error});
                errors = errors || !d.error.empty();
            }
            // The ERROR column appears only when a device has an error; otherwise the empty error
            // cell is dropped from each row so the rows match the columns.
            std::vector<cliutil::TableColumn> columns{{"  RESULT"}, {"DEVICE", 12}};
            if (errors)
                columns.push_back({"ERROR"});
            else
                for (auto& row : rows)
                    row.pop_back();
            if (!rows.empty())
                for (const std::string& line : cliutil::RenderTable(
                         columns, rows, static_cast<size_t>(cliutil::TerminalWidth(STDOUT_FILENO)), false))
                    std::printf("%s\n", line.c_str());
        }
        std::printf("%d of %zu package(s) installed\n", installed, total);
        if (rebootNeeded)
            std::printf("Restart the machine to finish, then run `vandrel-cli status`.\n");
        // Not-downloaded packages are counted again here for a message on stderr that names the
        // server.
        int notDownloaded = 0;
        for (const PackageOutcome& outcome : outcomes)
            notDownloaded += outcome.result == "not downloaded" ? 1 : 0;
        if (notDownloaded > 0)
            std::fprintf(stderr, "vandrel-cli: %d package(s) could not be downloaded from %s\n",
                         notDownloaded, net::ServerUrl(net::TServerRole::srUpdate).c_str());
        // The log path is given only for the failed and problems codes.
        if (code == cliutil::kFailed || code == cliutil::kProblems)
            std::fprintf(stderr, "vandrel-cli: not every package was installed (log: %s)\n",
                         platform::PathForUser(XLog::GetLogName()).c_str());
        else if (code == cliutil::kCancelled)
            std::fprintf(stderr, "vandrel-cli: cancelled\n");
    }
    XLog::SaveAllLogs(true);
    return code;
}

// Registers install; the options live in a shared_ptr, so the returned runner keeps the parsed
// values alive.
CliCommand
    installReg({"install"},
               "download what is missing and install the packages of the last scan, one after the other; "
               "prints the outcome per package and device",
               "vandrel-cli --server http://127.0.0.1:8080 install --all --yes", [](CLI::App& cmd) {
                   auto o = std::make_shared<InstallOptions>();
                   auto* all = cmd.add_flag("--all", o->all, "every package the last scan offered");
                   // excludes makes the parser reject a package name given together with --all.
                   cmd.add_option("PACKAGE", o->packages, "package file name or hash from `vandrel-cli list`")
                       ->excludes(all);
                   cmd.add_flag("--yes", o->yes, "answer yes to every question (needed without a terminal)");
                   cmd.add_flag("--no-restore-point", o->noRestorePoint,
                                "install without making a system restore point first");
                   cliutil::AddJsonFlag(cmd, o->json);
                   return [o] { return RunInstall(*o); };
               });

// ---- status -------------------------------------------------------------------------------------------

struct Attempt {
    // key is the raw key of the Attempts section; time is parsed from it.
    base::TDateTime time = 0;
    std::string key, result, issue;
};

struct PackageState {
    std::string package, name, status;
    bool waitingForReboot = false, checkedNow = false;
    base::TDateTime installTime = 0;
    std::vector<Attempt> attempts; // newest first
};

// The status word of the result model for the status file's values.
std::string StatusWord(const std::string& status, bool checkAfterRestart) {
    if (base::EqualsNoCase(status, "Installed"))
        return "installed";
    if (!status.empty() && checkAfterRestart)
        return "check after restart";
    if (base::EqualsNoCase(status, "Pending"))
        return "pending";
    if (base::EqualsNoCase(status, "Downloaded"))
        return "downloaded";
    return "new";
}

std::vector<PackageState> ReadPackageStates(const cli::TStartupChecks& checks) {
    std::vector<PackageState> states;
    const std::string work = Folders().Work;
    // The captions the driver pages show.
    const matching::TDriversList& history = matching::GetDriverHistoryList(true, work);
    // Each .status file in the work folder stands for one package; a file that cannot be opened is
    // skipped.
    for (const platform::FindData& f : platform::FindFiles(work + "*.status")) {
        std::unique_ptr<base::IniFile> ini;
        if (!TryOpenIniFile(ini, work + f.name, base::TextEncoding::Auto))
            continue;
        PackageState s;
        // Drops ".status", which is 7 characters, leaving the package hash.
        s.package = f.name.substr(0, f.name.size() - 7);
        s.waitingForReboot = ini->ReadBool("Settings", "CheckAfterRestart", false);
        s.status = StatusWord(ini->ReadString("Settings", "Status", ""), s.waitingForReboot);
        s.installTime = ini->ReadFloat("Settings", "InstallTime", 0);
        // Each key is a time; a value "A+B" gives result "a" and issue "B", and a value without
        // '+' is lowercased whole with no issue.
        for (const std::string& key : ini->ReadSection("Attempts")) {
            Attempt a;
            a.key = key;
            a.time = ParseProgramDateTime(base::Trim(key));
            const std::string value = ini->ReadString("Attempts", key, "");
            const size_t plus = value.find('+');
            a.result = base::AsciiLower(value.substr(0, plus));
            a.issue = plus == std::string::npos ? "" : value.substr(plus + 1);
            s.attempts.push_back(std::move(a));
        }
        // Marks the packages whose check after the reboot the startup checks just finished.
        s.checkedNow = std::find(checks.checkedAfterReboot.begin(), checks.checkedAfterReboot.end(),
                                 s.package) != checks.checkedAfterReboot.end();
        // A package with no attempts, no reboot wait, no check now and no install time was never
        // installed and is left out.
        if (s.attempts.empty() && !s.waitingForReboot && !s.checkedNow && s.installTime <= 0)
            continue; // never installed
        // Newest attempt first; the stable sort keeps the file order for equal times.
        std::stable_sort(s.attempts.begin(), s.attempts.end(),
                         [](const Attempt& a, const Attempt& b) { return a.time > b.time; });
        // The name comes from the history list; a package not found there keeps an empty name.
        if (const matching::TDriverPackageEntry* p = history.FindByHash(s.package))
            s.name = p->Caption();
        states.push_back(std::move(s));
    }
    // The latest installation first.
    auto last = [](const PackageState& s) {
        // The sort key is the later of the install time and the newest attempt.
        return std::max(s.installTime, s.attempts.empty() ? 0.0 : s.attempts.front().time);
    };
    std::stable_sort(states.begin(), states.end(),
                     [&](const PackageState& a, const PackageState& b) { return last(a) > last(b); });
    return states;
}

std::string LocalTimeText(base::TDateTime t) {
    // A zero or negative time prints as an empty cell.
    return t > 0 ? base::FormatDateTime("yyyy-mm-dd hh:nn:ss", t) : "";
}

int RunStatus(bool asJson) {
    LoadParams();
    AssignFolders();
    StartLogger(Folders().Work);
    net::ApplyTransportSettings();
    // The startup checks run before the status files are read, so a package checked just now shows
    // its new status.
    const cli::TStartupChecks checks = cli::RunStartupChecks();
    const std::vector<PackageState> states = ReadPackageStates(checks);
    cli::FinishReportUploads();

    int waiting = 0;
    for (const PackageState& s : states)
        waiting += s.waitingForReboot ? 1 : 0;
    // JSON output skips every text message and always returns ok.
    if (asJson) {
        json j;
        j["summary"] = {{"packages", states.size()},
                        {"waitingForReboot", waiting},
                        {"checkedAfterReboot", checks.checkedAfterReboot.size()},
                        {"unfinished", checks.unfinished.size()}};
        j["packages"] = json::array();
        for (const PackageState& s : states) {
            json attempts = json::array();
            for (const Attempt& a : s.attempts)
                attempts.push_back({{"time", IsoUtcTime(a.time)}, {"result", a.result}, {"issue", a.issue}});
            j["packages"].push_back({{"package", s.package},
                                     {"name", s.name},
                                     {"status", s.status},
                                     {"waitingForReboot", s.waitingForReboot},
                                     {"checkedAfterReboot", s.checkedNow},
                                     {"installTime", IsoUtcTime(s.installTime)},
                                     {"attempts", attempts}});
        }
        cliutil::PrintJson(j.dump(2));
        XLog::SaveAllLogs(true);
        return cliutil::kOk;
    }

    // Each unfinished marker is printed without the text after its last dot.
    for (const std::string& marker : checks.unfinished)
        std::printf("An installation that never finished was reported: %s\n",
                    marker.substr(0, marker.rfind('.')).c_str());
    for (const PackageState& s : states)
        if (s.checkedNow)
            std::printf("Checked after the reboot: %s (%s) is %s\n", s.name.c_str(), s.package.c_str(),
                        s.status.c_str());
    if (waiting > 0) {
        std::printf("Waiting for a reboot to finish their check:\n");
        for (const PackageState& s : states)
            if (s.waitingForReboot)
                std::printf("  %s  %s\n", s.package.c_str(), s.name.c_str());
        std::printf("Restart the machine, then run `vandrel-cli status` again.\n");
    }
    if (states.empty()) {
        std::printf("No installations yet.\n");
    } else {
        std::vector<std::vector<std::string>> rows;
        for (const PackageState& s : states) {
            const Attempt* last = s.attempts.empty() ? nullptr : &s.attempts.front();
            std::string outcome = last ? last->result : "";
            // The issue is appended unless it is empty or the name for no issue.
            if (last && !last->issue.empty() && last->issue != install::InstallIssueName(install::kIssueNone))
                outcome += " (" + last->issue + ")";
            rows.push_back(
                {LocalTimeText(last ? last->time : s.installTime), s.name, s.status, outcome, s.package});
        }
        for (const std::string& line : cliutil::RenderTable(
                 {{"LAST INSTALLATION", 19}, {"NAME", 16}, {"STATUS", 19}, {"OUTCOME", 9}, {"PACKAGE", 8}},
                 rows, static_cast<size_t>(cliutil::TerminalWidth(STDOUT_FILENO)), false))
            std::printf("%s\n", line.c_str());
    }
    XLog::SaveAllLogs(true);
    return cliutil::kOk;
}

CliCommand
    statusReg({"status"},
              "the packages waiting for a reboot and the last installations with their outcomes; completes "
              "the checks that waited for a reboot",
              "vandrel-cli status --json", [](CLI::App& cmd) {
                  // A shared bool, so the runner reads the value the parser set.
                  auto asJson = std::make_shared<bool>(false);
                  cliutil::AddJsonFlag(cmd, *asJson);
                  return [asJson] { return RunStatus(*asJson); };
              });

} // namespace
