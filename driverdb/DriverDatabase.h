#pragma once
// Driver.Database: the local driver database "Drivers_new.db" of the work folder, an index of hashed
// device keys and the dates of the best driver the server has for them. Opened per operation; the scan
// keeps one TDriverDatabase open for its whole run. Every query binds its values (never text formatting).
//
// Threads: CreateBaseIndexesNew may be called from several threads (a second concurrent call returns
// false at once). A TDriverDatabase belongs to one thread.

#include "base/DateTime.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace matching {

// Creates the index "hardid_index" on drivers(device) when missing. False when the file does not exist,
// cannot be opened or indexed, or when another call is in progress (a second caller does not wait).
// fileName: a Windows path; empty means the work folder's "Drivers_new.db".
bool CreateBaseIndexesNew(const std::string& fileName = {});

// True when the file is usable on this system (at least 20000 rows, "os" setting equal to the
// generation-level OS key, every page passing PRAGMA quick_check) or does not exist. Only checks; deletes
// nothing. Empty: the work folder's file.
bool QuickCheckDatabaseNew(const std::string& fileName = {});

// A database a scan can trust: it opens, every page passes PRAGMA quick_check, it has a drivers table and a
// readable "date" setting. False with the reason in `problem` (missing file included). Deletes nothing.
bool CheckDatabaseFile(const std::string& fileName, std::string& problem);

// Rows of the drivers table; -1 when the file is missing or cannot be read.
int64_t DatabaseRowCount(const std::string& fileName);

// The "date" setting ("yyyy-mm-dd"), or 0 when the file is missing, unreadable or has none.
base::TDateTime GetDatabaseDate(const std::string& fileName);

// "yyyy-mm-dd" with "-" separators; 0 when unparsable.
base::TDateTime ParseDatabaseDate(std::string_view text);

// Device keys: the scheme digit followed by the upper-case hexadecimal SHA-1 of the upper-cased text.
// Scheme '0' hashes a device's two trimmed ID lists joined without separator; scheme '1' one ID.
std::string DeviceKey(char scheme, std::string_view text);
std::string DeviceKeyOfLists(std::string_view hardwareIdRegular, std::string_view hardwareIdCompat);

// One open connection to a driver database (read-only).
class TDriverDatabase {
public:
    TDriverDatabase();
    ~TDriverDatabase();
    TDriverDatabase(const TDriverDatabase&) = delete;
    TDriverDatabase& operator=(const TDriverDatabase&) = delete;

    // fileName: Windows path. False with a message when it cannot be opened.
    bool Open(const std::string& fileName, std::string& error);
    bool IsOpen() const;
    void Close();

    // The trimmed date of the single row of the key. False when no row, or more than one row (logged
    // "sltb.Count > 1", context "FindDriverInNewSystem"), or on a query error.
    bool FindDeviceDate(std::string_view deviceKey, std::string& date);
    // The database holds scheme-'1' keys (at least 10 rows whose key starts with "1").
    bool HasPerIdKeys();
    // A value of the settings table ("" when missing).
    std::string Setting(std::string_view name);
    // Every page readable (PRAGMA quick_check); false with SQLite's first complaint in `problem`.
    bool QuickCheck(std::string& problem);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace matching
