/*
 * Starts driver installers and waits until they, and the processes they spawn, finish or can be
 * given up on. InstallExeOrMsiDriver checks the file and picks a command (msiexec /i for .msi). It
 * runs the command through CreateProcessAndWait and falls back to ShellExecuteAndWait; both pass
 * the process to WaitForProcess. WaitForProcess polls in 500 ms turns and calls CollectChildren to
 * grow a TChildTracking id set by parent, folder, name and installer-host rules. Once the main
 * process has ended, WaitForChildProcessesEx waits on that set. The shared WaitingState carries
 * the install start time, the recorded start times, the force-stop flag and the unzip progress.
 */
#include "install/Runners.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "install/InstallState.h"
#include "install/Snapshot.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/System.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace install {

namespace {

constexpr uint32_t kTurnMs = 500;
constexpr int kMaxTurns = 1800;         // 900 s
constexpr int kInvisibleFromTurn = 600; // 300 s
// After turn 600, each turn without a visible window counts; more than 60 in a row (about 30 s)
// ends the main wait.
constexpr int kMaxInvisibleChecks = 60;
constexpr uint32_t kSliceMs = 100; // how soon the end of a process is noticed
// The child wait ends after 10 s with no tracked process listed, 30 s with no visible window, or
// 900 s in all.
constexpr uint64_t kNoChildrenMs = 10000;
constexpr uint64_t kNoWindowsMs = 30000;
constexpr uint64_t kChildrenTimeoutMs = 900000;

std::string Lower(std::string_view s) {
    return base::ToLower(s);
}

std::string LowerFolderOf(const std::string& imagePath) {
    return Lower(platform::ExtractFilePath(XFile::ExpandRawPath(imagePath)));
}

// The Windows folder in drive and device form, lower case, each with a trailing backslash.
bool UnderWindowsFolder(const std::string& lowerFolder) {
    for (const std::string& w : {Folders().Windows, Folders().NtWindows}) {
        std::string lw = Lower(platform::IncludeTrailingBackslash(w));
        // The caller passes a lower-case folder. A prefix match also catches subfolders of the
        // Windows folder, and an empty configured folder never matches.
        if (!w.empty() && lowerFolder.compare(0, lw.size(), lw) == 0)
            return true;
    }
    return false;
}

// The parent rule never adopts these names, so a browser or shell opened by an installer is not
// waited for on that ground.
bool IsBrowserOrShell(const std::string& lowerName) {
    static const char* const names[] = {"explorer.exe", "firefox.exe", "chrome.exe",
                                        "iexplore.exe", "opera.exe",   "raptr.exe"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return lowerName == n; });
}

bool IsInstallerHost(const std::string& lowerName) {
    return lowerName == "msiexec.exe" || lowerName == "drvinst.exe" || lowerName == "rundll32.exe" ||
           lowerName == "setup.exe";
}

// WaitForSingleObject on the machine's clock, looked at in slices so that a test clock can run it.
uint32_t WaitOnClock(platform::Process& process, uint32_t ms) {
    // The process is polled without blocking and the sleep is cut into slices of at most 100 ms,
    // so an end is seen within about one slice. With ms = 500, five slices pass before
    // WAIT_TIMEOUT.
    uint64_t start = platform::GetTickCount64();
    for (;;) {
        uint32_t r = process.Wait(0);
        if (r != platform::WAIT_TIMEOUT)
            return r;
        uint64_t spent = platform::GetTickCount64() - start;
        if (spent >= ms)
            return platform::WAIT_TIMEOUT;
        platform::Sleep(static_cast<uint32_t>(std::min<uint64_t>(kSliceMs, ms - spent)));
    }
}

std::string TimeText(base::TDateTime t) {
    return DateTimeToStr(t);
}

void Track(TChildTracking& t, const platform::ProcessEntry& e) {
    if (std::find(t.Tracked.begin(), t.Tracked.end(), e.id) == t.Tracked.end())
        t.Tracked.push_back(e.id);
}

