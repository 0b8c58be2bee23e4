// Built-in machine profiles, their JSON form, and the registry a new machine starts with.

#include "platform/sim/Profiles.h"

#include "platform/Registry.h"
#include "platform/sim/RegistryStore.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace platform {

namespace {

using Json = nlohmann::ordered_json;

// Builds the smallest built-in profile by setting only a few members on a default MachineProfile,
// so everything else keeps the struct's defaults. Its name "minimal" is what makes SeedRegistry
// skip the hardware, environment, language and time-zone keys.
MachineProfile MinimalProfile() {
    MachineProfile p;
    p.name = "minimal";
    p.computerName = "DESKTOP-MINIMAL";
    // 4ull << 30 is 4 × 2^30 = 4294967296 bytes (4 GiB). The shift is done in unsigned long long
    // so it cannot overflow an int.
    p.physicalMemory = 4ull << 30;
    p.privileges = {"SeShutdownPrivilege", "SeDebugPrivilege", "SeLoadDriverPrivilege"};
    DriveProfile c;
    c.letter = 'C';
    c.bus = "SATA";
    c.label = "";
    c.totalBytes = 64ull << 30;
    p.drives.push_back(c);
    return p;
}

// Fully populated profile. Its name is not "minimal", so SeedRegistry writes the full key set for
// it, including the hardware and locale values taken from the fields below.
MachineProfile DemoProfile() {
    MachineProfile p;
    p.name = "demo";
    p.major = 10;
    p.minor = 0;
    p.build = 17763;
    p.is64 = true;
    p.productName = "Windows 10 Pro";
    p.productId = "00330-80000-00000-AA718";
    p.computerName = "DESKTOP-7K2LQ9M";
    p.userName = "User";
    p.userSid = "S-1-5-21-3623811015-3361044348-30300820-1001";
    p.isAdmin = true;
    p.physicalMemory = 16ull << 30;
    p.timeZoneBiasMinutes = -60; // Central European Time
    // The same number feeds two different keys. SeedRegistry turns systemUiLanguage into a 4-digit
    // hex string and userUiLanguage into an 8-digit one.
    p.userUiLanguage = 1033;
    p.systemUiLanguage = 1033;
    p.systemManufacturer = "LENOVO";
    p.systemProductName = "20XW0026GE";
    p.baseBoardManufacturer = "LENOVO";
    p.baseBoardProduct = "20XW0026GE";
    // With this false, SeedRegistry writes the BIOS key from systemManufacturer and the other
    // hardware fields instead of the fixed virtual-machine values.
    p.virtualMachine = false;
    p.privileges = {"SeDebugPrivilege",      "SeIncreaseQuotaPrivilege", "SeImpersonatePrivilege",
                    "SeLoadDriverPrivilege", "SeShutdownPrivilege",      "SeBackupPrivilege",
                    "SeRestorePrivilege"};
    DriveProfile c;
    c.letter = 'C';
    c.type = "fixed";
    c.device = "\\Device\\HarddiskVolume3";
    c.bus = "NVMe";
    c.label = "Windows";
    c.totalBytes = 511101108224ull; // a 512 GB NVMe disk: about 476 GiB
    p.drives.push_back(c);
    // A second drive with the cdrom type. Both sizes are zero, and the letter differs from C, so
    // ProfileFromJson's duplicate-letter check would accept this profile after a round trip.
    DriveProfile d;
    d.letter = 'D';
    d.type = "cdrom";
    d.device = "\\Device\\CdRom0";
    d.bus = "SATA";
    d.label = "";
    d.totalBytes = 0;
    d.freeBytes = 0;
    p.drives.push_back(d);
    return p;
}

// Reads one optional member with a type check; the message names the member.
template <class T>
bool Field(const Json& obj, const char* key, T& out, const std::string& where, std::string& error) {
    // A member that is absent or JSON null counts as success and leaves out untouched. That is how
    // omitted members keep the defaults of the MachineProfile being filled.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return true;
    // The type test picks one branch at compile time. For unsigned targets, a signed JSON integer
    // is accepted only when it is zero or more, so -1 is rejected instead of wrapping.
    bool ok;
    if constexpr (std::is_same_v<T, bool>)
        ok = it->is_boolean();
    else if constexpr (std::is_same_v<T, std::string>)
        ok = it->is_string();
    else if constexpr (std::is_unsigned_v<T>)
        ok = it->is_number_unsigned() || (it->is_number_integer() && it->template get<int64_t>() >= 0);
    else
        ok = it->is_number_integer();
    // Only integer targets are range-checked. Example: 5000000000 into a uint32_t passes the
    // unsigned type test, but it exceeds 4294967295 here, so ok becomes false.
    if (ok && std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        // Range check through the widest types before narrowing.
        if constexpr (std::is_unsigned_v<T>)
            ok = it->template get<uint64_t>() <= std::numeric_limits<T>::max();
        else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
            ok = it->template get<int64_t>() >= std::numeric_limits<T>::min() &&
                 it->template get<int64_t>() <= std::numeric_limits<T>::max();
    }
    // The message names the expected kind and echoes the raw value via dump(). For a top-level
    // "major": "x" it reads "major" must be an integer in range (found "x").
    if (!ok) {
        const char* want = std::is_same_v<T, bool>          ? "true or false"
                           : std::is_same_v<T, std::string> ? "a string"
                           : std::is_unsigned_v<T>          ? "a non-negative integer in range"
                                                            : "an integer in range";
        // where is empty for top-level members and "drives[i]." inside drives. A bad bus on the
        // second drive therefore reads drives[1]."bus" must be a string (found 5).
        error = where + "\"" + key + "\" must be " + want + " (found " + it->dump() + ")";
        return false;
    }
    // Narrowing is safe here because the range check above already rejected values outside T.
    out = it->template get<T>();
    return true;
}

} // namespace

