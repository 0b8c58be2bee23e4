// Start-up and run modes: the switch table, single instance and hand-over, CoreInit/CoreDone, the
// installer and uninstaller runs, log-on tasks, crash reports and the main window's process steps.

#include "base/Hash.h"
#include "core/Archive.h"
#include "core/CoreInit.h"
#include "core/CrashReport.h"
#include "core/Logger.h"
#include "core/MainFormCore.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Network.h"
#include "platform/Process.h"
#include "platform/sim/Host.h"
#include "tests/core/CoreTestHelper.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::HKey;

constexpr const char* kTaskTree =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tree\\";

// A machine whose program folder is a private temporary folder (not the shared build folder), holding
// only what a test puts there plus vandrel-machine for the machine's schtasks. The test process plays
// the 32-bit main program.
class ProgramMachine {
public:
    explicit ProgramMachine(const std::string& profile = "demo") {
        platform::SetCurrentProcessBitnessForTesting(32);
        machine_ = std::make_unique<testsupport::TempMachine>(profile);
        InitVersions();
        AssignFolders(false);
    }
    ~ProgramMachine() { machine_.reset(); }
    std::string HostProgramFile(const std::string& name) const { return programFolder_.File(name); }

private:
    testsupport::ProgramFolder programFolder_;
    std::unique_ptr<testsupport::TempMachine> machine_;
};

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    return testsupport::WaitFor(done, timeoutMs);
}

bool TaskExists(const std::string& name) {
    return RegKeyExists(HKey::LocalMachine, kTaskTree + name, platform::KEY_WOW64_64KEY);
}

// schtasks writes the task's key before its values; RunLevel comes last.
bool TaskComplete(const std::string& name) {
    return RegValueExists(HKey::LocalMachine, kTaskTree + name, "RunLevel", platform::KEY_WOW64_64KEY);
}

// Registered message names and wParams a test window received, in order.
std::vector<std::pair<uint32_t, uint64_t>> Received(platform::Window& window, size_t atLeast) {
    std::vector<std::pair<uint32_t, uint64_t>> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < atLeast && std::chrono::steady_clock::now() < deadline) {
        window.WaitForMessages(200);
        for (const auto& m : window.TakeMessages())
            got.emplace_back(m.message, m.wParam);
    }
    return got;
}

uint32_t Msg(std::string_view name) {
    return platform::RegisterWindowMessage(std::string(name));
}

void WriteFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(platform::ForceDirectories(platform::ExtractFilePath(path)));
    ASSERT_TRUE(platform::WriteFileBytes(path, text));
}

bool AnyLineContains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

class FakeOs : public OsVersionSource {
public:
    platform::OsVersion version;
    platform::OsVersion RuntimeVersion() override { return version; }
    platform::OsVersion KernelVersion() override { return version; }
    bool IsWow64Process() override { return false; }
};

// ---- The switch table ----

