#include "core/CoreInit.h"

#include "base/Hash.h"
#include "base/Text.h"
#include "core/BuildTime.h"
#include "core/CrashReport.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/ProcessUtils.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Network.h"
#include "platform/Process.h"
#include "platform/Registry.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string g_firstArgument;
std::string g_modeString;
TCoreHooks g_hooks;
bool g_coreInitDone = false;
bool g_probeDone = false;

constexpr platform::HKey HKCU = platform::HKey::CurrentUser;
constexpr platform::HKey HKLM = platform::HKey::LocalMachine;

std::string Str(std::string_view s) {
    return std::string(s);
}

void Call(const std::function<void()>& fn) {
    if (fn)
        fn();
}

std::string NowText() {
    return DateTimeToStr(platform::Now());
}

std::optional<platform::WindowInfo> FindByCaption(std::string_view caption, std::string_view className = {}) {
    std::optional<std::string> cls;
    if (!className.empty())
        cls = Str(className);
    return platform::FindWindow(cls, Str(caption));
}

// Creates the mode's mutex and keeps it for the life of the process. False when it existed already.
std::unique_ptr<platform::NamedMutex> g_modeMutex;
bool TakeModeMutex(std::string_view name) {
    bool existed = false;
    auto mutex = platform::NamedMutex::Create(Str(name), existed);
    if (existed || !mutex)
        return false;
    g_modeMutex = std::move(mutex);
    return true;
}

std::string ServerSetting(std::string_view name, std::string_view def) {
    std::string value = RegReadString(HKCU, kServersKey, name);
    if (value.empty())
        value = RegReadString(HKLM, kServersKey, name);
    return value.empty() ? Str(def) : value;
}

void ToolSetUp() {
    // The PC tools' folder variables belong to the tool windows; their dialogs are made by the program.
    AssignFolders(false);
}

void RunInstall() {
    try {
        AssignFolders(false);
        UpdateHomePageLink();
        ProbeServerHosts();
    } catch (const std::exception& e) {
        XLog::Error("Start with /INSTALL", std::string("Common error: ") + e.what(), "",
                    platform::GetLastError());
    }
}

void RunCheckInstall() {
    AssignFolders(false);
    try {
        CoreInit(Str(kProductName), Folders().Work, Folders().Download, false);
    } catch (const std::exception& e) {
        XLog::Error("Start with /CHECKINSTALL", std::string("Common error: ") + e.what());
    }
    CoreDone();
}

void RunCollect() {
    SetLogNamesCollect(true);
    AssignFolders(false);
    CoreInit("", "", "", false);
    CoreDone();
}

void RunInteractive(int argc, char** argv, const TRunHooks& hooks) {
    g_modeString = base::AsciiUpper(base::Trim(argc > 1 ? argv[1] : ""));
    if (argc > 1 && std::string_view(argv[1]) == "/RESTART")
        WaitForPreviousInstance();
    if (!AcquireMainInstance())
        return;
    if (hooks.runInteractive)
        hooks.runInteractive();
}

} // namespace

// ---- Run modes ----------------------------------------------------------------------------------------

TRunMode RunModeOf(std::string_view arg) {
    if (arg == "/uninstall")
        return TRunMode::rmUninstall;
    if (arg == "/COLLECT")
        return TRunMode::rmCollect;
    if (arg == "/OPTIONS")
        return TRunMode::rmOptions;
    if (arg == "/STARTMAN")
        return TRunMode::rmStartMan;
    if (arg == "/UNINSTALLMAN")
        return TRunMode::rmUninstallMan;
    if (arg == "/CHECKINSTALL")
        return TRunMode::rmCheckInstall;
    if (arg == "/INSTALL")
        return TRunMode::rmInstall;
    return TRunMode::rmInteractive;
}