// Returns the names in a fixed order. BuiltinProfile accepts exactly these two names.
std::vector<std::string> Machine::ProfileNames() {
    return {"demo", "minimal"};
}

// On an unknown name, p is left untouched and false is returned. On a match, p is overwritten
// entirely, not merged.
bool BuiltinProfile(const std::string& name, MachineProfile& p) {
    if (name == "demo")
        p = DemoProfile();
    else if (name == "minimal")
        p = MinimalProfile();
    else
        return false;
    return true;
}

// ordered_json keeps insertion order, so the output lists members in the order assigned below.
// ProfileFromJson reads the same member names back.
std::string ProfileToJson(const MachineProfile& p) {
    Json j;
    j["name"] = p.name;
    j["major"] = p.major;
    j["minor"] = p.minor;
    j["build"] = p.build;
    j["is64"] = p.is64;
    j["productName"] = p.productName;
    j["productId"] = p.productId;
    j["computerName"] = p.computerName;
    j["userName"] = p.userName;
    j["userSid"] = p.userSid;
    j["isAdmin"] = p.isAdmin;
    j["physicalMemory"] = p.physicalMemory;
    j["timeZoneBiasMinutes"] = p.timeZoneBiasMinutes;
    j["userUiLanguage"] = p.userUiLanguage;
    j["systemUiLanguage"] = p.systemUiLanguage;
    j["systemManufacturer"] = p.systemManufacturer;
    j["systemProductName"] = p.systemProductName;
    j["baseBoardManufacturer"] = p.baseBoardManufacturer;
    j["baseBoardProduct"] = p.baseBoardProduct;
    j["virtualMachine"] = p.virtualMachine;
    j["productType"] = p.productType;
    j["privileges"] = p.privileges;
    Json drives = Json::array();
    for (const auto& d : p.drives) {
        Json jd;
        // The drive letter is written as a one-character string, because ProfileFromJson expects a
        // string of length one.
        jd["letter"] = std::string(1, d.letter);
        jd["type"] = d.type;
        jd["device"] = d.device;
        jd["bus"] = d.bus;
        jd["label"] = d.label;
        jd["totalBytes"] = d.totalBytes;
        jd["freeBytes"] = d.freeBytes;
        drives.push_back(jd);
    }
    j["drives"] = drives;
    // The document is indented with two spaces and ends with a newline.
    return j.dump(2) + "\n";
}

