#pragma once
// Driver.Core / Driver.CoreInstall: the installation of one downloaded package. InstallDriver starts the
// install thread and returns; InstallDriverLL is the synchronous pipeline (extraction, installers per
// device, settling, verification, classification, status file, report, rollback) that the thread and
// the backup restore run.
//
// Threads: InstallDriver, ForceFinishInstall and the flags' readers run on the interface thread; the
// pipeline runs on the install thread (or the caller's, for InstallDriverLL), and its callbacks reach
// the interface thread through TMainThread::Synchronize. The settling and verification waits go through
// the machine's clock (platform/Clock.h), so a fake clock makes them instant.

#include "install/InstallState.h"

#include <cstdint>
#include <functional>
#include <string>

namespace install {

// The synchronous pipeline. packageFileName: a bare name in the download folder, or a full path (backup
// restore). True when at least one device was verified as updated. Never throws: an exception ends the
// run with isUnexpectedError.
bool InstallDriverLL(const std::string& packageFileName, bool isBackupRestore,
                     const TInstallDriverCallback& callback);

// Starts the install thread for the package and returns at once (nothing happens while another
// installation runs, or when the isPreparing answer cancels).
void InstallDriver(const std::string& fileName, bool isNewSystem, TInstallDriverCallback callback);

// An install thread runs (set by InstallDriver, cleared by the final status or when the thread ends).
bool InstallInProgress();
// An installation of this run ended with isSuccessNeedRestart or isCheckAfterRestart.
bool RestartNeeded();
// Windows is shutting down: every wait stops, then up to 10 s for the installation to end.
void ForceFinishInstall();

// While ForceFinishInstall waits for the install thread, the interface thread's queued calls (the
// thread's callbacks) run through this pump; empty: none.
void SetForceFinishMessagePump(std::function<void()> pump);

// Whether an installation may make a restore point (the command line's --no-restore-point turns it off
// for its run). On by default.
void SetRestorePointsAllowed(bool allowed);

// Waits until the install thread started by InstallDriver has ended (true), or timeoutMs of real time
// passed (false; 0: no limit). The callbacks keep reaching the interface thread meanwhile only when
// the caller runs its event loop, so call it from another thread or without a synchronizer.
bool WaitForInstallThread(uint32_t timeoutMs = 0);

// The pages' delete command: the package file, its ".pre" and its ".status".
void DeletePackage(const std::string& packageName);

// Raises (verbose device-install logging) or restores the setup log level. The values in force before
// raising are persisted first, so RestoreSetupApiLogLevelAfterCrash can put them back when the program
// died while they were raised.
void UpdateSetupApiLogLevel(bool raise);
// Start-up: restores a setup log level left raised by a run that never finished.
void RestoreSetupApiLogLevelAfterCrash();

// Logs every Win32 service whose start type is disabled.
void ScanForDisabledServices();

// "isSuccess" ... "isNoFreeDiskSize" for the final statuses, "Nothing" for 255, else the number.
std::string InstallIssueName(int issue);

// True for the statuses after which an installation is over (6, 7, 11, 12, 14 ... 22).
bool IsFinalInstallStatus(TInstallStatus status);

// The waits of the pipeline that are fixed by design (settling after the installers, pauses between
// verification rounds). Tests shorten them; the defaults are the product's.
struct TPipelineTimings {
    uint32_t SettleMs = 15000;
    uint32_t RoundPauseMs = 500;
    uint32_t SharingViolationRetryMs = 5000;
    uint32_t WatcherIntervalMs = 3000; // the "Still installing" log line (real time)
};
TPipelineTimings& PipelineTimings();

// Tests: a fresh process-wide pipeline state (flags, the once-per-run watcher, saved log level).
void ResetPipelineForTesting();

} // namespace install
