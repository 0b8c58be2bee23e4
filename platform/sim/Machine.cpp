#include "platform/sim/Machine.h"

#include "platform/sim/DeviceTree.h"
#include "platform/sim/Profiles.h"
#include "platform/sim/RegistryStore.h"
#include "platform/sim/State.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace platform {

struct MachineAccess {
    static std::unique_ptr<Machine> Make(const std::string& folder, const MachineProfile& p) {
        std::unique_ptr<Machine> m(new Machine);
        m->folder_ = folder;
        m->profile_ = p;
        return m;
    }
};

namespace {

struct Registry {
    std::mutex mutex;
    std::unique_ptr<Machine> current;
    // Machines replaced by UseFolder stay alive: callers may still hold a reference from Current().
    std::vector<std::unique_ptr<Machine>> retired;
};

Registry& Machines() {
    static Registry* r = new Registry; // never destroyed: Current() may run from static destructors
    return *r;
}

std::string Normalize(const std::string& folder) {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/')
        f.pop_back();
    std::error_code ec;
    fs::path abs = fs::absolute(f, ec);
    return ec ? f : abs.lexically_normal().string();
}

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Checks a machine folder and reads its profile; everything a process needs before using the machine.
bool OpenFolder(const std::string& folder, std::unique_ptr<Machine>& out, std::string& error) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        error = "machine folder " + folder + " does not exist (create it with: vandrel-machine create " +
                folder + ")";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "machine folder " + folder + " is not a folder";
        return false;
    }
    if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
        error = "machine folder " + folder + " is not writable (" + std::strerror(errno) + ")";
        return false;
    }
    std::string profilePath = folder + "/profile.json";
    std::string json;
    if (!ReadFile(profilePath, json)) {
        error = profilePath + ": cannot read the machine profile (" + std::strerror(errno) + ")";
        return false;
    }
    MachineProfile profile;
    std::string why;
    if (!ProfileFromJson(json, profile, why)) {
        error = profilePath + ": " + why;
        return false;
    }
    // The registry must be a registry database; checked read-only, so nothing is changed on failure.
    std::string regPath = folder + "/registry.db";
    SqliteDb db;
    if (!db.Open(regPath, SqliteDb::kReadOnly, error))
        return false;
    int64_t tables = 0;
    {
        auto q = db.Prepare(
            "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')");
        int rc = q.Step();
        if (rc != SQLITE_ROW) {
            error = regPath + ": " + (SqliteDb::IsCorrupt(rc) ? "not a valid database file" : "cannot read") +
                    " (" + db.ErrorMessage() + ")";
            return false;
        }
        tables = q.Int64(0);
    }
    if (tables != 2) {
        error = regPath + ": not a registry database (its tables are missing)";
        return false;
    }
    db.Close();
    std::error_code ec;
    fs::create_directories(folder + "/objects", ec);
    fs::create_directories(folder + "/keys", ec);
    out = MachineAccess::Make(folder, profile);
    return true;
}

// Opens the machine named by the environment (or the default one, created on first use).
bool OpenFromEnvironment(std::unique_ptr<Machine>& out, std::string& error) {
    const char* env = std::getenv("VANDREL_MACHINE");
    std::string folder;
    if (env && *env) {
        folder = Normalize(env);
    } else {
        folder = Machine::DefaultFolder();
        if (!IsDir(folder) && !Machine::Create(folder, "demo", error)) {
            // Another process may have created it at the same moment.
            if (!IsDir(folder))
                return false;
        }
        // Children of this process must find the same machine.
        ::setenv("VANDREL_MACHINE", folder.c_str(), 1);
    }
    return OpenFolder(folder, out, error);
}

bool MakeDirs(const std::string& path, std::string& error) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        error = "cannot create " + path + " (" + ec.message() + ")";
        return false;
    }
    return true;
}

bool WriteFile(const std::string& path, const std::string& text, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Host folder (relative) of a Windows path on drive C: "C:\Program Files" -> "drive_c/Program Files".
std::string HostOf(const std::string& winPath) {
    std::string rel = sim::DriveFolderName(winPath[0]);
    for (size_t i = 2; i < winPath.size(); ++i)
        rel += winPath[i] == '\\' ? '/' : winPath[i];
    return rel;
}

bool BuildTree(const std::string& root, const MachineProfile& p, std::string& error) {
    for (const auto& d : p.drives)
        if (d.type == "fixed" || d.type == "removable")
            if (!MakeDirs(root + "/" + sim::DriveFolderName(d.letter), error))
                return false;
    std::vector<std::string> dirs = {"C:\\Windows\\System32", "C:\\Windows\\INF", "C:\\Windows\\Temp",
                                     "C:\\Program Files\\Common Files", "C:\\ProgramData"};
    if (p.is64) {
        dirs.push_back("C:\\Windows\\SysWOW64");
        dirs.push_back("C:\\Program Files (x86)\\Common Files");
    }
    dirs.push_back("C:\\Windows\\System32\\drivers");
    const std::string& u = p.userName;
    if (p.major >= 6) {
        dirs.push_back("C:\\Windows\\System32\\DriverStore\\FileRepository");
        for (const char* sub : {"AppData\\Roaming", "AppData\\Local\\Temp", "Documents", "Desktop"})
            dirs.push_back("C:\\Users\\" + u + "\\" + sub);
        dirs.push_back("C:\\Users\\Public\\Documents");
    } else {
        for (const char* sub : {"Application Data", "Local Settings\\Application Data",
                                "Local Settings\\Temp", "My Documents", "Desktop"})
            dirs.push_back("C:\\Documents and Settings\\" + u + "\\" + sub);
        dirs.push_back("C:\\Documents and Settings\\All Users\\Application Data");
    }
    for (const auto& d : dirs)
        if (!MakeDirs(root + "/" + HostOf(d), error))
            return false;
    for (const char* d : {"objects", "keys"})
        if (!MakeDirs(root + "/" + d, error))
            return false;
    // The installed program folder is the folder of the native programs.
    std::string link = root + "/" + HostOf(sim::ProgramFolder(p));
    std::string target = sim::NativeProgramDir();
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        error = "cannot link " + link + " to " + target + " (" + std::strerror(errno) + ")";
        return false;
    }
    // System programs answered by vandrel-machine under their own names (busybox style).
    std::vector<std::string> systemDirs = {"C:\\Windows\\System32"};
    if (p.is64)
        systemDirs.push_back("C:\\Windows\\SysWOW64");
    for (const auto& d : systemDirs) {
        for (const char* name : {"schtasks.exe", "sc.exe", "icacls.exe", "msiexec.exe"}) {
            std::string program = root + "/" + HostOf(d) + "/" + name;
            if (::symlink((target + "/vandrel-machine").c_str(), program.c_str()) != 0) {
                error = "cannot link " + program + " (" + std::strerror(errno) + ")";
                return false;
            }
        }
        // The System Restore client library: present as a file, its export answered by the platform.
        if (p.major >= 5 && !WriteFile(root + "/" + HostOf(d) + "/srclient.dll", "", error))
            return false;
    }
    return true;
}

