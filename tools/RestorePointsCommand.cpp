// restore-points: the machine's System Restore points as the WMI class SystemRestore lists them, and
// rows added by hand (any creation-time text, so malformed ones too); icacls: the rights listing of a
// folder, as icacls.exe prints it, and icacls-set, which stores another listing for a folder.

#include "tools/Command.h"

#include "cliutil/Terminal.h"
#include "platform/Files.h"
#include "platform/sim/FolderRights.h"
#include "platform/sim/SystemRestore.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace tools {

namespace {

struct RestoreArgs {
    bool json = false, clear = false;
    std::string add, description = "Restore point";
    uint32_t type = 0;
};

int RestorePoints(const RestoreArgs& a) {
    if (!OpenMachine())
        return kNoMachine;
    std::string error;
    if (a.clear && !platform::sim::ClearRestorePoints(error)) {
        std::fprintf(stderr, "vandrel-machine restore-points: %s\n", error.c_str());
        return 1;
    }
    if (!a.add.empty()) {
        platform::sim::RestorePointRow row;
        row.creationTime = a.add;
        row.description = a.description;
        row.restorePointType = a.type;
        if (!platform::sim::AddRestorePoint(row, error)) {
            std::fprintf(stderr, "vandrel-machine restore-points: %s\n", error.c_str());
            return 1;
        }
    }
    std::vector<platform::sim::RestorePointRow> rows;
    if (!platform::sim::ListRestorePoints(rows, error)) {
        std::fprintf(stderr, "vandrel-machine restore-points: %s\n", error.c_str());
        return 1;
    }
    if (a.json) {
        nlohmann::ordered_json out;
        out["summary"]["restorePoints"] = rows.size();
        out["restorePoints"] = nlohmann::ordered_json::array();
        for (const auto& r : rows)
            out["restorePoints"].push_back({{"sequenceNumber", r.sequenceNumber},
                                            {"creationTime", r.creationTime},
                                            {"description", r.description},
                                            {"restorePointType", r.restorePointType},
                                            {"eventType", r.eventType}});
        cliutil::PrintJson(out.dump(2));
        return 0;
    }
    std::vector<std::vector<std::string>> cells;
    for (const auto& r : rows)
        cells.push_back({std::to_string(r.sequenceNumber), r.creationTime, std::to_string(r.restorePointType),
                         std::to_string(r.eventType), r.description});
    for (const std::string& line :
         cliutil::RenderTable({{"SEQ", 3, true},
                               {"CREATED (UTC)", 14},
                               {"TYPE", 4, true},
                               {"EVENT", 5, true},
                               {"DESCRIPTION", 11}},
                              cells, static_cast<size_t>(cliutil::TerminalWidth(STDOUT_FILENO)), false))
        std::printf("%s\n", line.c_str());
    std::printf("%zu restore points\n", rows.size());
    return 0;
}

int Icacls(const Args& args) {
    if (args.empty() || args[0] == "/?") {
        std::printf("ICACLS name\n    displays the access control lists of the named file or folder.\n");
        return args.empty() ? 1 : 0;
    }
    if (args.size() != 1) {
        std::printf("Invalid parameter \"%s\"\n", args[1].c_str());
        return 1;
    }
    if (!OpenMachine())
        return kNoMachine;
    std::string path = args[0];
    if (path.size() < 2 || path[1] != ':')
        path = platform::CombinePath(platform::GetCurrentDirectory(), path);
    std::string output;
    const int rc = platform::sim::IcaclsListing(path, output);
    std::fwrite(output.data(), 1, output.size(), stdout);
    return rc == 0 ? 0 : 1;
}

int IcaclsSet(const std::string& folder, const std::string& file) {
    std::string text;
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vandrel-machine icacls-set: cannot read %s\n", file.c_str());
            return 1;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    if (!OpenMachine())
        return kNoMachine;
    std::string error;
    if (!platform::sim::SetIcaclsListing(folder, text, error)) {
        std::fprintf(stderr, "vandrel-machine icacls-set: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

ToolCommand restoreCmd(
    "restore-points", "lists the machine's System Restore points (adds or clears rows)",
    "vandrel-machine restore-points --add 20261213101500.000000+000 --type 13", [](CLI::App& cmd) {
        auto a = std::make_shared<RestoreArgs>();
        cliutil::AddJsonFlag(cmd, a->json);
        cmd.add_option("--add", a->add, "adds a point with this WMI creation-time text")->type_name("TIME");
        cmd.add_option("--type", a->type, "restore-point type of the added point (default 0)")
            ->type_name("N")
            ->check(cliutil::WholeNumber(0, 0xFFFFFFFFll));
        cmd.add_option("--description", a->description, "description of the added point")->type_name("TEXT");
        cmd.add_flag("--clear", a->clear, "removes every point first");
        return [a] { return RestorePoints(*a); };
    });

ToolCommand icaclsCmd("icacls", "FOLDER (icacls /? for details)",
                      "the access rights of a folder, as icacls.exe", Icacls);

ToolCommand icaclsSetCmd(
    "icacls-set", "stores what icacls prints for a folder (no file: the stock listing)",
    "vandrel-machine icacls-set \"C:\\Windows\\System32\\drivers\" broken.txt", [](CLI::App& cmd) {
        auto folder = std::make_shared<std::string>();
        auto file = std::make_shared<std::string>();
        cmd.add_option("FOLDER", *folder, "Windows path of the folder")->required()->type_name("");
        cmd.add_option("FILE", *file, "host file with the listing")->type_name("");
        return [folder, file] { return IcaclsSet(*folder, *file); };
    });

} // namespace

} // namespace tools
