// Processes of the simulated machine: real host processes that carry the machine in their environment.
//
// A child started here also carries its Windows identity, valid only for the process whose id is in
// VANDREL_PID (its own children inherit the variables but not the identity):
//   VANDREL_MACHINE  machine folder      VANDREL_IMAGE    Windows image path
//   VANDREL_CMDLINE  Windows command line VANDREL_BITS     32 or 64
//   VANDREL_SHOW     0 hidden, 1 shown    VANDREL_PID      the child's own id, written after fork
//   VANDREL_STARTED  wall-clock start, Unix seconds (finer than /proc's clock ticks)
//   VANDREL_WINPID   the id the machine gave it when that differs from the host's (a reused id)

#include "platform/Process.h"

#include "base/DateTime.h"
#include "base/Text.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/System.h"
#include "platform/sim/Host.h"
#include "platform/sim/Machine.h"
#include "platform/sim/Paths.h"
#include "platform/sim/ProcessIds.h"
#include "platform/sim/Profiles.h"
#include "platform/sim/State.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace platform {

namespace {

std::atomic<int> g_bitsOverride{0};
// An id of an ended process that the next Start hands out again; 0: none.
std::atomic<uint32_t> g_reuseId{0};

// Exit codes given to TerminateProcess for processes that a Process object of ours will reap. Never
// destroyed: detached reaper threads may still use it while the process exits.
struct KillCodes {
    std::mutex mutex;
    std::map<pid_t, uint32_t> codes;
};

KillCodes& Kills() {
    static KillCodes* k = new KillCodes;
    return *k;
}

void RememberKillCode(pid_t pid, uint32_t code) {
    std::lock_guard<std::mutex> lock(Kills().mutex);
    Kills().codes[pid] = code;
}

bool TakeKillCode(pid_t pid, uint32_t& code) {
    std::lock_guard<std::mutex> lock(Kills().mutex);
    auto& codes = Kills().codes;
    auto it = codes.find(pid);
    if (it == codes.end())
        return false;
    code = it->second;
    codes.erase(it);
    return true;
}

bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}

std::string ReadLink(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> SplitNul(const std::string& data) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos)
            end = data.size();
        out.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Our own identity variables count only when VANDREL_PID names this process.
bool OwnEnvIsOurs() {
    const char* pid = std::getenv("VANDREL_PID");
    return pid && std::to_string(::getpid()) == pid;
}

std::string OwnEnv(const char* name) {
    if (!OwnEnvIsOurs())
        return {};
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Windows path of a native image; programs without an extension answer to their ".exe" name.
std::string WindowsImageOf(const std::string& host) {
    std::string win = ToWindowsPath(host);
    if (!win.empty() && ExtractFileExt(win).empty())
        win += ".exe";
    return win;
}

std::string QuoteCommandLine(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            out += ' ';
        out += base::QuoteArgument(args[i]);
    }
    return out;
}

uint32_t ExitCodeFromStatus(pid_t pid, int status) {
    uint32_t code;
    if (TakeKillCode(pid, code))
        return code;
    if (WIFEXITED(status))
        return static_cast<uint32_t>(WEXITSTATUS(status));
    switch (WIFSIGNALED(status) ? WTERMSIG(status) : 0) {
    case SIGSEGV:
    case SIGBUS:
        return 0xC0000005; // access violation
    case SIGFPE:
        return 0xC0000094;
    case SIGILL:
        return 0xC000001D;
    case SIGABRT:
        return 3;
    default:
        return 1;
    }
}

// Host boot time (Unix seconds) as precise as the clocks give it.
double HostBootUnix() {
    struct timespec real {
    }, boot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    return (static_cast<double>(real.tv_sec) + real.tv_nsec / 1e9) -
           (static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9);
}

struct ProcStat {
    char state = '?';
    pid_t ppid = 0;
    unsigned long flags = 0;
    unsigned long long startTicks = 0;
    std::string comm;
};

// Between fork and exec a child still wears its starter's image and environment. The starting thread
// names itself so for the fork, the child inherits the name, and the list leaves such a child out until
// exec gives it its own: on Windows a new process is never seen as a copy of its creator.
constexpr char kStartingName[] = "vandrel-start";
constexpr unsigned long kForkedNoExec = 0x40; // PF_FORKNOEXEC

