#include "tests/platform/Probe.h"

#include "platform/sim/Machine.h"

#include <cstdio>
#include <map>
#include <string>

namespace {
std::map<std::string, ProbeFn>& Commands() {
    static std::map<std::string, ProbeFn> commands;
    return commands;
}
} // namespace

ProbeCommand::ProbeCommand(const char* name, ProbeFn fn) {
    Commands()[name] = std::move(fn);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: platform_probe COMMAND [ARGS...]\n");
        return 2;
    }
    auto it = Commands().find(argv[1]);
    if (it == Commands().end()) {
        std::fprintf(stderr, "platform_probe: unknown command %s\n", argv[1]);
        return 2;
    }
    std::string error;
    if (!platform::Machine::TryOpenCurrent(error)) {
        std::fprintf(stderr, "platform_probe: %s\n", error.c_str());
        return 3;
    }
    return it->second(std::vector<std::string>(argv + 2, argv + argc));
}
