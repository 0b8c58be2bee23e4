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

constexpr const char* kName = "vandrel-machine";

struct Entry {
    std::string usage, summary, example;
    ToolFn raw;      // Windows syntax
    ToolSetup setup; // the program's conventions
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

cliutil::ProgramInfo Info() {
    cliutil::ProgramInfo info;
    info.name = kName;
    info.description =
        "Creates, inspects and changes simulated Windows machines. The machine is the folder named "
        "by --machine or VANDREL_MACHINE, else the per-user default machine (" +
        platform::Machine::DefaultFolder() +
        "). reg, schtasks, sc and icacls take the syntax of their Windows namesakes (/? for help) and, as "
        "they do, end with 1 on any error; msiexec ends with its package's exit code.";
    info.environment = {{"VANDREL_MACHINE", "folder of the machine (as --machine)"}};
    info.exitCodes = {{cliutil::kOk, "success"},
                      {cliutil::kFailed, "the operation failed"},
                      {cliutil::kUsage, "usage error or bad input"},
                      {kNoMachine, "the machine cannot be opened"}};
    info.example = "vandrel-machine create demo-machine --profile demo";
    return info;
}

} // namespace

ToolCommand::ToolCommand(const char* name, const char* usage, const char* summary, ToolFn fn) {
    Commands()[name] = Entry{usage, summary, std::string(kName) + " " + name + " /?", std::move(fn), nullptr};
}

ToolCommand::ToolCommand(const char* name, const char* summary, const char* example, ToolSetup setup) {
    Commands()[name] = Entry{"", summary, example, nullptr, std::move(setup)};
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
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return false;
}

bool SameOption(const std::string& arg, const char* option) {
    return Lower(arg) == Lower(option);
}

int Main(Args args) {
    const cliutil::ProgramInfo info = Info();
    auto app = cliutil::MakeApp(info);
    std::string machine;
    app->add_option("--machine", machine, "folder of the machine")->type_name("DIR");
    std::map<const CLI::App*, ToolRun> runs;
    std::map<const CLI::App*, const ToolFn*> raws;
    for (const auto& [name, e] : Commands()) {
        CLI::App* cmd = cliutil::AddCommand(*app, name, e.summary, e.example);
        if (e.setup) {
            runs[cmd] = e.setup(*cmd);
            continue;
        }
        // Everything after the name is the command's, "/x" options included.
        cmd->prefix_command();
        cmd->allow_extras();
        cmd->set_help_flag();
        raws[cmd] = &e.raw;
    }
    int rc = cliutil::Parse(*app, info, args);
    if (rc >= 0)
        return rc;
    if (!machine.empty())
        ::setenv("VANDREL_MACHINE", machine.c_str(), 1);
    const CLI::App* at = app.get();
    std::vector<const CLI::App*> chain{at};
    while (!at->get_subcommands().empty())
        chain.push_back(at = at->get_subcommands().front());
    // A command with sub-commands ("device set") runs through the command that declared them.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (auto run = runs.find(*it); run != runs.end())
            return run->second();
    if (auto raw = raws.find(at); raw != raws.end()) {
        Args rest = at->remaining();
        if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h"))
            rest = {"/?"};
        return (*raw->second)(rest);
    }
    return cliutil::kUsage;
}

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
    if (base != "vandrel-machine" && Commands().count(base)) {
        if (Commands()[base].raw)
            return Commands()[base].raw(args);
        args.insert(args.begin(), base);
    }
    return Main(args);
}
