#include "server/Sqlite.h"

namespace server {

Stmt::Stmt(sqlite3* db, std::string_view sql) {
    if (db && sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st_);
        st_ = nullptr;
    }
}

Stmt::~Stmt() {
    sqlite3_finalize(st_);
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(st_);
        st_ = o.st_;
        o.st_ = nullptr;
    }
    return *this;
}

Stmt& Stmt::Bind(int index, int64_t v) {
    if (st_)
        sqlite3_bind_int64(st_, index, v);
    return *this;
}

Stmt& Stmt::Bind(int index, std::string_view text) {
    if (st_)
        sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Stmt& Stmt::BindNull(int index) {
    if (st_)
        sqlite3_bind_null(st_, index);
    return *this;
}

int Stmt::Step() {
    return st_ ? sqlite3_step(st_) : SQLITE_MISUSE;
}

void Stmt::Reset() {
    if (st_) {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
}

int64_t Stmt::Int(int col) const {
    return st_ ? sqlite3_column_int64(st_, col) : 0;
}

std::string Stmt::Text(int col) const {
    if (!st_)
        return {};
    const unsigned char* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
}

bool Stmt::IsNull(int col) const {
    return !st_ || sqlite3_column_type(st_, col) == SQLITE_NULL;
}

bool Db::Open(const std::string& path, bool readOnly, std::string& error) {
    Close();
    int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    flags |= SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        error = path + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open");
        Close();
        return false;
    }
    sqlite3_busy_timeout(db_, 15000);
    // A file that is not a database shows only at the first read.
    if (!Exec("SELECT count(*) FROM sqlite_master", &error)) {
        error = path + ": " + error;
        Close();
        return false;
    }
    return true;
}

void Db::Close() {
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool Db::Exec(std::string_view sql, std::string* error) {
    char* msg = nullptr;
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK && error)
        *error = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return rc == SQLITE_OK;
}

} // namespace server