TEST(RunModes, FirstArgumentIsComparedExactly) {
    const struct {
        const char* arg;
        TRunMode mode;
        const char* mutex;
    } cases[] = {
        {"/uninstall", TRunMode::rmUninstall, "VNDriverUninstall"},
        {"/COLLECT", TRunMode::rmCollect, "VNDriverCollect"},
        {"/OPTIONS", TRunMode::rmOptions, "VNDriverProOptions"},
        {"/STARTMAN", TRunMode::rmStartMan, "VNDriverProStartup"},
        {"/UNINSTALLMAN", TRunMode::rmUninstallMan, "VNDriverProUninstall"},
        {"/CHECKINSTALL", TRunMode::rmCheckInstall, ""},
        {"/INSTALL", TRunMode::rmInstall, ""},
        // Everything else is the interactive run.
        {"/install", TRunMode::rmInteractive, "Vandrel"},
        {"/UNINSTALL", TRunMode::rmInteractive, "Vandrel"},
        {" /COLLECT", TRunMode::rmInteractive, "Vandrel"},
        {"/START", TRunMode::rmInteractive, "Vandrel"},
        {"", TRunMode::rmInteractive, "Vandrel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(RunModeOf(c.arg), c.mode);
        EXPECT_EQ(RunModeMutex(c.mode), c.mutex);
    }
}

TEST(RunModes, AModeWhoseMutexExistsDoesNothing) {
    ProgramMachine m;
    int toolRuns = 0;
    TRunHooks hooks;
    hooks.runToolWindow = [&](TRunMode) { ++toolRuns; };
    char prog[] = "Vandrel.exe", options[] = "/OPTIONS";
    char* argv[] = {prog, options, nullptr};
    {
        bool existed = false;
        auto held = platform::NamedMutex::Create("VNDriverProOptions", existed);
        EXPECT_EQ(RunMain(2, argv, hooks), 0);
        EXPECT_EQ(toolRuns, 0);
    }
    EXPECT_EQ(RunMain(2, argv, hooks), 0);
    EXPECT_EQ(toolRuns, 1);
    // The run keeps its mutex to the end of the process.
    EXPECT_TRUE(platform::NamedMutex::Exists("VNDriverProOptions"));
}

TEST(RunModes, CollectWritesBothBannersIntoTheCollectLog) {
    ProgramMachine m;
    char prog[] = "Vandrel.exe", collect[] = "/COLLECT";
    char* argv[] = {prog, collect, nullptr};
    EXPECT_EQ(RunMain(2, argv, {}), 0);
    const std::string log = Folders().Work + "program_c.log";
    ASSERT_TRUE(platform::FileExists(log));
    auto lines = coretest::ReadLines(log);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines.front().find(" : -----PROGRAM STARTED 24-06-2019 13-30 105_64 ----- PARAMS: "),
              std::string::npos)
        << lines.front();
    EXPECT_NE(lines.back().find(" : -----PROGRAM STOPPED 24-06-2019 13-30 10_True ----- PARAMS: "),
              std::string::npos)
        << lines.back();
    // The collect run does not miss stub64.
    EXPECT_FALSE(AnyLineContains(lines, "stub64.exe was not found"));
}

// ---- Single instance and hand-over ----

TEST(MainInstance, SecondStartHandsOverToTheRunningWindow) {
    ProgramMachine m;
    platform::ScopedFakeClock clock;
    bool existed = false;
    auto running = platform::NamedMutex::Create("Vandrel", existed);
    auto window = platform::Window::Create("Vandrel", "TForm1a", true);
    ASSERT_TRUE(window);
    const struct {
        const char* arg;
        bool start;
    } cases[] = {{"", false}, {"/START", true}, {" /start ", true}, {"/RESTART", false}, {"/STARTX", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        SetFirstArgument(c.arg);
        EXPECT_FALSE(AcquireMainInstance());
        auto got = Received(*window, c.start ? 2 : 1);
        std::vector<std::pair<uint32_t, uint64_t>> want = {{Msg("VNRestore"), 1026}};
        if (c.start)
            want.emplace_back(Msg("VNStart"), 1030);
        EXPECT_EQ(got, want);
    }
}

TEST(MainInstance, FirstStartTakesTheMutexAtomically) {
    ProgramMachine m;
    SetFirstArgument("");
    EXPECT_TRUE(AcquireMainInstance());
    EXPECT_TRUE(platform::NamedMutex::Exists("Vandrel"));
    // A second attempt in the same process now sees the mutex and is lost (no window to hand over to).
    EXPECT_FALSE(AcquireMainInstance());
}

TEST(MainInstance, RestartWaitsAboutThreeSecondsForThePreviousCopy) {
    ProgramMachine m;
    platform::ScopedFakeClock clock;
    WaitForPreviousInstance();
    EXPECT_EQ(clock.clock().TotalSlept(), 0u);
    bool existed = false;
    auto previous = platform::NamedMutex::Create("Vandrel", existed);
    WaitForPreviousInstance();
    EXPECT_EQ(clock.clock().TotalSlept(), 3000u);
}

// ---- CoreInit / CoreDone ----

TEST(CoreInitDone, BannersOnceAndNoLoggerAfterDone) {
    ProgramMachine m;
    SetFirstArgument("/CHECKINSTALL");
    int reboots = 0, uploads = 0, devices = 0;
    std::vector<std::string> order;
    TCoreHooks hooks;
    hooks.checkInstallationAfterReboot = [&] {
        ++reboots;
        order.push_back("reboot check");
    };
    hooks.checkUploadToInstallStat = [&] { ++uploads; };
    hooks.loadDeviceInterfaces = [&] { ++devices; };
    // A setup log level left raised by a crashed installation goes back before anything else installs.
    hooks.restoreSetupLogLevel = [&] { order.push_back("log level"); };
    SetCoreHooks(hooks);

    CoreInit("Vandrel", Folders().Work, Folders().Download, false);
    CoreInit("Vandrel", Folders().Work, Folders().Download, false);
    EXPECT_EQ(platform::GetCurrentDirectory() + "\\", Folders().Program);
    EXPECT_EQ(reboots, 1);
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(devices, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"log level", "reboot check"}));
    const std::string logName = XLog::GetLogName();
    CoreDone();
    EXPECT_FALSE(IsLoggerRunning());
    CoreInit("Vandrel", Folders().Work, Folders().Download, false);
    EXPECT_FALSE(IsLoggerRunning());

    auto lines = coretest::ReadLines(logName);
    int starts = 0, stops = 0;
    for (const auto& l : lines) {
        starts += l.find("-----PROGRAM STARTED 24-06-2019 13-30 105_64 -----") != std::string::npos;
        stops += l.find("-----PROGRAM STOPPED 24-06-2019 13-30 10_True -----") != std::string::npos;
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(AnyLineContains(lines, " : Setup PARAMS: notfound:"));
    // 64-bit Windows without the helper next to the program.
    auto errors = coretest::ReadLines(Folders().Work + "program_error.log");
    EXPECT_TRUE(AnyLineContains(errors, "Driver.CoreInit MESS: stub64.exe was not found"));
}

