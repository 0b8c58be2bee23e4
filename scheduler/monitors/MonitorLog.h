#pragma once
// "Monitor.log" of the log folder: one line per finding, newest first, the newest 500 kept.
// A line is "date#time#kind#name" with date and time in the user's short formats.

#include "base/DateTime.h"

#include <string>
#include <string_view>

inline constexpr std::string_view kMonitorLogName = "Monitor.log";
inline constexpr size_t kMonitorLogLines = 500;

// The kind numbers of the log.
enum class TFindingKind : int {
    fkStartup = 1,
    fkExtension = 2,
    fkNewProgram = 3,
    fkRemovedProgram = 8,
};

std::string MonitorLogLine(base::TDateTime localTime, TFindingKind kind, std::string_view name);

// Puts the line for now in front of the file in logFolder (with a trailing backslash) and keeps the
// newest kMonitorLogLines lines. False when the file cannot be written.
bool AddMonitorLogLine(const std::string& logFolder, TFindingKind kind, std::string_view name);
