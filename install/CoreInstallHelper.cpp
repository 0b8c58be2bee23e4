#include "install/CoreInstallHelper.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace install {

namespace {

constexpr std::string_view kCtx = "CreateInstallSnapshots";

bool IsIntegerSectionName(std::string_view name) {
    return !name.empty() && name.size() <= 9 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string FloatText(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

void AppendBlock(std::vector<std::string>& out, const std::string& header,
                 const std::vector<std::string>& values) {
    out.push_back("[" + header + "]");
    out.insert(out.end(), values.begin(), values.end());
    out.push_back("");
}

// Marks every known package absent; returns the lower-case names of those waiting for a restart.
std::set<std::string> PrepareStatusFiles(const std::string& work) {
    std::set<std::string> kept;
    constexpr std::string_view kExt = ".status";
    for (const platform::FindData& f : platform::FindFiles(work + "*.status")) {
        if (f.name.size() <= kExt.size() || (f.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        const std::string path = work + f.name;
        std::unique_ptr<base::IniFile> ini;
        if (!TryOpenIniFile(ini, path)) {
            XLog::Error(kCtx, "TryOpenIniFile failed", path, platform::GetLastError());
            continue;
        }
        if (ini->ReadBool("Settings", "CheckAfterRestart", false)) {
            kept.insert(base::ToLower(f.name.substr(0, f.name.size() - kExt.size())));
            continue;
        }
        ini->WriteInteger("Settings", "Present", 0);
        if (!TryUpdateIniFile(*ini))
            XLog::Error(kCtx, "Ini.UpdateFile fail", path, platform::GetLastError());
    }
    return kept;
}

void MarkPresent(const std::string& path) {
    std::unique_ptr<base::IniFile> status;
    if (!TryOpenIniFile(status, path)) {
        XLog::Error(kCtx, "TryOpenIniFile failed", path, platform::GetLastError());
        return;
    }
    if (status->ReadString("Settings", "Status", "").empty())
        status->WriteString("Settings", "Status", "None");
    status->WriteInteger("Settings", "Present", 1);
    if (!TryUpdateIniFile(*status))
        XLog::Error(kCtx, "IniStatus.UpdateFile failed", path, platform::GetLastError());
}

// One package's snapshot, built in memory over all its devices and saved once: rewriting a growing file
// per device made a scan quadratic in the devices a package serves.
struct Snapshot {
    std::string path;
    std::vector<std::string> lines;
};

// The package's snapshot, started on its first device: a file that could not be deleted is continued.
Snapshot& StartSnapshot(std::vector<Snapshot>& snapshots, std::unordered_map<std::string, size_t>& byName,
                        const std::string& work, const std::string& packageName) {
    auto [it, fresh] = byName.try_emplace(base::ToLower(packageName), snapshots.size());
    if (!fresh)
        return snapshots[it->second];
    Snapshot& s = snapshots.emplace_back();
    s.path = work + packageName + ".pre";
    if (platform::FileExists(s.path) && !TryLoadStringList(s.lines, s.path, base::TextEncoding::Utf8))
        XLog::Error(kCtx, "TryLoadStringList failed", s.path, platform::GetLastError());
    MarkPresent(work + packageName + ".status");
    return s;
}

void AddDevice(const base::IniFile& scan, const base::IniFile& plus, size_t plusSections,
               const std::string& section, std::vector<std::string>& lines) {
    const std::string deviceSection = scan.ReadString(section, "DeviceIniSection", "");
    const bool isNewSystem = scan.ReadBool(section, "IsNewSystem", false);

    if (lines.empty()) {
        const std::string base = isNewSystem ? scan.ReadString("Settings", "BaseNew", "")
                                             : scan.ReadString("Settings", "Base", "");
        lines = {
            "[Settings]",
            "Base=" + base,
            "FileDescription=" + scan.ReadString(section, "Description", ""),
            "FullFileName=" + scan.ReadString(section, "FName", ""),
            "Vendor=" + scan.ReadString(section, "Vendor", ""),
            "Version=" + scan.ReadString(section, "Version2", ""),
            "Date=" + scan.ReadString(section, "Date2", ""),
            "Generated=" + FloatText(platform::Now()),
            std::string("IsNewSystem=") + (isNewSystem ? "1" : "0"),
            "",
        };
    }

    std::vector<std::string> values = scan.ReadSectionValues(section);
    if (values.empty())
        XLog::Error(kCtx, "Ini Values empty", section);
    AppendBlock(lines, deviceSection + "-scan", values);

    values = plus.ReadSectionValues(deviceSection);
    if (values.empty())
        XLog::Error(kCtx, "IniPlus Values empty", deviceSection);
    AppendBlock(lines, deviceSection, values);

    // The count comes from a file: never more candidates than the inventory has sections (counted once:
    // counting per device made a scan quadratic in its devices).
    const int64_t count =
        std::min<int64_t>(plus.ReadInteger(deviceSection, "Count", 0), static_cast<int64_t>(plusSections));
    if (count <= 0)
        XLog::Error(kCtx, "CreateInstallSnapshots: CandidateAmount empty for " + deviceSection);
    for (int64_t j = 0; j < count; ++j) {
        const std::string candidate = deviceSection + "-drv-" + std::to_string(j);
        values = plus.ReadSectionValues(candidate);
        if (values.empty())
            XLog::Error(kCtx, "CreateInstallSnapshots: Empty section: " + candidate);
        AppendBlock(lines, candidate, values);
    }
}

} // namespace

bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name.size() > kMaxPackageNameBytes || name == "." ||
        name.find("..") != std::string_view::npos)
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
            return false;
    }
    // Windows drops a trailing dot or blank, so two names would meet in one file.
    if (name.back() == '.' || name.back() == ' ' || name.front() == ' ')
        return false;
    // A device name opens the device whatever extension follows ("CON.status", "nul.7z.dul").
    const std::string stem = base::ToUpper(base::Trim(name.substr(0, name.find('.'))));
    static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view device : kDevices)
        if (stem == device)
            return false;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
        stem[3] <= '9')
        return false;
    return true;
}

