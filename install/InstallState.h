#pragma once
// Driver.CoreInstall's state shared by the installation and its runners: the progress protocol, and the
// waiting state of one installation (when it began, which processes it adopted, the process-list log,
// the stop and cancel flags).
//
// Threads: written by the installation worker; ForceStopWaiting is set by the GUI thread when Windows
// shuts down and read by every wait loop, InstallCancelled the other way round.

#include "base/DateTime.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace install {

enum TInstallStatus : int {
    isPreparing = 0,
    isNetworkDisable = 1,
    isRestorePoint = 2,
    isRepairAsk = 3,
    isRepairRecover = 4,
    isRepairFixing = 5,
    isRepairRestart = 6,
    isRepairRestartAgain = 7,
    isExtracting = 8,
    isInstalling = 9,
    isChecking = 10,
    isSuccess = 11,
    isSuccessNeedRestart = 12,
    isAskIfSuccess = 13,
    isCheckAfterRestart = 14,
    isFailed = 15,
    isCancelled = 16,
    isRebootRequiredError = 17,
    isSecurityIssue = 18,
    isBrokenHardwareIssue = 19,
    isUnexpectedError = 20,
    isWindowsIssues = 21,
    isNoFreeDiskSize = 22,
};

// Setting cancel stops the installation at its next check.
using TInstallDriverCallback =
    std::function<void(TInstallStatus status, int64_t current, int64_t total, bool& cancel)>;

struct TWaitingState {
    std::atomic<bool> ForceStopWaiting{false};
    std::atomic<bool> InstallCancelled{false};
    base::TDateTime InstallStartTime = 0; // local; processes started before it are never adopted
    TInstallDriverCallback InstallCallback;
    std::map<uint32_t, base::TDateTime> ProcessStartTimes; // every adopted process
    std::vector<std::string> ProcessListLog;
    int64_t UnzipTotal = 0, UnzipReported = 0;
    bool DriverStoreInstallDone = false; // the driver-store stage of an INF verified an update (package-wide)
};

TWaitingState& WaitingState();
// A new installation: everything cleared, the start time set (the installation pipeline and tests).
void ResetWaitingState(base::TDateTime installStartTime);

// Sends status to InstallCallback (if any); true when it answered cancel, which is also kept in
// InstallCancelled.
bool InstallCallbackCancelled(TInstallStatus status, int64_t current = 0, int64_t total = 0);

// Appends the running processes to ProcessListLog (marked as started after or before InstallStartTime).
void RefreshProcessListLog();

} // namespace install
