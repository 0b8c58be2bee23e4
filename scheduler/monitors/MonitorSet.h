#pragma once
// The scheduler's monitors in their three groups, each started and stopped by its notifier switches:
//   start-up   the Run and RunOnce keys of the user and the machine, the two start-up folders
//              (StartupNotifier)
//   programs   the uninstall keys of the user, the machine and its 32-bit view (NewAppNotifier or
//              UninstallNotifier)
//   extensions Internet Explorer's extension keys, the Firefox and Chrome extension folders
//              (NewToolbarNotifier)
// A monitor is made only for a key or folder that exists when its group starts. GUI thread only.

#include "scheduler/ScheduleRules.h"
#include "scheduler/monitors/ChangeMonitors.h"

#include <memory>
#include <vector>

enum class TMonitorGroup { mgStartup, mgPrograms, mgExtensions };

struct TNotifierSwitches {
    bool startup = true;
    bool newApp = true;
    bool uninstall = true;
    bool toolbar = true;
    static TNotifierSwitches Read();
};

class TMonitorSet {
public:
    TMonitorSet(TMonitorContext context, TSchedulerPaths paths);
    ~TMonitorSet();

    // Stops each running group whose switch is off and starts each stopped group whose switch is on.
    void Apply(const TNotifierSwitches& switches);
    // Terminates every monitor (one failing monitor does not keep the others running).
    void StopAll();

    bool Running(TMonitorGroup group) const;
    // The monitors of a running group (tests and diagnostics).
    std::vector<const TChangeMonitor*> Monitors(TMonitorGroup group) const;

private:
    void Start(TMonitorGroup group);
    void Stop(TMonitorGroup group);

    std::shared_ptr<const TMonitorContext> context_;
    TSchedulerPaths paths_;
    std::vector<std::unique_ptr<TChangeMonitor>> groups_[3];
    bool running_[3] = {false, false, false};
};
