#include "scan/Core.h"

#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "scan/CoreMatching.h"
#include "scan/JobRelay.h"

#include <utility>

namespace matching {

namespace {

TJobRunner& Scans() {
    static TJobRunner runner("TGenerateThread.Execute");
    return runner;
}

} // namespace

void GetDriverResult(int timeToShow, TGetDriverResultCallback callback) {
    Scans().Start("GetDriverResult", std::move(callback), [timeToShow](TJobRelay& relay) {
        const bool listed = devices::GenerateDevicesList(kDevicesIni);
        if (!listed || GetLoggerStopFlag()) {
            relay.Report(TDriverResultStatus::drFailed);
            return;
        }
        GenerateDriverResult(timeToShow, "", "", "", "", relay.Callback());
    });
}

bool IsGenerateInProgress() {
    return Scans().InProgress();
}

bool WaitForScanThreads(unsigned timeoutMs) {
    return Scans().WaitForThreads(timeoutMs);
}

} // namespace matching
