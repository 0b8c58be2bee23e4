/*
 * Implements the change monitors. Each runs Execute on its own thread: it reads a list of names
 * and arms a registry or folder change notification. It then waits while polling the stop flag,
 * compares the old and new lists, and hands any finding to the other side. TChangeMonitor owns the
 * thread, the stop flag and the shared context; TRegistryMonitor and TFolderMonitor supply
 * Watched, ReadList, Execute and Handle. Findings cross threads through Deliver, which posts the
 * report callback and blocks until it has run or the monitor stops. Each destructor sets the stop
 * flag and joins before its own members are destroyed.
 */
#include "scheduler/monitors/ChangeMonitors.h"

#include "base/Text.h"
#include "core/Logger.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "scheduler/monitors/MonitorRules.h"

#include <condition_variable>
#include <mutex>

namespace {

// How often a waiting monitor looks at its stop flag: closing the scheduler never waits long for it.
constexpr uint32_t kStopCheckMs = 250;
// Covers name, attribute, value and security changes; Execute arms it with the subtree flag set,
// so sub-keys count too.
constexpr uint32_t kWatchFilter = platform::REG_NOTIFY_CHANGE_NAME | platform::REG_NOTIFY_CHANGE_ATTRIBUTES |
                                  platform::REG_NOTIFY_CHANGE_LAST_SET | platform::REG_NOTIFY_CHANGE_SECURITY;
// A key or folder that cannot be watched is tried again after this long.
constexpr uint32_t kRetryMs = 10000;
// Names are compared in memory; a key or folder with more entries is watched for its first ones only.
constexpr size_t kMaxListNames = 100000;

// Uses the 64-bit tick count, so the end time does not wrap. It sleeps in steps of at most
// kStopCheckMs: 600 ms runs as 250, 250 and 100. The result is true when the full time passed and
// false as soon as stop is seen.
bool SlicedSleep(uint32_t ms, const std::atomic<bool>& stop) {
    const uint64_t end = platform::GetTickCount64() + ms;
    while (!stop.load()) {
        const uint64_t now = platform::GetTickCount64();
        if (now >= end)
            return true;
        platform::Sleep(static_cast<uint32_t>(std::min<uint64_t>(end - now, kStopCheckMs)));
    }
    return false;
}

// These names serve only as the prefix of log contexts.
std::string KindName(TMonitorKind kind) {
    switch (kind) {
    case TMonitorKind::mkStartupRegistry:
        return "TStartupRegMonitor";
    case TMonitorKind::mkStartupFolder:
        return "TStartupFolderMonitor";
    case TMonitorKind::mkProgram:
        return "TProgramMonitor";
    case TMonitorKind::mkIeExtension:
        return "TIeExtensionMonitor";
    case TMonitorKind::mkFolderExtension:
        return "TFolderExtensionMonitor";
    }
    return "TChangeMonitor";
}

TFinding Finding(TFindingKind kind, std::string name, std::string subKey = {}) {
    TFinding f;
    f.kind = kind;
    f.name = std::move(name);
    f.subKey = std::move(subKey);
    return f;
}

// Keeps the first kMaxListNames names, in the order the listing returned them.
void Cap(std::vector<std::string>& names) {
    if (names.size() > kMaxListNames)
        names.resize(kMaxListNames);
}

} // namespace

// A missing value counts as on.
bool NotifierOn(std::string_view valueName) {
    return RegReadBool(kSettingsRoot, kSettingsKey, valueName, true);
}

// ---- TChangeMonitor -----------------------------------------------------------------------------------

TChangeMonitor::TChangeMonitor(TMonitorKind kind, std::shared_ptr<const TMonitorContext> context)
    : kind_(kind), context_(std::move(context)) {}

// Derived destructors stop and join first, while their members used by Execute still exist. This
// repeat covers the base alone, and a second join is skipped because the thread is no longer
// joinable.
TChangeMonitor::~TChangeMonitor() {
    Terminate();
    WaitFor();
}

// Does nothing while the thread object is joinable, which includes a thread that has finished but
// was not joined.
void TChangeMonitor::Start() {
    if (!thread_.joinable())
        thread_ = std::thread([this] { Run(); });
}

