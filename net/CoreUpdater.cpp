#include "net/CoreUpdater.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/Archive.h"
#include "core/CoreInit.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "driverdb/DriverDatabase.h"
#include "net/Internet.h"
#include "net/Servers.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* kCtxUpdate = "UpdateDriverBases";
constexpr const char* kCtxIsThere = "IsThereBaseUpdate";
constexpr const char* kCtxDownload = "TUpdateThread.DownloadDataBase";
constexpr const char* kCtxMd5 = "TUpdateThread.CheckDatabaseMD5";
constexpr const char* kCtxExecute = "TUpdateThread.Execute";
constexpr const char* kCtxQuick = "QuickCheckDatabaseNew";

constexpr uint32_t kInfoTimeoutCheck = 5000;
constexpr uint32_t kInfoTimeoutUpdate = 15000;
constexpr uint32_t kArchiveTimeout = 60000;
// How often a process waiting for another one's update looks whether it ended.
constexpr uint32_t kLockPollMs = 500;
// Another process's update whose files did not change this long is taken for hung: the wait ends, its
// files stay as they are.
constexpr uint64_t kOtherUpdateStallMs = 10 * 60 * 1000;
// Server text in a log line is cut to this.
constexpr size_t kMaxLoggedText = 1024;

std::atomic<bool> g_updating{false};
std::atomic<bool> g_updateStartedOnce{false};
std::atomic<bool> g_waitingForOther{false};
std::atomic<bool> g_doneElsewhere{false};
std::mutex g_infoMutex;
std::string g_updateInfo; // cached first line of the update information
std::string g_problem;    // LastUpdateProblem

// Running workers, so the CLI and tests can wait for the end.
std::mutex g_runMutex;
std::condition_variable g_runCv;
int g_running = 0;

std::mutex g_retryMutex;
TUpdateRetryObserver g_retryObserver;
constexpr int kServerAttempts = 3;

void NotifyRetry(int attempt) {
    std::lock_guard<std::mutex> lock(g_retryMutex);
    if (g_retryObserver)
        g_retryObserver(attempt, kServerAttempts);
}

std::string WorkFile(std::string_view name) {
    return Folders().Work + std::string(name);
}
std::string DbPath() {
    return WorkFile(kDriversDb);
}
std::string PrevPath() {
    return DbPath() + ".prev";
}
std::string SettingsIni() {
    return WorkFile("settings.ini");
}
// The archive is extracted here, checked and indexed, and only then renamed into place.
std::string ExtractDir() {
    return WorkFile("Drivers.extracting\\");
}
std::string ArchivePath() {
    return WorkFile("Drivers.7z");
}

std::string Excerpt(const std::string& text) {
    return text.size() <= kMaxLoggedText ? text : text.substr(0, kMaxLoggedText) + "...";
}

void SetProblem(std::string text) {
    std::lock_guard<std::mutex> lock(g_infoMutex);
    g_problem = std::move(text);
}

std::string CachedInfo() {
    std::lock_guard<std::mutex> lock(g_infoMutex);
    return g_updateInfo;
}
void SetCachedInfo(std::string text) {
    std::lock_guard<std::mutex> lock(g_infoMutex);
    g_updateInfo = std::move(text);
}

std::string InfoPath(const net::TServerAddress& server) {
    return server.BasePath + "/" + GetOSKey(false) + ".json";
}

std::string DateText(base::TDateTime d) {
    return FormatProgramDate(true, d);
}

// [general] LastUpdate of settings.ini; 0 when missing or unreadable.
base::TDateTime ReadLastUpdate(const base::IniFile& ini) {
    return ParseProgramDate(base::Trim(ini.ReadString("general", "LastUpdate", "")), true);
}

bool WriteLastUpdate(const char* context) {
    std::unique_ptr<base::IniFile> ini;
    if (!TryOpenIniFile(ini, SettingsIni()) || !ini) {
        XLog::Error(context, "TryOpenIniFile failed", SettingsIni());
        return false;
    }
    ini->WriteString("general", "LastUpdate", DateText(platform::Now()));
    if (!TryUpdateIniFile(*ini)) {
        XLog::Error(context, "Ini.UpdateFile fail: " + SettingsIni());
        return false;
    }
    return true;
}

