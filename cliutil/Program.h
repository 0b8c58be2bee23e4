#pragma once
// Conventions of vandrel-cli, vandrel-machine and vandrel-server: -h/--help/help CMD/CMD --help print to
// stdout with rc 0, --version, unknown options and bad values end with rc 2 and one line naming the
// culprit, and the help lists the environment variables, exit codes and one example per command.

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cliutil {

// Exit codes of the programs.
enum ExitCode : int {
    kOk = 0,
    kFailed = 1,     // the operation failed
    kUsage = 2,      // usage error or bad input
    kProblems = 3,   // done, with problems
    kCancelled = 130 // Ctrl-C
};

struct ProgramInfo {
    std::string name;                                             // "vandrel-cli"
    std::string description;                                      // one line
    std::vector<std::pair<std::string, std::string>> environment; // variable, meaning
    std::vector<std::pair<int, std::string>> exitCodes;
    std::string example; // of the program as a whole
};

// The root of a program's command tree, with the help formatter, --version and the footer.
std::unique_ptr<CLI::App> MakeApp(const ProgramInfo& info);
// A command under parent with its one-line summary and example (shown at the end of its help).
CLI::App* AddCommand(CLI::App& parent, const std::string& name, const std::string& summary,
                     const std::string& example);
// Accepts whole numbers in [min, max] with a message a user understands.
CLI::Validator WholeNumber(long long min, long long max);
// --json on a command.
CLI::Option* AddJsonFlag(CLI::App& cmd, bool& json);

// Parses args (without the program name). Returns -1 when a command is to run; otherwise the exit code
// after printing help, the version or the usage error. "help CMD..." stands for "CMD... --help".
int Parse(CLI::App& app, const ProgramInfo& info, std::vector<std::string> args);

// The chain of words of the deepest parsed command ("inf parse"), "" for the root.
std::string ParsedCommand(const CLI::App& app);

// Reports a failure: "PROGRAM: message" on stderr and, with json, {"error": {"code", "message"}} on stdout.
// Returns code.
int Fail(const std::string& program, bool json, int code, const std::string& message);

// Prints a JSON document on stdout.
void PrintJson(const std::string& dumped);

} // namespace cliutil