bool StartingChild(const ProcStat& st) {
    return (st.flags & kForkedNoExec) != 0 && st.comm == kStartingName;
}

bool ReadProcStat(pid_t pid, ProcStat& out) {
    std::string data = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    auto open = data.find('(');
    auto close = data.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    out.comm = data.substr(open + 1, close - open - 1);
    std::istringstream in(data.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;
    while (in >> field)
        fields.push_back(field);
    if (fields.size() < 20)
        return false;
    out.state = fields[0].empty() ? '?' : fields[0][0];
    out.ppid = static_cast<pid_t>(std::atoll(fields[1].c_str()));
    out.flags = std::strtoul(fields[6].c_str(), nullptr, 10);
    out.startTicks = std::strtoull(fields[19].c_str(), nullptr, 10);
    return true;
}

bool SameMachineFolder(const std::string& value, const std::string& folder,
                       const std::string& canonicalFolder) {
    if (value == folder)
        return true;
    if (value.empty())
        return false;
    std::error_code ec;
    auto canon = std::filesystem::weakly_canonical(value, ec);
    return !ec && canon.string() == canonicalFolder;
}

class ScopedWow64Off {
public:
    explicit ScopedWow64Off(bool active) : active_(active) {
        if (active_)
            active_ = DisableWow64FsRedirection(&old_);
    }
    ~ScopedWow64Off() {
        if (active_)
            RevertWow64FsRedirection(old_);
    }
    ScopedWow64Off(const ScopedWow64Off&) = delete;
    ScopedWow64Off& operator=(const ScopedWow64Off&) = delete;

private:
    bool active_;
    void* old_ = nullptr;
};

bool IsRegularHost(const std::string& host) {
    struct stat st;
    return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// CreateProcess's search for the program: the path as given, and for a bare name the program's own
// folder, the current folder, System32 and the Windows folder; ".exe" is tried when the name has none.
std::string ResolveProgram(const std::string& app) {
    std::vector<std::string> names = {app};
    if (ExtractFileExt(app).empty())
        names.push_back(app + ".exe");
    std::vector<std::string> dirs;
    if (app.find_first_of("\\/:") != std::string::npos)
        dirs.push_back("");
    else
        dirs = {ExtractFilePath(GetModuleFileName()), GetCurrentDirectory(), GetSystemDirectory(),
                GetWindowsDirectory()};
    for (const auto& d : dirs) {
        for (const auto& n : names) {
            std::string host = ToHostPath(d.empty() ? n : CombinePath(d, n));
            if (IsRegularHost(host))
                return host;
        }
    }
    return {};
}

void RecordOpened(const std::string& what, const std::string& verb) {
    sim::StateDb st;
    if (!st)
        return;
    st->Exec(
        "CREATE TABLE IF NOT EXISTS opened_urls(url TEXT NOT NULL, at REAL NOT NULL, pid INTEGER NOT NULL, "
        "verb TEXT NOT NULL DEFAULT 'open')");
    st->Transaction([&] {
        auto ins = st->Prepare("INSERT INTO opened_urls(url, at, pid, verb) VALUES(?, ?, ?, ?)");
        ins.Bind(1, what).Bind(2, NowUtc()).Bind(3, static_cast<int64_t>(::getpid())).Bind(4, verb);
        return ins.Step() == SQLITE_DONE ? SQLITE_OK : ins.Code();
    });
}

} // namespace

// ---- identity of the current process ----

int ProgramBitness(const std::string& exeName) {
    if (!IsOs64Bit())
        return 32;
    std::string n = base::AsciiLower(ExtractFileName(exeName));
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0)
        n.resize(n.size() - 4);
    if (n == "vandrel" || n == "vnschedule" || n == "vntray" || n == "vandrel-cli")
        return 32;
    return 64;
}

bool IsCurrentProcess64() {
    if (!IsOs64Bit())
        return false;
    if (int o = g_bitsOverride.load())
        return o == 64;
    std::string bits = OwnEnv("VANDREL_BITS");
    if (!bits.empty())
        return bits == "64";
    return ProgramBitness(ExtractFileName(ReadLink("/proc/self/exe"))) == 64;
}

void SetCurrentProcessBitnessForTesting(int bits) {
    g_bitsOverride.store(bits);
}

bool IsWow64Process() {
    return IsOs64Bit() && !IsCurrentProcess64();
}

