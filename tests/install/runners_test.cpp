// The installer runners with real processes of the simulated machine: a vendor setup (fake_setup) and
// its children, browsers and bystanders, followed on the fake clock.

#include "base/Text.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "install/InstallState.h"
#include "install/Runners.h"
#include "install/Snapshot.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/sim/Host.h"
#include "platform/sim/ProcessIds.h"
#include "tests/support/LogSearch.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace install;
using testsupport::Logged;

namespace {

const std::string kPkg = "C:\\ProgramData\\Vandrel\\Drivers\\vendor-pkg";
const std::string kStop = "C:\\Windows\\Temp\\stop.flag";

// Puts a copy of the setup program at the Windows path (a copy: a link would lead out of the package).
void InstallProgram(const std::string& winPath, const std::string& args = {}) {
    std::string host = platform::ToHostPath(winPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::filesystem::copy_file(testsupport::BinPath("fake_setup"), host,
                               std::filesystem::copy_options::overwrite_existing);
    if (!args.empty()) {
        ASSERT_TRUE(platform::WriteFileBytes(winPath + ".args", args));
    }
}

// "<id> <parent> <command line>" lines written by the "report" action.
struct Report {
    uint32_t id = 0, parent = 0;
    std::string commandLine;
};
std::vector<Report> ReadReports(const std::string& winPath) {
    std::vector<Report> out;
    std::string text;
    if (!platform::ReadFileBytes(winPath, text))
        return out;
    for (const std::string& line : base::SplitLines(text)) {
        size_t a = line.find(' '), b = line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        out.push_back({static_cast<uint32_t>(std::stoul(line.substr(0, a))),
                       static_cast<uint32_t>(std::stoul(line.substr(a + 1, b - a - 1))), line.substr(b + 1)});
    }
    return out;
}

// A child reports once it reached the state its script sets up (its window shown). Called from a turn of
// the wait, this holds the test clock until then, however long the real child takes.
void AwaitReports(const std::string& winPath, size_t count) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return ReadReports(winPath).size() >= count; }, 60000)) << winPath;
}

bool Running(uint32_t id) {
    platform::ProcessEntry e;
    return id != 0 && platform::GetProcessEntry(id, e);
}

bool Adopted(uint32_t id) {
    return WaitingState().ProcessStartTimes.count(id) > 0;
}

class RunnersTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitParams();
        AssignFolders();
        StartLogger("C:\\logs");
        XLog::ClearAllLogs();
        ResetWaitingState(platform::Now());
    }
    void TearDown() override {
        // Whatever still waits for the flag ends now.
        platform::WriteFileBytes(kStop, "");
        for (uint32_t id : started_)
            testsupport::WaitFor([&] { return !Running(id); }, 5000);
        ResetWaitingState(0);
        XLog::SaveAllLogs(true);
    }

    // The callback sees every turn of the wait (500 ms of the fake clock each).
    void OnTurn(std::function<void(int turn)> fn) {
        turns_ = 0;
        WaitingState().InstallCallback = [this, fn](TInstallStatus status, int64_t, int64_t, bool&) {
            if (status == isInstalling)
                fn(++turns_);
        };
    }

    uint32_t StartBystander(const std::string& winPath, const std::string& args) {
        InstallProgram(winPath);
        platform::StartInfo si;
        si.commandLine = base::QuoteArgument(winPath) + " " + args;
        platform::Process p;
        EXPECT_TRUE(platform::Process::Start(si, p)) << winPath;
        started_.push_back(p.Id());
        return p.Id();
    }

    bool RunSetup(TDevice* device = nullptr, const std::string& name = "Setup.exe") {
        bool closed = false;
        return InstallExeOrMsiDriver(kPkg + "\\" + name, kPkg, device, closed, elapsedMs_) && closed;
    }

    testsupport::TempMachine machine_;
    platform::ScopedFakeClock clock_{46000.5};
    std::vector<uint32_t> started_;
    int turns_ = 0;
    int32_t elapsedMs_ = 0;
};

} // namespace

