// VNSchedule running as its own process on a machine: when it starts the main program, what its window
// messages do, and the one-copy rule.

#include "core/CoreInit.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "scheduler/ScheduleRules.h"
#include "tests/scheduler/SchedulerMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::SchedulerMachine;
using Strings = std::vector<std::string>;

void WriteBool(std::string_view name, bool value) {
    RegWriteBool(kSettingsRoot, kSettingsKey, name, value);
}
void WriteInteger(std::string_view name, int value) {
    RegWriteInteger(kSettingsRoot, kSettingsKey, name, value);
}
void WriteDateTime(std::string_view name, base::TDateTime value) {
    RegWriteDateTime(kSettingsRoot, kSettingsKey, name, value);
}

// Time for a good number of timer firings.
void LetTimersRun() {
    platform::Sleep(1500);
}

// Settings in which only the schedule under test can start the main program.
void QuietSettings() {
    WriteBool(kValueIdleScan, false);
    WriteBool(kValueDailyScan, false);
    WriteDateTime(kValueInstallationDate, 46000);
}

class SmartScan : public SchedulerMachine {
protected:
    void SetUp() override {
        SchedulerMachine::SetUp();
        // The user's input cannot lie before the boot: the machine has been up for an hour.
        AdvanceClockSeconds(3600);
        QuietSettings();
        WriteBool(kValueIdleScan, true);
        WriteInteger(kValueIdleScanFrequency, 0);
        WriteDateTime(kValueSmartDate, platform::Now() - 1.0);
    }
};

TEST_F(SmartScan, WaitsForNineMinutesWithoutInputOnTheMachinesClock) {
    SetIdleSeconds(0);
    StartLoadedScheduler();

    AdvanceClockSeconds(120); // past the first minute after the load; the user idles 2 minutes
    LetTimersRun();
    EXPECT_EQ(MainStarts(), Strings{});
    SetIdleSeconds(530);
    LetTimersRun();
    EXPECT_EQ(MainStarts(), Strings{});

    SetIdleSeconds(545);
    ASSERT_TRUE(WaitForMainStarts(1));
    EXPECT_EQ(MainStarts(), Strings{"[/START]"});
    EXPECT_NEAR(RegReadDateTime(kSettingsRoot, kSettingsKey, kValueSmartDate), platform::Now(), 0.01);
    // Not twice on one weekday, however long the user stays away.
    SetIdleSeconds(3600);
    LetTimersRun();
    EXPECT_EQ(MainStarts().size(), 1u);
}

TEST_F(SmartScan, WaitsAMinuteAfterTheConfigurationLoad) {
    SetIdleSeconds(1800);
    StartLoadedScheduler();
    LetTimersRun();
    EXPECT_EQ(MainStarts(), Strings{});
    AdvanceClockSeconds(90);
    ASSERT_TRUE(WaitForMainStarts(1));
    EXPECT_EQ(MainStarts(), Strings{"[/START]"});
}

using DailyScan = SchedulerMachine;

TEST_F(DailyScan, FiresOnceADayAcrossMidnightAndResumes) {
    QuietSettings();
    SetLocalClock(2026, 12, 14, 23, 59, 0);
    WriteBool(kValueDailyScan, true);
    WriteInteger(kValueDailyScanFrequency, 1);
    WriteDateTime(kValueDailyScanTime, base::EncodeTime(0, 0, 10, 0));
    WriteDateTime(kValueDailyScanDate, base::EncodeDate(2026, 12, 14)); // today's scan already ran
    StartLoadedScheduler();
    LetTimersRun();
    EXPECT_EQ(MainStarts(), Strings{});

    SetLocalClock(2026, 12, 15, 0, 0, 30);
    ASSERT_TRUE(WaitForMainStarts(1));
    EXPECT_EQ(RegReadDateTime(kSettingsRoot, kSettingsKey, kValueDailyScanDate),
              base::EncodeDate(2026, 12, 15));
    LetTimersRun();
    Resume();
    LetTimersRun();
    LetTimersRun();
    EXPECT_EQ(MainStarts(), Strings{"[/START]"});

    // Left running into the next day, it fires again; a resume that day changes nothing.
    SetLocalClock(2026, 12, 16, 8, 0, 0);
    ASSERT_TRUE(WaitForMainStarts(2));
    Resume();
    LetTimersRun();
    LetTimersRun();
    EXPECT_EQ(MainStarts(), (Strings{"[/START]", "[/START]"}));
}

TEST_F(DailyScan, ASingleScanRunsOnceAndNeverAgain) {
    QuietSettings();
    SetLocalClock(2026, 12, 14, 12, 0, 0);
    WriteBool(kValueDailyScan, true);
    WriteInteger(kValueDailyScanFrequency, 0);
    WriteDateTime(kValueDailyScanTime, base::EncodeTime(11, 0, 0, 0));
    StartLoadedScheduler();
    ASSERT_TRUE(WaitForMainStarts(1));
    EXPECT_TRUE(RegReadBool(kSettingsRoot, kSettingsKey, kValueExec, false));
    SetLocalClock(2026, 12, 15, 12, 0, 0);
    Resume();
    LetTimersRun();
    LetTimersRun();
    EXPECT_EQ(MainStarts(), Strings{"[/START]"});
}

