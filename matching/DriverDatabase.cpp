#include "matching/DriverDatabase.h"

#include "core/Logger.h"
#include "core/Params.h"
#include "platform/Files.h"

#include <sqlite3.h>

#include <atomic>

namespace matching {

namespace {

std::atomic<bool> g_indexBusy{false};

// Closes the connection on every path.
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() {
        if (db != nullptr)
            sqlite3_close(db);
    }
};

} // namespace

bool CreateBaseIndexesNew(const std::string& fileName) {
    const std::string path = fileName.empty() ? Folders().Work + std::string(kDriversDb) : fileName;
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
    const std::string host = platform::ToHostPath(path);
    if (sqlite3_open_v2(host.c_str(), &c.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        XLog::Error("CreateBaseIndexesNew", std::string("Create error: ") +
                                                (c.db != nullptr ? sqlite3_errmsg(c.db) : "out of memory"));
        return false;
    }
    sqlite3_busy_timeout(c.db, 5000);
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

} // namespace matching
