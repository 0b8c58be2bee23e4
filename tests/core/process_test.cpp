// Child processes: waiting with a limit, console output against a deadline, process lists.
#include "core/Logger.h"
#include "core/ProcessUtils.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "tests/core/CoreTestHelper.h"
#include "tests/support/LogSearch.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using coretest::Helper;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { StartLogger("C:\\logs"); }
    void TearDown() override { XLog::SaveAllLogs(true); }
    static bool Logged(const std::string& text) { return testsupport::Logged(text); }
    testsupport::TempMachine machine_;
};

TEST_F(ProcessTest, CreateProcessAndWaitTellsEndedFromTimedOut) {
    EXPECT_TRUE(XProcess::CreateProcessAndWait(Helper::Program(), "exit 3", 10000));

    EXPECT_FALSE(XProcess::CreateProcessAndWait(Helper::Program(), "sleep 3000", 200));
    EXPECT_TRUE(Logged("ERROR (): CreateProcessAndWait MESS: CreateProcess 2 fail: WAIT_TIMEOUT PARAMS: " +
                       Helper::Program() + " | sleep 3000"));

    platform::SetLastError(0);
    EXPECT_FALSE(XProcess::CreateProcessAndWait("C:\\nowhere\\setup.exe", "", 1000));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND) << "the logging keeps the last error";
    EXPECT_TRUE(
        Logged("CreateProcessAndWait MESS: CreateProcess fail PARAMS: C:\\nowhere\\setup.exe LAST_ERR (2,"));
}

TEST_F(ProcessTest, GetDosOutputConvertsTheOemOutputOnce) {
    std::string output = "before:";
    ASSERT_TRUE(XProcess::GetDosOutput(Helper::CommandLine("oem"), output, 10000));
    EXPECT_EQ(output, "before:Grüße\r\n");

    std::string none;
    EXPECT_FALSE(XProcess::GetDosOutput("C:\\nowhere\\tool.exe /x", none, 1000));
    EXPECT_TRUE(none.empty());
}

// The child of the command keeps the pipe open: reading must stop at the deadline and end both.
TEST_F(ProcessTest, GetDosOutputEndsTheProcessTreeAtTheDeadline) {
    std::string output;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(XProcess::GetDosOutput(Helper::CommandLine("tree"), output, 1500));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(20)) << "far below the helper's 60 s";
    ASSERT_EQ(output.rfind("child ", 0), 0u) << output;
    uint32_t child = static_cast<uint32_t>(std::stoul(output.substr(6)));
    EXPECT_TRUE(Logged("ERROR (): GetDosOutput MESS: Timeout: 1500 ms"));
    platform::ProcessEntry entry;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !platform::GetProcessEntry(child, entry);
        if (!gone)
            platform::Sleep(20);
    }
    EXPECT_TRUE(gone) << "the grandchild " << child << " was ended too";
}

TEST_F(ProcessTest, ProcessListMarksNewProcessesAndSkipsLinesAlreadyThere) {
    double since = platform::Now() - 1.0 / 86400; // one second ago
    Helper sleeper({"sleep", "10000"}, false);
    ASSERT_TRUE(sleeper.Started());
    uint32_t id = sleeper.Process().Id();

    std::vector<std::string> lines;
    XProcess::CreateProcessList(lines, false, since);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(" ---------------------------------------"), std::string::npos);
    std::string mine = "   " + std::to_string(id) +
                       "   Parent=" + std::to_string(platform::GetCurrentProcessId()) +
                       "   Visible=0   Start=";
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(mine) != std::string::npos; });
    ASSERT_NE(it, lines.end());
    EXPECT_EQ(it->rfind("+ ", 0), 0u) << *it;
    EXPECT_NE(it->find("core_test_helper"), std::string::npos) << *it;
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("   Parent=", 0) != std::string::npos &&
                      l.find("   0   Parent=") != std::string::npos,
                  false)
            << "ids up to 9 are left out: " << l;

    size_t count = lines.size();
    XProcess::CreateProcessList(lines, false, since);
    EXPECT_LE(lines.size(), count + 2) << "a second header, and at most a process that started meanwhile";

    std::vector<std::string> visible;
    XProcess::CreateProcessList(visible, true, 0);
    EXPECT_EQ(std::count_if(visible.begin(), visible.end(),
                            [&](const std::string& l) { return l.find(mine) != std::string::npos; }),
              0);
}

TEST_F(ProcessTest, ProcessFacts) {
    uint32_t self = platform::GetCurrentProcessId();
    double started = XProcess::GetProcessStartTime(self, true);
    EXPECT_GT(started, 0.0);
    EXPECT_LE(started, platform::Now() + 1e-6);
    EXPECT_EQ(XProcess::GetProcessStartTime(0x7FFFFFF0, false), 0.0);
    EXPECT_EQ(XProcess::GetCommandLineX86(4), "");
    EXPECT_EQ(XProcess::GetCommandLineX86(8), "");
    EXPECT_NE(XProcess::GetCommandLineX86(self).find("core_tests"), std::string::npos);
    EXPECT_NE(XProcess::GetProcessImagePath(self).find("core_tests"), std::string::npos);
}

TEST_F(ProcessTest, PrivilegesAndReboot) {
    // The minimal machine grants SeDebugPrivilege and SeLoadDriverPrivilege but not the other two: the
    // adjustment of those succeeds with nothing changed (".2"); none fails outright (".1").
    XSettings::GetDebugPrivilege();
    EXPECT_FALSE(Logged(".1 fail"));
    EXPECT_FALSE(Logged("AdjustTokenPrivileges 1.2 fail"));
    EXPECT_TRUE(Logged("ERROR (): XSettings.GetDebugPrivilege MESS: AdjustTokenPrivileges 2.2 fail PARAMS: "
                       "SeIncreaseQuotaPrivilege LAST_ERR (1300, "));
    EXPECT_TRUE(Logged("AdjustTokenPrivileges 3.2 fail PARAMS: SeImpersonatePrivilege"));
    EXPECT_FALSE(Logged("AdjustTokenPrivileges 4.2 fail"));
    EXPECT_TRUE(platform::IsPrivilegeEnabled("SeLoadDriverPrivilege"));
    EXPECT_TRUE(RebootSystem());
}

} // namespace
