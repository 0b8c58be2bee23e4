#include "scan/Core.h"

#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "scan/CoreMatching.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>

#include "platform/Errors.h"

namespace matching {

namespace {

// Written on the interface thread only; atomic because without a synchronizer the relay runs on the scan
// thread.
std::atomic<bool> g_inProgress{false};

std::mutex g_threadsMutex;
std::condition_variable g_threadsCv;
int g_threadsRunning = 0;

bool IsFinal(TDriverResultStatus s) {
    return s == TDriverResultStatus::drFinished || s == TDriverResultStatus::drCancelled ||
           s == TDriverResultStatus::drFailed;
}

class TGenerateThread {
public:
    int ExternalTimeToShow = 0;
    TGetDriverResultCallback ExternalCallback;
    TDriverResultStatus SyncStatus = TDriverResultStatus::drStarted;
    std::string SyncDeviceName;
    int32_t SyncCurrentDevice = 0;
    int32_t SyncFoundDevices = 0;
    int32_t SyncTotalDevices = 0;
    bool SyncCancelScanning = false;

    void Execute();
    void InternalCallback(TDriverResultStatus status, const std::string& deviceName, int32_t currentDevice,
                          int32_t foundDevices, int32_t totalDevices, bool& cancel);

private:
    bool finalSeen_ = false;
};

void TGenerateThread::InternalCallback(TDriverResultStatus status, const std::string& deviceName,
                                       int32_t currentDevice, int32_t foundDevices, int32_t totalDevices,
                                       bool& cancel) {
    // A second final status would break the caller's protocol.
    if (finalSeen_)
        return;
    if (IsFinal(status))
        finalSeen_ = true;
    SyncStatus = status;
    SyncDeviceName = deviceName;
    SyncCurrentDevice = currentDevice;
    SyncTotalDevices = totalDevices;
    SyncFoundDevices = foundDevices;
    SyncCancelScanning = false;
    TMainThread::Synchronize([this] {
        // Cleared first so that the callback may start the next scan at once.
        if (IsFinal(SyncStatus))
            g_inProgress.store(false);
        if (ExternalCallback)
            ExternalCallback(SyncStatus, SyncDeviceName, SyncCurrentDevice, SyncFoundDevices,
                             SyncTotalDevices, SyncCancelScanning);
    });
    cancel = SyncCancelScanning;
}

void TGenerateThread::Execute() {
    auto callback = [this](TDriverResultStatus status, const std::string& name, int32_t current,
                           int32_t found, int32_t total,
                           bool& cancel) { InternalCallback(status, name, current, found, total, cancel); };
    bool cancel = false;
    try {
        const bool listed = devices::GenerateDevicesList(kDevicesIni);
        if (!listed || GetLoggerStopFlag()) {
            InternalCallback(TDriverResultStatus::drFailed, "", 0, 0, 0, cancel);
            return;
        }
        GenerateDriverResult(ExternalTimeToShow, "", "", "", "", callback);
    } catch (const std::exception& e) {
        if (!TMainThread::Terminating() && !GetLoggerStopFlag())
            XLog::Error("TGenerateThread.Execute", "Common error",
                        std::string(typeid(e).name()) + " " + e.what(), platform::GetLastError());
    } catch (...) {
        if (!TMainThread::Terminating() && !GetLoggerStopFlag())
            XLog::Error("TGenerateThread.Execute", "Common error", "unknown exception");
    }
    // A scan that died still ends with a final status, so the caller is never left waiting and the next
    // scan is not refused.
    if (!finalSeen_)
        InternalCallback(TDriverResultStatus::drFailed, "", 0, 0, 0, cancel);
}

} // namespace

void GetDriverResult(int timeToShow, TGetDriverResultCallback callback) {
    if (g_inProgress.load()) {
        XLog::Error("GetDriverResult", "IsGenerateInProgress");
        return;
    }
    bool cancel = false;
    if (callback)
        callback(TDriverResultStatus::drStarted, "", 0, 0, 0, cancel);
    if (cancel) {
        bool ignored = false;
        callback(TDriverResultStatus::drCancelled, "", 0, 0, 0, ignored);
        return;
    }
    auto thread = std::make_unique<TGenerateThread>();
    thread->ExternalTimeToShow = timeToShow;
    thread->ExternalCallback = std::move(callback);
    g_inProgress.store(true);
    {
        std::lock_guard<std::mutex> lock(g_threadsMutex);
        ++g_threadsRunning;
    }
    std::thread([t = std::move(thread)] {
        t->Execute();
        std::lock_guard<std::mutex> lock(g_threadsMutex);
        --g_threadsRunning;
        g_threadsCv.notify_all();
    }).detach();
}

bool IsGenerateInProgress() {
    return g_inProgress.load();
}

bool WaitForScanThreads(unsigned timeoutMs) {
    std::unique_lock<std::mutex> lock(g_threadsMutex);
    return g_threadsCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [] { return g_threadsRunning == 0; });
}

} // namespace matching
