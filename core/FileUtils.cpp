#include "core/FileUtils.h"

#include "base/Hash.h"
#include "base/Text.h"
#include "core/Logger.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/System.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace {

std::mutex gErrorTextMutex;
std::string gLastSaveErrorText;

void KeepErrorText(const std::string& text) {
    std::lock_guard<std::mutex> lock(gErrorTextMutex);
    gLastSaveErrorText = text;
}

std::string ErrorText(const char* what, const std::string& path, uint32_t code) {
    return std::string(what) + " \"" + path + "\": " + platform::SystemErrorMessage(code);
}

std::string Hex(uint64_t value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
    return buf;
}

bool IsWow64Cached() {
    static const bool wow64 = platform::IsWow64Process();
    return wow64;
}

// Unique per process and call, so two writers of the same target never share a temporary file.
std::string TempNameFor(const std::string& path, std::string_view suffix = ".tmp") {
    static std::atomic<uint32_t> counter{0};
    return path + "." + std::to_string(platform::GetCurrentProcessId()) + "-" + std::to_string(++counter) +
           std::string(suffix);
}

bool WriteWholeFile(const std::string& path, std::string_view data) {
    platform::File f;
    if (!platform::File::Open(path, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, f))
        return false;
    if (!f.Write(data) || !f.Flush())
        return false;
    f.Close();
    return true;
}

// Shell-like result: 0 when the whole tree is gone, else the first Windows error met.
uint32_t DeleteTree(const std::string& dir) {
    uint32_t result = 0;
    auto keep = [&result](uint32_t code) {
        if (result == 0)
            result = code ? code : platform::ERROR_ACCESS_DENIED;
    };
    for (const platform::FindData& fd : platform::FindFiles(platform::CombinePath(dir, "*"))) {
        std::string child = platform::CombinePath(dir, fd.name);
        bool isDir = (fd.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
        if ((fd.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) || platform::IsSymbolicLink(child)) {
            // Remove the link itself; what it points to is not ours.
            if (!platform::DeleteFile(child) && !platform::RemoveDirectory(child))
                keep(platform::GetLastError());
            continue;
        }
        if (isDir) {
            uint32_t r = DeleteTree(child);
            if (r)
                keep(r);
            continue;
        }
        if (fd.attributes & platform::FILE_ATTRIBUTE_READONLY)
            platform::SetFileAttributes(child, platform::FILE_ATTRIBUTE_NORMAL);
        if (!platform::DeleteFile(child))
            keep(platform::GetLastError());
    }
    if (!platform::RemoveDirectory(dir))
        keep(platform::GetLastError());
    return result;
}

enum class HashFail { None, Open, FirstRead, LaterRead };

bool HashFile(const std::string& path, base::HashKind kind, size_t blockSize, bool upper, std::string& hex,
              HashFail& fail) {
    fail = HashFail::None;
    platform::File f;
    {
        ScopedWow64Redirection noRedirection;
        if (!platform::File::Open(path, platform::GENERIC_READ,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                  platform::OPEN_EXISTING, f)) {
            fail = HashFail::Open;
            return false;
        }
    }
    base::Hasher hasher(kind);
    std::unique_ptr<char[]> buffer(new char[blockSize]);
    bool first = true;
    for (;;) {
        int64_t n = f.Read(buffer.get(), blockSize);
        if (n < 0) {
            fail = first ? HashFail::FirstRead : HashFail::LaterRead;
            return false;
        }
        first = false;
        if (n == 0)
            break;
        hasher.Update(buffer.get(), static_cast<size_t>(n));
    }
    hex = hasher.FinalHex(upper);
    return true;
}

} // namespace

// ---- Retrying file helpers ----

std::string GetLastSaveErrorText() {
    std::lock_guard<std::mutex> lock(gErrorTextMutex);
    return gLastSaveErrorText;
}

