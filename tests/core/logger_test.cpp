// The logger on a temporary machine: exact line formats of "program.log" and "program_error.log",
// folding, masking, rotation, the batch thread's timing, capture and the run list.
#include "core/Archive.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "tests/core/CoreTestHelper.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using coretest::ReadBytes;
using coretest::ReadLines;
using ::testing::Test;

// The fake clock stands still at 2025-12-09 12:00:00 (the minimal machine's local time equals UTC).
constexpr const char* T = "12/9/2025 12:00:00 PM";

class LoggerTest : public Test {
protected:
    void SetUp() override {
        folder_ = platform::GetShellFolder(platform::Csidl::AppData) + "\\Vandrel\\";
        ASSERT_TRUE(platform::ForceDirectories(folder_));
        StartLogger(folder_);
        ASSERT_TRUE(IsLoggerRunning());
    }
    void TearDown() override {
        XLog::RegisterLogPrefixFunction({});
        SetGlobalExceptionHandler({});
        SetLogDebugHooks({});
        ResetLogDebugCheck();
        StopCapture(true);
        XLog::SaveAllLogs(true);
        SetLogNamesCollect(false);
        SetLoggerStopFlag(false);
    }
    std::vector<std::string> MainLog() { return ReadLines(folder_ + "program.log"); }
    std::vector<std::string> ErrorLog() { return ReadLines(folder_ + "program_error.log"); }
    std::string L(const std::string& rest) { return std::string(T) + rest; }

    testsupport::TempMachine machine_;
    platform::ScopedFakeClock clock_{46000.5, 3600000};
    std::string folder_;
};

// The demonstration of the log formats: what a run leaves in the work folder of the machine.
TEST_F(LoggerTest, WritesExactLineFormatsToProgramLogAndErrorLog) {
    XLog::Info("Start");
    XLog::Info("Scan", "C:\\Users\\User\\Documents\\x.txt");
    XLog::Error("XFile.Test", "Cannot open", "p.ini", 5);
    XLog::Error("Func", "", "", 0);
    XLog::SaveAllLogs(false);

    std::string bytes = ReadBytes(folder_ + "program.log");
    ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF") << "a new log starts with a byte-order mark";
    EXPECT_EQ(bytes.find("\xEF\xBB\xBF", 3), std::string::npos) << "appended batches carry no mark";
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
    std::vector<std::string> expected = {
        L(" : Start"),
        L(" : Scan PARAMS: %userpath%\\Documents\\x.txt"),
        L(" ERROR (): XFile.Test MESS: Cannot open PARAMS: p.ini LAST_ERR (5, 00000005): Access is denied"),
        L(" ERROR (): Func"),
    };
    EXPECT_EQ(MainLog(), expected);

    std::vector<std::string> errors = ErrorLog();
    std::vector<std::string> firstBlock = {
        L(": ERROR (): XFile.Test MESS: Cannot open PARAMS: p.ini LAST_ERR (5, 00000005): Access is denied"),
        "Last log entries:",
        L(" : Start"),
        L(" : Scan PARAMS: %userpath%\\Documents\\x.txt"),
        std::string(40, '='),
    };
    ASSERT_GE(errors.size(), firstBlock.size() + 1);
    EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.begin() + 5), firstBlock);
    EXPECT_EQ(errors[5], L(": ERROR (): Func"));
    EXPECT_EQ(errors.back(), std::string(40, '='));
}

TEST_F(LoggerTest, FoldsRepeatedLinesAndCountsOnlyTheUnwritten) {
    for (int i = 0; i < 10; ++i)
        XLog::Info("same");
    XLog::Info("other");
    for (int i = 0; i < 3; ++i)
        XLog::Error("F", "m");
    XLog::Info("after");
    XLog::Error("G", "x");
    XLog::Error("G", "x");
    XLog::SaveAllLogs(false); // a save with a repetition pending uses the form without a blank

    std::vector<std::string> log = MainLog();
    std::vector<std::string> expected = {
        L(" : same"),
        L(" : Multiple logs: : same Count: 9"),
        L(" : other"),
        L(" ERROR (): F MESS: m"),
        "Multiple errors: ERROR (): F MESS: m Count: 2",
        L(" : after"),
        L(" ERROR (): G MESS: x"),
        "Multiple errors:ERROR (): G MESS: x Count: 1",
    };
    EXPECT_EQ(log, expected);
}

