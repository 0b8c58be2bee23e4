#include "driverdb/DriverDatabase.h"

#include "base/Hash.h"
#include "base/Text.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "platform/Files.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

namespace matching {

namespace {

constexpr const char* kCtxDate = "UpdateDriverBases.GetDatabaseDate";
constexpr const char* kCtxQuick = "QuickCheckDatabaseNew";
constexpr const char* kCtxFind = "FindDriverInNewSystem";
constexpr int64_t kMinDriverRows = 20000;

std::atomic<bool> g_indexBusy{false};

std::string PathOrDefault(const std::string& fileName) {
    return fileName.empty() ? Folders().Work + std::string(kDriversDb) : fileName;
}

std::string ErrorText(sqlite3* db) {
    return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

// Closes the connection on every path.
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() {
        if (db != nullptr)
            sqlite3_close(db);
    }
    // SQLite needs the file's place on the host; the mapping is the platform's.
    bool Open(const std::string& winPath, int flags, std::string& error) {
        const std::string host = platform::ToHostPath(winPath);
        if (sqlite3_open_v2(host.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            error = ErrorText(db);
            return false;
        }
        sqlite3_busy_timeout(db, 5000);
        return true;
    }
};

struct Statement {
    sqlite3_stmt* st = nullptr;
    ~Statement() { sqlite3_finalize(st); }
};

// The first column of the first row as text. False when the statement fails; no row leaves hasRow false.
bool QueryOne(sqlite3* db, const char* sql, std::string_view bound, bool& hasRow, std::string& value,
              std::string& error) {
    hasRow = false;
    Statement s;
    if (sqlite3_prepare_v2(db, sql, -1, &s.st, nullptr) != SQLITE_OK) {
        error = ErrorText(db);
        return false;
    }
    if (sqlite3_bind_parameter_count(s.st) > 0 &&
        sqlite3_bind_text(s.st, 1, bound.data(), static_cast<int>(bound.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
        error = ErrorText(db);
        return false;
    }
    const int rc = sqlite3_step(s.st);
    if (rc == SQLITE_ROW) {
        hasRow = true;
        const unsigned char* text = sqlite3_column_text(s.st, 0);
        value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        return true;
    }
    if (rc != SQLITE_DONE) {
        error = ErrorText(db);
        return false;
    }
    return true;
}

bool IsAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

} // namespace

bool CreateBaseIndexesNew(const std::string& fileName) {
    const std::string path = PathOrDefault(fileName);
    bool expected = false;
    if (!g_indexBusy.compare_exchange_strong(expected, true))
        return false;
    struct Release {
        ~Release() { g_indexBusy.store(false); }
    } release;

    if (!platform::FileExists(path))
        return false;
    XLog::Info("CreateBaseIndexesNew", "begin for " + path);
    Connection c;
    std::string error;
    if (!c.Open(path, SQLITE_OPEN_READWRITE, error)) {
        XLog::Error("CreateBaseIndexesNew", "Create error: " + error);
        return false;
    }
    char* message = nullptr;
    if (sqlite3_exec(c.db, "CREATE INDEX IF NOT EXISTS hardid_index on drivers(device);", nullptr, nullptr,
                     &message) != SQLITE_OK) {
        XLog::Error("CreateBaseIndexesNew", std::string("Creating filter 1 fail: ") +
                                                (message != nullptr ? message : sqlite3_errmsg(c.db)));
        sqlite3_free(message);
        return false;
    }
    XLog::Info("CreateBaseIndexesNew", "success");
    return true;
}

bool QuickCheckDatabaseNew(const std::string& fileName) {
    const std::string path = PathOrDefault(fileName);
    if (!platform::FileExists(path)) {
        XLog::Info(kCtxQuick, "Not exists");
        return true;
    }
    Connection c;
    std::string error, value;
    bool hasRow = false;
    if (!c.Open(path, SQLITE_OPEN_READONLY, error)) {
        XLog::Error(kCtxQuick, "Create fail", error);
        return false;
    }
    if (!QueryOne(c.db, "SELECT COUNT(*) AS NumberOfOrders FROM drivers", {}, hasRow, value, error) ||
        !hasRow) {
        XLog::Error(kCtxQuick, "Get count fail", error);
        return false;
    }
    const int64_t count = std::strtoll(value.c_str(), nullptr, 10);
    if (count < kMinDriverRows) {
        XLog::Error(kCtxQuick, "Get count fail: " + std::to_string(count));
        return false;
    }
    if (!QueryOne(c.db, "SELECT value FROM settings WHERE name=?1", "os", hasRow, value, error)) {
        XLog::Error(kCtxQuick, "Get count fail", error);
        return false;
    }
    const std::string expected = GetOSKey(false);
    const std::string stored = hasRow ? base::Trim(value) : std::string();
    if (stored == expected)
        return true;
    XLog::Error(kCtxQuick, "Different OS: " + stored + " vs " + expected);
    return false;
}

base::TDateTime GetDatabaseDate(const std::string& fileName) {
    const std::string path = PathOrDefault(fileName);
    if (!platform::FileExists(path))
        return 0;
    Connection c;
    std::string error, value;
    bool hasRow = false;
    if (!c.Open(path, SQLITE_OPEN_READONLY, error)) {
        XLog::Error(kCtxDate, "TSQLiteDatabase.Create failed: " + error);
        XLog::Error(kCtxDate, "Wrong database", error);
        return 0;
    }
    if (!QueryOne(c.db, "SELECT value FROM settings WHERE name=?1", "date", hasRow, value, error)) {
        XLog::Error(kCtxDate, "sldb.GetTable fail");
        XLog::Error(kCtxDate, "Wrong database", error);
        return 0;
    }
    if (!hasRow) {
        XLog::Info(kCtxDate, "sltb.Count = 0: Update requires");
        return 0;
    }
    return ParseDatabaseDate(base::Trim(value));
}

base::TDateTime ParseDatabaseDate(std::string_view text) {
    return ParseProgramDate(text, true);
}

std::string DeviceKey(char scheme, std::string_view text) {
    // Keys hash single-byte characters; hardware IDs are ASCII, so the conversion is the rare path.
    const std::string upper = IsAscii(text) ? base::AsciiUpper(text) : base::Utf8ToAnsi(base::ToUpper(text));
    return std::string(1, scheme) + base::Sha1Hex(upper, true);
}

std::string DeviceKeyOfLists(std::string_view hardwareIdRegular, std::string_view hardwareIdCompat) {
    return DeviceKey('0', base::Trim(hardwareIdRegular) + base::Trim(hardwareIdCompat));
}

// ---- TDriverDatabase ----

struct TDriverDatabase::Impl {
    sqlite3* db = nullptr;
    sqlite3_stmt* find = nullptr; // prepared once: the scan runs it for every device

    void Close() {
        sqlite3_finalize(find);
        find = nullptr;
        if (db != nullptr)
            sqlite3_close(db);
        db = nullptr;
    }
};

TDriverDatabase::TDriverDatabase() : impl_(std::make_unique<Impl>()) {}

TDriverDatabase::~TDriverDatabase() {
    impl_->Close();
}

bool TDriverDatabase::Open(const std::string& fileName, std::string& error) {
    impl_->Close();
    if (!platform::FileExists(fileName)) {
        error = "file not found: " + fileName;
        return false;
    }
    const std::string host = platform::ToHostPath(fileName);
    if (sqlite3_open_v2(host.c_str(), &impl_->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = ErrorText(impl_->db);
        impl_->Close();
        return false;
    }
    sqlite3_busy_timeout(impl_->db, 5000);
    return true;
}

bool TDriverDatabase::IsOpen() const {
    return impl_->db != nullptr;
}

void TDriverDatabase::Close() {
    impl_->Close();
}

bool TDriverDatabase::FindDeviceDate(std::string_view deviceKey, std::string& date) {
    date.clear();
    if (impl_->db == nullptr)
        return false;
    if (impl_->find == nullptr &&
        sqlite3_prepare_v2(impl_->db, "SELECT date FROM drivers WHERE device=?1 LIMIT 2", -1, &impl_->find,
                           nullptr) != SQLITE_OK) {
        XLog::Error(kCtxFind, "sldb.GetTable fail", ErrorText(impl_->db));
        impl_->find = nullptr;
        return false;
    }
    sqlite3_stmt* st = impl_->find;
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, deviceKey.data(), static_cast<int>(deviceKey.size()), SQLITE_TRANSIENT);
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (++rows == 1) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            date = base::Trim(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
        XLog::Error(kCtxFind, "sldb.GetTable fail", ErrorText(impl_->db));
        date.clear();
        return false;
    }
    if (rows > 1) {
        // An ambiguous key is treated as unknown rather than picking one of the rows.
        XLog::Error(kCtxFind, "sltb.Count > 1", std::string(deviceKey));
        date.clear();
        return false;
    }
    return rows == 1;
}

bool TDriverDatabase::HasPerIdKeys() {
    if (impl_->db == nullptr)
        return false;
    // Same rows as LIKE "1%" (a digit has no case), but the range can use the index.
    bool hasRow = false;
    std::string value, error;
    if (!QueryOne(
            impl_->db,
            "SELECT COUNT(*) FROM (SELECT 1 FROM drivers WHERE device >= '1' AND device < '2' LIMIT 10)", {},
            hasRow, value, error)) {
        XLog::Error("HasPerIdKeys", "sldb.GetTable fail", error);
        return false;
    }
    return hasRow && value == "10";
}

std::string TDriverDatabase::Setting(std::string_view name) {
    if (impl_->db == nullptr)
        return {};
    bool hasRow = false;
    std::string value, error;
    if (!QueryOne(impl_->db, "SELECT value FROM settings WHERE name=?1", name, hasRow, value, error)) {
        XLog::Error("TDriverDatabase.Setting", "sldb.GetTable fail", error);
        return {};
    }
    return hasRow ? base::Trim(value) : std::string();
}

} // namespace matching