void TChangeMonitor::Terminate() {
    stop_ = true;
}

// Skips the join when called on the monitor's own thread, where std::thread::join would throw.
void TChangeMonitor::WaitFor() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

// Logs a std::exception escaping Execute with the watched location and ends the thread quietly;
// uncaught, it would terminate the process.
void TChangeMonitor::Run() {
    try {
        Execute();
    } catch (const std::exception& e) {
        XLog::Error(KindName(kind_) + ".Execute", std::string("Common error: ") + e.what(), Watched());
    }
}

// A pause supplied by the context receives the stop flag, and its result is used like
// SlicedSleep's: false ends the caller's round or loop.
bool TChangeMonitor::Pause(uint32_t ms) {
    return context_->pause ? context_->pause(ms, stop_) : SlicedSleep(ms, stop_);
}

// Waits in kStopCheckMs slices. A signaled notification gives true and a timeout loops again. Any
// other result is logged and gives false, as does a stop.
bool TChangeMonitor::WaitForChange(platform::ChangeNotification& notification) {
    while (!Stopped()) {
        const uint32_t r = notification.Wait(kStopCheckMs);
        if (r == platform::WAIT_OBJECT_0)
            return true;
        if (r != platform::WAIT_TIMEOUT) {
            XLog::Error(KindName(kind_) + ".Execute", "WaitForSingleObject fail", Watched(),
                        platform::GetLastError());
            return false;
        }
    }
    return false;
}

// Runs report through post and waits for it; without both callbacks nothing is delivered. The
// shared State outlives either side. If the monitor stops first, it marks abandoned under the
// mutex and returns false. A callback that runs later sees the flag and skips report, and its copy
// of the context keeps report alive. True once report has run, or has thrown and been logged.
bool TChangeMonitor::Deliver(TFinding finding) {
    if (!context_->post || !context_->report)
        return false;
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool handled = false;
        bool abandoned = false;
    };
    auto state = std::make_shared<State>();
    finding.source = this;
    auto context = context_;
    context_->post([state, context, finding = std::move(finding)] {
        {
            std::lock_guard lock(state->mutex);
            if (state->abandoned)
                return;
        }
        try {
            context->report(finding);
        } catch (const std::exception& e) {
            XLog::Error("TChangeMonitor.Deliver", std::string("Common error: ") + e.what(), finding.name);
        }
        std::lock_guard lock(state->mutex);
        state->handled = true;
        state->done.notify_all();
    });
    // Waits in kStopCheckMs slices, so a stop is noticed even when the callback never runs.
    std::unique_lock lock(state->mutex);
    while (!state->handled) {
        if (Stopped()) {
            state->abandoned = true;
            return false;
        }
        state->done.wait_for(lock, std::chrono::milliseconds(kStopCheckMs));
    }
    return true;
}

// ---- TRegistryMonitor ---------------------------------------------------------------------------------

TRegistryMonitor::TRegistryMonitor(TMonitorKind kind, platform::HKey root, std::string key,
                                   std::shared_ptr<const TMonitorContext> context)
    : TChangeMonitor(kind, std::move(context)), root_(root), key_(std::move(key)) {}

TRegistryMonitor::~TRegistryMonitor() {
    Terminate();
    WaitFor();
}

// The root's short name, a backslash, then the key, as used in log entries.
std::string TRegistryMonitor::Watched() const {
    return std::string(platform::HKeyShortName(root_)) + "\\" + key_;
}

// Startup-registry monitors list value names only, program monitors sub-key names only, and the
// other kinds both. A key that cannot be opened gives an empty list, so when it appears later its
// names count as added.
std::vector<std::string> TRegistryMonitor::ReadList() const {
    std::vector<std::string> names;
    platform::RegKey key;
    if (platform::RegKey::Open(root_, key_, platform::KEY_READ | Context().viewFlags, key) !=
        platform::ERROR_SUCCESS)
        return names;
    if (Kind() != TMonitorKind::mkProgram)
        names = key.ValueNames();
    // Browser extensions register as sub-keys named by their class id.
    if (Kind() != TMonitorKind::mkStartupRegistry)
        for (std::string& sub : key.SubKeyNames())
            names.push_back(std::move(sub));
    Cap(names);
    return names;
}