void CreateInstallSnapshots(const std::string& folder) {
    try {
        const std::string work = folder.empty() ? Folders().Work : folder;
        const std::set<std::string> kept = PrepareStatusFiles(work);

        std::unique_ptr<base::IniFile> scan, plus;
        if (!TryOpenIniFile(scan, work + std::string(kScanIni), base::TextEncoding::Utf8)) {
            XLog::Error(kCtx, "TryOpenIniFile failed", work + std::string(kScanIni),
                        platform::GetLastError());
            return;
        }
        if (!TryOpenIniFile(plus, work + std::string(kDevicesPlusIni), base::TextEncoding::Utf8)) {
            XLog::Error(kCtx, "TryOpenIniFile failed", work + std::string(kDevicesPlusIni),
                        platform::GetLastError());
            return;
        }

        std::vector<std::string> sections;
        for (const std::string& name : scan->ReadSections())
            if (IsIntegerSectionName(name))
                sections.push_back(name);

        // Snapshots of the last scan go first, so each package starts afresh; one waiting for a restart
        // keeps the snapshot it will be verified against.
        for (const std::string& section : sections) {
            const std::string packageName = scan->ReadString(section, "PackageName", "");
            if (IsPlainFileName(packageName) && !kept.contains(base::ToLower(packageName)))
                XFile::SafeDeleteFile(work + packageName + ".pre");
        }

        const size_t plusSections = plus->ReadSections().size();
        std::vector<Snapshot> snapshots;
        std::unordered_map<std::string, size_t> byName;
        for (const std::string& section : sections) {
            const std::string packageName = scan->ReadString(section, "PackageName", "");
            if (kept.contains(base::ToLower(packageName)))
                continue;
            if (packageName.empty() || scan->ReadString(section, "DeviceIniSection", "").empty()) {
                XLog::Error(kCtx, "PackageName or DeviceIndex empty", section);
                continue;
            }
            // The name comes from a file and becomes a path of the work folder.
            if (!IsPlainFileName(packageName)) {
                XLog::Error(kCtx, "PackageName is not a file name", packageName);
                continue;
            }
            AddDevice(*scan, *plus, plusSections, section,
                      StartSnapshot(snapshots, byName, work, packageName).lines);
        }
        for (const Snapshot& s : snapshots)
            if (!TrySaveStringList(s.lines, s.path, base::TextEncoding::Utf8))
                XLog::Error(kCtx, "Res.SaveToFile failed", s.path, platform::GetLastError());
    } catch (const std::exception& e) {
        XLog::Error(kCtx, std::string("Common error: ") + e.what());
    }
}

std::string PackageBaseName(const std::string& packageFileName) {
    auto pos = packageFileName.find('_');
    std::string name = pos == std::string::npos ? packageFileName : packageFileName.substr(pos + 1);
    return base::Utf8Prefix(name, 250);
}

} // namespace install
