// Vandrel and VNTray as processes of a machine: run modes, single instance and hand-over, the installer
// and uninstaller runs, the tray program's messages.

#include "core/CoreInit.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Process.h"
#include "platform/sim/Machine.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::HKey;

constexpr const char* kTaskTree =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tree\\";
using Messages = std::vector<std::pair<uint32_t, uint64_t>>;

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 15000) {
    return testsupport::WaitFor(done, timeoutMs);
}

uint32_t Msg(const char* name) {
    return platform::RegisterWindowMessage(name);
}

Messages Received(platform::Window& window, size_t atLeast) {
    Messages got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < atLeast && std::chrono::steady_clock::now() < deadline) {
        window.WaitForMessages(200);
        for (const auto& m : window.TakeMessages())
            got.emplace_back(m.message, m.wParam);
    }
    return got;
}

std::string ReadText(const std::string& path) {
    std::string bytes;
    platform::ReadFileBytes(path, bytes);
    return bytes;
}

bool TaskExists(const char* name) {
    return RegKeyExists(HKey::LocalMachine, std::string(kTaskTree) + name, platform::KEY_WOW64_64KEY);
}

// A demo machine whose program folder is a private folder with the programs linked in, so runs that
// write there (HomePage.url) stay apart from other tests.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        programFolder_ = std::make_unique<testsupport::ProgramFolder>(
            std::initializer_list<const char*>{"Vandrel", "VNTray", "vandrel-machine"});
        machine_ = std::make_unique<testsupport::TempMachine>("demo");
        InitVersions();
        AssignFolders(false); // the folders as the program sees them
    }
    void TearDown() override {
        for (auto& p : running_)
            if (p.Wait(0) == platform::WAIT_TIMEOUT) {
                p.Terminate(1);
                p.Wait(5000);
            }
        running_.clear();
        machine_.reset();
        programFolder_.reset();
    }

    std::string Program(const std::string& exe) const { return Folders().Program + exe; }

    // Starts a program of the program folder with the given argument text; off-screen Qt.
    platform::Process& Start(const std::string& exe, const std::string& args) {
        platform::StartInfo info;
        info.application = Program(exe);
        info.commandLine = "\"" + info.application + "\"" + (args.empty() ? "" : " " + args);
        info.hidden = true;
        info.environment["QT_QPA_PLATFORM"] = "offscreen";
        running_.emplace_back();
        EXPECT_TRUE(platform::Process::Start(info, running_.back())) << info.commandLine;
        return running_.back();
    }
    // Runs it to the end: its exit code, or -1 when it did not end in time.
    int64_t Run(const std::string& exe, const std::string& args, uint32_t timeoutMs = 20000) {
        platform::Process& p = Start(exe, args);
        if (p.Wait(timeoutMs) != platform::WAIT_OBJECT_0)
            return -1;
        return p.ExitCode();
    }

    std::unique_ptr<testsupport::ProgramFolder> programFolder_;
    std::unique_ptr<testsupport::TempMachine> machine_;
    std::deque<platform::Process> running_; // Start hands out references that must stay valid
};

TEST_F(Startup, CollectWritesTheBannersAndExitsZero) {
    EXPECT_EQ(Run("Vandrel.exe", "/COLLECT"), 0);
    const std::string log = ReadText(Folders().Work + "program_c.log");
    EXPECT_NE(log.find(" : -----PROGRAM STARTED 24-06-2019 13-30 105_64 ----- PARAMS: "), std::string::npos)
        << log;
    EXPECT_NE(log.find(" : -----PROGRAM STOPPED 24-06-2019 13-30 10_True ----- PARAMS: "), std::string::npos)
        << log;
    EXPECT_FALSE(platform::FileExists(Folders().Work + "program.log"));
}

TEST_F(Startup, SecondInteractiveStartHandsOverAndExitsZero) {
    // This test plays the running copy: it holds the mutex and owns the window.
    bool existed = false;
    auto mutex = platform::NamedMutex::Create("Vandrel", existed);
    auto window = platform::Window::Create("Vandrel", "TForm1a", true);
    ASSERT_TRUE(window);
    const struct {
        const char* args;
        Messages want;
    } cases[] = {
        {"", {{Msg("VNRestore"), 1026}}},
        {"\" /start \"", {{Msg("VNRestore"), 1026}, {Msg("VNStart"), 1030}}},
        {"/install", {{Msg("VNRestore"), 1026}}}, // lower case: the interactive run, not the installer's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(Run("Vandrel.exe", c.args), 0);
        EXPECT_EQ(Received(*window, c.want.size()), c.want);
    }
}

TEST_F(Startup, TwoRealCopiesShareOneWindow) {
    platform::Process& first = Start("Vandrel.exe", "/install");
    std::optional<platform::WindowInfo> main;
    ASSERT_TRUE(WaitFor([&] {
        return (main = platform::FindWindow(std::nullopt, std::string("Vandrel"))) && main->visible;
    }));
    EXPECT_EQ(Run("Vandrel.exe", "/START"), 0);
    EXPECT_EQ(first.Wait(0), platform::WAIT_TIMEOUT);
    ASSERT_TRUE(platform::PostMessage(main->hwnd, platform::WM_CLOSE, 0, 0));
    ASSERT_EQ(first.Wait(20000), platform::WAIT_OBJECT_0);
    EXPECT_EQ(first.ExitCode(), 0u);
    const std::string log = ReadText(Folders().Work + "program.log");
    EXPECT_NE(log.find("-----PROGRAM STOPPED 24-06-2019 13-30 10_True -----"), std::string::npos) << log;
    // The interactive start registered the tray's log-on task and started the tray program
    // (TrayNotification is on by default); the tray outlives the main window.
    EXPECT_TRUE(WaitFor([] { return TaskExists("Vandrel automatic scan and new device notifications"); }));
    std::optional<platform::WindowInfo> tray;
    ASSERT_TRUE(WaitFor([&] {
        return (tray = platform::FindWindow(std::string("TForm1"), std::string("VNTray"))).has_value();
    }));
    ASSERT_TRUE(platform::PostMessage(tray->hwnd, Msg("VNTrayC"), 1029, 0));
    EXPECT_TRUE(WaitFor([&] { return !platform::IsWindow(tray->hwnd); }));
}