// ---- GetSetupInfo ----

TEST(SetupInfo, SignerIsReadOnceAndCachedPerWindowsInstallation) {
    ProgramMachine m;
    const std::string productId =
        RegReadString(HKey::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductId",
                      platform::KEY_WOW64_64KEY);
    ASSERT_FALSE(productId.empty());
    const std::string cacheName = base::Md5Hex(productId);
    std::string signer = "Vandrel Software Ltd";
    int reads = 0;
    TCoreHooks hooks;
    hooks.readSetupSigner = [&](const std::string&) {
        ++reads;
        return signer;
    };
    SetCoreHooks(hooks);
    SetFirstArgument("");

    EXPECT_EQ(GetSetupInfo(), "notfound:");
    const std::string setup = "C:\\Users\\User\\Downloads\\vandrel_setup.exe";
    RegWriteString(kSettingsRoot, kSettingsKey, kValueSetupName, setup);
    EXPECT_EQ(GetSetupInfo(), "notfound:" + setup);
    EXPECT_EQ(reads, 0);

    WriteFile(setup, "MZ");
    EXPECT_EQ(GetSetupInfo(), "Vandrel Software Ltd");
    EXPECT_EQ(RegReadString(kSettingsRoot, kSettingsKey, cacheName), "Vandrel Software Ltd");
    signer = "";
    EXPECT_EQ(GetSetupInfo(), "Vandrel Software Ltd"); // cached
    EXPECT_EQ(reads, 1);
    SetFirstArgument("/INSTALL"); // the installer run reads it again
    EXPECT_EQ(GetSetupInfo(), "nothing");
    EXPECT_EQ(reads, 2);
}

// ---- UpdateHomePageLink ----

