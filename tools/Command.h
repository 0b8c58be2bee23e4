#pragma once
// The subcommands of vandrel-machine. Each lives in its own .cpp file and registers itself, either with
// the program's own conventions (options declared on a CLI11 command, cliutil/Program.h):
//   static ToolCommand cmd("ps", "lists processes", "vandrel-machine ps",
//                          [](CLI::App& cmd) { ...; return [] { return Ps(); }; });
// or, for commands that copy a Windows program's syntax, with the raw arguments ("--help" and "help NAME"
// reach them as "/?"):
//   static ToolCommand cmd("reg", "query|add|delete KEY ...", "...", [](const Args& args) { ... });
// A command may also be reached through the program's own name (busybox style): a link named "reg.exe"
// or "reg" runs the "reg" command with the remaining arguments.

#include "cliutil/Program.h"

#include <functional>
#include <string>
#include <vector>

namespace tools {

using Args = std::vector<std::string>;
using ToolFn = std::function<int(const Args& args)>;

using ToolRun = std::function<int()>;
using ToolSetup = std::function<ToolRun(CLI::App& cmd)>;

struct ToolCommand {
    // Windows syntax. usage: the argument synopsis after the name; summary: one line for --help.
    ToolCommand(const char* name, const char* usage, const char* summary, ToolFn fn);
    // The program's conventions; example: one command line shown in its help.
    ToolCommand(const char* name, const char* summary, const char* example, ToolSetup setup);
};

// Exit code of a command that could not open the machine.
constexpr int kNoMachine = 3;

// Steps run by `vandrel-machine reboot` before the new session starts (pending device operations...).
// Each returns false with a message to stop the reboot.
using RebootFn = std::function<bool(std::string& error)>;
struct RebootStep {
    RebootStep(const char* name, RebootFn fn);
};
struct NamedRebootStep {
    std::string name;
    RebootFn fn;
};
const std::vector<NamedRebootStep>& RebootSteps();

// Opens the current machine for a command; prints the reason and returns false when it cannot.
bool OpenMachine();
// Case-insensitive ASCII comparison for options such as "/V" and "--Profile".
bool SameOption(const std::string& arg, const char* option);

} // namespace tools
