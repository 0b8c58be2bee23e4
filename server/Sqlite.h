#pragma once
// A minimal RAII layer over SQLite for the server's own host files (the catalog and the client
// databases it builds). One Db per thread at a time; the server pools connections itself.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace server {

class Stmt {
public:
    Stmt() = default;
    Stmt(sqlite3* db, std::string_view sql);
    ~Stmt();
    Stmt(Stmt&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    explicit operator bool() const { return st_ != nullptr; }
    Stmt& Bind(int index, int64_t v);
    Stmt& Bind(int index, std::string_view text);
    Stmt& BindNull(int index);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    void Reset();
    int64_t Int(int col) const;
    std::string Text(int col) const;
    bool IsNull(int col) const;

private:
    sqlite3_stmt* st_ = nullptr;
};

class Db {
public:
    Db() = default;
    ~Db() { Close(); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // readOnly: the file must exist; otherwise it is created when missing. False with a message.
    bool Open(const std::string& path, bool readOnly, std::string& error);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }
    // Runs one or more statements; false with the message in error.
    bool Exec(std::string_view sql, std::string* error = nullptr);
    Stmt Prepare(std::string_view sql) { return Stmt(db_, sql); }
    std::string Error() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }
    int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
    sqlite3* Handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

} // namespace server
