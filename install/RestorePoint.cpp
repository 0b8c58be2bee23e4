/*
 * Decides whether a new System Restore point may be made, and makes one. LastRestorePointTime
 * takes the newest creation time from WMI, converted from UTC to local time with the current
 * time-zone bias, and reads a binary date-time from the registry only when that yields 0.
 * AllowCreateRestorePoint compares that time with now. CreateRestorePoint opens and closes a point
 * through a function loaded at run time from SrClient.dll. Failures are logged under kCtx and
 * become 0 or false.
 */
#include "install/RestorePoint.h"

#include "core/FileUtils.h"
#include "core/Logger.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/SystemRestore.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace install {

namespace {

constexpr const char* kCtx = "LastRestorePointTime";
constexpr const char* kFallbackKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DriverSettings";
constexpr const char* kDescription = "Vandrel restore point";
// A TDateTime counts days, so a difference times this gives milliseconds.
constexpr double kMsPerDay = 86400000.0;

// A fixed-position number of the WMI date-time text; what does not convert counts as 0.
int Number(std::string_view text, size_t pos, size_t len) {
    int n = 0;
    for (char c : text.substr(pos, len)) {
        if (c < '0' || c > '9')
            return 0;
        // For example, "07" gives 7 and "0a" gives 0.
        n = n * 10 + (c - '0');
    }
    return n;
}

// Minutes to add to local time to get UTC: the base bias plus whichever of the standard or
// daylight bias is in force; when the zone kind cannot be told, the base bias alone is used.
int BiasMinutes() {
    platform::TimeZoneInformation tz;
    switch (platform::GetTimeZoneInformation(tz)) {
    case platform::TIME_ZONE_ID_STANDARD:
        return tz.bias + tz.standardBias;
    case platform::TIME_ZONE_ID_DAYLIGHT:
        return tz.bias + tz.daylightBias;
    case platform::TIME_ZONE_ID_INVALID:
        XLog::Error(kCtx, "TIME_ZONE_ID_INVALID", "", platform::GetLastError());
        return tz.bias;
    default:
        return tz.bias;
    }
}

base::TDateTime NewestFromWmi() {
    platform::WmiTable table;
    std::string error;
    platform::WmiQuery("root\\default", "SELECT * FROM SystemRestore", table, error);
    if (error.size() > 1) {
        XLog::Error(kCtx, "MagWmiGetInfoEx fail", error);
        return 0;
    }
    // Row 0 holds column names and each later row one restore point, so fewer than two rows means
    // there is nothing to read.
    if (table.size() < 2 || table[0].size() < 2)
        return 0;
    const std::vector<std::string>& header = table[0];
    size_t timeCol = 0, typeCol = 0;
    // The scan starts at column 1, so 0 can mean "not found"; the first match of each name wins.
    for (size_t c = 1; c < header.size(); ++c) {
        if (timeCol == 0 && header[c] == "CreationTime")
            timeCol = c;
        if (typeCol == 0 && header[c] == "RestorePointType")
            typeCol = c;
    }
    if (timeCol == 0) {
        XLog::Error(kCtx, "MagWmiSearchIdx fail", "CreationTime not found");
        return 0;
    }
    const int bias = BiasMinutes();
    base::TDateTime newest = 0;
    for (size_t r = 1; r < table.size(); ++r) {
        const std::vector<std::string>& row = table[r];
        if (typeCol != 0 && typeCol < row.size() && row[typeCol] == "13")
            continue; // a cancelled operation
        const std::string text = timeCol < row.size() ? row[timeCol] : std::string();
        // Only the first 14 characters are read, as year, month, day, hour, minute and second;
        // fractions of a second are dropped.
        if (text.size() < 20) {
            XLog::Error(kCtx, "CreationTime incorrect", text);
            continue;
        }
        base::CivilTime c;
        c.year = Number(text, 0, 4);
        c.month = Number(text, 4, 2);
        c.day = Number(text, 6, 2);
        c.hour = Number(text, 8, 2);
        c.minute = Number(text, 10, 2);
        c.second = Number(text, 12, 2);
        c.millisecond = 0;
        const std::optional<base::TDateTime> utc = base::TryEncodeDateTime(c);
        if (!utc) {
            XLog::Error(kCtx, "CreationTime incorrect 2", text);
            continue;
        }
        // Local time is UTC minus the bias: with a bias of -60 minutes, 60/1440 ≈ 0.0417 day is
        // added. Only the latest value is kept, so row order does not matter.
        const base::TDateTime local = *utc - bias / 1440.0;
        if (local > newest)
            newest = local;
    }
    return newest;
}

base::TDateTime FromRegistry() {
    platform::RegKey key;
    const uint32_t rc =
        platform::RegKey::Open(platform::HKey::LocalMachine, kFallbackKey, platform::KEY_READ, key);
    // A missing key counts as no value and is not logged.
    if (rc == platform::ERROR_FILE_NOT_FOUND)
        return 0;
    if (rc != platform::ERROR_SUCCESS) {
        XLog::Error(kCtx, "OpenKey fail", kFallbackKey, rc);
        return 0;
    }
    platform::RegValue v;
    if (key.QueryValue("LastRestorePoint", v) != platform::ERROR_SUCCESS)
        return 0;
    // A date-time is 8 bytes of binary data; anything else is not one.
    if (v.data.size() != sizeof(double)) {
        XLog::Error(kCtx, "LastRestorePoint incorrect", std::string(platform::RegTypeName(v.type)));
        return 0;
    }
    double value = 0;
    std::memcpy(&value, v.data.data(), sizeof value);
    // A stored NaN or infinity counts as no value.
    return std::isfinite(value) ? value : 0;
}

} // namespace