namespace {
// asideContext: null keeps the target as it is; else a target that cannot be replaced gives way, and a
// failed deletion is logged under that context.
bool AtomicSave(const std::string& path, std::string_view data, const char* asideContext) {
    std::string temp = TempNameFor(path);
    if (!WriteWholeFile(temp, data)) {
        platform::LastErrorKeeper keep;
        platform::DeleteFile(temp);
        return false;
    }
    if (platform::MoveFileReplace(temp, path))
        return true;
    if (asideContext) {
        // The new content is complete: only now may the old file give way. It is renamed rather than
        // deleted where it can be, so that it comes back if the new one still cannot take its place.
        std::string kept;
        if (platform::FileExists(path) && !platform::DirectoryExists(path)) {
            kept = TempNameFor(path, ".old");
            if (!platform::MoveFileReplace(path, kept))
                kept.clear();
        }
        if (kept.empty() && !XFile::SafeDeleteFile(path) && *asideContext)
            XLog::Error(asideContext, "Cannot delete", path, platform::GetLastError());
        if (platform::MoveFileReplace(temp, path)) {
            if (!kept.empty())
                XFile::SafeDeleteFile(kept);
            return true;
        }
        platform::LastErrorKeeper keep;
        if (!kept.empty() && !platform::MoveFileReplace(kept, path))
            XLog::Error(*asideContext ? asideContext : "SaveFileAtomic", "Cannot restore", kept,
                        platform::GetLastError());
    }
    platform::LastErrorKeeper keep;
    platform::DeleteFile(temp);
    return false;
}
} // namespace

bool SaveFileAtomic(const std::string& path, std::string_view data, bool moveTargetAside) {
    return AtomicSave(path, data, moveTargetAside ? "" : nullptr);
}

bool TryOpenIniFile(std::unique_ptr<base::IniFile>& ini, const std::string& fileName,
                    base::TextEncoding encoding) {
    static constexpr uint32_t pauses[] = {0, 1000, 2000};
    for (uint32_t pause : pauses) {
        if (pause)
            platform::Sleep(pause);
        if (!platform::FileExists(fileName)) {
            if (platform::DirectoryExists(fileName))
                continue;
            ini = std::make_unique<base::IniFile>(fileName);
            return true;
        }
        std::string bytes;
        if (!platform::ReadFileBytes(fileName, bytes))
            continue;
        auto loaded = std::make_unique<base::IniFile>(fileName);
        if (loaded->LoadFromBytes(bytes, encoding)) {
            ini = std::move(loaded);
            return true;
        }
    }
    ini.reset();
    return false;
}

// ---- The private-profile INI object ----

namespace {

// The file as lines, and how it was encoded so that a write keeps it.
struct ProfileText {
    std::vector<std::string> lines;
    base::TextEncoding encoding = base::TextEncoding::Ansi;
};

// A missing file reads as empty; false only when an existing file cannot be read.
bool LoadProfile(const std::string& path, ProfileText& out) {
    out = {};
    std::string bytes;
    if (!platform::ReadFileBytes(path, bytes)) {
        uint32_t code = platform::GetLastError();
        return code == platform::ERROR_FILE_NOT_FOUND || code == platform::ERROR_PATH_NOT_FOUND;
    }
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0)
        out.encoding = base::TextEncoding::Utf8Bom;
    else if (bytes.rfind("\xFF\xFE", 0) == 0)
        out.encoding = base::TextEncoding::Utf16Le;
    else if (bytes.rfind("\xFE\xFF", 0) == 0)
        out.encoding = base::TextEncoding::Utf16Be;
    std::string text;
    // The profile API knows no UTF-8 without a mark: such bytes are ANSI characters.
    base::DecodeText(
        bytes, out.encoding == base::TextEncoding::Utf8Bom ? base::TextEncoding::Utf8 : out.encoding, text);
    out.lines = base::SplitLines(text);
    return true;
}

bool SaveProfile(const std::string& path, const ProfileText& profile) {
    std::string text;
    for (const std::string& line : profile.lines)
        text += line + "\r\n";
    return SaveFileAtomic(path, base::EncodeText(text, profile.encoding));
}

using base::TrimView;

// The section name of a header line ("[name]"), or nullopt for other lines.
std::optional<std::string_view> HeaderName(std::string_view line) {
    std::string_view t = TrimView(line);
    if (t.empty() || t.front() != '[')
        return std::nullopt;
    t.remove_prefix(1);
    size_t close = t.find(']');
    return TrimView(close == std::string_view::npos ? t : t.substr(0, close));
}

// Key and raw value of a key line; false for blank and comment lines.
bool SplitKeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
    std::string_view t = TrimView(line);
    if (t.empty() || t.front() == ';')
        return false;
    size_t eq = t.find('=');
    key = TrimView(t.substr(0, eq));
    value = eq == std::string_view::npos ? std::string_view() : TrimView(t.substr(eq + 1));
    return true;
}

