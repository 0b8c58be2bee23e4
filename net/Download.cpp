/*
 * Downloads driver packages on detached worker threads, at most a set number at once, and checks
 * each file against a SHA-256 or MD5 before reporting success. Start counts a shared
 * TDownloadThread in g_running and runs Execute, which calls Run: Run queues for a slot in
 * TakeSlot, builds the request, downloads with throttled progress from StatusUpdater, verifies the
 * file and ends in NotifySuccess, NotifyFail or NotifyCancel, each of which gives the slot back.
 * Slot counts, the not-found flags and the running count share g_slotMutex and g_slotCv. Observer
 * reports go through TMainThread::Synchronize under observerMutex_, so Detach can cut the observer
 * off between reports.
 */
#include "net/Download.h"

#include "base/DateTime.h"
#include "base/Hash.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "core/Texts.h"
#include "net/Internet.h"
#include "net/Servers.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace net {
namespace {

// Context names handed to XLog::Error; kCtxExecute also serves Start and PurgeQueryCache.
constexpr const char* kCtxExecute = "TDownloadThread.Execute";
constexpr const char* kCtxMd5 = "TDownloadThread.CheckMD5";
constexpr const char* kCtxSuccess = "TDownloadThread.NotifySuccess";
constexpr const char* kCtxFail = "TDownloadThread.NotifyFail";
constexpr const char* kCtxCancel = "TDownloadThread.NotifyCancel";

// Passed to LoadInternetFile as its time-out.
constexpr uint32_t kTimeOut = 120000;
// Tries per download, the first included; the slot is kept across them.
constexpr int kAttempts = 3;
// Longest a queued thread sleeps in TakeSlot before it checks for a slot again.
constexpr uint32_t kQueuePollMs = 300;
// Pause after a digest mismatch, before the retry logic below adds its own pause.
constexpr uint32_t kDigestRetryMs = 3000;
constexpr uint32_t kRetryMs = 5000;
constexpr int kProgressEveryMs = 100;
// Accepted by the download server for every installation of this program.
constexpr std::string_view kClientSegment = "vandrel";

// Slots, the not-found flags and the running threads share one lock; a queued thread sleeps on the
// condition until a slot frees or it is terminated.
std::mutex g_slotMutex;
std::condition_variable g_slotCv;
// Slots held now; never above g_max when a slot is taken, though lowering g_max does not take
// slots back.
int g_active = 0;
int g_max = kDefaultDownloads;
// Set by the first 404 while no notice has been given; later 404s then report a failure instead of
// a cancel.
bool g_notFound = false;
bool g_noticeGiven = false;
// Threads from Start until the end of Execute; WaitAll waits for it to reach zero.
int g_running = 0;

// Read by Gone and Report so that nothing reaches the interface while the program shuts down.
bool Closing() {
    return TMainThread::Terminating();
}

// False on empty text; digits of either case pass.
bool IsHex(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace

std::string ProgressCaption(int64_t position) {
    char buf[64];
    if (position <= 1048576)
        std::snprintf(buf, sizeof buf, "%lld KB", static_cast<long long>(position / 1024));
    else
        std::snprintf(buf, sizeof buf, "%8.2f MB", static_cast<double>(position) / 1048576.0);
    return buf;
}

// The hash becomes a file name in the download folder, so only hex digits (1 to 128) and an
// optional one-dot extension of 1 to 4 letters or digits pass: "a1b2.7z" passes, "a1b2.tar.gz"
// fails because its extension "tar.gz" holds a dot and is six long.
bool IsPackageHash(const std::string& hash) {
    const size_t dot = hash.find('.');
    const std::string digits = hash.substr(0, dot);
    if (digits.size() > 128 || !IsHex(digits))
        return false;
    if (dot == std::string::npos)
        return true;
    // One short archive extension ("7z", "zip", "exe"), nothing that could leave the folder.
    const std::string ext = hash.substr(dot + 1);
    if (ext.empty() || ext.size() > 4)
        return false;
    for (char c : ext)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

// New-system packages go to the update server as BasePath/downloads/<DriverID>/vandrel/?query,
// others to the download server as BasePath/downloads/<name>?query; the tick count in nocache
// makes each request text differ.
bool BuildDownloadRequest(const TDownloadPackage& package, TDownloadRequest& request) {
    if (!IsPackageHash(package.PackageHash))
        return false;
    const std::string query = "?partner=" + XInternet::EncodeQueryValue(kAdsName) +
                              "&version=" + XInternet::EncodeQueryValue(kProgramVersion) +
                              "&nocache=" + std::to_string(platform::GetTickCount64());
    const TServerAddress server =
        ServerAddress(package.IsNewSystem ? TServerRole::srUpdate : TServerRole::srDownload);
    request.Host = server.Host;
    request.Secure = server.Secure;
    if (package.IsNewSystem)
        request.Path = server.BasePath + "/downloads/" +
                       XInternet::EncodeQueryValue(std::to_string(package.DriverID)) + "/" +
                       std::string(kClientSegment) + "/" + query;
    else
        request.Path =
            server.BasePath + "/downloads/" + XInternet::EncodeQueryValue(package.PackageName) + query;
    return true;
}

namespace {

// Restart drops any partial digest so a restarted body is hashed from its start; Hex is empty when
// Restart never ran, and CheckMD5 then hashes the file itself.
class Sha256Observer : public TBodyObserver {
public:
    void Restart() override { hasher_ = std::make_unique<base::Hasher>(base::HashKind::Sha256); }
    void Update(const char* data, size_t size) override {
        if (hasher_)
            hasher_->Update(data, size);
    }
    std::string Hex() { return hasher_ ? hasher_->FinalHex() : std::string(); }

private:
    std::unique_ptr<base::Hasher> hasher_;
};

} // namespace

// A SHA-256, when given, wins over the MD5 and is compared without case; the MD5 must match
// exactly. An empty computed digest never matches, and every failure deletes the file so a bad
// download is not kept.
bool CheckMD5(const TDownloadPackage& package, const std::string& file, const std::string& sha256Written) {
    std::string expected, actual;
    bool exact = true;
    if (!package.Sha256.empty()) {
        expected = package.Sha256;
        actual = sha256Written.empty() ? GetSha256OfFile(file) : sha256Written;
        exact = false; // hex digits of either case
    } else if (!package.MD5.empty()) {
        expected = package.MD5;
        // New-system packages are hashed with GetFileHash, the others with TryGetMd5Hash.
        actual = package.IsNewSystem ? GetFileHash(file) : TryGetMd5Hash(file);
    } else {
        XLog::Error(kCtxMd5, "No digest", package.PackageHash);
        XFile::SafeDeleteFile(file);
        return false;
    }
    const bool match = exact ? actual == expected : base::EqualsNoCase(actual, expected);
    if (match && !actual.empty())
        return true;
    XLog::Error(kCtxMd5, "MD5 fail: " + expected, package.PackageHash);
    if (!XFile::SafeDeleteFile(file))
        XLog::Error(kCtxMd5, "Delete fail", file, platform::GetLastError());
    return false;
}

// ---- slots ----

int TDownloadSlots::ActiveDownloads() {
    std::lock_guard lock(g_slotMutex);
    return g_active;
}
int TDownloadSlots::MaxDownloads() {
    std::lock_guard lock(g_slotMutex);
    return g_max;
}
// Wakes queued threads so they check the new cap at once instead of after their poll.
void TDownloadSlots::SetMaxDownloads(int value) {
    {
        std::lock_guard lock(g_slotMutex);
        g_max = value;
    }
    g_slotCv.notify_all();
}
// A missing, zero or negative setting leaves the current cap.
void TDownloadSlots::LoadSettings() {
    if (!RegValueExists(platform::HKey::CurrentUser, kSettingsKey, kValueDownloads))
        return;
    const int32_t n = RegReadInteger(platform::HKey::CurrentUser, kSettingsKey, kValueDownloads);
    if (n > 0)
        SetMaxDownloads(n);
}
bool TDownloadSlots::PackageNotFound() {
    std::lock_guard lock(g_slotMutex);
    return g_notFound;
}
void TDownloadSlots::SetPackageNotFound(bool value) {
    std::lock_guard lock(g_slotMutex);
    g_notFound = value;
}
bool TDownloadSlots::NotFoundNoticeGiven() {
    std::lock_guard lock(g_slotMutex);
    return g_noticeGiven;
}
void TDownloadSlots::SetNotFoundNoticeGiven(bool value) {
    std::lock_guard lock(g_slotMutex);
    g_noticeGiven = value;
}
// g_running stays as it is, since it counts threads that may still run.
void TDownloadSlots::ResetForTesting() {
    std::lock_guard lock(g_slotMutex);
    g_active = 0;
    g_max = kDefaultDownloads;
    g_notFound = false;
    g_noticeGiven = false;
}

// ---- the thread ----

TDownloadThread::TDownloadThread(TDownloadPackage package, TDownloadObserver* observer)
    : package_(std::move(package)), observer_(observer) {}

TDownloadThread::~TDownloadThread() = default;

// g_running rises before the thread exists so WaitAll cannot see zero in between; the lambda holds
// a shared_ptr, keeping the object alive until Execute returns even when the caller drops its
// copy. If the thread cannot be created the count is undone and nullptr returned.
std::shared_ptr<TDownloadThread> TDownloadThread::Start(TDownloadPackage package,
                                                        TDownloadObserver* observer) {
    auto thread = std::make_shared<TDownloadThread>(std::move(package), observer);
    {
        std::lock_guard lock(g_slotMutex);
        ++g_running;
    }
    try {
        std::thread([thread] { thread->Execute(); }).detach();
    } catch (const std::exception& e) {
        XLog::Error(kCtxExecute, std::string("Common error: ") + e.what(), thread->package_.PackageHash);
        std::lock_guard lock(g_slotMutex);
        --g_running;
        g_slotCv.notify_all();
        return nullptr;
    }
    return thread;
}

// The notify wakes a thread sleeping in TakeSlot; Wait and StatusUpdater see the flag within their
// next step.
void TDownloadThread::Terminate() {
    terminated_ = true;
    g_slotCv.notify_all();
}

// Taking observerMutex_ means a report that is running finishes first; after this no report
// reaches the observer.
void TDownloadThread::Detach() {
    std::lock_guard lock(observerMutex_);
    observer_ = nullptr;
    detached_ = true;
    g_slotCv.notify_all();
}

bool TDownloadThread::AllowWork() const {
    std::lock_guard lock(g_slotMutex);
    return allowWork_;
}

int TDownloadThread::Running() {
    std::lock_guard lock(g_slotMutex);
    return g_running;
}

// True once g_running is zero, false when the time-out passes first.
bool TDownloadThread::WaitAll(uint32_t timeoutMs) {
    std::unique_lock lock(g_slotMutex);
    return g_slotCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_running == 0; });
}

bool TDownloadThread::Gone() const {
    return detached_.load() || Closing();
}

// True at once when this thread already holds a slot, so a retry does not take a second one;
// otherwise a free slot is taken, or the call sleeps and returns false.
bool TDownloadThread::TakeSlot() {
    std::unique_lock lock(g_slotMutex);
    if (allowWork_)
        return true;
    if (g_active < g_max) {
        ++g_active;
        allowWork_ = true;
        return true;
    }
    // Woken early by a freed slot or by Terminate; checked again by the caller's loop.
    g_slotCv.wait_for(lock, std::chrono::milliseconds(kQueuePollMs));
    return false;
}

// Idempotent: only the holder gives its slot back, once.
void TDownloadThread::ReleaseSlot() {
    {
        std::lock_guard lock(g_slotMutex);
        if (!allowWork_)
            return;
        allowWork_ = false;
        --g_active;
    }
    g_slotCv.notify_all();
}

// Sleeps in 100 ms slices, e.g. 250 ms as 100, 100 and 50; false when ended early.
bool TDownloadThread::Wait(uint32_t ms) {
    // Slices, so a terminate or the program closing ends the pause early.
    for (uint32_t waited = 0; waited < ms; waited += 100) {
        if (terminated_ || Gone())
            return false;
        platform::Sleep(std::min<uint32_t>(100, ms - waited));
    }
    return true;
}

// The lambda captures by reference because Synchronize waits until it has run on the interface
// thread.
void TDownloadThread::Report(const std::function<void(TDownloadObserver&)>& fn) {
    TMainThread::Synchronize([&] {
        std::lock_guard lock(observerMutex_);
        if (observer_ && !Closing())
            fn(*observer_);
    });
}

// Returning false asks the transfer to stop and marks the run as cancelled. Reports go at most
// every 100 ms, e.g. after one at 0 ms a call at 40 ms is skipped and one at 110 ms sent, but the
// call where position equals total always reports.
bool TDownloadThread::StatusUpdater(int64_t position, int64_t total) {
    if (terminated_ || Gone()) {
        isCancelled_ = true;
        return false;
    }
    position_ = position;
    total_ = total;
    // Each report waits for the interface thread: ten a second are plenty for a progress bar, and more
    // would hold the transfer up.
    const auto now = std::chrono::steady_clock::now();
    if (position != total && now - lastReport_ < std::chrono::milliseconds(kProgressEveryMs))
        return true;
    lastReport_ = now;
    Report([&](TDownloadObserver& o) { o.DownloadProgress(ProgressCaption(position), position, total); });
    return true;
}

// The slot goes back before the observer is told, so a queued download can start; the status file
// <hash>.status in the work folder then gets today's date under Settings/Downloaded.
void TDownloadThread::NotifySuccess() {
    ReleaseSlot();
    if (Gone())
        return;
    XLog::Info("Success: " + package_.PackageHash);
    Report([](TDownloadObserver& o) { o.DownloadSucceeded(); });
    const std::string statusFile = Folders().Work + package_.PackageHash + ".status";
    std::unique_ptr<base::IniFile> ini;
    if (!TryOpenIniFile(ini, statusFile)) {
        XLog::Error(kCtxSuccess, "TryOpenIniFile fail", statusFile);
        return;
    }
    ini->WriteInteger("Settings", "Downloaded", static_cast<int64_t>(base::DateOf(platform::Now())));
    if (!TryUpdateIniFile(*ini))
        XLog::Error(kCtxSuccess, "Ini.UpdateFile fail", statusFile);
}

void TDownloadThread::NotifyFail() {
    ReleaseSlot();
    if (Gone())
        return;
    XLog::Error(kCtxFail, "Failed", package_.PackageHash);
    Report([](TDownloadObserver& o) { o.DownloadFailed(); });
}

// Unlike the other two ends this reports even after Detach, though Report then finds no observer;
// it hands over the "Queued" caption.
void TDownloadThread::NotifyCancel() {
    ReleaseSlot();
    if (Closing())
        return;
    try {
        const std::string caption = GetText("Engine", "StatusQueued", "Queued");
        Report([&](TDownloadObserver& o) { o.DownloadCancelled(caption); });
    } catch (const std::exception& e) {
        XLog::Error(kCtxCancel, std::string("Common error: ") + e.what());
    }
}

// Deletes Cache\<device>_<OS key>.ini for each device of the package, so its query is not answered
// from the cache after a 404.
void TDownloadThread::PurgeQueryCache() {
    const std::string folder = Folders().Work + "Cache\\";
    const std::string osKey = GetOSKey(false);
    for (const std::string& id : package_.DeviceIDs) {
        // Device keys are what the cache names its files by; anything else names no cache file.
        if (id.empty() || id.find_first_of("\\/:.") != std::string::npos)
            continue;
        const std::string file = folder + id + "_" + osKey + ".ini";
        if (platform::FileExists(file) && !XFile::SafeDeleteFile(file))
            XLog::Error(kCtxExecute, "Delete fail", file, platform::GetLastError());
    }
}

// An exception still gives the slot back; it is logged and passed on unless the thread is gone.
// Either way the slot is released (a second release does nothing), g_running drops and waiters in
// WaitAll and TakeSlot are woken.
void TDownloadThread::Execute() {
    try {
        Run();
    } catch (...) {
        std::exception_ptr e = std::current_exception();
        ReleaseSlot();
        if (!Gone()) {
            std::string what = "unknown";
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                what = ex.what();
            } catch (...) {
            }
            XLog::Error(kCtxExecute, "Common error", what);
            XLog::SynchronizeGlobalException("TDownloadThread", e);
        }
    }
    ReleaseSlot();
    {
        std::lock_guard lock(g_slotMutex);
        --g_running;
    }
    g_slotCv.notify_all();
}

