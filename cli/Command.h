#pragma once
// vandrel-cli subcommands. Each area registers its commands in its own file:
//   static CliCommand reg({"inf", "parse"}, "FILE [--os KEY[,KEY...]] [--json]", "...", RunInfParse);
// The dispatcher picks the command whose words match the leading arguments (longest match first) and
// passes the remaining arguments. Commands print results to stdout, one clear line on stderr on error, and
// return the process exit code.

#include <functional>
#include <string>
#include <vector>

struct CliArgs {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options; // "--os" -> "10_64" ("" for flags)
    bool Has(const std::string& name) const;
    std::string Get(const std::string& name, const std::string& def = "") const;
    bool json() const { return Has("--json"); }
};

// Splits raw arguments: "--name=value", "--name value" for names listed in valueOptions, else flags.
CliArgs ParseCliArgs(const std::vector<std::string>& raw, const std::vector<std::string>& valueOptions);

using CliFn = std::function<int(const std::vector<std::string>& args)>;

struct CliCommand {
    CliCommand(std::vector<std::string> words, std::string usage, std::string summary, CliFn fn);
};