base::TDateTime LastRestorePointTime() {
    try {
        const base::TDateTime newest = NewestFromWmi();
        // The registry is consulted only when WMI found no point or failed, since both report
        // those cases as 0.
        if (newest != 0)
            return newest;
        return FromRegistry();
    } catch (const std::exception& e) {
        XLog::Error(kCtx, std::string("Common error: ") + e.what());
        return 0;
    }
}

bool AllowCreateRestorePoint() {
    const base::TDateTime last = LastRestorePointTime();
    // Whole milliseconds, so that a point made exactly a day ago is not let through by rounding.
    const double ageMs = std::round((platform::Now() - last) * kMsPerDay);
    // With no known point, last is 0 and the age spans the whole current date-time, so creation is
    // allowed. Example: 0.5 day rounds to 43,200,000 ms, which is not above 86,400,000, so
    // creation is forbidden.
    const bool allow = ageMs > kMsPerDay;
    XLog::CustomInfo("AllowCreateRestorePoint",
                     (allow ? "Allow, it was created: " : "Forbid, it was created recently: ") +
                         DateTimeToStr(last));
    return allow;
}

bool CreateRestorePoint() {
    platform::Library library;
    if (!platform::Library::Load("SrClient.dll", library))
        return false;
    auto setRestorePoint =
        reinterpret_cast<platform::SRSetRestorePointAProc>(library.GetProcAddress("SRSetRestorePointA"));
    if (!setRestorePoint)
        return false;
    platform::RESTOREPOINTINFOA info;
    platform::STATEMGRSTATUS status;
    std::memset(&info, 0, sizeof info);
    std::memset(&status, 0, sizeof status);
    info.dwEventType = platform::BEGIN_SYSTEM_CHANGE;
    info.dwRestorePtType = platform::APPLICATION_INSTALL;
    info.llSequenceNumber = 0;
    const std::string_view description = kDescription;
    // At most MAX_DESC-1 characters are copied, which leaves the zeroed last byte as the
    // terminator.
    for (size_t i = 0; i < description.size() && i + 1 < platform::MAX_DESC; ++i)
        info.szDescription[i] = description[i];
    if (setRestorePoint(&info, &status) == 0)
        return false;
    // The second call closes the change the first one opened and must carry the sequence number
    // that the first call returned in status.
    info.dwEventType = platform::END_SYSTEM_CHANGE;
    info.llSequenceNumber = status.llSequenceNumber;
    return setRestorePoint(&info, &status) != 0;
}

} // namespace install
