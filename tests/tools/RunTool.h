#pragma once
// Runs a program of the build as scripts and installers do, with the machine in VANDREL_MACHINE.

#include "tests/support/TempMachine.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

using ToolResult = CommandResult; // standard output and error together

// stdin is empty so prompts see end of input.
inline ToolResult RunProgram(const std::string& program, const std::string& machine,
                             const std::vector<std::string>& args) {
    std::string cmd = "VANDREL_MACHINE=" + ShellQuote(machine) + " " + ShellQuote(program);
    for (const auto& a : args)
        cmd += " " + ShellQuote(a);
    return RunCommandLine(cmd + " 2>&1");
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace testsupport
