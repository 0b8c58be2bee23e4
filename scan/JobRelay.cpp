#include "scan/JobRelay.h"

#include "core/Logger.h"
#include "core/MainThread.h"
#include "platform/Errors.h"

#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <typeinfo>

namespace matching {

bool IsFinalStatus(TDriverResultStatus status) {
    return status == TDriverResultStatus::drFinished || status == TDriverResultStatus::drCancelled ||
           status == TDriverResultStatus::drFailed;
}

TJobRelay::TJobRelay(TJobRunner& runner, TGetDriverResultCallback callback)
    : runner_(runner), callback_(std::move(callback)) {}

void TJobRelay::Report(TDriverResultStatus status, const std::string& deviceName, int32_t currentDevice,
                       int32_t foundDevices, int32_t totalDevices, bool& cancel) {
    if (finalSeen_)
        return;
    const bool final = IsFinalStatus(status);
    if (final)
        finalSeen_ = true;
    cancel_ = false;
    TMainThread::Synchronize([&] {
        // Cleared first so that the callback may start the next job at once.
        if (final)
            runner_.inProgress_.store(false);
        if (callback_)
            callback_(status, deviceName, currentDevice, foundDevices, totalDevices, cancel_);
    });
    cancel = cancel_;
}

void TJobRelay::Report(TDriverResultStatus status, int32_t count) {
    bool ignored = false;
    Report(status, "", count, count, count, ignored);
}

TGetDriverResultCallback TJobRelay::Callback() {
    return [this](TDriverResultStatus status, const std::string& name, int32_t current, int32_t found,
                  int32_t total, bool& cancel) { Report(status, name, current, found, total, cancel); };
}

void TJobRunner::Start(const char* context, TGetDriverResultCallback callback, TJob job) {
    if (inProgress_.load()) {
        XLog::Error(context, "IsGenerateInProgress");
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
    auto relay = std::make_unique<TJobRelay>(*this, std::move(callback));
    inProgress_.store(true);
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        ++threadsRunning_;
    }
    std::thread([this, relay = std::move(relay), job = std::move(job)] {
        Run(*relay, job);
        std::lock_guard<std::mutex> lock(threadsMutex_);
        --threadsRunning_;
        threadsCv_.notify_all();
    }).detach();
}

void TJobRunner::Run(TJobRelay& relay, const TJob& job) const {
    try {
        job(relay);
    } catch (const std::exception& e) {
        if (!TMainThread::Terminating() && !GetLoggerStopFlag())
            XLog::Error(threadContext_, "Common error", std::string(typeid(e).name()) + " " + e.what(),
                        platform::GetLastError());
    } catch (...) {
        if (!TMainThread::Terminating() && !GetLoggerStopFlag())
            XLog::Error(threadContext_, "Common error", "unknown exception");
    }
    // A job that died still ends with a final status, so the caller is never left waiting and the next
    // start is not refused.
    if (!relay.FinalSeen())
        relay.Report(TDriverResultStatus::drFailed);
}

bool TJobRunner::WaitForThreads(unsigned timeoutMs) {
    std::unique_lock<std::mutex> lock(threadsMutex_);
    return threadsCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return threadsRunning_ == 0; });
}

} // namespace matching
