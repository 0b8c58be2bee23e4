/*
 * Runs one driver package installation from start to finish. InstallDriver starts a detached
 * thread whose TInstallThread::Execute calls InstallDriverLL, which builds a TRun and passes it
 * through RunPipeline: preparation, gates, then either extraction or a direct exe/msi run,
 * per-device installers, settling and verification. A full or short finalisation follows; it
 * writes the status file, saves and uploads the report and sends one final status. Process-wide
 * TPipelineState holds the interface flags, the count of running threads that WaitForInstallThread
 * waits on, the nesting count of the machine-wide install mutex, and the setup log level saved
 * while UpdateSetupApiLogLevel keeps it raised.
 */
#include "install/Pipeline.h"

#include "base/DateTime.h"
#include "base/Text.h"
#include "core/Archive.h"
#include "core/CoreInit.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "devices/CoreDevicesHelpers.h"
#include "install/CoreInstallHelper.h"
#include "install/Dependencies.h"
#include "install/DriverFiles.h"
#include "install/InfInstaller.h"
#include "install/RestorePoint.h"
#include "install/Runners.h"
#include "install/Snapshot.h"
#include "install/StatusFiles.h"
#include "install/repair/WindowsRepair.h"
#include "net/DriverQuery.h"
#include "net/InstallReports.h"
#include "net/Statistics.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Services.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace install {

namespace {

constexpr std::string_view kCtx = "InstallDriverLL";
constexpr std::string_view kInfChoiceFile = "D6E4AAC0170B00B249216C4B63823653C6931494.ini";
constexpr std::string_view kSetupKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup";
// Written to the Setup key's LogLevel while raised; LogMask gets all 32 bits set at the same time.
constexpr int32_t kRaisedLogLevel = 0x7070;
// Settings values that keep the setup log level in force before it was raised, until it is restored.
constexpr std::string_view kSavedFlag = "SetupLogLevelSaved";
constexpr std::string_view kSavedLevel = "SetupLogLevel";
constexpr std::string_view kSavedMask = "SetupLogMask";
// Extracted packages larger than this are refused whatever the disk holds.
constexpr uint64_t kMaxUnpackedBytes = 64ull << 30;

// Process-wide state of the pipeline: the interface thread's flags, the running install threads and the
// saved setup log level.
struct TPipelineState {
    // True from InstallDriver's start until a final status passes InternalCallback or the thread
    // ends; an InstallDriver call made while it is true is dropped.
    std::atomic<bool> inProgress{false};
    // Latched by InternalCallback on isSuccessNeedRestart or isCheckAfterRestart;
    // ResetPipelineForTesting clears it.
    std::atomic<bool> restartNeeded{false};
    std::atomic<bool> restorePoints{true};
    TPipelineTimings timings;

    std::mutex mutex;
    std::condition_variable threadsDone;
    // Incremented by InstallDriver before the thread starts and decremented when it ends, or when
    // starting it throws; WaitForInstallThread waits under mutex for it to reach zero.
    int runningThreads = 0;

    std::mutex logLevelMutex;
    // Whether this process raised the setup log level; savedLogLevel and savedLogMask hold what
    // goes back, where -1 means the value was absent and is deleted on restore.
    bool logLevelRaised = false;
    int64_t savedLogLevel = -1, savedLogMask = -1;

    // Called by ForceFinishInstall on each poll, so the caller's messages keep flowing while it
    // waits.
    std::function<void()> messagePump;

    // The machine-wide install-in-progress mutex, held while any installation of this process runs.
    std::mutex installingMutex;
    // Nesting depth: Execute and InstallDriverLL each take a scope, so a threaded run holds depth
    // 2. The named mutex is created when the depth goes from 0 to 1 and released when it goes from
    // 1 to 0.
    int installing = 0;
    std::unique_ptr<platform::NamedMutex> installingHandle;
};

TPipelineState& State() {
    static TPipelineState state;
    return state;
}

// Holds the install-in-progress mutex for its lifetime; nests within the process.
class TInstallingScope {
public:
    TInstallingScope() {
        TPipelineState& s = State();
        std::lock_guard<std::mutex> lock(s.installingMutex);
        // Only the first scope creates the named mutex; whether it already existed is not acted
        // on.
        if (s.installing++ == 0) {
            bool existed = false;
            s.installingHandle = platform::NamedMutex::Create(std::string(kMutexInstalling), existed);
        }
    }
    ~TInstallingScope() {
        TPipelineState& s = State();
        std::lock_guard<std::mutex> lock(s.installingMutex);
        if (--s.installing == 0)
            s.installingHandle.reset();
    }
    TInstallingScope(const TInstallingScope&) = delete;
    TInstallingScope& operator=(const TInstallingScope&) = delete;
};

void SetForceStop(bool stop) {
    // Both the waiting state's flag and the network layer's are set, so wait loops on either side
    // stop.
    WaitingState().ForceStopWaiting = stop;
    net::SetForceStopWaiting(stop);
}

bool AtLeastWindows(uint32_t major, uint32_t minor) {
    // Example: 6.1 passes AtLeastWindows(6, 1), and so do 6.2 and 10.0; 6.0 does not.
    return OsMajor() > major || (OsMajor() == major && OsMinor() >= minor);
}

const char* Bit(bool value) {
    return value ? "1" : "0";
}

// The marker file turns off install records and the setup log level change, and turns on debug
// rollbacks.
bool DeveloperMachine() {
    return platform::FileExists(std::string(kDeveloperMarkerFile));
}

std::string LowerExt(const std::string& path) {
    // Lowercased so that ".INF" and ".inf" compare equal.
    return base::ToLower(platform::ExtractFileExt(path));
}

// One run of the pipeline: the local flags whose names its log lines carry.
struct TRun {
    std::string name;     // package file name
    std::string fullPath; // the package file
    std::string extractFolder;
    bool isBackupRestore = false;
    TInstallDriverCallback callback;

    TDeviceList devices;
    TCollectResult collected;
    TLogPositions positions;
    // Maps an installer key (the lowercased path, plus the hardware ID for full-HID INFs) to the
    // first device that ran it; later devices with the same key copy that device's outcome.
    std::map<std::string, TDevice*> installers;

    bool result = false;
    // Stays kIssueNone until a step classifies the run; values from isCancelled to
    // isNoFreeDiskSize send the run to short finalisation.
    int issue = kIssueNone;
    // Stays true only while every exe/msi setup reported its main process closed.
    bool mainProcessClosed = true;
    int32_t setupTime = 0;
    bool isInfInstaller = false;
    bool rebootRequiredError = false;
    bool needRestart = false;
    bool exePackage = false;
    bool finalSent = false;
    // Tick at which per-device installation began; SettleAndCleanUp sleeps out whatever is left of
    // SettleMs from here.
    uint64_t installersStartTick = 0;

