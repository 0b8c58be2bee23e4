// installer (what the simulated device installer does on its next calls), install-inf (installs a
// package the way a vendor's setup program does); and the reboot steps that finish what waited for it.

#include "tools/Command.h"

#include "driverinfo/DeviceInstallReaders.h"
#include "platform/DeviceInstall.h"
#include "platform/Errors.h"
#include "platform/sim/InstallerScript.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace tools {

namespace {

struct RuleArgs {
    std::string code;
    int next = -1;
};

bool ParseCode(const std::string& text, uint32_t& out) {
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > (hex ? 8u : 10u) ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (v > 0xFFFFFFFFull || v == 0)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

int AddRule(platform::sim::InstallerAction action, const RuleArgs& a) {
    platform::sim::InstallerRule rule;
    rule.action = action;
    rule.uses = a.next;
    if (action == platform::sim::InstallerAction::Fail)
        ParseCode(a.code, rule.code);
    if (!OpenMachine())
        return kNoMachine;
    std::string error;
    if (!platform::sim::AddInstallerRule(rule, error)) {
        std::fprintf(stderr, "vandrel-machine installer: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int Show() {
    if (!OpenMachine())
        return kNoMachine;
    auto rules = platform::sim::InstallerScript();
    if (rules.empty())
        std::printf("The device installer works normally.\n");
    for (const auto& r : rules) {
        std::string what = platform::sim::InstallerActionName(r.action);
        if (r.action == platform::sim::InstallerAction::Fail) {
            char code[16];
            std::snprintf(code, sizeof code, " 0x%08X", r.code);
            what += code;
        }
        std::printf("%-32s %s\n", what.c_str(),
                    r.uses < 0 ? "until cleared" : (std::to_string(r.uses) + " more calls").c_str());
    }
    return 0;
}

int Clear() {
    if (!OpenMachine())
        return kNoMachine;
    std::string error;
    if (!platform::sim::ClearInstallerScript(error)) {
        std::fprintf(stderr, "vandrel-machine installer clear: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

struct InstallArgs {
    std::string inf, hardwareId;
    bool force = false;
};

int InstallInf(const InstallArgs& a) {
    if (!OpenMachine())
        return kNoMachine;
    driverinfo::UseForDeviceInstaller();
    bool reboot = false;
    bool ok =
        a.hardwareId.empty()
            ? platform::DiInstallDriver(a.inf.c_str(), a.force ? platform::DIIRFLAG_FORCE_INF : 0, &reboot)
            : platform::UpdateDriverForPlugAndPlayDevices(a.hardwareId.c_str(), a.inf.c_str(),
                                                          a.force ? platform::INSTALLFLAG_FORCE : 0, &reboot);
    if (!ok) {
        uint32_t rc = platform::GetLastError();
        std::fprintf(stderr, "vandrel-machine install-inf: %s (0x%08X)\n",
                     platform::SystemErrorMessage(rc).c_str(), rc);
        return 1;
    }
    std::printf(reboot ? "Installed; the machine must restart to finish.\n" : "Installed.\n");
    return 0;
}

struct RuleCommand {
    CLI::App* cmd;
    platform::sim::InstallerAction action;
    std::shared_ptr<RuleArgs> args;
};

RuleCommand AddRuleCommand(CLI::App& parent, platform::sim::InstallerAction action, const char* summary,
                           const char* example) {
    auto a = std::make_shared<RuleArgs>();
    CLI::App* cmd = cliutil::AddCommand(parent, platform::sim::InstallerActionName(action), summary, example);
    if (action == platform::sim::InstallerAction::Fail)
        cmd->add_option("CODE", a->code, "Windows error code, decimal or 0x hexadecimal")
            ->required()
            ->type_name("")
            ->check(CLI::Validator(
                [](std::string& v) {
                    uint32_t n = 0;
                    return ParseCode(v, n) ? std::string() : "a non-zero error code wanted";
                },
                "", "code"));
    cmd->add_option("--next", a->next, "only for the next N installing calls (default: until cleared)")
        ->type_name("N")
        ->check(cliutil::WholeNumber(1, 1000000))
        ->ignore_case();
    return {cmd, action, a};
}

using platform::sim::InstallerAction;

ToolCommand installerCmd(
    "installer", "scripts what the device installer does on its next calls",
    "vandrel-machine installer fail 0xE0000244 --next 1", [](CLI::App& cmd) {
        cmd.require_subcommand(1);
        std::vector<RuleCommand> rules = {
            AddRuleCommand(cmd, InstallerAction::Fail, "the calls fail with CODE and change nothing",
                           "vandrel-machine installer fail 1072 --next 1"),
            AddRuleCommand(cmd, InstallerAction::RebootRequired,
                           "the calls succeed and ask for a reboot; the new driver shows after it",
                           "vandrel-machine installer reboot-required --next 1"),
            AddRuleCommand(cmd, InstallerAction::NoChange, "the calls succeed without changing anything",
                           "vandrel-machine installer no-change --next 2"),
            AddRuleCommand(cmd, InstallerAction::AntivirusDeletesInf,
                           "the INF disappears under the installer (ERROR_FILE_NOT_FOUND)",
                           "vandrel-machine installer antivirus-deletes-inf --next 1"),
            AddRuleCommand(cmd, InstallerAction::DeviceFailsAfter,
                           "the driver is installed, then the device fails to start (problem 10)",
                           "vandrel-machine installer device-fails-after --next 1"),
        };
        CLI::App* show =
            cliutil::AddCommand(cmd, "show", "lists the scripted outcomes", "vandrel-machine installer show");
        CLI::App* clear = cliutil::AddCommand(cmd, "clear", "the installer works normally again",
                                              "vandrel-machine installer clear");
        return [rules, show, clear] {
            if (show->parsed())
                return Show();
            if (clear->parsed())
                return Clear();
            for (const RuleCommand& r : rules)
                if (r.cmd->parsed())
                    return AddRule(r.action, *r.args);
            return 2;
        };
    });

ToolCommand installInfCmd(
    "install-inf", "installs an INF package through the device installer",
    "vandrel-machine install-inf C:\\Drivers\\net\\net.inf --hwid \"PCI\\VEN_10EC&DEV_8168\"",
    [](CLI::App& cmd) {
        auto a = std::make_shared<InstallArgs>();
        cmd.add_option("INF", a->inf, "Windows path of the INF")->required()->type_name("");
        cmd.add_option("--hwid", a->hardwareId,
                       "update the devices with this ID (default: every device the INF fits better)")
            ->type_name("ID")
            ->ignore_case();
        cmd.add_flag("--force", a->force, "install even when not better")->ignore_case();
        return [a] { return InstallInf(*a); };
    });

RebootStep pendingInstalls("driver installs", [](std::string& error) {
    return platform::sim::CompletePendingDriverInstalls(error);
});
RebootStep delayedFiles("delayed file operations", [](std::string& error) {
    return platform::sim::CompleteDelayedFileOperations(error);
});

} // namespace

} // namespace tools