std::string_view RunModeMutex(TRunMode mode) {
    switch (mode) {
    case TRunMode::rmUninstall:
        return kMutexUninstall;
    case TRunMode::rmCollect:
        return kMutexCollect;
    case TRunMode::rmOptions:
        return kMutexOptions;
    case TRunMode::rmStartMan:
        return kMutexStartMan;
    case TRunMode::rmUninstallMan:
        return kMutexUninstallMan;
    case TRunMode::rmInteractive:
        return kMutexMain;
    case TRunMode::rmCheckInstall:
    case TRunMode::rmInstall:
        return {};
    }
    return {};
}

const std::string& FirstArgument() {
    return g_firstArgument;
}

const std::string& ModeString() {
    return g_modeString;
}

void SetFirstArgument(std::string_view argument) {
    g_firstArgument = Str(argument);
    g_modeString = base::AsciiUpper(base::Trim(argument));
}

int RunMain(int argc, char** argv, const TRunHooks& hooks) {
    try {
        g_firstArgument = argc > 1 ? argv[1] : "";
        InitVersions();
        LoadParams();
        ConfigureCrashReports(true);

        const TRunMode mode = RunModeOf(g_firstArgument);
        if (mode == TRunMode::rmInteractive) {
            RunInteractive(argc, argv, hooks);
            return 0;
        }
        // Fault mended: create-and-test in one step, so two runs started together never both work.
        std::string_view mutexName = RunModeMutex(mode);
        if (!mutexName.empty() && !TakeModeMutex(mutexName))
            return 0;
        switch (mode) {
        case TRunMode::rmUninstall:
            AssignFolders(false);
            SelfUninstall(hooks.askYesNo);
            break;
        case TRunMode::rmCollect:
            RunCollect();
            break;
        case TRunMode::rmOptions:
        case TRunMode::rmStartMan:
        case TRunMode::rmUninstallMan:
            ToolSetUp();
            if (hooks.runToolWindow)
                hooks.runToolWindow(mode);
            break;
        case TRunMode::rmCheckInstall:
            RunCheckInstall();
            break;
        case TRunMode::rmInstall:
            RunInstall();
            break;
        case TRunMode::rmInteractive:
            break;
        }
    } catch (const std::exception& e) {
        XLog::Error("RunMain", std::string("Common error: ") + e.what());
    }
    return 0;
}

void WaitForPreviousInstance() {
    for (int round = 0; round < 300; ++round) {
        if (!platform::NamedMutex::Exists(Str(kMutexMain)))
            return;
        platform::Sleep(10);
    }
}

bool AcquireMainInstance() {
    if (TakeModeMutex(kMutexMain))
        return true;
    const uint32_t restore = platform::RegisterWindowMessage(Str(kMsgRestore));
    const uint32_t start = platform::RegisterWindowMessage(Str(kMsgStart));
    if (auto window = FindByCaption(kMainCaption)) {
        platform::PostMessage(window->hwnd, restore, kWParamRestore, 0);
        platform::Sleep(500);
        if (g_modeString == "/START")
            platform::PostMessage(window->hwnd, start, kWParamStart, 0);
    }
    return false;
}

// ---- Hooks --------------------------------------------------------------------------------------------

void SetCoreHooks(TCoreHooks hooks) {
    g_hooks = std::move(hooks);
}

const TCoreHooks& CoreHooks() {
    return g_hooks;
}

// ---- CoreInit / CoreDone ------------------------------------------------------------------------------

std::string StartBanner() {
    return "-----PROGRAM STARTED " + Str(kBuildStamp) + " " + GetOSKey(true) + " -----";
}

std::string StopBanner() {
    return "-----PROGRAM STOPPED " + Str(kBuildStamp) + " " + std::to_string(OsCode()) + "_" +
           (IsWow64() ? "True" : "False") + " -----";
}