using Scheduler = SchedulerMachine;

TEST_F(Scheduler, DelayedScanStartsOnTheFiringThatMatchesTheDelay) {
    QuietSettings();
    RegDeleteValue(kSettingsRoot, kSettingsKey, kValueInstallationDate);
    WriteInteger(kValueStartupDelay, 5);
    StartScheduler();
    ASSERT_TRUE(WaitForMainStarts(1));
    LetTimersRun();
    EXPECT_EQ(MainStarts(), Strings{"[/START]"});
}

TEST_F(Scheduler, StartsTheMainProgramAtLogOnOnlyAfterItsFirstRun) {
    QuietSettings();
    WriteBool(kValueRunScanAtStartup, true);
    WriteInteger(kValueLaunches, 0);
    StartLoadedScheduler();
    LetTimersRun();
    EXPECT_EQ(MainStarts(), Strings{});
    PostToWindow(kSchedulerCaption, kMainClass, kMsgSchedulerClose, kWParamSchedulerClose);
    ASSERT_TRUE(testsupport::WaitFor([] { return !SchedulerWindow(); }, 10000));

    WriteInteger(kValueLaunches, 3);
    StartLoadedScheduler();
    EXPECT_EQ(MainStarts(), Strings{"[]"});
}

// Runs the real main program from the program folder in place of the recording script: a hidden run to
// its end, or the interactive one until its window is up, then closed as the user closes it.
void RunRealMainProgram(const std::string& programDir, const std::string& args) {
    namespace fs = std::filesystem;
    const std::string script = programDir + "/Vandrel", kept = programDir + "/Vandrel.script";
    fs::rename(script, kept);
    fs::create_symlink(testsupport::BinPath("Vandrel"), script);
    platform::StartInfo info;
    info.application = Folders().Program + "Vandrel.exe";
    info.commandLine = "\"" + info.application + "\"" + (args.empty() ? "" : " " + args);
    info.hidden = true;
    info.environment["QT_QPA_PLATFORM"] = "offscreen";
    platform::Process main;
    EXPECT_TRUE(platform::Process::Start(info, main)) << info.commandLine;
    if (args.empty()) {
        std::optional<platform::WindowInfo> window;
        EXPECT_TRUE(testsupport::WaitFor(
            [&] {
                return (window = platform::FindWindow(std::string(kMainClass), std::string(kMainCaption))) &&
                       window->visible;
            },
            20000));
        if (window)
            platform::PostMessage(window->hwnd, platform::WM_CLOSE, 0, 0);
    }
    if (main.Wait(30000) != platform::WAIT_OBJECT_0) {
        ADD_FAILURE() << "the main program did not end: " << args;
        main.Terminate(1);
        main.Wait(5000);
    }
    fs::remove(script);
    fs::rename(kept, script);
}

// The main program counts the user's launches, not its hidden runs; from the first launch on the
// scheduler starts it with Windows.
TEST_F(Scheduler, StartsTheMainProgramAtLogOnOnceTheUserLaunchedIt) {
    QuietSettings();
    WriteBool(kValueRunScanAtStartup, true);
    WriteBool(kValueEnableSchedules, false); // the launch starts no companion of its own
    RunRealMainProgram(programFolder_->Path(), "/CHECKINSTALL");
    StartLoadedScheduler();
    LetTimersRun();
    EXPECT_EQ(MainStarts(), Strings{});
    PostToWindow(kSchedulerCaption, kMainClass, kMsgSchedulerClose, kWParamSchedulerClose);
    ASSERT_TRUE(testsupport::WaitFor([] { return !SchedulerWindow(); }, 10000));

    RunRealMainProgram(programFolder_->Path(), "");
    EXPECT_EQ(RegReadInteger(kSettingsRoot, kSettingsKey, kValueLaunches), 1);
    WriteBool(kValueRunScanAtStartup, true); // the first launch wrote its defaults; the user's choice again
    StartLoadedScheduler();
    EXPECT_EQ(MainStarts(), Strings{"[]"});
}

