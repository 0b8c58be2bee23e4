#pragma once
// A fresh simulated machine for one test process: created in a temporary folder from a built-in profile
// and made the process's current machine. ctest runs every test case in its own process, so each case
// gets its own machine.

#include "platform/sim/Machine.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

class TempMachine {
public:
    explicit TempMachine(const std::string& profile = "minimal");
    // From an edited profile (another Windows version, time zone...).
    explicit TempMachine(const platform::MachineProfile& profile);
    ~TempMachine(); // removes the folder unless VANDREL_KEEP_TEST_MACHINE is set
    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
    std::optional<std::string> previousEnv_; // VANDREL_MACHINE before, put back at the end
};

// A new empty temporary folder (host path), removed by the caller.
std::string MakeTempDir(const std::string& prefix);
// A host file's bytes (empty when it cannot be read), and a host file written with these bytes.
std::string ReadHostFile(const std::filesystem::path& path);
void WriteHostFile(const std::filesystem::path& path, const std::string& bytes);
// Path of a program of the build (bin/NAME).
std::string BinPath(const std::string& name);

// Runs a shell command line with empty standard input: its exit code and standard output (add
// " 2>&1" to the line for standard error too). ShellQuote makes one word of any text.
struct CommandResult {
    int code = -1;
    std::string out;
};
CommandResult RunCommandLine(const std::string& commandLine);
std::string ShellQuote(const std::string& s);

// A driver database as the servers build it (host path, replaced): `rows` random device keys and the
// settings "date" and "os". False with SQLite's message.
bool WriteDriverDatabase(const std::string& hostPath, int rows, const std::string& date,
                         const std::string& os, std::string& error);

// Polls done() until it holds or timeoutMs passed; its last answer.
bool WaitFor(const std::function<bool()>& done, int timeoutMs);

} // namespace testsupport
