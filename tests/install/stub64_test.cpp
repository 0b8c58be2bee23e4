// stub64 as a separate process: its commands answered through the shared block, the program's copy of
// it checked before every run, a stub killed in the middle, and a late stub that must not reach the next
// run's block.

#include "tests/install/StubFixture.h"

#include "platform/Devices.h"
#include "platform/Ipc.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using installtest::kNicHwid;
using installtest::kNicId;
using installtest::StubTest;

std::string HostRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(StubTest, CommandsAnswerThroughTheBlock) {
    // Operands travel quoted, so a folder with blanks reaches the stub whole.
    PrepareNic("C:\\Packages\\kestrel net 4");
    install::TStubResult r = install::RunStub64("install", {kNicHwid, inf_}, 60000);
    EXPECT_TRUE(r.started && r.ended && r.hasBlock);
    EXPECT_EQ(r.status, "finished");
    EXPECT_EQ(r.message, "UpdateDriverForPlugAndPlayDevices success");
    EXPECT_EQ(r.errorCode, 0u);
    EXPECT_EQ(DriverVersion(), "4.0.0.1");

    struct Case {
        const char* command;
        std::vector<std::string> operands;
        std::string message;
        uint32_t errorCode;
    } cases[] = {
        {"install", {"", inf_}, "Empty HardwareId", 0},
        {"install", {kNicHwid, "C:\\Packages\\none.inf"}, "File not exists: C:\\Packages\\none.inf", 0},
        {"install",
         {"PCI\\VEN_FFFF&DEV_0000", inf_},
         "UpdateDriverForPlugAndPlayDevices fail",
         platform::ERROR_NO_SUCH_DEVINST},
        {"diinstall", {inf_}, "DiInstallDriver success", 0},
        {"uninstall", {""}, "EnumKey not provided", 0},
        {"uninstall", {"PCI\\VEN_FFFF&DEV_0000\\0"}, "FindDevice failed", platform::ERROR_NO_MORE_ITEMS},
        {"Install", {kNicHwid, inf_}, "Invalid parameter: Install", 0},
        {"uninstall", {kNicId}, "UninstallDevice success", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + (" " + (c.operands.empty() ? "" : c.operands[0])));
        r = install::RunStub64(c.command, c.operands, 60000);
        EXPECT_EQ(r.status, "finished");
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.errorCode, c.errorCode);
    }
    uint32_t status = 0, problem = 0;
    platform::DEVINST dev = 0;
    EXPECT_NE(platform::CM_Locate_DevNode(&dev, kNicId, 0), platform::CR_SUCCESS); // uninstalled: gone
    (void)status;
    (void)problem;
}

TEST_F(StubTest, TheStubIsCheckedBeforeEveryRun) {
    // Missing: written. Changed behind the program's back: rewritten before it runs.
    ASSERT_FALSE(std::filesystem::exists(HostStubPath()));
    install::TStubResult r = install::RunStub64("bogus", {}, 60000);
    EXPECT_EQ(r.message, "Invalid parameter: bogus");
    const std::string carried = HostRead(HostStubPath());
    ASSERT_FALSE(carried.empty());

    std::ofstream(HostStubPath(), std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 0\n";
    r = install::RunStub64("bogus", {}, 60000);
    EXPECT_EQ(r.status, "finished"); // the script would have left the block empty
    EXPECT_EQ(r.message, "Invalid parameter: bogus");
    EXPECT_TRUE(HostRead(HostStubPath()) == carried); // not printed: megabytes

    // Removed: the antivirus check reports it and does not put it back.
    std::filesystem::remove(HostStubPath());
    EXPECT_TRUE(install::IsAntivirusMessing());
    EXPECT_FALSE(std::filesystem::exists(HostStubPath()));
    ASSERT_TRUE(install::RestoreStub64());
    EXPECT_FALSE(install::IsAntivirusMessing());
}

TEST_F(StubTest, AStubKilledInTheMiddleLeavesItsRunStarted) {
    ASSERT_TRUE(install::RestoreStub64());
    std::atomic<bool> done{false};
    install::TStubResult r;
    std::thread run([&] {
        r = install::RunStub64("test", {}, 15000); // the stub sleeps 3 s
        done = true;
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return !StubPids().empty(); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past its start
    for (pid_t pid : StubPids())
        ::kill(pid, SIGKILL);
    run.join();
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.status, "started");
    EXPECT_TRUE(r.message.empty());

    // Its run is over: the next one starts at once and gets its own answer.
    r = install::RunStub64("bogus", {}, 15000);
    EXPECT_EQ(r.status, "finished");
    EXPECT_EQ(r.message, "Invalid parameter: bogus");
}

// While a stub lives no new run starts: its late "finished" would land in the next run's block.
TEST_F(StubTest, ALateStubCannotTouchTheNextRun) {
    PrepareNic();
    ASSERT_TRUE(install::RestoreStub64());
    auto refusedWhileItLives = [&](const char* what) {
        SCOPED_TRACE(what);
        ASSERT_EQ(StubPids().size(), 1u);
        install::TStubResult next = install::RunStub64("install", {kNicHwid, inf_}, 60000);
        EXPECT_FALSE(next.started);
        EXPECT_EQ(next.lastError, 170u); // ERROR_BUSY
        EXPECT_EQ(DriverVersion(), "3.14.15.92");
        for (pid_t pid : StubPids())
            ::kill(pid, SIGCONT);
        ASSERT_TRUE(testsupport::WaitFor([&] { return StubPids().empty(); }, 10000));
    };

    // A stub of another program run (say, before the program restarted) hangs in its work.
    platform::StartInfo si;
    si.application = install::Stub64Path();
    si.commandLine = "\"" + si.application + "\" test";
    platform::Process other;
    ASSERT_TRUE(platform::Process::Start(si, other));
    auto startedAndHolding = [] {
        auto block = platform::SharedMemory::Open(install::kStubBlockName, install::kStubBlockSize);
        return block && platform::NamedMutex::Exists(install::kStubRunMutex) &&
               install::StubBlockReadText(block->Data(), install::kStubStatusOffset,
                                          install::kStubStatusChars) == "started";
    };
    ASSERT_TRUE(testsupport::WaitFor(startedAndHolding, 5000));
    ::kill(static_cast<pid_t>(StubPids().at(0)), SIGSTOP);
    refusedWhileItLives("another run's stub");

    // This program's own stub hangs at once and outlives its run's time-out.
    std::thread stopper([&] {
        if (testsupport::WaitFor([&] { return !StubPids().empty(); }, 5000))
            for (pid_t pid : StubPids())
                ::kill(pid, SIGSTOP);
    });
    install::TStubResult late = install::RunStub64("test", {}, 300);
    stopper.join();
    EXPECT_TRUE(late.started);
    EXPECT_FALSE(late.ended);
    EXPECT_NE(late.status, "finished");
    refusedWhileItLives("this program's late stub");

    install::TStubResult next = install::RunStub64("install", {kNicHwid, inf_}, 60000);
    EXPECT_TRUE(next.started && next.ended);
    EXPECT_EQ(next.status, "finished");
    EXPECT_EQ(next.message, "UpdateDriverForPlugAndPlayDevices success");
    EXPECT_EQ(DriverVersion(), "4.0.0.1");
}

} // namespace