void CoreInit(const std::string& /*productName*/, const std::string& /*workFolder*/,
              const std::string& /*downloadFolder*/, bool /*flag*/) {
    InitParams();
    if (!Folders().Program.empty())
        platform::SetCurrentDirectory(Folders().Program);
    if (!Folders().Work.empty())
        StartLogger(Folders().Work);

    if (g_coreInitDone)
        return;
    g_coreInitDone = true;
    XLog::Info(StartBanner(), NowText());
    XLog::Info("Setup", GetSetupInfo());
    // Only a 32-bit process needs the 64-bit helper to install drivers on 64-bit Windows.
    if (platform::IsWow64Process() && g_firstArgument != "/COLLECT" &&
        !platform::FileExists(Folders().Program + "stub64.exe"))
        XLog::Error("Driver.CoreInit", "stub64.exe was not found", "", 0);
    XLog::SaveAllLogs(false);
    // Before anything installs again: the level a crashed installation raised must not stay.
    Call(g_hooks.restoreSetupLogLevel);
    Call(g_hooks.loadDeviceInterfaces);
    XSettings::GetDebugPrivilege();
    Call(g_hooks.checkInstallationAfterReboot);
    Call(g_hooks.checkUploadToInstallStat);
}

void ResetCoreInitForTesting() {
    g_coreInitDone = false;
    g_probeDone = false;
}

void CoreDone() {
    XLog::Info(StopBanner(), NowText());
    SetLoggerStopFlag(true);
    XLog::SaveAllLogs(true);
}

// ---- Setup info, home page link, server hosts ---------------------------------------------------------

std::string GetSetupInfo() {
    try {
        const std::string productId = RegReadString(HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                    "ProductId", platform::KEY_WOW64_64KEY);
        const std::string valueName = GetMd5OfText(productId);
        const std::string cached = RegReadString(HKCU, kSettingsKey, valueName);
        if (!cached.empty() && g_firstArgument != "/INSTALL")
            return cached;
        const std::string setupName = RegReadString(HKCU, kSettingsKey, kValueSetupName);
        if (setupName.empty() || !platform::FileExists(setupName))
            return "notfound:" + setupName;
        std::string signer = g_hooks.readSetupSigner ? g_hooks.readSetupSigner(setupName) : std::string();
        if (signer.empty())
            signer = "nothing";
        if (!RegWriteString(HKCU, kSettingsKey, valueName, signer))
            return "notfound";
        return signer;
    } catch (const std::exception& e) {
        XLog::Error("GetSetupInfo", std::string("Common error: ") + e.what());
        return "notfound";
    }
}

void UpdateHomePageLink() {
    try {
        const std::string path = Folders().Program + Str(kHomePageLink);
        if (!platform::FileExists(path))
            return;
        std::string bytes;
        if (!TryLoadMemoryStream(bytes, path))
            return;
        if (base::SplitLines(bytes).size() > 2)
            return;
        if (!bytes.empty() && bytes.back() != '\n')
            bytes += "\r\n";
        bytes += "IconIndex=0\r\nIconFile=" + base::Utf8ToAnsi(platform::GetModuleFileName()) + "\r\n";
        // Fault mended: the old link stays whole until the new one is complete (temporary file, then an
        // atomic replace), instead of being deleted first.
        const std::string temp = path + ".tmp";
        if (!platform::WriteFileBytes(temp, bytes)) {
            XLog::Error("UpdateHomePageLink", "Common error: cannot write " + temp, path,
                        platform::GetLastError());
            return;
        }
        if (!platform::MoveFileReplace(temp, path)) {
            const uint32_t error = platform::GetLastError();
            platform::DeleteFile(temp);
            XLog::Error("UpdateHomePageLink", "Common error: cannot replace the file", path, error);
        }
    } catch (const std::exception& e) {
        XLog::Error("UpdateHomePageLink", std::string("Common error: ") + e.what());
    }
}

