/*
 * Runs the scheduler on the GUI thread. The constructor wires window messages from the bridge, and
 * four timers sharing one interval, to their handlers. Create does the one-time setup and then
 * posts the load message to itself. Each configuration load stops the delayed, smart and daily
 * timers and restarts only those the settings call for. The cache timer runs from Create until
 * Close. The handlers share closing_, which Close sets once and every wait and handler checks, and
 * the loading_/reloadPending_ pair, which folds reloads arriving during a load's settling wait
 * into one more pass.
 */
#include "scheduler/Scheduler.h"

#include "core/CoreInit.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "core/Texts.h"
#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Process.h"
#include "ui/GuiUtils.h"

#include <QApplication>
#include <QEventLoop>
#include <QMenu>
#include <QSystemTrayIcon>

#include <chrono>

namespace {

// Delivered through the bridge and the event loop, so the first load does not run inside Create
// itself.
constexpr uint32_t kMsgLoad = platform::WM_USER + 1;

// The menu texts carry the product name in place of their "%s".
QString WithProduct(std::string text) {
    // Only the first "%s" is replaced; a text without one is used unchanged.
    if (auto at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, kProductName);
    return QString::fromStdString(text);
}

bool ReadBool(std::string_view name, bool def) {
    return RegReadBool(kSettingsRoot, kSettingsKey, name, def);
}

} // namespace

// The interval is read once and shared by all four timers, so startupDelay_ is counted in firings
// of that interval.
TScheduler::TScheduler()
    : bridge_(std::string(kSchedulerCaption), std::string(kMainClass), false),
      intervalMs_(SchedulerTimerIntervalMs()) {
    msgReload_ = platform::RegisterWindowMessage(std::string(kMsgSchedulerReload));
    msgClose_ = platform::RegisterWindowMessage(std::string(kMsgSchedulerClose));
    connect(&bridge_, &TWindowBridge::messageArrived, this,
            [this](uint32_t message, quint64 wParam, qint64) { OnMessage(message, wParam); });
    for (QTimer* timer : {&delayed_, &smart_, &daily_, &cache_})
        timer->setInterval(intervalMs_);
    connect(&delayed_, &QTimer::timeout, this, [this] { OnDelayedTimer(); });
    connect(&smart_, &QTimer::timeout, this, [this] { OnSmartTimer(); });
    connect(&daily_, &QTimer::timeout, this, [this] { OnDailyTimer(); });
    connect(&cache_, &QTimer::timeout, this, [this] { OnCacheTimer(); });
}

// Stops the monitor threads in the destructor body, while the members they read (closing_, paths_)
// still exist.
TScheduler::~TScheduler() {
    if (monitors_)
        monitors_->StopAll();
}

void TScheduler::SetMonitors(std::unique_ptr<TSchedulerMonitors> monitors) {
    monitors_ = std::move(monitors);
}

// Paths and Windows' age are set before the load message is posted, so the first load and any
// monitors it starts can use them. The log-on start needs RunScanAtStartup and a positive stored
// launch count, and is followed by a settling wait before the cache timer starts.
void TScheduler::Create() {
    QApplication::setApplicationName(QString::fromStdString(std::string(kProductName) + " Schedule"));
    // Never shown; off screen all the same, as other programs see its placement.
    bridge_.SetRect(platform::Rect{-1000, -300, -1000 + 200, -300 + 100});
    CreateTrayIcon();
    windowsAgeDays_ = WindowsAgeDays();
    paths_ = ComputeSchedulerPaths();
    launches_ = RegReadInteger(kSettingsRoot, kSettingsKey, kValueLaunches);
    WriteSchedulerDefaults(platform::Now());
    if (ReadBool(kValueRunScanAtStartup, false) && launches_ > 0 && StartMainProgram(TMainSwitch::msNone))
        SettlingWait(5);
    cache_.start();
    bridge_.Post(kMsgLoad);
}