// out is assigned only after every check passes. On any failure, out keeps its old value and error
// holds a single message.
bool ProfileFromJson(const std::string& json, MachineProfile& out, std::string& error) {
    Json j;
    try {
        j = Json::parse(json);
    } catch (const Json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ..." -> from "line".
        std::string what = e.what();
        // If the library message has no "at line" part, the byte offset from the exception is
        // reported instead, together with the full message.
        auto pos = what.find("at line");
        error = pos != std::string::npos ? "invalid JSON " + what.substr(pos)
                                         : "invalid JSON at byte " + std::to_string(e.byte) + ": " + what;
        return false;
    }
    // A valid JSON value that is not an object, such as an array or a number, is rejected before
    // any member is read.
    if (!j.is_object()) {
        error = "the profile must be a JSON object";
        return false;
    }
    // Parsing fills a fresh default profile, so any member missing from the JSON keeps
    // MachineProfile's default value, not the value of out.
    MachineProfile p;
    // An empty prefix means top-level error messages start directly with the quoted member name.
    const std::string top;
    // The && chain stops at the first failing member, so error describes only that member and no
    // later member is read.
    bool ok = Field(j, "name", p.name, top, error) && Field(j, "major", p.major, top, error) &&
              Field(j, "minor", p.minor, top, error) && Field(j, "build", p.build, top, error) &&
              Field(j, "is64", p.is64, top, error) && Field(j, "productName", p.productName, top, error) &&
              Field(j, "productId", p.productId, top, error) &&
              Field(j, "computerName", p.computerName, top, error) &&
              Field(j, "userName", p.userName, top, error) && Field(j, "userSid", p.userSid, top, error) &&
              Field(j, "isAdmin", p.isAdmin, top, error) &&
              Field(j, "physicalMemory", p.physicalMemory, top, error) &&
              Field(j, "timeZoneBiasMinutes", p.timeZoneBiasMinutes, top, error) &&
              Field(j, "userUiLanguage", p.userUiLanguage, top, error) &&
              Field(j, "systemUiLanguage", p.systemUiLanguage, top, error) &&
              Field(j, "systemManufacturer", p.systemManufacturer, top, error) &&
              Field(j, "systemProductName", p.systemProductName, top, error) &&
              Field(j, "baseBoardManufacturer", p.baseBoardManufacturer, top, error) &&
              Field(j, "baseBoardProduct", p.baseBoardProduct, top, error) &&
              Field(j, "virtualMachine", p.virtualMachine, top, error) &&
              Field(j, "productType", p.productType, top, error);
    if (!ok)
        return false;
    // The semantic checks run only after every scalar has parsed. Example: productType 4 passes
    // Field as an in-range integer but fails here.
    if (p.productType < 1 || p.productType > 3) {
        error = "\"productType\" must be 1 (workstation), 2 (domain controller) or 3 (server) (found " +
                std::to_string(p.productType) + ")";
        return false;
    }
    // Example: "major": 11 parses as an integer, but it is outside 5 to 10 and is rejected here.
    if (p.major < 5 || p.major > 10) {
        error =
            "\"major\" must be a Windows major version from 5 to 10 (found " + std::to_string(p.major) + ")";
        return false;
    }
    // This also catches defaults: if the JSON omits userName and the default is empty, the profile
    // is still rejected.
    if (p.userName.empty() || p.computerName.empty()) {
        error = "\"userName\" and \"computerName\" must not be empty";
        return false;
    }
    // A given privileges array replaces the default list entirely, because of the clear below. An
    // absent or null member keeps the defaults.
    if (auto it = j.find("privileges"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) {
            error = "\"privileges\" must be an array of strings";
            return false;
        }
        p.privileges.clear();
        // The first non-string element aborts the whole parse, and the dumped element appears in
        // the message.
        for (const auto& v : *it) {
            if (!v.is_string()) {
                error = "\"privileges\" must be an array of strings (found " + v.dump() + ")";
                return false;
            }
            p.privileges.push_back(v.get<std::string>());
        }
    }
    // Drives are appended to p.drives, so the duplicate check below also compares against any
    // drives already present there.
    if (auto it = j.find("drives"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) {
            error = "\"drives\" must be an array of objects";
            return false;
        }
        for (size_t i = 0; i < it->size(); ++i) {
            const Json& jd = (*it)[i];
            // This per-drive prefix is passed to Field and used in every message about this drive.
            std::string where = "drives[" + std::to_string(i) + "].";
            if (!jd.is_object()) {
                error = "\"drives[" + std::to_string(i) + "]\" must be an object";
                return false;
            }
            DriveProfile d;
            // A drive without a letter member defaults to C, so two such drives trigger the
            // duplicate-letter error.
            std::string letter = "C";
            if (!Field(jd, "letter", letter, where, error) || !Field(jd, "type", d.type, where, error) ||
                !Field(jd, "device", d.device, where, error) || !Field(jd, "bus", d.bus, where, error) ||
                !Field(jd, "label", d.label, where, error) ||
                !Field(jd, "totalBytes", d.totalBytes, where, error) ||
                !Field(jd, "freeBytes", d.freeBytes, where, error))
                return false;
            // Exactly one character is accepted and uppercased. "d" becomes 'D', while "CD" or ""
            // become 0 and fail the A-Z check.
            char l = letter.size() == 1
                         ? static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])))
                         : 0;
            if (l < 'A' || l > 'Z') {
                error = where + "\"letter\" must be one drive letter A-Z (found \"" + letter + "\")";
                return false;
            }
            // Letters are compared after uppercasing, so "c" and "C" on two drives count as the
            // same letter.
            for (const auto& other : p.drives)
                if (other.letter == l) {
                    error = where + "\"letter\" " + std::string(1, l) + ": is given twice";
                    return false;
                }
            if (d.type != "fixed" && d.type != "removable" && d.type != "cdrom" && d.type != "network") {
                error =
                    where + "\"type\" must be fixed, removable, cdrom or network (found \"" + d.type + "\")";
                return false;
            }
            // The normalized uppercase letter is stored, not the text as given.
            d.letter = l;
            p.drives.push_back(d);
        }
    }
    out = std::move(p);
    return true;
}

