/*
 * Keeps Monitor.log as a bounded newest-first list. AddMonitorLogLine reads at most 1 MiB from the
 * start of the existing file, keeps up to kMonitorLogLines lines, puts the new line in front and
 * saves the whole list again. Each name is flattened to one line of at most kMaxNameChars
 * characters before it is written.
 */
#include "scheduler/monitors/MonitorLog.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "platform/Clock.h"
#include "platform/Files.h"

#include <vector>

namespace {

// Names come from registry keys and folders other programs made: one line each, of bounded length.
constexpr size_t kMaxNameChars = 260;
// The newest lines are at the top, so a damaged, oversized file is read only that far.
constexpr size_t kMaxReadBytes = 1 << 20;

// CR, LF and NUL become spaces, so a name can neither split a log line nor cut it short. The
// result is then cut to 260 characters as base::Utf8Length counts them.
std::string OneLine(std::string_view name) {
    std::string s(name);
    for (char& c : s)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    if (base::Utf8Length(s) > kMaxNameChars)
        s = base::Utf8Prefix(s, kMaxNameChars);
    return s;
}

std::vector<std::string> ReadNewestLines(const std::string& path) {
    std::vector<std::string> lines;
    // Opening with read and write sharing lets the log be read while another handle has it open; a
    // missing file gives an empty list.
    platform::File file;
    if (!platform::File::Open(path, platform::GENERIC_READ,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING,
                              file))
        return lines;
    std::string bytes(kMaxReadBytes, '\0');
    const int64_t n = file.Read(bytes.data(), bytes.size());
    // A failed or empty read gives an empty list, so the new line starts a fresh log.
    if (n <= 0)
        return lines;
    bytes.resize(static_cast<size_t>(n));
    std::string text;
    base::DecodeText(bytes, base::TextEncoding::Auto, text);
    lines = base::SplitLines(text);
    // A file cut at the read limit ends in a partial line.
    if (static_cast<size_t>(n) == kMaxReadBytes && !lines.empty())
        lines.pop_back();
    // Trailing blank lines are dropped so that they do not count toward the 500 kept lines.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    if (lines.size() > kMonitorLogLines)
        lines.resize(kMonitorLogLines);
    return lines;
}

} // namespace

std::string MonitorLogLine(base::TDateTime localTime, TFindingKind kind, std::string_view name) {
    // The kind is written as its number, for example 8 for fkRemovedProgram.
    return FormatUserShortDate(localTime) + "#" + FormatProgramTime(localTime) + "#" +
           std::to_string(static_cast<int>(kind)) + "#" + OneLine(name);
}

bool AddMonitorLogLine(const std::string& logFolder, TFindingKind kind, std::string_view name) {
    try {
        const std::string path = logFolder + std::string(kMonitorLogName);
        std::vector<std::string> lines = ReadNewestLines(path);
        // Inserting first and then cutting to 500 drops the oldest line when the file was already
        // full.
        lines.insert(lines.begin(), MonitorLogLine(platform::Now(), kind, name));
        if (lines.size() > kMonitorLogLines)
            lines.resize(kMonitorLogLines);
        return TrySaveStringList(lines, path);
    } catch (const std::exception& e) {
        // Any exception is logged with the folder and reported as a failed write.
        XLog::Error("AddMonitorLogLine", std::string("Common error: ") + e.what(), logFolder);
        return false;
    }
}