void TScheduler::CreateTrayIcon() {
    menu_ = std::make_unique<QMenu>();
    menu_->addAction(WithProduct(GetText("Reminder", "Open", "Open %s")), this,
                     [this] { StartMainProgram(TMainSwitch::msNone); });
    menu_->addAction(WithProduct(GetText("Reminder", "Run", "Run %s")), this,
                     [this] { StartMainProgram(TMainSwitch::msRun); });
    menu_->addAction(QString::fromStdString(GetText("Actions", "Settings", "Settings")), this,
                     [this] { StartMainProgram(TMainSwitch::msSettings); });
    menu_->addAction(QString::fromStdString(GetText("Buttons", "Close", "Close")), this, [this] { Close(); });
    icon_ = std::make_unique<QSystemTrayIcon>(MakeProgramIcon(16, QColor(0x2e, 0x7d, 0x32)));
    icon_->setToolTip(
        QString::fromStdString(std::string(kProductName) + " automatic scan and notifications"));
    icon_->setContextMenu(menu_.get());
}

// A registered message counts only with its expected wParam, and resume needs the resume event.
// WM_USER+1 and WM_CLOSE are acted on whatever their wParam.
void TScheduler::OnMessage(uint32_t message, quint64 wParam) {
    if (message == msgReload_ && wParam == kWParamStart)
        LoadConfiguration();
    else if (message == msgClose_ && wParam == kWParamSchedulerClose)
        Close();
    else if (message == kMsgLoad)
        LoadConfiguration();
    else if (message == platform::WM_POWERBROADCAST && wParam == platform::PBT_APMRESUMESUSPEND)
        LoadConfiguration();
    else if (message == platform::WM_CLOSE)
        Close();
}

// LoadConfigurationOnce runs a settling wait that handles messages, so a reload can arrive during
// a load. It only sets reloadPending_, and the loop then runs one more full pass. Several such
// reloads still give a single extra pass, and closing ends the loop.
void TScheduler::LoadConfiguration() {
    // A reload asked for during the settling wait runs once that load is over, not inside it.
    if (loading_) {
        reloadPending_ = true;
        return;
    }
    loading_ = true;
    do {
        reloadPending_ = false;
        LoadConfigurationOnce();
    } while (reloadPending_ && !closing_);
    loading_ = false;
}

void TScheduler::LoadConfigurationOnce() {
    if (closing_)
        return;
    // Only the three schedule timers are stopped and rebuilt from the settings; the cache timer
    // keeps running.
    delayed_.stop();
    smart_.stop();
    daily_.stop();
    loadTime_ = platform::Now();
    LoadParams();
    runScanAtStartup_ = ReadBool(kValueRunScanAtStartup, false);

    // The delayed start applies only while InstallationDate is absent. A delay of 3 starts the
    // main program on the third timer firing after this load, about three minutes later at the
    // default interval.
    if (!RegValueExists(kSettingsRoot, kSettingsKey, kValueInstallationDate)) {
        startupDelay_ = RegReadInteger(kSettingsRoot, kSettingsKey, kValueStartupDelay);
        delayedFirings_ = 0;
        if (startupDelay_ > 0)
            delayed_.start();
    }

    const int smartMode = RegReadInteger(kSettingsRoot, kSettingsKey, kValueIdleScanFrequency);
    const base::TDateTime smartDate = RegReadDateTime(kSettingsRoot, kSettingsKey, kValueSmartDate);
    // The smart timer starts only when idle scanning is on and the mode allows today's day count.
    // Mode 1, two days after the last smart scan, leaves it stopped.
    if (ReadBool(kValueIdleScan, false) && SmartScanEnabled(smartMode, DaysBetween(smartDate, loadTime_)))
        smart_.start();

    const bool dailyEnabled = ReadBool(kValueDailyScan, false);
    const int dailyMode = RegReadInteger(kSettingsRoot, kSettingsKey, kValueDailyScanFrequency);
    if (DailyTimerWanted(dailyEnabled, dailyMode, ReadBool(kValueExec, false)))
        daily_.start();

    // If closing ends the settling wait, the tray icon, the counter reset, the monitor switches
    // and the signal are all skipped.
    if (!SettlingWait(5))
        return;
    if (icon_ && QSystemTrayIcon::isSystemTrayAvailable())
        icon_->show();
    // The notification count restarts at 1 on each completed load.
    notificationCounter_ = 1;
    if (monitors_)
        monitors_->ApplySwitches();
    emit configurationLoaded();
}