// True when it ended with a report.
bool TDownloadThread::Run() {
    const std::string file = Folders().Download + package_.PackageHash;
    int attempt = 1;
    while (!Closing()) {
        if (attempt == 1 && !TakeSlot()) {
            if (terminated_ || detached_)
                return false; // the item set itself back when it cancelled a queued download
            continue;
        }
        if (detached_)
            return false;
        Report([](TDownloadObserver& o) {
            o.DownloadProgress(GetText("Engine", "SubStatusPreparing", "Preparing"), 0, 0);
        });

        TDownloadRequest request;
        if (!BuildDownloadRequest(package_, request)) {
            XLog::Error(kCtxExecute, "Wrong package hash", package_.PackageHash.substr(0, 100));
            NotifyFail();
            return true;
        }
        if (package_.Sha256.empty() && package_.MD5.empty()) {
            // Nothing could tell a good file from a bad one.
            XLog::Error(kCtxExecute, "No digest", package_.PackageHash);
            NotifyFail();
            return true;
        }
        // Reset for each try, since StatusUpdater sets it when a terminate or detach cuts the
        // transfer.
        isCancelled_ = false;
        // The SHA-256 is taken as the bytes are written: a second pass would read a large package again.
        Sha256Observer digest;
        const bool downloaded = XInternet::LoadInternetFile(
            kAgentUpdater, request.Host, request.Path, file, request.Secure,
            [this](int64_t position, int64_t total) { return StatusUpdater(position, total); }, kTimeOut,
            package_.ServerSize, false, package_.Sha256.empty() ? nullptr : &digest);
        // The status of this very request: other downloads run beside it.
        const int httpCode = XInternet::LastHttpCode();

        if (downloaded) {
            // No report once detached or closing; Execute gives the slot back.
            if (Gone())
                return false;
            XLog::Info("Finished: " + Folders().Download + package_.PackageName);
            if (platform::FileExists(file)) {
                if (CheckMD5(package_, file, package_.Sha256.empty() ? std::string() : digest.Hex())) {
                    NotifySuccess();
                    return true;
                }
                // After the pause the code below decides whether to try again; CheckMD5 has
                // already deleted the file.
                Wait(kDigestRetryMs);
            } else {
                XLog::Error(kCtxExecute, "File not found", file);
            }
        } else if (httpCode == 404 && !Gone()) {
            XLog::Info("404 issue: " + request.Path);
            // The 404 path ends here: the slot goes back first, then the cache is purged. Only the
            // first 404 before the notice sets g_notFound and reports a cancel; after the notice,
            // a failure.
            ReleaseSlot();
            PurgeQueryCache();
            bool noticeGiven = false;
            {
                std::lock_guard lock(g_slotMutex);
                noticeGiven = g_noticeGiven;
                if (!noticeGiven)
                    g_notFound = true;
            }
            if (noticeGiven)
                NotifyFail();
            else
                NotifyCancel();
            return true;
        } else if (isCancelled_) {
            XLog::Info("Cancelled: " + package_.PackageName);
            NotifyCancel();
            return true;
        }

        // Up to 3 tries; a Wait cut short by a terminate or closing drops to the final report.
        if (attempt < kAttempts && !terminated_) {
            ++attempt;
            XLog::Info("Failed: " + package_.PackageName);
            if (Wait(kRetryMs))
                continue;
        }
        // A cancelled transfer or a terminate ends as a cancel, anything else as a failure.
        if (isCancelled_ || terminated_)
            NotifyCancel();
        else
            NotifyFail();
        return true;
    }
    // The program closes: the item forgets the thread itself.
    return false;
}

} // namespace net