TEST_F(LoggerTest, MasksTheProfilePathInAnyLetterCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\USERS\\USER\\a.txt", "%userpath%\\a.txt"},
        {"c:\\users\\user\\b", "%userpath%\\b"},
        {"x C:\\uSeRs\\UsEr y C:\\Users\\User", "x %userpath% y %userpath%"},
        {"C:\\Users\\Use", "C:\\Users\\Use"},
    };
    for (const auto& [in, out] : cases)
        XLog::Error("F", in);
    XLog::SaveAllLogs(false);
    std::vector<std::string> log = MainLog();
    ASSERT_EQ(log.size(), std::size(cases));
    for (size_t i = 0; i < log.size(); ++i)
        EXPECT_EQ(log[i], L(" ERROR (): F MESS: ") + cases[i].second);
    EXPECT_NE(ReadBytes(folder_ + "program_error.log").find("MESS: %userpath%\\a.txt"), std::string::npos);
}

TEST_F(LoggerTest, ErrorBlockListsUpToTwentyOneLinesBeforeTheError) {
    for (int i = 0; i < 30; ++i)
        XLog::Info("line " + std::to_string(i));
    XLog::Error("F", "boom");
    std::vector<std::string> block = ErrorLog();
    ASSERT_EQ(block.size(), 1u + 1u + 21u + 1u);
    EXPECT_EQ(block[1], "Last log entries:");
    EXPECT_EQ(block[2], L(" : line 9"));
    EXPECT_EQ(block[22], L(" : line 29"));

    // A second error: the block is appended and now sees the first error as a preceding line.
    XLog::Error("F", "again");
    std::vector<std::string> both = ErrorLog();
    ASSERT_EQ(both.size(), 2 * block.size());
    EXPECT_EQ(both[both.size() - 2], L(" ERROR (): F MESS: boom"));
}

TEST_F(LoggerTest, ErrorBlockWithFewLinesListsAllButTheLast) {
    XLog::Info("one");
    XLog::Info("two");
    XLog::Error("F", "boom");
    std::vector<std::string> expected = {L(": ERROR (): F MESS: boom"), "Last log entries:", L(" : one"),
                                         L(" : two"), std::string(40, '=')};
    EXPECT_EQ(ErrorLog(), expected);
}

TEST_F(LoggerTest, RotatesAboveFourHundredThousandBytes) {
    std::string big(400001, 'a');
    ASSERT_TRUE(platform::WriteFileBytes(folder_ + "program.log", big));
    XLog::Info("fresh");
    XLog::SaveAllLogs(false);
    EXPECT_EQ(ReadBytes(folder_ + "program_prev.log"), big);
    EXPECT_EQ(ReadBytes(folder_ + "program.log"), "\xEF\xBB\xBF" + L(" : fresh") + "\r\n");

    // Exactly at the limit the file is appended to.
    std::string limit(400000, 'b');
    ASSERT_TRUE(platform::WriteFileBytes(folder_ + "program.log", limit));
    XLog::Info("more");
    XLog::SaveAllLogs(false);
    EXPECT_EQ(ReadBytes(folder_ + "program.log"), limit + L(" : more") + "\r\n");
    EXPECT_EQ(ReadBytes(folder_ + "program_prev.log"), big);
}

TEST_F(LoggerTest, RotationThatCannotReplacePrevKeepsTheCurrentLines) {
    std::string big(400001, 'a');
    ASSERT_TRUE(platform::WriteFileBytes(folder_ + "program.log", big));
    ASSERT_TRUE(platform::WriteFileBytes(folder_ + "program_prev.log", "old generation"));
    {
        // Another handle that refuses deletion keeps "_prev" from being replaced.
        platform::File holder;
        ASSERT_TRUE(platform::File::Open(folder_ + "program_prev.log", platform::GENERIC_READ, 0,
                                         platform::OPEN_EXISTING, holder));
        XLog::Info("kept");
        XLog::SaveAllLogs(false);
    }
    EXPECT_EQ(ReadBytes(folder_ + "program_prev.log"), "old generation");
    EXPECT_EQ(ReadBytes(folder_ + "program.log"), big + L(" : kept") + "\r\n");

    XLog::Info("later");
    XLog::SaveAllLogs(false);
    EXPECT_EQ(ReadBytes(folder_ + "program_prev.log"), big + L(" : kept") + "\r\n");
    EXPECT_EQ(ReadBytes(folder_ + "program.log"), "\xEF\xBB\xBF" + L(" : later") + "\r\n");
}