namespace sim {

// Sets only the version members and productName, leaving productId and every other member
// untouched.
void ApplyOsVersion(MachineProfile& p, uint32_t major, uint32_t minor, uint32_t build, bool is64) {
    p.major = major;
    p.minor = minor;
    p.build = build;
    p.is64 = is64;
    // The version is packed into one number. For example, 6.1 gives 61 and selects the Windows 7
    // name, and any value not listed, such as 100, takes the final branch.
    uint32_t v = major * 10 + minor;
    if (v == 51)
        p.productName = "Microsoft Windows XP";
    else if (v == 52)
        p.productName =
            is64 ? "Microsoft Windows XP Professional x64 Edition" : "Microsoft Windows Server 2003";
    else if (v == 60)
        p.productName = "Windows Vista (TM) Business";
    else if (v == 61)
        p.productName = "Windows 7 Professional";
    else if (v == 62)
        p.productName = "Windows 8 Pro";
    else if (v == 63)
        p.productName = "Windows 8.1 Pro";
    else
        p.productName = "Windows 10 Pro"; // Windows 11 keeps this ProductName too
}

// A non-empty environment variable wins. Otherwise the directory of the running executable is
// found through the Linux /proc/self/exe link.
std::string NativeProgramDir() {
    if (const char* dir = std::getenv("VANDREL_PROGRAM_DIR"); dir && *dir)
        return dir;
    char buf[PATH_MAX];
    // readlink does not NUL-terminate, so one byte is reserved and the returned length n builds
    // the string. A failure or an empty result falls back to ".".
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string exe(buf, static_cast<size_t>(n));
    // Keeps the part before the last slash. "/opt/app/bin/tool" gives "/opt/app/bin", and an
    // executable at "/tool" gives slash 0 and returns "/".
    auto slash = exe.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : exe.substr(0, slash);
}

std::string ProgramFolder(const MachineProfile& p) {
    // The folder depends only on is64: 64-bit profiles get the (x86) folder, and 32-bit ones get
    // the plain Program Files folder.
    return p.is64 ? "C:\\Program Files (x86)\\Vandrel" : "C:\\Program Files\\Vandrel";
}

// Lowercases the letter, so 'C' gives "drive_c".
std::string DriveFolderName(char letter) {
    return std::string("drive_") + static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
}

namespace {

// Chainable registry writer. rc is sticky: after the first non-OK result, every later Key and Val
// call does nothing. key holds the key from the latest Key call, and every following value is
// written into it until Key is called again.
struct Seed {
    SqliteDb& db;
    int rc = SQLITE_OK;
    int64_t key = 0;