std::string Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// Lines [begin, end) of the first section of that name; begin is the header's index. False when missing.
bool FindSection(const ProfileText& p, std::string_view section, size_t& begin, size_t& end) {
    for (size_t i = 0; i < p.lines.size(); ++i) {
        auto name = HeaderName(p.lines[i]);
        if (!name || !base::EqualsNoCase(*name, section))
            continue;
        begin = i;
        end = i + 1;
        while (end < p.lines.size() && !HeaderName(p.lines[end]))
            ++end;
        return true;
    }
    return false;
}

// Index of the first line of the key in the section, or npos.
size_t FindKey(const ProfileText& p, size_t begin, size_t end, std::string_view key) {
    for (size_t i = begin + 1; i < end; ++i) {
        std::string_view k, v;
        if (SplitKeyLine(p.lines[i], k, v) && base::EqualsNoCase(k, key))
            return i;
    }
    return std::string::npos;
}

std::optional<std::string> ProfileValue(const std::string& path, std::string_view section,
                                        std::string_view key) {
    ProfileText p;
    size_t begin, end;
    if (!LoadProfile(path, p) || !FindSection(p, section, begin, end))
        return std::nullopt;
    size_t at = FindKey(p, begin, end, key);
    if (at == std::string::npos)
        return std::nullopt;
    std::string_view k, v;
    SplitKeyLine(p.lines[at], k, v);
    return Unquote(v);
}

// Read-modify-write of the whole file; `change` returns false when there is nothing to write.
template <typename Change> bool ChangeProfile(const std::string& path, Change change) {
    ProfileText p;
    if (!LoadProfile(path, p))
        return false;
    if (!change(p))
        return true;
    return SaveProfile(path, p);
}

} // namespace

bool TIniFile::SectionExists(std::string_view section) const {
    ProfileText p;
    size_t begin, end;
    return LoadProfile(fileName_, p) && FindSection(p, section, begin, end);
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    return ProfileValue(fileName_, section, key).has_value();
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
    return ProfileValue(fileName_, section, key).value_or(std::string(def));
}

int64_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int64_t def) const {
    std::string text = ReadString(section, key, "");
    std::string_view t = text;
    bool negative = !t.empty() && t.front() == '-';
    if (negative || (!t.empty() && t.front() == '+'))
        t.remove_prefix(1);
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t.remove_prefix(2);
        base = 16;
    } else if (t.size() > 1 && t[0] == '$') {
        t.remove_prefix(1);
        base = 16;
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, base);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        return def;
    return negative ? -value : value;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

std::vector<std::string> TIniFile::ReadSections() const {
    ProfileText p;
    std::vector<std::string> names;
    LoadProfile(fileName_, p);
    for (const std::string& line : p.lines) {
        auto name = HeaderName(line);
        if (!name)
            continue;
        bool seen = false;
        for (const std::string& n : names)
            seen = seen || base::EqualsNoCase(n, *name);
        if (!seen)
            names.emplace_back(*name);
    }
    return names;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
    ProfileText p;
    size_t begin, end;
    std::vector<std::string> keys;
    if (!LoadProfile(fileName_, p) || !FindSection(p, section, begin, end))
        return keys;
    for (size_t i = begin + 1; i < end; ++i) {
        std::string_view k, v;
        if (SplitKeyLine(p.lines[i], k, v))
            keys.emplace_back(k);
    }
    return keys;
}

std::vector<std::string> TIniFile::ReadSectionValues(std::string_view section) const {
    ProfileText p;
    size_t begin, end;
    std::vector<std::string> values;
    if (!LoadProfile(fileName_, p) || !FindSection(p, section, begin, end))
        return values;
    // A repeated key shows the value of its first line, as ReadString reads it.
    std::unordered_map<std::string, std::string> first;
    for (size_t i = begin + 1; i < end; ++i) {
        std::string_view k, v;
        if (!SplitKeyLine(p.lines[i], k, v))
            continue;
        auto it = first.try_emplace(base::AsciiLower(std::string(k)), Unquote(v)).first;
        values.push_back(std::string(k) + "=" + it->second);
    }
    return values;
}