// The start-time test and CheckParent shared by the parent and folder rules.
bool Adoptable(TChildTracking& t, const platform::ProcessEntry& e,
               const std::vector<platform::ProcessEntry>& snapshot) {
    const TWaitingState& w = WaitingState();
    // A process older than the install cannot be its child, whatever its parent id says. Reported
    // limits the log line to once per id.
    if (e.startTime < w.InstallStartTime) {
        if (t.Reported.insert(e.id).second)
            XLog::Info("Ignore because started earlier " + TimeText(e.startTime) + " vs " +
                       TimeText(w.InstallStartTime));
        return false;
    }
    return CheckParent(e, snapshot);
}

bool StartFailed(const char* what, const std::string& path) {
    // The code is read first and set back after logging, so the caller sees the failed start's
    // code; the result is always false.
    uint32_t code = platform::GetLastError();
    XLog::Info(std::string(what) + platform::SystemErrorMessage(code) + " (" + std::to_string(code) + ")" +
               " for " + path);
    platform::SetLastError(code);
    return false;
}

} // namespace

std::string QuotedPath(const std::string& path) {
    // An empty path, or one holding a quote or a control character, gives an empty result, which
    // callers treat as an invalid name.
    if (path.empty() || std::any_of(path.begin(), path.end(),
                                    [](char c) { return c == '"' || static_cast<unsigned char>(c) < 0x20; }))
        return {};
    // Backslashes before the closing quote would escape it.
    size_t trailing = path.size() - path.find_last_not_of('\\') - 1;
    return "\"" + path + std::string(trailing, '\\') + "\"";
}

bool CheckParent(const platform::ProcessEntry& entry, const std::vector<platform::ProcessEntry>& snapshot) {
    TWaitingState& w = WaitingState();
    // If a parent's start time was recorded but the snapshot shows a different one, the id now
    // belongs to another process, so the entry is rejected. An unrecorded parent, or one absent
    // from the snapshot, does not block adoption.
    auto recorded = w.ProcessStartTimes.find(entry.parentId);
    if (recorded != w.ProcessStartTimes.end()) {
        base::TDateTime current = 0;
        for (const platform::ProcessEntry& p : snapshot)
            if (p.id == entry.parentId)
                current = p.startTime;
        if (current != 0 && current != recorded->second) {
            XLog::Info("Wrong start time", TimeText(current) + " vs " + TimeText(recorded->second));
            return false;
        }
    }
    // Recording the entry's own start time lets its children be checked the same way later.
    w.ProcessStartTimes[entry.id] = entry.startTime;
    return true;
}