TEST_F(LoggerTest, BatchThreadMovesEveryFiveSecondsAndSavesByTheHundredLineOrSixtySecondRule) {
    // Two rounds of the thread after each step: the second proves the first finished its work.
    auto rounds = [] {
        ASSERT_TRUE(WaitLoggerAlive());
        ASSERT_TRUE(WaitLoggerAlive());
    };
    XLog::Info("a");
    XLog::Info("b");
    clock_.clock().Advance(30000); // moved and due for a save, but 2 lines and 30 s: not yet
    rounds();
    EXPECT_FALSE(platform::FileExists(folder_ + "program.log"));
    clock_.clock().Advance(30000); // 60 s since the last save
    rounds();
    EXPECT_EQ(MainLog(), (std::vector<std::string>{L(" : a"), L(" : b")}));

    for (int i = 0; i < 100; ++i)
        XLog::Info("n" + std::to_string(i));
    clock_.clock().Advance(30000); // 30 s after the last save, but 100 lines pending
    rounds();
    EXPECT_EQ(MainLog().size(), 102u);
}

TEST_F(LoggerTest, CaptureKeepsEveryLineUnfoldedAndSavesAtOnce) {
    XLog::Info("before");
    StartCapture();
    XLog::Info("dup");
    XLog::Info("dup");
    std::vector<std::string> captured = StopCapture(true);
    XLog::Info("after");
    EXPECT_EQ(captured, (std::vector<std::string>{L(" : dup"), L(" : dup")}));
    // Saved after every captured message, without SaveAllLogs.
    EXPECT_EQ(MainLog().size(), 3u);
    EXPECT_EQ(XLog::GetNonTrackLogs(), (std::vector<std::string>{L(" : before"), L(" : after")}));
}

// Workers log while the main thread waits for them without serving anything: no hand-over to the main
// thread may be needed.
TEST_F(LoggerTest, WorkersLogWhileTheMainThreadWaitsForThem) {
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                XLog::Info("worker " + std::to_string(t) + " " + std::to_string(i));
        });
    for (std::thread& w : workers)
        w.join();
    const std::vector<std::string> run = XLog::GetNonTrackLogs();
    EXPECT_EQ(run.size(), 2000u);
    // Each worker's lines keep their order.
    std::vector<int> next(4, 0);
    for (const std::string& line : run) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.substr(line.find(" : worker ")).c_str(), " : worker %d %d", &t, &i), 2)
            << line;
        EXPECT_EQ(i, next[t]++) << line;
    }
    XLog::SaveAllLogs(false);
    EXPECT_EQ(MainLog().size(), 2000u);
}

// A thread that has logged before keeps masking with the user path as it is now, not as it was.
TEST_F(LoggerTest, ChangedUserPathReachesThreadsThatLoggedBefore) {
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    auto waitFor = [&](int s) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return step >= s; });
    };
    auto advance = [&] {
        std::lock_guard<std::mutex> lock(m);
        ++step;
        cv.notify_all();
    };
    std::thread worker([&] {
        XLog::Info("first", "C:\\Users\\User\\a.txt");
        advance();
        waitFor(2);
        XLog::Info("second", "D:\\Home\\b.txt C:\\Users\\User\\c.txt");
    });
    waitFor(1);
    SetLogUserPath("D:\\HOME\\");
    advance();
    worker.join();
    SetLogUserPath("C:\\Users\\User"); // the machine's own, for the tests after this one
    EXPECT_EQ(XLog::GetNonTrackLogs(),
              (std::vector<std::string>{L(" : first PARAMS: %userpath%\\a.txt"),
                                        L(" : second PARAMS: %userpath%\\b.txt C:\\Users\\User\\c.txt")}));
}

TEST_F(LoggerTest, CollectRunWritesTheCFiles) {
    SetLogNamesCollect(true);
    XLog::Error("F", "m");
    EXPECT_TRUE(platform::FileExists(folder_ + "program_c.log"));
    EXPECT_TRUE(platform::FileExists(folder_ + "program_c_error.log"));
    EXPECT_FALSE(platform::FileExists(folder_ + "program.log"));
}

