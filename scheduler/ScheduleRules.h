#pragma once
// The scheduler's decisions without windows or timers: the switches it passes to the main program, the
// folders it watches, the settings it creates, and when the smart and daily scans are due.

#include "base/DateTime.h"
#include "core/Settings.h"

#include <cstdint>
#include <string>
#include <string_view>

// What the scheduler asks the main program to do.
enum class TMainSwitch {
    msNone,           // just open it
    msRun,            // start and scan at once
    msSettings,       // the notification options
    msStartupManager, // the start-up manager
    msUninstaller,    // the program uninstaller
    msCollect,        // an inventory run without a window; no handler here uses it
};
// The first argument of the main program for a switch ("" for msNone).
std::string MainSwitchText(TMainSwitch mainSwitch);

// The folders the scheduler and its monitors use, each with a trailing backslash (empty when unknown).
struct TSchedulerPaths {
    std::string InternetCache;
    std::string ChromeProfile, ChromeCache, ChromeExtensions;
    std::string LogFolder; // created if missing
    std::string FirefoxProfile, FirefoxCache, FirefoxExtensions;
    std::string UserStartup, CommonStartup;
};
TSchedulerPaths ComputeSchedulerPaths();

// Days from Windows' own install date (HKLM ...\Windows NT\CurrentVersion InstallDate, seconds since
// 1970) to now; 365 when the date cannot be formed.
int WindowsAgeDays();

// Writes the settings the scheduler relies on when they are missing; "now" is the machine's local time.
void WriteSchedulerDefaults(base::TDateTime now);

// Whether the smart-scan timer runs for the smart mode (0 daily, 1 every 2 days, 2 weekly, 3 monthly)
// and the whole days since the last smart scan.
bool SmartScanEnabled(int mode, int daysSinceLast);
// Whole days between two date-times, the fraction dropped (never negative).
int DaysBetween(base::TDateTime last, base::TDateTime now);

// The smart scan's moment: another weekday than the last smart scan, more than a minute since the
// configuration load, and no user input for more than 539 999 ms (tick counts wrap at 2^32).
bool SmartScanDue(base::TDateTime now, base::TDateTime lastSmart, base::TDateTime loadTime, uint32_t tickNow,
                  uint32_t lastInputTick);

// The daily timer runs while the daily scan is on, unless its mode is 0 (a single scan) and that scan
// has run (s_Exec).
bool DailyTimerWanted(bool enabled, int mode, bool executed);
// The daily scan fires once a day: the stored date of the last daily scan is not today, and the time of
// day has passed. A timer left running thus re-arms itself when the day changes.
bool DailyScanDue(base::TDateTime timeOfDay, base::TDateTime lastDailyDate, base::TDateTime now);

// The "/U" run: the main program's window (class "TForm1a", caption "Vandrel") is asked to close
// ("VNUninstall" with 1027, the wParam it acts on) and a running scheduler to quit ("VNSchC", 1031).
void PostUninstallMessages();
// A scheduler's window (class "TForm1a", caption "VNSchedule") exists on the machine.
bool SchedulerWindowExists();

// Period of the scheduler's timers: 60 000 ms, or VANDREL_SCHEDULER_TIMER_MS (1..60000) that only tests
// set to go through many firings quickly.
int SchedulerTimerIntervalMs();
