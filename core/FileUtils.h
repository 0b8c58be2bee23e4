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
#include <vector>

// ---- Retrying file helpers ----

// In-memory INI object over the file (a missing file gives an empty object). Three attempts, pauses 1 s
// and 2 s; on final failure ini is reset and the result is false.
bool TryOpenIniFile(std::unique_ptr<base::IniFile>& ini, const std::string& fileName,
                    base::TextEncoding encoding = base::TextEncoding::Auto);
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
// `moveTargetAside`, a target that cannot be replaced is deleted or moved aside (SafeDeleteFile) once the
// new content is complete. Sets the last error on failure.
bool SaveFileAtomic(const std::string& path, std::string_view data, bool moveTargetAside = false);

// ---- Hashes ----

// SHA-1 of the file, 40 upper-case hex digits; empty on failure.
std::string GetFileHash(const std::string& path);
// MD5 of the text's ANSI bytes and of a file, 32 lower-case hex digits (file: empty on failure).
std::string GetMd5OfText(std::string_view text);
std::string GetMd5OfFile(const std::string& path);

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
