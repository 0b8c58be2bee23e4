#pragma once
// The thread of a job that reports in the scan's progress protocol (the scan, the driver backup's jobs).
// The job runs on a thread of its own; each report reaches the caller on the interface thread
// (TMainThread::Synchronize) while the job waits, so the caller needs no locking and its Cancel answer
// reaches the job before it goes on. Every job the caller hears of ends with exactly one final status.

#include "scan/DriverResult.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace matching {

// drFinished, drCancelled and drFailed.
bool IsFinalStatus(TDriverResultStatus status);

class TJobRunner;

// One job's reports on their way to its caller. Used on the job's thread only.
class TJobRelay {
public:
    TJobRelay(TJobRunner& runner, TGetDriverResultCallback callback);

    // Hands a report to the caller and waits until it has been heard; cancel gets the caller's answer.
    // Reports after a final status are dropped: a second one would break the caller's protocol.
    void Report(TDriverResultStatus status, const std::string& deviceName, int32_t currentDevice,
                int32_t foundDevices, int32_t totalDevices, bool& cancel);
    // A report without device whose three counts are all count.
    void Report(TDriverResultStatus status, int32_t count = 0);
    // Report as a callback for the job's own routines; valid while the relay lives.
    TGetDriverResultCallback Callback();

    bool FinalSeen() const { return finalSeen_; }
    // The caller's last Cancel answer, or a cancel that reached the job another way since.
    bool CancelAsked() const { return cancel_; }
    // A cancel from another callback of the job (a restore's installation statuses).
    void AskCancel() { cancel_ = true; }

private:
    TJobRunner& runner_;
    TGetDriverResultCallback callback_;
    bool finalSeen_ = false;
    // Written on the interface thread while the job waits in Synchronize.
    bool cancel_ = false;
};

// One kind of job: one at a time, and a count of the threads it started.
class TJobRunner {
public:
    using TJob = std::function<void(TJobRelay&)>;

    // threadContext names the job's thread in the log ("TGenerateThread.Execute").
    explicit TJobRunner(std::string threadContext) : threadContext_(std::move(threadContext)) {}
    TJobRunner(const TJobRunner&) = delete;
    TJobRunner& operator=(const TJobRunner&) = delete;

    // Called on the interface thread. A start while a job runs is only logged under context
    // ("IsGenerateInProgress"). The callback gets drStarted at once on the calling thread; setting Cancel
    // there gives drCancelled and starts nothing. A job that throws or returns without a final status ends
    // with drFailed.
    void Start(const char* context, TGetDriverResultCallback callback, TJob job);

    // True from a job's start until the interface thread has seen its final status.
    bool InProgress() const { return inProgress_.load(); }
    // Forgets a job's start (tests; never while a job runs).
    void ClearInProgress() { inProgress_.store(false); }
    // Waits until no thread of this runner runs any more. False on time-out.
    bool WaitForThreads(unsigned timeoutMs);

private:
    friend class TJobRelay;
    void Run(TJobRelay& relay, const TJob& job) const;

    std::string threadContext_;
    // Written on the interface thread only; atomic because without a synchronizer the relay runs on the
    // job's thread.
    std::atomic<bool> inProgress_{false};
    std::mutex threadsMutex_;
    std::condition_variable threadsCv_;
    int threadsRunning_ = 0;
};

} // namespace matching
