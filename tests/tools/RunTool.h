#pragma once
// Runs a program of the build as scripts and installers do, with the machine in VANDREL_MACHINE.

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct ToolResult {
    int code = -1;
    std::string out; // standard output and error together
};

inline std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// stdin is empty so prompts see end of input.
inline ToolResult RunProgram(const std::string& program, const std::string& machine,
                             const std::vector<std::string>& args) {
    std::string cmd = "VANDREL_MACHINE=" + ShellQuote(machine) + " " + ShellQuote(program);
    for (const auto& a : args)
        cmd += " " + ShellQuote(a);
    cmd += " </dev/null 2>&1";
    ToolResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace testsupport
