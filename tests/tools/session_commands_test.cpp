// vandrel-machine idle, clock and resume: another process moves the session a running program sees.

#include "base/DateTime.h"
#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/Ipc.h"
#include "platform/System.h"
#include "tests/support/TempMachine.h"
#include "tests/tools/RunTool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace platform;

class SessionCommands : public ::testing::Test {
protected:
    testsupport::ToolResult Run(const std::vector<std::string>& args) {
        return testsupport::RunProgram(testsupport::BinPath("vandrel-machine"), machine.Folder(), args);
    }
    // The clock of a running program reads the machine's settings again after at most a second.
    void LetClockCatchUp() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
    testsupport::TempMachine machine{"minimal"};
};

TEST_F(SessionCommands, IdleMovesTheLastInputBack) {
    // Input cannot be older than the session: let the new machine run for an hour first.
    ASSERT_EQ(Run({"clock", "--advance", "3600"}).code, 0);
    LetClockCatchUp();
    auto r = Run({"idle", "600"});
    ASSERT_EQ(r.code, 0) << r.out;
    uint32_t last = 0;
    ASSERT_TRUE(GetLastInputInfo(last));
    uint32_t idle = GetTickCount() - last;
    EXPECT_GE(idle, 600000u);
    EXPECT_LT(idle, 605000u);
    ASSERT_EQ(Run({"idle", "0"}).code, 0);
    ASSERT_TRUE(GetLastInputInfo(last));
    EXPECT_LT(GetTickCount() - last, 2000u);
    EXPECT_EQ(Run({"idle", "-5"}).code, 2);
}

TEST_F(SessionCommands, ClockSetMovesNowAndTicksTogether) {
    uint64_t tick0 = GetTickCount64();
    double local0 = Now();
    // Two hours ahead, written as the machine's local time.
    std::string later = base::FormatDateTime("yyyy-mm-dd hh:nn:ss", local0 + 2.0 / 24);
    auto r = Run({"clock", "--set", later});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(later.substr(0, 16)), std::string::npos) << r.out;
    LetClockCatchUp();
    EXPECT_NEAR(Now() - local0, 2.0 / 24, 10.0 / 86400);
    EXPECT_NEAR(static_cast<double>(GetTickCount64() - tick0), 7200000.0, 10000.0)
        << "time that passed on the machine passed for its tick count too";

    ASSERT_EQ(Run({"clock", "--reset"}).code, 0);
    LetClockCatchUp();
    EXPECT_NEAR(Now() - local0, 0.0, 10.0 / 86400);
    EXPECT_EQ(Run({"clock", "--set", "2026-13-01 00:00:00"}).code, 2);
}

TEST_F(SessionCommands, ResumeReachesEveryWindow) {
    auto window = Window::Create("VNSchedule", "TForm1a", false);
    ASSERT_TRUE(window);
    auto r = Run({"resume"});
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(window->WaitForMessages(5000));
    auto messages = window->TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, WM_POWERBROADCAST);
    EXPECT_EQ(messages[0].wParam, PBT_APMRESUMESUSPEND);
}

} // namespace