bool BuildRegistry(const std::string& path, const MachineProfile& p, std::string& error) {
    SqliteDb db;
    if (!db.Open(path, SqliteDb::kCreate, error))
        return false;
    // Nothing sees the folder before it is renamed into place: no need to wait for the disk.
    db.Exec("PRAGMA synchronous=OFF");
    int rc = db.Transaction([&] {
        int r = sim::RegInitSchema(db);
        return r == SQLITE_OK ? sim::SeedRegistry(db, p) : r;
    });
    if (rc != SQLITE_OK) {
        error = path + ": cannot write the registry (" + db.ErrorMessage() + ")";
        return false;
    }
    return true;
}

// Removes a half-built folder when creation fails.
struct TempFolder {
    std::string path;
    ~TempFolder() {
        if (!path.empty()) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
};

} // namespace

namespace sim {

bool CreateMachine(const std::string& folderIn, const MachineProfile& p, std::string& error) {
    if (folderIn.empty()) {
        error = "no machine folder given";
        return false;
    }
    std::string folder = Normalize(folderIn);
    std::error_code ec;
    if (fs::exists(folder, ec) && !(fs::is_directory(folder, ec) && fs::is_empty(folder, ec))) {
        error = "cannot create machine " + folder + ": it exists and is not an empty folder";
        return false;
    }
    fs::path parent = fs::path(folder).parent_path();
    if (!MakeDirs(parent.string(), error))
        return false;
    std::string tmpl = (parent / ("." + fs::path(folder).filename().string() + ".creating-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
        error = "cannot create machine " + folder + ": " + parent.string() + " is not writable (" +
                std::strerror(errno) + ")";
        return false;
    }
    TempFolder tmp{tmpl};
    ::chmod(tmpl.c_str(), 0755);
    std::string json = ProfileToJson(p);
    if (!WriteFile(tmpl + "/profile.json", json, error) || !BuildTree(tmpl, p, error) ||
        !BuildRegistry(tmpl + "/registry.db", p, error) ||
        !InitStateDb(tmpl + "/state.db", WallClockUtc(), error) || !SeedDevices(tmpl, p, error))
        return false;
    // Appears complete or not at all; an empty folder in the way is replaced atomically.
    if (::rename(tmpl.c_str(), folder.c_str()) != 0) {
        error = "cannot create machine " + folder + " (" + std::strerror(errno) + ")";
        return false;
    }
    tmp.path.clear();
    return true;
}

} // namespace sim

Machine& Machine::Current() {
    auto& r = Machines();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.current)
            return *r.current;
    }
    std::string error;
    if (!TryOpenCurrent(error)) {
        std::fprintf(stderr, "vandrel: %s\n", error.c_str());
        std::fflush(stderr);
        std::_Exit(3);
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    return *r.current;
}

bool Machine::TryOpenCurrent(std::string& error) {
    auto& r = Machines();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.current)
        return true;
    std::unique_ptr<Machine> m;
    if (!OpenFromEnvironment(m, error))
        return false;
    r.current = std::move(m);
    sim::BumpMachineGeneration();
    return true;
}

bool Machine::UseFolder(const std::string& folderIn, std::string& error) {
    std::string folder = Normalize(folderIn);
    std::unique_ptr<Machine> m;
    if (!OpenFolder(folder, m, error))
        return false;
    auto& r = Machines();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.current)
        r.retired.push_back(std::move(r.current));
    r.current = std::move(m);
    ::setenv("VANDREL_MACHINE", folder.c_str(), 1);
    sim::BumpMachineGeneration();
    return true;
}

bool Machine::Create(const std::string& folder, const std::string& profileName, std::string& error) {
    MachineProfile p;
    if (!BuiltinProfile(profileName, p)) {
        error = "unknown machine profile \"" + profileName + "\" (known: demo, minimal)";
        return false;
    }
    return sim::CreateMachine(folder, p, error);
}

std::string Machine::DefaultFolder() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.local/share";
    else
        base = "/tmp";
    return base + "/vandrel/machine";
}

std::string Machine::StatePath(const std::string& relative) const {
    return relative.empty() ? folder_ : folder_ + "/" + relative;
}

} // namespace platform
