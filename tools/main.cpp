// vandrel-machine: creates, inspects and changes simulated Windows machines.

#include "tools/Command.h"

#include "platform/sim/Machine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace tools {

namespace {

struct Entry {
    std::string usage, summary;
    ToolFn fn;
};

std::map<std::string, Entry>& Commands() {
    static std::map<std::string, Entry> commands;
    return commands;
}

std::vector<NamedRebootStep>& Steps() {
    static std::vector<NamedRebootStep> steps;
    return steps;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void PrintHelp() {
    std::printf(
        "usage: vandrel-machine [--machine DIR] COMMAND [ARGS...]\n\n"
        "Creates, inspects and changes simulated Windows machines. The machine is the folder named by\n"
        "--machine or VANDREL_MACHINE, else the per-user default machine (%s).\n\n"
        "Commands:\n",
        platform::Machine::DefaultFolder().c_str());
    for (const auto& [name, e] : Commands())
        std::printf("  %-8s %s\n           %s\n", name.c_str(), e.usage.c_str(), e.summary.c_str());
}

int Run(const std::string& name, const Args& args) {
    auto it = Commands().find(Lower(name));
    if (it == Commands().end()) {
        std::fprintf(stderr, "vandrel-machine: unknown command \"%s\" (see vandrel-machine --help)\n",
                     name.c_str());
        return 2;
    }
    return it->second.fn(args);
}

} // namespace

ToolCommand::ToolCommand(const char* name, const char* usage, const char* summary, ToolFn fn) {
    Commands()[name] = Entry{std::string(name) + (*usage ? " " : "") + usage, summary, std::move(fn)};
}

RebootStep::RebootStep(const char* name, RebootFn fn) {
    Steps().push_back({name, std::move(fn)});
}
const std::vector<NamedRebootStep>& RebootSteps() {
    return Steps();
}

bool OpenMachine() {
    std::string error;
    if (platform::Machine::TryOpenCurrent(error))
        return true;
    std::fprintf(stderr, "vandrel-machine: %s\n", error.c_str());
    return false;
}

bool SameOption(const std::string& arg, const char* option) {
    return Lower(arg) == Lower(option);
}

static ToolCommand help("help", "", "shows this text", [](const Args&) {
    PrintHelp();
    return 0;
});

} // namespace tools

int main(int argc, char** argv) {
    using namespace tools;
    Args args(argv + 1, argv + argc);
    // Busybox style: a link named after a command ("reg.exe", "reg") runs that command.
    std::string self = argc > 0 ? argv[0] : "";
    self = self.substr(self.find_last_of("/\\") + 1);
    std::string base = Lower(self);
    if (base.size() > 4 && base.ends_with(".exe"))
        base.resize(base.size() - 4);
    if (base != "vandrel-machine" && base != "help" && Commands().count(base))
        return Commands()[base].fn(args);

    size_t i = 0;
    while (i < args.size() && args[i].starts_with("--")) {
        if (args[i] == "--help" || args[i] == "-h") {
            PrintHelp();
            return 0;
        }
        if (args[i] == "--machine" && i + 1 < args.size()) {
            ::setenv("VANDREL_MACHINE", args[i + 1].c_str(), 1);
            i += 2;
            continue;
        }
        std::fprintf(stderr, "vandrel-machine: unknown option %s (see vandrel-machine --help)\n",
                     args[i].c_str());
        return 2;
    }
    if (i >= args.size()) {
        PrintHelp();
        return 2;
    }
    std::string name = args[i];
    return Run(name, Args(args.begin() + static_cast<long>(i) + 1, args.end()));
}