// Works from a single snapshot. Returns true only when the parent or folder rule adopted
// something; an installer host starts another pass without setting the result. An empty snapshot
// is logged as failure.
bool CollectChildren(TChildTracking& t) {
    std::vector<platform::ProcessEntry> snapshot = platform::ListProcesses();
    if (snapshot.empty()) {
        XLog::Error("CollectChildren", "CreateToolhelp32Snapshot fail", {}, platform::GetLastError());
        return false;
    }
    TWaitingState& w = WaitingState();
    bool adopted = false;
    // An adoption can make earlier entries children of a tracked process: walk again until none comes.
    for (bool again = true; again;) {
        again = false;
        std::unordered_set<uint32_t> tracked(t.Tracked.begin(), t.Tracked.end());
        for (const platform::ProcessEntry& e : snapshot) {
            if (w.ForceStopWaiting) {
                XLog::Info("CollectChildren: ForceStopWaiting");
                return adopted;
            }
            if (e.id < 10)
                continue;
            std::string name = Lower(e.exeName);
            bool isTracked = tracked.count(e.id) > 0;
            // Parent rule.
            if (tracked.count(e.parentId) || (!t.ExtraProcessName.empty() && name == t.ExtraProcessName)) {
                if (isTracked || IsBrowserOrShell(name))
                    continue;
                if (t.Reported.insert(e.id).second)
                    XLog::Info("Found " + name + " " + std::to_string(e.id) + " from " +
                               std::to_string(e.parentId));
                if (!Adoptable(t, e, snapshot))
                    continue;
                Track(t, e);
                // Only direct children of the main process add son folders. Each folder is kept
                // once, and later prefix tests bring in processes in its subfolders too.
                if (e.parentId == t.MainProcessId) {
                    std::string folder = LowerFolderOf(e.imagePath);
                    if (!folder.empty() && !UnderWindowsFolder(folder) &&
                        std::find(t.SonFolders.begin(), t.SonFolders.end(), folder) == t.SonFolders.end()) {
                        t.SonFolders.push_back(folder);
                        XLog::Info("It is a son: " + folder);
                    }
                }
                adopted = again = true;
                // Each adoption adds a new id, so the passes end once a whole pass adopts nothing.
                break;
            }
            // Folder rule.
            if (!t.SonFolders.empty() && !t.Seen.count(e.id)) {
                // Seen lasts across calls, so each id faces the folder rule only once, even after
                // a rejection.
                t.Seen.insert(e.id);
                std::string folder = LowerFolderOf(e.imagePath);
                if (isTracked || folder.empty() || UnderWindowsFolder(folder))
                    continue;
                bool inSon = std::any_of(t.SonFolders.begin(), t.SonFolders.end(),
                                         [&](const std::string& son) { return folder.rfind(son, 0) == 0; });
                if (!inSon)
                    continue;
                XLog::Info("Ext found " + name + " " + std::to_string(e.id) + " from " +
                           std::to_string(e.parentId));
                if (!Adoptable(t, e, snapshot))
                    continue;
                Track(t, e);
                adopted = again = true;
                break;
            }
            // Installer hosts, whoever started them.
            if (!isTracked && IsInstallerHost(name) && !(e.startTime < w.InstallStartTime)) {
                if (t.Reported.insert(e.id).second)
                    XLog::Info("Found " + name + " " + std::to_string(e.id));
                if (CheckParent(e, snapshot)) {
                    Track(t, e);
                    again = true;
                    break;
                }
            }
        }
    }
    return adopted;
}

// Windows-folder processes other than msiexec.exe count as windowless. A window counts only if it
// is visible, at least 100 by 100, on a monitor, and not both transparent and topmost.
bool IsThereVisibleWindows(const platform::ProcessEntry& process) {
    std::string path = XFile::ExpandRawPath(process.imagePath);
    if (UnderWindowsFolder(Lower(platform::ExtractFilePath(path))) &&
        Lower(platform::ExtractFileName(path)) != "msiexec.exe") {
        XLog::Info("System process: Path=" + path, std::to_string(process.id));
        return false;
    }
    const std::string pid = std::to_string(process.id);
    for (const platform::WindowInfo& win : platform::EnumWindows()) {
        if (win.processId != process.id || !win.visible)
            continue;
        bool transparent = (win.exStyle & platform::WS_EX_TRANSPARENT) != 0;
        if (transparent && (win.exStyle & platform::WS_EX_TOPMOST)) {
            XLog::Info("Transparent topmost window", pid);
            continue;
        }
        const platform::Rect& r = win.rect;
        if (r.Width() < 100 || r.Height() < 100) {
            XLog::Info("Small window: PID=" + pid + " " + std::to_string(r.Width()) + "x" +
                       std::to_string(r.Height()));
            continue;
        }
        if (!platform::IsRectOnMonitor(r)) {
            XLog::Info("No monitor assigned: PID=" + pid + " " + std::to_string(r.left) + "," +
                       std::to_string(r.top));
            continue;
        }
        if (transparent)
            XLog::Info("Transparent", pid);
        // The caption is the installer's own text: cut it for the log.
        XLog::Info("Found window, Handle=" + std::to_string(win.hwnd) +
                   " Caption=" + win.caption.substr(0, 100) + " PID=" + pid + " " +
                   std::to_string(r.Width()) + "x" + std::to_string(r.Height()) + " at " +
                   std::to_string(r.left) + "," + std::to_string(r.top));
        return true;
    }
    return false;
}