    // Moves the current key to path. A call with no values after it still runs RegCreateKeyPath
    // for that path.
    Seed& Key(const std::string& path) {
        if (rc == SQLITE_OK)
            rc = RegCreateKeyPath(db, path, key);
        return *this;
    }
    // Writes into whichever key the last successful Key call left in key. The order of calls
    // therefore decides where each value lands.
    Seed& Val(const std::string& name, const RegValue& v) {
        if (rc == SQLITE_OK)
            rc = RegPutValue(db, key, name, v.type, v.data);
        return *this;
    }
    Seed& Sz(const std::string& name, const std::string& s) { return Val(name, RegValue::Sz(s)); }
    Seed& Expand(const std::string& name, const std::string& s) { return Val(name, RegValue::ExpandSz(s)); }
    Seed& Dword(const std::string& name, uint32_t d) { return Val(name, RegValue::Dword(d)); }
};

// Fills digits from the right and keeps only the low width nibbles. Hex(0x1F, 4) gives "001F", and
// Hex(0x123, 2) gives "23".
std::string Hex(uint32_t v, int width) {
    static const char* digits = "0123456789ABCDEF";
    std::string s(static_cast<size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, v >>= 4)
        s[static_cast<size_t>(i)] = digits[v & 0xF];
    return s;
}

struct ServiceSeed {
    const char* name;
    const char* displayName;
    uint32_t type, start;
    const char* imagePath;
    std::vector<std::string> dependencies;
    // Compared against the profile's major * 10 + minor. A 6.1 profile (61) therefore skips the
    // entries marked 62 and 100.
    uint32_t minVersion; // major * 10 + minor of the first Windows that has it
};

// The services the driver installation relies on, as a stock Windows has them, and a few that Windows
// ships disabled.
const std::vector<ServiceSeed>& StockServices() {
    // The function-local static is built once on first call and shared by every later SeedRegistry
    // call.
    static const std::vector<ServiceSeed> services = {
        {"RpcSs",
         "Remote Procedure Call (RPC)",
         0x20,
         2,
         "%SystemRoot%\\system32\\svchost.exe -k rpcss",
         {"RpcEptMapper", "DcomLaunch"},
         51},
        {"RpcEptMapper",
         "RPC Endpoint Mapper",
         0x20,
         2,
         "%SystemRoot%\\system32\\svchost.exe -k RPCSS",
         {},
         60},
        {"DcomLaunch",
         "DCOM Server Process Launcher",
         0x20,
         2,
         "%SystemRoot%\\system32\\svchost.exe -k DcomLaunch -p",
         {},
         51},
        {"PlugPlay",
         "Plug and Play",
         0x20,
         3,
         "%SystemRoot%\\system32\\svchost.exe -k DcomLaunch -p",
         {},
         51},
        {"wuauserv",
         "Windows Update",
         0x20,
         3,
         "%systemroot%\\system32\\svchost.exe -k netsvcs -p",
         {"rpcss"},
         51},
        {"BFE",
         "Base Filtering Engine",
         0x20,
         2,
         "%systemroot%\\system32\\svchost.exe -k LocalServiceNoNetworkFirewall -p",
         {"RpcSs"},
         60},
        {"SharedAccess",
         "Internet Connection Sharing (ICS)",
         0x20,
         3,
         "%SystemRoot%\\system32\\svchost.exe -k netsvcs -p",
         {},
         51},
        {"TrustedInstaller",
         "Windows Modules Installer",
         0x10,
         3,
         "%SystemRoot%\\servicing\\TrustedInstaller.exe",
         {},
         60},
        {"SystemEventsBroker",
         "System Events Broker",
         0x20,
         2,
         "%SystemRoot%\\system32\\svchost.exe -k DcomLaunch -p",
         {"RpcEptMapper", "RpcSs"},
         62},
        {"Wcmsvc",
         "Windows Connection Manager",
         0x20,
         2,
         "%SystemRoot%\\system32\\svchost.exe -k LocalServiceNetworkRestricted -p",
         {"RpcSs", "NSI"},
         62},
        {"NSI",
         "Network Store Interface Service",
         0x20,
         2,
         "%systemroot%\\system32\\svchost.exe -k LocalService -p",
         {"rpcss"},
         60},
        {"DeviceInstall",
         "Device Install Service",
         0x20,
         3,
         "%SystemRoot%\\system32\\svchost.exe -k DcomLaunch -p",
         {},
         62},
        {"RemoteRegistry",
         "Remote Registry",
         0x20,
         4,
         "%SystemRoot%\\system32\\svchost.exe -k localService -p",
         {"RPCSS"},
         51},
        {"NetTcpPortSharing",
         "Net.Tcp Port Sharing Service",
         0x10,
         4,
         "%SystemRoot%\\Microsoft.NET\\Framework64\\v4.0.30319\\SMSvcHost.exe",
         {},
         60},
        {"tzautoupdate",
         "Auto Time Zone Updater",
         0x20,
         4,
         "%SystemRoot%\\system32\\svchost.exe -k LocalService -p",
         {},
         100},
    };
    // The list is returned by reference. The order of the entries is the order in which
    // SeedRegistry writes the service keys.
    return services;
}

} // namespace

// Returns the first failing SQLite result code from any write, or SQLITE_OK when all succeed. Any
// writes made before a failure stay in db.
int SeedRegistry(SqliteDb& db, const MachineProfile& p) {
    Seed s{db};
    // Chosen by name alone, so a JSON profile named "minimal" also gets the reduced key set.
    bool full = p.name != "minimal";
    // Major 5 counts as the older layout: Documents and Settings paths and the older shell-folder
    // names. Major 6 and up use the Users layout.
    bool xp = p.major < 6;
    bool win10 = p.major >= 10;
    // For example, userName "User" on major 10 gives C:\Users\User.
    const std::string profileDir = (xp ? "C:\\Documents and Settings\\" : "C:\\Users\\") + p.userName;
    const std::string hku = "HKU\\" + p.userSid;
    // For example, major 6 and minor 1 give "6.1". This string is used as CurrentVersion except on
    // major 10 and up.
    const std::string cv = std::to_string(p.major) + "." + std::to_string(p.minor);

    s.Key("HKLM\\SOFTWARE\\Classes").Key("HKLM\\SYSTEM\\CurrentControlSet\\Enum");
    s.Key("HKLM\\SYSTEM\\CurrentControlSet\\Services");
    s.Key("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class");
    // The per-user hive is addressed under HKU by userSid, so userSid must be set for these keys
    // to land under the user's hive.
    s.Key("HKU\\.DEFAULT").Key(hku + "\\Software\\Classes");

    // The version keys, in both views of a 64-bit machine (32-bit programs read the Wow6432Node copy).
    std::vector<std::string> software = {"HKLM\\SOFTWARE"};
    // A 32-bit profile gets only one pass of the loop below.
    if (p.is64)
        software.push_back("HKLM\\SOFTWARE\\Wow6432Node");
    for (const auto& sw : software) {
        // CurrentVersion is written as "6.3" on major 10 and up, and as "major.minor" otherwise.
        s.Key(sw + "\\Microsoft\\Windows NT\\CurrentVersion")
            .Sz("ProductName", p.productName)
            .Sz("ProductId", p.productId)
            .Sz("CurrentVersion", win10 ? "6.3" : cv)
            .Sz("CurrentBuild", std::to_string(p.build))
            .Sz("CurrentBuildNumber", std::to_string(p.build))
            .Sz("CurrentType", "Multiprocessor Free")
            .Sz("EditionID", p.major == 5 ? "" : "Professional")
            .Dword("InstallDate", 1672574400) // 2023-01-01 12:00 UTC
            .Sz("RegisteredOwner", p.userName)
            .Sz("RegisteredOrganization", "")
            .Sz("SystemRoot", "C:\\Windows")
            .Sz("PathName", "C:\\Windows");
        // These values go into the same CurrentVersion key, because key still points at it.
        // Example: build 19045 gives ReleaseId 2009, UBR 3803 and DisplayVersion 22H2, while build
        // 17763 gives 1809, UBR 1879 and no DisplayVersion.
        if (win10) {
            s.Dword("CurrentMajorVersionNumber", p.major)
                .Dword("CurrentMinorVersionNumber", p.minor)
                .Sz("ReleaseId", p.build >= 19042   ? "2009"
                                 : p.build >= 18363 ? "1909"
                                                    : "1809")
                .Dword("UBR", p.build >= 19045 ? 3803 : 1879);
            if (p.build >= 19042) // DisplayVersion came with 20H2
                s.Sz("DisplayVersion", p.build >= 19045 ? "22H2" : "20H2");
        }
        // CSDVersion is written only for these three exact builds, again into the CurrentVersion
        // key.
        if ((p.build == 7601) || (p.build == 2600) || (p.build == 3790))
            s.Sz("CSDVersion", p.build == 7601   ? "Service Pack 1"
                               : p.build == 2600 ? "Service Pack 3"
                                                 : "Service Pack 2");
        // On a 64-bit profile, the Wow6432Node pass gets the (x86) folder as ProgramFilesDir, and
        // the native pass gets the plain one.
        bool wow = sw.ends_with("Wow6432Node");
        std::string pf = p.is64 && wow ? "C:\\Program Files (x86)" : "C:\\Program Files";
        s.Key(sw + "\\Microsoft\\Windows\\CurrentVersion")
            .Sz("ProgramFilesDir", pf)
            .Sz("CommonFilesDir", pf + "\\Common Files")
            .Expand("ProgramFilesPath", "%ProgramFiles%")
            .Expand("DevicePath", "%SystemRoot%\\inf");
        // These four values are written into both views on 64-bit profiles, because they follow
        // the same Key call in each pass.
        if (p.is64)
            s.Sz("ProgramFilesDir (x86)", "C:\\Program Files (x86)")
                .Sz("CommonFilesDir (x86)", "C:\\Program Files (x86)\\Common Files")
                .Sz("ProgramW6432Dir", "C:\\Program Files")
                .Sz("CommonW6432Dir", "C:\\Program Files\\Common Files");
        // This only makes sure an empty Run key exists in each view.
        s.Key(sw + "\\Microsoft\\Windows\\CurrentVersion\\Run");
    }

    // The same name is written under both keys, so the stored and active names always match.
    s.Key("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName")
        .Sz("ComputerName", p.computerName);
    s.Key("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName")
        .Sz("ComputerName", p.computerName);

    // Shell folders of the user and of all users.
    const std::string appData = xp ? profileDir + "\\Application Data" : profileDir + "\\AppData\\Roaming";
    const std::string localAppData =
        xp ? profileDir + "\\Local Settings\\Application Data" : profileDir + "\\AppData\\Local";
    const std::string documents = xp ? profileDir + "\\My Documents" : profileDir + "\\Documents";
    const std::string commonAppData =
        xp ? "C:\\Documents and Settings\\All Users\\Application Data" : "C:\\ProgramData";
    const std::string startMenu =
        xp ? profileDir + "\\Start Menu" : appData + "\\Microsoft\\Windows\\Start Menu";
    // The shared folders do not depend on userName. Only the per-user paths use profileDir.
    const std::string commonStartMenu = xp ? std::string("C:\\Documents and Settings\\All Users\\Start Menu")
                                           : std::string("C:\\ProgramData\\Microsoft\\Windows\\Start Menu");
    const std::string internetCache = xp ? profileDir + "\\Local Settings\\Temporary Internet Files"
                                         : localAppData + "\\Microsoft\\Windows\\INetCache";
    s.Key(hku + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders")
        .Sz("AppData", appData)
        .Sz("Local AppData", localAppData)
        .Sz("Personal", documents)
        .Sz("Desktop", profileDir + "\\Desktop")
        .Sz("Startup", startMenu + "\\Programs\\Startup")
        .Sz("Cache", internetCache);
    // The unexpanded variants use %USERPROFILE%, while Shell Folders above holds the expanded
    // paths built from profileDir.
    s.Key(hku + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders")
        .Expand("AppData", xp ? "%USERPROFILE%\\Application Data" : "%USERPROFILE%\\AppData\\Roaming")
        .Expand("Local AppData",
                xp ? "%USERPROFILE%\\Local Settings\\Application Data" : "%USERPROFILE%\\AppData\\Local")
        .Expand("Personal", xp ? "%USERPROFILE%\\My Documents" : "%USERPROFILE%\\Documents")
        .Expand("Desktop", "%USERPROFILE%\\Desktop");
    s.Key("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders")
        .Sz("Common AppData", commonAppData)
        .Sz("Common Startup", commonStartMenu + "\\Programs\\Startup");
    const std::string temp =
        xp ? "%USERPROFILE%\\Local Settings\\Temp" : "%USERPROFILE%\\AppData\\Local\\Temp";
    s.Key(hku + "\\Environment").Expand("TEMP", temp).Expand("TMP", temp);
    s.Key(hku + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    // The entry is keyed by userSid, and ProfileImagePath points at the same profileDir used for
    // the shell folders.
    s.Key("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + p.userSid)
        .Expand("ProfileImagePath", profileDir);

    // This block runs even for the minimal profile when virtualMachine is set. The full block
    // below then skips its own BIOS values, so these are the ones that stay.
    if (p.virtualMachine) {
        // What a QEMU/KVM guest's firmware reports, whatever hardware the profile names elsewhere.
        s.Key("HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS")
            .Sz("BIOSVendor", "SeaBIOS")
            .Sz("BIOSVersion", "rel-1.16.2-0-gea1b7a073390-prebuilt.qemu.org")
            .Sz("BIOSReleaseDate", "04/01/2014")
            .Sz("SystemManufacturer", "QEMU")
            .Sz("SystemProductName", "Standard PC (Q35 + ICH9, 2009)")
            .Sz("SystemFamily", "")
            .Sz("BaseBoardManufacturer", "QEMU")
            .Sz("BaseBoardProduct", "Standard PC (Q35 + ICH9, 2009)");
    }
    // Everything in this block is skipped for the minimal profile.
    if (full) {
        if (!p.virtualMachine)
            s.Key("HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS")
                .Sz("BIOSVendor", p.systemManufacturer)
                .Sz("BIOSVersion", "N32ET86W (1.62 )")
                .Sz("BIOSReleaseDate", "05/12/2023")
                .Sz("SystemManufacturer", p.systemManufacturer)
                .Sz("SystemProductName", p.systemProductName)
                .Sz("SystemFamily", "ThinkPad X1 Carbon Gen 9")
                .Sz("BaseBoardManufacturer", p.baseBoardManufacturer)
                .Sz("BaseBoardProduct", p.baseBoardProduct);
        s.Key("HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0")
            .Sz("ProcessorNameString", "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz")
            .Sz("Identifier", "Intel64 Family 6 Model 140 Stepping 1")
            .Sz("VendorIdentifier", "GenuineIntel")
            .Dword("~MHz", 2803);
        s.Key("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment")
            .Sz("OS", "Windows_NT")
            .Sz("PROCESSOR_ARCHITECTURE", p.is64 ? "AMD64" : "x86")
            .Sz("NUMBER_OF_PROCESSORS", "8")
            .Expand("windir", "%SystemRoot%")
            .Expand("TEMP", "%SystemRoot%\\TEMP")
            .Expand("TMP", "%SystemRoot%\\TEMP")
            .Expand("Path", "%SystemRoot%\\system32;%SystemRoot%;%SystemRoot%\\System32\\Wbem");
        // Hex with width 4 keeps the low 16 bits, so only systemUiLanguage values up to 0xFFFF
        // survive unchanged.
        s.Key("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Nls\\Language")
            .Sz("Default", Hex(p.systemUiLanguage, 4))
            .Sz("InstallLanguage", Hex(p.systemUiLanguage, 4));
        s.Key("HKLM\\SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation")
            .Dword("Bias", static_cast<uint32_t>(p.timeZoneBiasMinutes))
            .Sz("TimeZoneKeyName", p.timeZoneBiasMinutes == -60 ? "W. Europe Standard Time" : "UTC");
        s.Key(hku + "\\Control Panel\\International").Sz("Locale", Hex(p.userUiLanguage, 8));
        s.Key("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
        s.Key("HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall\\Settings");
        s.Key("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore")
            .Dword("RPSessionInterval", 1);
        // The 32-bit Uninstall key is added only on 64-bit profiles, alongside the native one.
        if (p.is64)
            s.Key("HKLM\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
    }
    // This uses the same packing as ServiceSeed::minVersion. For example, 10.0 gives 100, so every
    // listed service is seeded.
    const uint32_t version = p.major * 10 + p.minor;
    for (const ServiceSeed& svc : StockServices()) {
        if (version < svc.minVersion)
            continue;
        s.Key(std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\") + svc.name)
            .Sz("DisplayName", svc.displayName)
            .Dword("Type", svc.type)
            .Dword("Start", svc.start)
            .Dword("ErrorControl", 1)
            .Expand("ImagePath", svc.imagePath)
            .Sz("ObjectName", "LocalSystem");
        // DependOnService goes into the service key just created, because Val writes to the
        // current key.
        if (!svc.dependencies.empty())
            s.Val("DependOnService", RegValue::MultiSz(svc.dependencies));
    }
    // Matches DeviceInstall's minVersion of 62, so Parameters is added only when that service key
    // was seeded.
    if (version >= 62)
        s.Key("HKLM\\SYSTEM\\CurrentControlSet\\Services\\DeviceInstall\\Parameters");
    // SQLITE_OK if every write succeeded. Otherwise it is the code from the first failure, after
    // which nothing more was written.
    return s.rc;
}

} // namespace sim

} // namespace platform