bool DeleteIfExists(const std::string& path, const char* context, const std::string& message) {
    if (!platform::FileExists(path) || platform::DeleteFile(path))
        return true;
    XLog::Error(context, message, path, platform::GetLastError());
    return false;
}

enum class TLockState { Taken, Busy, Unavailable };

// The machine-wide update lock. It is held as long as any handle to it is open, so a process that finds it
// taken drops its own handle at once: kept, it would hold the lock past the other's end.
TLockState TakeUpdateLock(std::unique_ptr<platform::NamedMutex>& handle) {
    bool existed = false;
    handle = platform::NamedMutex::Create(std::string(kMutexDbUpdate), existed);
    if (!handle) {
        XLog::Error(kCtxUpdate, "CreateMutex fail", std::string(kMutexDbUpdate), platform::GetLastError());
        return TLockState::Unavailable;
    }
    if (existed) {
        handle.reset();
        return TLockState::Busy;
    }
    return TLockState::Taken;
}

// What a running update changes on disk while it makes headway: the partial and whole archive, the
// extracted database as it is written and indexed.
int64_t UpdateFootprint() {
    int64_t sum = 0;
    for (const std::string& path : {ArchivePath() + ".downloading", ArchivePath(),
                                    ExtractDir() + "Drivers_ex.db", ExtractDir() + std::string(kDriversDb)})
        sum += std::max<int64_t>(platform::GetFileSize(path), 0);
    return sum;
}

// What an interrupted run left: a previous database set aside, a half-extracted folder, an empty partial
// archive. The set-aside file is only given up once the current one is a database a scan can trust.
// Runs only under the update lock: without it these files may be another process's update at work.
void RecoverInterruptedUpdate() {
    const std::string db = DbPath(), prev = PrevPath();
    if (platform::FileExists(prev)) {
        std::string problem;
        if (matching::CheckDatabaseFile(db, problem)) {
            DeleteIfExists(prev, kCtxUpdate, "DeleteFile fail");
        } else {
            XLog::Info("Restoring the previous database (current: " + problem + ")");
            if (DeleteIfExists(db, kCtxUpdate, "DeleteFile fail") && !TryRenameFile(prev, db))
                XLog::Error(kCtxUpdate, "TryRenameFile fail", prev);
        }
    }
    if (platform::DirectoryExists(ExtractDir()) && !DeleteFolder(ExtractDir()))
        XLog::Error(kCtxUpdate, "DeleteFolder fail", ExtractDir());
    const std::string partial = ArchivePath() + ".downloading";
    if (platform::GetFileSize(partial) == 0)
        DeleteIfExists(partial, kCtxUpdate, "DeleteFile fail");
}

// The decision of UpdateDriverBases, under the update lock: true when the database must be fetched.
// exists: the database file is there.
bool UpdateRequired(bool& exists) {
    RecoverInterruptedUpdate();
    const std::string path = DbPath();
    exists = platform::FileExists(path);
    bool required = !exists;
    if (exists) {
        base::TDateTime date = GetDatabaseDate(path);
        if (date == 0) {
            required = true;
        } else if (IsThereBaseUpdate(date)) {
            XLog::Info("There is new database: " + DateText(date));
            required = true;
        }
    } else {
        XLog::Info("No database: Update requires " + path);
    }
    if (g_updateStartedOnce.load() && exists)
        return false;
    if (!required && QuickCheckDatabaseNew())
        return false;
    exists = platform::FileExists(path); // the quick check may have deleted it
    XLog::Info("Update requires");
    return true;
}

// The first report of an update; false when the caller cancelled it there (and heard buCanceled).
bool AskToStart(const TBaseUpdaterCallback& callback) {
    bool cancel = false;
    if (callback)
        callback(TBaseUpdaterStatus::buDownloading, 0, 0, cancel);
    if (!cancel)
        return true;
    callback(TBaseUpdaterStatus::buCanceled, 0, 0, cancel);
    return false;
}