std::string GetModuleFileName() {
    std::string image = OwnEnv("VANDREL_IMAGE");
    if (!image.empty())
        return image;
    std::string exe = ReadLink("/proc/self/exe");
    image = WindowsImageOf(exe);
    if (!image.empty())
        return image;
    // A program run from outside the machine still answers from the program folder.
    std::string name = exe.substr(exe.rfind('/') + 1);
    if (ExtractFileExt(name).empty())
        name += ".exe";
    return sim::ProgramFolder(Machine::Current().Profile()) + "\\" + name;
}

std::string GetCommandLine() {
    std::string cl = OwnEnv("VANDREL_CMDLINE");
    if (!cl.empty())
        return cl;
    std::vector<std::string> args = SplitNul(ReadWhole("/proc/self/cmdline"));
    if (args.empty())
        args.push_back({});
    args[0] = GetModuleFileName();
    return QuoteCommandLine(args);
}

uint32_t GetCurrentProcessId() {
    std::string alias = OwnEnv("VANDREL_WINPID");
    if (!alias.empty())
        return static_cast<uint32_t>(std::strtoul(alias.c_str(), nullptr, 10));
    return static_cast<uint32_t>(::getpid());
}

// ---- Process ----

struct Process::Impl {
    pid_t pid = -1;
    uint32_t windowsId = 0;
    int pidfd = -1;
    int outFd = -1;
    bool reaped = false;
    uint32_t exitCode = STILL_ACTIVE;
    std::mutex mutex;

    ~Impl() {
        if (pidfd >= 0)
            ::close(pidfd);
        if (outFd >= 0)
            ::close(outFd);
        if (pid > 0 && !reaped) {
            // The process lives on; someone must still collect its exit status.
            pid_t p = pid;
            std::thread([p] {
                int status;
                while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
                }
                uint32_t ignored;
                TakeKillCode(p, ignored);
            }).detach();
        }
    }

    // Collects the exit status; `block` waits for it. Caller holds the mutex.
    bool Reap(bool block) {
        if (reaped)
            return true;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            reaped = true;
            exitCode = ExitCodeFromStatus(pid, status);
            return true;
        }
        if (r < 0) { // not our child any more (reaped elsewhere): treat as ended
            reaped = true;
            exitCode = 1;
            return true;
        }
        return false;
    }
};

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