void ProbeServerHosts() {
    if (g_probeDone)
        return;
    g_probeDone = true;
    for (int i = 1; i <= 2; ++i) {
        const std::string n = std::to_string(i);
        const std::string host = ServerSetting("PingHost" + n, kDefaultPingHost);
        const std::string expected = ServerSetting("PingAddress" + n, kDefaultPingAddress);
        std::string reply;
        platform::PingHost(host, 1000, reply);
        if (reply != expected)
            XLog::Info("TCollectingThread.Execute",
                       (i == 1 ? "PingHost 1 fail: " : "PingHost 2 fail:") + reply);
    }
}

// ---- Build dates --------------------------------------------------------------------------------------

base::TDateTime GetBuildDate() {
    int d = 0, m = 0, y = 0, hh = 0, mm = 0;
    if (std::sscanf(Str(kBuildStamp).c_str(), "%d-%d-%d %d-%d", &d, &m, &y, &hh, &mm) != 5 ||
        !base::IsValidDate(y, m, d))
        return 0;
    return base::EncodeDate(y, m, d) + base::EncodeTime(hh, mm, 0, 0);
}

base::TDateTime GetBuildTimeUtc() {
    int y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
    if (std::sscanf(VandrelBuildTime(), "%d-%d-%d %d:%d:%d", &y, &m, &d, &hh, &mm, &ss) != 6 ||
        !base::IsValidDate(y, m, d))
        return 0;
    return base::EncodeDate(y, m, d) + base::EncodeTime(hh, mm, ss, 0);
}

// ---- Uninstall ----------------------------------------------------------------------------------------

bool IsFolderEmpty(const std::string& path) {
    return platform::FindFiles(platform::IncludeTrailingBackslash(path) + "*").empty();
}

bool DeleteFolderTree(const std::string& path) {
    const std::string dir = platform::ExcludeTrailingBackslash(path);
    // Fault mended: a link or junction is removed as itself; what it points to is not ours to delete.
    if (platform::IsSymbolicLink(dir))
        return platform::RemoveDirectory(dir) || platform::DeleteFile(dir);
    for (const platform::FindData& entry : platform::FindFiles(dir + "\\*")) {
        const std::string full = dir + "\\" + entry.name;
        if (platform::IsSymbolicLink(full)) {
            if (!platform::RemoveDirectory(full))
                platform::DeleteFile(full);
        } else if (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
            DeleteFolderTree(full);
        } else {
            platform::SetFileAttributes(full, platform::FILE_ATTRIBUTE_ARCHIVE);
            platform::DeleteFile(full);
        }
    }
    return platform::RemoveDirectory(dir) || !platform::DirectoryExists(dir);
}

bool PostToWindow(std::string_view caption, std::string_view className, std::string_view message,
                  uint64_t wParam) {
    auto window = FindByCaption(caption, className);
    if (!window)
        return false;
    return platform::PostMessage(window->hwnd, platform::RegisterWindowMessage(Str(message)), wParam, 0);
}

bool StartHidden(const std::string& program, const std::string& parameters, uint32_t waitMs) {
    platform::StartInfo info;
    info.commandLine = base::QuoteArgument(program) + parameters;
    info.hidden = true;
    platform::Process process;
    if (!platform::Process::Start(info, process)) {
        XLog::Error("StartHidden", "CreateProcess fail", info.commandLine, platform::GetLastError());
        return false;
    }
    if (waitMs == 0)
        return true;
    if (process.Wait(waitMs) != platform::WAIT_OBJECT_0) {
        XLog::Error("StartHidden", "Wait timeout", info.commandLine);
        return false;
    }
    XLog::Info(program + " exit code " + std::to_string(process.ExitCode()), parameters);
    return true;
}

