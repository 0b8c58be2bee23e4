#include "core/MainFormCore.h"

#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/ProcessUtils.h"
#include "core/Registry.h"
#include "core/Texts.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Process.h"

#include <cstdint>
#include <optional>
#include <string>

namespace {

std::unique_ptr<base::IniFile> g_scanIni;
std::unique_ptr<base::IniFile> g_devicesIni;

bool WindowExists(std::string_view caption) {
    return platform::FindWindow(std::nullopt, std::string(caption)).has_value();
}

void Call(const std::function<void()>& fn) {
    if (fn)
        fn();
}

bool StartCompanion(std::string_view program) {
    const std::string path = Folders().Program + std::string(program);
    return platform::ShellExecute("open", path, "", Folders().Program, false);
}

// The scheduler starts the main program with Windows only once the user has launched it.
void CountLaunch() {
    const int32_t launches = RegReadInteger(kSettingsRoot, kSettingsKey, kValueLaunches);
    if (launches < 0 || launches == INT32_MAX)
        return;
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueLaunches, launches + 1);
}

} // namespace

base::IniFile* SharedScanIni() {
    return g_scanIni.get();
}

base::IniFile* SharedDevicesIni() {
    return g_devicesIni.get();
}

void TMainFormCore::Create() {
    msgRestore = platform::RegisterWindowMessage(std::string(kMsgRestore));
    msgUninstall = platform::RegisterWindowMessage(std::string(kMsgUninstall));
    msgTrayReload = platform::RegisterWindowMessage(std::string(kMsgTrayReload));
    msgTrayClose = platform::RegisterWindowMessage(std::string(kMsgTrayClose));
    msgStart = platform::RegisterWindowMessage(std::string(kMsgStart));

    AssignFolders(false);
    CoreInit(std::string(kProductName), Folders().Work, Folders().Download, false);

    const std::string scanIni = Folders().Work + std::string(kScanIni);
    if (!TryOpenIniFile(g_scanIni, scanIni))
        XLog::Error("TForm1a.CreateForm", "TryOpenIniFile fail", scanIni, platform::GetLastError());

    appStart_ = RegisterAppStart();
    CountLaunch();
    settings_ = LoadSettings();
    StartCompanions();
}

void TMainFormCore::StartCompanions() {
    const TSettings& s = settings_;
    if (!s.EnableSchedules)
        return;
    if (s.DailyScan || s.IdleScan || s.RunScanAtStartup || s.TrayNotification)
        SetSchedule(true, true);
    if ((s.DailyScan || s.TrayNotification) && !WindowExists(kTrayCaption) &&
        platform::FileExists(Folders().Program + std::string(kTrayProgram)))
        StartCompanion(kTrayProgram);
    if ((s.NewAppNotifier || s.UninstallNotifier || s.StartupNotifier || s.NewToolbarNotifier) &&
        !WindowExists(kSchedulerCaption))
        StartCompanion(kSchedulerProgram);
}

void TMainFormCore::FirstShow() {
    if (appStart_ == 1) {
        OpenLink(kAfterInstallPage);
        platform::Sleep(500);
    }
}

bool TMainFormCore::StartUp() {
    Call(CoreHooks().reportUnfinishedInstallations);
    const std::string devicesIni = Folders().Work + std::string(kDevicesIni);
    if (platform::FileExists(devicesIni) && !TryOpenIniFile(g_devicesIni, devicesIni))
        XLog::Error("TForm1a.OnStartUp", "TryOpenIniFile fail", devicesIni, platform::GetLastError());
    if (!RegReadBool(kSettingsRoot, kSettingsKey, kValueInstallStat, false))
        Call(CoreHooks().sendInstallStatistics);
    if (ModeString() != "/START")
        return false;
    if (!PostToWindow(kSchedulerCaption, {}, kMsgSchedulerReload, kWParamStart))
        StartCompanion(kSchedulerProgram);
    return true;
}

TMainFormCore::TMessageAction TMainFormCore::OnMessage(uint32_t message, uint64_t wParam) const {
    if (message == kMsgStartUp)
        return TMessageAction::maStartUp;
    if (message == msgRestore && wParam == kWParamRestore)
        return TMessageAction::maRestore;
    if (message == msgUninstall && wParam == kWParamUninstall)
        return TMessageAction::maClose;
    return TMessageAction::maNone;
}

bool TMainFormCore::QueryEndSession() {
    const TCoreHooks& hooks = CoreHooks();
    if (hooks.installationInProgress && hooks.installationInProgress()) {
        XLog::Info("TForm1a.WMQueryEndSession", "Got restart message during installing");
        windowsShuttingDown_ = true;
        Call(hooks.forceInstallationFinish);
    }
    return true;
}

bool TMainFormCore::CloseQuery(const TAskYesNo& ask, bool confirmationVisible) {
    const TCoreHooks& hooks = CoreHooks();
    if (hooks.rebootNeeded && hooks.rebootNeeded() && !windowsShuttingDown_ && !confirmationVisible && ask) {
        const std::string question =
            GetText("Panel3", "RebootQuestion", "Would you like to reboot your PC now?");
        if (ask(question, GetText("Form3b", "Caption", "Confirmation")) == TDialogAnswer::daYes)
            RebootSystem();
    }
    if (RegReadBool(kSettingsRoot, kSettingsKey, kValueCloseTraysOnClose, false)) {
        PostToWindow(kTrayCaption, {}, kMsgTrayClose, kWParamTrayClose);
        PostToWindow(kSchedulerCaption, {}, kMsgSchedulerClose, kWParamSchedulerClose);
    }
    return true;
}

void TMainFormCore::Destroy() {
    XLog::Info("TForm1a.FormDestroy", "begin");
    const std::string setupFiles = Folders().Work + std::string(kSetupFilesTxt);
    if (platform::FileExists(setupFiles))
        XFile::SafeDeleteFile(setupFiles);
    g_scanIni.reset();
    g_devicesIni.reset();
    CoreDone();
}
