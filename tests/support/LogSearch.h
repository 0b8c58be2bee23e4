#pragma once
// Searching the lines this run has logged (header only: the suites that use it link the logger).

#include "core/Logger.h"

#include <cstddef>
#include <string>

namespace testsupport {

// How many lines of this run contain the text.
inline size_t LogCount(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : XLog::GetNonTrackLogs())
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

inline bool Logged(const std::string& text) {
    return LogCount(text) > 0;
}

} // namespace testsupport
