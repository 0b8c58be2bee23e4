#include "platform/sim/Paths.h"
#include "platform/Backend.h"

#include "base/Text.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/sim/Host.h"
#include "platform/sim/Machine.h"
#include "platform/sim/Profiles.h"
#include "platform/sim/State.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::sim {

namespace {

namespace fs = std::filesystem;

thread_local bool t_wow64Disabled = false;

struct CurrentDirState {
    std::mutex mutex;
    std::string path;        // empty: not decided yet for this machine
    uint64_t generation = 0; // machine the default was computed for
    bool explicitlySet = false;
};

CurrentDirState& CurDir() {
    static CurrentDirState* s = new CurrentDirState; // used from atexit paths too
    return *s;
}

struct ProgramFolderCache {
    std::mutex mutex;
    uint64_t generation = 0;
    ProgramFolderInfo info;
    std::string canonicalMachine;
};

ProgramFolderCache& PfCache() {
    static ProgramFolderCache* c = new ProgramFolderCache;
    return *c;
}

bool IsSep(char c) {
    return c == '\\' || c == '/';
}

std::vector<std::string> SplitComponents(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsSep(s[i]))
            ++i;
        size_t start = i;
        while (i < s.size() && !IsSep(s[i]))
            ++i;
        if (i > start)
            out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// Resolves "." and ".." (clamped at the root) and drops the trailing dots Windows ignores.
std::vector<std::string> ResolveComponents(const std::vector<std::string>& comps, bool endsWithSep) {
    std::vector<std::string> out;
    for (size_t i = 0; i < comps.size(); ++i) {
        std::string c = comps[i];
        if (c == ".")
            continue;
        if (c == "..") {
            if (!out.empty())
                out.pop_back();
            continue;
        }
        bool last = i + 1 == comps.size();
        if (last && !endsWithSep) {
            while (!c.empty() && (c.back() == '.' || c.back() == ' '))
                c.pop_back();
        } else if (c.size() > 1 && c.back() == '.' && c[c.size() - 2] != '.') {
            c.pop_back();
        }
        if (!c.empty())
            out.push_back(std::move(c));
    }
    return out;
}

std::string JoinWin(const std::string& root, const std::vector<std::string>& comps) {
    std::string out = root;
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i > 0)
            out += '\\';
        out += comps[i];
    }
    return out;
}

bool IsHostDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HostExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The names of a folder as they were when its change time was (dev, ino, mtime, ctime). Any entry
// created, renamed or deleted, by this process or another, moves the folder's mtime and ctime, so a
// listing whose stamp still matches is current.
struct DirListing {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> byLower; // first name in listing order per lower case
};

struct DirCache {
    std::mutex mutex;
    std::unordered_map<std::string, DirListing> dirs;
};

DirCache& Dirs() {
    static DirCache* c = new DirCache; // used from atexit paths too
    return *c;
}

// Bounds the cache; a scan touches a few hundred folders.
constexpr size_t kMaxCachedDirs = 4096;

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A folder changed so recently that a further change could still get the same time stamp (stamps come
// from a coarse clock; whole seconds on some file systems) must be read afresh every time.
bool RecentlyChanged(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec& newest =
        st.st_ctim.tv_sec > st.st_mtim.tv_sec ||
                (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec > st.st_mtim.tv_nsec)
            ? st.st_ctim
            : st.st_mtim;
    const int64_t marginNs = newest.tv_nsec == 0 ? 2'000'000'000 : 100'000'000;
    const int64_t ageNs = (static_cast<int64_t>(now.tv_sec) - newest.tv_sec) * 1'000'000'000 +
                          (static_cast<int64_t>(now.tv_nsec) - newest.tv_nsec);
    return ageNs < marginNs;
}

bool ReadListing(const std::string& dir, DirListing& out) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d)
        return false;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..")
            continue;
        out.names.emplace(n);
        out.byLower.try_emplace(base::ToLower(n), n);
    }
    return true;
}

std::string Lookup(const DirListing& listing, const std::string& name) {
    if (listing.names.contains(name))
        return name;
    auto it = listing.byLower.find(base::ToLower(name));
    return it == listing.byLower.end() ? std::string() : it->second;
}

// Name of the entry of `dir` that equals `name` without regard to case (the exact name first); empty
// when there is none or `dir` is not a folder.
std::string FindEntry(const std::string& dir, const std::string& name) {
    if (name == "." || name == "..")
        return IsHostDir(dir) ? name : std::string();
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    DirCache& cache = Dirs();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.dirs.find(dir);
    if (it != cache.dirs.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        SameTime(it->second.mtime, st.st_mtim) && SameTime(it->second.ctime, st.st_ctim))
        return Lookup(it->second, name);
    if (it != cache.dirs.end())
        cache.dirs.erase(it);
    if (RecentlyChanged(st)) {
        if (HostExists(dir + "/" + name))
            return name;
        DirListing fresh;
        return ReadListing(dir, fresh) ? Lookup(fresh, name) : std::string();
    }
    DirListing listing;
    listing.dev = st.st_dev;
    listing.ino = st.st_ino;
    listing.mtime = st.st_mtim;
    listing.ctime = st.st_ctim;
    if (!ReadListing(dir, listing))
        return {};
    if (cache.dirs.size() >= kMaxCachedDirs)
        cache.dirs.clear();
    return Lookup(cache.dirs.emplace(dir, std::move(listing)).first->second, name);
}

