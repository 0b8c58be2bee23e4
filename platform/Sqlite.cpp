#include "platform/Sqlite.h"

#include "platform/Backend.h"

#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

namespace platform {

namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr auto kRetryDeadline = std::chrono::seconds(60);

} // namespace

// ---- SqliteStatement ----

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& o) noexcept {
    if (this != &o) {
        Reset();
        stmt_ = o.stmt_;
        code_ = o.code_;
        o.stmt_ = nullptr;
    }
    return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, int64_t v) {
    if (stmt_)
        sqlite3_bind_int64(stmt_, index, v);
    return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, double v) {
    if (stmt_)
        sqlite3_bind_double(stmt_, index, v);
    return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::string_view text) {
    if (stmt_)
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

SqliteStatement& SqliteStatement::BindBlob(int index, std::string_view bytes) {
    if (stmt_)
        sqlite3_bind_blob64(stmt_, index, bytes.data() ? bytes.data() : "", bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

SqliteStatement& SqliteStatement::BindNull(int index) {
    if (stmt_)
        sqlite3_bind_null(stmt_, index);
    return *this;
}

int SqliteStatement::Step() {
    if (!stmt_)
        return code_ == SQLITE_OK ? (code_ = SQLITE_MISUSE) : code_;
    auto deadline = std::chrono::steady_clock::now() + kRetryDeadline;
    for (int attempt = 0;; ++attempt) {
        code_ = sqlite3_step(stmt_);
        if (code_ == SQLITE_ROW || code_ == SQLITE_DONE)
            return code_;
        // Inside an explicit transaction the caller must restart the whole transaction; a lone
        // statement can simply be tried again (WAL recovery by another process, for instance).
        sqlite3* db = sqlite3_db_handle(stmt_);
        if (!SqliteDb::IsBusy(code_) || !sqlite3_get_autocommit(db) ||
            std::chrono::steady_clock::now() > deadline)
            return code_;
        sqlite3_reset(stmt_);
        SqliteDb::Backoff(attempt);
    }
}

int SqliteStatement::ParameterCount() const {
    return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0;
}

void SqliteStatement::Reset() {
    if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

bool SqliteStatement::IsNull(int col) const {
    return !stmt_ || sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
int64_t SqliteStatement::Int64(int col) const {
    return stmt_ ? sqlite3_column_int64(stmt_, col) : 0;
}
double SqliteStatement::Double(int col) const {
    return stmt_ ? sqlite3_column_double(stmt_, col) : 0.0;
}

std::string SqliteStatement::Text(int col) const {
    if (!stmt_)
        return {};
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string SqliteStatement::Blob(int col) const {
    if (!stmt_)
        return {};
    auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// ---- SqliteDb ----

bool SqliteDb::Open(const std::string& path, OpenMode mode, std::string& error) {
    Close();
    if (mode != kCreate) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            error = path + ": file not found";
            return false;
        }
    }
    int flags = SQLITE_OPEN_NOMUTEX | (mode == kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                (mode == kCreate ? SQLITE_OPEN_CREATE : 0);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        error = path + ": cannot open (" + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + ")";
        sqlite3_close_v2(db);
        return false;
    }
    db_ = db;
    path_ = path;
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    // The first statement reads the header: a file that is not a database fails here, untouched.
    std::string msg;
    rc = Exec(mode == kReadOnly || mode == kReadWrite
                  ? "SELECT count(*) FROM sqlite_master"
                  : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;",
              &msg);
    if (rc != SQLITE_OK) {
        if (IsCorrupt(rc))
            error = path + ": not a valid database file (" + msg + ")";
        else
            error = path + ": cannot open (" + msg + ")";
        Close();
        return false;
    }
    return true;
}

bool SqliteDb::OpenWindowsPath(const std::string& winPath, OpenMode mode, std::string& error) {
    const std::string host = backend::DatabasePath(winPath);
    if (!Open(host, mode, error)) {
        // Callers above the platform know the file by its Windows name only.
        if (error.rfind(host, 0) == 0)
            error = winPath + error.substr(host.size());
        return false;
    }
    return true;
}

void SqliteDb::Close() {
    for (auto& [sql, stmt] : cache_)
        sqlite3_finalize(stmt);
    cache_.clear();
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

int SqliteDb::Exec(std::string_view sql, std::string* error) {
    if (!db_) {
        if (error)
            *error = "database not open";
        return SQLITE_MISUSE;
    }
    std::string text(sql);
    auto deadline = std::chrono::steady_clock::now() + kRetryDeadline;
    for (int attempt = 0;; ++attempt) {
        char* msg = nullptr;
        int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
        if (rc != SQLITE_OK && error)
            *error = msg ? msg : sqlite3_errstr(rc);
        sqlite3_free(msg);
        if (rc == SQLITE_OK || !IsBusy(rc) || !sqlite3_get_autocommit(db_) ||
            std::chrono::steady_clock::now() > deadline)
            return rc;
        Backoff(attempt);
    }
}

SqliteStatement SqliteDb::Prepare(std::string_view sql) {
    if (!db_)
        return SqliteStatement(nullptr, SQLITE_MISUSE);
    auto it = cache_.find(sql);
    if (it != cache_.end())
        return SqliteStatement(it->second);
    std::string key(sql);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return SqliteStatement(nullptr, rc);
    }
    cache_.emplace(std::move(key), stmt);
    return SqliteStatement(stmt);
}

int SqliteDb::Transaction(const std::function<int()>& body) {
    if (!db_)
        return SQLITE_MISUSE;
    auto deadline = std::chrono::steady_clock::now() + kRetryDeadline;
    for (int attempt = 0;; ++attempt) {
        int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            rc = body();
            if (rc == SQLITE_OK) {
                rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
                if (rc == SQLITE_OK)
                    return SQLITE_OK;
            }
            if (!sqlite3_get_autocommit(db_))
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        if (!IsBusy(rc) || std::chrono::steady_clock::now() > deadline)
            return rc;
        Backoff(attempt);
    }
}

uint64_t SqliteDb::ChangeStamp() {
    auto q = Prepare("PRAGMA data_version");
    uint64_t others = q.Step() == SQLITE_ROW ? static_cast<uint64_t>(q.Int64(0)) : 0;
    uint64_t own = db_ ? static_cast<uint64_t>(sqlite3_total_changes64(db_)) : 0;
    return (others << 40) ^ own;
}

bool SqliteDb::QuickCheck(std::string& problem) {
    problem.clear();
    bool hasRow = false;
    std::string value, error;
    if (!QueryText("PRAGMA quick_check(1)", {}, hasRow, value, error)) {
        problem = error;
        return false;
    }
    if (hasRow && value == "ok")
        return true;
    problem = hasRow ? value : "no answer";
    return false;
}

bool SqliteDb::QueryText(std::string_view sql, std::string_view bound, bool& hasRow, std::string& value,
                         std::string& error) {
    hasRow = false;
    value.clear();
    SqliteStatement st = Prepare(sql);
    if (!st) {
        error = db_ ? ErrorMessage() : "database not open";
        return false;
    }
    if (st.ParameterCount() > 0)
        st.Bind(1, bound);
    const int rc = st.Step();
    if (rc == SQLITE_ROW) {
        hasRow = true;
        value = st.Text(0);
        return true;
    }
    if (rc != SQLITE_DONE) {
        error = ErrorMessage();
        return false;
    }
    return true;
}

std::string SqliteDb::ErrorMessage() const {
    return db_ ? sqlite3_errmsg(db_) : "database not open";
}
int64_t SqliteDb::LastInsertRowId() const {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}
int SqliteDb::Changes() const {
    return db_ ? sqlite3_changes(db_) : 0;
}

void SqliteDb::Backoff(int attempt) {
    thread_local std::minstd_rand rng(std::random_device{}());
    int base = 1 << (attempt < 6 ? attempt : 6);
    if (base > 50)
        base = 50;
    int ms = base / 2 + static_cast<int>(rng() % static_cast<unsigned>(base / 2 + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 1 ? 1 : ms));
}

} // namespace platform
