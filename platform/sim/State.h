#pragma once
// The simulated machine's run-time state (state.db in the machine folder): one SQLite connection per
// process and machine, guarded by a mutex. Each area adds its own tables:
//
//   platform::sim::StateDb st;                 // locks the connection for this scope
//   if (!st) return fail(st.Error());          // the machine's state.db could not be opened
//   st->Exec("CREATE TABLE IF NOT EXISTS opened_urls(url TEXT NOT NULL, at REAL NOT NULL)");
//   auto ins = st->Prepare("INSERT INTO opened_urls(url, at) VALUES(?, ?)");
//   ins.Bind(1, url).Bind(2, now);
//   ins.Step();
//
// Writes that must be atomic across processes go through st->Transaction (BEGIN IMMEDIATE, retried
// while another process writes). Keep the lock short: never wait for another process while holding it.
//
// When the process switches machines (Machine::UseFolder) the generation changes and the connection is
// reopened on the new machine; code caching anything per machine compares MachineGeneration().

#include "platform/Sqlite.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace platform::sim {

// Changes each time the process's current machine changes (starts at 1 once a machine is open).
uint64_t MachineGeneration();
// Called by Machine when it switches folders.
void BumpMachineGeneration();

class StateDb {
public:
    StateDb();  // locks; opens state.db of the current machine on first use (ends the process if there
                // is no machine, as Machine::Current does)
    ~StateDb(); // unlocks
    StateDb(const StateDb&) = delete;
    StateDb& operator=(const StateDb&) = delete;

    explicit operator bool() const { return db_ != nullptr; }
    SqliteDb* operator->() const { return db_; }
    SqliteDb& Db() const { return *db_; }
    const std::string& Error() const { return error_; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    SqliteDb* db_ = nullptr;
    std::string error_;
};

// UTC date-time (days since 1899-12-30) the machine's current session began.
double SessionBootUtc();
// Starts a new session of the machine: boot time = now (wall clock), or the given UTC date-time.
bool RestartSession();
bool RestartSession(double bootUtc);

// Creates state.db with its base tables in a new machine folder (Machine::Create).
bool InitStateDb(const std::string& path, double bootUtc, std::string& error);

// The wall clock as days since 1899-12-30 UTC (no test override; the clock interface lives above).
double WallClockUtc();

} // namespace platform::sim