bool StartsWithPath(const std::string& path, const std::string& prefix) {
    return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

std::string HostRestToWin(std::string_view rest) {
    std::string out(rest);
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

// Windows path of a host path lying under the machine folder `folder` (drive_x/ or unc/), else "".
std::string UnderMachine(const std::string& abs, const std::string& folder) {
    if (folder.empty() || !StartsWithPath(abs, folder) || abs.size() == folder.size())
        return {};
    std::string_view rest = std::string_view(abs).substr(folder.size() + 1);
    if (rest.size() >= 7 && rest.substr(0, 6) == "drive_" &&
        std::isalpha(static_cast<unsigned char>(rest[6])) && (rest.size() == 7 || rest[7] == '/')) {
        std::string out;
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(rest[6])));
        out += ":\\";
        if (rest.size() > 8)
            out += HostRestToWin(rest.substr(8));
        return out;
    }
    if (rest.size() > 4 && rest.substr(0, 4) == "unc/")
        return "\\\\" + HostRestToWin(rest.substr(4));
    return {};
}

std::string Canonical(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec)
        return path;
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

ProgramFolderInfo ComputeProgramFolder() {
    std::string win = ProgramFolder(Machine::Current().Profile());
    std::string host = MapToHost(win, false);
    if (IsHostDir(host))
        return {win, Canonical(host)};
    return {};
}

void RefreshPfCache(ProgramFolderCache& c) {
    uint64_t gen = MachineGeneration();
    if (c.generation != gen || gen == 0) {
        c.info = ComputeProgramFolder();
        c.canonicalMachine = Canonical(Machine::Current().Folder());
        c.generation = gen;
    }
}

} // namespace

std::string AbsoluteHostPath(std::string_view hostPath) {
    fs::path p{std::string(hostPath)};
    if (p.is_relative()) {
        std::error_code ec;
        p = fs::current_path(ec) / p;
    }
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string DriveFolder(char letter) {
    return Machine::Current().Folder() + "/" + DriveFolderName(letter);
}

std::string CurrentDirectory() {
    auto& s = CurDir();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint64_t gen = MachineGeneration();
    if (s.path.empty() || (!s.explicitlySet && s.generation != gen)) {
        std::error_code ec;
        std::string win = ToWindowsPath(fs::current_path(ec).string());
        s.path = win.size() >= 3 && win[1] == ':' ? win : "C:\\";
        s.generation = gen;
    }
    return s.path;
}

void SetCurrentDirectoryPath(const std::string& normalizedWinPath) {
    auto& s = CurDir();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.path = normalizedWinPath;
    s.explicitlySet = true;
}

std::string NormalizeWindowsPath(std::string_view input) {
    std::string p(input);
    for (char& c : p)
        if (c == '/')
            c = '\\';
    // Win32 namespace prefixes: \\?\C:\x, \\.\C:\x, \\?\UNC\server\share.
    if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\\\.\\", 0) == 0) {
        p.erase(0, 4);
        if (base::StartsWithNoCase(p, "UNC\\"))
            p = "\\\\" + p.substr(4);
    }
    bool endsWithSep = !p.empty() && p.back() == '\\';
    if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
        std::vector<std::string> comps = SplitComponents(p);
        if (comps.size() < 2)
            return {};
        std::string root = "\\\\" + comps[0] + "\\" + comps[1];
        std::vector<std::string> rest(comps.begin() + 2, comps.end());
        rest = ResolveComponents(rest, endsWithSep);
        return rest.empty() ? root : root + "\\" + JoinWin("", rest);
    }
    std::string cwd;
    char drive = 0;
    std::string rest;
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
        drive = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        rest = p.substr(2);
        if (rest.empty() || rest[0] != '\\') {
            cwd = CurrentDirectory();
            // "C:name" is relative to the current directory when that is on drive C.
            rest = (std::toupper(static_cast<unsigned char>(cwd[0])) == drive && cwd[1] == ':')
                       ? cwd.substr(2) + "\\" + rest
                       : "\\" + rest;
        }
    } else {
        cwd = CurrentDirectory();
        if (cwd.size() >= 2 && cwd[0] == '\\') // UNC current directory
            return NormalizeWindowsPath(!p.empty() && p[0] == '\\' ? cwd + p : cwd + "\\" + p);
        drive = cwd[0];
        rest = !p.empty() && p[0] == '\\' ? p : cwd.substr(2) + "\\" + p;
    }
    std::vector<std::string> comps = ResolveComponents(SplitComponents(rest), endsWithSep);
    std::string root = std::string(1, drive) + ":\\";
    return JoinWin(root, comps);
}

