#pragma once
// vandrel-cli subcommands. Each area registers its commands in its own file; the setup function declares
// the command's options and arguments on its CLI11 command and returns what runs it:
//   static CliCommand reg({"inf", "parse"}, "summary", "vandrel-cli inf parse x.inf --json",
//                         [](CLI::App& cmd) { auto o = ...; cmd.add_option(...); return [o] { ... }; });
// Commands print results to stdout, one clear line on stderr on error (CliFail), and return the exit code
// (cliutil/Program.h).

#include "cliutil/Program.h"

#include <functional>
#include <string>
#include <vector>

using CliRun = std::function<int()>;
using CliSetup = std::function<CliRun(CLI::App& cmd)>;

struct CliCommand {
    CliCommand(std::vector<std::string> words, std::string summary, std::string example, CliSetup setup);
};

// "vandrel-cli: message" on stderr and, with json, the error object on stdout; returns code.
int CliFail(bool json, int code, const std::string& message);
