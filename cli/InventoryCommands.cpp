// vandrel-cli inventory [--json]: takes the device inventory of the current machine into "Devices.ini" of
// the work folder and prints one line per device (or the whole inventory as JSON).
#include "base/IniFile.h"
#include "base/Text.h"
#include "cli/Command.h"
#include "cli/IsoDate.h"
#include "cliutil/Terminal.h"
#include "core/DeviceName.h"
#include "core/FileUtils.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// One device section of Devices.ini, read once so the JSON output and the table share the same
// values.
struct Row {
    std::string section, description, enumKey, className, classDesc, version, date, state;
    bool connected = false, failed = false, needRestart = false;
    int64_t problem = 0;
    std::string hardwareIds;
};

// One word for what the inventory says about the device.
std::string StateText(const base::IniFile& ini, const std::string& s) {
    // A section without a NodeStatus key counts as not present, whatever else it holds. The checks
    // below run in priority order, so a disconnected device reads "disabled" even when it also
    // failed.
    const bool present = ini.ValueExists(s, "NodeStatus");
    if (!present)
        return "not present";
    const int64_t problem = ini.ReadInteger(s, "NodeProblemNumber", 0);
    if (!ini.ReadBool(s, "IsConnected", true))
        return "disabled";
    if (ini.ReadBool(s, "NeedRestart", false))
        return "restart needed";
    if (ini.ReadBool(s, "IsFailed", false))
        return problem != 0 ? "problem " + std::to_string(problem) : "failed";
    return "ok";
}

// Device sections have non-empty, all-digit names: "12" qualifies, while "Settings", "" and "1a"
// do not.
bool IsDeviceSection(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

int RunInventory(bool json, bool wide) {
    LoadParams();
    AssignFolders();
    bool ok = false;
    // GenerateDevicesList writes the inventory under the work folder. It reports failure either by
    // returning false or by throwing DeviceListError, and both end in kFailed.
    try {
        ok = devices::GenerateDevicesList(kDevicesIni);
    } catch (const devices::DeviceListError& e) {
        return CliFail(json, cliutil::kFailed, std::string("no device list: ") + e.what());
    }
    const std::string path = Folders().Work + std::string(kDevicesIni);
    std::unique_ptr<base::IniFile> ini;
    // The output is read back from the written file, so it shows what the file holds. A null
    // result after a successful open is also treated as failure.
    if (!ok || !TryOpenIniFile(ini, path, base::TextEncoding::Utf8) || !ini)
        return CliFail(json, cliutil::kFailed, "cannot write the inventory " + path);

    std::vector<Row> rows;
    for (const std::string& s : ini->ReadSections()) {
        if (!IsDeviceSection(s))
            continue;
        Row r;
        r.section = s;
        // DeviceDesc is the name cleaned for INI matching ("2 0" for "2.0"); people read the real one.
        r.description = ReadableDeviceName(ini->ReadString(s, "DeviceDescRaw", ""));
        // Falls back to the cleaned DeviceDesc when the readable name comes out empty.
        if (r.description.empty())
            r.description = ini->ReadString(s, "DeviceDesc", "");
        r.enumKey = ini->ReadString(s, "EnumKey", "");
        r.className = ini->ReadString(s, "ClassName", "");
        r.classDesc = ini->ReadString(s, "Class", "");
        r.version = ini->ReadString(s, "DriverVersion", "");
        // IsoDate gives "" for an unknown or unreadable DriverDate, so such rows show an empty
        // date.
        r.date = IsoDate(ini->ReadString(s, "DriverDate", ""));
        r.state = StateText(*ini, s);
        r.connected = ini->ReadBool(s, "IsConnected", false);
        r.failed = ini->ReadBool(s, "IsFailed", false);
        r.needRestart = ini->ReadBool(s, "NeedRestart", false);
        r.problem = ini->ReadInteger(s, "NodeProblemNumber", 0);
        r.hardwareIds = ini->ReadString(s, "HardwareIDregular", "");
        rows.push_back(std::move(r));
    }
    // Totals come from the [Settings] section, with 0 for any missing key. They can differ from
    // rows.size(), which counts only device sections.
    auto count = [&](const char* key) { return ini->ReadInteger("Settings", key, 0); };

    if (json) {
        // ordered_json keeps keys in insertion order, so the JSON fields appear in the order
        // written here.
        nlohmann::ordered_json out;
        out["summary"]["file"] = path;
        // Each pair maps a [Settings] key to its JSON name under "summary".
        for (const auto& [key, name] : {std::pair{"TotalDevices", "totalDevices"},
                                        {"UniqueDevices", "uniqueDevices"},
                                        {"DuplicateDevices", "duplicateDevices"},
                                        {"EmptyDevices", "emptyDevices"},
                                        {"IgnoreDevices", "ignoredDevices"},
                                        {"ShouldFoundDevices", "expectedDevices"},
                                        {"TimeToGenerate", "timeToGenerate"}})
            out["summary"][name] = count(key);
        out["devices"] = nlohmann::ordered_json::array();
        for (const Row& r : rows) {
            std::vector<std::string> ids;
            // HardwareIDregular holds a comma-separated list. Empty pieces are dropped, so "A,,B,"
            // becomes ["A","B"].
            for (const std::string& id : base::Split(r.hardwareIds, ','))
                if (!id.empty())
                    ids.push_back(id);
            out["devices"].push_back({{"section", r.section},
                                      {"name", r.description},
                                      {"instanceId", r.enumKey},
                                      {"className", r.className},
                                      {"classDescription", r.classDesc},
                                      {"installedVersion", r.version},
                                      {"installedDate", r.date},
                                      {"state", r.state},
                                      {"connected", r.connected},
                                      {"failed", r.failed},
                                      {"needRestart", r.needRestart},
                                      {"problem", r.problem},
                                      {"hardwareIds", ids}});
        }
        cliutil::PrintJson(out.dump(2));
        return cliutil::kOk;
    }

    std::vector<std::vector<std::string>> cells;
    for (const Row& r : rows)
        cells.push_back(
            {r.description.empty() ? r.enumKey : r.description, r.className, r.version, r.date, r.state});
    // RenderTable fits the columns to the terminal width of standard output unless --wide is
    // given.
    for (const std::string& line :
         cliutil::RenderTable({{"DEVICE", 24}, {"CLASS", 8}, {"DRIVER", 10}, {"DATE", 10}, {"STATE", 5}},
                              cells, static_cast<size_t>(cliutil::TerminalWidth(STDOUT_FILENO)), wide))
        std::cout << line << "\n";
    // The footer gives the device-section count first, then the [Settings] totals: duplicates,
    // entries without IDs and those counted under IgnoreDevices.
    std::cout << rows.size() << " devices (" << count("TotalDevices")
              << " entries: " << count("DuplicateDevices") << " duplicates, " << count("EmptyDevices")
              << " without IDs, " << count("IgnoreDevices") << " legacy) in " << path << "\n";
    return cliutil::kOk;
}

CliCommand reg({"inventory"},
               "take the device inventory of the machine into Devices.ini and list the devices",
               "vandrel-cli inventory --wide", [](CLI::App& cmd) {
                   // The flags live in shared_ptrs so that they outlive this setup lambda, and the
                   // closure returned below still reads the values parsed into them.
                   auto json = std::make_shared<bool>(false);
                   auto wide = std::make_shared<bool>(false);
                   cliutil::AddJsonFlag(cmd, *json);
                   cmd.add_flag("--wide", *wide, "do not shorten columns to the terminal's width");
                   return [json, wide] { return RunInventory(*json, *wide); };
               });

} // namespace