bool TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    return ChangeProfile(fileName_, [&](ProfileText& p) {
        std::string line = std::string(key) + "=" + std::string(value);
        size_t begin, end;
        if (!FindSection(p, section, begin, end)) {
            if (!p.lines.empty() && !TrimView(p.lines.back()).empty())
                p.lines.emplace_back();
            p.lines.push_back("[" + std::string(section) + "]");
            p.lines.push_back(std::move(line));
            return true;
        }
        size_t at = FindKey(p, begin, end, key);
        if (at != std::string::npos) {
            std::string_view k, v;
            SplitKeyLine(p.lines[at], k, v);
            // The key keeps its spelling in the file.
            p.lines[at] = std::string(k) + "=" + std::string(value);
            return true;
        }
        // After the section's last line that is not blank, so the blank line before the next header stays.
        size_t insert = end;
        while (insert > begin + 1 && TrimView(p.lines[insert - 1]).empty())
            --insert;
        p.lines.insert(p.lines.begin() + static_cast<std::ptrdiff_t>(insert), std::move(line));
        return true;
    });
}

bool TIniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
    return WriteString(section, key, std::to_string(value));
}

bool TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    return WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::DeleteKey(std::string_view section, std::string_view key) {
    return ChangeProfile(fileName_, [&](ProfileText& p) {
        size_t begin, end;
        if (!FindSection(p, section, begin, end))
            return false;
        size_t at = FindKey(p, begin, end, key);
        if (at == std::string::npos)
            return false;
        p.lines.erase(p.lines.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    });
}

bool TIniFile::EraseSection(std::string_view section) {
    return ChangeProfile(fileName_, [&](ProfileText& p) {
        size_t begin, end;
        if (!FindSection(p, section, begin, end))
            return false;
        p.lines.erase(p.lines.begin() + static_cast<std::ptrdiff_t>(begin),
                      p.lines.begin() + static_cast<std::ptrdiff_t>(end));
        return true;
    });
}

bool TryOpenIniFile(std::unique_ptr<TIniFile>& ini, const std::string& fileName) {
    static constexpr uint32_t pauses[] = {0, 1000, 2000};
    for (uint32_t pause : pauses) {
        if (pause)
            platform::Sleep(pause);
        ProfileText probe;
        if (!platform::DirectoryExists(fileName) && LoadProfile(fileName, probe)) {
            ini = std::make_unique<TIniFile>(fileName);
            return true;
        }
    }
    ini.reset();
    return false;
}

bool TryUpdateIniFile(const base::IniFile& ini, base::TextEncoding encoding) {
    std::string data = base::EncodeText(ini.GetText(), encoding);
    static constexpr uint32_t pauses[] = {0, 1000, 2000};
    for (uint32_t pause : pauses) {
        if (pause)
            platform::Sleep(pause);
        if (SaveFileAtomic(ini.FileName(), data))
            return true;
        KeepErrorText(ErrorText("Cannot write", ini.FileName(), platform::GetLastError()));
    }
    return false;
}

bool TrySaveStringList(const std::vector<std::string>& lines, const std::string& path,
                       base::TextEncoding encoding) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    std::string data = base::EncodeText(text, encoding);
    if (SaveFileAtomic(path, data))
        return true;
    platform::Sleep(1000);
    return AtomicSave(path, data, "TrySaveStringList");
}

bool TryLoadStringList(std::vector<std::string>& lines, const std::string& path,
                       base::TextEncoding encoding) {
    lines.clear();
    if (!platform::FileExists(path))
        return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt)
            platform::Sleep(1000);
        std::string bytes, text;
        if (platform::ReadFileBytes(path, bytes) && base::DecodeText(bytes, encoding, text)) {
            lines = base::SplitLines(text);
            return true;
        }
    }
    return false;
}

bool TrySaveMemoryStream(std::string_view data, const std::string& path) {
    if (path.empty()) {
        XLog::Error("TrySaveMemoryStream", "Empty path");
        return false;
    }
    if (SaveFileAtomic(path, data))
        return true;
    KeepErrorText(ErrorText("Cannot write", path, platform::GetLastError()));
    platform::Sleep(1000);
    if (AtomicSave(path, data, ""))
        return true;
    KeepErrorText(ErrorText("Cannot write", path, platform::GetLastError()));
    platform::Sleep(2000);
    if (AtomicSave(path, data, ""))
        return true;
    KeepErrorText(ErrorText("Cannot write", path, platform::GetLastError()));
    return false;
}

