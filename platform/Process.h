#pragma once
// Processes. With the simulated backend they are real host processes that belong to the machine
// (they carry its VANDREL_MACHINE); image paths are Windows paths; each program has a 32/64-bit identity
// given by the machine (Vandrel, VNSchedule, VNTray and vandrel-cli are 32-bit, stub64 64-bit, other
// programs the machine's own width). Every call sets the thread's last error on failure.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
constexpr uint32_t INFINITE = 0xFFFFFFFF;
constexpr uint32_t STILL_ACTIVE = 259;

// CreateProcess creation flags the programs use.
constexpr uint32_t DETACHED_PROCESS = 0x00000008;
constexpr uint32_t HIGH_PRIORITY_CLASS = 0x00000080;
constexpr uint32_t CREATE_NO_WINDOW = 0x08000000;

struct StartInfo {
    std::string application;      // Windows path of the program; empty: first token of commandLine
    std::string commandLine;      // the whole Windows command line (program included, as Windows has it)
    std::string currentDirectory; // Windows path; empty: the caller's
    bool hidden = false;          // SW_HIDE
    bool captureOutput = false;   // standard output and error on one pipe, read with ReadOutput
    bool disableWow64Redirection = false;
    // DETACHED_PROCESS and CREATE_NO_WINDOW: no console, so what the child prints is lost unless
    // captured. The priority class is accepted and not simulated.
    uint32_t creationFlags = 0;
    std::map<std::string, std::string> environment; // added to the inherited environment
};

struct ShellExecuteInfo;

class Process {
public:
    Process();
    ~Process(); // does not end the process
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;

    // CreateProcess. ERROR_FILE_NOT_FOUND when the program does not exist, ERROR_BAD_EXE_FORMAT when it
    // cannot be run.
    static bool Start(const StartInfo& info, Process& out);

    bool IsValid() const;
    uint32_t Id() const;
    // WAIT_OBJECT_0 when it ended within the time, WAIT_TIMEOUT otherwise, WAIT_FAILED on error.
    uint32_t Wait(uint32_t timeoutMs);
    // Exit code, STILL_ACTIVE while running.
    uint32_t ExitCode();
    bool Terminate(uint32_t exitCode);
    // Reads captured output: bytes read, 0 at end (all writers closed), -1 on error. Blocks up to
    // timeoutMs (INFINITE: until data or end); returns -2 on a time-out without data.
    int64_t ReadOutput(char* buffer, size_t size, uint32_t timeoutMs = INFINITE);

    struct Impl;

private:
    friend bool ShellExecuteEx(const ShellExecuteInfo& info, Process& process);
    std::unique_ptr<Impl> impl_;
};

struct ProcessEntry {
    uint32_t id = 0;
    uint32_t parentId = 0;
    std::string exeName;   // file name of the image, e.g. "Vandrel.exe"
    std::string imagePath; // Windows path of the image (empty when unknown)
    std::string commandLine;
    double startTime = 0; // local date-time
    bool hasVisibleWindow = false;
    bool is64 = false;
};

// Running processes of the machine, with the machine's fixed system processes (ids 0 and 4) first.
std::vector<ProcessEntry> ListProcesses();
bool GetProcessEntry(uint32_t id, ProcessEntry& out);
bool TerminateProcessById(uint32_t id, uint32_t exitCode);
uint32_t GetCurrentProcessId();

// The current process: Windows path of its image (GetModuleFileName of the executable) and command line.
std::string GetModuleFileName();
std::string GetCommandLine();
// IsWow64Process for the current process: a 32-bit program on a 64-bit machine.
bool IsWow64Process();
bool IsCurrentProcess64();

// ShellExecute. "open" of an http/https address is recorded in the machine's browser log
// (state.db, table opened_urls) instead of starting a browser; "open" of a program starts it; any
// other existing file or folder is recorded there too, as opened by its associated program
// (ERROR_FILE_NOT_FOUND when missing). Returns false and sets the last error on failure.
bool ShellExecute(const std::string& verb, const std::string& file, const std::string& parameters,
                  const std::string& directory, bool show);

// ShellExecuteEx with SEE_MASK_NOCLOSEPROCESS: as ShellExecute, and `process` receives the program it
// started. It stays empty on success when no process was started for the caller (an address, a
// document opened by its associated program).
struct ShellExecuteInfo {
    std::string verb; // empty: the default ("open")
    std::string file;
    std::string parameters;
    std::string directory;
    bool show = true;
};
bool ShellExecuteEx(const ShellExecuteInfo& info, Process& process);

// ExitWindowsEx(EWX_REBOOT): records a reboot request in the machine (state.db, table reboot_requests);
// vandrel-machine reboot carries it out. As on Windows, the process must have enabled SeShutdownPrivilege
// first (EnablePrivilege); ERROR_PRIVILEGE_NOT_HELD otherwise.
bool RequestReboot(uint32_t reason);

// Helper programs of the system's own, such as the 7-Zip console program "7zz": found by name where the
// system keeps its tools and started without a shell. Paths among their arguments are Windows paths;
// the platform hands them over in the form the tool understands.
struct ToolArg {
    ToolArg(const char* text) : text(text) {}
    ToolArg(std::string text, std::string windowsPath)
        : text(std::move(text)), windowsPath(std::move(windowsPath)) {}
    std::string text;        // passed as written
    std::string windowsPath; // when set: appended to text in the tool's own path form
};
inline ToolArg ToolPathArg(std::string windowsPath, std::string prefix = {}) {
    return ToolArg(std::move(prefix), std::move(windowsPath));
}
bool ToolExists(const std::string& name);
// Runs the tool with empty standard input and its output and error captured together. The working
// directory is a Windows path (empty: the caller's). Returns the exit code, or -1 when it could not be
// started or did not end normally.
int RunTool(const std::string& name, const std::vector<ToolArg>& args, const std::string& workDirectory,
            std::string* output);

} // namespace platform
