#include "cli/Command.h"

#include "platform/System.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

namespace {

constexpr const char* kName = "vandrel-cli";

struct Entry {
    std::vector<std::string> words;
    std::string summary, example;
    CliSetup setup;
};

std::vector<Entry>& Commands() {
    static std::vector<Entry> commands;
    return commands;
}

cliutil::ProgramInfo Info() {
    cliutil::ProgramInfo info;
    info.name = kName;
#ifdef _WIN32
    info.description = "Finds outdated drivers of this Windows PC and inspects driver files.";
    info.environment = {
#else
    info.description = "Finds outdated drivers of a (simulated) Windows machine and inspects driver files.";
    info.environment = {
        {"VANDREL_MACHINE", "folder of the simulated machine (as --machine)"},
#endif
        {"VANDREL_SERVER", "base URL of the update server, e.g. http://127.0.0.1:8080 (as --server)"},
        {"COLUMNS", "width of the output when it is not a terminal"},
    };
    info.exitCodes = {
        {cliutil::kOk, "success"},
        {cliutil::kFailed, "the operation failed"},
        {cliutil::kUsage, "usage error or bad input"},
        {cliutil::kProblems, "done with problems (e.g. a scan finished while driver queries failed)"},
        {cliutil::kCancelled, "cancelled (Ctrl-C)"},
    };
#ifdef _WIN32
    info.example = "vandrel-cli --server http://127.0.0.1:8080 scan";
#else
    info.example = "vandrel-cli --machine demo-machine --server http://127.0.0.1:8080 scan";
#endif
    return info;
}

} // namespace

CliCommand::CliCommand(std::vector<std::string> words, std::string summary, std::string example,
                       CliSetup setup) {
    Commands().push_back({std::move(words), std::move(summary), std::move(example), std::move(setup)});
}

int CliFail(bool json, int code, const std::string& message) {
    return cliutil::Fail(kName, json, code, message);
}

int main(int argc, char** argv) {
    const cliutil::ProgramInfo info = Info();
    auto app = cliutil::MakeApp(info);
    std::string machine, server;
#ifndef _WIN32
    // Windows itself has no machine folder.
    app->add_option("--machine", machine, "folder of the simulated machine")->type_name("DIR");
#endif
    app->add_option("--server", server, "base URL of the update server")->type_name("URL");

    auto sorted = Commands();
    std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.words < b.words; });
    std::map<const CLI::App*, CliRun> runs;
    for (const Entry& e : sorted) {
        CLI::App* parent = app.get();
        for (size_t i = 0; i + 1 < e.words.size(); ++i) {
            CLI::App* group = nullptr;
            try {
                group = parent->get_subcommand(e.words[i]);
            } catch (const CLI::OptionNotFound&) {
                std::string subs;
                for (const Entry& other : sorted)
                    if (other.words.size() > i + 1 &&
                        std::equal(e.words.begin(), e.words.begin() + i + 1, other.words.begin()))
                        subs += (subs.empty() ? "" : ", ") + other.words[i + 1];
                group = cliutil::AddCommand(*parent, e.words[i], e.words[i] + " commands: " + subs,
                                            "vandrel-cli " + e.words[i] + " " + e.words.back() + " --help");
                group->require_subcommand(1);
            }
            parent = group;
        }
        CLI::App* cmd = cliutil::AddCommand(*parent, e.words.back(), e.summary, e.example);
        runs[cmd] = e.setup(*cmd);
    }

    int rc = cliutil::Parse(*app, info, std::vector<std::string>(argv + 1, argv + argc));
    if (rc >= 0)
        return rc;
#ifdef _WIN32
    auto setenv = [](const char* name, const char* value, int) { return ::_putenv_s(name, value); };
#else
    using ::setenv;
#endif
    if (!machine.empty())
        setenv("VANDREL_MACHINE", machine.c_str(), 1);
    if (!server.empty())
        setenv("VANDREL_SERVER", server.c_str(), 1);
    // A named machine that cannot be opened is bad input; found later, it would end the process with the
    // platform's own code and no JSON.
    const char* named = std::getenv("VANDREL_MACHINE");
    if (named != nullptr && *named != '\0') {
        std::string error;
        if (!platform::TryOpenSystem(error)) {
            const bool json = std::find(argv + 1, argv + argc, std::string("--json")) != argv + argc;
            return CliFail(json, cliutil::kUsage, error);
        }
    }
    const CLI::App* at = app.get();
    while (!at->get_subcommands().empty())
        at = at->get_subcommands().front();
    auto it = runs.find(at);
    return it == runs.end() ? cliutil::kUsage : it->second();
}
