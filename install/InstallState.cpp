/*
 * Keeps one process-wide waiting state that is reset at the start of each installation. Progress
 * goes through its InstallCallback, and any cancel answer is latched into InstallCancelled so that
 * later checks see it.
 */
#include "install/InstallState.h"

#include "core/ProcessUtils.h"

namespace install {

TWaitingState& WaitingState() {
    static TWaitingState state;
    return state;
}

void ResetWaitingState(base::TDateTime installStartTime) {
    TWaitingState& w = WaitingState();
    w.ForceStopWaiting = false;
    w.InstallCancelled = false;
    w.InstallStartTime = installStartTime;
    w.InstallCallback = nullptr;
    w.ProcessStartTimes.clear();
    w.ProcessListLog.clear();
    w.UnzipTotal = w.UnzipReported = 0;
    w.DriverStoreInstallDone = false;
}

bool InstallCallbackCancelled(TInstallStatus status, int64_t current, int64_t total) {
    TWaitingState& w = WaitingState();
    if (!w.InstallCallback)
        return false;
    bool cancel = false;
    w.InstallCallback(status, current, total, cancel);
    // ResetWaitingState is what clears the latch, so one cancel answer ends the rest of the run.
    if (cancel)
        w.InstallCancelled = true;
    return cancel;
}

void RefreshProcessListLog() {
    TWaitingState& w = WaitingState();
    XProcess::CreateProcessList(w.ProcessListLog, false, w.InstallStartTime);
}

} // namespace install