bool TryLoadMemoryStream(std::string& data, const std::string& path) {
    static constexpr uint32_t pauses[] = {0, 1000, 2000};
    for (uint32_t pause : pauses) {
        if (pause)
            platform::Sleep(pause);
        if (!platform::FileExists(path)) {
            XLog::Error("TryLoadMemoryStream", "File not found", path);
            return false;
        }
        data.clear();
        if (platform::ReadFileBytes(path, data))
            return true;
        KeepErrorText(ErrorText("Cannot read", path, platform::GetLastError()));
    }
    data.clear();
    return false;
}

bool TryRenameFile(const std::string& from, const std::string& to) {
    static constexpr uint32_t pauses[] = {0, 500, 3000};
    for (uint32_t pause : pauses) {
        if (pause)
            platform::Sleep(pause);
        if (platform::MoveFile(from, to))
            return true;
    }
    uint32_t code = platform::GetLastError();
    XLog::Error("TryRenameFile", "Cannot rename", to, code);
    platform::SetLastError(code);
    return false;
}

bool TryCopyFile(const std::string& from, const std::string& to) {
    ScopedWow64Redirection noRedirection;
    if (platform::CopyFile(from, to, false))
        return true;
    platform::Sleep(1000);
    return platform::CopyFile(from, to, false);
}

std::string TryGetMd5Hash(const std::string& path) {
    if (!platform::FileExists(path)) {
        XLog::Error("TryGetMd5Hash", "Not found 1", path);
        return {};
    }
    std::string hex;
    HashFail fail;
    if (HashFile(path, base::HashKind::Md5, 1 << 20, false, hex, fail))
        return hex;
    if (!platform::FileExists(path)) {
        XLog::Error("TryGetMd5Hash", "Not found 2", path);
        return {};
    }
    platform::Sleep(3000);
    if (HashFile(path, base::HashKind::Md5, 1 << 20, false, hex, fail))
        return hex;
    uint32_t code = platform::GetLastError();
    if (!platform::FileExists(path))
        XLog::Error("TryGetMd5Hash", "Not found 2", path);
    else
        XLog::Error("TryGetMd5Hash", "Common error: " + platform::SystemErrorMessage(code), path, code);
    return {};
}

// ---- Hashes ----

std::string GetFileHash(const std::string& path) {
    std::string hex;
    HashFail fail;
    if (HashFile(path, base::HashKind::Sha1, 32767, true, hex, fail))
        return hex;
    uint32_t code = platform::GetLastError();
    if (fail == HashFail::FirstRead)
        XLog::Error("GetFileHash", "ReadFile 1 fail", path, code);
    else if (fail == HashFail::LaterRead)
        XLog::Error("GetFileHash", "ReadFile 2 fail", path, code);
    return {};
}

std::string GetMd5OfText(std::string_view text) {
    return base::Md5Hex(base::Utf8ToAnsi(text));
}

std::string GetMd5OfFile(const std::string& path) {
    std::string hex;
    HashFail fail;
    return HashFile(path, base::HashKind::Md5, 1 << 20, false, hex, fail) ? hex : std::string();
}

std::string GetSha256OfFile(const std::string& path) {
    std::string hex;
    HashFail fail;
    return HashFile(path, base::HashKind::Sha256, 1 << 20, false, hex, fail) ? hex : std::string();
}

// ---- Folders ----

bool DeleteFolder(const std::string& path) {
    std::string dir = platform::ExcludeTrailingBackslash(path);
    if (!platform::DirectoryExists(dir))
        return false;
    uint32_t result = DeleteTree(dir);
    if (result != 0 && result != platform::ERROR_ACCESS_DENIED && result != platform::ERROR_SHARING_VIOLATION)
        XLog::Error("DeleteFolder", "SHFileOperation fail: " + Hex(result, 6), "Path=" + path);
    return result == 0;
}

bool DeleteFolderRetry(const std::string& path) {
    DeleteFolder(path);
    if (platform::DirectoryExists(path)) {
        platform::Sleep(1000);
        DeleteFolder(path);
    }
    return !platform::DirectoryExists(path);
}

// ---- Text and sizes ----

