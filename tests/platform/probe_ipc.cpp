// Probe commands for the cross-process object tests. Each prints one line per event on standard output
// and flushes it, so the test can follow along; "hold" commands wait until they are killed.

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Ipc.h"
#include "platform/Process.h"
#include "tests/platform/Probe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void HoldForever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// mutex-race PREFIX COUNT START_EPOCH_MS: from the given wall-clock moment on, creates PREFIX0..PREFIXn-1
// and prints "NAME existed=0|1" for each, then "done", and holds them all.
ProbeCommand mutexRace("mutex-race", [](const std::vector<std::string>& args) {
    if (args.size() != 3)
        return 2;
    int count = std::atoi(args[1].c_str());
    auto start =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(std::atoll(args[2].c_str())));
    std::this_thread::sleep_until(start);
    std::vector<std::unique_ptr<platform::NamedMutex>> held;
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::string name = args[0] + std::to_string(i);
        bool existed = false;
        held.push_back(platform::NamedMutex::Create(name, existed));
        if (!held.back())
            return 1;
        lines.push_back(name + " existed=" + (existed ? "1" : "0"));
    }
    for (const std::string& line : lines)
        Say(line);
    Say("done");
    HoldForever();
});

// mutex-hold NAME [RELEASE]: creates the mutex, prints "existed=0|1" and holds it until a mutex named
// RELEASE exists (then exits 0), or without RELEASE until killed.
ProbeCommand mutexHold("mutex-hold", [](const std::vector<std::string>& args) {
    if (args.empty())
        return 2;
    bool existed = false;
    auto mutex = platform::NamedMutex::Create(args[0], existed);
    if (!mutex)
        return 1;
    Say(std::string("existed=") + (existed ? "1" : "0"));
    if (args.size() < 2)
        HoldForever();
    while (!platform::NamedMutex::Exists(args[1]))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
});

// hold-all-spawn NAME: creates a mutex, a 64-byte shared block and a window (class and caption NAME),
// starts a second probe that holds the mutex NAME-child, prints "child=PID" once that one runs, and
// holds everything until killed.
ProbeCommand holdAllSpawn("hold-all-spawn", [](const std::vector<std::string>& args) {
    if (args.size() != 1)
        return 2;
    bool existed = false;
    auto mutex = platform::NamedMutex::Create(args[0], existed);
    auto block = platform::SharedMemory::Create(args[0], 64, existed);
    auto window = platform::Window::Create(args[0], args[0], true);
    if (!mutex || !block || !window)
        return 1;
    std::string self = platform::GetModuleFileName();
    platform::StartInfo info;
    info.application = self;
    info.commandLine = base::QuoteArgument(self) + " mutex-hold " + base::QuoteArgument(args[0] + "-child");
    info.hidden = true;
    info.captureOutput = true;
    platform::Process child;
    if (!platform::Process::Start(info, child))
        return 1;
    char buffer[64];
    int64_t n = child.ReadOutput(buffer, sizeof buffer, 3000);
    if (n <= 0 || std::string(buffer, static_cast<size_t>(n)).rfind("existed=0", 0) != 0) {
        child.Terminate(1);
        return 1;
    }
    Say("child=" + std::to_string(child.Id()));
    HoldForever();
});

// shm-write NAME SIZE TEXT: creates the block, prints "existed=0|1 zero=0|1" (zero: the block was all
// zeros before writing), writes TEXT at offset 0, prints "written" and holds it until killed.
ProbeCommand shmWrite("shm-write", [](const std::vector<std::string>& args) {
    if (args.size() != 3)
        return 2;
    bool existed = false;
    auto block = platform::SharedMemory::Create(args[0], std::strtoul(args[1].c_str(), nullptr, 10), existed);
    if (!block || block->Size() < args[2].size())
        return 1;
    bool zero = true;
    for (size_t i = 0; i < block->Size(); ++i)
        zero = zero && block->Data()[i] == 0;
    Say(std::string("existed=") + (existed ? "1" : "0") + " zero=" + (zero ? "1" : "0"));
    std::memcpy(block->Data(), args[2].data(), args[2].size());
    Say("written");
    HoldForever();
});

// shm-read NAME SIZE: prints "text=..." (the block up to its first zero byte) or "error=N".
ProbeCommand shmRead("shm-read", [](const std::vector<std::string>& args) {
    if (args.size() != 2)
        return 2;
    auto block = platform::SharedMemory::Open(args[0], std::strtoul(args[1].c_str(), nullptr, 10));
    if (!block) {
        Say("error=" + std::to_string(platform::GetLastError()));
        return 0;
    }
    const char* data = reinterpret_cast<const char*>(block->Data());
    Say("text=" + std::string(data, strnlen(data, block->Size())));
    return 0;
});

// msg-register NAME...: prints "NAME=NUMBER" for each name, in order.
ProbeCommand msgRegister("msg-register", [](const std::vector<std::string>& args) {
    for (const std::string& name : args)
        Say(name + "=" + std::to_string(platform::RegisterWindowMessage(name)));
    return 0;
});

// window-echo CLASS CAPTION COUNT: creates a visible window, prints "hwnd=N", then prints
// "msg MESSAGE WPARAM LPARAM" for each message it receives and exits after COUNT of them (or 5 s).
// A message WM_USER+1 also renames the window to "renamed-WPARAM" and hides it.
// window-hold CLASS CAPTION: creates the window, prints "hwnd=N" and holds it until killed.
int RunWindow(const std::vector<std::string>& args, bool echo) {
    if (args.size() < 2)
        return 2;
    auto window = platform::Window::Create(args[1], args[0], true);
    if (!window)
        return 1;
    Say("hwnd=" + std::to_string(window->Handle()));
    if (!echo)
        HoldForever();
    int wanted = args.size() > 2 ? std::atoi(args[2].c_str()) : 0;
    int seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen < wanted && std::chrono::steady_clock::now() < deadline) {
        if (!window->WaitForMessages(100))
            continue;
        for (const platform::WindowMessage& m : window->TakeMessages()) {
            if (m.message == platform::WM_USER + 1) {
                window->SetCaption("renamed-" + std::to_string(m.wParam));
                window->SetVisible(false);
            }
            char line[128];
            std::snprintf(line, sizeof line, "msg %u %llu %lld", m.message,
                          static_cast<unsigned long long>(m.wParam), static_cast<long long>(m.lParam));
            Say(line);
            ++seen;
        }
    }
    return seen == wanted ? 0 : 1;
}

ProbeCommand windowEcho("window-echo",
                        [](const std::vector<std::string>& args) { return RunWindow(args, true); });
ProbeCommand windowHold("window-hold",
                        [](const std::vector<std::string>& args) { return RunWindow(args, false); });

} // namespace
