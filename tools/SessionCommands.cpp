// idle, resume, clock: the user's session on the machine, for trying the scheduler by hand and in tests.

#include "tools/Command.h"

#include "base/DateTime.h"
#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/Ipc.h"
#include "platform/System.h"
#include "platform/sim/Machine.h"
#include "platform/sim/Session.h"

#include <cstdio>
#include <memory>
#include <string>

namespace tools {

namespace {

constexpr double kSecondsPerDay = 86400.0;

std::string LocalText(double utc) {
    return base::FormatDateTime("yyyy-mm-dd hh:nn:ss",
                                base::UtcToLocal(utc, platform::GetTimeZoneBiasMinutes()));
}

int Idle(double seconds) {
    if (!OpenMachine())
        return kNoMachine;
    if (seconds < 0) {
        std::fprintf(stderr, "vandrel-machine idle: SECONDS must not be negative\n");
        return cliutil::kUsage;
    }
    if (!platform::sim::SetLastInputUtc(platform::sim::MachineNowUtc() - seconds / kSecondsPerDay)) {
        std::fprintf(stderr, "vandrel-machine idle: cannot write %s\n",
                     platform::Machine::Current().StatePath("state.db").c_str());
        return 1;
    }
    std::printf("The user's last input was %.0f seconds ago.\n", seconds);
    return 0;
}

int Resume() {
    if (!OpenMachine())
        return kNoMachine;
    int told = 0;
    for (const auto& w : platform::EnumWindows())
        if (platform::PostMessage(w.hwnd, platform::WM_POWERBROADCAST, platform::PBT_APMRESUMESUSPEND, 0))
            ++told;
    std::printf("The machine resumed from suspend; %d window%s told.\n", told, told == 1 ? "" : "s");
    return 0;
}

struct ClockArgs {
    std::string set;
    double advance = 0;
    bool reset = false;
};

int Clock(const ClockArgs& a) {
    if (!OpenMachine())
        return kNoMachine;
    double target = 0;
    bool change = true;
    if (a.reset) {
        target = platform::sim::MachineNowUtc() - platform::sim::MachineClockOffset();
    } else if (!a.set.empty()) {
        base::CivilTime c;
        char tail = 0;
        int n = std::sscanf(a.set.c_str(), "%d-%d-%d %d:%d:%d%c", &c.year, &c.month, &c.day, &c.hour,
                            &c.minute, &c.second, &tail);
        auto local = n == 6 ? base::TryEncodeDateTime(c) : std::nullopt;
        if (!local) {
            std::fprintf(
                stderr,
                "vandrel-machine clock: --set wants \"YYYY-MM-DD HH:MM:SS\" (local time), found \"%s\"\n",
                a.set.c_str());
            return cliutil::kUsage;
        }
        target = base::LocalToUtc(*local, platform::GetTimeZoneBiasMinutes());
    } else if (a.advance != 0) {
        target = platform::sim::MachineNowUtc() + a.advance / kSecondsPerDay;
    } else {
        change = false;
    }
    if (change && !platform::sim::SetMachineClock(target)) {
        std::fprintf(stderr, "vandrel-machine clock: cannot write %s\n",
                     platform::Machine::Current().StatePath("state.db").c_str());
        return 1;
    }
    std::printf("The machine's clock shows %s (local time).\n",
                LocalText(platform::sim::MachineNowUtc()).c_str());
    return 0;
}

ToolCommand idle("idle", "makes the user's last keyboard or mouse input SECONDS ago (0: just now)",
                 "vandrel-machine idle 600", [](CLI::App& cmd) {
                     auto seconds = std::make_shared<double>(0);
                     cmd.add_option("SECONDS", *seconds, "seconds since the last input")->required();
                     return [seconds] { return Idle(*seconds); };
                 });
ToolCommand resume("resume", "tells every window that the machine resumed from suspend",
                   "vandrel-machine resume", [](CLI::App&) { return ToolRun(Resume); });
ToolCommand clock(
    "clock", "shows or sets the machine's clock (its tick count moves with it)",
    "vandrel-machine clock --set \"2026-12-15 00:00:30\"", [](CLI::App& cmd) {
        auto a = std::make_shared<ClockArgs>();
        auto* set =
            cmd.add_option("--set", a->set, "new local date and time")->type_name("\"YYYY-MM-DD HH:MM:SS\"");
        auto* adv =
            cmd.add_option("--advance", a->advance, "move the clock by SECONDS")->type_name("SECONDS");
        auto* reset = cmd.add_flag("--reset", a->reset, "follow the host's clock again");
        set->excludes(adv)->excludes(reset);
        adv->excludes(reset);
        return [a] { return Clock(*a); };
    });

} // namespace

} // namespace tools
