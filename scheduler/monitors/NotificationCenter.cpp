/*
 * Decides whether a finding or an oversized cache becomes a notification window, and measures the
 * browser caches. Report and CheckCaches share the busy flag, the guard mutex taken by TakeGuard
 * and the hooks that open windows. Each of them sets the busy flag only after a hook reports that
 * its window opened. AddFolder walks one cache tree recursively, adding file sizes into a running
 * total and using a shared entry count as a ceiling.
 */
#include "scheduler/monitors/NotificationCenter.h"

#include "base/Text.h"
#include "core/Logger.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "scheduler/ScheduleRules.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr size_t kMaxCachePath = 256;
// A cache with millions of entries is big enough to report; the walk stops counting there.
constexpr uint64_t kMaxCacheEntries = 2000000;

// folder must end with a backslash, because the search pattern and the subfolder paths are built
// by appending to it. entries counts every item seen across the recursion. Once it passes the
// limit, each level returns at its next item, so the whole walk ends with a partial total.
void AddFolder(const std::string& folder, uint64_t& total, uint64_t& entries) {
    for (const platform::FindData& f : platform::FindFiles(folder + "*")) {
        if (++entries > kMaxCacheEntries)
            return;
        if (f.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
            if (f.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT)
                continue;
            if (folder.size() + f.name.size() < kMaxCachePath)
                AddFolder(folder + f.name + "\\", total, entries);
            continue;
        }
        const std::string upper = base::ToUpper(f.name);
        if (upper == "INDEX.DAT" || upper.find("_CACHE_") != std::string::npos)
            continue;
        total += f.size;
    }
}

} // namespace

TNotificationCenter::TNotificationCenter(std::string logFolder, THooks hooks)
    : logFolder_(std::move(logFolder)), hooks_(std::move(hooks)) {}

TNotificationCenter::~TNotificationCenter() = default;

void TNotificationCenter::SetBusy(bool busy) {
    if (hooks_.setBusy)
        hooks_.setBusy(busy);
    else
        busy_ = busy;
}

bool TNotificationCenter::Report(const TFinding& finding) {
    if (Busy())
        return false;
    // The log line is written even when the guard or the spacing below keeps the window from
    // opening. Only an open window (the busy flag) suppresses it.
    if (!logFolder_.empty())
        AddMonitorLogLine(logFolder_, finding.kind, finding.name);
    if (!TakeGuard())
        return false;
    const bool program =
        finding.kind == TFindingKind::fkNewProgram || finding.kind == TFindingKind::fkRemovedProgram;
    if (program) {
        const uint64_t now = platform::GetTickCount64();
        auto key = std::make_pair(finding.source, finding.kind);
        auto it = lastProgramWindow_.find(key);
        if (it != lastProgramWindow_.end() && now - it->second < kProgramWindowSpacingMs)
            return false;
        // The time is stored before the show hook runs. A window that fails to open therefore
        // still holds off the next one from the same monitor and kind for one second.
        lastProgramWindow_[key] = now;
    }
    if (!hooks_.show || !hooks_.show(finding))
        return false;
    SetBusy(true);
    return true;
}

bool TNotificationCenter::TakeGuard() {
    // Checked on every call, even while this process holds its own mutex, so a family notifier
    // started later silences this one.
    if (platform::NamedMutex::Exists(std::string(kFamilyNotifierMutex)))
        return false;
    if (guard_)
        return true;
    bool existed = false;
    auto mutex = platform::NamedMutex::Create(std::string(kNotifierMutex), existed);
    // Another scheduler of this session shows the notifications.
    if (!mutex || existed)
        return false;
    guard_ = std::move(mutex);
    return true;
}

bool TNotificationCenter::CheckCaches(const TSchedulerPaths& paths, bool mainProgramRunning) {
    try {
        if (mainProgramRunning || !RegReadBool(kSettingsRoot, kSettingsKey, kValueCacheNotifier, true))
            return false;
        const double last = RegReadDateTime(kSettingsRoot, kSettingsKey, kValueLastNotificationTime);
        const double now = platform::Now();
        // Dates are in days, so multiplying by 24 gives hours. For example, a last notification
        // 0.25 days ago gives 6.0 hours, which is not below 6, so the check goes on. The small
        // epsilon keeps a value like 5.9999999999 from flooring to 5.
        if (std::floor(std::fabs(now - last) * 24.0 + 1e-9) < kCacheCheckIntervalHours)
            return false;
        int64_t thresholdMb = RegReadInteger(kSettingsRoot, kSettingsKey, kValueCacheSizeNotifier);
        if (thresholdMb <= 0)
            thresholdMb = kDefaultCacheThresholdMb;
        uint64_t total = 0;
        for (const std::string* folder : {&paths.InternetCache, &paths.FirefoxCache, &paths.ChromeCache}) {
            // The entry ceiling applies to each cache separately, since the count restarts for
            // each folder.
            uint64_t entries = 0;
            if (!folder->empty())
                AddFolder(*folder, total, entries);
        }
        // For example, the default threshold of 100 MB is 104857600 bytes. A total exactly equal
        // to it is not reported.
        if (total <= static_cast<uint64_t>(thresholdMb) * 1048576u || Busy())
            return false;
        // The time is saved before the guard and the hook run, so the 6-hour wait restarts even
        // when no window opens.
        RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueLastNotificationTime, now);
        if (!TakeGuard() || !hooks_.showCache || !hooks_.showCache(CacheSizeText(total)))
            return false;
        SetBusy(true);
        return true;
    } catch (const std::exception& e) {
        XLog::Error("TNotificationCenter.CheckCaches", std::string("Common error: ") + e.what());
        return false;
    }
}

uint64_t CacheFolderSize(const std::string& folder) {
    uint64_t total = 0, entries = 0;
    if (!folder.empty())
        AddFolder(platform::IncludeTrailingBackslash(folder), total, entries);
    return total;
}

std::string CacheSizeText(uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%3.2f", static_cast<double>(bytes) / 1048576.0);
    return std::string(buf) + " MB";
}