// Each round reads the list before arming the notification, and on a failed open or arm logs,
// pauses kRetryMs and tries again. After a change, mkProgram and mkIeExtension wait their settle
// time before re-reading, and a stop during it ends the loop. The key is closed after handling, so
// every round opens and arms it anew.
void TRegistryMonitor::Execute() {
    const std::string context = KindName(Kind()) + ".Execute";
    while (!Stopped()) {
        const std::vector<std::string> known = ReadList();
        platform::RegKey key;
        uint32_t err = platform::RegKey::Open(
            root_, key_, platform::KEY_READ | platform::KEY_NOTIFY | Context().viewFlags, key);
        std::unique_ptr<platform::ChangeNotification> notification;
        if (err == platform::ERROR_SUCCESS)
            err = platform::RegNotifyChangeKeyValue(key, true, kWatchFilter, notification);
        if (err != platform::ERROR_SUCCESS || !notification) {
            XLog::Error(context, "RegNotifyChangeKeyValue fail", Watched(), err);
            Pause(kRetryMs);
            continue;
        }
        if (!WaitForChange(*notification))
            break;
        CountRound();
        const uint32_t settle = Kind() == TMonitorKind::mkProgram       ? kProgramSettleMs
                                : Kind() == TMonitorKind::mkIeExtension ? kIeSettleMs
                                                                        : 0;
        if (settle && !Pause(settle))
            break;
        // Handle runs on this thread; its pauses and Deliver end early on stop.
        Handle(known, ReadList());
        key.Close();
        Pause(kBetweenRoundsMs);
    }
}

void TRegistryMonitor::Handle(const std::vector<std::string>& known, const std::vector<std::string>& now) {
    // added and removed each hold a single name; a kind reacts only to the parts it checks below.
    const TListChange change = CompareLists(known, now);
    switch (Kind()) {
    case TMonitorKind::mkStartupRegistry: {
        // An added name gives no finding when the exclusion list in the program folder covers it,
        // the main program's window is open, or the startup notifier is off.
        if (change.added.empty() || TExclusionList::Load(Context().programFolder).Excludes(change.added))
            return;
        if (Context().mainProgramRunning && Context().mainProgramRunning())
            return;
        if (!NotifierOn(kValueStartupNotifier))
            return;
        Deliver(Finding(TFindingKind::fkStartup, change.added));
        return;
    }
    case TMonitorKind::mkProgram:
        if (!change.added.empty())
            HandleNewProgram(change.added);
        if (!change.removed.empty())
            HandleRemovedProgram(change.removed);
        return;
    case TMonitorKind::mkIeExtension: {
        if (change.added.empty())
            return;
        const std::string name = IeExtensionName(change.added, Context().viewFlags);
        if (name.empty() || IsIgnoredIeExtension(name) || !NotifierOn(kValueNewToolbarNotifier))
            return;
        Deliver(Finding(TFindingKind::fkExtension, name));
        return;
    }
    default:
        return;
    }
}

// Reads the new uninstall entry through the same registry view. Update entries, entries without
// DisplayName and excluded names give no finding.
void TRegistryMonitor::HandleNewProgram(const std::string& subKey) {
    const std::string path = key_ + "\\" + subKey;
    const uint32_t view = Context().viewFlags;
    TFinding f = Finding(TFindingKind::fkNewProgram, "", subKey);
    f.name = RegReadString(root_, path, "DisplayName", view);
    f.publisher = RegReadString(root_, path, "Publisher", view);
    f.icon = RegReadString(root_, path, "DisplayIcon", view);
    if (IsUpdateEntry(RegReadString(root_, path, "ReleaseType", view), f.name))
        return;
    if (f.name.empty() || TExclusionList::Load(Context().programFolder).Excludes(f.name))
        return;
    if (!NotifierOn(kValueNewAppNotifier))
        return;
    Deliver(std::move(f));
}