bool IsThereAnyRunningProcess(const TChildTracking& t, uint64_t& lastVisibleTick) {
    // Returns whether any tracked id is still listed. The scan stops at the first process with a
    // counting window and sets lastVisibleTick to now; otherwise the value is left as it was, so
    // callers may pass 0 and test it afterwards.
    std::unordered_set<uint32_t> tracked(t.Tracked.begin(), t.Tracked.end());
    bool any = false, loggedInvisible = false;
    for (const platform::ProcessEntry& e : platform::ListProcesses()) {
        if (e.id < 10 || !tracked.count(e.id))
            continue;
        any = true;
        if (IsThereVisibleWindows(e)) {
            lastVisibleTick = platform::GetTickCount64();
            break;
        }
        if (!loggedInvisible) {
            XLog::Info("Still invisible working: " + e.exeName + " " + std::to_string(e.id));
            loggedInvisible = true;
        }
    }
    return any;
}

void WaitForChildProcessesEx(TChildTracking& t, bool stopWhenInvisible) {
    TWaitingState& w = WaitingState();
    const uint64_t start = platform::GetTickCount64();
    // Starting lastVisible at the call makes the 30 s limit count from here when no window ever
    // appears.
    uint64_t lastVisible = start;
    std::optional<uint64_t> noneSince;
    while (!w.ForceStopWaiting) {
        bool running = IsThereAnyRunningProcess(t, lastVisible);
        uint64_t now = platform::GetTickCount64();
        if (running) {
            noneSince.reset();
        } else {
            // Any running process clears noneSince, so the 10 s must pass without a break.
            if (!noneSince)
                noneSince = now;
            if (now - *noneSince >= kNoChildrenMs) {
                XLog::Info("WaitForChildProcessesEx: All child processes stopped");
                return;
            }
        }
        if (stopWhenInvisible && now - lastVisible > kNoWindowsMs) {
            XLog::Info("WaitForChildProcessesEx: No visible windows for 30 seconds", "So break waiting");
            return;
        }
        if (InstallCallbackCancelled(isInstalling)) {
            XLog::Info("WaitForChildProcessesEx: Cancelled");
            return;
        }
        if (now - start > kChildrenTimeoutMs) {
            RefreshProcessListLog();
            XLog::Info("WaitForChildProcessesEx: Timeout");
            return;
        }
        // Collecting after each sleep adds processes the children start during this wait.
        platform::Sleep(kTurnMs);
        CollectChildren(t);
    }
    XLog::Info("WaitForChildProcessesEx: ForceStopWaiting");
}

