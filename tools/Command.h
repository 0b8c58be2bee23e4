#pragma once
// The subcommands of vandrel-machine. Each lives in its own .cpp file and registers itself:
//   static ToolCommand cmd("reboot", "reboot", "ends the machine's session", [](const Args& args) { ... });
// A command may also be reached through the program's own name (busybox style): a link named "reg.exe"
// or "reg" runs the "reg" command with the remaining arguments.

#include <functional>
#include <string>
#include <vector>

namespace tools {

using Args = std::vector<std::string>;
using ToolFn = std::function<int(const Args& args)>;

struct ToolCommand {
    // usage: the argument synopsis after the name; summary: one line for --help.
    ToolCommand(const char* name, const char* usage, const char* summary, ToolFn fn);
};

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