bool Process::Start(const StartInfo& info, Process& out) {
    out.impl_.reset();
    std::vector<std::string> tokens = base::SplitCommandLine(info.commandLine);
    std::string app =
        info.application.empty() ? (tokens.empty() ? std::string() : tokens[0]) : info.application;
    if (app.empty())
        return Fail(ERROR_INVALID_PARAMETER);

    std::string host;
    {
        ScopedWow64Off off(info.disableWow64Redirection);
        host = ResolveProgram(app);
    }
    if (host.empty()) {
        std::string mapped = ToHostPath(app);
        struct stat st;
        if (!mapped.empty() && ::stat(mapped.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return Fail(ERROR_ACCESS_DENIED);
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    std::string image = WindowsImageOf(host);

    // What kind of file: a native program, or a script that names its interpreter ("#!").
    std::string head(256, '\0');
    {
        std::ifstream in(host, std::ios::binary);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
        head = head.substr(0, head.find('\n'));
    }
    std::vector<std::string> execArgs;
    std::string execPath = host;
    if (head.size() >= 4 && head.compare(0, 4,
                                         "\x7f"
                                         "ELF") == 0) {
        execArgs.push_back(ExtractFileName(image));
    } else if (head.size() > 2 && head.compare(0, 2, "#!") == 0) {
        std::string line = base::Trim(std::string_view(head).substr(2));
        auto sp = line.find_first_of(" \t");
        execPath = line.substr(0, sp);
        if (execPath.empty())
            return Fail(ERROR_BAD_EXE_FORMAT);
        execArgs.push_back(execPath);
        if (sp != std::string::npos && !base::Trim(line.substr(sp)).empty())
            execArgs.push_back(base::Trim(line.substr(sp)));
        execArgs.push_back(host);
    } else {
        return Fail(ERROR_BAD_EXE_FORMAT);
    }
    for (size_t i = 1; i < tokens.size(); ++i)
        execArgs.push_back(tokens[i]);

    // Current folder of the child.
    std::string cwdHost;
    if (!info.currentDirectory.empty()) {
        cwdHost = ToHostPath(info.currentDirectory);
        struct stat st;
        if (cwdHost.empty() || ::stat(cwdHost.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Fail(ERROR_DIRECTORY);
    } else {
        cwdHost = ToHostPath(GetCurrentDirectory());
        struct stat st;
        if (cwdHost.empty() || ::stat(cwdHost.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            cwdHost.clear(); // keep the host folder we are in
    }

    // Environment: ours, with the machine, the child's identity and the caller's extras.
    std::map<std::string, std::string> childVars = info.environment;
    childVars["VANDREL_MACHINE"] = Machine::Current().Folder();
    // A vendor's setup script finds the machine's tools where its starter's program folder really is,
    // whatever the user's PATH holds.
    if (!childVars.count("VANDREL_PROGRAM_DIR"))
        childVars["VANDREL_PROGRAM_DIR"] = sim::NativeProgramDir();
    childVars["VANDREL_SHOW"] = info.hidden ? "0" : "1";
    childVars["VANDREL_BITS"] = std::to_string(ProgramBitness(image));
    childVars["VANDREL_IMAGE"] = image;
    childVars["VANDREL_CMDLINE"] = info.commandLine.empty() ? base::QuoteArgument(app) : info.commandLine;
    {
        struct timespec real {};
        ::clock_gettime(CLOCK_REALTIME, &real);
        char started[40];
        std::snprintf(started, sizeof started, "%lld.%06ld", static_cast<long long>(real.tv_sec),
                      real.tv_nsec / 1000);
        childVars["VANDREL_STARTED"] = started;
    }
    // Windows keeps the creator's id as the parent, also after the creator ended.
    childVars["VANDREL_PARENT"] = std::to_string(GetCurrentProcessId());
    uint32_t windowsId = g_reuseId.exchange(0);
    if (windowsId != 0)
        childVars["VANDREL_WINPID"] = std::to_string(windowsId);
    std::vector<std::string> envStrings;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        std::string key(kv.substr(0, kv.find('=')));
        if (!childVars.count(key) && key != "VANDREL_PID" && key != "VANDREL_WINPID" &&
            key != "VANDREL_STARTED")
            envStrings.emplace_back(kv);
    }
    for (const auto& [k, v] : childVars)
        envStrings.push_back(k + "=" + v);
    envStrings.push_back("VANDREL_PID=" + std::string(20, '\0'));
    char* pidSlot = envStrings.back().data() + std::strlen("VANDREL_PID=");

    std::vector<char*> argv, envp;
    for (auto& a : execArgs)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (info.captureOutput && ::pipe2(outPipe, O_CLOEXEC) != 0)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        if (outPipe[0] >= 0) {
            ::close(outPipe[0]);
            ::close(outPipe[1]);
        }
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }

    // A hidden program has no console: it reads nothing and what it prints is lost unless captured.
    bool noConsole = info.hidden || (info.creationFlags & (DETACHED_PROCESS | CREATE_NO_WINDOW)) != 0;
    int nullFd = noConsole ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;

    char ownName[17] = {};
    const bool renamed = ::prctl(PR_GET_NAME, ownName) == 0 && ::prctl(PR_SET_NAME, kStartingName) == 0;
    pid_t pid = ::fork();
    if (pid != 0 && renamed)
        ::prctl(PR_SET_NAME, ownName);
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int report[2] = {0, 0};
        if (nullFd >= 0) {
            ::dup2(nullFd, 0);
            ::dup2(nullFd, 1);
            ::dup2(nullFd, 2);
        }
        if (outPipe[1] >= 0) {
            ::dup2(outPipe[1], 1);
            ::dup2(outPipe[1], 2);
        }
        if (!cwdHost.empty() && ::chdir(cwdHost.c_str()) != 0) {
            report[0] = 1;
            report[1] = errno;
            (void)!::write(errPipe[1], report, sizeof report);
            ::_exit(127);
        }
        char digits[20];
        int n = 0;
        for (pid_t self = ::getpid(); self > 0 && n < 20; self /= 10)
            digits[n++] = static_cast<char>('0' + self % 10);
        for (int i = 0; i < n; ++i)
            pidSlot[i] = digits[n - 1 - i];
        ::execve(execPath.c_str(), argv.data(), envp.data());
        report[0] = 2;
        report[1] = errno;
        (void)!::write(errPipe[1], report, sizeof report);
        ::_exit(127);
    }
    ::close(errPipe[1]);
    if (outPipe[1] >= 0)
        ::close(outPipe[1]);
    if (nullFd >= 0)
        ::close(nullFd);
    if (pid < 0) {
        ::close(errPipe[0]);
        if (outPipe[0] >= 0)
            ::close(outPipe[0]);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    int report[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(errPipe[0], report, sizeof report);
    } while (got < 0 && errno == EINTR);
    ::close(errPipe[0]);
    if (got > 0) { // the child could not become the program
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (outPipe[0] >= 0)
            ::close(outPipe[0]);
        if (report[0] == 1)
            return Fail(ERROR_DIRECTORY);
        switch (report[1]) {
        case ENOENT:
            return Fail(ERROR_FILE_NOT_FOUND);
        case ENOEXEC:
        case ELIBBAD:
            return Fail(ERROR_BAD_EXE_FORMAT);
        default:
            return Fail(ERROR_ACCESS_DENIED);
        }
    }

    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->windowsId = windowsId != 0 ? windowsId : static_cast<uint32_t>(pid);
    impl->outFd = outPipe[0];
    impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    out.impl_ = std::move(impl);
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool Process::IsValid() const {
    return impl_ && impl_->pid > 0;
}

uint32_t Process::Id() const {
    return IsValid() ? impl_->windowsId : 0;
}

uint32_t Process::Wait(uint32_t timeoutMs) {
    if (!IsValid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            // Not held while waiting: ExitCode and Terminate from other threads must not block.
            std::lock_guard<std::mutex> lock(impl_->mutex);
            if (impl_->Reap(false))
                return WAIT_OBJECT_0;
        }
        int wait = -1;
        if (timeoutMs != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return WAIT_TIMEOUT;
            wait = static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX));
        }
        if (impl_->pidfd >= 0) {
            struct pollfd p {
                impl_->pidfd, POLLIN, 0
            };
            int r = ::poll(&p, 1, wait);
            if (r < 0 && errno != EINTR) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait < 0 ? 5 : std::min(wait, 5)));
        }
    }
}

uint32_t Process::ExitCode() {
    if (!IsValid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return STILL_ACTIVE;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->Reap(false) ? impl_->exitCode : STILL_ACTIVE;
}

bool Process::Terminate(uint32_t exitCode) {
    if (!IsValid())
        return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->reaped || impl_->Reap(false))
        return Fail(ERROR_ACCESS_DENIED); // already ended, as TerminateProcess reports it
    RememberKillCode(impl_->pid, exitCode);
    if (::kill(impl_->pid, SIGKILL) != 0)
        return Fail(ERROR_ACCESS_DENIED);
    return true;
}

int64_t Process::ReadOutput(char* buffer, size_t size, uint32_t timeoutMs) {
    if (!IsValid() || impl_->outFd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT_MAX)));
        }
        struct pollfd p {
            impl_->outFd, POLLIN, 0
        };
        int r = ::poll(&p, 1, wait);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ERROR_BROKEN_PIPE);
            return -1;
        }
        if (r == 0)
            return -2;
        ssize_t n = ::read(impl_->outFd, buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR && errno != EAGAIN) {
            SetLastError(ERROR_BROKEN_PIPE);
            return -1;
        }
    }
}