TEST(HomePageLink, AtMostTwoLinesGainTheIcon) {
    ProgramMachine m;
    const std::string link = Folders().Program + "HomePage.url";
    const std::string icon = "IconIndex=0\r\nIconFile=" + platform::GetModuleFileName() + "\r\n";
    const struct {
        std::string before, after;
    } cases[] = {
        {"[InternetShortcut]\r\nURL=https://www.vandrel.example/\r\n",
         "[InternetShortcut]\r\nURL=https://www.vandrel.example/\r\n" + icon},
        {"[InternetShortcut]\r\nURL=https://www.vandrel.example/", // no final line break
         "[InternetShortcut]\r\nURL=https://www.vandrel.example/\r\n" + icon},
        {"[InternetShortcut]\r\n", "[InternetShortcut]\r\n" + icon},
        {"[InternetShortcut]\r\nURL=https://www.vandrel.example/\r\nIconIndex=0\r\n",
         "[InternetShortcut]\r\nURL=https://www.vandrel.example/\r\nIconIndex=0\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        WriteFile(link, c.before);
        UpdateHomePageLink();
        EXPECT_EQ(coretest::ReadBytes(link), c.after);
        EXPECT_EQ(platform::FindFiles(Folders().Program + "HomePage.url*").size(), 1u);
    }
    platform::DeleteFile(link);
    UpdateHomePageLink(); // a missing link stays missing
    EXPECT_FALSE(platform::FileExists(link));
}

// ---- Recursive deletion ----

TEST(FolderTree, DeletesEverythingButNeverFollowsLinks) {
    ProgramMachine m;
    const std::string outside = "C:\\ProgramData\\Keep\\";
    WriteFile(outside + "precious.txt", "keep me");
    const std::string dir = "C:\\ProgramData\\Doomed\\";
    WriteFile(dir + "a.txt", "a");
    WriteFile(dir + "sub\\deeper\\b.txt", "b");
    WriteFile(dir + "ro.txt", "read-only");
    platform::SetFileAttributes(dir + "ro.txt", platform::FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(platform::CreateSymbolicLink(dir + "sub\\link", outside, true));
    ASSERT_TRUE(platform::CreateSymbolicLink(dir + "filelink.txt", outside + "precious.txt", false));

    EXPECT_FALSE(IsFolderEmpty(dir));
    EXPECT_TRUE(DeleteFolderTree(dir));
    EXPECT_FALSE(platform::DirectoryExists(dir));
    EXPECT_EQ(coretest::ReadBytes(outside + "precious.txt"), "keep me");

    // The folder itself being a link: only the link goes.
    ASSERT_TRUE(platform::CreateSymbolicLink("C:\\ProgramData\\Alias", outside, true));
    EXPECT_TRUE(DeleteFolderTree("C:\\ProgramData\\Alias\\"));
    EXPECT_FALSE(platform::IsSymbolicLink("C:\\ProgramData\\Alias"));
    EXPECT_EQ(coretest::ReadBytes(outside + "precious.txt"), "keep me");
}

// ---- SelfUninstall ----

class Uninstall : public ::testing::Test {
protected:
    void SetUp() override {
        RegWriteInteger(kSettingsRoot, kSettingsKey, kValueAppStart, 3);
        RegWriteString(HKey::CurrentUser, kRunKey, "Vandrel", "C:\\old\\Vandrel.exe");
        WriteFile(Folders().Work + "Scan.ini", "[Settings]\r\n");
    }
    ProgramMachine m;
    platform::ScopedFakeClock clock; // the 5 s tray wait and the pauses pass at once
};

TEST_F(Uninstall, WithoutSettingsKeyNothingIsTouched) {
    platform::RegKey::DeleteTree(kSettingsRoot, kSettingsKey);
    SelfUninstall();
    EXPECT_TRUE(platform::FileExists(Folders().Work + "Scan.ini"));
    EXPECT_TRUE(RegValueExists(HKey::CurrentUser, kRunKey, "Vandrel"));
}

TEST_F(Uninstall, RemovesSettingsRunValueTasksAndWorkFolderAndTellsTheWindows) {
    SetSchedule(true, true);
    SetSchedule(true, false);
    ASSERT_TRUE(WaitFor(
        [] { return TaskExists(std::string(kTaskTray)) && TaskExists(std::string(kTaskScheduler)); }));
    auto tray = platform::Window::Create("VNTray", "TForm1", false);
    auto main = platform::Window::Create("Vandrel", "TForm1a", true);

    SelfUninstall();

    EXPECT_FALSE(RegKeyExists(kSettingsRoot, kSettingsKey));
    EXPECT_FALSE(RegValueExists(HKey::CurrentUser, kRunKey, "Vandrel"));
    EXPECT_FALSE(platform::DirectoryExists(Folders().Work));
    EXPECT_EQ(Received(*tray, 1), (std::vector<std::pair<uint32_t, uint64_t>>{{Msg("VNTrayC"), 1029}}));
    EXPECT_EQ(Received(*main, 1), (std::vector<std::pair<uint32_t, uint64_t>>{{Msg("VNUninstall"), 1027}}));
    EXPECT_GE(clock.clock().TotalSlept(), 5000u); // the tray window never went away
    EXPECT_TRUE(WaitFor(
        [] { return !TaskExists(std::string(kTaskTray)) && !TaskExists(std::string(kTaskScheduler)); }));
}

TEST_F(Uninstall, ActiveCollectRunKeepsTheWorkFolderWithAMarker) {
    bool existed = false;
    auto collect = platform::NamedMutex::Create("VNDriverCollect", existed);
    SelfUninstall();
    EXPECT_FALSE(RegKeyExists(kSettingsRoot, kSettingsKey));
    EXPECT_TRUE(platform::FileExists(Folders().Work + "Scan.ini"));
    EXPECT_TRUE(platform::FileExists(Folders().Work + "uninstalled"));
    EXPECT_EQ(platform::GetFileSize(Folders().Work + "uninstalled"), 0);
}

TEST_F(Uninstall, BackupsGoOnlyOnAnExplicitYes) {
    const struct {
        const char* name;
        bool hasBackup;
        std::optional<TDialogAnswer> answer; // nullopt: no dialog hook at all
        bool asked, deleted;
    } cases[] = {
        {"empty folder", false, TDialogAnswer::daNo, false, true},
        {"yes", true, TDialogAnswer::daYes, true, true},
        {"no", true, TDialogAnswer::daNo, true, false},
        {"dialog failed", true, TDialogAnswer::daFailed, true, false},
        {"no dialog", true, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegWriteInteger(kSettingsRoot, kSettingsKey, kValueAppStart, 3);
        const std::string backup = Folders().Backup;
        ASSERT_NE(backup.find("Vandrel"), std::string::npos);
        ASSERT_TRUE(platform::ForceDirectories(backup));
        if (c.hasBackup)
            WriteFile(backup + "2026-12-01\\params.ini", "[Backup]\r\n");
        bool asked = false;
        TAskYesNo ask;
        if (c.answer)
            ask = [&](const std::string& text, const std::string& caption) {
                asked = true;
                EXPECT_EQ(text, "Are you sure you wish to delete all backups?");
                EXPECT_EQ(caption, "Confirmation");
                return *c.answer;
            };
        SelfUninstall(ask);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(!platform::DirectoryExists(backup), c.deleted);
        DeleteFolderTree(backup);
    }
}

// ---- Log-on tasks ----

TEST(Schedule, TasksThroughSchtasksFromVista) {
    ProgramMachine m;
    for (const char* old : {"Vandrel Schedule", "Vandrel Monitoring"}) {
        platform::StartInfo info;
        info.commandLine = std::string("schtasks /Create /TN \"") + old + "\" /TR x.exe /SC ONLOGON /F";
        info.hidden = true;
        platform::Process process;
        ASSERT_TRUE(platform::Process::Start(info, process));
        EXPECT_EQ(process.Wait(10000), platform::WAIT_OBJECT_0);
        EXPECT_EQ(process.ExitCode(), 0u);
    }
    ASSERT_TRUE(
        WaitFor([] { return TaskComplete("Vandrel Schedule") && TaskComplete("Vandrel Monitoring"); }));
    StartLogger(Folders().Work);

    // Each schtasks run has ended when SetSchedule returns: an uninstall right after finds the task.
    SetSchedule(true, true);
    const std::string task = std::string(kTaskTray);
    ASSERT_TRUE(TaskComplete(task));
    const std::string key = kTaskTree + task;
    EXPECT_EQ(RegReadString(HKey::LocalMachine, key, "Command", platform::KEY_WOW64_64KEY),
              "\"" + Folders().Program + "VNTray.exe\"");
    EXPECT_EQ(RegReadString(HKey::LocalMachine, key, "Trigger", platform::KEY_WOW64_64KEY), "ONLOGON");
    EXPECT_EQ(RegReadString(HKey::LocalMachine, key, "RunLevel", platform::KEY_WOW64_64KEY), "HIGHEST");
    EXPECT_FALSE(TaskExists("Vandrel Schedule") || TaskExists("Vandrel Monitoring"));

    SetSchedule(false, true);
    EXPECT_FALSE(TaskExists(task));
    // The old tasks are gone by now, so their deletes fail the second time; the codes are logged.
    const auto lines = XLog::GetNonTrackLogs();
    EXPECT_TRUE(AnyLineContains(lines, "Schtasks exit code 0 PARAMS:  /Create /TN \"" + task + "\""));
    EXPECT_TRUE(AnyLineContains(lines, "Schtasks exit code 0 PARAMS:  /Delete /TN \"" + task + "\" /F"));
    EXPECT_TRUE(AnyLineContains(lines, "Schtasks exit code 1 PARAMS:  /Delete /TN \"Vandrel Schedule\" /F"));

    // CloseTraysOnClose keeps the program from registering anything.
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueCloseTraysOnClose, true);
    SetSchedule(true, false);
    EXPECT_FALSE(TaskExists(std::string(kTaskScheduler)));
    XLog::SaveAllLogs(true);
}

TEST(Schedule, RunKeyOnWindowsXp) {
    ProgramMachine m;
    FakeOs xp;
    xp.version = {5, 1, 2600};
    SetOsVersionSourceForTesting(&xp);
    InitVersions();
    RegWriteString(HKey::CurrentUser, kRunKey, "Vandrel Monitoring", "old");
    RegWriteString(HKey::CurrentUser, kRunKey, "Vandrel", "old");
    RegWriteString(HKey::CurrentUser, kRunKey, std::string(kTaskScheduler), "kept as it is");

    SetSchedule(true, true);
    SetSchedule(true, false);
    EXPECT_FALSE(RegValueExists(HKey::CurrentUser, kRunKey, "Vandrel Monitoring"));
    EXPECT_FALSE(RegValueExists(HKey::CurrentUser, kRunKey, "Vandrel"));
    EXPECT_EQ(RegReadString(HKey::CurrentUser, kRunKey, kTaskTray), Folders().Program + "VNTray.exe");
    EXPECT_EQ(RegReadString(HKey::CurrentUser, kRunKey, kTaskScheduler), "kept as it is");

    SetSchedule(false, true);
    EXPECT_FALSE(RegValueExists(HKey::CurrentUser, kRunKey, kTaskTray));
    SetOsVersionSourceForTesting(nullptr);
}

// ---- Server hosts ----

TEST(ServerHosts, UnexpectedReplyIsLoggedOncePerProcess) {
    ProgramMachine m;
    std::string reply;
    ASSERT_TRUE(platform::PingHost("localhost", 1000, reply));
    EXPECT_EQ(reply, "127.0.0.1");
    EXPECT_FALSE(platform::PingHost("", 1000, reply));

    RegWriteString(HKey::CurrentUser, kServersKey, "PingAddress1", "10.9.8.7");
    StartLogger(Folders().Work);
    ProbeServerHosts();
    ProbeServerHosts();
    auto lines = XLog::GetNonTrackLogs();
    int fails = 0;
    for (const auto& l : lines)
        fails += l.find("TCollectingThread.Execute PARAMS: PingHost 1 fail: 127.0.0.1") != std::string::npos;
    EXPECT_EQ(fails, 1);
    EXPECT_FALSE(AnyLineContains(lines, "PingHost 2 fail"));
    XLog::SaveAllLogs(true);
}

// ---- Crash reports ----

TEST(CrashReports, TwentyDaysCountFromThisBuild) {
    EXPECT_EQ(GetBuildDate(), base::EncodeDate(2019, 6, 24) + base::EncodeTime(13, 30, 0, 0));
    ASSERT_GT(GetBuildTimeUtc(), base::EncodeDate(2024, 1, 1));
    {
        platform::ScopedFakeClock young(GetBuildTimeUtc() + 19.5);
        ConfigureCrashReports(true);
        EXPECT_FALSE(CrashReportSettings().paused);
        EXPECT_TRUE(CrashReportSettings().handlersInstalled);
        EXPECT_EQ(CrashReportSettings().mailSubject, "Vandrel Pro V4 ATSTARTUP 24-06-2019 13-30");
        EXPECT_FALSE(CrashReportSettings().autoSend);
        EXPECT_TRUE(CrashReportSettings().showSendButton && CrashReportSettings().showShowButton);
    }
    {
        platform::ScopedFakeClock old(GetBuildTimeUtc() + 20.5);
        ConfigureCrashReports(true);
        EXPECT_TRUE(CrashReportSettings().paused);
        EXPECT_FALSE(CrashReportSettings().handlersInstalled);
        EXPECT_TRUE(CrashReportSettings().mailSubject.empty());
    }
}

// The stamp comes from the build, not from the last configure: no shipped source is newer than it.
TEST(CrashReports, BuildStampIsNotOlderThanTheShippedSources) {
    const base::TDateTime stamp = GetBuildTimeUtc();
    ASSERT_GT(stamp, base::EncodeDate(2024, 1, 1));
    time_t newest = 0;
    std::string newestName;
    for (const char* dir : {"base", "platform", "core", "driverinfo", "scan", "ui", "app", "cli"})
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(VANDREL_SOURCE_DIR) / dir)) {
            struct stat st {};
            if (entry.is_regular_file() &&
                (entry.path().extension() == ".cpp" || entry.path().extension() == ".h") &&
                ::stat(entry.path().c_str(), &st) == 0 && st.st_mtime > newest) {
                newest = st.st_mtime;
                newestName = entry.path().string();
            }
        }
    const base::TDateTime newestUtc = 25569.0 + static_cast<double>(newest) / 86400.0;
    // Two seconds for the stamp's whole seconds and the file system's time granularity.
    EXPECT_GE(stamp + 2.0 / 86400.0, newestUtc) << newestName << " changed after the build stamp";
}

