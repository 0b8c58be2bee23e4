// update-db and scan in an 80-column terminal (tmux): one progress line while they work, erased at the end,
// and no output line wider than the terminal. install asks on the terminal and stops on Ctrl-C.

#include "core/CoreInit.h"
#include "platform/Ipc.h"
#include "tests/cli/CliRun.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

using clitest::Quote;
using testsupport::RunCapture;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    while (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

size_t Columns(const std::string& line) {
    size_t n = 0;
    for (unsigned char c : line)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool IsProgress(const std::string& line) {
    for (const char* phase :
         {"checking for", "connecting", "waiting for", "downloading", "extracting", "scanning"})
        if (line.starts_with(phase))
            return true;
    return false;
}

class TerminalSession : public ::testing::Test {
protected:
    void SetUp() override {
        int code = 0;
        RunCapture("command -v tmux", code);
        if (code != 0)
            GTEST_SKIP() << "tmux is not installed (scripts/setup-deps.sh)";
        catalog_ = testsupport::DemoCatalog();
        ASSERT_FALSE(catalog_.empty()) << "the demo catalog could not be built";
        ASSERT_TRUE(server_.Start(catalog_));
        socket_ = "vandrel-test-" + std::to_string(::getpid());
    }
    void TearDown() override {
        int code = 0;
        RunCapture(Tmux("kill-server") + " 2>/dev/null", code);
    }

    std::string Tmux(const std::string& args) const { return "tmux -L " + socket_ + " -f /dev/null " + args; }

    // Starts the script in an 80x40 pane. A start just as the server of the last session exits can meet
    // "server exited unexpectedly": it is tried again.
    bool StartPane(const std::string& script) const {
        int code = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            RunCapture(Tmux("new-session -d -s s -x 80 -y 40 " +
                            Quote("bash --norc --noprofile -c " + Quote(script))),
                       code);
            if (code == 0)
                return true;
        }
        return false;
    }

    // The pane's text, wrapped lines joined so a too-wide line shows as one long line.
    std::string Pane() const {
        int code = 0;
        return RunCapture(Tmux("capture-pane -p -J -t s"), code);
    }

    // The pane's text once `until` shows in it (or after a minute).
    std::string WaitForPane(const std::string& until) const {
        std::string pane;
        for (int i = 0; i < 1200 && pane.find(until) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pane = Pane();
        }
        return pane;
    }

    // Runs the command line in an 80x40 pane; the pane's snapshots while it runs and at its end.
    std::vector<std::string> RunInPane(const std::string& commandLine) {
        const std::string done = dir_ + "/done";
        const std::string script = commandLine + "; echo \"[exit $?]\"; touch " + Quote(done) + "; sleep 600";
        EXPECT_TRUE(StartPane(script));
        int code = 0;
        std::vector<std::string> snapshots;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline) {
            snapshots.push_back(Pane());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        snapshots.push_back(Pane());
        RunCapture(Tmux("kill-session -t s"), code);
        return snapshots;
    }

    std::string catalog_, socket_;
    std::string dir_ = testsupport::MakeTempDir("vandrel-tmux");
    testsupport::ServerProcess server_;
    testsupport::TempMachine machine_{"demo"};
};

TEST_F(TerminalSession, UpdateDbAndScanShowOneProgressLineThatEndsCleanly) {
    // Thousands of devices: the scan lasts long enough to be seen working, with long device names.
    int code = 0;
    RunCapture(Quote(testsupport::BinPath("vandrel-machine")) + " --machine " + Quote(machine_.Folder()) +
                   " gen-devices 3000",
               code);
    ASSERT_EQ(code, 0);
    const std::string cli = Quote(testsupport::BinPath("vandrel-cli")) + " --machine " +
                            Quote(machine_.Folder()) + " --server " + Quote(server_.Url());
    const auto snapshots = RunInPane("unset COLUMNS; " + cli + " update-db && " + cli + " scan");
    ASSERT_FALSE(snapshots.empty());
    const std::vector<std::string> end = Lines(snapshots.back());
    std::string shown;
    for (const auto& l : end)
        shown += l + "\n";

    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end.back(), "[exit 0]") << shown;
    EXPECT_NE(shown.find("update:   finished"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Scan finished: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("DEVICE"), std::string::npos) << shown;
    for (const auto& line : end) {
        EXPECT_FALSE(IsProgress(line)) << "a progress line was left behind:\n" << shown;
        EXPECT_LE(Columns(line), 80u) << "wrapped at 80 columns: " << line;
    }
    // While they ran: never more than one progress line, and none wider than the pane.
    size_t scanning = 0;
    for (const auto& snapshot : snapshots) {
        size_t progress = 0;
        for (const auto& line : Lines(snapshot)) {
            progress += IsProgress(line);
            scanning += line.starts_with("scanning");
            EXPECT_LE(Columns(line), 80u) << line;
        }
        EXPECT_LE(progress, 1u) << snapshot;
    }
    EXPECT_GT(scanning, 0u) << "the scan's progress was never shown";
}

// No answers a question and Ctrl-C one in the middle: both end the installation as cancelled.
TEST_F(TerminalSession, InstallAsksAndStopsOnCtrlC) {
    const std::string cli = Quote(testsupport::BinPath("vandrel-cli")) + " --machine " +
                            Quote(machine_.Folder()) + " --server " + Quote(server_.Url());
    int code = 0;
    const std::string list = RunCapture(cli + " update-db >/dev/null && " + cli + " scan --json", code);
    ASSERT_EQ(code, 0);
    const std::string name = "\"name\": \"Lenovo - PM Device\"";
    const size_t at = list.find(name), p = list.find("\"package\": \"", at);
    ASSERT_NE(at, std::string::npos) << list;
    const std::string package = list.substr(p + 12, list.find('"', p + 12) - p - 12);

    // Starts the installation in a pane; the pane's text once `until` shows in it (or after a minute).
    auto start = [&] {
        ASSERT_TRUE(
            StartPane(cli + " install " + package + " --no-restore-point; echo \"[exit $?]\"; sleep 600"));
    };
    auto waitFor = [&](const std::string& until) { return WaitForPane(until); };

    start();
    std::string pane = waitFor("Install Lenovo - PM Device? [y/N]");
    ASSERT_NE(pane.find("[y/N]"), std::string::npos) << pane;
    RunCapture(Tmux("send-keys -t s n Enter"), code);
    pane = waitFor("[exit ");
    EXPECT_NE(pane.find("[exit 130]"), std::string::npos) << pane;
    EXPECT_NE(pane.find("): cancelled"), std::string::npos) << pane;
    RunCapture(Tmux("kill-session -t s"), code);

    start();
    waitFor("[y/N]");
    RunCapture(Tmux("send-keys -t s y Enter"), code);
    pane = waitFor("installing");
    ASSERT_NE(pane.find("installing"), std::string::npos) << "no progress line:\n" << pane;
    RunCapture(Tmux("send-keys -t s C-c"), code);
    pane = waitFor("[exit ");
    EXPECT_NE(pane.find("[exit 130]"), std::string::npos) << pane;
    EXPECT_NE(pane.find("): cancelled (isCancelled)"), std::string::npos) << pane;
    RunCapture(Tmux("kill-session -t s"), code);
}

// Another program's update holds the machine's update lock: update-db says it waits, and once that one
// ends decides afresh: the missing database it fetches itself, the current one it leaves.
TEST_F(TerminalSession, UpdateDbWaitsForAnotherProgramsUpdate) {
    const std::string cli = Quote(testsupport::BinPath("vandrel-cli")) + " --machine " +
                            Quote(machine_.Folder()) + " --server " + Quote(server_.Url());
    // The holder is ended here whatever happens: the pane's shell does not take its jobs along.
    struct HolderKiller {
        std::string pidFile;
        ~HolderKiller() {
            std::ifstream in(pidFile);
            long pid = 0;
            if (!(in >> pid) || pid <= 0)
                return;
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (command.find("platform_probe") != std::string::npos) // not a process that took its number
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    };
    for (const char* outcome :
         {"update:   finished", "update:   not needed (waited for another program's update)"}) {
        SCOPED_TRACE(outcome);
        const std::string held = dir_ + "/held",
                          release = "vandrel-test-release-" + std::string(outcome).substr(10, 3);
        const std::string holder = "VANDREL_MACHINE=" + Quote(machine_.Folder()) + " " +
                                   Quote(testsupport::BinPath("platform_probe")) + " mutex-hold " +
                                   Quote(std::string(kMutexDbUpdate)) + " " + release + " >" + Quote(held);
        std::filesystem::remove(held);
        HolderKiller killer{dir_ + "/holder.pid"};
        const std::string script = holder + " & echo $! >" + Quote(killer.pidFile) +
                                   "; until grep -q existed=0 " + Quote(held) + "; do sleep 0.05; done; " +
                                   cli + " update-db; echo \"[exit $?]\"; sleep 600";
        int code = 0;
        ASSERT_TRUE(StartPane(script));
        std::string pane = WaitForPane("waiting for another program's update");
        ASSERT_NE(pane.find("waiting for another program's update"), std::string::npos) << pane;
        EXPECT_EQ(pane.find("[exit "), std::string::npos) << pane;

        bool existed = false;
        auto released = platform::NamedMutex::Create(release, existed);
        ASSERT_NE(released, nullptr);
        pane = WaitForPane("[exit ");
        EXPECT_NE(pane.find("[exit 0]"), std::string::npos) << pane;
        EXPECT_NE(pane.find(outcome), std::string::npos) << pane;
        for (const auto& line : Lines(pane))
            EXPECT_FALSE(IsProgress(line)) << "a progress line was left behind:\n" << pane;
        RunCapture(Tmux("kill-session -t s"), code);
    }
}

} // namespace
