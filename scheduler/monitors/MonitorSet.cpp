/*
 * Keeps the scheduler's change monitors in three groups and turns each group on or off to match
 * the notifier switches. Apply compares the wanted state of each group with running_ and calls
 * Start or Stop only on a change, so calling it again with the same switches does nothing. Start
 * builds a monitor for each watched key or folder found at that moment and then starts them all.
 * Stop terminates every monitor before the group's vector destroys them. One shared context object
 * is handed to every monitor of every group.
 */
#include "scheduler/monitors/MonitorSet.h"

#include "core/Logger.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Files.h"

namespace {

constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kRunOnce = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::string_view kUninstall32 =
    "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Each of these three keys is watched under the machine root only.
constexpr std::string_view kIeKeys[] = {
    "SOFTWARE\\Microsoft\\Internet Explorer\\Extensions",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects",
    "SOFTWARE\\Microsoft\\Internet Explorer\\Explorer Bars",
};

size_t Index(TMonitorGroup group) {
    return static_cast<size_t>(group);
}

} // namespace

TNotifierSwitches TNotifierSwitches::Read() {
    TNotifierSwitches s;
    s.startup = NotifierOn(kValueStartupNotifier);
    s.newApp = NotifierOn(kValueNewAppNotifier);
    s.uninstall = NotifierOn(kValueUninstallNotifier);
    s.toolbar = NotifierOn(kValueNewToolbarNotifier);
    return s;
}

TMonitorSet::TMonitorSet(TMonitorContext context, TSchedulerPaths paths)
    : context_(std::make_shared<const TMonitorContext>(std::move(context))), paths_(std::move(paths)) {}

TMonitorSet::~TMonitorSet() {
    StopAll();
}

void TMonitorSet::Apply(const TNotifierSwitches& s) {
    // Indexed by the group's enum value, as Index gives it. The programs group runs while either
    // of its two switches is on, so turning off only NewAppNotifier keeps the uninstall keys
    // watched.
    const bool wanted[3] = {s.startup, s.newApp || s.uninstall, s.toolbar};
    for (TMonitorGroup g :
         {TMonitorGroup::mgStartup, TMonitorGroup::mgPrograms, TMonitorGroup::mgExtensions}) {
        if (running_[Index(g)] && !wanted[Index(g)])
            Stop(g);
        else if (!running_[Index(g)] && wanted[Index(g)])
            Start(g);
    }
}

void TMonitorSet::StopAll() {
    // Stop on a group that is not running finds an empty vector and only sets running_ to false
    // again, so no check is needed here.
    for (TMonitorGroup g : {TMonitorGroup::mgStartup, TMonitorGroup::mgPrograms, TMonitorGroup::mgExtensions})
        Stop(g);
}

bool TMonitorSet::Running(TMonitorGroup group) const {
    return running_[Index(group)];
}

std::vector<const TChangeMonitor*> TMonitorSet::Monitors(TMonitorGroup group) const {
    std::vector<const TChangeMonitor*> out;
    // The pointers stay owned by groups_ and are valid only until the group is next stopped.
    for (const auto& m : groups_[Index(group)])
        out.push_back(m.get());
    return out;
}

void TMonitorSet::Start(TMonitorGroup group) {
    auto& monitors = groups_[Index(group)];
    // Existence is tested in the same registry view that the monitors are given through the
    // context.
    const uint32_t view = context_->viewFlags;
    auto addKey = [&](TMonitorKind kind, platform::HKey root, std::string_view key) {
        if (RegKeyExists(root, key, view))
            monitors.push_back(std::make_unique<TRegistryMonitor>(kind, root, std::string(key), context_));
    };
    auto addFolder = [&](TMonitorKind kind, const std::string& folder, const std::string& profile) {
        if (!folder.empty() && platform::DirectoryExists(folder))
            monitors.push_back(std::make_unique<TFolderMonitor>(kind, folder, profile, context_));
    };
    using platform::HKey;
    switch (group) {
    case TMonitorGroup::mgStartup:
        for (HKey root : {HKey::CurrentUser, HKey::LocalMachine})
            for (std::string_view key : {kRun, kRunOnce})
                addKey(TMonitorKind::mkStartupRegistry, root, key);
        addFolder(TMonitorKind::mkStartupFolder, paths_.UserStartup, "");
        addFolder(TMonitorKind::mkStartupFolder, paths_.CommonStartup, "");
        break;
    case TMonitorGroup::mgPrograms:
        addKey(TMonitorKind::mkProgram, HKey::CurrentUser, kUninstall);
        addKey(TMonitorKind::mkProgram, HKey::LocalMachine, kUninstall);
        addKey(TMonitorKind::mkProgram, HKey::LocalMachine, kUninstall32);
        break;
    case TMonitorGroup::mgExtensions:
        for (std::string_view key : kIeKeys)
            addKey(TMonitorKind::mkIeExtension, HKey::LocalMachine, key);
        addFolder(TMonitorKind::mkFolderExtension, paths_.FirefoxExtensions, paths_.FirefoxProfile);
        addFolder(TMonitorKind::mkFolderExtension, paths_.ChromeExtensions, paths_.ChromeProfile);
        break;
    }
    // Monitors are started only after the whole group is built. A key or folder that appears later
    // is not watched until the group is stopped and started again.
    for (auto& m : monitors)
        m->Start();
    running_[Index(group)] = true;
}

void TMonitorSet::Stop(TMonitorGroup group) {
    auto& monitors = groups_[Index(group)];
    // Every monitor is told first, so they all wind down together.
    for (auto& m : monitors) {
        try {
            m->Terminate();
        } catch (const std::exception& e) {
            XLog::Error("TMonitorSet.Stop", std::string("Common error: ") + e.what(), m->Watched());
        }
    }
    // Clearing destroys the monitors only after every one has been told to terminate, including
    // those whose Terminate threw.
    monitors.clear();
    running_[Index(group)] = false;
}