bool WaitForProcess(platform::Process* process, uint32_t processId, bool stopWhenInvisible,
                    bool& mainProcessClosed, bool followChildren, const std::string& mainFolder,
                    const std::string& extraProcessName) {
    TWaitingState& w = WaitingState();
    XLog::Info("WaitForProcess: begin " + std::to_string(processId));
    // A missing handle or id is only logged. The loop then just sleeps its turns and ends by
    // limit, cancellation, invisibility, force stop or program end.
    if (!process || !process->IsValid())
        XLog::Error("WaitForProcess", "Process handle = 0");
    if (processId == 0)
        XLog::Error("WaitForProcess", "ProcessId = 0");

    TChildTracking t;
    t.MainProcessId = processId;
    t.ExtraProcessName = Lower(extraProcessName);
    if (processId != 0) {
        t.Tracked.push_back(processId);
        // The main process's id may be handed out again after it ended: its children are judged by it.
        platform::ProcessEntry self;
        if (platform::GetProcessEntry(processId, self))
            w.ProcessStartTimes[processId] = self.startTime;
    }
    if (!mainFolder.empty())
        t.SonFolders.push_back(Lower(platform::IncludeTrailingBackslash(mainFolder)));

    uint32_t waitResult = platform::WAIT_FAILED;
    bool ended = false;
    int invisibleChecks = 0;
    for (int j = 1; j <= kMaxTurns; ++j) {
        if (process && process->IsValid()) {
            // Once the main process has ended, this returns at once, so the remaining turns run
            // back to back.
            waitResult = WaitOnClock(*process, kTurnMs);
        } else {
            platform::Sleep(kTurnMs);
            waitResult = platform::WAIT_FAILED;
        }
        ended = waitResult == platform::WAIT_OBJECT_0;
        if (w.ForceStopWaiting) {
            XLog::Info("WaitForProcess: ForceStopWaiting");
            break;
        }
        // An ended main process stops the loop only after turn 20 with followChildren (turn 2
        // without). The turns in between keep collecting the children it started just before it
        // ended.
        if (ended && j > (followChildren ? 20 : 2)) {
            XLog::Info("Closed main process: " + std::to_string(processId));
            break;
        }
        // Cancellation returns false at once, which skips the child wait and the final
        // process-list log.
        if (InstallCallbackCancelled(isInstalling)) {
            XLog::Info("WaitForProcess: Cancelled");
            mainProcessClosed = ended;
            return false;
        }
        if (followChildren)
            CollectChildren(t);
        // Visibility is checked only while the main process still runs; a turn with a visible
        // window resets the count.
        if (!ended && stopWhenInvisible && j > kInvisibleFromTurn) {
            uint64_t visibleTick = 0;
            IsThereAnyRunningProcess(t, visibleTick);
            if (visibleTick != 0) {
                invisibleChecks = 0;
                XLog::Info("There are visible windows: " + std::to_string(processId));
            } else if (++invisibleChecks > kMaxInvisibleChecks) {
                XLog::Info("WaitForProcess: No visible windows");
                break;
            }
        }
        if (TMainThread::Terminating()) {
            XLog::Info("WaitForProcess: Program terminated");
            break;
        }
    }
    if (!ended) {
        // Here WAIT_TIMEOUT means the turns ran out, or the loop broke on invisibility or program
        // end; under a force stop it is not logged.
        if (waitResult == platform::WAIT_TIMEOUT) {
            if (!w.ForceStopWaiting)
                XLog::Error("WaitForProcess", "WaitForSingleObject fail", "WAIT_TIMEOUT");
        } else {
            XLog::Error("WaitForProcess", "WaitForSingleObject fail: " + std::to_string(waitResult));
        }
    }
    mainProcessClosed = ended;
    // Children are waited for only after the main process was seen to end, and the result reports
    // only that end.
    if (ended && followChildren && !t.Tracked.empty())
        WaitForChildProcessesEx(t, stopWhenInvisible);
    RefreshProcessListLog();
    return ended;
}

namespace {

bool UnderWindowsFolderPath(const std::string& path) {
    return UnderWindowsFolder(Lower(platform::ExtractFilePath(XFile::ExpandRawPath(path))));
}

} // namespace

