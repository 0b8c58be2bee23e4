// Processes of the machine: start, wait, exit codes, captured output, the process list with its tree
// and start times, identities, ShellExecute and reboot requests.

#include "base/Text.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/sim/Host.h"
#include "platform/sim/Machine.h"
#include "platform/sim/ProcessIds.h"
#include "platform/sim/State.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

class ProcessTest : public ::testing::Test {
protected:
    void TearDown() override { SetCurrentProcessBitnessForTesting(0); }

    testsupport::TempMachine machine_;
};

std::string ProbeImage() {
    return ToWindowsPath(testsupport::BinPath("platform_probe"));
}

StartInfo ProbeInfo(const std::string& args, bool capture = true) {
    StartInfo si;
    si.commandLine = base::QuoteArgument(ProbeImage()) + " " + args;
    si.captureOutput = capture;
    return si;
}

std::string ReadLine(Process& p) {
    std::string line;
    char c;
    while (p.ReadOutput(&c, 1, 5000) == 1 && c != '\n')
        line += c;
    return line;
}

std::string ReadAll(Process& p) {
    std::string out;
    char buf[256];
    int64_t n;
    while ((n = p.ReadOutput(buf, sizeof buf, 5000)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

std::map<std::string, std::string> KeyValues(const std::string& text) {
    std::map<std::string, std::string> out;
    for (const std::string& line : base::SplitLines(text)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

const ProcessEntry* FindEntry(const std::vector<ProcessEntry>& list, uint32_t id) {
    for (const auto& e : list)
        if (e.id == id)
            return &e;
    return nullptr;
}

} // namespace

TEST_F(ProcessTest, ExitCodesAndWaitTimeOut) {
    Process p;
    ASSERT_TRUE(Process::Start(ProbeInfo("sleep 300", false), p));
    EXPECT_EQ(p.Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(p.ExitCode(), STILL_ACTIVE);
    EXPECT_EQ(p.Wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(p.ExitCode(), 0u);

    for (uint32_t code : {7u, 255u}) {
        Process q;
        ASSERT_TRUE(Process::Start(ProbeInfo("exit " + std::to_string(code), false), q));
        ASSERT_EQ(q.Wait(INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(q.ExitCode(), code);
    }

    Process killed;
    ASSERT_TRUE(Process::Start(ProbeInfo("sleep 30000", false), killed));
    ASSERT_TRUE(killed.Terminate(42));
    ASSERT_EQ(killed.Wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(killed.ExitCode(), 42u);
    EXPECT_FALSE(killed.Terminate(1));
}

TEST_F(ProcessTest, OutputAndErrorShareOnePipe) {
    Process p;
    ASSERT_TRUE(Process::Start(ProbeInfo("mixed-output"), p));
    EXPECT_EQ(ReadAll(p), "out1\nerr1\nout2\nerr2\nout3\nerr3\n");
    char c;
    EXPECT_EQ(p.ReadOutput(&c, 1, 1000), 0) << "end of output once the program is gone";
    EXPECT_EQ(p.Wait(5000), WAIT_OBJECT_0);

    Process quiet;
    ASSERT_TRUE(Process::Start(ProbeInfo("sleep 2000"), quiet));
    EXPECT_EQ(quiet.ReadOutput(&c, 1, 50), -2);
    quiet.Terminate(1);
}

// What this process's own standard output and error receive while the object lives (a file behind them).
class OwnStdio {
public:
    OwnStdio() : dir_(testsupport::MakeTempDir("vandrel-stdio")), path_(dir_ + "/out") {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(1);
        savedErr_ = ::dup(2);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~OwnStdio() {
        Restore();
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    std::string Restore() {
        if (savedOut_ >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(savedOut_, 1);
            ::dup2(savedErr_, 2);
            ::close(savedOut_);
            ::close(savedErr_);
            savedOut_ = savedErr_ = -1;
        }
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string dir_, path_;
    int savedOut_ = -1, savedErr_ = -1;
};

TEST_F(ProcessTest, HiddenChildPrintsOnlyIntoItsCapture) {
    const std::string printed = "out1\nerr1\nout2\nerr2\nout3\nerr3\n";
    const struct {
        bool hidden, capture;
        const char* onOurs;
        const char* captured;
    } cases[] = {
        {true, false, "", ""},
        {true, true, "", printed.c_str()},
        {false, false, printed.c_str(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hidden ? "hidden" : "shown") + (c.capture ? ", captured" : ""));
        StartInfo si = ProbeInfo("mixed-output", c.capture);
        si.hidden = c.hidden;
        Process p;
        std::string captured;
        bool ended = false;
        OwnStdio ours;
        if (Process::Start(si, p)) {
            if (c.capture)
                captured = ReadAll(p);
            ended = p.Wait(5000) == WAIT_OBJECT_0;
        }
        const std::string onOurs = ours.Restore();
        ASSERT_TRUE(ended);
        EXPECT_EQ(onOurs, c.onOurs);
        EXPECT_EQ(captured, c.captured);
    }
}

TEST_F(ProcessTest, ProcessTreeWithParentsAndStartTimes) {
    double testStart = Now();
    Process parent;
    ASSERT_TRUE(Process::Start(ProbeInfo("spawn-child"), parent));
    std::string line = ReadLine(parent);
    ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
    uint32_t childId = static_cast<uint32_t>(std::stoul(line.substr(6)));

    auto list = ListProcesses();
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list[0].id, 0u);
    EXPECT_EQ(list[0].exeName, "System Idle Process");
    EXPECT_EQ(list[1].id, 4u);
    EXPECT_EQ(list[1].exeName, "System");

    const ProcessEntry* self = FindEntry(list, GetCurrentProcessId());
    const ProcessEntry* p = FindEntry(list, parent.Id());
    const ProcessEntry* c = FindEntry(list, childId);
    ASSERT_TRUE(self && p && c);
    EXPECT_EQ(p->parentId, GetCurrentProcessId());
    EXPECT_EQ(c->parentId, parent.Id());
    // /proc counts start times in clock ticks: allow one tick of rounding down.
    const double tick = 0.011 / 86400;
    EXPECT_GE(p->startTime, testStart - tick);
    EXPECT_GE(c->startTime, p->startTime - tick);
    EXPECT_LE(c->startTime, Now() + tick);
    EXPECT_EQ(p->exeName, "platform_probe.exe");
    EXPECT_EQ(p->imagePath, ProbeImage() + ".exe");
    EXPECT_EQ(c->imagePath, ProbeImage() + ".exe");
    EXPECT_TRUE(c->is64);
    EXPECT_FALSE(c->hasVisibleWindow);

    ProcessEntry entry;
    ASSERT_TRUE(GetProcessEntry(childId, entry));
    EXPECT_EQ(entry.parentId, parent.Id());

    // Ending the child lets the parent finish; neither is listed afterwards.
    ASSERT_TRUE(TerminateProcessById(childId, 9));
    EXPECT_EQ(parent.Wait(5000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetProcessEntry(childId, entry));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetProcessEntry(parent.Id(), entry));
    EXPECT_FALSE(TerminateProcessById(4, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ProcessTest, ChildKnowsItsImageCommandLineFolderAndBitness) {
    // The same program under a 32-bit product name.
    ASSERT_TRUE(ForceDirectories("C:\\Test"));
    ASSERT_TRUE(CreateSymbolicLink("C:\\Test\\Vandrel", ProbeImage(), false));

    struct Case {
        std::string image;
        bool wow64;
    } cases[] = {{ProbeImage() + ".exe", false}, {"C:\\Test\\Vandrel.exe", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        StartInfo si;
        si.application = c.image;
        si.commandLine = base::QuoteArgument(c.image) + " identity \"two words\"";
        si.currentDirectory = "c:\\windows";
        si.hidden = true;
        si.captureOutput = true;
        Process p;
        ASSERT_TRUE(Process::Start(si, p));
        auto kv = KeyValues(ReadAll(p));
        EXPECT_EQ(kv["module"], c.image);
        EXPECT_EQ(kv["cmdline"], si.commandLine);
        EXPECT_EQ(kv["argv0"], ExtractFileName(c.image));
        EXPECT_EQ(kv["wow64"], c.wow64 ? "1" : "0");
        EXPECT_EQ(kv["cwd"], "C:\\Windows");
        EXPECT_EQ(kv["show"], "0");
    }
    EXPECT_EQ(ProgramBitness("Vandrel.exe"), 32);
    EXPECT_EQ(ProgramBitness("VNSCHEDULE.EXE"), 32);
    EXPECT_EQ(ProgramBitness("stub64.exe"), 64);
    EXPECT_EQ(ProgramBitness("msiexec.exe"), 64);
}

TEST_F(ProcessTest, ScriptsRunThroughTheirInterpreter) {
    ASSERT_TRUE(ForceDirectories("C:\\Pkg"));
    ASSERT_TRUE(WriteFileBytes("C:\\Pkg\\setup.exe",
                               "#!/bin/sh\necho \"script-ran $1 in $(basename \"$PWD\")\"\n"
                               "exit 3\n"));
    StartInfo si;
    si.commandLine = "\"C:\\Pkg\\setup.exe\" hello";
    si.currentDirectory = "C:\\Pkg";
    si.captureOutput = true;
    Process p;
    ASSERT_TRUE(Process::Start(si, p));
    EXPECT_EQ(ReadAll(p), "script-ran hello in Pkg\n");
    ASSERT_EQ(p.Wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(p.ExitCode(), 3u);
}

TEST_F(ProcessTest, StartFailuresUseWindowsErrors) {
    ASSERT_TRUE(WriteFileBytes("C:\\readme.exe", "just text"));
    struct Case {
        std::string application, directory;
        uint32_t error;
    } cases[] = {
        {"C:\\nothing\\here.exe", "", ERROR_FILE_NOT_FOUND},
        {"C:\\readme.exe", "", ERROR_BAD_EXE_FORMAT},
        {ProbeImage() + ".exe", "C:\\NoSuchFolder", ERROR_DIRECTORY},
    };
    for (const auto& c : cases) {
        StartInfo si;
        si.application = c.application;
        si.commandLine = base::QuoteArgument(c.application) + " exit 0";
        si.currentDirectory = c.directory;
        Process p;
        EXPECT_FALSE(Process::Start(si, p)) << c.application;
        EXPECT_EQ(GetLastError(), c.error) << c.application;
        EXPECT_FALSE(p.IsValid());
    }
}

TEST_F(ProcessTest, CurrentProcessIdentity) {
    EXPECT_TRUE(base::StartsWithNoCase(GetModuleFileName(), "C:\\Program Files (x86)\\Vandrel\\"));
    EXPECT_TRUE(base::EndsWithNoCase(GetModuleFileName(), ".exe"));
    EXPECT_TRUE(base::StartsWithNoCase(GetCommandLine(), base::QuoteArgument(GetModuleFileName())));
    EXPECT_FALSE(IsWow64Process());
    SetCurrentProcessBitnessForTesting(32);
    EXPECT_TRUE(IsWow64Process());
    EXPECT_FALSE(IsCurrentProcess64());
}

TEST_F(ProcessTest, ShellExecuteRecordsAddressesAndStartsPrograms) {
    double before = NowUtc();
    ASSERT_TRUE(ShellExecute("open", "https://example.com/driver?id=1", "", "", true));
    ASSERT_TRUE(ShellExecute("", "http://example.com/", "", "", true));
    {
        sim::StateDb st;
        ASSERT_TRUE(st);
        auto q = st->Prepare("SELECT url, at, pid FROM opened_urls ORDER BY rowid");
        ASSERT_EQ(q.Step(), SQLITE_ROW);
        EXPECT_EQ(q.Text(0), "https://example.com/driver?id=1");
        EXPECT_GE(q.Double(1), before - 1.0 / 86400);
        EXPECT_EQ(q.Int64(2), static_cast<int64_t>(GetCurrentProcessId()));
        ASSERT_EQ(q.Step(), SQLITE_ROW);
        EXPECT_EQ(q.Text(0), "http://example.com/");
    }
    EXPECT_FALSE(ShellExecute("open", "C:\\missing.pdf", "", "", true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    ASSERT_TRUE(ShellExecute("open", ProbeImage() + ".exe", "hold-file C:\\shell.txt 0", "C:\\", false));
    // The started program shows itself by creating and locking the file.
    for (int i = 0; i < 500 && !FileExists("C:\\shell.txt"); ++i)
        ::usleep(10000);
    EXPECT_TRUE(FileExists("C:\\shell.txt"));
    for (const ProcessEntry& e : ListProcesses())
        if (e.commandLine.find("hold-file") != std::string::npos)
            TerminateProcessById(e.id, 0);
}

TEST_F(ProcessTest, RebootNeedsTheShutdownPrivilege) {
    EXPECT_FALSE(RequestReboot(0x00040000));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    ASSERT_TRUE(EnablePrivilege("SeShutdownPrivilege"));
    ASSERT_TRUE(RequestReboot(0x00040000));
    sim::StateDb st;
    ASSERT_TRUE(st);
    auto q = st->Prepare("SELECT reason, pid FROM reboot_requests");
    ASSERT_EQ(q.Step(), SQLITE_ROW);
    EXPECT_EQ(q.Int64(0), 0x00040000);
    EXPECT_EQ(q.Int64(1), static_cast<int64_t>(GetCurrentProcessId()));
}

// Windows keeps the creator as the parent after it ended, and hands an ended process's id out again.
TEST_F(ProcessTest, ParentIdsOutliveTheParentAndIdsAreReused) {
    Process parent;
    ASSERT_TRUE(Process::Start(ProbeInfo("spawn-child"), parent));
    std::string line = ReadLine(parent);
    ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
    uint32_t childId = static_cast<uint32_t>(std::stoul(line.substr(6)));
    uint32_t parentId = parent.Id();
    ASSERT_TRUE(parent.Terminate(1));
    ASSERT_EQ(parent.Wait(5000), WAIT_OBJECT_0);
    ProcessEntry child;
    ASSERT_TRUE(GetProcessEntry(childId, child));
    EXPECT_EQ(child.parentId, parentId);

    // The parent's id goes to the next process started; its own child names it as parent.
    EXPECT_FALSE(sim::ReuseProcessIdForNextStart(childId));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(sim::ReuseProcessIdForNextStart(parentId));
    Process reuser;
    ASSERT_TRUE(Process::Start(ProbeInfo("spawn-child"), reuser));
    EXPECT_EQ(reuser.Id(), parentId);
    line = ReadLine(reuser);
    ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
    uint32_t secondChild = static_cast<uint32_t>(std::stoul(line.substr(6)));
    ProcessEntry reused, second;
    ASSERT_TRUE(GetProcessEntry(parentId, reused));
    ASSERT_TRUE(GetProcessEntry(secondChild, second));
    EXPECT_EQ(second.parentId, parentId);
    EXPECT_EQ(reused.parentId, GetCurrentProcessId());
    // Start times tell the two apart.
    EXPECT_GT(reused.startTime, child.startTime);

    ASSERT_TRUE(TerminateProcessById(parentId, 7));
    EXPECT_EQ(reuser.Wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(reuser.ExitCode(), 7u);
    EXPECT_TRUE(TerminateProcessById(childId, 1));
    EXPECT_TRUE(TerminateProcessById(secondChild, 1));
}

// Start times read on a test clock fall where the clock stood when the process started.
TEST_F(ProcessTest, StartTimesFollowTheTestClock) {
    ScopedFakeClock fake(46000.5);
    Process before;
    ASSERT_TRUE(Process::Start(ProbeInfo("sleep 5000", false), before));
    fake.clock().Advance(60000);
    // Start stamps are read back in microseconds: a real moment between the move and the start keeps
    // the stamp from rounding below it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double mark = Now();
    Process after;
    ASSERT_TRUE(Process::Start(ProbeInfo("sleep 5000", false), after));
    ProcessEntry b, a;
    ASSERT_TRUE(GetProcessEntry(before.Id(), b));
    ASSERT_TRUE(GetProcessEntry(after.Id(), a));
    EXPECT_LT(b.startTime, mark);
    EXPECT_GE(a.startTime, mark) << std::setprecision(17) << a.startTime << " " << mark << " " << b.startTime;
    EXPECT_LT(a.startTime, mark + 1.0 / 86400);
    // The same reading every time: the adoption guard compares them exactly.
    fake.clock().Advance(5000);
    ProcessEntry again;
    ASSERT_TRUE(GetProcessEntry(after.Id(), again));
    EXPECT_EQ(again.startTime, a.startTime);
    before.Terminate(1);
    after.Terminate(1);
}

TEST_F(ProcessTest, ShellExecuteExGivesAProcessOnlyForPrograms) {
    Process p;
    ShellExecuteInfo program;
    program.file = ProbeImage();
    program.parameters = "exit 4";
    ASSERT_TRUE(ShellExecuteEx(program, p));
    ASSERT_TRUE(p.IsValid());
    EXPECT_EQ(p.Wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(p.ExitCode(), 4u);

    ShellExecuteInfo page;
    page.file = "https://example.com/driver";
    ASSERT_TRUE(ShellExecuteEx(page, p));
    EXPECT_FALSE(p.IsValid());

    ShellExecuteInfo missing;
    missing.file = "C:\\nowhere\\setup.exe";
    EXPECT_FALSE(ShellExecuteEx(missing, p));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A program being started holds copies of the starter's descriptors until it execs: a handle another
// thread closes meanwhile must not go on refusing to share.
TEST_F(ProcessTest, HandleClosedWhileAnotherThreadStartsAProgramNoLongerRefusesSharing) {
    const std::string path = "C:\\Windows\\Temp\\shared.txt";
    ASSERT_TRUE(WriteFileBytes(path, "x"));
    std::atomic<int> starts{0};
    std::atomic<bool> done{false};
    std::thread starter([&] {
        while (!done) {
            Process p;
            if (Process::Start(ProbeInfo("exit 0", false), p))
                p.Wait(5000);
            ++starts;
        }
    });
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (starts < 10 && std::chrono::steady_clock::now() < deadline) {
        {
            File reader;
            if (!File::Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, reader))
                ++refused;
        }
        File writer;
        if (!File::Open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, writer))
            ++refused;
    }
    done = true;
    starter.join();
    EXPECT_GE(starts, 10);
    EXPECT_EQ(refused, 0);
}

namespace {

// Fields of /proc/<pid>/stat after the name: state first.
std::vector<std::string> HostStat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    auto close = data.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(data.substr(close + 1));
    for (std::string f; rest >> f;)
        fields.push_back(f);
    return fields;
}

// Stops the first child of the host process and returns it when it was caught before its exec; 0 when
// it had become its program already (it is let go on) or never came.
pid_t HoldChildBeforeExec(pid_t parent) {
    const std::string children =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t child = 0;
    while (child == 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(children);
        in >> child;
    }
    if (child == 0 || ::kill(child, SIGSTOP) != 0)
        return 0;
    std::vector<std::string> st;
    for (int i = 0; i < 500 && (st = HostStat(child), st.empty() || st[0] != "T"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    constexpr unsigned long kForkedNoExec = 0x40;
    if (st.size() > 6 && (std::stoul(st[6]) & kForkedNoExec))
        return child;
    ::kill(child, SIGCONT);
    return 0;
}

} // namespace

// Between fork and exec a started child is still a copy of its starter (image, environment); Windows never
// shows a new process so, and an installer wait would judge it by the starter's name.
TEST_F(ProcessTest, ChildBeingStartedIsNotListedAsACopyOfItsStarter) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        Process parent;
        ASSERT_TRUE(Process::Start(ProbeInfo("spawn-child"), parent));
        const pid_t held = HoldChildBeforeExec(static_cast<pid_t>(parent.Id()));
        if (held == 0) {
            parent.Terminate(1);
            for (const ProcessEntry& e : ListProcesses())
                if (e.parentId == parent.Id())
                    TerminateProcessById(e.id, 1);
            continue;
        }
        EXPECT_EQ(FindEntry(ListProcesses(), static_cast<uint32_t>(held)), nullptr);
        ::kill(held, SIGCONT);
        EXPECT_EQ(ReadLine(parent), "child " + std::to_string(held));
        ProcessEntry child;
        ASSERT_TRUE(GetProcessEntry(static_cast<uint32_t>(held), child));
        EXPECT_EQ(child.parentId, parent.Id());
        EXPECT_EQ(child.imagePath, ProbeImage() + ".exe");
        TerminateProcessById(static_cast<uint32_t>(held), 1);
        EXPECT_EQ(parent.Wait(5000), WAIT_OBJECT_0);
        return;
    }
    FAIL() << "no child was caught before its exec";
}
