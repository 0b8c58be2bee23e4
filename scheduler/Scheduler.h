#pragma once
// VNSchedule's hidden window "VNSchedule" (class "TForm1a"): it starts the main program at the moments
// the user chose (a delayed first scan, a daily time, a scan while the PC is idle), shows the tray icon
// and owns the change monitors. Everything here runs on the GUI thread except where a member says "any
// thread": the monitor threads read only the close flag, the busy flag and the paths.

#include "scheduler/ScheduleRules.h"
#include "ui/WindowBridge.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class QMenu;
class QSystemTrayIcon;
class TScheduler;

// The change monitors and their notification windows, as the scheduler drives them.
class TSchedulerMonitors {
public:
    virtual ~TSchedulerMonitors() = default;
    // Every configuration load: a running group whose switch is now off stops, a stopped group whose
    // switch is on starts.
    virtual void ApplySwitches() = 0;
    // The cache-check timer, once per timer interval.
    virtual void CheckCache() = 0;
    // Closing: ends every monitor thread; one that fails to end does not keep the others running.
    virtual void StopAll() = 0;
};

// Made by the change monitors' library for the scheduler that owns them (nullptr: no monitors).
std::unique_ptr<TSchedulerMonitors> CreateSchedulerMonitors(TScheduler& scheduler);

class TScheduler : public QObject {
    Q_OBJECT
public:
    TScheduler();
    ~TScheduler() override;

    // The creation steps after the window exists: Windows' age, language and menu texts, paths, the
    // defaults, the start of the main program at log-on; then WM_USER+1 is posted, which loads the
    // configuration. The monitors are set before, so the first load starts them.
    void Create();
    void SetMonitors(std::unique_ptr<TSchedulerMonitors> monitors);

    // ---- For the monitors ----
    // Any thread: set once the scheduler is asked to close; every wait, timer and thread stops on it.
    bool Closing() const { return closing_.load(); }
    // Any thread: a notification window is open (only one at a time).
    bool NotificationBusy() const { return notificationBusy_.load(); }
    void SetNotificationBusy(bool busy) { notificationBusy_.store(busy); }
    // Any thread, after Create.
    const TSchedulerPaths& Paths() const { return paths_; }
    // Starts "Vandrel.exe" of the program folder with a switch, shown without activation. False (and
    // nothing started) when the file is missing or the start fails.
    bool StartMainProgram(TMainSwitch mainSwitch);
    // Any thread: the main program's window (class "TForm1a", caption "Vandrel") exists.
    static bool MainProgramRunning();
    // The wait loop: sleeps in 500 ms steps, handling window messages, until the seconds have passed.
    // False when the close flag ended it early.
    bool Wait(int seconds);
    // Sets the close flag, stops the timers and monitors and quits the event loop.
    void Close();
    // Counts notifications since the last configuration load, from 1.
    int NotificationCounter() const { return notificationCounter_; }
    void SetNotificationCounter(int value) { notificationCounter_ = value; }
    // Period of the four timers: 60 000 ms (tests shorten it, see SchedulerTimerIntervalMs).
    int TimerIntervalMs() const { return intervalMs_; }

    int WindowsAgeDays() const { return windowsAgeDays_; }
    QMenu* TrayMenu() const { return menu_.get(); }

    // Loads the configuration (WM_USER+1, "VNSchR"/1030, resume from suspend).
    void LoadConfiguration();

signals:
    void configurationLoaded();

private:
    void OnMessage(uint32_t message, quint64 wParam);
    void LoadConfigurationOnce();
    void CreateTrayIcon();
    void OnDelayedTimer();
    void OnSmartTimer();
    void OnDailyTimer();
    void OnCacheTimer();
    // The scheduler's own settling pauses: their seconds, or a single step when tests shortened the timers.
    bool SettlingWait(int seconds);

    TWindowBridge bridge_;
    uint32_t msgReload_ = 0, msgClose_ = 0;
    std::atomic<bool> closing_{false};
    std::atomic<bool> notificationBusy_{false};
    TSchedulerPaths paths_;
    int windowsAgeDays_ = 365;
    int launches_ = 0;
    int notificationCounter_ = 1;
    int intervalMs_ = 60000;
    double loadTime_ = 0; // machine's local date-time of the last configuration load
    bool runScanAtStartup_ = false;
    bool loading_ = false, reloadPending_ = false;
    int startupDelay_ = 0, delayedFirings_ = 0;
    QTimer delayed_, smart_, daily_, cache_;
    std::unique_ptr<TSchedulerMonitors> monitors_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};
