#include "driverdb/DriverDatabase.h"

#include "base/Hash.h"
#include "base/Text.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "platform/Files.h"
#include "platform/Sqlite.h"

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
    platform::SqliteDb c;
    std::string error;
    if (!c.OpenWindowsPath(path, platform::SqliteDb::kReadWrite, error)) {
        XLog::Error("CreateBaseIndexesNew", "Create error: " + error);
        return false;
    }
    if (c.Exec("CREATE INDEX IF NOT EXISTS hardid_index on drivers(device);", &error) != SQLITE_OK) {
        XLog::Error("CreateBaseIndexesNew", "Creating filter 1 fail: " + error);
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
    platform::SqliteDb c;
    std::string error, value;
    bool hasRow = false;
    if (!c.OpenWindowsPath(path, platform::SqliteDb::kReadOnly, error)) {
        XLog::Error(kCtxQuick, "Create fail", error);
        return false;
    }
    if (!c.QueryText("SELECT COUNT(*) AS NumberOfOrders FROM drivers", {}, hasRow, value, error) || !hasRow) {
        XLog::Error(kCtxQuick, "Get count fail", error);
        return false;
    }
    const int64_t count = std::strtoll(value.c_str(), nullptr, 10);
    if (count < kMinDriverRows) {
        XLog::Error(kCtxQuick, "Get count fail: " + std::to_string(count));
        return false;
    }
    if (!c.QueryText("SELECT value FROM settings WHERE name=?1", "os", hasRow, value, error)) {
        XLog::Error(kCtxQuick, "Get count fail", error);
        return false;
    }
    const std::string expected = GetOSKey(false);
    const std::string stored = hasRow ? base::Trim(value) : std::string();
    if (stored != expected) {
        XLog::Error(kCtxQuick, "Different OS: " + stored + " vs " + expected);
        return false;
    }
    // Settings and a row count read fine from a file whose later pages are torn.
    if (!c.QuickCheck(error)) {
        XLog::Error(kCtxQuick, "quick_check fail", error);
        return false;
    }
    return true;
}

base::TDateTime GetDatabaseDate(const std::string& fileName) {
    const std::string path = PathOrDefault(fileName);
    if (!platform::FileExists(path))
        return 0;
    platform::SqliteDb c;
    std::string error, value;
    bool hasRow = false;
    if (!c.OpenWindowsPath(path, platform::SqliteDb::kReadOnly, error)) {
        XLog::Error(kCtxDate, "TSQLiteDatabase.Create failed: " + error);
        XLog::Error(kCtxDate, "Wrong database", error);
        return 0;
    }
    if (!c.QueryText("SELECT value FROM settings WHERE name=?1", "date", hasRow, value, error)) {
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

bool CheckDatabaseFile(const std::string& fileName, std::string& problem) {
    problem.clear();
    if (!platform::FileExists(fileName)) {
        problem = "missing";
        return false;
    }
    platform::SqliteDb c;
    if (!c.OpenWindowsPath(fileName, platform::SqliteDb::kReadOnly, problem))
        return false;
    if (!c.QuickCheck(problem)) {
        problem = "damaged (quick_check: " + problem.substr(0, 200) + ")";
        return false;
    }
    bool hasRow = false;
    std::string value, error;
    if (!c.QueryText("SELECT COUNT(*) FROM drivers", {}, hasRow, value, error)) {
        problem = "no drivers table (" + error + ")";
        return false;
    }
    if (!c.QueryText("SELECT value FROM settings WHERE name=?1", "date", hasRow, value, error) || !hasRow ||
        ParseDatabaseDate(base::Trim(value)) == 0) {
        problem = "no readable date";
        return false;
    }
    return true;
}

int64_t DatabaseRowCount(const std::string& fileName) {
    if (!platform::FileExists(fileName))
        return -1;
    platform::SqliteDb c;
    std::string error, value;
    bool hasRow = false;
    if (!c.OpenWindowsPath(fileName, platform::SqliteDb::kReadOnly, error) ||
        !c.QueryText("SELECT COUNT(*) FROM drivers", {}, hasRow, value, error) || !hasRow)
        return -1;
    return std::strtoll(value.c_str(), nullptr, 10);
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
    platform::SqliteDb db;
};

TDriverDatabase::TDriverDatabase() : impl_(std::make_unique<Impl>()) {}

TDriverDatabase::~TDriverDatabase() = default;

bool TDriverDatabase::Open(const std::string& fileName, std::string& error) {
    impl_->db.Close();
    if (!platform::FileExists(fileName)) {
        error = "file not found: " + fileName;
        return false;
    }
    return impl_->db.OpenWindowsPath(fileName, platform::SqliteDb::kReadOnly, error);
}

bool TDriverDatabase::IsOpen() const {
    return impl_->db.IsOpen();
}

void TDriverDatabase::Close() {
    impl_->db.Close();
}

bool TDriverDatabase::QuickCheck(std::string& problem) {
    if (!impl_->db.IsOpen()) {
        problem = "database not open";
        return false;
    }
    return impl_->db.QuickCheck(problem);
}

bool TDriverDatabase::FindDeviceDate(std::string_view deviceKey, std::string& date) {
    date.clear();
    if (!impl_->db.IsOpen())
        return false;
    // Prepared once and cached by the connection: the scan runs it for every device.
    platform::SqliteStatement st = impl_->db.Prepare("SELECT date FROM drivers WHERE device=?1 LIMIT 2");
    if (!st) {
        XLog::Error(kCtxFind, "sldb.GetTable fail", impl_->db.ErrorMessage());
        return false;
    }
    st.Bind(1, deviceKey);
    int rows = 0;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        if (++rows == 1)
            date = base::Trim(st.Text(0));
    }
    if (rc != SQLITE_DONE) {
        XLog::Error(kCtxFind, "sldb.GetTable fail", impl_->db.ErrorMessage());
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
    if (!impl_->db.IsOpen())
        return false;
    // Same rows as LIKE "1%" (a digit has no case), but the range can use the index.
    bool hasRow = false;
    std::string value, error;
    if (!impl_->db.QueryText(
            "SELECT COUNT(*) FROM (SELECT 1 FROM drivers WHERE device >= '1' AND device < '2' LIMIT 10)", {},
            hasRow, value, error)) {
        XLog::Error("HasPerIdKeys", "sldb.GetTable fail", error);
        return false;
    }
    return hasRow && value == "10";
}

std::string TDriverDatabase::Setting(std::string_view name) {
    if (!impl_->db.IsOpen())
        return {};
    bool hasRow = false;
    std::string value, error;
    if (!impl_->db.QueryText("SELECT value FROM settings WHERE name=?1", name, hasRow, value, error)) {
        XLog::Error("TDriverDatabase.Setting", "sldb.GetTable fail", error);
        return {};
    }
    return hasRow ? base::Trim(value) : std::string();
}

} // namespace matching
