#pragma once
// Driver.CoreUpdater: keeps the local driver database "Drivers_new.db" current. Before a scan the caller
// asks UpdateDriverBases; when an update is due the database is set aside as "Drivers_new.db.prev" and a
// worker (TUpdateThread) fetches the update information, downloads "Drivers.7z", checks its MD5, extracts
// the database, indexes it and reports through the callback. On failure the previous database comes back.
//
// One update at a time on the machine: the process whose update runs holds the named mutex
// kMutexDbUpdate from its decision until its worker's last report. Another process that asks meanwhile
// touches none of the files; its worker waits (buDownloading 0/0, cancellable), decides again once the
// first ends, and normally finds the database that one left.
//
// Threads: UpdateDriverBases runs on the interface thread. Every report of the worker goes through
// TMainThread::Synchronize (the interface thread's blocking queued call in the GUI); without a
// synchronizer the callback runs on the worker thread, one report at a time. The worker always ends with
// buFinished, buFailed or buCanceled (after a cancel: buCanceled, then the final report).

#include "base/DateTime.h"

#include <cstdint>
#include <functional>
#include <string>

enum class TBaseUpdaterStatus { buDownloading, buExtracting, buCanceled, buFailed, buFinished };

// Caps on what the update server may send.
// The archive: the servers' database archives are tens of MiB.
inline constexpr int64_t kMaxArchiveBytes = int64_t{512} << 20;
// The extracted database: a few hundred MiB today, room to grow, never a disk filled by a forged archive.
inline constexpr uint64_t kMaxDatabaseBytes = uint64_t{1} << 30;
// Extracted bytes per archive byte: a SQLite file of hashes packs a few times, a bomb thousands of times.
inline constexpr uint64_t kMaxExpansion = 64;

// Setting cancel during buDownloading or buExtracting asks the updater to stop.
using TBaseUpdaterCallback =
    std::function<void(TBaseUpdaterStatus status, int progressCurrent, int progressTotal, bool& cancel)>;

// The update information of the server, read as text ("{"ok":1,"date":"yyyy-mm-dd",...}").
struct TUpdateInfo {
    std::string Date;     // yyyy-mm-dd
    bool HasSize = false; // the key size is there
    int64_t Size = 0;
    std::string FileHash; // MD5 of the archive, hexadecimal
    std::string Sha256;   // SHA-256 of the archive (after "url"), checked in place of the MD5; empty if none
    std::string Url;      // with "\/" written "/"
    std::string Path;     // the archive's path on the update server (Url without scheme and host)
};
// False when the text lacks the ok-and-date text ("ok":1,"date":").
bool ParseUpdateInfo(const std::string& text, TUpdateInfo& info);

// Decides whether the database must be fetched and starts the worker. True: the worker runs and the
// callback will hear its end (also when it only waited for another process's update). False: no update
// runs; exists tells whether the database file is present.
bool UpdateDriverBases(bool& exists, const TBaseUpdaterCallback& callback);
// True when the server offers a database at least 2 days newer than databaseDate (asked at most every 9
// days, and only for a database 10 days old or older).
bool IsThereBaseUpdate(base::TDateTime databaseDate);
// The "date" setting of a database file; 0 when missing, unreadable or without it.
base::TDateTime GetDatabaseDate(const std::string& fileName);
// Rows of the drivers table; -1 when the file is missing or cannot be read.
int64_t GetDatabaseRowCount(const std::string& fileName);
// True when the database is missing or usable on this system (at least 20000 rows, built for this OS
// key, every page readable); otherwise the file is deleted and the result is false.
bool QuickCheckDatabaseNew();

// Told on the worker thread before each new try to reach the update server: attempt 2.. of attempts.
using TUpdateRetryObserver = std::function<void(int attempt, int attempts)>;
void SetUpdateRetryObserver(TUpdateRetryObserver observer);

// Why the last update, or the last check for one, brought no new database, in words for the user ("the
// update information could not be fetched: HTTP 404", "archive refused: ..."). Empty when the update
// finished, none was due, or the server had nothing newer. A failed update that put the previous database
// back still reports buFinished to the callback; this tells that it failed.
std::string LastUpdateProblem();

bool IsUpdating();
// Another process holds the machine's update lock: its update may have the database set aside.
bool IsDatabaseUpdateRunningElsewhere();
// The worker waits for another process's update to end.
bool IsWaitingForOtherUpdate();
// The last update waited for another process's update and then had nothing left to fetch: the database
// is the one that process left.
bool LastUpdateDoneElsewhere();
bool UpdateStartedOnce();
// Waits until no update worker runs any more; false on time-out.
bool WaitForUpdateThread(uint32_t timeoutMs);
// Tests: back to the start of a run (flags and the cached update information).
void ResetUpdaterForTesting();