TEST_F(Scheduler, WritesMissingDefaultsAndKeepsTheUsersValues) {
    WriteBool(kValueNewAppNotifier, false);
    WriteInteger(kValueMinFreeMemory, 25);
    StartLoadedScheduler();
    const double now = platform::Now();
    EXPECT_FALSE(RegReadBool(kSettingsRoot, kSettingsKey, kValueNewAppNotifier, true));
    EXPECT_EQ(RegReadInteger(kSettingsRoot, kSettingsKey, kValueMinFreeMemory), 25);
    EXPECT_EQ(RegReadInteger(kSettingsRoot, kSettingsKey, kValueMinFreeDiskSpace), 10);
    EXPECT_FALSE(RegReadBool(kSettingsRoot, kSettingsKey, kValueRunScanAtStartup, true));
    EXPECT_TRUE(RegReadBool(kSettingsRoot, kSettingsKey, kValueIdleScan, false));
    EXPECT_EQ(RegReadInteger(kSettingsRoot, kSettingsKey, kValueIdleScanFrequency), 0);
    EXPECT_NEAR(RegReadDateTime(kSettingsRoot, kSettingsKey, kValueSmartDate), now - 1.0, 0.01);
    EXPECT_NEAR(RegReadDateTime(kSettingsRoot, kSettingsKey, kValueLastNotificationTime), now, 0.01);
    for (std::string_view notifier : kSchedulerNotifiers) {
        if (notifier != kValueNewAppNotifier) {
            EXPECT_TRUE(RegReadBool(kSettingsRoot, kSettingsKey, notifier, false)) << notifier;
        }
    }
}

TEST_F(Scheduler, ReloadsOnVNSchRAndQuitsOnVNSchCWithTheirOwnWParams) {
    QuietSettings();
    platform::Process& scheduler = StartLoadedScheduler();
    // Settings saved while it runs wait for the reload: the daily scan is due at once.
    WriteBool(kValueDailyScan, true);
    WriteInteger(kValueDailyScanFrequency, 1);
    WriteDateTime(kValueDailyScanTime, 0);
    LetTimersRun();
    EXPECT_EQ(MainStarts(), Strings{});
    // VNSchC with the reload's wParam is neither a reload nor a close.
    ASSERT_TRUE(PostToWindow(kSchedulerCaption, kMainClass, kMsgSchedulerClose, kWParamStart));
    LetTimersRun();
    EXPECT_EQ(MainStarts(), Strings{});
    EXPECT_EQ(scheduler.Wait(0), platform::WAIT_TIMEOUT);

    ASSERT_TRUE(PostToWindow(kSchedulerCaption, kMainClass, kMsgSchedulerReload, kWParamStart));
    ASSERT_TRUE(WaitForMainStarts(1));
    EXPECT_EQ(MainStarts(), Strings{"[/START]"});

    ASSERT_TRUE(PostToWindow(kSchedulerCaption, kMainClass, kMsgSchedulerClose, kWParamSchedulerClose));
    ASSERT_EQ(scheduler.Wait(10000), platform::WAIT_OBJECT_0);
    EXPECT_EQ(scheduler.ExitCode(), 0u);
}

TEST_F(Scheduler, UninstallSwitchClosesTheMainWindowAndTheScheduler) {
    auto main = platform::Window::Create(std::string(kMainCaption), std::string(kMainClass), true);
    ASSERT_TRUE(main);
    platform::Process& scheduler = StartLoadedScheduler();
    EXPECT_EQ(RunScheduler("\" /u \""), 0); // trimmed and upper-cased

    std::vector<std::pair<uint32_t, uint64_t>> got;
    testsupport::WaitFor(
        [&] {
            for (const auto& m : main->TakeMessages())
                got.emplace_back(m.message, m.wParam);
            return !got.empty();
        },
        5000);
    const std::vector<std::pair<uint32_t, uint64_t>> want = {
        {platform::RegisterWindowMessage("VNUninstall"), kWParamUninstall}};
    EXPECT_EQ(got, want);
    ASSERT_EQ(scheduler.Wait(10000), platform::WAIT_OBJECT_0);
    EXPECT_FALSE(SchedulerWindow());
}

TEST_F(Scheduler, ASecondCopyLeavesAtOnce) {
    platform::Process& first = StartLoadedScheduler();
    const auto window = SchedulerWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(RunScheduler(""), 0);
    EXPECT_EQ(RunScheduler("/START"), 0);
    EXPECT_EQ(first.Wait(0), platform::WAIT_TIMEOUT);
    EXPECT_EQ(SchedulerWindow()->hwnd, window->hwnd);
}

} // namespace

namespace {

// On a desktop with a system tray (Xvfb with trayer) the icon sits in the tray once the configuration
// is loaded.
TEST_F(Scheduler, ShowsItsIconInTheSystemTray) {
    if (testsupport::RunCommandLine("command -v xvfb-run && command -v trayer && command -v xwininfo").code !=
        0)
        GTEST_SKIP() << "needs xvfb-run, trayer and xwininfo";
    QuietSettings();
    const std::string script = "trayer --edge bottom --align right --widthtype request & t=$!; sleep 1; "
                               "QT_QPA_PLATFORM=xcb VANDREL_SCHEDULER_TIMER_MS=100 " +
                               testsupport::ShellQuote(testsupport::BinPath("VNSchedule")) +
                               " & v=$!; sleep 4; xwininfo -root -tree; kill $v $t; wait";
    const auto r = testsupport::RunCommandLine("xvfb-run -a sh -c " + testsupport::ShellQuote(script));
    // The icon's window is embedded in the tray's panel.
    const size_t panel = r.out.find("\"panel\"");
    ASSERT_NE(panel, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(\"VNSchedule\" \"Vandrel Schedule\")", panel), std::string::npos) << r.out;
}

} // namespace
