/*
 * Provides what the matching tests share. `WriteDatabase` builds sqlite files with a drivers table
 * and a settings table. `FakeServer` replaces the driver query with a table lookup that counts
 * every key asked. `MatchingTest` prepares a temporary machine, folders, parameters and the
 * logger, and installs that fake in SetUp and removes it in TearDown, so the hook, which captures
 * a fixture member, is live only while the fixture exists. `LogHas` lets tests check what was
 * logged.
 */
#pragma once
// Shared pieces of the matching tests: small driver databases written with sqlite3, a counting fake of
// the server's driver query, and a temporary machine with the work folder and the logger set up.

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "driverdb/DriverDatabase.h"
#include "platform/Files.h"
#include "platform/sim/Host.h"
#include "scan/CoreMatching.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace matchtest {

// Forty hex digits, the length of a SHA-1 digest in hex; it is the default `filehash` of every
// answer.
inline const std::string kHash = "0123456789ABCDEF0123456789ABCDEF01234567";

// One [Driver] reply of the server; Text() writes every field.
struct ServerAnswer {
    std::string result = "success", date = "2030-01-01", vendor = "Kestrel", version = "2.0.0.1";
    std::string filehash = kHash, installer = "setup", description = "Kestrel Gigabit NIC", condition = "0";
    std::string driverId = "77", size = "5000000000"; // more than 32 bits on purpose
    // Fields are CRLF-terminated and use the reply's own names, which differ from the members in
    // places: "Installer" is capitalised and `driverId` is written as "driver_id".
    std::string Text() const {
        return "[Driver]\r\nresult=" + result + "\r\ndate=" + date + "\r\nvendor=" + vendor +
               "\r\nversion=" + version + "\r\nfilehash=" + filehash + "\r\nInstaller=" + installer +
               "\r\ndescription=" + description + "\r\ncondition=" + condition + "\r\ndriver_id=" + driverId +
               "\r\nsize=" + size + "\r\n";
    }
};

// Answers from a table and counts the questions per key; a key without an answer is a failed request.
class FakeServer {
public:
    // A later answer for the same key replaces the earlier one. It is stored as text and parsed
    // anew on each query, so every caller receives its own `IniFile`.
    void Answer(const std::string& key, const ServerAnswer& answer) { answers_[key] = answer.Text(); }
    int Queries(const std::string& key) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = counts_.find(key);
        return it == counts_.end() ? 0 : it->second;
    }
    int TotalQueries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& [key, count] : counts_)
            n += count;
        return n;
    }
    void Install() {
        // The lambda captures `this`, so the `FakeServer` must stay alive until the hook is
        // cleared. The mutex guards both maps because queries may come from several threads. Every
        // call is counted, including those that end in `nullptr` for a key without an answer.
        matching::SetDriverQueryForTesting([this](const std::string& key) -> std::unique_ptr<base::IniFile> {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_[key];
            auto it = answers_.find(key);
            if (it == answers_.end())
                return nullptr;
            auto ini = std::make_unique<base::IniFile>();
            ini->SetText(it->second);
            return ini;
        });
    }

private:
    // `mutable` lets the const `Queries` and `TotalQueries` take the lock.
    mutable std::mutex mutex_;
    std::map<std::string, std::string> answers_;
    std::map<std::string, int> counts_;
};

struct DbRow {
    std::string device, date;
};

// drivers(device, date) and settings(name, value). fillerRows adds unrelated scheme-'0' keys,
// perIdFillers unrelated scheme-'1' keys (10 make the database count as holding per-ID keys).
inline void WriteDatabase(const std::string& winPath, const std::vector<DbRow>& rows, int fillerRows = 0,
                          int perIdFillers = 0, const std::string& os = GetOSKey(false),
                          const std::string& date = "2026-12-01") {
    // Deleting first makes each call produce a fresh file, not rows added to an earlier database
    // at the same path.
    platform::DeleteFile(winPath);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(platform::ToHostPath(winPath).c_str(), &db), SQLITE_OK);
    // The guard closes the connection on every exit, including the early return that a failing
    // ASSERT_* makes from this void function.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
    // BEGIN opens one transaction that the settings statement below ends with COMMIT. The `extra`
    // column is never filled and stays NULL.
    ASSERT_EQ(sqlite3_exec(db,
                           "BEGIN; CREATE TABLE drivers(device TEXT, date TEXT, extra TEXT);"
                           "CREATE TABLE settings(name TEXT, value TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO drivers(device, date) VALUES(?1, ?2)", -1, &st, nullptr),
              SQLITE_OK);
    // `SQLITE_TRANSIENT` makes sqlite copy the text, because the `std::string` temporaries passed
    // in die before the next row. The reset lets the one prepared statement be reused for every
    // row.
    auto insert = [&](const std::string& device, const std::string& d) {
        sqlite3_bind_text(st, 1, device.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, d.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_reset(st);
    };
    for (const DbRow& r : rows)
        insert(r.device, r.date);
    // "FILLER" plus the index keeps every filler key distinct. All fillers carry the date
    // 2020-01-01.
    for (int i = 0; i < fillerRows; ++i)
        insert(matching::DeviceKey('0', "FILLER" + std::to_string(i)), "2020-01-01");
    for (int i = 0; i < perIdFillers; ++i)
        insert(matching::DeviceKey('1', "FILLER" + std::to_string(i)), "2020-01-01");
    sqlite3_finalize(st);
    const std::string settings =
        "INSERT INTO settings VALUES('date','" + date + "'),('os','" + os + "');COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

// Searches all non-track log lines for `text` as a substring, so a partial message is enough.
inline bool LogHas(const std::string& text) {
    for (const std::string& line : XLog::GetNonTrackLogs())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

class MatchingTest : public ::testing::Test {
protected:
    // Derived fixtures can pass a different profile name; without one the "minimal" profile is
    // used.
    explicit MatchingTest(const std::string& profile = "minimal") : machine_(profile) {}

    void SetUp() override {
        // Folders are assigned first because the logger is started in `Folders().Work`. Device
        // caches are reset so nothing carries over from an earlier test, and the fake server is
        // installed last.
        AssignFolders();
        InitParams();
        StartLogger(Folders().Work);
        devices::ResetDeviceCachesForTesting();
        server_.Install();
    }
    // An empty function object clears the query hook so it no longer points at this fixture's
    // `server_`.
    void TearDown() override { matching::SetDriverQueryForTesting({}); }

    // The name is appended to `Folders().Work` exactly as given, with no separator added.
    std::string Work(const std::string& name) const { return Folders().Work + name; }
    std::string DbPath() const { return Work(std::string(kDriversDb)); }

    testsupport::TempMachine machine_;
    FakeServer server_;
};

} // namespace matchtest