void SelfUninstall(const TAskYesNo& ask) {
    try {
        Call(g_hooks.reportUnfinishedInstallations);
        if (!RegKeyExists(HKCU, kSettingsKey))
            return;
        RegDeleteValue(HKCU, kRunKey, kProductName);
        SetSchedule(false, true);
        SetSchedule(false, false);

        if (auto tray = FindByCaption(kTrayCaption, kTrayClass)) {
            platform::PostMessage(tray->hwnd, platform::RegisterWindowMessage(Str(kMsgTrayClose)),
                                  kWParamTrayClose, 0);
            for (int waited = 0; waited < 5000 && platform::IsWindow(tray->hwnd); waited += 100)
                platform::Sleep(100);
        }
        if (PostToWindow(kMainCaption, {}, kMsgUninstall, kWParamUninstall))
            platform::Sleep(500);

        platform::RegKey::DeleteTree(HKCU, kSettingsKey);

        const std::string work = Folders().Work;
        if (!work.empty()) {
            if (platform::NamedMutex::Exists(Str(kMutexCollect))) {
                // A collect run still writes there: leave it a marker instead of pulling the folder away.
                platform::File marker;
                platform::File::Open(work + Str(kUninstalledMarker), platform::GENERIC_WRITE,
                                     platform::FILE_SHARE_READ, platform::OPEN_ALWAYS, marker);
            } else {
                DeleteFolderTree(work);
            }
        }

        const std::string backup = Folders().Backup;
        if (backup.find(kProductName) != std::string::npos && platform::DirectoryExists(backup)) {
            if (IsFolderEmpty(backup)) {
                DeleteFolderTree(backup);
            } else {
                // Fault mended: only an explicit Yes deletes backups; a dialog that failed or was closed
                // keeps them.
                TDialogAnswer answer =
                    ask ? ask("Are you sure you wish to delete all backups?", "Confirmation")
                        : TDialogAnswer::daFailed;
                if (answer == TDialogAnswer::daYes)
                    DeleteFolderTree(backup);
            }
        }
    } catch (const std::exception& e) {
        XLog::Error("SelfUninstall", std::string("Common error: ") + e.what());
    }
}

// ---- Log-on tasks -------------------------------------------------------------------------------------

// A later uninstall must find the task as this run left it, so each schtasks run is waited for.
constexpr uint32_t kSchtasksWaitMs = 15000;

void SetSchedule(bool enable, bool forTray) {
    if (enable && RegReadBool(HKCU, kSettingsKey, kValueCloseTraysOnClose, false))
        return;
    const std::string taskName = Str(forTray ? kTaskTray : kTaskScheduler);
    const std::string program = Folders().Program + Str(forTray ? kTrayProgram : kSchedulerProgram);
    const bool runKey = OsMajor() == 5; // Windows XP/2003 have no log-on tasks with privileges

    if (runKey) {
        RegDeleteValue(HKCU, kRunKey, kOldTaskMonitoring);
        RegDeleteValue(HKCU, kRunKey, kProductName);
    } else {
        StartHidden("Schtasks", " /Delete /TN \"" + Str(kOldTaskSchedule) + "\" /F", kSchtasksWaitMs);
        StartHidden("Schtasks", " /Delete /TN \"" + Str(kOldTaskMonitoring) + "\" /F", kSchtasksWaitMs);
    }

    if (enable) {
        if (runKey) {
            if (!RegValueExists(HKCU, kRunKey, taskName) && !RegWriteString(HKCU, kRunKey, taskName, program))
                XLog::Error("SetSchedule", "Common error: cannot write the Run value", taskName,
                            platform::GetLastError());
        } else {
            StartHidden("Schtasks",
                        " /Create /TN \"" + taskName + "\" /TR \"\\\"" + program +
                            "\\\"\" /SC ONLOGON /RL HIGHEST /F",
                        kSchtasksWaitMs);
        }
    } else {
        if (runKey) {
            if (RegValueExists(HKCU, kRunKey, taskName) && !RegDeleteValue(HKCU, kRunKey, taskName))
                XLog::Error("SetSchedule", "Common error 2: cannot delete the Run value", taskName,
                            platform::GetLastError());
        } else {
            StartHidden("Schtasks", " /Delete /TN \"" + taskName + "\" /F", kSchtasksWaitMs);
        }
    }
}
