#pragma once
// Start-up of the main program: the run modes chosen by the first argument, their single-instance
// mutexes, the hand-over to a running main window, CoreInit/CoreDone shared by the interactive,
// collect and post-reboot runs, and the work of the installer- and uninstaller-called runs.
//
// Qt-free: the program hands in its windows and dialogs through TRunHooks, and the higher layers (device
// access, installation, reports) hand in their start-up steps through TCoreHooks, since core may not
// call them directly. Nothing here throws.

#include "base/DateTime.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// ---- Names shared with the companion programs ---------------------------------------------------------

inline constexpr std::string_view kMutexUninstall = "VNDriverUninstall";
inline constexpr std::string_view kMutexCollect = "VNDriverCollect";
inline constexpr std::string_view kMutexOptions = "VNDriverProOptions";
inline constexpr std::string_view kMutexStartMan = "VNDriverProStartup";
inline constexpr std::string_view kMutexUninstallMan = "VNDriverProUninstall";
inline constexpr std::string_view kMutexMain = "Vandrel";
// Held by every process while it installs a driver package: what one process left behind (a raised
// setup log level, an installation marker) is not another's to clean up while it runs.
inline constexpr std::string_view kMutexInstalling = "VNDriverInstalling";
// Held by the one process whose driver database update has the database files in flux (set aside,
// partial archive, extraction folder): the others leave them alone and wait.
inline constexpr std::string_view kMutexDbUpdate = "VNDriverDbUpdate";

inline constexpr std::string_view kMainCaption = "Vandrel";
inline constexpr std::string_view kMainClass = "TForm1a";
inline constexpr std::string_view kTrayCaption = "VNTray";
inline constexpr std::string_view kTrayClass = "TForm1";
inline constexpr std::string_view kSchedulerCaption = "VNSchedule";
inline constexpr std::string_view kTrayProgram = "VNTray.exe";
inline constexpr std::string_view kSchedulerProgram = "VNSchedule.exe";

// Registered window messages and the wParam that travels with each.
inline constexpr std::string_view kMsgRestore = "VNRestore";
inline constexpr std::string_view kMsgStart = "VNStart";
inline constexpr std::string_view kMsgUninstall = "VNUninstall";
inline constexpr std::string_view kMsgTrayClose = "VNTrayC";
inline constexpr std::string_view kMsgTrayReload = "VNTrayR";
inline constexpr std::string_view kMsgSchedulerClose = "VNSchC";
inline constexpr std::string_view kMsgSchedulerReload = "VNSchR";
inline constexpr uint64_t kWParamRestore = 1026;
inline constexpr uint64_t kWParamUninstall = 1027;
inline constexpr uint64_t kWParamTrayReload = 1028;
inline constexpr uint64_t kWParamTrayClose = 1029;
inline constexpr uint64_t kWParamStart = 1030;
inline constexpr uint64_t kWParamSchedulerClose = 1031;
inline constexpr uint32_t kMsgStartUp = 0x0400 + 1; // WM_USER+1: the main window's start-up work

// Log-on tasks of the companion programs.
inline constexpr std::string_view kTaskTray = "Vandrel automatic scan and new device notifications";
inline constexpr std::string_view kTaskScheduler = "Vandrel notifications";
// Names used by earlier versions, removed whenever a task is registered.
inline constexpr std::string_view kOldTaskSchedule = "Vandrel Schedule";
inline constexpr std::string_view kOldTaskMonitoring = "Vandrel Monitoring";
inline constexpr std::string_view kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Server hosts probed by the "/INSTALL" run: HKCU, else HKLM, SOFTWARE\Vandrel\Servers.
inline constexpr std::string_view kServersKey = "SOFTWARE\\Vandrel\\Servers";
inline constexpr std::string_view kDefaultPingHost = "localhost";
inline constexpr std::string_view kDefaultPingAddress = "127.0.0.1";

inline constexpr std::string_view kHomePageLink = "HomePage.url";

// ---- Run modes ----------------------------------------------------------------------------------------

enum class TRunMode {
    rmUninstall,
    rmCollect,
    rmOptions,
    rmStartMan,
    rmUninstallMan,
    rmCheckInstall,
    rmInstall,
    rmInteractive
};

// The mode of a first argument: exact, case-sensitive comparison; anything else is interactive.
TRunMode RunModeOf(std::string_view firstArgument);
// The single-instance mutex of a mode; empty for the modes without one.
std::string_view RunModeMutex(TRunMode mode);

enum class TDialogAnswer { daYes, daNo, daFailed };
// A Yes/No question (text, caption). A dialog that cannot be shown answers daFailed.
using TAskYesNo = std::function<TDialogAnswer(const std::string& text, const std::string& caption)>;

