// The second process of the conformance cases: `conformance_probe COMMAND ARGS...`, answers on standard
// output, one line each.

#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Protect.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Flushes after each line because standard output to a pipe is fully buffered. Without the flush,
// the parent's Probe::Line would not see "sleeping" or "created" while the probe then sleeps.
void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Matches the command and its exact argument count. A wrong count falls through to the
// unknown-command exit 2. The returned value becomes the process exit code.
int Run(const std::string& cmd, const std::vector<std::string>& a) {
    if (cmd == "exit" && a.size() == 1)
        return static_cast<int>(std::stoul(a[0]));
    if (cmd == "echo") {
        for (const auto& s : a)
            Say(s);
        return 0;
    }
    if (cmd == "sleep" && a.size() == 1) {
        // Announces itself before sleeping, so the parent knows the probe runs before it inspects
        // or kills it.
        Say("sleeping");
        platform::Sleep(static_cast<uint32_t>(std::stoul(a[0])));
        return 0;
    }
    if (cmd == "mutex-exists" && a.size() == 1) {
        Say(platform::NamedMutex::Exists(a[0]) ? "1" : "0");
        return 0;
    }
    if (cmd == "mutex-hold" && a.size() == 1) {
        bool existed = false;
        auto m = platform::NamedMutex::Create(a[0], existed);
        // Holds the mutex for 30 s after answering, so the parent can observe it and kill the
        // holder.
        Say(m ? (existed ? "existed" : "created") : "failed");
        platform::Sleep(30000);
        return 0;
    }
    if (cmd == "shm-increment" && a.size() == 2) {
        // Reads the first byte of the block, writes it back plus one.
        auto m = platform::SharedMemory::Open(a[0], std::stoul(a[1]));
        // An error line and exit code 1 when no block of that name can be opened.
        if (!m) {
            Say("error " + std::to_string(platform::GetLastError()));
            return 1;
        }
        // The byte is promoted to int by to_string, so 41 prints as "41"; the increment is cast
        // back to uint8_t, so 255 wraps to 0.
        Say(std::to_string(m->Data()[0]));
        m->Data()[0] = static_cast<uint8_t>(m->Data()[0] + 1);
        return 0;
    }
    if (cmd == "message" && a.size() == 1) {
        Say(std::to_string(platform::RegisterWindowMessage(a[0])));
        return 0;
    }
    if (cmd == "post" && a.size() == 4) {
        // post CAPTION MESSAGE-NAME WPARAM LPARAM
        auto w = platform::FindWindow(std::nullopt, a[0]);
        if (!w) {
            Say("no window");
            return 1;
        }
        // wParam is parsed unsigned and lParam signed, so an argument such as "-9" arrives as a
        // negative lParam.
        bool ok = platform::PostMessage(w->hwnd, platform::RegisterWindowMessage(a[1]), std::stoull(a[2]),
                                        std::stoll(a[3]));
        Say(ok ? "posted" : "error " + std::to_string(platform::GetLastError()));
        return ok ? 0 : 1;
    }
    if (cmd == "open-file" && a.size() == 3) {
        // open-file PATH read|write SHARE: the result of opening it beside the caller's handle.
        platform::File f;
        // Any access word other than "write" opens for reading.
        uint32_t access = a[1] == "write" ? platform::GENERIC_WRITE : platform::GENERIC_READ;
        bool ok = platform::File::Open(a[0], access, static_cast<uint32_t>(std::stoul(a[2])),
                                       platform::OPEN_EXISTING, f);
        Say(ok ? "opened" : "error " + std::to_string(platform::GetLastError()));
        // Exit code 0 even on failure; the answer is in the line, and the handle is held only
        // until Run returns.
        return 0;
    }
    if (cmd == "unprotect" && a.size() == 1) {
        std::string blob, plain;
        // Short-circuits, so the printed error belongs to whichever step failed.
        if (!platform::ReadFileBytes(a[0], blob) || !platform::UnprotectData(blob, plain)) {
            Say("error " + std::to_string(platform::GetLastError()));
            return 1;
        }
        Say(plain);
        return 0;
    }
    std::fprintf(stderr, "conformance_probe: unknown command %s\n", cmd.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: conformance_probe COMMAND [ARGS...]\n");
        return 2;
    }
    try {
        // argv[1] is the command, and argv[2] onward become its arguments.
        return Run(argv[1], std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& e) { // a malformed number among the arguments
        std::fprintf(stderr, "conformance_probe: %s\n", e.what());
        return 2;
    }
}