std::string FormatSize(bool wholeMegabytes, int64_t size) {
    if (size == 0)
        return {};
    if (size < 1024)
        return std::to_string(size) + " B";
    if (size < 1048576)
        return std::to_string(size / 1024) + " KB";
    int64_t m = size / 1048576;
    if (wholeMegabytes)
        return std::to_string(m) + " MB";
    int64_t h = (size - m * 1048576) / 10240;
    if (h > 99) {
        m += 1;
        h -= 100;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(h));
    return std::to_string(m) + "." + buf + " MB";
}

namespace {
std::optional<double> ParseFloat(std::string_view t) {
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    if (t.empty())
        return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || ptr != t.data() + t.size())
        return std::nullopt;
    return value;
}
} // namespace

std::optional<double> TryStrToFloatAnySeparator(std::string_view text) {
    // The locale's decimal separator is '.' (en-US); the other one is tried second.
    std::string t = base::Trim(text);
    if (auto v = ParseFloat(t))
        return v;
    std::string alt =
        t.find(',') == std::string::npos ? base::ReplaceAll(t, ".", ",") : base::ReplaceAll(t, ",", ".");
    return ParseFloat(alt);
}

double StrToFloatAnySeparator(std::string_view text, double def) {
    return TryStrToFloatAnySeparator(text).value_or(def);
}

std::string CutFirstChars(std::string_view text, int n) {
    if (n <= 0 || text.empty())
        return std::string(text);
    std::u16string w = base::Utf8ToUtf16(text);
    if (w.size() < static_cast<size_t>(n))
        return {};
    return base::Utf16ToUtf8(std::u16string_view(w).substr(static_cast<size_t>(n)));
}

std::string CutLastChars(std::string_view text, int n) {
    if (n <= 0 || text.empty())
        return std::string(text);
    std::u16string w = base::Utf8ToUtf16(text);
    if (w.size() < static_cast<size_t>(n))
        return {};
    return base::Utf16ToUtf8(std::u16string_view(w).substr(0, w.size() - static_cast<size_t>(n)));
}

std::string DateTimeToStr(base::TDateTime localTime) {
    base::CivilTime c = base::DateTimeToCivil(localTime);
    int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d/%d/%04d %d:%02d:%02d %s", c.month, c.day, c.year, hour12, c.minute,
                  c.second, c.hour < 12 ? "AM" : "PM");
    return buf;
}

// ---- Small helpers ----

uint64_t GetDiskFreeSpace(const std::string& path) {
    uint64_t freeBytes = 0;
    if (platform::GetDiskFreeSpace(path, freeBytes))
        return freeBytes;
    XLog::Error("GetDiskFreeSpace", "GetDiskFreeSpaceEx fail", path, platform::GetLastError());
    return 0;
}

int64_t GetFileSize64(const std::string& path) {
    platform::FindData fd;
    if (!platform::GetFileInfo(path, fd) || (fd.attributes & platform::FILE_ATTRIBUTE_DIRECTORY))
        return 0;
    return static_cast<int64_t>(fd.size);
}

base::TDateTime GetFileDateTime(const std::string& path) {
    platform::FindData fd;
    if (!platform::GetFileInfo(path, fd))
        return 0;
    return base::UtcToLocal(base::FileTimeToDateTime(fd.lastWriteTime), platform::GetTimeZoneBiasMinutes());
}

base::TDateTime GetExecutableDateTime() {
    return GetFileDateTime(platform::GetModuleFileName());
}

base::TDateTime GetBootTime() {
    static const base::TDateTime bootTime =
        platform::Now() - static_cast<double>(platform::GetTickCount64()) / 86400000.0;
    return bootTime;
}

std::string GetUILanguageText() {
    uint16_t user = platform::GetUserDefaultUILanguage();
    uint16_t system = platform::GetSystemDefaultUILanguage();
    if (user == system && (user == 1033 || user == 2057 || user == 4105))
        return "English";
    if (user == system)
        return Hex(user, 4);
    return Hex(user, 4) + "+" + Hex(system, 4);
}

std::string GetSystemFullName() {
    // The platform has no account lookup; its SYSTEM account carries the English names.
    return "NT AUTHORITY\\SYSTEM";
}

bool IsAdministrator() {
    static const bool admin = [] {
        platform::RegKey key;
        return platform::RegKey::Open(platform::HKey::LocalMachine, "software\\microsoft",
                                      platform::KEY_WRITE, key) == platform::ERROR_SUCCESS;
    }();
    return admin;
}