// ---- the process list ----

namespace {

struct Listed {
    ProcessEntry entry;
    pid_t host = 0;
};

std::vector<Listed> ListWithHostPids() {
    std::vector<Listed> out;
    const Machine& machine = Machine::Current();
    const std::string& folder = machine.Folder();
    std::error_code ec;
    std::string canonicalFolder = std::filesystem::weakly_canonical(folder, ec).string();
    int bias = GetTimeZoneBiasMinutes();
    double bootUnix = HostBootUnix();
    double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    pid_t self = ::getpid();
    Clock& clock = GetClock();

    ProcessEntry idle;
    idle.id = 0;
    idle.exeName = "System Idle Process";
    idle.startTime = BootTime();
    idle.is64 = IsOs64Bit();
    out.push_back({idle, 0});
    ProcessEntry system = idle;
    system.id = 4;
    system.exeName = "System";
    out.push_back({system, 0});

    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    std::vector<pid_t> pids;
    while (proc) {
        dirent* e = ::readdir(proc.get());
        if (!e)
            break;
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        if (end && *end == '\0' && v > 0)
            pids.push_back(static_cast<pid_t>(v));
    }
    std::sort(pids.begin(), pids.end());

    std::map<pid_t, uint32_t> idOfHost;
    std::vector<pid_t> hostParents;
    std::map<size_t, uint32_t> creators; // index in out -> the id of the process that started it
    for (pid_t pid : pids) {
        std::string base = "/proc/" + std::to_string(pid);
        std::map<std::string, std::string> vars;
        if (pid != self) {
            std::string envData = ReadWhole(base + "/environ");
            if (envData.empty())
                continue;
            for (const std::string& kv : SplitNul(envData)) {
                if (kv.rfind("VANDREL_", 0) != 0)
                    continue;
                auto eq = kv.find('=');
                if (eq != std::string::npos)
                    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            if (!SameMachineFolder(vars["VANDREL_MACHINE"], folder, canonicalFolder))
                continue;
        } else {
            for (const char* name : {"VANDREL_STARTED", "VANDREL_WINPID", "VANDREL_PARENT"})
                vars[name] = OwnEnv(name);
        }
        ProcStat st;
        if (!ReadProcStat(pid, st) || st.state == 'Z' || st.state == 'X' || StartingChild(st))
            continue;
        bool ours = pid == self || vars["VANDREL_PID"] == std::to_string(pid);
        ProcessEntry entry;
        entry.id = static_cast<uint32_t>(pid);
        if (ours && !vars["VANDREL_WINPID"].empty())
            entry.id = static_cast<uint32_t>(std::strtoul(vars["VANDREL_WINPID"].c_str(), nullptr, 10));
        double startUnix = bootUnix + static_cast<double>(st.startTicks) / ticksPerSecond;
        if (ours && !vars["VANDREL_STARTED"].empty())
            startUnix = std::strtod(vars["VANDREL_STARTED"].c_str(), nullptr);
        entry.startTime = base::UtcToLocal(clock.FromWallClock(base::UnixToDateTime(startUnix)), bias);
        if (pid == self) {
            entry.imagePath = GetModuleFileName();
            entry.commandLine = GetCommandLine();
            entry.is64 = IsCurrentProcess64();
        } else if (ours) {
            entry.imagePath = vars["VANDREL_IMAGE"];
            entry.commandLine = vars["VANDREL_CMDLINE"];
            entry.is64 = IsOs64Bit() && vars["VANDREL_BITS"] == "64";
        } else {
            // Started some other way (by a script, say): judge by the image and arguments.
            std::vector<std::string> args = SplitNul(ReadWhole(base + "/cmdline"));
            entry.imagePath = WindowsImageOf(ReadLink(base + "/exe"));
            if (entry.imagePath.empty() && args.size() > 1) { // an interpreter running a script
                std::string script = args[1];
                if (!script.empty() && script[0] != '/')
                    script = ReadLink(base + "/cwd") + "/" + script;
                entry.imagePath = ToWindowsPath(script);
            }
            if (!args.empty() && !entry.imagePath.empty())
                args[0] = entry.imagePath;
            entry.commandLine = QuoteCommandLine(args);
            entry.is64 = ProgramBitness(entry.imagePath.empty() ? st.comm : entry.imagePath) == 64;
        }
        entry.exeName = entry.imagePath.empty() ? st.comm : ExtractFileName(entry.imagePath);
        idOfHost[pid] = entry.id;
        hostParents.push_back(st.ppid);
        if (ours && !vars["VANDREL_PARENT"].empty())
            creators.emplace(
                out.size(), static_cast<uint32_t>(std::strtoul(vars["VANDREL_PARENT"].c_str(), nullptr, 10)));
        out.push_back({std::move(entry), pid});
    }
    // Parents by the ids the machine gave them.
    for (size_t i = 2; i < out.size(); ++i) {
        pid_t ppid = hostParents[i - 2];
        auto it = idOfHost.find(ppid);
        out[i].entry.parentId = it != idOfHost.end() ? it->second : static_cast<uint32_t>(ppid);
        auto creator = creators.find(i);
        if (creator != creators.end())
            out[i].entry.parentId = creator->second;
    }

    std::set<uint32_t> withWindow;
    for (const WindowInfo& w : EnumWindows())
        if (w.visible)
            withWindow.insert(w.processId);
    for (Listed& l : out)
        l.entry.hasVisibleWindow = l.host != 0 && withWindow.count(l.entry.id) > 0;
    return out;
}

} // namespace

std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> out;
    for (Listed& l : ListWithHostPids())
        out.push_back(std::move(l.entry));
    return out;
}