bool CreateProcessAndWait(const std::string& path, const std::string& params, bool stopWhenInvisible,
                          bool& mainProcessClosed, bool followChildren, const std::string& mainFolder,
                          const std::string& extraProcessName) {
    XLog::Info("CreateProcessAndWait: begin: Path=" + path + ", Param=" + params);
    std::string quoted = QuotedPath(path);
    if (quoted.empty()) {
        platform::SetLastError(platform::ERROR_INVALID_NAME);
        return StartFailed("CreateProcessAndWait: CreateProcess fail: ", path);
    }
    platform::StartInfo si;
    si.application = path;
    // The quoted path comes first in the command line, as argument zero, and the working folder is
    // the program's own.
    si.commandLine = params.empty() ? quoted : quoted + " " + params;
    si.currentDirectory = platform::ExtractFilePath(path);
    si.creationFlags = platform::HIGH_PRIORITY_CLASS | platform::DETACHED_PROCESS;
    // A 32-bit process on 64-bit Windows is redirected away from System32, so redirection is
    // turned off for programs under the Windows folder.
    si.disableWow64Redirection = platform::IsWow64Process() && UnderWindowsFolderPath(path);
    platform::Process process;
    if (!platform::Process::Start(si, process))
        return StartFailed("CreateProcessAndWait: CreateProcess fail: ", path);
    WaitForProcess(&process, process.Id(), stopWhenInvisible, mainProcessClosed, followChildren, mainFolder,
                   extraProcessName);
    // True means only that the process started; whether it ended comes back in mainProcessClosed.
    platform::SetLastError(platform::ERROR_SUCCESS);
    return true;
}

bool ShellExecuteAndWait(const std::string& path, const std::string& params, bool stopWhenInvisible,
                         bool& mainProcessClosed, bool followChildren, const std::string& mainFolder,
                         const std::string& extraProcessName) {
    XLog::Info("ShellExecuteAndWait: begin: Path=" + path + ", Param=" + params);
    // QuotedPath is used only to validate, because ShellExecuteEx takes the path and the
    // parameters separately.
    if (QuotedPath(path).empty()) {
        platform::SetLastError(platform::ERROR_INVALID_NAME);
        return StartFailed("ShellExecuteAndWait: ShellExecuteEx fail: ", path);
    }
    platform::ShellExecuteInfo info;
    info.file = path;
    info.parameters = params;
    info.directory = platform::ExtractFilePath(path);
    platform::Process process;
    bool started;
    {
        // The redirection guard exists only for a 32-bit process starting something under the
        // Windows folder, and only within this block.
        std::optional<ScopedWow64Redirection> off;
        if (platform::IsWow64Process() && UnderWindowsFolderPath(path))
            off.emplace();
        started = platform::ShellExecuteEx(info, process);
    }
    if (!started)
        return StartFailed("ShellExecuteAndWait: ShellExecuteEx fail: ", path);
    // With no handle there is nothing to wait for, so success is returned and mainProcessClosed
    // keeps the caller's value.
    if (!process.IsValid()) {
        XLog::Info("ShellExecuteAndWait: lpExecInfo.hProcess = 0: " + path);
        return true;
    }
    WaitForProcess(&process, process.Id(), stopWhenInvisible, mainProcessClosed, followChildren, mainFolder,
                   extraProcessName);
    platform::SetLastError(platform::ERROR_SUCCESS);
    return true;
}

bool IsPathInsideFolder(const std::string& path, const std::string& folder) {
    std::string file, resolvedFolder;
    // Both paths are resolved to their final form first, so a link is judged by where it leads; if
    // either cannot be resolved, the result is false.
    if (!platform::GetFinalPathName(path, file) || !platform::GetFinalPathName(folder, resolvedFolder))
        return false;
    std::string prefix = Lower(platform::IncludeTrailingBackslash(resolvedFolder));
    // The prefix ends in a backslash and the file must be longer, so the folder itself is not
    // inside, and neither is C:\pkg2\a.exe for C:\pkg.
    return Lower(file).compare(0, prefix.size(), prefix) == 0 && file.size() > prefix.size();
}

namespace {

bool ReadmeAsksOverwrite(const std::string& fileName) {
    std::string readme = platform::CombinePath(platform::ExtractFilePath(fileName), "readme.txt");
    std::string text;
    constexpr size_t kMaxReadme = 1 << 20;
    // A readme over 1 MiB, or one that cannot be read, gives false; the search is case-sensitive.
    if (platform::GetFileSize(readme) > static_cast<int64_t>(kMaxReadme) ||
        !platform::ReadFileBytes(readme, text))
        return false;
    return text.find("-OVERWRITE") != std::string::npos;
}

} // namespace

