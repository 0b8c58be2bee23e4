// vandrel-cli inventory [--json]: takes the device inventory of the current machine into "Devices.ini" of
// the work folder and prints one line per device (or the whole inventory as JSON).
#include "base/IniFile.h"
#include "cli/Command.h"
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

namespace {

struct Row {
    std::string section, description, enumKey, className, classDesc, version, date, state;
    bool connected = false, failed = false, needRestart = false;
    int64_t problem = 0;
    std::string hardwareIds;
};

// One word for what the inventory says about the device.
std::string StateText(const base::IniFile& ini, const std::string& s) {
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

bool IsDeviceSection(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string Fit(const std::string& text, size_t width) {
    if (text.size() <= width)
        return text + std::string(width - text.size(), ' ');
    return text.substr(0, width - 1) + "~";
}

int RunInventory(const std::vector<std::string>& raw) {
    CliArgs a = ParseCliArgs(raw, {});
    if (!a.positional.empty()) {
        std::fprintf(stderr, "usage: vandrel-cli inventory [--json]\n");
        return 2;
    }
    LoadParams();
    AssignFolders();
    bool ok = false;
    try {
        ok = devices::GenerateDevicesList(kDevicesIni);
    } catch (const devices::DeviceListError& e) {
        std::fprintf(stderr, "vandrel-cli: no device list: %s\n", e.what());
        return 1;
    }
    const std::string path = Folders().Work + std::string(kDevicesIni);
    std::unique_ptr<base::IniFile> ini;
    if (!ok || !TryOpenIniFile(ini, path, base::TextEncoding::Utf8) || !ini) {
        std::fprintf(stderr, "vandrel-cli: cannot write the inventory %s\n", path.c_str());
        return 1;
    }

    std::vector<Row> rows;
    for (const std::string& s : ini->ReadSections()) {
        if (!IsDeviceSection(s))
            continue;
        Row r;
        r.section = s;
        r.description = ini->ReadString(s, "DeviceDesc", "");
        r.enumKey = ini->ReadString(s, "EnumKey", "");
        r.className = ini->ReadString(s, "ClassName", "");
        r.classDesc = ini->ReadString(s, "Class", "");
        r.version = ini->ReadString(s, "DriverVersion", "");
        r.date = ini->ReadString(s, "DriverDate", "");
        if (r.date == "12-30-1899")
            r.date.clear();
        r.state = StateText(*ini, s);
        r.connected = ini->ReadBool(s, "IsConnected", false);
        r.failed = ini->ReadBool(s, "IsFailed", false);
        r.needRestart = ini->ReadBool(s, "NeedRestart", false);
        r.problem = ini->ReadInteger(s, "NodeProblemNumber", 0);
        r.hardwareIds = ini->ReadString(s, "HardwareIDregular", "");
        rows.push_back(std::move(r));
    }
    auto count = [&](const char* key) { return ini->ReadInteger("Settings", key, 0); };

    if (a.json()) {
        nlohmann::json out;
        out["file"] = path;
        for (const char* key : {"TotalDevices", "UniqueDevices", "DuplicateDevices", "EmptyDevices",
                                "IgnoreDevices", "ShouldFoundDevices", "TimeToGenerate"})
            out["settings"][key] = count(key);
        out["devices"] = nlohmann::json::array();
        for (const Row& r : rows) {
            std::vector<std::string> ids;
            std::string id;
            for (char c : r.hardwareIds + ",") {
                if (c != ',') {
                    id += c;
                } else if (!id.empty()) {
                    ids.push_back(id);
                    id.clear();
                }
            }
            out["devices"].push_back({{"section", r.section},
                                      {"description", r.description},
                                      {"enumKey", r.enumKey},
                                      {"className", r.className},
                                      {"class", r.classDesc},
                                      {"driverVersion", r.version},
                                      {"driverDate", r.date},
                                      {"state", r.state},
                                      {"isConnected", r.connected},
                                      {"isFailed", r.failed},
                                      {"needRestart", r.needRestart},
                                      {"problem", r.problem},
                                      {"hardwareIds", ids}});
        }
        std::cout << out.dump(2) << "\n";
        return 0;
    }

    std::cout << Fit("DEVICE", 46) << " " << Fit("CLASS", 16) << " " << Fit("DRIVER", 16) << " "
              << Fit("DATE", 10) << " STATE\n";
    for (const Row& r : rows)
        std::cout << Fit(r.description.empty() ? r.enumKey : r.description, 46) << " " << Fit(r.className, 16)
                  << " " << Fit(r.version, 16) << " " << Fit(r.date, 10) << " " << r.state << "\n";
    std::cout << rows.size() << " devices (" << count("TotalDevices")
              << " entries: " << count("DuplicateDevices") << " duplicates, " << count("EmptyDevices")
              << " without IDs, " << count("IgnoreDevices") << " legacy) in " << path << "\n";
    return 0;
}

CliCommand reg({"inventory"}, "[--json]",
               "take the device inventory of the machine into Devices.ini and list the devices",
               RunInventory);

} // namespace
