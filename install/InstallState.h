#pragma once
// The installation's progress protocol and the waiting state of one installation, shared by the INF
// installer and the installer runners. The installation pipeline creates it per installation
// (ResetInstallWaitState), sets its fields and reads them back; tests reset it too.
//
// Threads: written by the installation worker; ForceStopWaiting is also set by the GUI thread.

#include "base/DateTime.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace install {

enum class TInstallStatus : uint8_t {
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

// Status, Current, Total, in-out Cancel.
using TInstallDriverCallback = std::function<void(TInstallStatus, int64_t, int64_t, bool&)>;

struct TInstallWaitState {
    std::atomic<bool> ForceStopWaiting{false}; // Windows is shutting down: every wait stops at once
    base::TDateTime InstallStartTime = 0;      // processes started before it are never adopted
    bool InstallCancelled = false;             // the cancel answer of the last callback
    TInstallDriverCallback InstallCallback;    // may be empty
    std::map<uint32_t, base::TDateTime> ProcessStartTimes;
    std::vector<std::string> ProcessListLog;
    bool DriverStoreInstallDone = false; // the driver-store stage verified an update (package-wide)
    int64_t UnzipTotal = 0, UnzipReported = 0;
};

TInstallWaitState& InstallWaitState();
void ResetInstallWaitState();

// Calls the installation callback when one is set and keeps its cancel answer; the answer.
bool ReportInstallStatus(TInstallStatus status, int64_t current, int64_t total);

} // namespace install