void SetDatabaseAside(bool exists) {
    g_updateStartedOnce.store(true);
    if (!exists)
        return;
    const std::string path = DbPath();
    // Only a database a scan can trust is worth keeping; a damaged one is not set aside over it.
    std::string problem;
    if (!matching::CheckDatabaseFile(path, problem)) {
        XLog::Info("Damaged database removed: " + problem);
        DeleteIfExists(path, kCtxUpdate, "DeleteFile fail");
    } else {
        DeleteIfExists(PrevPath(), kCtxUpdate, "DeleteFile fail");
        if (!TryRenameFile(path, PrevPath()))
            XLog::Error(kCtxUpdate, "TryRenameFile fail", path);
    }
}

// Entries an archive of the update server may carry; anything else refuses the archive.
bool IsExpectedEntry(const std::string& item) {
    return base::EqualsNoCase(item, "Drivers.db") || base::EqualsNoCase(item, "Drivers_ex.db") ||
           base::EqualsNoCase(item, kDriversDb);
}

class TUpdateThread {
public:
    // lock: the update lock, taken by the caller; waitFirst: another process holds it, and this worker
    // waits for its end before it decides.
    TUpdateThread(TBaseUpdaterCallback callback, std::unique_ptr<platform::NamedMutex> lock, bool waitFirst)
        : externalCallback_(std::move(callback)), lock_(std::move(lock)), waitFirst_(waitFirst),
          ownsFiles_(!waitFirst) {}

    // Runs Execute on its own thread; the object lives until the thread ends.
    static void Start(std::shared_ptr<TUpdateThread> self) {
        {
            std::lock_guard<std::mutex> lock(g_runMutex);
            ++g_running;
        }
        std::thread([self] {
            self->Execute();
            // Free for the next update once the last report has returned.
            self->lock_.reset();
            g_waitingForOther.store(false);
            std::lock_guard<std::mutex> lock(g_runMutex);
            --g_running;
            g_runCv.notify_all();
        }).detach();
    }

private:
    TBaseUpdaterCallback externalCallback_;
    std::unique_ptr<platform::NamedMutex> lock_;
    const bool waitFirst_;
    bool ownsFiles_; // the database files are this worker's to set aside and put back
    std::atomic<bool> globalCancel_{false};
    int64_t totalSize_ = 0;
    int64_t currentPosition_ = 0;
    std::exception_ptr pending_;
    std::string problem_; // why the update failed, for LastUpdateProblem

    bool Fail(std::string why) {
        if (problem_.empty())
            problem_ = std::move(why);
        return false;
    }

    bool Stopping() const { return XInternet::Terminating() || globalCancel_.load(); }

    void Report(TBaseUpdaterStatus status, int current, int total) {
        auto call = [&] {
            bool cancel = false;
            if (externalCallback_)
                externalCallback_(status, current, total, cancel);
            if (status == TBaseUpdaterStatus::buDownloading || status == TBaseUpdaterStatus::buExtracting)
                globalCancel_.store(cancel);
        };
        const bool final = status == TBaseUpdaterStatus::buCanceled ||
                           status == TBaseUpdaterStatus::buFailed || status == TBaseUpdaterStatus::buFinished;
        auto run = [&] { TMainThread::Synchronize(call); };
        if (!final) {
            run(); // an exception here ends the update through Execute's handler
            return;
        }
        // Readable by the time the callback hears the end.
        if (status == TBaseUpdaterStatus::buCanceled && problem_.empty())
            problem_ = "cancelled";
        SetProblem(problem_);
        try {
            run();
        } catch (const std::exception& e) {
            XLog::Error(kCtxExecute, std::string("Common error:") + e.what());
        } catch (...) {
            XLog::Error(kCtxExecute, "Common error: unknown exception");
        }
        g_updating.store(false);
    }

    bool StatusUpdater(int64_t position, int64_t total) {
        XLog::SaveAllLogs(false);
        totalSize_ = total;
        currentPosition_ = position;
        // Called from inside the transfer (C code): an exception waits there and is rethrown after it.
        try {
            Report(TBaseUpdaterStatus::buDownloading, static_cast<int>(currentPosition_),
                   static_cast<int>(totalSize_));
        } catch (...) {
            pending_ = std::current_exception();
            return false;
        }
        return !globalCancel_.load();
    }

    // Puts the previous database back; false when it was there and could not be restored.
    bool RestorePrevious(bool& restored) {
        restored = false;
        if (!platform::FileExists(PrevPath()))
            return true;
        if (!DeleteIfExists(DbPath(), kCtxExecute, "DeleteFile fail"))
            return false; // .prev stays: the next run restores it
        if (!TryRenameFile(PrevPath(), DbPath())) {
            XLog::Error(kCtxExecute, "TryRenameFile fail", PrevPath());
            return false;
        }
        restored = true;
        return true;
    }