bool InstallExeOrMsiDriver(const std::string& fileName, const std::string& packageFolder, TDevice* device,
                           bool& mainProcessClosed, int32_t& elapsedMs) {
    XLog::Info("InstallExeOrMsiDriver: begin: FName=" + fileName);
    elapsedMs = 0;
    if (!platform::FileExists(fileName)) {
        XLog::Info("InstallExeOrMsiDriver: File not found: " + fileName);
        return false;
    }
    if (!packageFolder.empty() && !IsPathInsideFolder(fileName, packageFolder)) {
        XLog::Error("InstallExeOrMsiDriver", "Installer outside the package folder", fileName);
        return false;
    }
    const uint64_t start = platform::GetTickCount64();
    // Preset to true, so a start that fails before any wait reports the main process as closed.
    mainProcessClosed = true;

    std::string extra;
    // For AMD, ATI or Radeon devices, installmanagerapp.exe is also tracked by name, wherever it
    // was started from.
    if (device && (base::EqualsNoCase(device->Vendor, "AMD") || base::EqualsNoCase(device->Vendor, "ATI") ||
                   device->Name.find(" Radeon ") != std::string::npos ||
                   device->FileDescription.find(" Radeon ") != std::string::npos))
        extra = "installmanagerapp.exe";

    std::string path = fileName, params;
    bool started;
    if (base::EqualsNoCase(platform::ExtractFileExt(fileName), ".msi")) {
        std::string quoted = QuotedPath(fileName);
        if (quoted.empty()) {
            XLog::Error("InstallExeOrMsiDriver", "Bad installer path", fileName);
            return false;
        }
        // A package runs as msiexec.exe /i from the system directory, so the fallback below starts
        // msiexec as well.
        path = platform::CombinePath(platform::GetSystemDirectory(), "msiexec.exe");
        params = " /i " + quoted;
        started = CreateProcessAndWait(path, params, true, mainProcessClosed, true, packageFolder, {});
    } else {
        if (!base::EqualsNoCase(platform::ExtractFileName(fileName), "autorun.exe") &&
            ReadmeAsksOverwrite(fileName))
            params = "-overall -overwrite";
        started = CreateProcessAndWait(fileName, params, true, mainProcessClosed, true, packageFolder, extra);
    }
    if (device)
        device->IsTriedInstall = true;
    // The shell route is tried only when the direct start failed and no force stop came;
    // mainProcessClosed is reset to true first.
    if (!started && !WaitingState().ForceStopWaiting) {
        XLog::Info("InstallExeOrMsiDriver: CreateProcessAndWait failed");
        mainProcessClosed = true;
        started = ShellExecuteAndWait(path, params, true, mainProcessClosed, true, packageFolder, extra);
        if (!started)
            XLog::Info("InstallExeOrMsiDriver: ShellExecuteAndWait failed");
    }
    // The elapsed time covers both attempts and is capped at INT32_MAX ms.
    elapsedMs = static_cast<int32_t>(std::min<uint64_t>(platform::GetTickCount64() - start, INT32_MAX));
    return started;
}

uint32_t UnzipCallback(bool isTotal, int64_t value) {
    TWaitingState& w = WaitingState();
    uint32_t result = 0;
    // A cancelled install returns E_ABORT, but the progress below is still updated and reported.
    if (w.InstallCancelled) {
        XLog::Info("CoreInstall.UnzipCallback: Cancelled");
        result = E_ABORT;
    }
    if (isTotal) {
        w.UnzipTotal = value;
        w.UnzipReported = 0;
        InstallCallbackCancelled(isExtracting, 0, value);
    } else if (w.UnzipTotal > 0 && (value - w.UnzipReported) * 100 / w.UnzipTotal != 0) {
        w.UnzipReported = value;
        InstallCallbackCancelled(isExtracting, value, w.UnzipTotal);
    }
    return result;
}

} // namespace install
