// msiexec: the machine's Windows Installer as installers are started with it: "/i PACKAGE" runs the
// package (in the machine a package is a program or script that does the installing itself) and ends
// with its exit code; "/q", "/qn", "/norestart" and such are accepted and passed on.

#include "tools/Command.h"

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <cstdio>
#include <string>

namespace tools {

namespace {

// Windows' msiexec answers 1639 and 1619 here; an exit status of the host keeps only 8 bits, so these
// end with 1 as reg and schtasks do.
constexpr int kInvalidCommandLine = 1;
constexpr int kOpenFailed = 1;

int Usage() {
    std::printf("msiexec /i Product.msi [/q | /qn | /passive] [/norestart]\n"
                "Installs the product by running its package and ends with its exit code.\n");
    return 0;
}

int Run(const Args& args) {
    if (!args.empty() && (args[0] == "/?" || args[0] == "-?"))
        return Usage();
    std::string package;
    std::string passOn;
    for (size_t i = 0; i < args.size(); ++i) {
        if (base::EqualsNoCase(args[i], "/i") && i + 1 < args.size()) {
            package = args[++i];
        } else if (!args[i].empty() && args[i][0] == '/') {
            passOn += " " + args[i];
        } else {
            std::fprintf(stderr, "msiexec: unexpected argument %s\n", args[i].c_str());
            return kInvalidCommandLine;
        }
    }
    if (package.empty()) {
        std::fprintf(stderr, "msiexec: no package (/i PACKAGE)\n");
        return kInvalidCommandLine;
    }
    if (!OpenMachine())
        return kNoMachine;
    platform::StartInfo si;
    si.application = package;
    si.commandLine = base::QuoteArgument(package) + passOn;
    si.currentDirectory = platform::ExtractFilePath(package);
    platform::Process p;
    if (!platform::Process::Start(si, p)) {
        std::fprintf(stderr, "msiexec: %s: %s\n", package.c_str(),
                     platform::SystemErrorMessage(platform::GetLastError()).c_str());
        return kOpenFailed;
    }
    p.Wait(platform::INFINITE);
    return static_cast<int>(p.ExitCode());
}

} // namespace

static ToolCommand msiexec("msiexec", "/i PACKAGE [/q] [/norestart]",
                           "the Windows Installer, as Windows' msiexec.exe",
                           [](const Args& args) { return Run(args); });

} // namespace tools