TEST_F(LoggerTest, StopFlagEndsTheLoggerAfterAFinalSaveAndKeepsItFromStartingAgain) {
    XLog::Info("last words");
    SetLoggerStopFlag(true);
    for (int i = 0; i < 50 && IsLoggerRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(IsLoggerRunning());
    EXPECT_EQ(MainLog(), std::vector<std::string>{L(" : last words")});
    StartLogger(folder_);
    EXPECT_FALSE(IsLoggerRunning());
    XLog::Info("lost");
    EXPECT_TRUE(XLog::GetNonTrackLogs().empty());
}

TEST_F(LoggerTest, RegisteredPrefixFillsTheEmptyPrefixOnly) {
    XLog::RegisterLogPrefixFunction([] { return std::string("T7"); });
    XLog::Info("tagged", "p");
    XLog::Error("F", "m");
    XLog::CustomInfo("own", "kept");
    XLog::RegisterLogPrefixFunction({});
    XLog::Info("plain");
    XLog::SaveAllLogs(false);
    EXPECT_EQ(MainLog(), (std::vector<std::string>{L(" T7: tagged PARAMS: p"), L(" ERROR (T7): F MESS: m"),
                                                   L(" own: kept"), L(" : plain")}));
}

TEST_F(LoggerTest, CloseAllLogsWritesPendingRepetitionsAndClearAllLogsStartsAfresh) {
    XLog::Info("same");
    XLog::Info("same");
    XLog::Info("same");
    XLog::Error("F", "m");
    XLog::Error("F", "m");
    XLog::CloseAllLogs();
    EXPECT_EQ(MainLog(), (std::vector<std::string>{L(" : same"), L(" : Multiple logs: : same Count: 2"),
                                                   L(" ERROR (): F MESS: m"),
                                                   "Multiple errors: ERROR (): F MESS: m Count: 1"}));
    ASSERT_TRUE(platform::WriteFileBytes(folder_ + "program_prev.log", "old"));

    XLog::Info("unsaved");
    XLog::ClearAllLogs();
    for (const char* name : {"program.log", "program_error.log", "program_prev.log"})
        EXPECT_FALSE(platform::FileExists(folder_ + name)) << name;
    EXPECT_TRUE(XLog::GetNonTrackLogs().empty());
    EXPECT_TRUE(IsLoggerRunning());
    // The last line is forgotten too: the same line again is written, not counted.
    XLog::Error("F", "m");
    XLog::SaveAllLogs(false);
    EXPECT_EQ(MainLog(), std::vector<std::string>{L(" ERROR (): F MESS: m")});
}

// A worker's exception reaches the application's handler on the main thread (served by an event loop).
TEST_F(LoggerTest, GlobalExceptionIsHandedToTheMainThread) {
    XLog::SynchronizeGlobalException("nobody", std::make_exception_ptr(std::runtime_error("x")));

    std::string seen;
    std::thread::id ranOn;
    SetGlobalExceptionHandler([&](const std::string& sender, std::exception_ptr e) {
        ranOn = std::this_thread::get_id();
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            seen = sender + ": " + ex.what();
        }
    });
    TEventLoop loop;
    std::thread worker([&] {
        XLog::SynchronizeGlobalException("TScanThread", std::make_exception_ptr(std::runtime_error("boom")));
        loop.Quit();
    });
    EXPECT_TRUE(loop.Run(5000));
    worker.join();
    EXPECT_EQ(seen, "TScanThread: boom");
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    seen.clear();
    SetLoggerStopFlag(true);
    XLog::SynchronizeGlobalException("late", std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_EQ(seen, "");
}

class LoggerDebugTest : public LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        TLogDebugHooks hooks;
        hooks.showDebugWindow = [this](const std::string& text, const std::vector<std::string>& runList) {
            windowText_ = text;
            windowRunList_ = runList;
            windowThread_ = std::this_thread::get_id();
            ++windows_;
        };
        hooks.showTerminateError = [this](const std::string& line, bool) { terminateLines_.push_back(line); };
        SetLogDebugHooks(hooks);
    }
    std::string windowText_;
    std::vector<std::string> windowRunList_;
    std::thread::id windowThread_;
    int windows_ = 0;
    std::vector<std::string> terminateLines_;
};

