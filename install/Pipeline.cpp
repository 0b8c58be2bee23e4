#include "install/Pipeline.h"

#include <string>

namespace install {

namespace {
bool g_inProgress = false;
bool g_restartNeeded = false;
TPipelineTimings g_timings;
} // namespace

bool InstallDriverLL(const std::string&, bool, const TInstallDriverCallback&) {
    return false;
}
void InstallDriver(const std::string&, bool, TInstallDriverCallback) {}
bool InstallInProgress() {
    return g_inProgress;
}
bool RestartNeeded() {
    return g_restartNeeded;
}
void ForceFinishInstall() {}
bool WaitForInstallThread(uint32_t) {
    return true;
}
void DeletePackage(const std::string&) {}
void UpdateSetupApiLogLevel(bool) {}
void RestoreSetupApiLogLevelAfterCrash() {}
void ScanForDisabledServices() {}

std::string InstallIssueName(int issue) {
    switch (issue) {
    case isSuccess:
        return "isSuccess";
    case isSuccessNeedRestart:
        return "isSuccessNeedRestart";
    case isCheckAfterRestart:
        return "isCheckAfterRestart";
    case isFailed:
        return "isFailed";
    case isCancelled:
        return "isCancelled";
    case isRebootRequiredError:
        return "isRebootRequiredError";
    case isSecurityIssue:
        return "isSecurityIssue";
    case isBrokenHardwareIssue:
        return "isBrokenHardwareIssue";
    case isUnexpectedError:
        return "isUnexpectedError";
    case isWindowsIssues:
        return "isWindowsIssues";
    case isNoFreeDiskSize:
        return "isNoFreeDiskSize";
    case 255:
        return "Nothing";
    default:
        return std::to_string(issue);
    }
}

bool IsFinalInstallStatus(TInstallStatus s) {
    return s == isRepairRestart || s == isRepairRestartAgain || s == isSuccess || s == isSuccessNeedRestart ||
           (s >= isCheckAfterRestart && s <= isNoFreeDiskSize);
}

TPipelineTimings& PipelineTimings() {
    return g_timings;
}
void ResetPipelineForTesting() {
    g_inProgress = false;
    g_restartNeeded = false;
    g_timings = TPipelineTimings{};
}

} // namespace install