    // The end of a run that fetched nothing: the database there, whoever left it, is what the caller
    // scans with.
    void EndWithoutUpdate() {
        if (platform::FileExists(DbPath())) {
            Report(TBaseUpdaterStatus::buFinished, 0, 0);
            return;
        }
        Fail("there is no driver database");
        Report(TBaseUpdaterStatus::buFailed, 0, 0);
    }

    // Waits until the other process's update ends (reported as buDownloading 0/0, cancellable), then
    // decides afresh with the lock held. False when the run ended here (its end reported).
    bool TakeOverFromOther() {
        g_waitingForOther.store(true);
        int64_t footprint = UpdateFootprint();
        uint64_t lastChange = platform::GetTickCount64();
        for (;;) {
            if (!platform::NamedMutex::Exists(std::string(kMutexDbUpdate)) &&
                TakeUpdateLock(lock_) != TLockState::Busy)
                break;
            Report(TBaseUpdaterStatus::buDownloading, 0, 0);
            if (Stopping()) {
                g_waitingForOther.store(false);
                Report(TBaseUpdaterStatus::buCanceled, 0, 0);
                EndWithoutUpdate();
                return false;
            }
            const int64_t now = UpdateFootprint();
            const uint64_t tick = platform::GetTickCount64();
            if (now != footprint) {
                footprint = now;
                lastChange = tick;
            } else if (tick - lastChange >= kOtherUpdateStallMs) {
                XLog::Error(kCtxUpdate, "Another update shows no progress: waiting given up");
                g_waitingForOther.store(false);
                Fail("another process's update of the driver database has made no progress for " +
                     std::to_string(kOtherUpdateStallMs / 60000) +
                     " minutes; its files were left alone (try again later)");
                EndWithoutUpdate();
                return false;
            }
            platform::Sleep(kLockPollMs);
        }
        g_waitingForOther.store(false);
        XLog::Info("The other update ended: deciding again");
        bool exists = false;
        const bool required = UpdateRequired(exists);
        if (problem_.empty())
            problem_ = LastUpdateProblem(); // a failed check for a newer database
        if (!required) {
            g_doneElsewhere.store(problem_.empty());
            EndWithoutUpdate();
            return false;
        }
        SetDatabaseAside(exists);
        ownsFiles_ = true;
        return true;
    }

    void Execute() {
        if (Stopping()) {
            g_updating.store(false);
            return;
        }
        bool ok = false;
        try {
            if (waitFirst_ && !TakeOverFromOther())
                return;
            ok = DownloadDataBase();
        } catch (const std::exception& e) {
            XLog::Error(kCtxExecute, std::string("Common error:") + e.what());
            Fail(std::string("internal error: ") + e.what());
            bool restored = false;
            if (ownsFiles_)
                RestorePrevious(restored);
            Report(TBaseUpdaterStatus::buFailed, 0, 0);
            return;
        } catch (...) {
            XLog::Error(kCtxExecute, "Common error: unknown exception");
            Fail("internal error");
            bool restored = false;
            if (ownsFiles_)
                RestorePrevious(restored);
            Report(TBaseUpdaterStatus::buFailed, 0, 0);
            return;
        }
        if (ok) {
            WriteLastUpdate(kCtxExecute);
            DeleteIfExists(PrevPath(), kCtxExecute, "DeleteFile fail");
            DeleteIfExists(WorkFile("Vendors.txt"), kCtxExecute, "DeleteFile fail");
            Report(TBaseUpdaterStatus::buFinished, 0, 0);
            return;
        }
        Fail("the update failed (see the log)");
        bool restored = false;
        if (!RestorePrevious(restored)) {
            problem_ += "; the previous database could not be put back";
            Report(TBaseUpdaterStatus::buFailed, 0, 0);
        } else if (restored) {
            Report(TBaseUpdaterStatus::buFinished, 0, 0);
        } else {
            Report(globalCancel_.load() ? TBaseUpdaterStatus::buCanceled : TBaseUpdaterStatus::buFailed, 0,
                   0);
        }
    }