bool GetProcessEntry(uint32_t id, ProcessEntry& out) {
    for (ProcessEntry& e : ListProcesses()) {
        if (e.id == id) {
            out = std::move(e);
            return true;
        }
    }
    return Fail(ERROR_INVALID_PARAMETER);
}

bool TerminateProcessById(uint32_t id, uint32_t exitCode) {
    if (id == 0 || id == 4)
        return Fail(ERROR_ACCESS_DENIED);
    for (const Listed& l : ListWithHostPids()) {
        if (l.entry.id != id || l.host == 0)
            continue;
        if (l.entry.parentId == GetCurrentProcessId()) // our own child: its Process object reports the code
            RememberKillCode(l.host, exitCode);
        if (::kill(l.host, SIGKILL) != 0)
            return Fail(errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return true;
    }
    return Fail(ERROR_INVALID_PARAMETER);
}

namespace sim {

bool ReuseProcessIdForNextStart(uint32_t id) {
    if (id < 10)
        return Fail(ERROR_INVALID_PARAMETER);
    for (const ProcessEntry& e : ListProcesses())
        if (e.id == id)
            return Fail(ERROR_ALREADY_EXISTS); // still running: Windows would not hand it out
    g_reuseId.store(id);
    return true;
}

} // namespace sim

// ---- shell ----

bool ShellExecuteEx(const ShellExecuteInfo& info, Process& process) {
    process = Process();
    const std::string& file = info.file;
    std::string v = base::AsciiLower(info.verb);
    bool open = v.empty() || v == "open";
    if (open && (base::StartsWithNoCase(file, "http://") || base::StartsWithNoCase(file, "https://"))) {
        RecordOpened(file, "open");
        SetLastError(ERROR_SUCCESS);
        return true;
    }
    std::string ext = base::AsciiLower(ExtractFileExt(file));
    bool program = ext == ".exe" || ext == ".com" || ext == ".bat" || ext == ".cmd" || ext.empty();
    if ((open || v == "runas") && program) {
        StartInfo si;
        si.application = file;
        si.commandLine = base::QuoteArgument(file) + (info.parameters.empty() ? "" : " " + info.parameters);
        si.currentDirectory = info.directory;
        si.hidden = !info.show;
        if (Process::Start(si, process))
            return true;
        if (!ext.empty() || GetLastError() != ERROR_BAD_EXE_FORMAT)
            return false;
    }
    // A document or folder: the machine notes that its associated program opened it.
    if (!FileExists(file) && !DirectoryExists(file))
        return Fail(ERROR_FILE_NOT_FOUND);
    RecordOpened(file, v.empty() ? "open" : v);
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool ShellExecute(const std::string& verb, const std::string& file, const std::string& parameters,
                  const std::string& directory, bool show) {
    Process ignored;
    return ShellExecuteEx(ShellExecuteInfo{verb, file, parameters, directory, show}, ignored);
}

bool RequestReboot(uint32_t reason) {
    if (!IsPrivilegeEnabled("SeShutdownPrivilege"))
        return Fail(ERROR_PRIVILEGE_NOT_HELD);
    sim::StateDb st;
    if (!st)
        return Fail(ERROR_ACCESS_DENIED);
    st->Exec("CREATE TABLE IF NOT EXISTS reboot_requests(at REAL NOT NULL, pid INTEGER NOT NULL, "
             "reason INTEGER NOT NULL)");
    int rc = st->Transaction([&] {
        auto ins = st->Prepare("INSERT INTO reboot_requests(at, pid, reason) VALUES(?, ?, ?)");
        ins.Bind(1, NowUtc()).Bind(2, static_cast<int64_t>(::getpid())).Bind(3, static_cast<int64_t>(reason));
        return ins.Step() == SQLITE_DONE ? SQLITE_OK : ins.Code();
    });
    if (rc != SQLITE_OK)
        return Fail(ERROR_WRITE_FAULT);
    SetLastError(ERROR_SUCCESS);
    return true;
}

} // namespace platform