TEST_F(LoggerDebugTest, WithoutTheMarkerFileErrorsShowNothing) {
    XLog::Error("F", "m");
    SetLoggerStopFlag(true);
    XLog::Error("G", "late");
    EXPECT_EQ(windows_, 0);
    EXPECT_TRUE(terminateLines_.empty());
}

TEST_F(LoggerDebugTest, MarkerFileShowsTheLogsOnEveryErrorAndLateErrorsInABox) {
    ASSERT_TRUE(platform::WriteFileBytes("C:\\debug.log.pc", ""));
    ASSERT_TRUE(platform::WriteFileBytes(folder_ + "program_prev.log", "previous run\r\n"));
    XLog::Info("before");
    XLog::Error("F", "C:\\Users\\User\\x");
    EXPECT_EQ(windows_, 1);
    EXPECT_EQ(windowText_,
              "previous run\r\n" + L(" : before") + "\r\n" + L(" ERROR (): F MESS: %userpath%\\x") + "\r\n");
    EXPECT_EQ(windowRunList_, XLog::GetNonTrackLogs());
    XLog::Info("no window for information");
    EXPECT_EQ(windows_, 1);

    // From a worker the window opens on the main thread.
    TEventLoop loop;
    std::thread worker([&] {
        XLog::Error("Worker", "failed");
        loop.Quit();
    });
    EXPECT_TRUE(loop.Run(5000));
    worker.join();
    EXPECT_EQ(windows_, 2);
    EXPECT_EQ(windowThread_, std::this_thread::get_id());

    // After the stop flag the logger is gone; the error still reaches the box, masked.
    SetLoggerStopFlag(true);
    for (int i = 0; i < 50 && IsLoggerRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    XLog::Error("CoreDone", "C:\\USERS\\USER\\late", "", 5);
    EXPECT_EQ(windows_, 2);
    EXPECT_EQ(terminateLines_,
              std::vector<std::string>{"ERROR (): CoreDone MESS: %userpath%\\late LAST_ERR (5, 00000005): "
                                       "Access is denied"});
}

TEST(LoggerWithoutStart, DropsEverything) {
    testsupport::TempMachine machine;
    XLog::Info("nobody listens");
    XLog::Error("F", "m");
    std::vector<std::string> list;
    EXPECT_FALSE(XLog::AddLastLogs(list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(XLog::GetNonTrackLogs().empty());
    EXPECT_FALSE(WaitLoggerAlive());
}

TEST_F(LoggerTest, ReportArchiveHoldsLogsProcessListAndStateFiles) {
    ASSERT_TRUE(platform::WriteFileBytes(folder_ + "Devices.ini", "[x]\r\n"));
    ASSERT_TRUE(platform::WriteFileBytes(folder_ + "pkg.status", "s"));
    XLog::Error("F", "m");
    std::string full = CreateReportArchive("", "report.zip", false);
    ASSERT_EQ(full, folder_ + "report.zip");
    std::vector<std::string> items;
    ASSERT_TRUE(ListArchive(full, items));
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::string>{"Devices.ini", "pkg.status", "processes.log", "program.log",
                                               "program_error.log"}));
    std::string logsOnly = CreateReportArchive(folder_, "logs.zip", true);
    ASSERT_TRUE(ListArchive(logsOnly, items));
    EXPECT_EQ(std::count(items.begin(), items.end(), "Devices.ini"), 0);
}

TEST(DumpLog, WritesUtf16LinesWithTheSystemMessage) {
    testsupport::TempMachine machine;
    XDumpLog log;
    log.Error("F", "not open yet", -1, "p");
    ASSERT_TRUE(log.Open("C:\\dump"));
    log.Error("Copy", "CopyFile fail", 5, "a.sys");
    log.Error("Scan", "Empty", -1, "");
    log.Close();
    std::string bytes = ReadBytes("C:\\dump\\InternalLogsDoNotCopyToProduction\\errors.log");
    EXPECT_EQ(
        base::Utf16LeBytesToUtf8(bytes),
        "Copy: CopyFile fail; Params: a.sys; Last error: 5 Access is denied\r\nScan: Empty; Params: \r\n");
}

} // namespace
