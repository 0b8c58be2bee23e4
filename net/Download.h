#pragma once
// Driver.ResultItem, the download half: one TDownloadThread per driver package brings the package into the
// downloads folder under its hash (resuming a partial file), checks its digest, tries three times and
// reports to its observer (the package's result item). At most MaxDownloads threads hold a download slot;
// the others wait as "Queued".
//
// Threads: Start, Terminate and Detach run on the interface thread. Every report reaches the observer
// through TMainThread::Synchronize, so the observer lives on the interface thread; a detached thread
// reports nothing more. The slot counter and the not-found flags are guarded by one lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace net {

// What a download needs of its package (the scan's package entry, flattened).
struct TDownloadPackage {
    std::string PackageName; // "<hash>.7z"
    std::string PackageHash; // the file's name in the downloads folder
    // The package digest of the scan: SHA-1 (40 upper-case hex) for new-system packages, else MD5.
    std::string MD5;
    std::string Sha256; // the server's SHA-256 (64 hex), checked in place of MD5 when present
    bool IsNewSystem = false;
    int32_t DriverID = 0;
    int64_t ServerSize = 0;             // 0: unknown
    std::vector<std::string> DeviceIDs; // device keys of the package's devices (server-query cache)
};

// The reports of one download, on the interface thread. The item changes its state; the page-level
// effects (the failed-download counter, the buttons) go on to the page through the item.
class TDownloadObserver {
public:
    virtual ~TDownloadObserver() = default;
    // The progress bar: caption, position and maximum. The start report is ("Preparing", 0, 0).
    virtual void DownloadProgress(const std::string& caption, int64_t position, int64_t total) = 0;
    // The file is complete and its digest checked: ready to install.
    virtual void DownloadSucceeded() = 0;
    virtual void DownloadFailed() = 0;
    // Cancelled, or the package was not found on the server for the first time: back to ready with
    // the caption ("Queued").
    virtual void DownloadCancelled(const std::string& caption) = 0;
};

// The progress caption: "%d KB" while position is at most 1 MiB, then "%8.2f MB".
std::string ProgressCaption(int64_t position);

// Host ("name[:port]" plus base path) and path of a package's download, and whether it is secure. False
// (nothing to request) when the hash is no hexadecimal text, the only form that may become a file name.
struct TDownloadRequest {
    std::string Host, Path;
    bool Secure = false;
};
bool BuildDownloadRequest(const TDownloadPackage& package, TDownloadRequest& request);
// Hexadecimal digits, optionally with one short extension ("<40 hex>.7z").
bool IsPackageHash(const std::string& hash);

// The digest check of a downloaded file: SHA-256 when the package has one, else its MD5 text (SHA-1 for
// new-system packages). A package without any digest fails ("No digest"). A mismatch deletes the file.
// sha256Written: the file's SHA-256 taken while it was written (empty: read the file for it).
bool CheckMD5(const TDownloadPackage& package, const std::string& file,
              const std::string& sha256Written = {});

// Download slots and the not-found notice, process-wide.
class TDownloadSlots {
public:
    static int ActiveDownloads();
    static int MaxDownloads();
    static void SetMaxDownloads(int value);
    // MaxDownloads from the setting "nDownloads" when it is present and positive.
    static void LoadSettings();
    // A server answered 404 for a package and no notice was given yet (read by the page).
    static bool PackageNotFound();
    static void SetPackageNotFound(bool value);
    // The page gave its not-found notice in this run: later 404s count as failures.
    static bool NotFoundNoticeGiven();
    static void SetNotFoundNoticeGiven(bool value);
    // Tests: no slot held, 3 slots, no notice.
    static void ResetForTesting();
};

class TDownloadThread : public std::enable_shared_from_this<TDownloadThread> {
public:
    // Starts the thread for the package; it reports to observer until Detach.
    static std::shared_ptr<TDownloadThread> Start(TDownloadPackage package, TDownloadObserver* observer);
    ~TDownloadThread();

    // Asks the thread to stop (the item left riDownloading). A transfer stops at its next progress report,
    // a queued thread at its next look at the slots.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // The observer goes away: no more reports, the thread ends at its next check.
    void Detach();
    // The thread holds a download slot.
    bool AllowWork() const;
    int64_t CurrentPosition() const { return position_.load(); }
    int64_t CurrentTotal() const { return total_.load(); }
    const TDownloadPackage& Package() const { return package_; }

    // Download threads still running in this process.
    static int Running();
    // Waits until no download thread runs; false on time-out.
    static bool WaitAll(uint32_t timeoutMs);

    TDownloadThread(TDownloadPackage package, TDownloadObserver* observer); // use Start

private:
    void Execute();
    bool Run();
    bool Gone() const;
    bool TakeSlot();
    void ReleaseSlot();
    bool StatusUpdater(int64_t position, int64_t total);
    bool Wait(uint32_t ms);
    void Report(const std::function<void(TDownloadObserver&)>& fn);
    void NotifySuccess();
    void NotifyFail();
    void NotifyCancel();
    void PurgeQueryCache();

    TDownloadPackage package_;
    std::atomic<bool> isCancelled_{false};
    std::atomic<int64_t> position_{0}, total_{0};
    std::chrono::steady_clock::time_point lastReport_{}; // the transfer's thread only
    bool allowWork_ = false;                             // guarded by the slot lock
    std::atomic<bool> terminated_{false};
    std::atomic<bool> detached_{false};
    std::recursive_mutex observerMutex_;
    TDownloadObserver* observer_ = nullptr;
};

} // namespace net