bool DisableWow64Redirection(void*& oldValue) {
    oldValue = nullptr;
    if (!IsWow64Cached())
        return false;
    return platform::DisableWow64FsRedirection(&oldValue);
}

bool RevertWow64Redirection(void* oldValue) {
    if (!IsWow64Cached())
        return false;
    return platform::RevertWow64FsRedirection(oldValue);
}

// ---- XFile ----

bool XFile::SafeDeleteFile(const std::string& path) {
    std::string target = platform::ExcludeTrailingBackslash(path);
    auto asideName = [&target] {
        return target + "." + std::to_string(platform::GetTickCount64()) + ".safetodelete";
    };
    if (platform::IsSymbolicLink(target))
        return platform::DeleteFile(target) || platform::RemoveDirectory(target);
    if (platform::DirectoryExists(target)) {
        DeleteFolder(target);
        if (!platform::DirectoryExists(target))
            return true;
        platform::Sleep(1000);
        DeleteFolder(target);
        if (!platform::DirectoryExists(target))
            return true;
        platform::Sleep(1000);
        return TryRenameFile(target, asideName());
    }
    if (!platform::FileExists(target))
        return true;
    if (platform::DeleteFile(target))
        return true;
    if (platform::GetLastError() == platform::ERROR_ACCESS_DENIED)
        platform::SetFileAttributes(target, platform::FILE_ATTRIBUTE_NORMAL);
    else
        platform::Sleep(1000);
    if (platform::DeleteFile(target))
        return true;
    platform::Sleep(1000);
    return TryRenameFile(target, asideName());
}

std::string XFile::GetSystem32Path() {
    std::string dir = platform::GetSystemDirectory();
    if (dir.empty())
        XLog::Error("XFile.GetSystem32Path", "FSystemDirectory empty");
    return dir;
}

namespace {
struct LogicalDrive {
    std::string drive; // "C:"
    std::string path;  // "\Device\HarddiskVolume2"
};
std::once_flag gDrivesOnce;
std::vector<LogicalDrive> gDrives;
} // namespace

void XFile::LogicalDriveStringsInit() {
    std::call_once(gDrivesOnce, [] {
        for (const std::string& root : platform::GetLogicalDriveStrings()) {
            std::string drive = root.substr(0, 2);
            std::string device;
            if (platform::QueryDosDevice(drive, device) && !device.empty())
                gDrives.push_back({drive, device});
        }
    });
}

std::string XFile::ExpandRawPath(const std::string& path) {
    if (!base::StartsWithNoCase(path, "\\Device\\"))
        return path;
    LogicalDriveStringsInit();
    for (const LogicalDrive& d : gDrives) {
        if (base::StartsWithNoCase(path, d.path) &&
            (path.size() == d.path.size() || path[d.path.size()] == '\\'))
            return d.drive + path.substr(d.path.size());
    }
    return path;
}

std::unique_ptr<XFile::LineFile> XFile::AssignFileW(const std::string& path, bool recreate, bool forWriting) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt)
            platform::Sleep(2000);
        auto lf = std::make_unique<LineFile>();
        lf->path = path;
        uint32_t access = forWriting ? platform::GENERIC_WRITE : platform::GENERIC_READ;
        bool create = recreate || !platform::FileExists(path);
        if (!platform::File::Open(path, access, platform::FILE_SHARE_READ,
                                  create ? platform::CREATE_ALWAYS : platform::OPEN_EXISTING, lf->file))
            continue;
        if (create && forWriting && !lf->file.Write("\xFF\xFE", 2))
            continue;
        if (forWriting && !lf->file.Seek(0, 2))
            continue;
        return lf;
    }
    return nullptr;
}

bool XFile::WriteLnW(LineFile* file, std::string_view text, bool logErrors) {
    if (!file || !file->file.IsOpen()) {
        if (logErrors)
            XLog::Error("XFile.WriteLnW", "File not open");
        return false;
    }
    std::string line = base::Trim(text) + "\r\n";
    if (file->file.Write(line))
        return true;
    if (logErrors)
        XLog::Error("XFile.WriteLnW", "WriteFile fail", file->path, platform::GetLastError());
    return false;
}

// ---- XSystem ----

uint64_t XSystem::GetTickCount64() {
    return platform::GetTickCount64();
}

std::string XSystem::UserName() {
    std::string name = platform::GetUserName();
    return name.size() > 100 ? name.substr(0, 100) : name;
}
