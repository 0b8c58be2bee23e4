#pragma once
// Runs one of the build's programs as a user would and keeps what it printed.

#include <string>
#include <vector>

namespace clitest {

struct Run {
    int code = -1;
    std::string out, err;
};

// program: "vandrel-cli"...; env: "NAME=value" pairs added to the environment; stdin is empty.
Run RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});

std::string FirstLine(const std::string& text);
// s quoted for a POSIX shell.
std::string Quote(const std::string& s);

// Writes a small driver INF into dir and returns its path: [Install_Good] for PCI\VEN_1234&DEV_0001, and
// the missing [Install_Missing] for DEV_0002.
std::string WriteFixtureInf(const std::string& dir);

} // namespace clitest