// The setup starts the real installer and exits at once: the child, shown in a window, is waited for
// until it ends, and then 10 s more in case another one turns up.
TEST_F(RunnersTest, ChildOfASetupThatExitedIsFollowedUntilItEnds) {
    const std::string ids = "C:\\Windows\\Temp\\ids.txt";
    InstallProgram(kPkg + "\\bin\\Installer.exe");
    InstallProgram(kPkg + "\\Setup.exe", "spawn " + kPkg + "\\bin\\Installer.exe \"window 400 300 report " +
                                             ids + " wait-file " + kStop + "\" exit 0");
    bool stopSent = false;
    uint64_t stopTick = 0;
    OnTurn([&](int turn) {
        if (turn == 1)
            AwaitReports(ids, 1);
        // 60 s of the fake clock, far beyond what a window-less child would get.
        if (turn == 120) {
            stopTick = platform::GetTickCount64();
            ASSERT_EQ(ReadReports(ids).size(), 1u);
            EXPECT_TRUE(Running(ReadReports(ids)[0].id));
            platform::WriteFileBytes(kStop, "");
            stopSent = true;
        }
    });
    EXPECT_TRUE(RunSetup());
    ASSERT_TRUE(stopSent);
    std::vector<Report> child = ReadReports(ids);
    ASSERT_EQ(child.size(), 1u);
    started_.push_back(child[0].id);
    EXPECT_TRUE(Adopted(child[0].id));
    EXPECT_FALSE(Running(child[0].id));
    EXPECT_TRUE(Logged("All child processes stopped"));
    EXPECT_FALSE(Logged("No visible windows"));
    EXPECT_GE(platform::GetTickCount64() - stopTick, 10000u);
    EXPECT_GE(elapsedMs_, 50000);
    EXPECT_FALSE(WaitingState().ProcessListLog.empty());
}