// Each fault ends the helper promptly; the handler leaves only its record, and the next start packs it.
TEST(CrashReports, FatalFaultEndsTheProcessAndTheNextStartPacksTheReport) {
    ProgramMachine m;
    WriteFile(Folders().Work + "Devices.ini", "[Devices]\r\n");
    const std::string record = Folders().Work + "report-fatal.txt";
    const std::string report = Folders().Work + "report-fatal.zip";
    fs::create_symlink(testsupport::BinPath("core_crash_helper"), m.HostProgramFile("core_crash_helper"));
    const std::string helper = Folders().Program + "core_crash_helper.exe";
    const struct {
        const char* mode;
        const char* reason;
    } cases[] = {
        {"double-free", "Fatal signal SIGABRT"},
        {"segfault", "Fatal signal SIGSEGV"},
        {"thread-throw", "Unhandled exception: thrown on a worker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        platform::DeleteFile(report);
        platform::StartInfo si;
        si.application = helper;
        si.commandLine = base::QuoteArgument(helper) + " " + c.mode;
        si.hidden = true;
        si.captureOutput = true;
        platform::Process child;
        ASSERT_TRUE(platform::Process::Start(si, child)) << helper << " " << platform::GetLastError();
        const bool ended = child.Wait(10000) == platform::WAIT_OBJECT_0;
        if (!ended) {
            child.Terminate(1);
            child.Wait(2000);
        }
        ASSERT_TRUE(ended) << "the crashed process hangs";
        EXPECT_NE(child.ExitCode(), 0u);
        EXPECT_NE(child.ExitCode(), 42u) << "the fault did not happen";
        const std::string text = coretest::ReadBytes(record);
        EXPECT_EQ(text.rfind(std::string(c.reason) + "\r\n", 0), 0u) << text;
        EXPECT_NE(text.find("Vandrel Pro V4 ATSTARTUP"), std::string::npos);
        EXPECT_FALSE(platform::FileExists(report)) << "built inside the handler";

        // The next start.
        {
            platform::ScopedFakeClock young(GetBuildTimeUtc() + 1);
            ConfigureCrashReports(true);
            AssignFolders(false);
        }
        std::vector<std::string> items;
        ASSERT_TRUE(ListArchive(report, items));
        for (const char* name : {"report-fatal.txt", "Devices.ini"})
            EXPECT_NE(std::find(items.begin(), items.end(), name), items.end()) << name;
        EXPECT_EQ(platform::GetFileSize(record), 0) << "packed again at every start";
        ConfigureCrashReports(true); // closes this process's record before the next case
    }
}

// ---- The main window's process steps ----

class MainForm : public ::testing::Test {
protected:
    ProgramMachine m;
};

TEST_F(MainForm, CreationFirstShowStartUpAndDestruction) {
    SetFirstArgument("/START");
    int statistics = 0, unfinished = 0;
    TCoreHooks hooks;
    hooks.sendInstallStatistics = [&] { ++statistics; };
    hooks.reportUnfinishedInstallations = [&] { ++unfinished; };
    SetCoreHooks(hooks);
    WriteFile(Folders().Work + "Devices.ini", "[Device0]\r\nName=Disk\r\n");
    WriteFile(Folders().Work + "SetupFiles.txt", "x\r\n");
    auto scheduler = platform::Window::Create("VNSchedule", "TForm1", false);

    TMainFormCore core;
    core.Create();
    EXPECT_EQ(core.AppStart(), 1);
    EXPECT_EQ(RegReadInteger(kSettingsRoot, kSettingsKey, kValueAppStart), 1);
    EXPECT_EQ(RegReadInteger(kSettingsRoot, kSettingsKey, kValueLaunches), 1); // what the scheduler waits for
    ASSERT_NE(SharedScanIni(), nullptr);
    EXPECT_TRUE(IsLoggerRunning());
    EXPECT_EQ(core.OnMessage(core.msgRestore, 1026), TMainFormCore::TMessageAction::maRestore);
    EXPECT_EQ(core.OnMessage(core.msgRestore, 1), TMainFormCore::TMessageAction::maNone);
    EXPECT_EQ(core.OnMessage(core.msgUninstall, 1027), TMainFormCore::TMessageAction::maClose);
    EXPECT_EQ(core.OnMessage(core.msgStart, 1030), TMainFormCore::TMessageAction::maNone);
    EXPECT_EQ(core.OnMessage(0x401, 0), TMainFormCore::TMessageAction::maStartUp);

    EXPECT_TRUE(core.StartUp()); // "/START": the scheduler reloads and a scan starts
    EXPECT_EQ(Received(*scheduler, 1), (std::vector<std::pair<uint32_t, uint64_t>>{{Msg("VNSchR"), 1030}}));
    ASSERT_NE(SharedDevicesIni(), nullptr);
    EXPECT_EQ(statistics, 1);
    EXPECT_EQ(unfinished, 1);

    const std::string logName = XLog::GetLogName();
    core.Destroy();
    EXPECT_EQ(SharedScanIni(), nullptr);
    EXPECT_FALSE(platform::FileExists(Folders().Work + "SetupFiles.txt"));
    auto lines = coretest::ReadLines(logName);
    EXPECT_TRUE(AnyLineContains(lines, "TForm1a.FormDestroy PARAMS: begin"));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("-----PROGRAM STOPPED"), std::string::npos);
}

