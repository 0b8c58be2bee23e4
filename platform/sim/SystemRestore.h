#pragma once
// The simulated machine's restore points, as the WMI class SystemRestore lists them. Tests and
// vandrel-machine add rows as they please (also malformed ones: the creation time is kept as text).

#include <cstdint>
#include <string>
#include <vector>

namespace platform::sim {

struct RestorePointRow {
    int64_t sequenceNumber = 0; // given by AddRestorePoint
    std::string creationTime;   // WMI date-time text of universal time, "yyyymmddHHMMSS.ffffff+000"
    std::string description;
    uint32_t restorePointType = 0;
    uint32_t eventType = 101;
};

// WMI date-time text of a UTC date-time (days since 1899-12-30), offset "+000".
std::string WmiDateTime(double utc);

bool AddRestorePoint(RestorePointRow& row, std::string& error); // sets row.sequenceNumber
// In sequence order; false with a message when the machine's state cannot be read.
bool ListRestorePoints(std::vector<RestorePointRow>& rows, std::string& error);
bool ClearRestorePoints(std::string& error);

} // namespace platform::sim