// What a child shows decides whether it counts as still installing: only a visible window of at least
// 100 x 100 on a monitor that is not a transparent topmost overlay keeps the wait going.
TEST_F(RunnersTest, ChildWithoutAUsableWindowIsGivenUpAfter30Seconds) {
    struct Case {
        const char* window;
        bool givenUp;
    } cases[] = {
        {"", true},
        {"window 400 300 hidden", true},
        {"window 50 400", true},
        {"window 400 300 offscreen", true},
        {"window 400 300 ghost", true},
        {"window 400 300", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        XLog::ClearAllLogs();
        ResetWaitingState(platform::Now());
        platform::DeleteFile(kStop);
        const std::string n = std::to_string(&c - cases);
        const std::string ids = "C:\\Windows\\Temp\\ids-" + n + ".txt";
        const std::string worker = kPkg + "\\bin\\Worker" + n + ".exe";
        InstallProgram(worker);
        InstallProgram(kPkg + "\\Setup.exe", "spawn " + worker + " \"" + c.window + " report " + ids +
                                                 " wait-file " + kStop + "\"");
        // A child that keeps its window is let go after 100 s.
        OnTurn([&](int turn) {
            if (turn == 1)
                AwaitReports(ids, 1);
            if (turn == 200)
                platform::WriteFileBytes(kStop, "");
        });
        uint64_t before = platform::GetTickCount64();
        EXPECT_TRUE(RunSetup());
        uint64_t spent = platform::GetTickCount64() - before;
        std::vector<Report> child = ReadReports(ids);
        ASSERT_EQ(child.size(), 1u);
        started_.push_back(child[0].id);
        EXPECT_TRUE(Adopted(child[0].id));
        EXPECT_EQ(Logged("No visible windows for 30 seconds"), c.givenUp);
        EXPECT_EQ(Running(child[0].id), c.givenUp);
        if (c.givenUp) {
            EXPECT_LT(spent, 60000u); // 10 s for late children of the setup, then 30 s without a window
        }
        platform::WriteFileBytes(kStop, "");
        testsupport::WaitFor([&] { return !Running(child[0].id); }, 5000);
    }
}

// Browsers and Explorer opened by the setup or by the user meanwhile, and processes that were running
// before the installation began (even in the package folder or named like an installer), are not
// waited for.
TEST_F(RunnersTest, BrowsersShellAndEarlierProcessesAreNeverAdopted) {
    uint32_t early = StartBystander(kPkg + "\\bin\\Helper.exe", "wait-file " + kStop);
    uint32_t earlySetup = StartBystander("C:\\Tools\\setup.exe", "wait-file " + kStop);
    ASSERT_TRUE(testsupport::WaitFor([&] { return Running(early) && Running(earlySetup); }, 5000));
    clock_.clock().Advance(1000);
    ResetWaitingState(platform::Now());

    const std::string chrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
    const std::string ids = "C:\\Windows\\Temp\\browser.txt";
    InstallProgram(chrome);
    InstallProgram(kPkg + "\\Setup.exe",
                   "spawn \"" + chrome + "\" \"report " + ids + " window 800 600 wait-file " + kStop + "\"");
    uint32_t explorer = 0;
    OnTurn([&](int turn) {
        if (turn == 1) {
            // The browser must be up while the setup is waited for, or the check proves nothing.
            AwaitReports(ids, 1);
            explorer = StartBystander("C:\\Windows\\explorer.exe", "window 800 600 wait-file " + kStop);
        }
    });
    EXPECT_TRUE(RunSetup());
    std::vector<Report> browser = ReadReports(ids);
    ASSERT_EQ(browser.size(), 1u);
    started_.push_back(browser[0].id);
    for (uint32_t id : {early, earlySetup, explorer, browser[0].id}) {
        EXPECT_TRUE(Running(id)) << id;
        EXPECT_FALSE(Adopted(id)) << id;
    }
    EXPECT_TRUE(Logged("Ignore because started earlier"));
    EXPECT_FALSE(Logged("Found chrome.exe"));
    EXPECT_TRUE(Logged("All child processes stopped"));
    EXPECT_LT(elapsedMs_, 30000);
}

// An adopted child ends and its id goes to an unrelated program, which starts a process of its own:
// that process names the old child as its parent but is not adopted, since the parent's start time
// is no longer the recorded one.
TEST_F(RunnersTest, ReusedProcessIdDoesNotPassChildrenOn) {
    const std::string ids1 = "C:\\Windows\\Temp\\c1.txt", ids2 = "C:\\Windows\\Temp\\g.txt";
    const std::string c1Stop = "C:\\Windows\\Temp\\c1.flag", setupStop = "C:\\Windows\\Temp\\setup.flag",
                      gStop = "C:\\Windows\\Temp\\g.flag";
    InstallProgram(kPkg + "\\bin\\Child.exe");
    InstallProgram("C:\\Tools\\other.exe");
    InstallProgram("C:\\Tools\\helper.exe");
    InstallProgram(kPkg + "\\Setup.exe", "window 400 300 spawn " + kPkg + "\\bin\\Child.exe \"report " +
                                             ids1 + " wait-file " + c1Stop + "\" wait-file " + setupStop);
    uint32_t c1 = 0, g = 0, reuser = 0;
    int gSeenAt = 0;
    OnTurn([&](int turn) {
        if (c1 == 0 && ReadReports(ids1).size() == 1 && Adopted(ReadReports(ids1)[0].id)) {
            c1 = ReadReports(ids1)[0].id;
            platform::WriteFileBytes(c1Stop, "");
        } else if (c1 != 0 && reuser == 0 && !Running(c1)) {
            ASSERT_TRUE(platform::sim::ReuseProcessIdForNextStart(c1));
            reuser =
                StartBystander("C:\\Tools\\other.exe", "spawn C:\\Tools\\helper.exe \"report " + ids2 +
                                                           " wait-file " + gStop + "\" wait-file " + kStop);
            EXPECT_EQ(reuser, c1);
        } else if (g == 0 && ReadReports(ids2).size() == 1) {
            g = ReadReports(ids2)[0].id;
            started_.push_back(g);
            EXPECT_EQ(ReadReports(ids2)[0].parent, c1);
            gSeenAt = turn;
        } else if (g != 0 && turn == gSeenAt + 6) {
            // The child goes first: with the program that reused the id gone, its parent's start time is
            // unknown again, and an unknown start time accepts.
            platform::WriteFileBytes(gStop, "");
            ASSERT_TRUE(testsupport::WaitFor([&] { return !Running(g); }, 30000));
            platform::WriteFileBytes(setupStop, "");
            platform::WriteFileBytes(kStop, "");
        }
    });
    EXPECT_TRUE(RunSetup());
    ASSERT_NE(g, 0u);
    EXPECT_FALSE(Adopted(g));
    EXPECT_TRUE(Logged("Wrong start time"));
}

// An AMD device's install manager is adopted whoever starts it.
TEST_F(RunnersTest, ExtraProcessOfAnAmdInstallIsAdopted) {
    InstallProgram(kPkg + "\\Setup.exe", "window 400 300 wait-file " + kStop);
    uint32_t manager = 0;
    OnTurn([&](int turn) {
        if (turn == 1)
            manager = StartBystander("C:\\AMD\\InstallManagerApp.exe", "wait-file " + kStop);
        if (turn == 10)
            platform::WriteFileBytes(kStop, "");
    });
    TDevice amd;
    amd.Vendor = "AMD";
    EXPECT_TRUE(RunSetup(&amd));
    EXPECT_TRUE(amd.IsTriedInstall);
    EXPECT_TRUE(Adopted(manager));
}

// How the installer is started, and what keeps it from starting.
TEST_F(RunnersTest, InstallerCommandLines) {
    const std::string ids = "C:\\Windows\\Temp\\cmd.txt";
    // The readme asks for the switches; an autorun never gets them.
    InstallProgram(kPkg + "\\Setup.exe", "report " + ids);
    InstallProgram(kPkg + "\\autorun.exe", "report " + ids);
    ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\readme.txt", "Silent: Setup.exe -OVERALL -OVERWRITE\r\n"));
    EXPECT_TRUE(RunSetup());
    EXPECT_TRUE(RunSetup(nullptr, "autorun.exe"));
    std::vector<Report> r = ReadReports(ids);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].commandLine, "\"" + kPkg + "\\Setup.exe\" -overall -overwrite");
    EXPECT_EQ(r[1].commandLine, "\"" + kPkg + "\\autorun.exe\"");

    // A folder with a blank and a quote-free path: quoted as one word.
    const std::string spaced = "C:\\Program Files\\Vendor Kit";
    InstallProgram(spaced + "\\Setup.exe", "report " + ids);
    bool closed = false;
    int32_t ms = 0;
    EXPECT_TRUE(InstallExeOrMsiDriver(spaced + "\\Setup.exe", spaced, nullptr, closed, ms));
    EXPECT_EQ(ReadReports(ids).back().commandLine, "\"" + spaced + "\\Setup.exe\"");

    // An MSI package goes to msiexec with " /i " and its quoted path.
    InstallProgram(spaced + "\\Driver.msi", "report " + ids);
    EXPECT_TRUE(InstallExeOrMsiDriver(spaced + "\\Driver.msi", spaced, nullptr, closed, ms));
    EXPECT_TRUE(Logged("msiexec.exe, Param= /i \"" + spaced + "\\Driver.msi\""));
    ASSERT_EQ(ReadReports(ids).size(), 4u);
    EXPECT_EQ(ReadReports(ids).back().commandLine, "\"" + spaced + "\\Driver.msi\"");
}