TEST_F(MainForm, SessionEndAndCloseQuery) {
    bool installing = true, rebootNeeded = true;
    int forced = 0;
    TCoreHooks hooks;
    hooks.installationInProgress = [&] { return installing; };
    hooks.forceInstallationFinish = [&] { ++forced; };
    hooks.rebootNeeded = [&] { return rebootNeeded; };
    SetCoreHooks(hooks);
    int asked = 0;
    TAskYesNo ask = [&](const std::string& text, const std::string&) {
        ++asked;
        EXPECT_EQ(text, "Would you like to reboot your PC now?");
        return TDialogAnswer::daNo;
    };

    TMainFormCore core;
    EXPECT_TRUE(core.CloseQuery(ask, true)); // the question is already open
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(core.CloseQuery(ask, false));
    EXPECT_EQ(asked, 1);

    EXPECT_TRUE(core.QueryEndSession());
    EXPECT_EQ(forced, 1);
    EXPECT_TRUE(core.WindowsShuttingDown());
    EXPECT_TRUE(core.CloseQuery(ask, false)); // Windows is going down: no question
    EXPECT_EQ(asked, 1);

    // CloseTraysOnClose tells both companions to quit.
    auto tray = platform::Window::Create("VNTray", "TForm1", false);
    auto scheduler = platform::Window::Create("VNSchedule", "TForm1", false);
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueCloseTraysOnClose, true);
    rebootNeeded = false;
    EXPECT_TRUE(core.CloseQuery(ask, false));
    EXPECT_EQ(Received(*tray, 1), (std::vector<std::pair<uint32_t, uint64_t>>{{Msg("VNTrayC"), 1029}}));
    EXPECT_EQ(Received(*scheduler, 1), (std::vector<std::pair<uint32_t, uint64_t>>{{Msg("VNSchC"), 1031}}));
}

} // namespace
