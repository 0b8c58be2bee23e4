#pragma once
// The server's catalog: one folder holding catalog.db (SQLite) and the files the server hands out.
//
//   catalog.db                    packages, device keys per OS key, client databases, reports, pings
//   packages/{HASH}.7z            driver packages; HASH = upper-case SHA-1 of the archive itself, which is
//                                 what the client checks a new-system download against
//   databases/{OS}/Drivers.7z     the client database "Drivers_new.db" of one generation OS key
//   redis/VS{V}x64.exe, x86.exe   run-time installers
//   reports/{id}/                 stored installation reports (record + attached file)
//   uploads/                      uploaded log archives
//
// Device keys follow the client: scheme "1" per hardware ID, scheme "0" for a known device's whole ID
// lists; the date "2100-01-01" marks a device to leave alone. Nothing here throws.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace server {

class Db;

inline constexpr std::string_view kIgnoreDate = "2100-01-01";
inline constexpr std::string_view kClientDbName = "Drivers_new.db";
// Fewer rows make the client throw a database away.
inline constexpr int64_t kMinClientRows = 20000;

// The twelve generation OS keys a client asks for ("10_64" ... "5_64", "10_32" ... "5_32").
const std::vector<std::string>& GenerationOsKeys();
// The current UTC time in strftime's format (stored reports, access log, build stamps).
std::string UtcNow(const char* format = "%Y-%m-%d %H:%M:%S");
// A generation key, or a Windows 10 release key ("103_64") mapped to its generation; "" otherwise.
std::string GenerationKey(std::string_view osKey);
// scheme + upper-case SHA-1 of the upper-cased text.
std::string DeviceKey(char scheme, std::string_view text);
// Scheme "0": the device's hardware ID list followed directly by its compatible ID list (each a
// comma-joined list as the inventory writes it).
std::string KnownDeviceKey(std::string_view hardwareIds, std::string_view compatibleIds);
// "1" or "0" followed by 40 upper-case hexadecimal digits.
bool IsDeviceKey(std::string_view key);

struct PackageInfo {
    int64_t driverId = 0;
    std::string hash, file; // file: relative to the catalog folder
    int64_t size = 0;
    std::string md5, installer, kind, vendor, version, date, description;
    bool condition = false;
    std::string source;
};

struct FileInfo {
    std::string name, file; // name: OS key or installer name; file relative to the catalog folder
    int64_t size = 0;
    std::string md5, date;
    int64_t rows = 0;
};

struct BuildOptions {
    std::string packagesDir;      // one folder or archive (.7z/.zip) per package, plus ignore.txt and redis/
    std::string outDir;           // must not exist or be empty
    std::string knownDevicesFile; // INI: sections with HardwareIDregular / HardwareIDcompat (optional)
    std::string buildDate;        // "yyyy-mm-dd"; empty: today (UTC)
    std::function<void(const std::string&)> progress; // one line per step (optional)
};

struct BuildSummary {
    size_t packages = 0, hardwareIds = 0, knownDevices = 0, ignoreMarks = 0;
    std::map<std::string, int64_t> rowsPerOs;
};

// Reads every package, parses its INF files for every generation OS key, packs it, computes the device
// keys and writes the client databases. The catalog appears complete or not at all.
bool BuildCatalog(const BuildOptions& options, std::string& error, BuildSummary* summary = nullptr);

// A report, ping or upload as stored.
struct StoredReport {
    std::string kind; // "install" or "install_ex"
    std::string record;
    std::map<std::string, std::string> fields;
    std::string attachmentName, attachment, peer;
};

// What installations reported about one driver.
struct DriverReportSummary {
    int64_t driverId = 0;
    std::string description; // the catalog's package, "" when the catalog has no such driver
    int64_t attempts = 0, successes = 0;
    std::map<std::string, int64_t> failures; // error name ("" when the record had none) -> count
    std::string lastSeen;                    // UTC "yyyy-mm-dd hh:mm:ss" of the newest report
};

// An opened catalog, shared by the server's threads: reads use a pool of read-only connections;
// writes go through one connection under a lock.
class Catalog {
public:
    Catalog();
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    bool Open(const std::string& dir, std::string& error);
    const std::string& Dir() const { return dir_; }
    std::string HostPath(const std::string& relative) const { return dir_ + "/" + relative; }

    // The [Driver] lines of the query answer (without section header), CR LF separated.
    // osKey must be a generation key.
    std::string DriverAnswer(const std::string& deviceKey, const std::string& osKey);

    const PackageInfo* PackageById(int64_t driverId) const;
    const PackageInfo* PackageByHash(const std::string& upperHash) const;
    const FileInfo* Database(const std::string& osKey) const;
    const FileInfo* Redis(const std::string& name) const;
    const std::vector<PackageInfo>& Packages() const { return packages_; }
    const std::map<std::string, FileInfo>& Databases() const { return databases_; }
    std::string Setting(const std::string& name) const;

    // Stores a decoded report and its attachment; the id, or 0 on failure (nothing kept).
    int64_t AddReport(const StoredReport& report, std::string& error);
    bool AddPing(const std::string& p, const std::string& b, const std::string& c, const std::string& peer);
    int64_t AddUpload(const std::string& engine, const std::string& name, const std::string& content,
                      const std::string& peer, std::string& error);
    int64_t CountRows(const std::string& table);
    // The stored installation reports per driver, by driver id; false with a message.
    bool ReportsByDriver(std::vector<DriverReportSummary>& out, std::string& error);

private:
    std::unique_ptr<Db> Borrow();
    void Return(std::unique_ptr<Db> db);
    bool WriterReady(std::string& error);

    std::string dir_;
    std::vector<PackageInfo> packages_;
    std::map<int64_t, size_t> byId_;
    std::map<std::string, size_t> byHash_;
    std::map<std::string, FileInfo> databases_, redis_;
    std::map<std::string, std::string> settings_;
    std::mutex poolLock_;
    std::vector<std::unique_ptr<Db>> pool_;
    std::mutex writeLock_;
    std::unique_ptr<Db> writer_;
};

// The text of `vandrel-server catalog info`; false when the folder is not a catalog.
bool CatalogInfo(const std::string& dir, std::string& text, std::string& error);

} // namespace server