TEST_F(RunnersTest, InstallerThatCannotBeStarted) {
    bool closed = false;
    int32_t ms = 0;
    // Missing.
    EXPECT_FALSE(InstallExeOrMsiDriver(kPkg + "\\Setup.exe", kPkg, nullptr, closed, ms));
    EXPECT_TRUE(Logged("InstallExeOrMsiDriver: File not found"));

    // Outside the package folder, by ".." or through a link.
    InstallProgram("C:\\Tools\\evil.exe", "exit 0");
    EXPECT_FALSE(
        InstallExeOrMsiDriver(kPkg + "\\..\\..\\..\\..\\Tools\\evil.exe", kPkg, nullptr, closed, ms));
    std::filesystem::create_directories(platform::ToHostPath(kPkg));
    std::filesystem::create_symlink(platform::ToHostPath("C:\\Tools\\evil.exe"),
                                    platform::ToHostPath(kPkg + "\\Setup.exe"));
    EXPECT_FALSE(InstallExeOrMsiDriver(kPkg + "\\Setup.exe", kPkg, nullptr, closed, ms));
    EXPECT_EQ(testsupport::LogCount("Installer outside the package folder"), 2u);
    EXPECT_FALSE(Logged("CreateProcessAndWait: begin"));

    // Not a program: CreateProcess refuses it, the shell opens it without a process to wait for.
    ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\install.htm", "<html></html>"));
    EXPECT_TRUE(InstallExeOrMsiDriver(kPkg + "\\install.htm", kPkg, nullptr, closed, ms));
    EXPECT_TRUE(Logged("InstallExeOrMsiDriver: CreateProcessAndWait failed"));
    EXPECT_TRUE(Logged("ShellExecuteAndWait: lpExecInfo.hProcess = 0"));
}

