#pragma once
// The rules by which the monitors decide what a change means and what is worth telling the user: the
// difference of two name lists, the exclusion list "SList.txt", the filters for updates and browser
// housekeeping folders, and the name a removed program is known by.

#include <string>
#include <string_view>
#include <vector>

// The names of `now` missing from `known` and the other way round, compared without regard to case.
// Each is the last such name in its list's order; empty when there is none.
struct TListChange {
    std::string added;
    std::string removed;
};
TListChange CompareLists(const std::vector<std::string>& known, const std::vector<std::string>& now);

// "SList.txt" of the program folder: every key of its section OptFr excludes the names containing it
// (without regard to case). Read anew on each call, so edits count at once.
class TExclusionList {
public:
    static TExclusionList Load(const std::string& programFolder);
    bool Excludes(std::string_view name) const;
    const std::vector<std::string>& Keys() const { return keys_; }

private:
    std::vector<std::string> keys_; // upper case, never empty
};

// An uninstall entry that is a Windows or product update rather than a program.
bool IsUpdateEntry(std::string_view releaseType, std::string_view displayName);

// A folder that browsers keep among their extensions without being one (Temp, staged, Trash...).
bool IsExtensionHousekeeping(std::string_view folderName);
// Internet Explorer extensions of a password manager that announces itself.
bool IsIgnoredIeExtension(std::string_view name);

// The name of a removed program: the first section of "Programs.ini" in the backup folder whose RegKey
// contains the sub-key name (without regard to case), else the sub-key name itself.
std::string RemovedProgramName(const std::string& backupFolder, const std::string& subKey);

// How the uninstall window shows a name: without an "_is1" suffix and whatever follows the last ",",
// trimmed.
std::string UninstallDisplayName(std::string_view name);
