// The job thread under the scan and the backup: what the caller hears whatever the job does, and the Cancel
// answer as the job sees it.
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "scan/JobRelay.h"
#include "tests/support/LogSearch.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using S = TDriverResultStatus;
using matching::TJobRelay;
using matching::TJobRunner;

// Each test drives jobs through one TJobRunner on a minimal temporary machine, and TearDown waits
// up to 60 s for its threads so that no job outlives the fixture's machine and logger.
class JobRelayTest : public ::testing::Test {
protected:
    testsupport::TempMachine machine_{"minimal"};
    // The first test counts this runner name in the log to tell whether a job's exception was
    // logged.
    TJobRunner runner_{"TTestThread.Execute"};
    // This is captured when the fixture is built, on the test's thread, which Run treats as the
    // interface thread.
    std::thread::id main_ = std::this_thread::get_id();

    void SetUp() override {
        // StartLogger takes Folders().Work, so the folders must be assigned first.
        AssignFolders();
        StartLogger(Folders().Work);
    }
    void TearDown() override { EXPECT_TRUE(runner_.WaitForThreads(60000)); }

    // Runs one job to its end; the statuses its caller heard. The caller cancels at reports of cancelDevice.
    std::vector<S> Run(TJobRunner::TJob job, const std::string& cancelDevice = "") {
        // Run blocks in this loop until the callback sees a final status and quits it, which keeps
        // each case's statuses apart.
        TEventLoop loop;
        std::vector<S> heard;
        bool offThread = false;
        runner_.Start(
            "TestJob",
            [&](S s, const std::string& device, int32_t, int32_t, int32_t, bool& cancel) {
                heard.push_back(s);
                // drStarted is left out of the check, but every later status must arrive on the
                // thread that built the fixture.
                offThread = offThread || (s != S::drStarted && std::this_thread::get_id() != main_);
                // The answer is set afresh on every report, so a report for another device clears
                // it; with the default empty cancelDevice the caller never cancels.
                cancel = !device.empty() && device == cancelDevice;
                if (matching::IsFinalStatus(s))
                    loop.Quit();
            },
            std::move(job));
        EXPECT_TRUE(loop.Run(60000));
        EXPECT_FALSE(offThread) << "a report reached the caller off the interface thread";
        // The final status can reach the caller before the job function returns, so the job thread
        // is waited for before InProgress is checked.
        EXPECT_TRUE(runner_.WaitForThreads(60000));
        EXPECT_FALSE(runner_.InProgress());
        return heard;
    }
};

TEST_F(JobRelayTest, TheCallerHearsExactlyOneFinalStatusWhateverTheJobDoes) {
    struct Case {
        const char* name;
        TJobRunner::TJob job;
        std::vector<S> heard;
        bool logged;
    };
    // The caller always hears drStarted, then the job's reports up to its first final status. A
    // job that gives no final status, or that throws first, is heard as drFailed; an exception
    // after a final status adds nothing but is still logged.
    const std::vector<Case> cases = {
        {"returns without a final status", [](TJobRelay&) {}, {S::drStarted, S::drFailed}, false},
        {"reports after its final status",
         [](TJobRelay& r) {
             r.Report(S::drScanning, 1);
             r.Report(S::drFinished, 100);
             r.Report(S::drScanning, 2);
             r.Report(S::drFailed);
         },
         {S::drStarted, S::drScanning, S::drFinished},
         false},
        {"throws",
         [](TJobRelay&) { throw std::runtime_error("job broke"); },
         {S::drStarted, S::drFailed},
         true},
        {"throws after its final status",
         [](TJobRelay& r) {
             r.Report(S::drCancelled);
             // Another text: the log folds a repeated error into a count.
             throw std::runtime_error("job broke late");
         },
         {S::drStarted, S::drCancelled},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log carries over from case to case, so each case counts against the value it had
        // before that case.
        const size_t before = testsupport::LogCount("TTestThread.Execute");
        EXPECT_EQ(Run(c.job), c.heard);
        EXPECT_EQ(testsupport::LogCount("TTestThread.Execute") > before, c.logged);
    }
}

TEST_F(JobRelayTest, TheJobSeesTheLastCancelAnswerAndACancelFromElsewhere) {
    std::vector<bool> seen;
    const std::vector<S> heard = Run(
        [&](TJobRelay& r) {
            bool cancel = false;
            // Device "a" equals the cancel device given to Run, so the caller sets cancel to true,
            // and CancelAsked shows the relay kept that answer.
            r.Report(S::drScanning, "a", 1, 0, 3, cancel);
            seen.push_back(cancel);
            seen.push_back(r.CancelAsked());
            // A later report gets a fresh answer.
            r.Callback()(S::drScanning, "b", 2, 0, 3, cancel);
            seen.push_back(cancel);
            // The mark is set from the job's side, so CancelAsked is true again after the caller's
            // last answer was false.
            r.AskCancel();
            seen.push_back(r.CancelAsked());
            r.Report(r.CancelAsked() ? S::drCancelled : S::drFinished);
        },
        "a");
    EXPECT_EQ(seen, (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(heard, (std::vector<S>{S::drStarted, S::drScanning, S::drScanning, S::drCancelled}));
}

} // namespace