// Windows shutting down stops the wait at once; a cancel answer ends it with the main process running.
TEST_F(RunnersTest, ForceStopAndCancelEndTheWait) {
    InstallProgram(kPkg + "\\Setup.exe", "window 400 300 wait-file " + kStop);
    for (bool forceStop : {true, false}) {
        SCOPED_TRACE(forceStop);
        ResetWaitingState(platform::Now());
        WaitingState().InstallCallback = [&](TInstallStatus, int64_t, int64_t, bool& cancel) {
            if (forceStop)
                WaitingState().ForceStopWaiting = true;
            else
                cancel = true;
        };
        bool closed = true;
        EXPECT_TRUE(CreateProcessAndWait(kPkg + "\\Setup.exe", {}, true, closed, true, kPkg, {}));
        EXPECT_FALSE(closed);
        EXPECT_EQ(WaitingState().InstallCancelled.load(), !forceStop);
        EXPECT_LT(platform::GetTickCount64() - 3600000, 1000000u);
    }
    EXPECT_TRUE(Logged("WaitForProcess: Cancelled"));
    EXPECT_TRUE(Logged("WaitForProcess: ForceStopWaiting"));
}

TEST(RunnersUnits, QuotedPath) {
    EXPECT_EQ(QuotedPath("C:\\A B\\s.exe"), "\"C:\\A B\\s.exe\"");
    EXPECT_EQ(QuotedPath("C:\\A B\\"), "\"C:\\A B\\\\\"");
    EXPECT_EQ(QuotedPath("C:\\a\" /evil \"b.exe"), "");
    EXPECT_EQ(QuotedPath(std::string("C:\\a\nb.exe")), "");
    EXPECT_EQ(QuotedPath(""), "");
}

TEST(RunnersUnits, UnzipProgressEveryPercentAndAbortOnCancel) {
    ResetWaitingState(0);
    std::vector<std::pair<int64_t, int64_t>> reported;
    WaitingState().InstallCallback = [&](TInstallStatus status, int64_t current, int64_t total, bool&) {
        EXPECT_EQ(status, isExtracting);
        reported.emplace_back(current, total);
    };
    EXPECT_EQ(UnzipCallback(true, 1000), 0u);
    EXPECT_EQ(UnzipCallback(false, 5), 0u);  // under 1 %: nothing
    EXPECT_EQ(UnzipCallback(false, 12), 0u); // 1.2 %
    EXPECT_EQ(UnzipCallback(false, 20), 0u); // 0.8 % since the last report
    EXPECT_EQ(UnzipCallback(false, 1000), 0u);
    WaitingState().InstallCancelled = true;
    EXPECT_EQ(UnzipCallback(false, 1000), E_ABORT);
    std::vector<std::pair<int64_t, int64_t>> expected = {{0, 1000}, {12, 1000}, {1000, 1000}};
    EXPECT_EQ(reported, expected);
    ResetWaitingState(0);
}
