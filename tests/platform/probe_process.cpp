// Probe commands for the file, process and system suites.

#include "tests/platform/Probe.h"

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void PrintLine(const std::string& line) {
    std::string s = line + "\n";
    (void)!::write(1, s.data(), s.size()); // unbuffered: the tests read it while we keep running
}

[[noreturn]] void WaitToBeKilled() {
    for (;;)
        ::pause();
}

// hold-file PATH SHARE: opens the file for reading and writing with the share mode, says "ready" (or
// "fail CODE") and keeps it open until killed.
ProbeCommand holdFile("hold-file", [](const std::vector<std::string>& args) {
    if (args.size() != 2)
        return 2;
    platform::File f;
    if (!platform::File::Open(args[0], platform::GENERIC_READ | platform::GENERIC_WRITE,
                              static_cast<uint32_t>(std::stoul(args[1])), platform::OPEN_ALWAYS, f)) {
        PrintLine("fail " + std::to_string(platform::GetLastError()));
        return 1;
    }
    PrintLine("ready");
    WaitToBeKilled();
});

// map-image PATH: holds the file as a loaded program image, says "ready" and waits to be killed.
ProbeCommand mapImage("map-image", [](const std::vector<std::string>& args) {
    if (args.size() != 1)
        return 2;
    platform::File f;
    if (!platform::MapImageFile(args[0], f)) {
        PrintLine("fail " + std::to_string(platform::GetLastError()));
        return 1;
    }
    PrintLine("ready");
    WaitToBeKilled();
});

// attributes PATH: prints the file's attributes as a decimal number.
ProbeCommand attributes("attributes", [](const std::vector<std::string>& args) {
    if (args.size() != 1)
        return 2;
    PrintLine(std::to_string(platform::GetFileAttributes(args[0])));
    return 0;
});

ProbeCommand sleepMs("sleep", [](const std::vector<std::string>& args) {
    ::usleep(static_cast<useconds_t>(std::stoul(args.at(0)) * 1000));
    return 0;
});

ProbeCommand exitWith("exit", [](const std::vector<std::string>& args) { return std::stoi(args.at(0)); });

// Standard output and error written alternately, each write unbuffered.
ProbeCommand mixedOutput("mixed-output", [](const std::vector<std::string>&) {
    for (int i = 1; i <= 3; ++i) {
        std::string out = "out" + std::to_string(i) + "\n", err = "err" + std::to_string(i) + "\n";
        (void)!::write(1, out.data(), out.size());
        (void)!::write(2, err.data(), err.size());
    }
    return 0;
});

// spawn-child: starts "sleep 30000" as a child of its own, prints "child ID" and waits for it.
ProbeCommand spawnChild("spawn-child", [](const std::vector<std::string>&) {
    platform::StartInfo si;
    si.commandLine = base::QuoteArgument(platform::GetModuleFileName()) + " sleep 30000";
    si.application = platform::GetModuleFileName();
    platform::Process child;
    if (!platform::Process::Start(si, child)) {
        PrintLine("fail " + std::to_string(platform::GetLastError()));
        return 1;
    }
    PrintLine("child " + std::to_string(child.Id()));
    child.Wait(platform::INFINITE);
    return 0;
});

// identity: what the process knows about itself, one "key=value" per line.
ProbeCommand identity("identity", [](const std::vector<std::string>&) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    const char* show = std::getenv("VANDREL_SHOW");
    PrintLine("module=" + platform::GetModuleFileName());
    PrintLine("cmdline=" + platform::GetCommandLine());
    PrintLine("argv0=" + argv0);
    PrintLine("wow64=" + std::to_string(platform::IsWow64Process() ? 1 : 0));
    PrintLine("cwd=" + platform::GetCurrentDirectory());
    PrintLine(std::string("show=") + (show ? show : ""));
    return 0;
});

} // namespace
