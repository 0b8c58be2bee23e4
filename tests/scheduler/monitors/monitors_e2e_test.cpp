// VNSchedule as its own process on a temporary machine, off screen: changes made by other processes of
// the machine bring up the notification windows, found among the machine's windows; what they show is
// read from the trace file the windows write for tests.

#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "tests/scheduler/SchedulerMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kTrace = "C:\\notification-trace.txt";

class MonitorsProcess : public testsupport::SchedulerMachine {
protected:
    void SetUp() override {
        SchedulerMachine::SetUp();
        ::setenv("VANDREL_NOTIFICATION_TRACE", kTrace, 1);
        platform::RegKey k;
        ASSERT_EQ(
            platform::RegKey::Create(platform::HKey::LocalMachine, kUninstall, platform::KEY_ALL_ACCESS, k),
            0u);
        ASSERT_EQ(platform::RegKey::Create(platform::HKey::CurrentUser, kRun, platform::KEY_ALL_ACCESS, k),
                  0u);
    }
    void TearDown() override {
        SchedulerMachine::TearDown();
        ::unsetenv("VANDREL_NOTIFICATION_TRACE");
    }

    // `vandrel-machine reg ...` of this machine, as an installer would change it.
    void Reg(const std::string& args) {
        auto r = testsupport::RunCommandLine(
            "VANDREL_MACHINE=" + testsupport::ShellQuote(machine_->Folder()) + " " +
            testsupport::ShellQuote(testsupport::BinPath("vandrel-machine")) + " reg " + args + " 2>&1");
        ASSERT_EQ(r.code, 0) << args << "\n" << r.out;
    }

    static bool WindowShown(const std::string& title, int timeoutMs) {
        return testsupport::WaitFor([&] { return platform::FindWindow(std::nullopt, title).has_value(); },
                                    timeoutMs);
    }

    // The windows write their texts right after they appear.
    static bool Traced(const std::string& text) {
        return testsupport::WaitFor([&] { return Trace().find(text) != std::string::npos; }, 5000);
    }

    static std::string Trace() {
        std::string text;
        platform::ReadFileBytes(kTrace, text);
        return text;
    }
};

TEST_F(MonitorsProcess, NewProgramShowsItsNameAndPublisher) {
    StartLoadedScheduler();
    const std::string key = "\"HKLM\\" + std::string(kUninstall) + "\\PaintStudio_is1\"";
    Reg("add " + key + " /v Publisher /d \"Acme Graphics\" /f");
    Reg("add " + key + " /v DisplayName /d \"Paint Studio 3\" /f");
    ASSERT_TRUE(WindowShown("New program notification", 20000)) << Trace();
    EXPECT_TRUE(Traced("Paint Studio 3")) << Trace();
    EXPECT_TRUE(Traced("Acme Graphics")) << Trace();
    auto window = platform::FindWindow(std::nullopt, std::string("New program notification"));
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->exStyle & platform::WS_EX_TOPMOST);

    std::string log;
    ASSERT_TRUE(platform::ReadFileBytes(Folders().AppData + "Vandrel\\Log\\Monitor.log", log));
    EXPECT_NE(log.find("#3#Paint Studio 3"), std::string::npos) << log;
}

TEST_F(MonitorsProcess, UpgradeShowsNothing) {
    const std::string sub = std::string(kUninstall) + "\\PaintStudio_is1";
    ASSERT_TRUE(RegWriteString(platform::HKey::LocalMachine, sub, "DisplayName", "Paint Studio 3"));
    StartLoadedScheduler();
    // The new version's entry comes after the monitor's 5 s pause, within its 3 s re-check of the removal.
    Reg("delete \"HKLM\\" + sub + "\" /f");
    platform::Sleep(6500);
    Reg("add \"HKLM\\" + sub + "\" /v DisplayName /d \"Paint Studio 3.1\" /f");
    EXPECT_FALSE(WindowShown("Uninstall notification", 8000)) << Trace();
    EXPECT_FALSE(platform::FindWindow(std::nullopt, std::string("New program notification")));
    EXPECT_EQ(Trace(), "");
}

TEST_F(MonitorsProcess, RunValueShowsTheStartupNotification) {
    StartLoadedScheduler();
    Reg("add \"HKCU\\" + std::string(kRun) + "\" /v \"Chat Client\" /d \"C:\\chat.exe\" /f");
    ASSERT_TRUE(WindowShown("Startup notification", 15000));
    EXPECT_TRUE(Traced("Chat Client")) << Trace();
}

} // namespace
