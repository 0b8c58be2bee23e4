// create, info, ps, reboot.

#include "tools/Command.h"

#include "base/DateTime.h"
#include "platform/Process.h"
#include "platform/sim/Machine.h"
#include "platform/sim/Profiles.h"
#include "platform/sim/RegistryStore.h"
#include "platform/sim/State.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace tools {

namespace {

std::string Gib(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
    return buf;
}

bool ParseOs(const std::string& text, uint32_t& major, uint32_t& minor, uint32_t& build) {
    unsigned a = 0, b = 0, c = 0;
    char tail = 0;
    int n = std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail);
    if (n != 3 || a < 5 || a > 10)
        return false;
    major = a;
    minor = b;
    build = c;
    return true;
}

struct CreateArgs {
    std::string folder, profile = "demo", os, arch;
};

int Create(const CreateArgs& a) {
    const std::string &folder = a.folder, &profile = a.profile, &os = a.os, &arch = a.arch;
    platform::MachineProfile p;
    if (!platform::BuiltinProfile(profile, p)) {
        // Not a built-in name: a profile file (an edited profile.json).
        std::ifstream in(profile, std::ios::binary);
        if (!in) {
            std::fprintf(stderr,
                         "vandrel-machine create: unknown profile \"%s\" (built-in: demo, minimal; "
                         "or the path of a profile JSON file)\n",
                         profile.c_str());
            return cliutil::kUsage;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        std::string error;
        if (!platform::ProfileFromJson(ss.str(), p, error)) {
            std::fprintf(stderr, "vandrel-machine create: %s: %s\n", profile.c_str(), error.c_str());
            return 1;
        }
    }
    uint32_t major = p.major, minor = p.minor, build = p.build;
    if (!os.empty() && !ParseOs(os, major, minor, build)) {
        std::fprintf(stderr,
                     "vandrel-machine create: --os wants MAJOR.MINOR.BUILD with major 5 to 10, "
                     "such as 6.1.7601 (found \"%s\")\n",
                     os.c_str());
        return 2;
    }
    bool is64 = p.is64;
    if (!arch.empty()) {
        if (arch == "x86" || arch == "32")
            is64 = false;
        else if (arch == "x64" || arch == "amd64" || arch == "64")
            is64 = true;
        else {
            std::fprintf(stderr, "vandrel-machine create: --arch wants x86 or x64 (found \"%s\")\n",
                         arch.c_str());
            return 2;
        }
    }
    if (!os.empty() || !arch.empty())
        platform::sim::ApplyOsVersion(p, major, minor, build, is64);
    std::string error;
    if (!platform::sim::CreateMachine(folder, p, error)) {
        std::fprintf(stderr, "vandrel-machine: %s\n", error.c_str());
        return 1;
    }
    std::printf("Created machine %s: %s %u.%u.%u, %s, computer %s, user %s.\n", folder.c_str(),
                p.productName.c_str(), p.major, p.minor, p.build, p.is64 ? "64-bit" : "32-bit",
                p.computerName.c_str(), p.userName.c_str());
    return 0;
}

std::string LinkTarget(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(missing)");
}

std::string FormatUtc(double utc) {
    return base::FormatDateTime("yyyy-mm-dd hh:nn:ss", utc) + " UTC";
}

int Info() {
    if (!OpenMachine())
        return kNoMachine;
    auto& m = platform::Machine::Current();
    const auto& p = m.Profile();
    std::printf("Machine:        %s\n", m.Folder().c_str());
    std::printf("Profile:        %s\n", p.name.c_str());
    std::printf("OS:             %s %u.%u.%u, %s\n", p.productName.c_str(), p.major, p.minor, p.build,
                p.is64 ? "64-bit" : "32-bit");
    std::printf("Computer:       %s\n", p.computerName.c_str());
    std::printf("User:           %s (%s), %s\n", p.userName.c_str(), p.userSid.c_str(),
                p.isAdmin ? "administrator" : "standard user");
    std::printf("Memory:         %s\n", Gib(p.physicalMemory).c_str());
    if (!p.systemManufacturer.empty())
        std::printf("Hardware:       %s %s, board %s %s%s\n", p.systemManufacturer.c_str(),
                    p.systemProductName.c_str(), p.baseBoardManufacturer.c_str(), p.baseBoardProduct.c_str(),
                    p.virtualMachine ? " (virtual machine)" : "");
    std::printf("Drives:\n");
    for (const auto& d : p.drives) {
        std::string line = std::string("  ") + d.letter + ": " + d.type + ", " + d.bus;
        if (!d.label.empty())
            line += ", \"" + d.label + "\"";
        if (d.type == "fixed" || d.type == "removable") {
            uint64_t freeBytes = 0;
            if (d.freeBytes >= 0) {
                freeBytes = static_cast<uint64_t>(d.freeBytes);
            } else {
                struct statvfs vfs {};
                std::string dir = m.StatePath(platform::sim::DriveFolderName(d.letter));
                if (::statvfs(dir.c_str(), &vfs) == 0)
                    freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
                if (d.totalBytes && freeBytes > d.totalBytes)
                    freeBytes = d.totalBytes;
            }
            line += ", " + Gib(d.totalBytes) + ", " + Gib(freeBytes) + " free";
        } else if (d.totalBytes == 0) {
            line += ", no media";
        }
        std::printf("%s\n", line.c_str());
    }
    std::string programFolder = platform::sim::ProgramFolder(p);
    std::string host = "drive_c";
    for (size_t i = 2; i < programFolder.size(); ++i)
        host += programFolder[i] == '\\' ? '/' : programFolder[i];
    std::printf("Program folder: %s -> %s\n", programFolder.c_str(), LinkTarget(m.StatePath(host)).c_str());
    std::printf("Privileges:     ");
    for (size_t i = 0; i < p.privileges.size(); ++i)
        std::printf("%s%s", i ? ", " : "", p.privileges[i].c_str());
    std::printf("\n");
    {
        platform::SqliteDb db;
        std::string error;
        if (db.Open(m.StatePath("registry.db"), platform::SqliteDb::kExisting, error))
            std::printf("Registry:       %lld keys, %lld values\n",
                        static_cast<long long>(platform::sim::RegCountKeys(db)),
                        static_cast<long long>(platform::sim::RegCountValues(db)));
        else
            std::printf("Registry:       %s\n", error.c_str());
    }
    std::printf("Session boot:   %s\n", FormatUtc(platform::sim::SessionBootUtc()).c_str());
    return 0;
}

int Ps() {
    if (!OpenMachine())
        return kNoMachine;
    std::printf("%7s %7s  %-19s  %s\n", "PID", "PARENT", "STARTED", "IMAGE");
    for (const auto& e : platform::ListProcesses()) {
        std::string started = e.startTime > 0 ? base::FormatDateTime("yyyy-mm-dd hh:nn:ss", e.startTime) : "";
        std::string image = e.imagePath.empty() ? e.exeName : e.imagePath;
        std::printf("%7u %7u  %-19s  %s%s\n", e.id, e.parentId, started.c_str(), image.c_str(),
                    e.is64 ? "" : " *32");
    }
    return 0;
}

int Reboot() {
    if (!OpenMachine())
        return kNoMachine;
    for (const auto& step : RebootSteps()) {
        std::string error;
        if (!step.fn(error)) {
            std::fprintf(stderr, "vandrel-machine reboot: %s: %s\n", step.name.c_str(), error.c_str());
            return 1;
        }
    }
    if (!platform::sim::RestartSession()) {
        std::fprintf(stderr, "vandrel-machine reboot: cannot write %s\n",
                     platform::Machine::Current().StatePath("state.db").c_str());
        return 1;
    }
    std::printf("The machine restarted; its session began at %s.\n",
                FormatUtc(platform::sim::SessionBootUtc()).c_str());
    return 0;
}

ToolCommand create(
    "create", "creates a machine folder from a profile",
    "vandrel-machine create win7 --profile minimal --os 6.1.7601 --arch x86", [](CLI::App& cmd) {
        auto a = std::make_shared<CreateArgs>();
        cmd.add_option("DIR", a->folder, "folder of the new machine")->required()->type_name("");
        cmd.add_option("--profile", a->profile, "built-in profile or profile file (default demo)")
            ->type_name("demo|minimal|FILE.json")
            ->ignore_case();
        cmd.add_option("--os", a->os, "Windows version")->type_name("MAJOR.MINOR.BUILD")->ignore_case();
        cmd.add_option("--arch", a->arch, "processor architecture")->type_name("x86|x64")->ignore_case();
        return [a] { return Create(*a); };
    });
ToolCommand info("info", "shows the machine's profile, drives, registry size and session",
                 "vandrel-machine info", [](CLI::App&) { return ToolRun(Info); });
ToolCommand ps("ps", "lists the machine's processes (id, parent, start time, image)", "vandrel-machine ps",
               [](CLI::App&) { return ToolRun(Ps); });
ToolCommand reboot("reboot", "ends the machine's session: pending operations complete, boot time restarts",
                   "vandrel-machine reboot", [](CLI::App&) { return ToolRun(Reboot); });

} // namespace

} // namespace tools
