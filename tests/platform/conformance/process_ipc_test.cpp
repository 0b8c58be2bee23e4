/*
 * Checks process start, exit codes, captured output, termination and listing, then named mutexes,
 * shared memory and registered window messages across processes, with conformance_probe as the
 * other process each time. Object names carry this process's ID through UniqueName, so concurrent
 * test processes do not meet each other's objects. Tests that need the probe alive first wait for
 * its "sleeping" or "created" line.
 */
#include "tests/platform/conformance/Conformance.h"

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Process.h"

#include <algorithm>

using namespace platform;
using conformance::Probe;

namespace {

// For example, UniqueName("mutex") in process 4120 gives "VandrelConformance.mutex.4120".
std::string UniqueName(const char* what) {
    return std::string("VandrelConformance.") + what + "." + std::to_string(GetCurrentProcessId());
}

TEST(ConformanceProcess, ExitCodesOutputAndWaiting) {
    for (uint32_t code : {0u, 3u, 130u, 255u}) {
        Probe p({"exit", std::to_string(code)});
        EXPECT_EQ(p.Finish(), code);
    }
    Probe echo({"echo", "first line", "second"});
    EXPECT_EQ(echo.Line(), "first line");
    EXPECT_EQ(echo.Line(), "second");
    // After the last line the probe's output ends, so the next read gives "<eof>".
    EXPECT_EQ(echo.Line(), "<eof>");
    EXPECT_EQ(echo.Finish(), 0u);

    Probe sleeper({"sleep", "60000"});
    // Waiting for the line ensures the child is running before it is inspected.
    ASSERT_EQ(sleeper.Line(), "sleeping");
    EXPECT_EQ(sleeper.Process().Wait(20), WAIT_TIMEOUT);
    // A running process reports STILL_ACTIVE as its exit code.
    EXPECT_EQ(sleeper.Process().ExitCode(), STILL_ACTIVE);
    ASSERT_TRUE(sleeper.Process().Terminate(77));
    // Finish returns the code given to Terminate.
    EXPECT_EQ(sleeper.Finish(), 77u);
}

TEST(ConformanceProcess, MissingProgramIsFileNotFound) {
    StartInfo info;
    info.application = "C:\\no\\such\\program.exe";
    info.commandLine = "\"C:\\no\\such\\program.exe\"";
    Process p;
    EXPECT_FALSE(Process::Start(info, p));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(ConformanceProcess, ListShowsThisProcessAndItsChild) {
    Probe child({"sleep", "60000"});
    // The child has announced itself, so it must be in the listing.
    ASSERT_EQ(child.Line(), "sleeping");
    auto list = ListProcesses();
    auto find = [&](uint32_t id) {
        return std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.id == id; });
    };
    auto self = find(GetCurrentProcessId());
    ASSERT_NE(self, list.end());
    auto probe = find(child.Process().Id());
    ASSERT_NE(probe, list.end());
    EXPECT_EQ(probe->parentId, GetCurrentProcessId());
    EXPECT_EQ(ExtractFileName(probe->imagePath), "conformance_probe.exe");
    EXPECT_GT(probe->startTime, 0.0);
}

TEST(ConformanceIpc, NamedMutexLivesWhileAProcessHoldsIt) {
    const std::string name = UniqueName("mutex");
    EXPECT_FALSE(NamedMutex::Exists(name));
    {
        // Preset to true, so the check shows that Create wrote false.
        bool existed = true;
        auto m = NamedMutex::Create(name, existed);
        ASSERT_TRUE(m);
        EXPECT_FALSE(existed);
        Probe other({"mutex-exists", name});
        EXPECT_EQ(other.Line(), "1");
        bool again = false;
        // A second Create of the same name reports that the mutex existed; both handles close at
        // the block's end, after which the name must be gone.
        auto second = NamedMutex::Create(name, again);
        EXPECT_TRUE(again);
    }
    EXPECT_FALSE(NamedMutex::Exists(name));
    {
        Probe holder({"mutex-hold", name});
        ASSERT_EQ(holder.Line(), "created");
        EXPECT_TRUE(NamedMutex::Exists(name));
        // Finish waits for the end, so the checks below see the holder gone.
        holder.Process().Terminate(1); // killed, not ended cleanly: the mutex still goes
        holder.Finish();
    }
    EXPECT_FALSE(NamedMutex::Exists(name));
    EXPECT_FALSE(NamedMutex::Open(name));
}

TEST(ConformanceIpc, SharedMemoryIsSharedAcrossProcesses) {
    const std::string name = UniqueName("shm");
    // Preset to true, so the check shows that Create wrote false.
    bool existed = true;
    auto block = SharedMemory::Create(name, 4096, existed);
    ASSERT_TRUE(block);
    EXPECT_FALSE(existed);
    EXPECT_EQ(block->Data()[0], 0); // a new block starts zeroed
    block->Data()[0] = 41;
    // The probe prints the byte it found, 41, and writes 42; Finish waits until it has ended, so
    // the write is in place before the check.
    Probe p({"shm-increment", name, "4096"});
    EXPECT_EQ(p.Line(), "41");
    EXPECT_EQ(p.Finish(), 0u);
    EXPECT_EQ(block->Data()[0], 42);
    EXPECT_FALSE(SharedMemory::Open(UniqueName("absent"), 16));
}

TEST(ConformanceIpc, RegisteredMessagesArePostedToAWindowOfAnotherProcess) {
    const std::string msgName = UniqueName("message");
    uint32_t msg = RegisterWindowMessage(msgName);
    // Registered messages fall in the range 0xC000 to 0xFFFF, and the same name gives the same
    // number here and in the probe.
    EXPECT_GE(msg, 0xC000u);
    EXPECT_LE(msg, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessage(msgName), msg);
    Probe other({"message", msgName});
    EXPECT_EQ(other.Line(), std::to_string(msg));

    const std::string caption = UniqueName("window");
    auto window = Window::Create(caption, "VandrelConformanceClass", false);
    // The test is skipped only when creation fails under Wine; elsewhere a failure is asserted.
    if (!window && conformance::UnderWine())
        GTEST_SKIP()
            << "Wine differs from Windows: it creates no window without a display (run it under Xvfb)";
    ASSERT_TRUE(window) << "error " << GetLastError();
    auto found = FindWindow(std::nullopt, caption);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->hwnd, window->Handle());
    EXPECT_EQ(found->processId, GetCurrentProcessId());
    EXPECT_EQ(found->className, "VandrelConformanceClass");
    EXPECT_FALSE(found->visible);
    EXPECT_TRUE(IsWindow(window->Handle()));

    // "-9" shows that lParam arrives signed.
    Probe poster({"post", caption, msgName, "7", "-9"});
    EXPECT_EQ(poster.Line(), "posted");
    // Waits for delivery before taking the queued messages.
    ASSERT_TRUE(window->WaitForMessages(5000));
    auto messages = window->TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, msg);
    EXPECT_EQ(messages[0].wParam, 7u);
    EXPECT_EQ(messages[0].lParam, -9);

    // The handle is kept before reset destroys the window, so later calls can show it is no longer
    // valid.
    uint64_t hwnd = window->Handle();
    window.reset();
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(PostMessage(hwnd, msg, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

} // namespace
