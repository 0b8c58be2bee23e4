#pragma once
// File helpers for folders that other processes touch at the same time (virus scanners, installers, the
// 64-bit helper, a second copy of the program): every operation retries with fixed pauses (taken through
// platform::Sleep), a file that cannot be deleted is moved aside, and savers never destroy the old content
// before the new one is complete (temporary file in the same folder, then an atomic replace).
// Nothing here throws; failures are logged through XLog with the helper's name as context.
// All paths are Windows paths.

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "platform/Files.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- Retrying file helpers ----

// In-memory INI object over the file (a missing file gives an empty object). Three attempts, pauses 1 s
// and 2 s; on final failure ini is reset and the result is false.
bool TryOpenIniFile(std::unique_ptr<base::IniFile>& ini, const std::string& fileName,
                    base::TextEncoding encoding = base::TextEncoding::Auto);

// The Windows private-profile INI object (GetPrivateProfileString / WritePrivateProfileString): unlike
// base::IniFile it keeps nothing in memory. Every read parses the file as it is now and every write
// changes the file at once, keeping all other lines (comments included) as they are, so several
// processes can share one file. Its reading rules are the profile API's, not the in-memory reader's:
// - only the first section of a name counts (a repeated header is not continued);
// - a value is trimmed and loses one pair of enclosing double or single quotes;
// - the file is ANSI unless it starts with a UTF-16 or UTF-8 byte-order mark; writes keep that encoding
//   and a new file is written as ANSI;
// - lines starting with ";" are comments; a line without "=" is a key with an empty value.
// Writers return false (last error set) when the file cannot be written; the folder is never created.
// Thread safety: as for the file itself; the object has no state besides its name.
class TIniFile {
public:
    explicit TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}
    const std::string& FileName() const { return fileName_; }

    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
    // Decimal, or hexadecimal after "0x" or "$"; anything else gives def.
    int64_t ReadInteger(std::string_view section, std::string_view key, int64_t def) const;
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;
    std::vector<std::string> ReadSections() const;
    // Key names of the section's lines, in file order.
    std::vector<std::string> ReadSection(std::string_view section) const;
    // "key=value" for every key of the section, values read as ReadString does.
    std::vector<std::string> ReadSectionValues(std::string_view section) const;

    bool WriteString(std::string_view section, std::string_view key, std::string_view value);
    bool WriteInteger(std::string_view section, std::string_view key, int64_t value);
    bool WriteBool(std::string_view section, std::string_view key, bool value); // "1" / "0"
    bool DeleteKey(std::string_view section, std::string_view key);
    bool EraseSection(std::string_view section);

private:
    std::string fileName_;
};

// A private-profile object for the file after checking that the file can be read now (a missing file is
// an empty one). Three attempts, pauses 1 s and 2 s; on final failure ini is reset and the result is false.
bool TryOpenIniFile(std::unique_ptr<TIniFile>& ini, const std::string& fileName);

// Writes the INI back to ini.FileName(): three attempts, pauses 1 s and 2 s.
bool TryUpdateIniFile(const base::IniFile& ini, base::TextEncoding encoding = base::TextEncoding::Utf8);
// Saves the lines, each followed by CR LF. Second attempt after 1 s may move a locked target aside.
bool TrySaveStringList(const std::vector<std::string>& lines, const std::string& path,
                       base::TextEncoding encoding = base::TextEncoding::Utf8);
// Loads lines through a shared read (the list is emptied first); a missing file gives false at once.
bool TryLoadStringList(std::vector<std::string>& lines, const std::string& path,
                       base::TextEncoding encoding = base::TextEncoding::Auto);
// Saves bytes to a file (the caller passes only the bytes it wants written).
bool TrySaveMemoryStream(std::string_view data, const std::string& path);
bool TryLoadMemoryStream(std::string& data, const std::string& path);
bool TryRenameFile(const std::string& from, const std::string& to);
bool TryCopyFile(const std::string& from, const std::string& to);
// MD5 of the file content, 32 lower-case hex digits; empty on failure.
std::string TryGetMd5Hash(const std::string& path);
// Text of the last failure met by the stream and INI savers, for the caller's report.
std::string GetLastSaveErrorText();

