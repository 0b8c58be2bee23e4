#pragma once
// The main window's start-up and shutdown as far as the process relies on them, without widgets: the
// Qt window (app/) calls one method per step and does only the visible part itself. Lives on the GUI
// thread.

#include "base/IniFile.h"
#include "core/CoreInit.h"
#include "core/Settings.h"

#include <cstdint>
#include <memory>

// The match results and the device inventory, opened by the main window for its pages.
base::IniFile* SharedScanIni();
base::IniFile* SharedDevicesIni();

// Interval of the main window's log-save timer.
inline constexpr int kLogSaveIntervalMs = 60000;

class TMainFormCore {
public:
    enum class TMessageAction { maNone, maRestore, maClose, maStartUp };

    // Registers the messages; AssignFolders and CoreInit; opens "Scan.ini"; counts the start (first-run
    // defaults) and loads the settings; starts the companion programs.
    void Create();
    // First show: the after-install page on the first start (then 500 ms). The caller then posts itself
    // WM_USER+1.
    void FirstShow();
    // WM_USER+1: unfinished installations, "Devices.ini", the installation statistics; with the mode
    // "/START" the scheduler is told or started and the result is true: a scan must start now.
    bool StartUp();
    // What a message posted to the window asks for.
    TMessageAction OnMessage(uint32_t message, uint64_t wParam) const;
    // WM_QUERYENDSESSION: finishes a running installation; always allows the session to end.
    bool QueryEndSession();
    // Close query: the reboot question when an installation needs it (unless Windows is going down or
    // the question is already open), then the companions are told to quit when CloseTraysOnClose is on.
    // Closing is always allowed.
    bool CloseQuery(const TAskYesNo& ask, bool confirmationVisible);
    // Destruction: "SetupFiles.txt" removed, shared objects freed, CoreDone.
    void Destroy();

    const TSettings& Settings() const { return settings_; }
    int AppStart() const { return appStart_; }
    bool WindowsShuttingDown() const { return windowsShuttingDown_; }

    uint32_t msgRestore = 0, msgUninstall = 0, msgTrayReload = 0, msgTrayClose = 0, msgStart = 0;

private:
    void StartCompanions();

    TSettings settings_;
    int appStart_ = 0;
    bool windowsShuttingDown_ = false;
};
