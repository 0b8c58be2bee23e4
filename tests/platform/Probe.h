#pragma once
// The platform probe: a small program the conformance tests start as a second process of the machine.
// `platform_probe NAME ARGS...` runs the command registered under NAME; each area of the suite registers
// its own commands in its own probe_*.cpp file:
//   static ProbeCommand reg("mutex-hold", [](const std::vector<std::string>& args) { ...; return 0; });

#include <functional>
#include <string>
#include <vector>

using ProbeFn = std::function<int(const std::vector<std::string>& args)>;

struct ProbeCommand {
    ProbeCommand(const char* name, ProbeFn fn);
};