struct TRunHooks {
    // The interactive run once the mutex is held: application, main window, message loop.
    std::function<void()> runInteractive;
    // A tool window ("/OPTIONS", "/STARTMAN", "/UNINSTALLMAN"), shown modally after the tool set-up.
    std::function<void(TRunMode mode)> runToolWindow;
    // SelfUninstall's question about the backups; missing counts as a failed dialog.
    TAskYesNo askYesNo;
};

// Process entry: InitVersions/LoadParams, ConfigureCrashReports, then the run mode. Returns the exit
// code, always 0.
int RunMain(int argc, char** argv, const TRunHooks& hooks);

// The first argument of the process ("" when none) and, in the interactive run, the mode string (first
// argument trimmed and upper-cased). Set by RunMain; tests set them directly.
const std::string& FirstArgument();
const std::string& ModeString();
void SetFirstArgument(std::string_view argument);

// The interactive run's single-instance step, decided atomically: true when this process now holds
// "Vandrel"; false when another copy holds it, after handing over to its window (VNRestore, and
// VNStart when the mode string is "/START").
bool AcquireMainInstance();
// "/RESTART": waits up to about 3 s while the mutex "Vandrel" exists.
void WaitForPreviousInstance();

// ---- Higher layers' start-up steps --------------------------------------------------------------------

struct TCoreHooks {
    std::function<void()> loadDeviceInterfaces;          // SetupAPI / configuration manager entry points
    std::function<void()> restoreSetupLogLevel;          // a setup log level left raised by a run that died
    std::function<void()> checkInstallationAfterReboot;  // "*.pre" files waiting for a reboot
    std::function<void()> checkUploadToInstallStat;      // "*.dul" files to upload again
    std::function<void()> reportUnfinishedInstallations; // installations that never finished
    std::function<void()> sendInstallStatistics;         // the one-time installation statistics request
    // Name of the last Authenticode signer of a file, "" when none.
    std::function<std::string(const std::string& path)> readSetupSigner;
    // Installation pipeline state for the main window's close and session-end handling.
    std::function<bool()> installationInProgress;
    std::function<void()> forceInstallationFinish;
    std::function<bool()> rebootNeeded;
    // Starts a scan exactly as the Start Scan button does.
    std::function<void()> startScan;
};
void SetCoreHooks(TCoreHooks hooks);
const TCoreHooks& CoreHooks();

// ---- Core initialisation and shutdown -----------------------------------------------------------------

// InitParams, program folder as current directory, logger on the work folder (not after CoreDone), and
// once per process: start banner, setup info, stub64 check, log save, setup log level left raised,
// device interfaces, privileges, post-reboot verification and re-uploads. The texts and the flag are kept for
// the callers' signature.
void CoreInit(const std::string& productName, const std::string& workFolder,
              const std::string& downloadFolder, bool flag);
// Stop banner, the logger's stop flag, all logs saved with termination.
void CoreDone();

// "-----PROGRAM STARTED 24-06-2019 13-30 <OS key> -----" and its stop counterpart.
std::string StartBanner();
std::string StopBanner();

// ---- Installer / uninstaller runs ---------------------------------------------------------------------

// The "/uninstall" run's work after AssignFolders. The backups go only on an explicit Yes of ask.
void SelfUninstall(const TAskYesNo& ask = {});
// Registers (enable) or removes a companion program's start at log-on: the tray program or the scheduler.
void SetSchedule(bool enable, bool forTray);
// The installer's signer for the start log, cached per Windows installation (see GetSetupInfo in the run
// modes' description): a cached text, "notfound:" + path, the signer, "nothing", or "notfound".
std::string GetSetupInfo();
// Completes the program folder's "HomePage.url" of at most two lines with its icon (atomic rewrite).
void UpdateHomePageLink();
// Pings both server hosts once per process and logs a reply from an unexpected address.
void ProbeServerHosts();
// Tests: forgets that CoreInit's once-only part and the host probe ran in this process.
void ResetCoreInitForTesting();

// The fixed build stamp as a local date-time (day first, "-" separators) and this build's own time
// stamp (UTC) from which the crash-report age counts.
base::TDateTime GetBuildDate();
base::TDateTime GetBuildTimeUtc();

// Recursive folder deletion of the uninstaller: each file gets the archive attribute alone and is
// deleted, sub-folders likewise; links and junctions are removed, never followed. True when gone.
bool DeleteFolderTree(const std::string& path);
// No entry besides "." and "..".
bool IsFolderEmpty(const std::string& path);

// Posts a registered message to the top-level window with that caption (any class when className is
// empty). False when no such window exists.
bool PostToWindow(std::string_view caption, std::string_view className, std::string_view message,
                  uint64_t wParam);
// Starts a program hidden ("Schtasks", "VNTray.exe"...). With waitMs it waits that long and logs the exit
// code. False when it cannot start or did not end in time (it is left running then).
bool StartHidden(const std::string& program, const std::string& parameters, uint32_t waitMs = 0);