    bool CheckDatabaseMD5(const std::string& baseMd5, const std::string& path,
                          const std::string& sha256 = {}) {
        if (!sha256.empty()) {
            // The stronger digest of newer servers stands in for the MD5.
            const std::string actual = GetSha256OfFile(path);
            if (!actual.empty() && base::EqualsNoCase(actual, sha256))
                return true;
            XLog::Error(kCtxMd5, "Fail", actual + " " + sha256);
            DeleteIfExists(path, kCtxMd5, "Delete fail");
            return false;
        }
        if (baseMd5.empty()) {
            XLog::Info("BaseMd5 empty");
            return true;
        }
        std::string md5 = TryGetMd5Hash(path);
        if (md5 == baseMd5)
            return true;
        XLog::Error(kCtxMd5, "Fail", md5 + " " + baseMd5);
        if (!DeleteIfExists(path, kCtxMd5, "Delete fail"))
            return false;
        return false;
    }

    bool DownloadDataBase() {
        const net::TServerAddress server = net::ServerAddress(net::TServerRole::srUpdate);
        const std::string infoPath = InfoPath(server);
        XLog::Info("Url=" + infoPath);
        std::string text = CachedInfo();
        for (int attempt = 1; text.empty(); ++attempt) {
            std::vector<std::string> page;
            if (XInternet::LoadInternetPage(kAgentUpdater, server.Host, infoPath, page, server.Secure, {},
                                            kInfoTimeoutUpdate) &&
                !page.empty() && !base::Trim(page[0]).empty()) {
                text = page[0];
                break;
            }
            const std::string why = XInternet::LastError().empty() ? "empty answer" : XInternet::LastError();
            XLog::Info("Fail get info about update, Attempt " + std::to_string(attempt));
            Report(TBaseUpdaterStatus::buDownloading, 0, 0);
            if (Stopping()) {
                Report(TBaseUpdaterStatus::buCanceled, 0, 0);
                return false;
            }
            if (attempt >= kServerAttempts)
                return Fail("the update information could not be fetched: " + why);
            platform::Sleep(1000);
            NotifyRetry(attempt + 1);
        }
        text = base::Trim(text);
        TUpdateInfo info;
        if (!ParseUpdateInfo(text, info)) {
            XLog::Error(kCtxDownload, "Invalid result", Excerpt(text));
            return Fail("the update information is unreadable");
        }
        XLog::Info("Result: " + Excerpt(text));
        if (!info.HasSize)
            XLog::Error(kCtxDownload, "No size");
        else if (info.Size == 0)
            XLog::Error(kCtxDownload, "Size extraction is wrong");
        // An archive nobody can check is never installed.
        if (info.FileHash.empty()) {
            XLog::Error(kCtxDownload, "No file_hash", Excerpt(text));
            return Fail("the update information has no file_hash");
        }
        if (info.Path.size() <= 4) {
            XLog::Error(kCtxDownload, "Invalid Url", Excerpt(info.Url));
            return Fail("the update information has no usable url");
        }
        if (info.Size > kMaxArchiveBytes) {
            XLog::Error(kCtxDownload, "Size over the limit", std::to_string(info.Size));
            return Fail("archive refused: its size " + std::to_string(info.Size) + " is over the limit of " +
                        std::to_string(kMaxArchiveBytes) + " bytes");
        }
        const std::string archive = ArchivePath();
        bool downloaded = false;
        for (int attempt = 1; attempt <= 3 && !downloaded; ++attempt) {
            const std::string path = info.Path + "?partner=" + XInternet::EncodeQueryValue(kAdsName) +
                                     "&version=" + XInternet::EncodeQueryValue(kProgramVersion) +
                                     "&nocache=" + std::to_string(platform::GetTickCount64());
            if (!XInternet::LoadInternetFile(
                    kAgentUpdater, server.Host, path, archive, server.Secure,
                    [this](int64_t position, int64_t total) { return StatusUpdater(position, total); },
                    kArchiveTimeout, info.Size, false) ||
                pending_) {
                if (pending_)
                    std::rethrow_exception(std::exchange(pending_, nullptr));
                const std::string why = XInternet::LastError();
                XLog::Info("Cannot download Drivers, Attempt " + std::to_string(attempt));
                // An empty partial file only stands in the way.
                if (platform::GetFileSize(archive + ".downloading") == 0)
                    DeleteIfExists(archive + ".downloading", kCtxDownload, "DeleteFile fail");
                if (Stopping()) {
                    Report(TBaseUpdaterStatus::buCanceled, 0, 0);
                    return false;
                }
                if (attempt >= kServerAttempts)
                    return Fail("the archive could not be downloaded: " +
                                (why.empty() ? "see the log" : why));
                platform::Sleep(1000);
                NotifyRetry(attempt + 1);
                continue;
            }
            if (CheckDatabaseMD5(info.FileHash, archive, info.Sha256)) {
                downloaded = true;
            } else {
                XLog::Info("CheckDatabaseMD5 fail, Attempt " + std::to_string(attempt));
                if (attempt >= 3)
                    return Fail("the archive's MD5 digest was wrong three times");
            }
        }
        if (!downloaded)
            return Fail("the archive could not be downloaded");

        Report(TBaseUpdaterStatus::buExtracting, 0, 0);
        if (Stopping()) {
            Report(TBaseUpdaterStatus::buCanceled, 0, 0);
            return false;
        }
        DeleteIfExists(WorkFile("Drivers.db"), kCtxDownload, "DeleteFile fail 2.1");
        DeleteIfExists(WorkFile("Drivers_ex.db"), kCtxDownload, "DeleteFile fail 2.2");
        std::string database;
        const bool extracted = ExtractDatabase(archive, database);
        // A refused or extracted archive is of no further use; a good one is fetched again if needed.
        DeleteIfExists(archive, kCtxDownload, "DeleteFile fail 5");
        if (!extracted) {
            DeleteFolder(ExtractDir());
            return false;
        }
        // The one step that replaces the database: a rename on the same disk, whole or not at all.
        DeleteIfExists(DbPath(), kCtxDownload, "DeleteFile fail 4");
        if (!TryRenameFile(database, DbPath())) {
            XLog::Error(kCtxDownload, "Cannot rename Drivers_ex");
            DeleteFolder(ExtractDir());
            return Fail("the new database could not be put in place");
        }
        DeleteFolder(ExtractDir());
        RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueDatabaseDate, GetDatabaseDate(DbPath()));
        return true;
    }

    // Lists, extracts into the extraction folder, checks and indexes the archive's database. database: its
    // path there.
    bool ExtractDatabase(const std::string& archive, std::string& database) {
        std::vector<std::string> items;
        std::string why;
        uint64_t declared = 0;
        if (!ListArchive(archive, items, &why, &declared) || items.empty()) {
            XLog::Error(kCtxDownload, "UnZipFile fail", archive + ": " + why);
            return Fail("archive refused: " + (why.empty() ? std::string("no entries") : why));
        }
        for (const std::string& item : items) {
            if (!IsExpectedEntry(item)) {
                XLog::Error(kCtxDownload, "Unexpected archive entry", Excerpt(item));
                return Fail("archive refused: unexpected entry " + Excerpt(item));
            }
        }
        const uint64_t archiveSize =
            static_cast<uint64_t>(std::max<int64_t>(platform::GetFileSize(archive), 0));
        const uint64_t cap = std::min(kMaxDatabaseBytes, archiveSize * kMaxExpansion);
        if (declared > cap) {
            XLog::Error(kCtxDownload, "Uncompressed size over the limit", std::to_string(declared));
            return Fail("archive refused: it expands to " + std::to_string(declared) +
                        " bytes, over the limit of " + std::to_string(cap));
        }
        uint64_t freeBytes = 0;
        if (platform::GetDiskFreeSpace(Folders().Work, freeBytes) && freeBytes < declared) {
            XLog::Error(kCtxDownload, "Disk full",
                        std::to_string(freeBytes) + " < " + std::to_string(declared));
            return Fail("disk full: the database needs " + std::to_string(declared) + " bytes");
        }
        if (platform::DirectoryExists(ExtractDir()))
            DeleteFolder(ExtractDir());
        if (!UnZipFile(archive, ExtractDir(), {}, false, cap)) {
            XLog::Error(kCtxDownload, "UnZipFile fail", archive);
            uint64_t left = 0;
            if (platform::GetDiskFreeSpace(Folders().Work, left) && left < (uint64_t{1} << 20))
                return Fail("disk full while extracting the archive");
            return Fail("archive refused: it could not be extracted (damaged, or over the size limit)");
        }
        database.clear();
        for (const char* name : {"Drivers_ex.db", kDriversDb.data()}) {
            if (platform::FileExists(ExtractDir() + name)) {
                database = ExtractDir() + name;
                break;
            }
        }
        if (database.empty())
            return Fail("archive refused: it holds no database");
        std::string problem;
        if (!matching::CheckDatabaseFile(database, problem)) {
            XLog::Error(kCtxDownload, "Database check fail", problem);
            return Fail("archive refused: its database is " + problem);
        }
        if (!matching::CreateBaseIndexesNew(database)) {
            XLog::Error(kCtxDownload, "CreateBaseIndexes fail", database);
            return Fail("the new database could not be indexed");
        }
        return true;
    }
};