void TScheduler::OnDelayedTimer() {
    // The count restarts with every load. The main program starts at exactly the startupDelay_-th
    // firing, and the timer stops there.
    if (++delayedFirings_ != startupDelay_)
        return;
    delayed_.stop();
    StartMainProgram(TMainSwitch::msRun);
}

// Does nothing while the main program's window exists or the last-input time cannot be read. When
// due, the smart date is stored before the start, so later firings today see the same weekday and
// stay quiet even if the start fails.
void TScheduler::OnSmartTimer() {
    if (closing_ || MainProgramRunning())
        return;
    uint32_t lastInput = 0;
    if (!platform::GetLastInputInfo(lastInput))
        return;
    const base::TDateTime now = platform::Now();
    const base::TDateTime last = RegReadDateTime(kSettingsRoot, kSettingsKey, kValueSmartDate);
    if (!SmartScanDue(now, last, loadTime_, platform::GetTickCount(), lastInput))
        return;
    RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueSmartDate, now);
    StartMainProgram(TMainSwitch::msRun);
}

// Stores the date part only, and sets Exec. A later load reads Exec through DailyTimerWanted to
// keep a single-scan timer off.
void TScheduler::OnDailyTimer() {
    if (closing_ || MainProgramRunning())
        return;
    const base::TDateTime now = platform::Now();
    const base::TDateTime time = RegReadDateTime(kSettingsRoot, kSettingsKey, kValueDailyScanTime);
    const base::TDateTime last = RegReadDateTime(kSettingsRoot, kSettingsKey, kValueDailyScanDate);
    if (!DailyScanDue(time, last, now))
        return;
    RegWriteDateTime(kSettingsRoot, kSettingsKey, kValueDailyScanDate, base::DateOf(now));
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueExec, true);
    // A single scan is done now; a daily one waits for the next day with the timer running.
    if (RegReadInteger(kSettingsRoot, kSettingsKey, kValueDailyScanFrequency) == 0)
        daily_.stop();
    StartMainProgram(TMainSwitch::msRun);
}

void TScheduler::OnCacheTimer() {
    if (!closing_ && monitors_)
        monitors_->CheckCache();
}

// The executable is taken from the program folder and started with that folder as its working
// directory. A missing file returns false without logging; a failed start is logged with the
// system error.
bool TScheduler::StartMainProgram(TMainSwitch mainSwitch) {
    const std::string program = Folders().Program + std::string(kProductName) + ".exe";
    if (!platform::FileExists(program))
        return false;
    const std::string parameters = MainSwitchText(mainSwitch);
    XLog::Info("TForm1a.StartMainProgram", program + " " + parameters);
    if (!platform::ShellExecute("open", program, parameters, Folders().Program, true)) {
        XLog::Error("TForm1a.StartMainProgram", "ShellExecute fail", program, platform::GetLastError());
        return false;
    }
    return true;
}

bool TScheduler::MainProgramRunning() {
    return platform::FindWindow(std::string(kMainClass), std::string(kMainCaption)).has_value();
}

// Each step runs a local event loop that a 500 ms single shot quits, so messages, timers and tray
// actions are handled during the wait and may re-enter the scheduler. Zero seconds still runs one
// step, and Wait(5) runs about ten.
bool TScheduler::Wait(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!closing_) {
        QEventLoop loop;
        QTimer::singleShot(500, &loop, &QEventLoop::quit);
        loop.exec();
        if (closing_ || std::chrono::steady_clock::now() >= end)
            break;
    }
    return !closing_;
}

bool TScheduler::SettlingWait(int seconds) {
    // When tests shorten the interval, the wait is 0 seconds, which Wait turns into a single 500
    // ms step.
    return Wait(intervalMs_ < 60000 ? 0 : seconds);
}

void TScheduler::Close() {
    // exchange lets only the first call run the body, even when a handler calls Close again during
    // its own steps.
    if (closing_.exchange(true))
        return;
    XLog::Info("TForm1a.Close", "begin");
    for (QTimer* timer : {&delayed_, &smart_, &daily_, &cache_})
        timer->stop();
    if (monitors_)
        monitors_->StopAll();
    if (icon_)
        icon_->hide();
    // If this happens during Create, main sees Closing() and returns without entering exec.
    QApplication::quit();
}
