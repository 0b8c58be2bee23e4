/*
 * Gives the rules the monitors apply to list changes and findings. CompareLists finds the last
 * added and the last removed name between two snapshots, ignoring case. The exclusion keys from
 * SList.txt and the update, housekeeping and ignored-extension tests classify names.
 * RemovedProgramName and UninstallDisplayName derive display names. Every comparison upper-cases
 * both sides.
 */
#include "scheduler/monitors/MonitorRules.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "platform/Files.h"

#include <memory>
#include <unordered_set>

namespace {

// SList.txt and Programs.ini are short lists; a huge file is not one of ours and is not read.
constexpr int64_t kMaxListFile = 4 << 20;

// A negative size fails silently, and an oversized file is logged. Success also requires that a
// non-null ini was produced.
bool LoadIni(const std::string& path, std::unique_ptr<base::IniFile>& ini) {
    const int64_t size = platform::GetFileSize(path);
    if (size < 0)
        return false;
    if (size > kMaxListFile) {
        XLog::Error("LoadIni", "File too large", path);
        return false;
    }
    return TryOpenIniFile(ini, path) && ini;
}

std::unordered_set<std::string> UpperSet(const std::vector<std::string>& names) {
    std::unordered_set<std::string> set;
    set.reserve(names.size());
    for (const std::string& n : names)
        set.insert(base::ToUpper(n));
    return set;
}

// The list is scanned from its end, so the last missing name is returned; the result is empty when
// every name is present in other.
std::string LastMissing(const std::vector<std::string>& list, const std::unordered_set<std::string>& other) {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (!other.contains(base::ToUpper(*it)))
            return *it;
    return {};
}

} // namespace

// Only one added and one removed name are reported per comparison. For example, known {A, B} and
// now {a, B, C, D} give added "D" and removed empty, since "a" matches "A".
TListChange CompareLists(const std::vector<std::string>& known, const std::vector<std::string>& now) {
    TListChange change;
    change.added = LastMissing(now, UpperSet(known));
    change.removed = LastMissing(known, UpperSet(now));
    return change;
}

TExclusionList TExclusionList::Load(const std::string& programFolder) {
    TExclusionList list;
    std::unique_ptr<base::IniFile> ini;
    if (!LoadIni(programFolder + "SList.txt", ini))
        return list;
    // A line is a key with or without "=value".
    for (const std::string& line : ini->ReadSectionValues("OptFr")) {
        // An empty key would exclude every name.
        std::string k = base::ToUpper(base::Trim(line.substr(0, line.find('='))));
        if (!k.empty())
            list.keys_.push_back(std::move(k));
    }
    return list;
}

// Keys match anywhere in the name, so the key "FOO" excludes "My Foobar Tool".
bool TExclusionList::Excludes(std::string_view name) const {
    const std::string upper = base::ToUpper(name);
    for (const std::string& key : keys_)
        if (upper.find(key) != std::string::npos)
            return true;
    return false;
}

bool IsUpdateEntry(std::string_view releaseType, std::string_view displayName) {
    const std::string type = base::ToUpper(releaseType);
    const std::string name = base::ToUpper(displayName);
    // For example, "Security Update for Windows (KB123)" matches on both name tests, whatever its
    // release type.
    return type.find("HOTFIX") != std::string::npos || type.find("UPDATE") != std::string::npos ||
           name.find("(KB") != std::string::npos || name.find("UPDATE FOR") != std::string::npos;
}

bool IsExtensionHousekeeping(std::string_view folderName) {
    const std::string upper = base::ToUpper(folderName);
    // These are whole-name matches, unlike IsIgnoredIeExtension below, which matches a substring.
    for (std::string_view skip : {"TEMP", "STAGED", "DEFAULT", "TRASH", "SAFE-PASSWORDS"})
        if (upper == skip)
            return true;
    return false;
}

bool IsIgnoredIeExtension(std::string_view name) {
    return base::ToUpper(name).find("SAFE-PASSWORDS") != std::string::npos;
}

std::string RemovedProgramName(const std::string& backupFolder, const std::string& subKey) {
    std::unique_ptr<base::IniFile> ini;
    // An empty sub-key, an empty backup folder or an unreadable Programs.ini returns the sub-key
    // itself as the name.
    if (subKey.empty() || backupFolder.empty() || !LoadIni(backupFolder + "Programs.ini", ini))
        return subKey;
    for (const std::string& section : ini->ReadSections())
        if (base::FindNoCase(ini->ReadString(section, "RegKey", ""), subKey) != std::string::npos)
            return section;
    return subKey;
}

std::string UninstallDisplayName(std::string_view name) {
    std::string s(name);
    if (base::EndsWithNoCase(s, "_is1"))
        s.resize(s.size() - 4);
    const size_t comma = s.rfind(',');
    if (comma != std::string::npos)
        s.resize(comma);
    return base::Trim(s);
}
