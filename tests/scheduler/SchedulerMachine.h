#pragma once
// VNSchedule as a process of a fresh machine (header only). The program folder is a private folder
// holding VNSchedule, vandrel-machine and, as "Vandrel", a script that only records its arguments, so a
// test sees every start of the main program without a main window coming up.

#include "base/DateTime.h"
#include "core/Params.h"
#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/sim/Session.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

class SchedulerMachine : public ::testing::Test {
protected:
    // Period of the scheduler's timers in these tests.
    static constexpr int kTimerMs = 100;

    void SetUp() override {
        namespace fs = std::filesystem;
        programFolder_ = std::make_unique<ProgramFolder>(
            std::initializer_list<const char*>{"VNSchedule", "vandrel-machine"});
        startsFile_ = programFolder_->File("main-starts.txt");
        std::ofstream script(programFolder_->File("Vandrel"));
        script << "#!/bin/sh\necho \"[$*]\" >> '" << startsFile_ << "'\n";
        script.close();
        fs::permissions(programFolder_->File("Vandrel"), fs::perms::owner_all, fs::perm_options::add);
        machine_ = std::make_unique<TempMachine>("minimal");
        InitVersions();
        AssignFolders(false);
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

    // Starts VNSchedule.exe of the program folder with an argument text, off-screen, its timers firing
    // every timerMs.
    platform::Process& StartScheduler(const std::string& args = "", int timerMs = kTimerMs) {
        platform::StartInfo info;
        info.application = Folders().Program + "VNSchedule.exe";
        info.commandLine = "\"" + info.application + "\"" + (args.empty() ? "" : " " + args);
        info.hidden = true;
        info.environment["QT_QPA_PLATFORM"] = "offscreen";
        info.environment["VANDREL_SCHEDULER_TIMER_MS"] = std::to_string(timerMs);
        running_.emplace_back();
        EXPECT_TRUE(platform::Process::Start(info, running_.back())) << info.commandLine;
        return running_.back();
    }

    // Runs it to its end: the exit code, or -1 when it did not end in time.
    int64_t RunScheduler(const std::string& args, uint32_t timeoutMs = 20000) {
        platform::Process& p = StartScheduler(args);
        if (p.Wait(timeoutMs) != platform::WAIT_OBJECT_0)
            return -1;
        return p.ExitCode();
    }

    static std::optional<platform::WindowInfo> SchedulerWindow() {
        return platform::FindWindow(std::string("TForm1a"), std::string("VNSchedule"));
    }

    // Starts the scheduler and waits until its window exists and its first configuration load is over
    // (the timers run from then on).
    platform::Process& StartLoadedScheduler(const std::string& args = "") {
        platform::Process& p = StartScheduler(args);
        EXPECT_TRUE(WaitFor([] { return SchedulerWindow().has_value(); }, 15000));
        platform::Sleep(2000);
        return p;
    }

    // The argument text of every start of the main program so far, oldest first ("[]": no argument).
    std::vector<std::string> MainStarts() const {
        std::vector<std::string> starts;
        std::ifstream in(startsFile_);
        for (std::string line; std::getline(in, line);)
            starts.push_back(line);
        return starts;
    }
    bool WaitForMainStarts(size_t count, int timeoutMs = 15000) const {
        return WaitFor([&] { return MainStarts().size() >= count; }, timeoutMs);
    }

    // The machine's clock, in its local time.
    static void SetLocalClock(int year, int month, int day, int hour, int minute, int second) {
        const base::TDateTime local =
            base::EncodeDate(year, month, day) + base::EncodeTime(hour, minute, second, 0);
        ASSERT_TRUE(
            platform::sim::SetMachineClock(base::LocalToUtc(local, platform::GetTimeZoneBiasMinutes())));
    }
    static void AdvanceClockSeconds(double seconds) {
        ASSERT_TRUE(platform::sim::SetMachineClock(platform::sim::MachineNowUtc() + seconds / 86400.0));
    }
    // The user's last keyboard or mouse input, that many seconds ago on the machine's clock.
    static void SetIdleSeconds(double seconds) {
        ASSERT_TRUE(platform::sim::SetLastInputUtc(platform::sim::MachineNowUtc() - seconds / 86400.0));
    }
    // What "vandrel-machine resume" does: every window hears of the resume.
    static void Resume() {
        for (const auto& w : platform::EnumWindows())
            platform::PostMessage(w.hwnd, platform::WM_POWERBROADCAST, platform::PBT_APMRESUMESUSPEND, 0);
    }

    std::unique_ptr<ProgramFolder> programFolder_;
    std::string startsFile_;
    std::unique_ptr<TempMachine> machine_;
    std::deque<platform::Process> running_; // references handed out must stay valid
};

} // namespace testsupport
