#pragma once
// The storage of the simulated registry (registry.db), shared by the registry API and machine creation.
// Every key has one row with its full stored path ("HKLM\SOFTWARE\X", "HKU\S-1-5-...\Software"): the
// lower-cased path is a unique index, so opening a key is a single lookup. Only two stored roots exist:
// HKLM and HKU; HKCU is a view of HKU\<user SID>, HKCR merges HKU\<user SID>\Software\Classes over
// HKLM\SOFTWARE\Classes.
// Functions return SQLite result codes and run inside the caller's transaction for writes.

#include "platform/Sqlite.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::sim {

int RegInitSchema(SqliteDb& db);
// Lower-cased form of a stored path or name (the comparison key).
std::string RegFold(std::string_view name);

// Finds a key by its full stored path; SQLITE_NOTFOUND when missing. `casedPath` gets the path as stored.
int RegFindKey(SqliteDb& db, std::string_view fullPath, int64_t& id, std::string* casedPath = nullptr);
// Creates the key and any missing parents (the first component must be a stored root).
int RegCreateKeyPath(SqliteDb& db, std::string_view fullPath, int64_t& id, bool* created = nullptr,
                     std::string* casedPath = nullptr);
int RegPutValue(SqliteDb& db, int64_t key, std::string_view name, uint32_t type, std::string_view data);
// Counts for summaries.
int64_t RegCountKeys(SqliteDb& db);
int64_t RegCountValues(SqliteDb& db);

} // namespace platform::sim