// Writes the bytes to a temporary file next to `path` and moves it over `path` in one step. With
// `moveTargetAside`, a target that cannot be replaced is renamed aside (else deleted, SafeDeleteFile) once
// the new content is complete, and comes back if the new content still cannot take its place. Sets the
// last error on failure.
bool SaveFileAtomic(const std::string& path, std::string_view data, bool moveTargetAside = false);

// ---- Hashes ----

// SHA-1 of the file, 40 upper-case hex digits; empty on failure.
std::string GetFileHash(const std::string& path);
// MD5 of the text's ANSI bytes and of a file, 32 lower-case hex digits (file: empty on failure).
std::string GetMd5OfText(std::string_view text);
std::string GetMd5OfFile(const std::string& path);
// SHA-256 of a file, 64 lower-case hex digits; empty on failure.
std::string GetSha256OfFile(const std::string& path);

// ---- Folders ----

// Deletes the folder with its contents (symbolic links are removed, never followed). True when done.
bool DeleteFolder(const std::string& path);
// Once more after 1 s when the folder still exists; true when it is gone.
bool DeleteFolderRetry(const std::string& path);

// ---- Text and sizes ----

std::string FormatSize(bool wholeMegabytes, int64_t size);
// Reads a number with '.' or ',' as decimal separator.
std::optional<double> TryStrToFloatAnySeparator(std::string_view text);
double StrToFloatAnySeparator(std::string_view text, double def = 0);
// The text without its first / last n characters (empty when shorter; unchanged for n <= 0).
std::string CutFirstChars(std::string_view text, int n);
std::string CutLastChars(std::string_view text, int n);
// A local date-time as an en-US Windows prints it with its default short date and long time
// ("M/d/yyyy h:mm:ss tt", e.g. "12/14/2026 5:03:07 AM"): the program's one locale format.
std::string DateTimeToStr(base::TDateTime localTime);

// ---- Small helpers ----

// Bytes free for the caller on the path's drive; 0 on failure.
uint64_t GetDiskFreeSpace(const std::string& path);
// Size of a file, 0 when not found.
int64_t GetFileSize64(const std::string& path);
// Last-write time of a file as a local date-time, 0 when not found; the running executable's time.
base::TDateTime GetFileDateTime(const std::string& path);
base::TDateTime GetExecutableDateTime();
// Local date-time the machine booted (now minus the tick count; computed once).
base::TDateTime GetBootTime();
// "English", the user UI language as 4 hex digits, or "user+system" when they differ.
std::string GetUILanguageText();
// Domain and name of the SYSTEM account.
std::string GetSystemFullName();
// True when HKLM\software\microsoft can be opened for writing (tested once).
bool IsAdministrator();

// WOW64 file-system redirection; act only when the process runs under WOW64, otherwise return false
// and leave oldValue null.
bool DisableWow64Redirection(void*& oldValue);
bool RevertWow64Redirection(void* oldValue);

// Switches redirection off for the calling thread while it lives.
class ScopedWow64Redirection {
public:
    ScopedWow64Redirection() { DisableWow64Redirection(old_); }
    ~ScopedWow64Redirection() { RevertWow64Redirection(old_); }
    ScopedWow64Redirection(const ScopedWow64Redirection&) = delete;
    ScopedWow64Redirection& operator=(const ScopedWow64Redirection&) = delete;

private:
    void* old_ = nullptr;
};

class XFile {
public:
    // Deletes a file or a folder; what cannot be deleted is renamed to path.<tick>.safetodelete.
    // A missing path gives true.
    static bool SafeDeleteFile(const std::string& path);
    static std::string GetSystem32Path();
    // "\Device\HarddiskVolume2\x" -> "C:\x" through the table of logical drives; other paths unchanged.
    static std::string ExpandRawPath(const std::string& path);
    static void LogicalDriveStringsInit();

    // Raw file for appending UTF-8 lines (one retry after 2 s). A file it creates starts with FF FE.
    struct LineFile {
        platform::File file;
        std::string path;
    };
    static std::unique_ptr<LineFile> AssignFileW(const std::string& path, bool recreate, bool forWriting);
    // Writes the trimmed text and CR LF.
    static bool WriteLnW(LineFile* file, std::string_view text, bool logErrors);
};

class XSystem {
public:
    static uint64_t GetTickCount64();
    static std::string UserName();
};
