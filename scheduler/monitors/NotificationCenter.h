#pragma once
// What happens to a finding on the interface thread: one notification window at a time, the line in
// "Monitor.log", the guard against a second notifier on the machine, at most one program window per
// monitor and second, then the window. Also the cache check of the fourth scheduler timer.
// GUI thread only; the windows themselves come in through the hooks.

#include "scheduler/ScheduleRules.h"
#include "scheduler/monitors/ChangeMonitors.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace platform {
class NamedMutex;
}

// The other notifier of the product family: while it runs, this one stays silent.
inline constexpr std::string_view kFamilyNotifierMutex = "VNBoosterNotifications";
// This scheduler's own; held for the life of the process by the first scheduler that shows something.
inline constexpr std::string_view kNotifierMutex = "VNScheduleNotifications";

inline constexpr uint64_t kProgramWindowSpacingMs = 1000;
inline constexpr int kCacheCheckIntervalHours = 6;
inline constexpr int kDefaultCacheThresholdMb = 100;

class TNotificationCenter {
public:
    struct THooks {
        // Opens the window of the finding; false when it could not be shown.
        std::function<bool(const TFinding&)> show;
        // Opens the cache window with the size text ("123.45 MB").
        std::function<bool(const std::string& sizeText)> showCache;
        // The notification-busy flag when someone else owns it (the scheduler); empty: kept here.
        std::function<bool()> busy;
        std::function<void(bool)> setBusy;
    };

    TNotificationCenter(std::string logFolder, THooks hooks);
    ~TNotificationCenter();

    // The reporting steps for a finding. True when a window was opened.
    bool Report(const TFinding& finding);

    // The notification-busy flag: set while a window is open. The windows clear it when they close.
    bool Busy() const { return hooks_.busy ? hooks_.busy() : busy_; }
    void SetBusy(bool busy);

    // No other notifier of the family runs and this process holds (or now takes) the notifier mutex.
    bool TakeGuard();

    // The cache check of the scheduler's fourth timer: skipped while the main program runs, within 6
    // hours of the last notification and while CacheNotifier is off; otherwise the cache window opens
    // when the three caches hold more than CacheSizeNotifier megabytes (100 when 0). True when it opened.
    bool CheckCaches(const TSchedulerPaths& paths, bool mainProgramRunning);

private:
    std::string logFolder_;
    THooks hooks_;
    bool busy_ = false;
    std::unique_ptr<platform::NamedMutex> guard_;
    std::map<std::pair<const void*, TFindingKind>, uint64_t> lastProgramWindow_;
};

// Bytes of the files below a cache folder, without index.dat files and names containing "_CACHE_";
// a subfolder is entered while its parent path and name together stay shorter than 256 characters.
// Links and junctions are not followed.
uint64_t CacheFolderSize(const std::string& folder);

// "%3.2f MB" of the size in megabytes.
std::string CacheSizeText(uint64_t bytes);