bool Wow64DisabledForThread() {
    return t_wow64Disabled;
}
void SetWow64DisabledForThread(bool disabled) {
    t_wow64Disabled = disabled;
}

bool Wow64RedirectionActive() {
    return IsWow64Process() && !t_wow64Disabled;
}

std::string ApplyWow64Redirection(const std::string& p) {
    if (!IsWow64Process())
        return p;
    std::string lower = base::AsciiLower(p);
    auto isDir = [&](std::string_view dir) {
        return lower.size() >= dir.size() && lower.compare(0, dir.size(), dir) == 0 &&
               (lower.size() == dir.size() || lower[dir.size()] == '\\');
    };
    constexpr std::string_view kWindows = "c:\\windows\\";
    // Sysnative is the 32-bit process's way around the redirection.
    if (isDir("c:\\windows\\sysnative"))
        return p.substr(0, kWindows.size()) + "System32" + p.substr(kWindows.size() + 9);
    if (t_wow64Disabled || !isDir("c:\\windows\\system32"))
        return p;
    std::string_view rest = std::string_view(lower).substr(std::min(lower.size(), kWindows.size() + 9));
    std::string_view first = rest.substr(0, rest.find('\\'));
    if (first == "catroot" || first == "catroot2" || first == "logfiles" || first == "spool")
        return p;
    if (first == "drivers" && (rest == "drivers\\etc" || rest.rfind("drivers\\etc\\", 0) == 0))
        return p;
    if (first == "driverstore") {
        const MachineProfile& pr = Machine::Current().Profile();
        if (pr.major > 6 || (pr.major == 6 && pr.minor >= 1))
            return p;
    }
    return p.substr(0, kWindows.size()) + "SysWOW64" + p.substr(kWindows.size() + 8);
}

std::string MapToHost(const std::string& p, bool exeFallback) {
    std::string cur;
    size_t pos;
    if (p.size() >= 2 && p[1] == ':') {
        cur = DriveFolder(p[0]);
        pos = 2;
    } else if (p.rfind("\\\\", 0) == 0) {
        cur = Machine::Current().Folder() + "/unc";
        pos = 2;
    } else {
        return {};
    }
    std::vector<std::string> comps = SplitComponents(std::string_view(p).substr(pos));
    // FindEntry answers "not found" for a parent that is no folder, so no separate check is needed.
    bool exists = true;
    for (size_t i = 0; i < comps.size(); ++i) {
        const std::string& c = comps[i];
        bool last = i + 1 == comps.size();
        if (exists) {
            std::string found = FindEntry(cur, c);
            if (found.empty() && last && exeFallback && base::EndsWithNoCase(c, ".exe") && c.size() > 4)
                found = FindEntry(cur, c.substr(0, c.size() - 4));
            if (!found.empty()) {
                cur += "/" + found;
                continue;
            }
            exists = false;
        }
        cur += "/" + c;
    }
    return cur;
}

ProgramFolderInfo ProgramFolderLink() {
    auto& c = PfCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    RefreshPfCache(c);
    return c.info;
}

} // namespace platform::sim

namespace platform {

std::string PathForUser(std::string_view winPath) {
    const std::string host = ToHostPath(winPath);
    return host.empty() ? std::string(winPath) : host;
}

std::string ToHostPath(std::string_view winPath) {
    std::string norm = sim::NormalizeWindowsPath(winPath);
    if (norm.empty())
        return {};
    return sim::MapToHost(sim::ApplyWow64Redirection(norm), true);
}

std::string backend::DatabasePath(std::string_view winPath) {
    return ToHostPath(winPath);
}

std::string ToWindowsPath(std::string_view hostPath) {
    if (hostPath.empty())
        return {};
    std::string abs = sim::AbsoluteHostPath(hostPath);
    const std::string& folder = Machine::Current().Folder();
    std::string win = sim::UnderMachine(abs, folder);
    if (!win.empty())
        return win;
    std::string canon = sim::Canonical(abs);
    auto& c = sim::PfCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    sim::RefreshPfCache(c);
    win = sim::UnderMachine(canon, c.canonicalMachine);
    if (!win.empty())
        return win;
    const std::string& target = c.info.hostTarget;
    if (!target.empty() && sim::StartsWithPath(canon, target))
        return c.info.winPath + sim::HostRestToWin(std::string_view(canon).substr(target.size()));
    return {};
}

} // namespace platform
