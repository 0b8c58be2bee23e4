#include "driverinfo/SupportedOs.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "driverinfo/Catalog.h"
#include "platform/Files.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>

namespace driverinfo {

namespace {

void AddOnce(std::vector<std::string>& keys, const std::string& key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        keys.push_back(key);
}

// Pairs of platform and version as the OSAttr form writes them.
void MapOsAttrItem(const std::string& item, std::vector<std::string>& keys) {
    static const std::map<std::string, std::vector<std::string>> kMap = {
        {"2:5.1", {"5_32"}},         {"2:5.2", {"5_64"}},         {"2:6.0", {"6_32", "6_64"}},
        {"2:6.1", {"7_32", "7_64"}}, {"2:6.2", {"8_32", "8_64"}}, {"2:6.3", {"81_32", "81_64"}},
    };
    auto it = kMap.find(item);
    if (it != kMap.end())
        for (const auto& k : it->second)
            AddOnce(keys, k);
}

// Names as the OS form writes them.
void MapOsNameItem(const std::string& item, std::vector<std::string>& keys) {
    static const std::map<std::string, std::string> kMap = {
        {"XPX86", "5_32"},       {"XPX64", "5_64"},
        {"VISTAX86", "6_32"},    {"VISTAX64", "6_64"},
        {"7X86", "7_32"},        {"7X64", "7_64"},
        {"8X86", "8_32"},        {"8X64", "8_64"},
        {"_V63", "81_32"},       {"_V63_X64", "81_64"},
        {"_V100", "10_32"},      {"10X86", "10_32"},
        {"_V100_X64", "10_64"},  {"10X64", "10_64"},
        {"_V100_RS1", "101_32"}, {"_V100_X64_RS1", "101_64"},
        {"_V100_RS2", "102_32"}, {"_V100_X64_RS2", "102_64"},
        {"_V100_RS3", "103_32"}, {"_V100_X64_RS3", "103_64"},
        {"_V100_RS4", "104_32"}, {"_V100_X64_RS4", "104_64"},
        {"_V100_RS5", "105_32"}, {"_V100_X64_RS5", "105_64"},
    };
    auto it = kMap.find(item);
    if (it != kMap.end())
        AddOnce(keys, it->second);
    else if (item != "2000" && item.find("SERVER") == std::string::npos && item.rfind("_V100_ARM", 0) != 0)
        XLog::Error("PrepareSupportedOS", "Unknown OS", item);
    // A Windows 10 release also stands for the plain generation.
    if (item.rfind("_V100_X64_RS", 0) == 0)
        AddOnce(keys, "10_64");
    else if (item.rfind("_V100_RS", 0) == 0)
        AddOnce(keys, "10_32");
}

// From the oldest key present, every newer key of the same list that is missing.
void ExtendToNewer(const std::vector<std::string>& newestFirst, std::vector<std::string>& keys) {
    auto oldest = std::find_if(newestFirst.rbegin(), newestFirst.rend(), [&](const std::string& k) {
        return std::find(keys.begin(), keys.end(), k) != keys.end();
    });
    for (auto it = oldest; it != newestFirst.rend(); ++it)
        AddOnce(keys, *it);
}

std::vector<std::string> KeysForText(const std::string& osText) {
    std::string text = base::AsciiUpper(base::ReplaceAll(osText, " ", ""));
    std::vector<std::string> keys;
    bool attrForm = text.find(':') != std::string::npos;
    for (const auto& item : base::Split(text, ',')) {
        if (item.empty())
            continue;
        if (attrForm)
            MapOsAttrItem(item, keys);
        else
            MapOsNameItem(item, keys);
    }
    ExtendToNewer(kAllOsKeys32, keys);
    ExtendToNewer(kAllOsKeys64, keys);
    return keys;
}

bool ReadDumpOsText(const std::string& path, std::string& osText) {
    std::unique_ptr<base::IniFile> ini;
    if (!TryOpenIniFile(ini, path, base::TextEncoding::Utf8) || !ini)
        return false;
    osText = CatalogOsText(*ini);
    return true;
}

// Step 2 of finding the keys: the OS text that a package folder holds. False when a dump file that
// exists cannot be read.
bool FindOsTextInFolder(const std::string& folder, std::string& osText) {
    std::string internal = folder + "InternalLogsDoNotCopyToProduction\\cat_file.ini";
    if (platform::FileExists(internal))
        return ReadDumpOsText(internal, osText);
    if (platform::FileExists(folder + "cat_file.ini"))
        return ReadDumpOsText(folder + "cat_file.ini", osText);
    auto cats = platform::FindFiles(folder + "*.cat");
    cats.erase(std::remove_if(cats.begin(), cats.end(),
                              [](const platform::FindData& f) {
                                  return (f.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
                              }),
               cats.end());
    if (cats.size() != 1) {
        XLog::Error("PrepareSupportedOS", "Many CAT files", folder);
        return true;
    }
    if (auto dump = ParseCatFile("", folder + cats[0].name)) {
        osText = CatalogOsText(*dump);
        XLog::Info("Extracted OSs: " + osText + " from " + folder);
    }
    return true;
}

std::mutex gCacheMutex;
std::map<std::string, std::string>& Cache() {
    static std::map<std::string, std::string> cache;
    return cache;
}

bool Is64Key(std::string_view key) {
    return key.find("_64") != std::string_view::npos;
}

} // namespace

std::string CatalogOsText(const base::IniFile& dump) {
    std::string text = dump.ReadString("General", "OS", "");
    if (text.empty())
        text = dump.ReadString("General", "OSAttr", "");
    if (text.empty())
        text = dump.ReadString("0", "OSAttr", "");
    return text;
}

std::vector<std::string> PrepareSupportedOS(const std::string& osText, const std::string& folder) {
    try {
        if (!platform::DirectoryExists(folder)) {
            XLog::Error("PrepareSupportedOS", "WorkDir not exist", folder);
            return {};
        }
        std::string text = osText;
        if (base::Trim(text).empty()) {
            text.clear();
            if (!FindOsTextInFolder(platform::IncludeTrailingBackslash(folder), text)) {
                XLog::Error("PrepareSupportedOS", "Cannot open CAT", folder);
                return {};
            }
        }
        if (!base::Trim(text).empty())
            return KeysForText(text);
        std::vector<std::string> keys{GetOSKey(false)};
        if (GetOSKey(true) != keys[0])
            keys.push_back(GetOSKey(true));
        return keys;
    } catch (const std::exception& e) {
        XLog::Error("PrepareSupportedOS", std::string("Common error: ") + e.what(), folder);
        return {};
    }
}

bool ParseInfFileWithCat(const std::string& osText, const std::string& infPath, std::vector<TDriver>& rows) {
    rows.clear();
    auto keys = PrepareSupportedOS(osText, platform::ExtractFilePath(infPath));
    if (keys.empty())
        return true;
    return ParseInfFile(infPath, keys, rows);
}

void GetSupportedOS(TSupportedOsItem& item) {
    try {
        {
            std::lock_guard<std::mutex> lock(gCacheMutex);
            auto it = Cache().find(item.DeviceID);
            if (it != Cache().end()) {
                item.SupportedOS = it->second;
                return;
            }
        }
        auto remember = [&] {
            std::lock_guard<std::mutex> lock(gCacheMutex);
            Cache()[item.DeviceID] = item.SupportedOS;
        };
        item.SupportedOS = GetOSKey(true);
        if (item.IsSystem) {
            remember();
            return;
        }
        std::string folder = platform::IncludeTrailingBackslash(item.RepositoryPath);
        std::string infPath = folder + item.InfNameOriginal;
        auto dump = ParseCatFile("", folder + item.CatNameOriginal);
        if (!dump) {
            XLog::Error("GetSupportedOS", "ParseCatFile fail", infPath);
            return;
        }
        std::vector<TDriver> rows;
        if (!ParseInfFileWithCat(CatalogOsText(*dump), infPath, rows) || rows.empty()) {
            XLog::Error("GetSupportedOS", "ParseInfFileWithCat fail", infPath);
            return;
        }
        bool want64 = Is64Key(item.SupportedOS);
        auto hids = base::Split(item.HIDs, ',');
        for (const auto& row : rows) {
            if (Is64Key(row.OS) != want64)
                continue;
            bool known = std::any_of(hids.begin(), hids.end(), [&](const std::string& h) {
                return base::EqualsNoCase(base::Trim(h), row.HID);
            });
            // Plain containment, as the stored texts were always compared: "105_64" hides "5_64".
            if (known && item.SupportedOS.find(row.OS) == std::string::npos)
                item.SupportedOS += "," + row.OS;
        }
        remember();
    } catch (const std::exception& e) {
        XLog::Error("GetSupportedOS", std::string("Common error: ") + e.what(), item.DeviceID);
    }
}

void ClearSupportedOsCache() {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    Cache().clear();
}

} // namespace driverinfo
