#pragma once
// Driver.Parser: reads driver setup information files (INF) without the Windows setup engine.
// Answers which hardware IDs a package serves on which systems (ParseInfFile), which files it copies
// (GetInfFiles), which files an installed driver put on the system (GetFilesList) and the package's
// class, provider, version and date (ExtractParamsFromInf).
// Nothing here throws or keeps state between calls; problems go to XLog with the routine's name.
// Paths are Windows paths (platform/Files.h). The IniFile overloads let callers that already hold
// the file's text (tests, fuzzing, the catalog code) skip the file access.

#include "base/DateTime.h"
#include "base/IniFile.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace driverinfo {

// One row per OS key and hardware ID found in a models section.
struct TDriver {
    std::string Provider;       // [Version] Provider, expanded
    std::string ClassName;      // [Version] Class, expanded and normalised
    std::string Manufacturer;   // key of the [Manufacturer] line, expanded
    std::string OS;             // OS key the row was produced for
    std::string InstallSection; // first field of the model line, undecorated
    std::string SectionWindows; // install section actually used (decorated or not)
    std::string Decorator;      // decoration of the models section; empty when undecorated
    std::string ModelSection;   // models section that was read
    std::string HID;            // hardware ID, upper-cased
    bool IsHidCompatible = false;
    std::string Description; // device description
    std::string Version;     // four-field normalised version
    std::string Date;        // "mm-dd-yyyy"
    bool Delete = false;     // internal mark, never set in returned rows
    bool HasCopyInf = false; // chosen install section has a CopyInf key
};

struct TDriverFile {
    std::string Source;      // path relative to the package folder
    std::string Destination; // name it is copied as; empty when all source files were listed
};

// How INF bytes are decoded: a byte-order mark, else the system ANSI code page, as Windows' setup
// reader does (a file of valid UTF-8 without a mark is still ANSI).
inline constexpr base::TextEncoding kInfEncoding = base::TextEncoding::SystemAnsi;

// OS key lists, in the order the parser walks them.
extern const std::vector<std::string> kOsKeys32;    // "10_32" .. "5_32"
extern const std::vector<std::string> kOsKeys64;    // "10_64" .. "5_64"
extern const std::vector<std::string> kWin10Keys32; // "105_32" .. "101_32"
extern const std::vector<std::string> kWin10Keys64; // "105_64" .. "101_64"
extern const std::vector<std::string> kAllOsKeys32; // twelve keys, newest first, down to "4_32"
extern const std::vector<std::string> kAllOsKeys64; // eleven keys, newest first
// The default of ParseInfFile: the 32-bit generation keys, then the 64-bit ones.
std::vector<std::string> DefaultOsKeys();

// Comment cut (quote-aware), quote removal and [Strings] substitution. A value that refers to itself,
// directly or through others, stops expanding at a fixed depth and keeps the token literally.
std::string ExpandInfValue(std::string_view value, const base::IniFile& inf);
// "1.2" -> "1.2.0.0", "01.02.0003" -> "1.2.3.0", "2.1a" -> "2.0.0.0"; empty stays empty.
std::string NormalizeDriverVersion(std::string_view text);
// Case-insensitive class aliases ("security" -> "SecurityDevices", ...); anything else unchanged.
std::string NormalizeClassName(std::string_view text);
// "10_64" -> 10.0, "7_32" -> 6.1, ...; unknown keys log "Unknown OS" and return false.
bool OsToNumbers(std::string_view osKey, int& major, int& minor);
// Best decoration of a comma-wrapped decoration list (",ntamd64,,ntamd64.6.1,") for an OS key, or "".
std::string GetSectionForOS(std::string_view osKey, std::string_view decorationList,
                            bool allowNtFor64 = false);
// DriverVer value -> normalised version ("0.0.0.0" when absent) and date "mm-dd-yyyy".
void ParseDriverVer(std::string_view value, const base::IniFile& inf, std::string& version,
                    std::string& date);

// Rows for every hardware ID of the file for the given OS keys (empty: DefaultOsKeys()).
// False (rows empty) when the file is missing or cannot be read.
bool ParseInfFile(const std::string& infPath, const std::vector<std::string>& osKeys,
                  std::vector<TDriver>& rows);
// Same on an already loaded file; infPath only names it in logs.
bool ParseInfFile(const base::IniFile& inf, const std::string& infPath,
                  const std::vector<std::string>& osKeys, std::vector<TDriver>& rows);

// Files copied by the comma-separated install sections (or every source file), sources relative to
// the package folder, in discovery order, never the INF itself. Empty when the file cannot be read.
std::vector<TDriverFile> GetInfFiles(const std::string& infPath, std::string_view installSections, bool is64,
                                     bool allSourceFiles);
std::vector<TDriverFile> GetInfFiles(const base::IniFile& inf, const std::string& infPath,
                                     std::string_view installSections, bool is64, bool allSourceFiles);

// Full destination paths of the files an installed driver's install section copies on this machine.
// A name without "\" is looked for under the Windows folder's INF and system32 folders. With
// followIncludes, Include/Needs pairs are followed (each INF/section pair once, so cycles end).
std::vector<std::string> GetFilesList(const std::string& infName, const std::string& installSection,
                                      std::string& error, bool followIncludes);
// Appends the first field of every line of the section, reading the file as plain lines.
void ReadSectionNoKeys(const std::string& infPath, std::string_view section, std::vector<std::string>& lines);

// The package's class, provider (canonical vendor name), version and date for an install section.
bool ExtractParamsFromInf(const std::string& infPath, const std::string& installSection,
                          base::TDateTime& date, std::string& provider, std::string& className,
                          std::string& version);
// Same on an already loaded file; infPath only names it in logs.
bool ExtractParamsFromInf(const base::IniFile& inf, const std::string& infPath,
                          const std::string& installSection, base::TDateTime& date, std::string& provider,
                          std::string& className, std::string& version);

// Reads an INF (with the retries of TryOpenIniFile): null / false when it is missing or unreadable.
std::unique_ptr<base::IniFile> OpenInfFile(const std::string& infPath);
bool LoadInfFile(const std::string& infPath, base::IniFile& inf);

} // namespace driverinfo