void TRegistryMonitor::HandleRemovedProgram(const std::string& subKey) {
    // An upgrade removes the old entry and writes the new one moments later.
    if (!Pause(kRemovalRecheckMs))
        return;
    // Reports only when the sub-key is still gone after the pause, the main program is not
    // running, and the name read from the backup folder is not excluded.
    if (RegKeyExists(root_, key_ + "\\" + subKey, Context().viewFlags))
        return;
    if (Context().mainProgramRunning && Context().mainProgramRunning())
        return;
    const std::string name = RemovedProgramName(Context().backupFolder, subKey);
    if (TExclusionList::Load(Context().programFolder).Excludes(name) || !NotifierOn(kValueUninstallNotifier))
        return;
    Deliver(Finding(TFindingKind::fkRemovedProgram, name, subKey));
}

// ---- TFolderMonitor -----------------------------------------------------------------------------------

TFolderMonitor::TFolderMonitor(TMonitorKind kind, std::string folder, std::string profileFolder,
                               std::shared_ptr<const TMonitorContext> context)
    : TChangeMonitor(kind, std::move(context)), folder_(platform::IncludeTrailingBackslash(folder)),
      profile_(std::move(profileFolder)) {}

TFolderMonitor::~TFolderMonitor() {
    Terminate();
    WaitFor();
}

// The startup kind counts only non-directory *.lnk entries with their last four characters cut, so
// "App.lnk" is listed as "App". Other kinds list every entry the search returns, files and folders
// alike.
std::vector<std::string> TFolderMonitor::ReadList() const {
    std::vector<std::string> names;
    const bool startup = Kind() == TMonitorKind::mkStartupFolder;
    for (platform::FindData& entry : platform::FindFiles(folder_ + (startup ? "*.lnk" : "*"))) {
        if (startup) {
            if (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY)
                continue;
            entry.name.resize(entry.name.size() - std::min<size_t>(entry.name.size(), 4));
        }
        names.push_back(std::move(entry.name));
    }
    Cap(names);
    return names;
}

// Same round structure as the registry monitor, with a folder notification released after each
// round. The startup kind watches file names only, the others directory names too. Only the others
// wait kExtensionFolderSettleMs before re-reading.
void TFolderMonitor::Execute() {
    const bool startup = Kind() == TMonitorKind::mkStartupFolder;
    const uint32_t filter =
        startup ? platform::FILE_NOTIFY_CHANGE_FILE_NAME
                : platform::FILE_NOTIFY_CHANGE_FILE_NAME | platform::FILE_NOTIFY_CHANGE_DIR_NAME;
    while (!Stopped()) {
        const std::vector<std::string> known = ReadList();
        auto notification = platform::FindFirstChangeNotification(folder_, false, filter);
        if (!notification) {
            XLog::Error(KindName(Kind()) + ".Execute", "FindFirstChangeNotification fail", folder_,
                        platform::GetLastError());
            Pause(kRetryMs);
            continue;
        }
        if (!WaitForChange(*notification))
            break;
        CountRound();
        if (!startup && !Pause(kExtensionFolderSettleMs))
            break;
        // Only an addition is handled; a removal from the folder gives no finding.
        Handle(CompareLists(known, ReadList()).added);
        notification.reset();
        Pause(kBetweenRoundsMs);
    }
}

void TFolderMonitor::Handle(const std::string& added) {
    if (added.empty())
        return;
    if (Kind() == TMonitorKind::mkStartupFolder) {
        // A shortcut with the product's own name gives no finding.
        if (added == "Vandrel" || !NotifierOn(kValueStartupNotifier))
            return;
        Deliver(Finding(TFindingKind::fkStartup, added));
        return;
    }
    if (IsExtensionHousekeeping(added))
        return;
    // The folder path decides the browser: brChrome when it contains "GOOGLE" in any case,
    // otherwise brFirefox, whose name is read from profile_.
    const bool chrome = base::FindNoCase(folder_, "GOOGLE") != std::string::npos;
    TFinding f = Finding(TFindingKind::fkExtension, "");
    f.browser = chrome ? TBrowser::brChrome : TBrowser::brFirefox;
    f.name = chrome ? ChromeExtensionName(folder_, added) : FirefoxExtensionName(profile_, added);
    if (!NotifierOn(kValueNewToolbarNotifier))
        return;
    Deliver(std::move(f));
}
