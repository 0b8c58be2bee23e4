#pragma once
// The installation report (package file name + ".dul" in the work folder): UTF-8 text in INI form that
// the installation writes and the report upload reads, marks and extends.
//
//   [Settings]      the report's flags and facts (keys below)
//   [n]             one section per device, n an integer: the device's snapshot lines, then IsInstalled,
//                   IsTriedInstall, InstallError, DeviceStatus, InstallTime, EnumKey...
//   [n-scan]        the device's match record (DriverID, Date2...)
//   [LogsAfter] [AppLogs] [DevLogs] [IntelLogs] [CbsLogs] [Processes] [Logs] ...   raw text sections
//
// Raw sections hold outside text (log lines, process command lines), so every line goes through
// EscapeReportLine: a "[" in a log line must never open a section of the report.
// Save replaces the file in one step (temporary file + rename), so a reader or a crash never meets half
// a report. Nothing here throws.

#include "base/IniFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

inline constexpr std::string_view kReportExt = ".dul";
inline constexpr std::string_view kReportSettings = "Settings";
// Error name of a device whose installation never finished.
inline constexpr std::string_view kBrokenInstallation = "BREAKED_INSTALLATION";
// A report larger than this is not read: real ones stay far below it.
inline constexpr int64_t kMaxReportBytes = 16 << 20;

// One device of a report: what the statistics record needs from [n] and [n-scan].
struct TReportDevice {
    int64_t Section = 0;         // n
    bool HasIsInstalled = false; // the key exists
    bool IsInstalled = false;
    bool HasIsTriedInstall = false;
    bool IsTriedInstall = false;
    std::string InstallError;
    std::string DeviceStatus; // four letters
    std::string InstallTime;  // seconds as text, "" when absent
    std::string EnumKey;
    int64_t DriverID = -1; // [n-scan] DriverID, -1 when absent or unreadable
    std::string Date2;     // [n-scan] Date2, "mm-dd-yyyy"
};

// Escapes one line of outside text for a raw section: the profile folder (matched without regard to
// case; empty: none) becomes "%userpath%", "[" becomes "{{", "]" becomes "}}", an empty line becomes ".".
std::string EscapeReportLine(std::string_view line, std::string_view profileFolder);

class TReportFile {
public:
    TReportFile() = default;
    explicit TReportFile(std::string path) : path_(std::move(path)) {}

    // Reads the report (Windows path; UTF-8, or ANSI as the INI reader takes unmarked non-UTF-8 text);
    // false when missing, unreadable or above kMaxReportBytes (the object is then empty).
    bool Load(const std::string& path);
    // Writes the report atomically as UTF-8 (no byte-order mark); false on failure (last error set).
    bool Save(const std::string& path) const;
    bool Save() const { return Save(path_); }
    const std::string& Path() const { return path_; }
    void SetPath(std::string path) { path_ = std::move(path); }

    // The INI content, for writers that lay out sections themselves.
    base::IniFile& Ini() { return ini_; }
    const base::IniFile& Ini() const { return ini_; }
    std::string Text() const { return ini_.GetText(); }
    void SetText(std::string_view utf8) { ini_.SetText(utf8); }

    // ---- [Settings] ----
    bool AcceptableInstallation() const { return ReadBool("AcceptableInstallation"); }
    void SetAcceptableInstallation(bool v) { ini_.WriteBool(kReportSettings, "AcceptableInstallation", v); }
    bool AllowUpload() const { return ReadBool("AllowUpload"); }
    void SetAllowUpload(bool v) { ini_.WriteBool(kReportSettings, "AllowUpload", v); }
    // An upload of the report is pending.
    bool Upload() const { return ReadBool("Upload"); }
    void SetUpload(bool v) { ini_.WriteBool(kReportSettings, "Upload", v); }
    bool IsNewSystem() const { return ReadBool("IsNewSystem"); }
    std::string Generated() const { return ReadString("Generated"); } // "mm-dd-yyyy"
    std::string Base() const { return ReadString("Base"); }           // "yyyy-mm-dd"
    std::string InstallIssue() const { return ReadString("InstallIssue"); }
    std::string UploadStatus() const { return ReadString("UploadStatus"); }
    void SetUploadTime(std::string_view text) { ini_.WriteString(kReportSettings, "UploadTime", text); }
    void SetDefaultDevice(int64_t section) { ini_.WriteInteger(kReportSettings, "DefaultDevice", section); }

    // ---- devices ----
    // The integer section names in file order.
    std::vector<int64_t> DeviceSections() const;
    std::vector<TReportDevice> Devices() const;
    // n for an integer section name ("12" -> 12); nothing for any other name ("12-scan", "Settings").
    static std::optional<int64_t> DeviceSectionNumber(std::string_view name);

    // ---- raw sections ----
    // Appends "[header]" and the lines, each escaped with EscapeReportLine. A section of that name that
    // exists already is continued.
    void AppendRawSection(std::string_view header, const std::vector<std::string>& lines,
                          std::string_view profileFolder);
    // Lines of a raw section as stored (escaped).
    std::vector<std::string> RawSection(std::string_view header) const {
        return ini_.ReadSectionValues(header);
    }

private:
    bool ReadBool(std::string_view key) const { return ini_.ReadBool(kReportSettings, key, false); }
    std::string ReadString(std::string_view key) const { return ini_.ReadString(kReportSettings, key, ""); }

    std::string path_;
    base::IniFile ini_;
};

} // namespace net