    bool Cancelled() const { return WaitingState().InstallCancelled; }
};

bool Ask(TRun& run, TInstallStatus status, int64_t current = 0, int64_t total = 0) {
    // Also true when a cancel was latched earlier, so a cancel given at any status is honoured at
    // every later check.
    return InstallCallbackCancelled(status, current, total) || run.Cancelled();
}

// Exactly one final status per run: the exception path must not send a second one.
void SendFinal(TRun& run, TInstallStatus status, int64_t current, int64_t total) {
    if (run.finalSent)
        return;
    // Set even when there is no callback, so the exception path in InstallDriverLL also sends
    // nothing.
    run.finalSent = true;
    if (!run.callback)
        return;
    bool cancel = false;
    run.callback(status, current, total, cancel);
}

// Looks only at devices that are not installed, in list order; the first InstallError in a known
// group decides. Error 2 counts as a security issue only when the archive was found broken
// (IsMissingExtract). Unknown codes are passed over, and when nothing matches the result is
// isFailed.
int ClassifyIssue(const TDeviceList& devices) {
    for (const auto& dp : devices) {
        const TDevice& d = *dp;
        if (d.IsInstalled)
            continue;
        switch (d.InstallError) {
        case 5:
        case 0xE0000248:
            return isSecurityIssue;
        case 2:
            if (devices.IsMissingExtract)
                return isSecurityIssue;
            break;
        case 1459:
        case 1009:
        case 1460:
        case 32:
        case 0xE0000246:
        case 1726:
        case 1450:
        case 8:
            return isWindowsIssues;
        case 480:
        case 481:
        case 482:
        case 1618:
        case 1723:
            return isRebootRequiredError;
        case 112:
            return isNoFreeDiskSize;
        case 1223:
            return isCancelled;
        default:
            break;
        }
    }
    return isFailed;
}

// The status file and the restart marker go by the base name, as the scan and the check after a reboot
// find them (the same name for the server's package names, which have no "_").
std::string StatusFilePath(const TRun& run) {
    return PackageFilePath(PackageBaseName(run.name), ".status");
}

// The key of an attempt: the program's date format, which reads the same in every locale.
std::string AttemptKey() {
    // Trimmed so that padding in the formatted date does not end up in the key.
    return base::Trim(FormatProgramDateTime(false, platform::Now()));
}

// Adds one Attempts entry, keyed by the current time, to the package's status file; failText is
// what gets logged when the file cannot be opened.
void AddAttempt(const TRun& run, const std::string& text, std::string_view failText) {
    const std::string path = StatusFilePath(run);
    std::unique_ptr<base::IniFile> status;
    if (path.empty() || !TryOpenIniFile(status, path) || !status) {
        XLog::Error(kCtx, failText, path, platform::GetLastError());
        return;
    }
    status->WriteString("Attempts", AttemptKey(), text);
    if (!TryUpdateIniFile(*status))
        XLog::Error(kCtx, "TryUpdateIniFile failed", path, platform::GetLastError());
}

// ---- A: preparation ----

void Prepare(TRun& run, const std::string& packageFileName) {
    // A name with a backslash is taken as a full path; a bare name such as "pkg.zip" is looked for
    // in the download folder.
    if (packageFileName.find('\\') != std::string::npos) {
        run.fullPath = packageFileName;
        run.name = platform::ExtractFileName(packageFileName);
    } else {
        run.fullPath = Folders().Download + packageFileName;
        run.name = packageFileName;
    }
    // The reset comes before the callback is stored, because ResetWaitingState clears
    // InstallCallback.
    ResetWaitingState(platform::Now());
    SetForceStop(false);
    WaitingState().InstallCallback = run.callback;
    StartLogger(Folders().Work);
    StartCapture();
    const std::string stamp = DateTimeToStr(platform::Now());
    XLog::Info("+================= " + stamp + " ==================+");
    XLog::Info("begin: " + run.name);
    if (!net::IsSupportedOS())
        XLog::Info("Unsuported OS");
    // A backup restore never becomes the last installed package.
    if (!run.isBackupRestore)
        SetLastInstalledPackage(PackageBaseName(run.name));

    // Taken before the Windows checks and device collection below; every LogRequest carries these
    // positions.
    run.positions = MarkLogPositions();
    CheckVsRedis();
    CheckAndFixWindows();
    // Also fills collected (IsNewSystem, IsNetwork, the connected and changed flags) that later
    // steps and the report read.
    run.devices = CollectDevices(PackageBaseName(run.name), run.isBackupRestore, run.collected);
}

// ---- B: gates ----

bool Gates(TRun& run) {
    // The first check that fails sets the issue. The issues set here (isRebootRequiredError,
    // isSecurityIssue, isUnexpectedError) all fall in the short-finalisation range; a package file
    // that has gone missing counts as a security issue.
    if (RestartRequiredAnyway()) {
        XLog::Info("RestartRequiredAnyway");
        run.issue = isRebootRequiredError;
    } else if (!platform::FileExists(run.fullPath)) {
        XLog::Info("file not found 2: " + run.fullPath);
        run.issue = isSecurityIssue;
    } else if (run.devices.Empty()) {
        XLog::Info("no devices found: " + run.name);
        run.issue = isUnexpectedError;
    } else {
        return true;
    }
    return false;
}

// What every save of the report takes from the run (stage 0 at the start, 1 at the end).
TInstallLogRequest LogRequest(TRun& run, int stage) {
    TInstallLogRequest r;
    r.Stage = stage;
    r.PackageFileName = run.name;
    r.Devices = &run.devices;
    r.InstallIssue = static_cast<uint8_t>(run.issue);
    r.IsBackupRestore = run.isBackupRestore;
    r.IsNewSystem = run.collected.IsNewSystem;
    r.Positions = run.positions;
    // A copy of the process list as it stands when the request is built.
    r.ProcessListLog = WaitingState().ProcessListLog;
    return r;
}

void SaveLogsStage0(TRun& run) {
    TInstallLogRequest r = LogRequest(run, 0);
    // Stage 0 is always marked acceptable; only the final save decides.
    r.AcceptableInstallation = true;
    SaveInstallLogs(r);
}

// ---- C: extraction ----

// A fresh extraction folder; false when the installation must end (issue set, or cancelled).
bool Extract(TRun& run) {
    // Reports 0 of 100 before unpacking and 100 of 100 after it; the byte progress goes through
    // UnzipCallback.
    if (Ask(run, isExtracting, 0, 100)) {
        XLog::Info("isExtracting: Cancelled");
        return false;
    }
    const std::string ext = platform::ExtractFileExt(run.fullPath);
    // The folder is the package path without its extension: C:\D\pkg.zip gives C:\D\pkg.
    run.extractFolder = run.fullPath.substr(0, run.fullPath.size() - ext.size());
    if (platform::DirectoryExists(run.extractFolder) && !DeleteFolder(run.extractFolder)) {
        const uint32_t error = platform::GetLastError();
        XLog::Info("DeleteFolder fail Path=" + run.extractFolder +
                   " Error: " + platform::SystemErrorMessage(error));
        // When an old folder cannot be deleted, new names made of the stem and the tick count are
        // tried, at most 1000 of them; for example, tick 5000 tries stem5000, then stem5001, and
        // so on.
        const std::string stem =
            run.fullPath.substr(0, run.fullPath.size() >= 4 ? run.fullPath.size() - 4 : 0);
        const uint64_t tick = platform::GetTickCount64();
        for (uint64_t n = 0; n < 1000 && platform::DirectoryExists(run.extractFolder); ++n)
            run.extractFolder = stem + std::to_string(tick + n);
    }

    uint64_t freeBytes = 0;
    const bool freeKnown = platform::GetDiskFreeSpace(platform::ExtractFilePath(run.fullPath), freeBytes);
    // What does not fit on the drive fails as a full disk would, before anything is written.
    const uint64_t maxUnpacked = freeKnown ? std::min(freeBytes, kMaxUnpackedBytes) : kMaxUnpackedBytes;
    bool totalSent = false;
    const bool ok = UnZipFile(
        run.fullPath, run.extractFolder,
        [&](uint64_t done, uint64_t total, bool& cancel) {
            // The total goes out once, on the first progress call; after that each call reports
            // the bytes done. An E_ABORT answer from UnzipCallback cancels the unpacking.
            if (!totalSent) {
                totalSent = true;
                if (UnzipCallback(true, static_cast<int64_t>(total)) == E_ABORT)
                    cancel = true;
            }
            if (UnzipCallback(false, static_cast<int64_t>(done)) == E_ABORT)
                cancel = true;
        },
        false, maxUnpacked);
    if (!ok) {
        // A cancelled extraction only removes its folder and sets no issue.
        if (run.Cancelled()) {
            DeleteFolder(run.extractFolder);
            return false;
        }
        const int64_t size = GetFileSize64(run.fullPath);
        // With at least three times the package size free, lack of space is ruled out: the failure
        // is unexpected and the package file is deleted. Example: a 2 GB package with 7 GB free
        // gives isUnexpectedError, while 5 GB free, or an unknown amount free, gives
        // isNoFreeDiskSize.
        if (freeKnown && size >= 0 && freeBytes >= 3 * static_cast<uint64_t>(size)) {
            XLog::Error(kCtx, "UnZipFile fail", run.fullPath + " -> " + run.extractFolder);
            run.issue = isUnexpectedError;
            // What a failed extraction left would only be in the way of the next try.
            if (platform::DirectoryExists(run.extractFolder) && !DeleteFolder(run.extractFolder))
                XLog::Error(kCtx, "DeleteFolder fail: ", run.extractFolder, platform::GetLastError());
            if (!XFile::SafeDeleteFile(run.fullPath))
                XLog::Error(kCtx, "SafeDeleteFile fail", run.fullPath, platform::GetLastError());
        } else {
            run.issue = isNoFreeDiskSize;
            if (platform::DirectoryExists(run.extractFolder) && !DeleteFolder(run.extractFolder))
                XLog::Error(kCtx, "DeleteFolder fail on no space: ", run.extractFolder,
                            platform::GetLastError());
        }
        return false;
    }
    XLog::Info("UnZipFile success");
    if (platform::DirectoryExists(
            platform::CombinePath(run.extractFolder, "InternalLogsDoNotCopyToProduction")))
        XLog::Info("Present debug folder");
    if (Ask(run, isExtracting, 100, 100)) {
        XLog::Info("isExtracting: Cancelled");
        return false;
    }
    // Program shutdown is latched as a cancel, so later checks and finalisation treat it as one.
    if (TMainThread::Terminating()) {
        XLog::Info("IsProgramTerminated");
        WaitingState().InstallCancelled = true;
        return false;
    }
    // A failure here does not stop the run; CheckVsRedis runs again.
    if (!CheckAndInstallDependencies(run.extractFolder)) {
        XLog::Info("Failed to install dependencies");
        CheckVsRedis();
    }
    return true;
}

// ---- D: per-device installation ----

// A new-system device without installer takes the package's only INF, or the one its choice file names.
void ChooseInstaller(TRun& run, TDevice& d) {
    // Fills only an empty Installer, and only for a new-system device whose extraction folder
    // exists.
    if (!d.Installer.empty() || !d.IsNewSystem || !platform::DirectoryExists(run.extractFolder))
        return;
    std::vector<std::string> infs;
    for (const platform::FindData& f :
         platform::FindFiles(platform::IncludeTrailingBackslash(run.extractFolder) + "*.inf"))
        if ((f.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0 && LowerExt(f.name) == ".inf")
            infs.push_back(f.name);
    // A single top-level .inf is used directly.
    if (infs.size() == 1) {
        d.Installer = "\\" + infs[0];
        return;
    }
    // With no INF at all the installer stays empty, and InstallDevices skips the device.
    if (infs.size() < 2)
        return;
    std::unique_ptr<base::IniFile> config;
    const std::string path = platform::CombinePath(run.extractFolder, kInfChoiceFile);
    if (!TryOpenIniFile(config, path) || !config) {
        XLog::Error(kCtx, "TryOpenIniFile InfConfig failed", path, platform::GetLastError());
        return;
    }
    // The device's own entry comes first and ForAllDevices is the fallback; with neither present
    // the device keeps no installer.
    std::string inf = config->ReadString("Inf", d.DeviceID, "");
    if (inf.empty())
        inf = config->ReadString("Inf", "ForAllDevices", "");
    if (inf.empty()) {
        XLog::Info("Nothing found in config file", d.DeviceID);
        return;
    }
    // Installers are appended to the extraction folder, so they keep a leading backslash: both
    // "a.inf" and "\a.inf" become "\a.inf".
    d.Installer = inf.front() == '\\' ? inf : "\\" + inf;
}

void InstallInf(TRun& run, TDevice& d, const std::string& infPath) {
    run.isInfInstaller = true;
    TWaitingState& w = WaitingState();
    // Once a driver-store stage has verified an update for the package, a device already updated
    // by it is counted as tried and does not run the INF again.
    if (w.DriverStoreInstallDone && IsAnyDeviceUpdated(run.devices, &d, false)) {
        d.AllowSendStatistics = true;
        d.IsTriedInstall = true;
        if (d.NeedRestart)
            run.needRestart = true;
        return;
    }
    XLog::Info("+======== InstallInfDriver=" + d.DeviceID + " ========+");
    RestoreSystemInfFiles(infPath, IsWow64());
    // A stage-0 report is saved before each INF install.
    SaveLogsStage0(run);
    bool rebootRequired = false;
    // Full-HID installs are timed and retried: once after FixServiceForInstallError handles the
    // error, then once more after a pause when the error is still 32 (sharing violation).
    if (d.FullHID) {
        if (d.HardwareIDRaw.empty())
            XLog::Info("empty HardwareIDRaw field", d.DeviceID);
        uint64_t start = platform::GetTickCount64();
        bool ok = InstallInfDriver(d.HardwareIDRaw, infPath, d, false, run.rebootRequiredError,
                                   rebootRequired, run.devices);
        if (!ok) {
            if (FixServiceForInstallError(d.InstallError))
                ok = InstallInfDriver(d.HardwareIDRaw, infPath, d, false, run.rebootRequiredError,
                                      rebootRequired, run.devices);
            if (!ok && d.InstallError == 32) {
                XLog::Info("ERROR_SHARING_VIOLATION: installing again");
                platform::Sleep(State().timings.SharingViolationRetryMs);
                start = platform::GetTickCount64();
                InstallInfDriver(d.HardwareIDRaw, infPath, d, false, run.rebootRequiredError, rebootRequired,
                                 run.devices);
            }
        }
        // Whole seconds, counted from the start of the last attempt when the sharing-violation
        // retry ran.
        d.InstallTime = static_cast<int32_t>((platform::GetTickCount64() - start) / 1000);
    } else {
        // Without a full HID, the empty ID skips the hardware-ID stage.
        InstallInfDriver("", infPath, d, false, run.rebootRequiredError, rebootRequired, run.devices);
    }
    if (rebootRequired)
        run.needRestart = true;
    XLog::Info("-======== InstallInfDriver=" + d.DeviceID + " ========-");
}

// False when cancelled.
bool InstallDevices(TRun& run) {
    // Devices are taken in list order; the cancel check happens only for devices that have an
    // installer.
    for (const auto& dp : run.devices) {
        TDevice& d = *dp;
        ChooseInstaller(run, d);
        if (d.Installer.empty()) {
            XLog::Info("empty Installer field", d.DeviceID);
            continue;
        }
        if (Ask(run, isInstalling)) {
            XLog::Info("isInstalling: Cancelled");
            return false;
        }
        // Example: two devices sharing \Setup.exe share the key "\setup.exe", so the second copies
        // the first's flags. Full-HID INF installs add the hardware ID to the key, so each such
        // device runs the INF itself.
        std::string key = base::ToLower(d.Installer);
        const bool isInf = LowerExt(d.Installer) == ".inf";
        if (isInf && d.FullHID)
            key += d.HardwareID;
        if (auto it = run.installers.find(key); it != run.installers.end()) {
            d.AllowSendStatistics = it->second->AllowSendStatistics;
            d.IsTriedInstall = it->second->IsTriedInstall;
            continue;
        }
        // Registered before the path check, so an installer that is rejected is not tried again
        // for other devices either.
        run.installers.emplace(key, &d);

        const std::string path = run.extractFolder + d.Installer;
        // The installer name comes from outside: it must name a file of this package.
        if (!IsPathInsideFolder(path, run.extractFolder)) {
            XLog::Error(kCtx, "Installer outside the package folder", d.Installer);
            continue;
        }
        if (isInf) {
            InstallInf(run, d, path);
        } else {
            bool closed = true;
            int32_t elapsed = 0;
            InstallExeOrMsiDriver(path, run.extractFolder, &d, closed, elapsed);
            // One setup whose main process stayed open is enough to clear mainProcessClosed for
            // the run.
            run.mainProcessClosed = run.mainProcessClosed && closed;
            run.setupTime += elapsed;
            d.AllowSendStatistics = true;
        }
        if (d.NeedRestart)
            run.needRestart = true;
        // The cancel latch is checked after each installer, so a cancel stops the loop before the
        // next device.
        if (run.Cancelled())
            return false;
    }
    return true;
}

// ---- E: settling and clean-up ----

void SettleAndCleanUp(TRun& run, bool settle) {
    // After a completed device loop, waits until SettleMs has passed since the installers started;
    // backup restores and interrupted loops do not wait. Example: SettleMs 30000 with installers
    // that took 12000 sleeps 18000.
    if (settle && !run.isBackupRestore) {
        const uint64_t elapsed = platform::GetTickCount64() - run.installersStartTick;
        const uint64_t settleMs = State().timings.SettleMs;
        if (elapsed < settleMs)
            platform::Sleep(static_cast<uint32_t>(settleMs - elapsed));
    }
    // On a new system the archive is verified once, when any device is still not installed; a
    // broken archive sets IsMissingExtract, which lets ClassifyIssue read error 2 as a security
    // issue.
    if (run.collected.IsNewSystem) {
        for (const auto& dp : run.devices) {
            if (dp->IsInstalled)
                continue;
            if (!VerifyArchive(run.fullPath, run.extractFolder)) {
                XLog::Info("Archive is broken");
                run.devices.IsMissingExtract = true;
            }
            break;
        }
    }
    // The extraction folder is removed whether or not the installs completed.
    if (platform::DirectoryExists(run.extractFolder) && !DeleteFolder(run.extractFolder))
        XLog::Error(kCtx, "DeleteFolder fail: ", run.extractFolder, platform::GetLastError());
}

// ---- G: verification ----

// False when cancelled.
bool Verify(TRun& run) {
    TWaitingState& w = WaitingState();
    // Up to four rounds of IsAnyDeviceUpdated. Between rounds come four pauses of RoundPauseMs,
    // each with a cancel check, and then a process-list refresh. Example: an INF run with no
    // update checks round 1, pauses, checks round 2 and stops.
    if (Ask(run, isChecking)) {
        XLog::Info("isChecking: Cancelled");
        return false;
    }
    // On an existing system the process list is captured once, before checking.
    if (!run.collected.IsNewSystem)
        RefreshProcessListLog();
    for (int round = 1; round <= 4; ++round) {
        XLog::Info("Checking: Round " + std::to_string(round));
        run.result = IsAnyDeviceUpdated(run.devices, nullptr, false);
        const bool terminated = TMainThread::Terminating();
        if (run.result || w.ForceStopWaiting || (run.isInfInstaller && round >= 2) || terminated) {
            XLog::Info(std::string("Checking break Result=") + Bit(run.result) + " ForceStopWaiting=" +
                       Bit(w.ForceStopWaiting) + " IsInfInstaller=" + Bit(run.isInfInstaller) +
                       " IsProgramTerminated=" + Bit(terminated));
            break;
        }
        if (round == 4)
            break;
        for (int pause = 1; pause <= 4 && !w.ForceStopWaiting; ++pause) {
            platform::Sleep(State().timings.RoundPauseMs);
            if (Ask(run, isChecking)) {
                XLog::Info("isChecking: Cancelled: " + std::to_string(pause));
                return false;
            }
        }
        // No refresh once Windows is shutting down.
        if (!w.ForceStopWaiting)
            RefreshProcessListLog();
    }
    return true;
}

// ---- K: full finalisation ----

void WriteInstallRecords(TRun& run) {
    // Every device with an enum key and a version gets its driver hash, the run's result, its old
    // base date and the new-system flag as pseudo-enum registry properties; they all share one
    // InstalledStatus.
    for (const auto& dp : run.devices) {
        const TDevice& d = *dp;
        if (d.EnumKey.empty()) {
            XLog::Info("empty EnumKey field", d.Name);
            continue;
        }
        if (d.Version.empty()) {
            XLog::Info("empty Version field", d.Name);
            continue;
        }
        devices::WritePseudoEnumRegistryStringProperty(d.EnumKey, "InstalledVersion", d.DriverHash);
        devices::WritePseudoEnumRegistryStringProperty(d.EnumKey, "InstalledStatus", Bit(run.result));
        devices::WritePseudoEnumRegistryStringProperty(d.EnumKey, "InstalledBaseDate", d.BaseDateOld);
        devices::WritePseudoEnumRegistryStringProperty(d.EnumKey, "InstalledNewSystem",
                                                       Bit(run.collected.IsNewSystem));
    }
}

// failedAs: how the run ended when nothing was verified, named in the attempt when no issue is set.
void WriteStatusFile(TRun& run, bool checkAfterRestart, int failedAs) {
    const std::string path = StatusFilePath(run);
    std::unique_ptr<base::IniFile> status;
    if (path.empty() || !TryOpenIniFile(status, path) || !status) {
        XLog::Error(kCtx, "TryOpenIniFile failed", path, platform::GetLastError());
        return;
    }
    // BrokenHardware is rebuilt from this run only.
    status->EraseSection("BrokenHardware");
    const std::string when = AttemptKey();
    if (run.result) {
        status->WriteString("Settings", "Status", "Installed");
        // From 6.1 on, installed devices are walked. Any installed device that was not failed both
        // before and after clears the issue and ends the walk. One failed both times that waits
        // for no restart marks broken hardware and is listed under the next index, for example "0"
        // holding its enum key.
        if (AtLeastWindows(6, 1)) {
            int index = 0;
            for (const auto& dp : run.devices) {
                const TDevice& d = *dp;
                if (!d.IsInstalled)
                    continue;
                if (!d.IsFailedInitial || !d.IsFailedCurrent) {
                    run.issue = kIssueNone;
                    break;
                }
                if (!d.NeedRestart) {
                    run.issue = isBrokenHardwareIssue;
                    status->WriteString("BrokenHardware", std::to_string(index++), d.EnumKey);
                }
            }
        }
        status->WriteString("Attempts", when, "Installed+" + InstallIssueName(run.issue));
    } else {
        status->WriteString("Settings", "Status", "Pending");
        // The pending attempt names the run's issue, or failedAs when none is set.
        status->WriteString("Attempts", when,
                            "Pending+" + InstallIssueName(run.issue != kIssueNone ? run.issue : failedAs));
    }
    // The restart check writes its flag and creates the restart marker under the package's base
    // name.
    if (checkAfterRestart) {
        status->WriteInteger("Settings", "CheckAfterRestart", 1);
        CreateRestartMarker(PackageBaseName(run.name));
    }
    // The time of this write, kept as a floating-point date-time.
    status->WriteFloat("Settings", "InstallTime", platform::Now());
    if (!TryUpdateIniFile(*status))
        XLog::Error(kCtx, "TryUpdateIniFile failed", path, platform::GetLastError());
}

bool DatesApart(const std::string& a, const std::string& b) {
    const base::TDateTime da = ParseProgramDate(a, false), db = ParseProgramDate(b, false);
    // True only when both dates parse to positive values that are at least 2 apart.
    return da > 0 && db > 0 && std::abs(da - db) >= 2;
}

// Reinstalls the device's earlier INF (FullInfPathInitial) in rollback mode, then checks that the
// device is back on it; a real rollback that fails sends a log archive, while a debug rollback
// only logs.
void Rollback(TRun& run, TDevice& d, bool debug) {
    XLog::Info(std::string(debug ? "Debug rollback the driver for " : "Rollback the driver for ") +
               d.DeviceID);
    bool rebootError = false, reboot = false;
    if (!InstallInfDriver(d.HardwareIDRaw, d.FullInfPathInitial, d, true, rebootError, reboot, run.devices)) {
        XLog::Info(debug ? "Debug rollback failed" : "Rollback InstallInfDriver failed");
        if (!debug)
            SendLogArchive("rollback_install_2.zip", false);
        return;
    }
    if (IsAnyDeviceUpdated(run.devices, &d, true)) {
        XLog::Info(std::string(debug ? "Debug rollback success for " : "Rollback success for ") + d.DeviceID);
    } else {
        XLog::Info(debug ? "Debug rollback InstallInfDriver failed" : "Rollback InstallInfDriver failed");
        if (!debug)
            SendLogArchive("rollback_changes_2.zip", false);
    }
}

void FullFinalisation(TRun& run) {
    TWaitingState& w = WaitingState();
    // Taken now: a rollback below leaves its own error on the device.
    const int classified = ClassifyIssue(run.devices);
    const bool cancelled = run.Cancelled();
    const bool forceStop = w.ForceStopWaiting;
    bool notFoundExists = false, needRestartExists = false, checkAfterRestart = false;
    // The final status when nothing is verified; also what the records name as its cause.
    int failedAs = cancelled ? isCancelled : classified;
    // A cancelled run skips the device scan, install records, status file and scan lines, and its
    // restart and not-found flags stay false.
    if (!cancelled) {
        for (const auto& dp : run.devices) {
            const TDevice& d = *dp;
            if (!d.Found)
                notFoundExists = true;
            if (d.NeedRestart && !d.IsInstalled)
                needRestartExists = true;
            if (d.IsConnectedInitial && !d.IsConnectedCurrent) {
                XLog::Info("Was disconnected: reboot", d.DeviceID);
                needRestartExists = true;
            }
        }
        // Set only when nothing was verified and one of these holds: an installer asked for a
        // restart, Windows is shutting down, a device was not found, or a device awaits a restart
        // or disconnected during the run.
        checkAfterRestart =
            !run.result && (run.needRestart || forceStop || notFoundExists || needRestartExists);
        if (checkAfterRestart)
            failedAs = isCheckAfterRestart;
        if (!run.isBackupRestore && !DeveloperMachine())
            WriteInstallRecords(run);
        for (const auto& dp : run.devices) {
            const TDevice& d = *dp;
            if (!d.IsInstalled)
                continue;
            if (d.VersionActual != d.Version)
                XLog::Info("Different versions", d.Version + " | " + d.VersionActual);
            if (DatesApart(d.Date, d.DateActual))
                XLog::Info("Different dates", d.Date + " | " + d.DateActual);
        }
        if (!run.isBackupRestore)
            WriteStatusFile(run, checkAfterRestart || notFoundExists || needRestartExists, failedAs);
        for (const auto& dp : run.devices) {
            TDevice& d = *dp;
            d.Scan.push_back("DetectedUpdate=" + d.DetectedUpdate);
            d.Scan.push_back(std::string("IsInstalled=") + Bit(d.IsInstalled));
            d.Scan.push_back(std::string("IsTriedInstall=") + Bit(d.IsTriedInstall));
        }
    }
    // Folder permissions are restored on every run that verified nothing, cancelled ones included.
    if (!run.result)
        RestoreFoldersPermissions();

    if (forceStop)
        XLog::Info("Restart of Windows detected");
    if (checkAfterRestart)
        XLog::Info("Check after reboot");
    if (cancelled)
        XLog::Error(kCtx, "Install cancelled");
    else if (run.result)
        XLog::Info("Install success+" + InstallIssueName(run.issue));
    else if (checkAfterRestart || forceStop)
        XLog::Error(kCtx, "Check after reboot");
    else
        XLog::Error(kCtx, "Install failed+" + InstallIssueName(run.issue));

    // Statistics are allowed only when every device allows them.
    bool allowSendStatistics = true;
    for (const auto& dp : run.devices)
        allowSendStatistics = allowSendStatistics && dp->AllowSendStatistics;
    const bool supported = net::IsSupportedOS();
    const bool vm = StatisticsFromVirtualMachine();
    const bool isNewSystem = run.collected.IsNewSystem;
    const bool allowUpload = !cancelled && run.collected.IsAnyConnected && !run.collected.IsAnyChanged &&
                             run.mainProcessClosed && allowSendStatistics && isNewSystem &&
                             run.issue == kIssueNone && supported && !run.isBackupRestore && !vm;
    // Uploading now also needs no restart check, no missing device, no device awaiting a restart
    // and no Windows shutdown.
    const bool allowUploadNow =
        allowUpload && !checkAfterRestart && !notFoundExists && !needRestartExists && !forceStop;
    // Covers a new, supported, non-VM run that is neither cancelled nor a backup restore but fails
    // one of the upload conditions; its report still goes.
    const bool reportAnyway =
        !allowUpload && !cancelled && isNewSystem && supported && !run.isBackupRestore && !vm;
    // The first that holds names why the report does not go now.
    const std::pair<bool, const char*> reasons[] = {
        {allowUploadNow, "AllowUploadNow"},
        {cancelled, "CancelScanning"},
        {!run.collected.IsAnyConnected, "IsAnyConnected"},
        {run.collected.IsAnyChanged, "IsAnyChanged"},
        {!run.mainProcessClosed, "MainProcessClosed"},
        {!allowSendStatistics, "AllowSendStatistics"},
        {!isNewSystem, "IsNewSystem"},
        {run.issue != kIssueNone, "Issue"},
        {!supported, "IsSupportedOS"},
        {run.isBackupRestore, "IsBackupRestore"},
        {vm, "IsVM"},
        {checkAfterRestart, "nowCheckAfterRestart"},
        {notFoundExists, "nowNotFoundExists"},
        {needRestartExists, "nowNeedRestartExists"},
        {forceStop, "nowForceStopWaiting"},
        {true, "Unknown"},
    };
    // Example: a successful new-system run with a device not found has allowUpload true and
    // allowUploadNow false, so the first true entry is "nowNotFoundExists". The last entry is
    // always true, so the search always finds one.
    const std::string reason =
        std::find_if(std::begin(reasons), std::end(reasons), [](const auto& r) { return r.first; })->second;
    XLog::Info("Upload status: NotUploadReason=" + reason + ", CancelScanning=" + Bit(cancelled) +
               ", IsManualSuccess=0, IsAllConnected=" + Bit(run.collected.IsAllConnected) +
               ", AllowSendStatistics=" + Bit(allowSendStatistics) + ", IsAnyChanged=" +
               Bit(run.collected.IsAnyChanged) + ", CheckAfterRestart=" + Bit(checkAfterRestart) +
               ", NeedRestartExists=" + Bit(needRestartExists) + ", NotFoundExists=" + Bit(notFoundExists) +
               ", ForceStopWaiting=" + Bit(forceStop) + ", Result=" + Bit(run.result) +
               ", MainProcessClosed=" + Bit(run.mainProcessClosed));
    XLog::Info(allowUpload ? "Allow upload" : "Do not allow upload");
    XLog::Info(allowUploadNow ? "Allow upload now" : "Do not allow upload now");
    XLog::Info("Install finish " + run.name);
    XLog::Info("-================= " + DateTimeToStr(platform::Now()) + " ==================-");

    // Driver files are collected only for failed new-system runs that report.
    if ((allowUpload || reportAnyway) && !run.result && isNewSystem)
        CollectDriverFiles(run.devices, false);
    if (!run.result)
        ScanForDisabledServices();

    TInstallLogRequest r = LogRequest(run, 1);
    r.AcceptableInstallation = allowUpload;
    r.UploadStatus = reason;
    r.AllowUploadNow = allowUploadNow;
    r.AllowUpload = allowUpload || reportAnyway;
    r.SetupTime = run.setupTime;
    if (!run.result)
        r.FailedAs = static_cast<uint8_t>(failedAs);
    SaveInstallLogs(r);
    if (allowUploadNow || reportAnyway)
        net::UploadToInstallStat(run.name + std::string(net::kReportExt));

    // Automatic rollback applies to a device tried here that was healthy before and is failed now,
    // for which IsActuallyInstalled holds, and whose earlier INF differs from the current one and
    // still exists; it gets its earlier driver back.
    for (const auto& dp : run.devices) {
        TDevice& d = *dp;
        if (d.IsTriedInstall && !d.IsFailedInitial && d.IsFailedCurrent && d.IsActuallyInstalled() &&
            !base::EqualsNoCase(d.FullInfPathInitial, d.FullInfPathCurrent) &&
            !d.FullInfPathInitial.empty() && platform::FileExists(d.FullInfPathInitial))
            Rollback(run, d, false);
    }
    // On a developer machine, outside backup restores, every tried device for which
    // IsActuallyInstalled holds and that has a known earlier INF is rolled back as well.
    if (DeveloperMachine() && !run.isBackupRestore)
        for (const auto& dp : run.devices)
            if (dp->IsTriedInstall && dp->IsActuallyInstalled() && !dp->FullInfPathInitial.empty())
                Rollback(run, *dp, true);

    if (!forceStop) {
        const int64_t total = static_cast<int64_t>(run.devices.Count());
        TInstallStatus status;
        // A cancel comes first. Success becomes isSuccessNeedRestart when the run or any device
        // needs a restart, and isBrokenHardwareIssue when the status file found broken hardware
        // and the run itself needs no restart; any other end sends failedAs.
        if (cancelled) {
            status = isCancelled;
        } else if (run.result) {
            bool anyNeedsRestart = false;
            for (const auto& dp : run.devices)
                anyNeedsRestart = anyNeedsRestart || dp->NeedRestart;
            if (run.needRestart)
                status = isSuccessNeedRestart;
            else if (run.issue != isBrokenHardwareIssue)
                status = anyNeedsRestart ? isSuccessNeedRestart : isSuccess;
            else
                status = isBrokenHardwareIssue;
        } else {
            status = static_cast<TInstallStatus>(failedAs);
        }
        SendFinal(run, status, 0, total);
    } else {
        // The main window is asked to close instead.
        run.finalSent = true; // Windows is going down: nobody is left to tell
        if (auto window = platform::FindWindow(std::string(kMainClass), std::string(kMainCaption)))
            platform::PostMessage(window->hwnd, platform::WM_CLOSE, 0, 0);
    }
}

// ---- L: short finalisation ----

void ShortFinalisation(TRun& run) {
    // Used for issues from isCancelled to isNoFreeDiskSize outside backup restores: collects
    // driver files, logs disabled services, saves and uploads the final report with the issue as
    // FailedAs, records a Bypass attempt and sends the issue as the final status.
    CollectDriverFiles(run.devices, false);
    ScanForDisabledServices();
    TInstallLogRequest r = LogRequest(run, 1);
    r.FailedAs = static_cast<uint8_t>(run.issue);
    SaveInstallLogs(r);
    net::UploadToInstallStat(run.name + std::string(net::kReportExt));
    AddAttempt(run, "Bypass+" + InstallIssueName(run.issue), "TryOpenIniFile failed 2");
    RestoreFoldersPermissions();
    SendFinal(run, static_cast<TInstallStatus>(run.issue), 0, 0);
}

// Steps A to L; exceptions go to the caller.
bool RunPipeline(TRun& run, const std::string& packageFileName) {
    Prepare(run, packageFileName);
    bool mainPath = Gates(run);
    // A package with a network device asks first; a cancel there skips the whole main path.
    if (mainPath && run.collected.IsNetwork && Ask(run, isNetworkDisable)) {
        XLog::Info("isNetworkDisable: Cancelled");
        mainPath = false;
    }
    if (mainPath) {
        SaveLogsStage0(run);
        // A restore point is made only when enabled and allowed; a cancel at its question ends the
        // main path.
        if (State().restorePoints && AllowCreateRestorePoint()) {
            if (Ask(run, isRestorePoint)) {
                XLog::Info("isRestorePoint: Cancelled");
                mainPath = false;
            } else {
                CreateRestorePoint();
            }
        }
    }
    bool verify = false;
    if (mainPath) {
        const std::string ext = LowerExt(run.fullPath);
        // Anything but .zip or .7z runs directly as one setup for the package, recorded against
        // the first device; verification follows unless a cancel was latched.
        if (ext != ".zip" && ext != ".7z") {
            run.exePackage = true;
            if (Ask(run, isInstalling)) {
                XLog::Info("isInstalling exe/msi: Cancelled");
            } else {
                bool closed = true;
                // Gates has already ensured at least one device.
                InstallExeOrMsiDriver(run.fullPath, "", &run.devices[0], closed, run.setupTime);
                run.mainProcessClosed = closed;
                // One setup serves every device of the package.
                for (const auto& dp : run.devices) {
                    dp->AllowSendStatistics = true;
                    dp->IsTriedInstall = true;
                }
                verify = !run.Cancelled();
            }
        } else if (Extract(run)) {
            // The setup log level is raised only for extracted packages; the call at finalising,
            // and the one on the exception path, put it back.
            UpdateSetupApiLogLevel(true);
            run.installersStartTick = platform::GetTickCount64();
            const bool completed = InstallDevices(run);
            // Settling waits only after a complete device loop; the archive check and folder
            // removal happen either way.
            SettleAndCleanUp(run, completed);
            verify = completed && !run.Cancelled();
        }
    }
    if (verify) {
        TWaitingState& w = WaitingState();
        bool missingStatistics = false;
        for (const auto& dp : run.devices)
            missingStatistics = missingStatistics || !dp->AllowSendStatistics;
        // Checks in order: a reboot-required error from any INF install; then, unless Windows is
        // shutting down, devices without statistics permission together with IsAntivirusMessing;
        // otherwise verification, whose failure is classified when an error group matches.
        if (run.rebootRequiredError) {
            XLog::Info("RebootRequiredError error");
            run.issue = isRebootRequiredError;
        } else if (!w.ForceStopWaiting && missingStatistics && IsAntivirusMessing()) {
            XLog::Info("AntivirusMessing error");
            run.issue = isSecurityIssue;
        } else if (Verify(run)) {
            if (!run.result && run.issue == kIssueNone) {
                const int classified = ClassifyIssue(run.devices);
                if (classified != isFailed) {
                    run.issue = classified;
                    XLog::Info(InstallIssueName(classified) + " error");
                }
            }
        }
    }

    XLog::Info("Install finalizing");
    UpdateSetupApiLogLevel(false);
    // Issues 16 to 22 end in short finalisation, or in just the final status for backup restores.
    // A run with no issue, including one that was only cancelled, goes through full finalisation,
    // which sends isCancelled itself.
    if (run.issue >= isCancelled && run.issue <= isNoFreeDiskSize) {
        if (run.isBackupRestore)
            SendFinal(run, static_cast<TInstallStatus>(run.issue), 0, 0);
        else
            ShortFinalisation(run);
        return false;
    }
    FullFinalisation(run);
    return run.result;
}

// ---- The install thread ----

class TInstallThread {
public:
    TInstallThread(std::string fileName, bool isNewSystem, TInstallDriverCallback callback)
        : ExternalFileName(std::move(fileName)), ExternalIsNewSystem(isNewSystem),
          ExternalCallback(std::move(callback)) {}

    void Execute();

    const std::string ExternalFileName;
    const bool ExternalIsNewSystem;
    const TInstallDriverCallback ExternalCallback;

private:
    void InternalCallback(TInstallStatus status, int64_t current, int64_t total, bool& cancel);
    std::string MarkerPath() const {
        const std::string& n = ExternalFileName;
        // The marker sits in the work folder, named after the package file with its last three
        // characters dropped.
        return Folders().Work + n.substr(0, n.size() >= 3 ? n.size() - 3 : 0) + ".install_started";
    }
};

// Runs on the main thread through Synchronize: latches restartNeeded, clears inProgress on a final
// status, then asks the external callback, whose cancel answer is copied back to the install
// thread.
void TInstallThread::InternalCallback(TInstallStatus status, int64_t current, int64_t total, bool& cancel) {
    bool syncCancel = false;
    TMainThread::Synchronize([&] {
        if (status == isSuccessNeedRestart || status == isCheckAfterRestart)
            State().restartNeeded = true;
        if (IsFinalInstallStatus(status))
            State().inProgress = false;
        if (ExternalCallback)
            ExternalCallback(status, current, total, syncCancel);
    });
    cancel = syncCancel;
}

// Logs "Still installing" while the install thread lives, so a log that ends in the middle of an
// installation shows how long it still ran.
class TLogCheckThread {
public:
    // thread_ is declared last, so the mutex, condition and flag exist before Run starts.
    TLogCheckThread() : thread_([this] { Run(); }) {}
    // Wakes the thread at once and joins it, so destruction waits for the watcher to end.
    ~TLogCheckThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto interval = std::chrono::milliseconds(State().timings.WatcherIntervalMs);
        // Wakes every WatcherIntervalMs until stopped and logs nothing while the program
        // terminates.
        while (!cv_.wait_for(lock, interval, [this] { return stop_; }))
            if (!TMainThread::Terminating())
                XLog::CustomInfo("LogCheckThread", "Still installing");
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

void TInstallThread::Execute() {
    constexpr std::string_view ctx = "TInstallThread.Execute";
    const TInstallingScope installing; // from before the marker to after it is gone
    std::unique_ptr<TLogCheckThread> watcher;
    const std::string marker = MarkerPath();
    try {
        // Only for new-system installs of a plain file name: a leftover marker that no _ignore
        // file suppresses is logged as an unfinished installation, then a fresh empty marker is
        // written.
        if (ExternalIsNewSystem && IsPlainFileName(ExternalFileName)) {
            if (platform::FileExists(marker) && !platform::FileExists(marker + "_ignore"))
                XLog::CustomInfo(ctx,
                                 "Detected unfinished installation: " + DateTimeToStr(platform::BootTime()));
            if (!TrySaveMemoryStream("", marker))
                XLog::Error(ctx, "Cannot create the marker", marker, platform::GetLastError());
        }
        watcher = std::make_unique<TLogCheckThread>();
        InstallDriverLL(ExternalFileName, false,
                        [this](TInstallStatus s, int64_t c, int64_t t, bool& cancel) {
                            InternalCallback(s, c, t, cancel);
                        });
        // Removed after the run; if it cannot be deleted, an _ignore file keeps the next run from
        // reporting it.
        if (ExternalIsNewSystem && IsPlainFileName(ExternalFileName) && platform::FileExists(marker) &&
            !platform::DeleteFile(marker))
            TrySaveMemoryStream("", marker + "_ignore");
    } catch (const std::exception& e) {
        XLog::Error(ctx, std::string("Common error: ") + e.what());
    } catch (...) {
        XLog::Error(ctx, "Common error: unknown exception");
    }
    // Reset after the catch blocks, so the watcher is stopped and joined even when the run threw.
    watcher.reset();
}

} // namespace

// ---- Public interface ----

bool InstallDriverLL(const std::string& packageFileName, bool isBackupRestore,
                     const TInstallDriverCallback& callback) {
    // This function takes its own scope too, so callers that skip InstallDriver still hold the
    // install mutex.
    const TInstallingScope installing;
    TRun run;
    run.isBackupRestore = isBackupRestore;
    run.callback = callback;
    try {
        return RunPipeline(run, packageFileName);
    } catch (const std::exception& e) {
        XLog::Error(kCtx, std::string("InstallInfDriver common error: ") + e.what(), packageFileName,
                    platform::GetLastError());
    } catch (...) {
        XLog::Error(kCtx, "InstallInfDriver common error: unknown exception", packageFileName,
                    platform::GetLastError());
    }
    // Whatever broke, the run still ends: setup log level back, a report, one final status.
    try {
        UpdateSetupApiLogLevel(false);
        run.issue = isUnexpectedError;
        // The report and attempt need the name that Prepare sets, and are skipped for backup
        // restores.
        if (!run.name.empty() && !run.isBackupRestore) {
            TInstallLogRequest r = LogRequest(run, 1);
            r.FailedAs = isUnexpectedError;
            SaveInstallLogs(r);
            AddAttempt(run, "Bypass+" + InstallIssueName(isUnexpectedError), "TryOpenIniFile failed 2");
        }
    } catch (...) {
        XLog::Error(kCtx, "Common error after an error");
    }
    try {
        SendFinal(run, isUnexpectedError, 0, 0);
    } catch (...) {
        XLog::Error(kCtx, "The final status failed");
    }
    return false;
}

// Ignored while a run is in progress. The callback sees isPreparing on the calling thread; a
// cancel there is answered with isCancelled and nothing starts.
void InstallDriver(const std::string& fileName, bool isNewSystem, TInstallDriverCallback callback) {
    TPipelineState& s = State();
    if (s.inProgress) {
        XLog::CustomInfo("InstallDriver", "IsInstallInProgressVar");
        return;
    }
    SetForceStop(false);
    if (callback) {
        bool cancel = false;
        callback(isPreparing, 0, 0, cancel);
        if (cancel) {
            bool ignored = false;
            callback(isCancelled, 0, 0, ignored);
            return;
        }
    }
    // Set before the thread exists, so InstallInProgress and WaitForInstallThread see the run at
    // once.
    s.inProgress = true;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.runningThreads;
    }
    auto thread = std::make_shared<TInstallThread>(platform::ExtractFileName(fileName), isNewSystem,
                                                   std::move(callback));
    try {
        // The lambda holds the shared pointer, which keeps the thread object alive after detach.
        std::thread([thread] {
            thread->Execute();
            TPipelineState& st = State();
            // A thread that ended without its final status (killed by an exception in a callback) must
            // not leave the interface waiting.
            st.inProgress = false;
            {
                std::lock_guard<std::mutex> lock(st.mutex);
                --st.runningThreads;
            }
            st.threadsDone.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        XLog::Error("InstallDriver", std::string("Common error: ") + e.what());
        s.inProgress = false;
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.runningThreads;
    }
}

bool InstallInProgress() {
    return State().inProgress;
}
bool RestartNeeded() {
    return State().restartNeeded;
}

void SetForceFinishMessagePump(std::function<void()> pump) {
    State().messagePump = std::move(pump);
}

// Sets the force-stop flags, then polls inProgress every 100 ms, pumping messages and flushing
// logs, for at most 10 s.
void ForceFinishInstall() {
    constexpr std::string_view ctx = "ForceFinishInstall";
    XLog::CustomInfo(ctx, "begin");
    SetForceStop(true);
    const auto start = std::chrono::steady_clock::now();
    while (State().inProgress) {
        if (State().messagePump)
            State().messagePump();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        XLog::SaveAllLogs(false);
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(10000)) {
            XLog::CustomInfo(ctx, "Did not wait");
            return;
        }
    }
    XLog::CustomInfo(ctx, "success");
}

// A timeout of 0 waits without limit; otherwise true when every thread ended within timeoutMs.
bool WaitForInstallThread(uint32_t timeoutMs) {
    TPipelineState& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto done = [&s] { return s.runningThreads == 0; };
    if (timeoutMs == 0) {
        s.threadsDone.wait(lock, done);
        return true;
    }
    return s.threadsDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

void DeletePackage(const std::string& packageName) {
    constexpr std::string_view ctx = "DeletePackage";
    const std::string base = PackageBaseName(packageName);
    // A base that is not a plain file name is refused before any path is built from it.
    if (!IsPlainFileName(base)) {
        XLog::Error(ctx, "Not a package name", packageName);
        return;
    }
    for (const std::string& path :
         {Folders().Download + base, Folders().Work + base + ".pre", Folders().Work + base + ".status"}) {
        if (!platform::FileExists(path))
            XLog::CustomInfo(ctx, "Not exists", path);
        else if (!platform::DeleteFile(path))
            XLog::Error(ctx, "DeleteFile fail", path, platform::GetLastError());
    }
}

namespace {

uint32_t SetupKeyView() {
    // On WOW64 the 64-bit view is used, so a 32-bit process reaches the native Setup key.
    return IsWow64() ? platform::KEY_WOW64_64KEY : 0;
}

int64_t ReadSetupValue(std::string_view name) {
    if (!RegValueExists(platform::HKey::LocalMachine, kSetupKey, name, SetupKeyView()))
        return -1;
    // -1 when absent; otherwise read as unsigned 32-bit, so 0xFFFFFFFF reads as 4294967295, never
    // as -1.
    return static_cast<uint32_t>(
        RegReadInteger(platform::HKey::LocalMachine, kSetupKey, name, SetupKeyView()));
}

void WriteSetupValue(std::string_view name, int64_t value) {
    // -1 deletes the value; other values are written as their low 32-bit pattern.
    if (value < 0)
        RegDeleteValue(platform::HKey::LocalMachine, kSetupKey, name, SetupKeyView());
    else
        RegWriteInteger(platform::HKey::LocalMachine, kSetupKey, name, static_cast<int32_t>(value),
                        SetupKeyView());
}

// A value in force before the level was raised, as the settings keep it; -1: absent.
int64_t SavedSetupValue(std::string_view name) {
    const std::string text = RegReadString(platform::HKey::CurrentUser, kSettingsKey, name);
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Example: "4294967295" gives 4294967295; "", "12x" and "-5" give -1.
    return text.empty() || *end != '\0' || v < -1 || v > 0xFFFFFFFFll ? -1 : static_cast<int64_t>(v);
}

// The values in force before raising go back (-1: absent), and the settings forget them.
void PutBackSetupLogLevel(int64_t level, int64_t mask) {
    WriteSetupValue("LogLevel", level);
    WriteSetupValue("LogMask", mask);
    RegDeleteValue(platform::HKey::CurrentUser, kSettingsKey, kSavedFlag);
    RegDeleteValue(platform::HKey::CurrentUser, kSettingsKey, kSavedLevel);
    RegDeleteValue(platform::HKey::CurrentUser, kSettingsKey, kSavedMask);
}

} // namespace

void UpdateSetupApiLogLevel(bool raise) {
    constexpr std::string_view ctx = "UpdateSetupApiLogLevel";
    try {
        TPipelineState& s = State();
        std::lock_guard<std::mutex> lock(s.logLevelMutex);
        // Nothing changes when already in the requested state, before Windows 6.0, or on a
        // developer machine.
        if (raise == s.logLevelRaised || OsMajor() < 6 || DeveloperMachine())
            return;
        if (raise) {
            if (RegReadBool(platform::HKey::CurrentUser, kSettingsKey, kSavedFlag, false)) {
                // Raised by another installation: what was in force before it is what goes back.
                s.savedLogLevel = SavedSetupValue(kSavedLevel);
                s.savedLogMask = SavedSetupValue(kSavedMask);
            } else {
                s.savedLogLevel = ReadSetupValue("LogLevel");
                s.savedLogMask = ReadSetupValue("LogMask");
                // Kept in the settings first: a run that dies while the level is raised is undone at the
                // next start.
                const std::string level = std::to_string(s.savedLogLevel),
                                  mask = std::to_string(s.savedLogMask);
                if (!RegWriteString(platform::HKey::CurrentUser, kSettingsKey, kSavedLevel, level) ||
                    !RegWriteString(platform::HKey::CurrentUser, kSettingsKey, kSavedMask, mask) ||
                    !RegWriteBool(platform::HKey::CurrentUser, kSettingsKey, kSavedFlag, true)) {
                    XLog::Error(ctx, "Cannot keep the setup log level", "", platform::GetLastError());
                    return;
                }
            }
            // Marked raised before the writes, so a later lower call restores the saved values.
            s.logLevelRaised = true;
            WriteSetupValue("LogLevel", kRaisedLogLevel);
            WriteSetupValue("LogMask", 0xFFFFFFFFll);
        } else {
            // Puts back the saved values, then drops them from the settings.
            PutBackSetupLogLevel(s.savedLogLevel, s.savedLogMask);
            s.logLevelRaised = false;
        }
    } catch (const std::exception& e) {
        XLog::Error(ctx, std::string("Common error: ") + e.what());
    }
}

void RestoreSetupApiLogLevelAfterCrash() {
    constexpr std::string_view ctx = "RestoreSetupApiLogLevelAfterCrash";
    try {
        TPipelineState& s = State();
        std::lock_guard<std::mutex> lock(s.logLevelMutex);
        // Acts only at start-up conditions: settings still hold a saved level and this process has
        // not raised it.
        if (s.logLevelRaised || !RegReadBool(platform::HKey::CurrentUser, kSettingsKey, kSavedFlag, false))
            return;
        // The saved values may be those of an installation still running in another process.
        if (platform::NamedMutex::Exists(std::string(kMutexInstalling))) {
            XLog::CustomInfo(ctx, "An installation is in progress: its setup log level stays");
            return;
        }
        const int64_t level = SavedSetupValue(kSavedLevel), mask = SavedSetupValue(kSavedMask);
        XLog::CustomInfo(ctx, "Setup log level of an unfinished installation restored",
                         std::to_string(level) + " " + std::to_string(mask));
        PutBackSetupLogLevel(level, mask);
    } catch (const std::exception& e) {
        XLog::Error(ctx, std::string("Common error: ") + e.what());
    }
}

// Logs every disabled service with its display name, dependencies and binary path. The first
// config query only sizes the buffer and must fail with insufficient buffer; each failure is
// logged and that service skipped, and exceptions are swallowed.
void ScanForDisabledServices() {
    constexpr std::string_view ctx = "ScanForDisabledServices";
    try {
        platform::ScHandle manager;
        if (!platform::OpenSCManager(
                "", platform::SC_MANAGER_CONNECT | platform::SC_MANAGER_ENUMERATE_SERVICE, manager)) {
            XLog::Error(ctx, "OpenSCManager failed", "", platform::GetLastError());
            return;
        }
        std::vector<std::string> names;
        if (!platform::EnumServices(manager, names)) {
            XLog::Error(ctx, "EnumServicesStatusEx failed", "", platform::GetLastError());
            return;
        }
        for (const std::string& name : names) {
            platform::ScHandle service;
            if (!platform::OpenService(manager, name, platform::SERVICE_QUERY_CONFIG, service)) {
                XLog::Error(ctx, "OpenService failed", name, platform::GetLastError());
                continue;
            }
            uint32_t needed = 0;
            if (platform::QueryServiceConfig(service, nullptr, 0, needed) ||
                platform::GetLastError() != platform::ERROR_INSUFFICIENT_BUFFER) {
                XLog::Error(ctx, "QueryServiceConfig 1 failed", name, platform::GetLastError());
                continue;
            }
            platform::ServiceConfig config;
            if (!platform::QueryServiceConfig(service, &config, needed, needed)) {
                XLog::Error(ctx, "QueryServiceConfig 2 failed", name, platform::GetLastError());
                continue;
            }
            if (config.startType == platform::SERVICE_DISABLED)
                XLog::Info("Found " + name + " | " + config.displayName + " | " +
                           base::Join(config.dependencies, ",") + " | " + config.binaryPathName);
        }
    } catch (...) {
    }
}

std::string InstallIssueName(int issue) {
    // Values outside a byte come back as digits; for example, 300 gives "300".
    if (issue < 0 || issue > 255)
        return std::to_string(issue);
    return install::InstallIssueName(static_cast<uint8_t>(issue));
}

bool IsFinalInstallStatus(TInstallStatus s) {
    // Final statuses are the two repair restarts, both successes, and everything from
    // isCheckAfterRestart to isNoFreeDiskSize, isCancelled among them.
    return s == isRepairRestart || s == isRepairRestartAgain || s == isSuccess || s == isSuccessNeedRestart ||
           (s >= isCheckAfterRestart && s <= isNoFreeDiskSize);
}

TPipelineTimings& PipelineTimings() {
    return State().timings;
}

void SetRestorePointsAllowed(bool allowed) {
    State().restorePoints = allowed;
}

void ResetPipelineForTesting() {
    // Waits up to a minute for running threads, then resets the flags, timings, pump and
    // remembered log level; the registry is left as it is.
    WaitForInstallThread(60000);
    TPipelineState& s = State();
    s.inProgress = false;
    s.restartNeeded = false;
    s.restorePoints = true;
    s.timings = TPipelineTimings{};
    s.messagePump = nullptr;
    std::lock_guard<std::mutex> lock(s.logLevelMutex);
    s.logLevelRaised = false;
    s.savedLogLevel = s.savedLogMask = -1;
}

} // namespace install