TEST_F(Startup, UninstallRemovesEverythingUnlessACollectRunIsActive) {
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueAppStart, 2);
    ASSERT_TRUE(platform::WriteFileBytes(Folders().Work + "Scan.ini", "[Settings]\r\n"));
    {
        bool existed = false;
        auto collect = platform::NamedMutex::Create("VNDriverCollect", existed);
        EXPECT_EQ(Run("Vandrel.exe", "/uninstall"), 0);
        EXPECT_TRUE(platform::FileExists(Folders().Work + "uninstalled"));
        EXPECT_TRUE(platform::FileExists(Folders().Work + "Scan.ini"));
        EXPECT_FALSE(RegKeyExists(kSettingsRoot, kSettingsKey));
    }

    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueAppStart, 2);
    for (const char* task : {"Vandrel automatic scan and new device notifications", "Vandrel notifications"})
        EXPECT_EQ(Run("vandrel-machine.exe", std::string("schtasks /Create /TN \"") + task +
                                                 "\" /TR x.exe /SC ONLOGON /RL HIGHEST /F"),
                  0);
    ASSERT_TRUE(TaskExists("Vandrel notifications"));
    EXPECT_EQ(Run("Vandrel.exe", "/uninstall"), 0);
    EXPECT_FALSE(platform::DirectoryExists(Folders().Work));
    EXPECT_FALSE(RegKeyExists(kSettingsRoot, kSettingsKey));
    EXPECT_TRUE(WaitFor([] {
        return !TaskExists("Vandrel automatic scan and new device notifications") &&
               !TaskExists("Vandrel notifications");
    }));
}

TEST_F(Startup, InstallRunCompletesAShortHomePageLinkOnly) {
    const std::string link = Folders().Program + "HomePage.url";
    const std::string two = "[InternetShortcut]\r\nURL=https://www.vandrel.example/\r\n";
    const std::string three = two + "IconIndex=3\r\n";
    ASSERT_TRUE(platform::WriteFileBytes(link, three));
    EXPECT_EQ(Run("Vandrel.exe", "/INSTALL"), 0);
    EXPECT_EQ(ReadText(link), three);

    ASSERT_TRUE(platform::WriteFileBytes(link, two));
    EXPECT_EQ(Run("Vandrel.exe", "/INSTALL"), 0);
    EXPECT_EQ(ReadText(link), two + "IconIndex=0\r\nIconFile=" + Folders().Program + "Vandrel.exe\r\n");
    // The installer's run never starts the logger.
    EXPECT_FALSE(platform::FileExists(Folders().Work + "program.log"));
}

TEST_F(Startup, ToolWindowHasItsCaptionAndItsOwnMutex) {
    platform::Process& tool = Start("Vandrel.exe", "/OPTIONS");
    std::optional<platform::WindowInfo> window;
    ASSERT_TRUE(WaitFor([&] {
        return (window = platform::FindWindow(std::nullopt, std::string("System Monitor"))) &&
               window->visible;
    }));
    EXPECT_EQ(window->className, "TForm6a");
    EXPECT_EQ(Run("Vandrel.exe", "/OPTIONS"), 0); // the second copy leaves at once
    ASSERT_TRUE(platform::PostMessage(window->hwnd, platform::WM_CLOSE, 0, 0));
    ASSERT_EQ(tool.Wait(20000), platform::WAIT_OBJECT_0);
    EXPECT_EQ(tool.ExitCode(), 0u);
}

TEST_F(Startup, TrayProgramReloadsAndQuitsOnItsMessages) {
    platform::Process& tray = Start("VNTray.exe", "");
    std::optional<platform::WindowInfo> window;
    ASSERT_TRUE(WaitFor([&] {
        return (window = platform::FindWindow(std::string("TForm1"), std::string("VNTray"))).has_value();
    }));
    EXPECT_FALSE(window->visible);       // no tray host off-screen: only the hidden window
    EXPECT_EQ(Run("VNTray.exe", ""), 0); // one tray per session
    ASSERT_TRUE(platform::PostMessage(window->hwnd, Msg("VNTrayR"), 1028, 0));
    ASSERT_TRUE(platform::PostMessage(window->hwnd, Msg("VNTrayC"), 1, 0)); // wrong wParam: ignored
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tray.Wait(0), platform::WAIT_TIMEOUT);
    ASSERT_TRUE(platform::PostMessage(window->hwnd, Msg("VNTrayC"), 1029, 0));
    ASSERT_EQ(tray.Wait(10000), platform::WAIT_OBJECT_0);
    EXPECT_EQ(tray.ExitCode(), 0u);
}

} // namespace