// The text of a string value: what follows "key":" up to the next double quote.
std::string StringValue(const std::string& text, const std::string& key) {
    const std::string search = "\"" + key + "\":\"";
    size_t at = text.find(search);
    if (at == std::string::npos)
        return {};
    at += search.size();
    size_t end = text.find('"', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

} // namespace

bool ParseUpdateInfo(const std::string& text, TUpdateInfo& info) {
    info = {};
    if (text.find("\"ok\":1,\"date\":\"") == std::string::npos)
        return false;
    size_t date = text.find("date");
    info.Date = date + 7 <= text.size() ? text.substr(date + 7, 10) : std::string();
    const std::string sizeKey = "\"size\":";
    size_t at = text.find(sizeKey);
    if (at != std::string::npos) {
        info.HasSize = true;
        at += sizeKey.size();
        size_t end = text.find_first_of(",}", at);
        std::string number =
            base::Trim(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        char* stop = nullptr;
        long long v = number.empty() ? 0 : std::strtoll(number.c_str(), &stop, 10);
        info.Size = (stop != nullptr && *stop == '\0' && v > 0) ? v : 0;
    }
    info.FileHash = StringValue(text, "file_hash");
    info.Sha256 = StringValue(text, "sha256");
    if (info.Sha256.size() != 64 ||
        info.Sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        info.Sha256.clear();
    info.Url = base::ReplaceAll(StringValue(text, "url"), "\\/", "/");
    // The host part is not used: the archive comes from the update server configured here.
    size_t scheme = info.Url.find("://");
    size_t slash = info.Url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    info.Path = slash == std::string::npos ? std::string() : info.Url.substr(slash);
    return true;
}

base::TDateTime GetDatabaseDate(const std::string& fileName) {
    return matching::GetDatabaseDate(fileName);
}

int64_t GetDatabaseRowCount(const std::string& fileName) {
    return matching::DatabaseRowCount(fileName);
}

bool QuickCheckDatabaseNew() {
    const std::string path = DbPath();
    if (matching::QuickCheckDatabaseNew(path))
        return true;
    // An unusable file only stands in the way of the next download.
    if (platform::FileExists(path) && !platform::DeleteFile(path))
        XLog::Error(kCtxQuick, "DeleteFile fail", path, platform::GetLastError());
    return false;
}

bool IsThereBaseUpdate(base::TDateTime databaseDate) {
    const base::TDateTime now = platform::Now();
    if (now - databaseDate < 10)
        return false;
    XLog::Info("Old database: checking");
    std::unique_ptr<base::IniFile> ini;
    if (!TryOpenIniFile(ini, SettingsIni()) || !ini) {
        XLog::Error(kCtxIsThere, "TryOpenIniFile failed", SettingsIni());
        return false;
    }
    struct SaveOnExit {
        base::IniFile& ini;
        ~SaveOnExit() {
            if (!TryUpdateIniFile(ini))
                XLog::Error(kCtxIsThere, "Ini.UpdateFile: " + ini.FileName());
        }
    } save{*ini};
    const base::TDateTime last = ReadLastUpdate(*ini);
    if (now - last < 9) {
        XLog::Info("Recently checked. Skip: " + DateText(last));
        return false;
    }
    const net::TServerAddress server = net::ServerAddress(net::TServerRole::srUpdate);
    std::vector<std::string> page;
    if (!XInternet::LoadInternetPage(kAgentUpdater, server.Host, InfoPath(server), page, server.Secure, {},
                                     kInfoTimeoutCheck)) {
        XLog::Error(kCtxIsThere,
                    page.empty() ? "Fail get info about update" : "Empty LoadInternetPage result");
        SetProblem("the update information could not be fetched: " +
                   (XInternet::LastError().empty() ? std::string("empty answer") : XInternet::LastError()));
        return false;
    }
    if (page.empty()) {
        XLog::Error(kCtxIsThere, "Empty LoadInternetPage result");
        SetProblem("the update information could not be fetched: empty answer");
        return false;
    }
    const std::string& first = page[0];
    size_t at = first.find("date");
    if (at == std::string::npos) {
        XLog::Error(kCtxIsThere, "Date not found", Excerpt(first));
        SetProblem("the update information is unreadable (no date)");
        return false;
    }
    const base::TDateTime serverDate =
        ParseProgramDate(at + 7 <= first.size() ? first.substr(at + 7, 10) : "", true);
    if (serverDate == 0) {
        XLog::Error(kCtxIsThere, "LastUpdate broken", Excerpt(first));
        SetProblem("the update information is unreadable (bad date)");
        return false;
    }
    SetCachedInfo(first);
    if (serverDate - databaseDate >= 2) {
        // LastUpdate waits for the update itself: a failed download must not hold off the next try.
        XLog::Info("Found new: " + DateText(databaseDate) + " -> " + DateText(serverDate));
        return true;
    }
    ini->WriteString("general", "LastUpdate", DateText(now));
    XLog::Info("Up-to-date");
    return false;
}

bool UpdateDriverBases(bool& exists, const TBaseUpdaterCallback& callback) {
    try {
        if (g_updating.load()) {
            XLog::Error(kCtxUpdate, "Already updating", "UpdateDriverBases: Already updating");
            return false;
        }
        SetCachedInfo({});
        SetProblem({});
        g_doneElsewhere.store(false);
        std::unique_ptr<platform::NamedMutex> lock;
        if (TakeUpdateLock(lock) == TLockState::Busy) {
            // Another process's update may have the database set aside right now: nothing here is
            // decided, or scanned, before it ends.
            XLog::Info("Another process is updating the driver database: waiting for it");
            exists = platform::FileExists(DbPath());
            if (!AskToStart(callback))
                return false;
            g_updating.store(true);
            TUpdateThread::Start(std::make_shared<TUpdateThread>(callback, nullptr, true));
            return true;
        }
        if (!UpdateRequired(exists))
            return false;
        if (!AskToStart(callback))
            return false;
        g_updating.store(true);
        SetDatabaseAside(exists);
        TUpdateThread::Start(std::make_shared<TUpdateThread>(callback, std::move(lock), false));
        return true;
    } catch (const std::exception& e) {
        g_updating.store(false);
        XLog::Error(kCtxUpdate, std::string("Common error: ") + e.what());
        return false;
    }
}

std::string LastUpdateProblem() {
    std::lock_guard<std::mutex> lock(g_infoMutex);
    return g_problem;
}

bool IsDatabaseUpdateRunningElsewhere() {
    return !g_updating.load() && platform::NamedMutex::Exists(std::string(kMutexDbUpdate));
}

bool IsUpdating() {
    return g_updating.load();
}

bool IsWaitingForOtherUpdate() {
    return g_waitingForOther.load();
}

bool LastUpdateDoneElsewhere() {
    return g_doneElsewhere.load();
}

bool UpdateStartedOnce() {
    return g_updateStartedOnce.load();
}

bool WaitForUpdateThread(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(g_runMutex);
    return g_runCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_running == 0; });
}

void SetUpdateRetryObserver(TUpdateRetryObserver observer) {
    std::lock_guard<std::mutex> lock(g_retryMutex);
    g_retryObserver = std::move(observer);
}

void ResetUpdaterForTesting() {
    SetUpdateRetryObserver(nullptr);
    g_updating.store(false);
    g_updateStartedOnce.store(false);
    g_waitingForOther.store(false);
    g_doneElsewhere.store(false);
    SetCachedInfo({});
    SetProblem({});
}
