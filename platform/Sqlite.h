#pragma once
// The one RAII layer over SQLite for the client side: the simulated machine's stores (registry.db,
// state.db) and the driver database. Opening by host path or by Windows path (mapped by the backend), a
// busy time-out, a cache of prepared statements, bind/step/column helpers, write transactions that retry
// when another process holds the lock, and the page-level integrity check. Not thread-safe: guard one
// SqliteDb with a mutex (State.h does) or keep one per thread.
//
//   SqliteDb db;
//   if (!db.Open(path, SqliteDb::kCreate, error)) ...;
//   int rc = db.Transaction([&] {
//       auto st = db.Prepare("INSERT INTO t(a, b) VALUES(?, ?)");
//       st.Bind(1, int64_t{42}).Bind(2, "text");
//       return st.Step() == SQLITE_DONE ? SQLITE_OK : st.Code();
//   });

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform {

// A cached prepared statement in use. Resets itself (and clears bindings) when it leaves scope, so
// the next Prepare of the same text starts clean. Must not outlive its SqliteDb; do not hold two at once
// for the same SQL text (they share one prepared statement).
class SqliteStatement {
public:
    SqliteStatement() = default;
    explicit SqliteStatement(sqlite3_stmt* stmt, int prepareCode = SQLITE_OK)
        : stmt_(stmt), code_(prepareCode) {}
    ~SqliteStatement() { Reset(); }
    SqliteStatement(SqliteStatement&& o) noexcept : stmt_(o.stmt_), code_(o.code_) { o.stmt_ = nullptr; }
    SqliteStatement& operator=(SqliteStatement&& o) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool Valid() const { return stmt_ != nullptr; }
    explicit operator bool() const { return Valid(); }

    SqliteStatement& Bind(int index, int64_t v);
    SqliteStatement& Bind(int index, int v) { return Bind(index, static_cast<int64_t>(v)); }
    SqliteStatement& Bind(int index, uint32_t v) { return Bind(index, static_cast<int64_t>(v)); }
    SqliteStatement& Bind(int index, double v);
    SqliteStatement& Bind(int index, std::string_view text); // TEXT, copied
    SqliteStatement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
    SqliteStatement& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
    SqliteStatement& BindBlob(int index, std::string_view bytes); // BLOB, copied
    SqliteStatement& BindNull(int index);
    int ParameterCount() const;

    // SQLITE_ROW, SQLITE_DONE or an error code (also kept in Code()). Busy waits are handled by the
    // connection's busy time-out plus a short retry here for the cases SQLite does not wait on.
    int Step();
    int Code() const { return code_; }
    void Reset();

    bool IsNull(int col) const;
    int64_t Int64(int col) const;
    double Double(int col) const;
    std::string Text(int col) const;
    std::string Blob(int col) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    int code_ = SQLITE_OK;
};

class SqliteDb {
public:
    enum OpenMode {
        kExisting = 0,  // the file must exist and be a database
        kCreate = 1,    // create when missing
        kReadOnly = 2,  // must exist; nothing is written, not even the journal mode
        kReadWrite = 3, // must exist; writable, the journal mode stays as the file has it (files that are
                        // renamed while closed, such as the driver database, must not get a WAL)
    };

    SqliteDb() = default;
    ~SqliteDb() { Close(); }
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Opens in WAL mode, synchronous=NORMAL, busy time-out 15 s (kReadOnly, kReadWrite: as it is). Fails
    // (with a one-line message naming the file) when the file is missing (all but kCreate), not a
    // database, or cannot be opened. Never truncates or recreates an existing file. path: a host path.
    bool Open(const std::string& path, OpenMode mode, std::string& error);
    // The same for a Windows path of the machine (messages name the Windows path).
    bool OpenWindowsPath(const std::string& winPath, OpenMode mode, std::string& error);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }
    const std::string& Path() const { return path_; }
    sqlite3* Handle() const { return db_; }

    // Runs SQL text (several statements allowed). SQLite result code; message in *error when given.
    int Exec(std::string_view sql, std::string* error = nullptr);
    // A cached prepared statement for `sql`. Invalid (Code() holds the error) when it does not compile.
    SqliteStatement Prepare(std::string_view sql);

    // Runs body inside BEGIN IMMEDIATE ... COMMIT. body returns SQLITE_OK to commit, SQLITE_BUSY or
    // SQLITE_LOCKED to have the whole transaction retried after a back-off, anything else to roll back
    // (that code is returned). Retries until the busy deadline (60 s) passes.
    int Transaction(const std::function<int()>& body);

    // PRAGMA quick_check: every page and index entry, not only the header. False with the first problem
    // SQLite names (or the error) in `problem`.
    bool QuickCheck(std::string& problem);
    // The first column of the first row as text; false on an error (message in `error`), hasRow false
    // when the statement returned no row. bound: text for ?1 when the statement has a parameter.
    bool QueryText(std::string_view sql, std::string_view bound, bool& hasRow, std::string& value,
                   std::string& error);

    std::string ErrorMessage() const; // sqlite3_errmsg of the connection
    int64_t LastInsertRowId() const;
    int Changes() const;

    static bool IsBusy(int code) {
        int primary = code & 0xFF;
        return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
    }
    static bool IsCorrupt(int code) {
        int primary = code & 0xFF;
        return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
    }
    // Sleeps for the attempt-th back-off (1 ms doubling up to 50 ms, with jitter).
    static void Backoff(int attempt);

    // Changes when anything in the database changed since the last call that returned the same value:
    // commits by other connections (PRAGMA data_version) and this connection's own writes.
    uint64_t ChangeStamp();

private:
    struct SqlHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    sqlite3* db_ = nullptr;
    std::string path_;
    std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> cache_;
};

} // namespace platform
