// A vendor setup program for the installer-runner tests: it does what its arguments say, in order.
//   window W H [hidden|offscreen|ghost]   a top-level window of W x H (ghost: topmost and transparent)
//   sleep MS                              waits MS milliseconds
//   wait-file PATH                        waits until the file exists (the test decides when we go on)
//   spawn PROGRAM ARGS                    starts PROGRAM with the command-line tail ARGS, does not wait
//   run PROGRAM ARGS                      the same and waits for it
//   report PATH                           appends "<own id> <parent id> <command line>" as a line to PATH
//   install-inf HWID INF                  installs the INF for the hardware ID through the device
//                                         installer ("-": stages it in the driver store); ends with 1
//                                         when that fails
//   exit CODE                             ends at once with CODE
// Paths are Windows paths of the machine. Without "exit" the program ends with 0 after the last action.
// Started without actions (as a package's installer is), it reads them from its own path + ".args".

#include "base/Text.h"
#include "driverinfo/DeviceInstallReaders.h"
#include "platform/DeviceInstall.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Process.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

int Usage(const std::string& what) {
    std::fprintf(stderr, "fake_setup: %s\n", what.c_str());
    return 2;
}

bool Start(const std::string& program, const std::string& args, platform::Process& p) {
    platform::StartInfo si;
    si.application = program;
    si.commandLine = base::QuoteArgument(program) + (args.empty() ? "" : " " + args);
    return platform::Process::Start(si, p);
}

// The test reads the file while we write it: the new text goes in whole by a move, tried again while a
// reader holds the file.
bool AppendReport(const std::string& path, const std::string& line) {
    const std::string temp = path + "." + std::to_string(platform::GetCurrentProcessId()) + ".tmp";
    for (int tries = 0; tries < 2000; ++tries) {
        std::string text;
        if ((platform::ReadFileBytes(path, text) ||
             platform::GetLastError() == platform::ERROR_FILE_NOT_FOUND) &&
            platform::WriteFileBytes(temp, text + line) && platform::MoveFileReplace(temp, path))
            return true;
        ::usleep(5000);
    }
    platform::DeleteFile(temp);
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // The readme's switches are noted by "report" through the command line; they are no actions.
    std::vector<std::string> a;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) != "-overall" && std::string(argv[i]) != "-overwrite")
            a.push_back(argv[i]);
    std::string fromFile;
    if (a.empty() && platform::ReadFileBytes(platform::GetModuleFileName() + ".args", fromFile)) {
        a = base::SplitCommandLine("x " + fromFile);
        a.erase(a.begin());
    }
    std::vector<std::unique_ptr<platform::Window>> windows;
    std::vector<platform::Process> children; // kept: a child outlives us unless we wait for it
    for (size_t i = 0; i < a.size();) {
        const std::string& op = a[i];
        auto need = [&](size_t n) { return i + n < a.size(); };
        if (op == "window" && need(2)) {
            int w = std::stoi(a[i + 1]), h = std::stoi(a[i + 2]);
            i += 3;
            std::string mode = i < a.size() ? a[i] : "";
            bool flag = mode == "hidden" || mode == "offscreen" || mode == "ghost";
            if (flag)
                ++i;
            auto win = platform::Window::Create("Setup", "SetupWindowClass", false);
            if (!win)
                return Usage("cannot create a window");
            platform::Rect r{100, 100, 100 + w, 100 + h};
            if (mode == "offscreen")
                r = platform::Rect{-5000, -5000, -5000 + w, -5000 + h};
            win->SetRect(r);
            if (mode == "ghost")
                win->SetExStyle(platform::WS_EX_TOPMOST | platform::WS_EX_TRANSPARENT);
            win->SetVisible(mode != "hidden");
            windows.push_back(std::move(win));
        } else if (op == "sleep" && need(1)) {
            ::usleep(static_cast<useconds_t>(std::stoul(a[i + 1]) * 1000));
            i += 2;
        } else if (op == "wait-file" && need(1)) {
            while (!platform::FileExists(a[i + 1]))
                ::usleep(5000);
            i += 2;
        } else if ((op == "spawn" || op == "run") && need(2)) {
            platform::Process p;
            if (!Start(a[i + 1], a[i + 2], p))
                return Usage("cannot start " + a[i + 1]);
            if (op == "run")
                p.Wait(platform::INFINITE);
            else
                children.push_back(std::move(p));
            i += 3;
        } else if (op == "report" && need(1)) {
            platform::ProcessEntry self;
            platform::GetProcessEntry(platform::GetCurrentProcessId(), self);
            std::string line = std::to_string(platform::GetCurrentProcessId()) + " " +
                               std::to_string(self.parentId) + " " + platform::GetCommandLine() + "\n";
            if (!AppendReport(a[i + 1], line))
                return Usage("cannot write " + a[i + 1]);
            i += 2;
        } else if (op == "install-inf" && need(2)) {
            driverinfo::UseForDeviceInstaller();
            bool reboot = false;
            bool ok = a[i + 1] == "-"
                          ? platform::DiInstallDriver(a[i + 2].c_str(), platform::DIIRFLAG_FORCE_INF, &reboot)
                          : platform::UpdateDriverForPlugAndPlayDevices(a[i + 1].c_str(), a[i + 2].c_str(),
                                                                        platform::INSTALLFLAG_FORCE, &reboot);
            if (!ok)
                return 1;
            i += 3;
        } else if (op == "exit" && need(1)) {
            return std::stoi(a[i + 1]);
        } else {
            return Usage("bad action at " + op);
        }
    }
    return 0;
}
