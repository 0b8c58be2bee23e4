// catalog build: packages in, catalog folder out.

#include "server/Catalog.h"
#include "server/CatalogSigner.h"
#include "server/Pack.h"
#include "server/Sqlite.h"

#include "base/DateTime.h"
#include "base/Hash.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "driverinfo/Catalog.h"
#include "driverinfo/InfParser.h"
#include "driverinfo/Vendors.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace server {

namespace {

// The number of generation OS keys. Every per-OS array is indexed by a key's position in
// GenerationOsKeys().
constexpr size_t kOsCount = 12;

// One offer of a package for a hardware ID on one OS key (deduplicated: many OS keys share one).
struct Offer {
    int64_t driverId = 0;
    std::string date, version, description, installer; // date "yyyy-mm-dd"
};

struct HidOffers {
    // best[i] indexes offers_ for the i-th generation OS key. -1 means no package offers this ID
    // there.
    std::array<int32_t, kOsCount> best;
    HidOffers() { best.fill(-1); }
};

// "mm-dd-yyyy" -> "yyyy-mm-dd"; "" when malformed or day 0.
std::string IsoDate(const std::string& mdy) {
    // Example: "07-15-2019" becomes "2019-07-15". Invalid days and years before 1980 give "". The
    // zero-padded form makes plain string comparison chronological, which Better and the
    // newest-row search rely on.
    int m = 0, d = 0, y = 0;
    if (std::sscanf(mdy.c_str(), "%d-%d-%d", &m, &d, &y) != 3 || !base::IsValidDate(y, m, d) || y < 1980)
        return {};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

bool IsIsoDate(const std::string& s) {
    int y = 0, m = 0, d = 0;
    // The text must be exactly 10 characters and a real calendar day, so "2021-02-30" fails.
    return s.size() == 10 && std::sscanf(s.c_str(), "%4d-%2d-%2d", &y, &m, &d) == 3 &&
           base::IsValidDate(y, m, d);
}

int CompareVersions(const std::string& a, const std::string& b) {
    // Each dot-separated part is compared as a number, and missing parts count as 0. So "1.2"
    // equals "1.2.0", and "1.10" is greater than "1.9". A non-numeric part counts by its leading
    // digits, or as 0.
    std::vector<std::string> x = base::Split(a, '.'), y = base::Split(b, '.');
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        long long u = i < x.size() ? std::atoll(x[i].c_str()) : 0,
                  v = i < y.size() ? std::atoll(y[i].c_str()) : 0;
        if (u != v)
            return u < v ? -1 : 1;
    }
    return 0;
}

// True when offer a is the better driver: newer date, then higher version, then the older package.
bool Better(const Offer& a, const Offer& b) {
    // ISO dates compare correctly as strings. With equal dates and versions, the lower driver id
    // wins, which is the package read earlier.
    if (a.date != b.date)
        return a.date > b.date;
    int c = CompareVersions(a.version, b.version);
    if (c != 0)
        return c > 0;
    return a.driverId < b.driverId;
}

std::string WindowsRelative(const std::string& generic) {
    // Example: "sub/setup.inf" becomes "\sub\setup.inf", the form stored as the installer path.
    return "\\" + base::ReplaceAll(generic, "/", "\\");
}

bool LoadIni(const std::string& path, base::IniFile& ini,
             base::TextEncoding encoding = base::TextEncoding::Auto) {
    std::string bytes;
    return ReadWholeFile(path, bytes) && ini.LoadFromBytes(bytes, encoding);
}

class Builder {
public:
    Builder(const BuildOptions& o, std::string& error) : o_(o), error_(error) {}

    bool Run(BuildSummary& summary);

private:
    void Note(const std::string& line) {
        if (o_.progress)
            o_.progress(line);
    }
    bool Fail(const std::string& message) {
        // Run calls WriteClientDb on two threads, and each may fail. Fail returns false, so
        // callers can write return Fail(...).
        std::lock_guard lock(failLock_); // the client databases are written by two threads
        error_ = message;
        return false;
    }
    bool CollectSources(std::vector<std::pair<std::string, std::string>>& sources);
    bool AddPackage(const std::string& name, const std::string& folder);
    void AddOffer(const std::string& hid, size_t os, Offer offer);
    bool ReadIgnores();
    bool ReadKnownDevices();
    bool WriteCatalogDb();
    bool WriteClientDb(size_t os, FileInfo& info);
    bool CopyRedis();
    bool AddCatalogs(const std::string& package, std::vector<PackEntry>& files,
                     const std::map<std::string, std::set<std::string>>& catalogs);

    const BuildOptions& o_;
    std::mutex failLock_;
    std::string& error_;
    std::string tmp_, date_;
    std::vector<PackageInfo> packages_;
    std::unordered_set<std::string> packageHashes_;
    // Offers are stored once and referred to by index from hids_ and keys_. An offer that loses
    // its slot is not removed.
    std::vector<Offer> offers_;
    std::unordered_map<std::string, HidOffers> hids_; // upper-case hardware ID -> best offer per OS
    std::unordered_set<std::string> ignores_;
    // Final keys: key -> per OS an offer index, -2 for an ignore mark, -1 for none.
    std::map<std::string, std::array<int32_t, kOsCount>> keys_;
    std::vector<FileInfo> databases_, redis_;
    size_t knownDevices_ = 0, ignoreMarks_ = 0;
    std::unique_ptr<CatalogSigner> signer_; // made with the first catalog a package lacks
    size_t catalogs_ = 0;
};

bool Builder::CollectSources(std::vector<std::pair<std::string, std::string>>& sources) {
    std::error_code ec;
    std::vector<fs::path> entries;
    // The directory entries are sorted by name. That fixes the order in which packages get their
    // driver ids, and so which one wins a tie in Better.
    for (fs::directory_iterator it(o_.packagesDir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec)
        return Fail(o_.packagesDir + ": " + ec.message());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& p : entries) {
        std::string name = p.filename().string();
        // Every folder except "redis" is a package. Other plain files, such as ignore.txt, are
        // passed over.
        if (fs::is_directory(p, ec)) {
            if (!base::EqualsNoCase(name, "redis"))
                sources.emplace_back(name, p.string());
        } else if (base::EndsWithNoCase(name, ".7z") || base::EndsWithNoCase(name, ".zip")) {
            std::string dest = tmp_ + "/src/" + name;
            std::string err;
            // An archive that fails to extract is reported and skipped; it does not stop the
            // build.
            if (!ExtractArchive(p.string(), dest, err)) {
                Note("skipped " + name + ": " + err);
                continue;
            }
            sources.emplace_back(name, dest);
        }
    }
    return true;
}

void Builder::AddOffer(const std::string& hid, size_t os, Offer offer) {
    HidOffers& h = hids_[hid];
    int32_t& slot = h.best[os];
    // An existing slot is replaced only by a strictly better offer. On a full tie, the earlier
    // package keeps the slot.
    if (slot >= 0 && !Better(offer, offers_[static_cast<size_t>(slot)]))
        return;
    // Reuse the previous offer of the same package (the other OS keys of the same row) when identical.
    if (!offers_.empty()) {
        const Offer& last = offers_.back();
        if (last.driverId == offer.driverId && last.date == offer.date && last.version == offer.version &&
            last.description == offer.description && last.installer == offer.installer) {
            slot = static_cast<int32_t>(offers_.size() - 1);
            return;
        }
    }
    offers_.push_back(std::move(offer));
    slot = static_cast<int32_t>(offers_.size() - 1);
}

bool Builder::AddPackage(const std::string& name, const std::string& folder) {
    base::IniFile meta;
    std::string metaPath = folder + "/package.ini";
    bool hasMeta = fs::exists(metaPath) && LoadIni(metaPath, meta);
    std::vector<PackEntry> files = ListFolder(folder);
    // package.ini is dropped from the file list, so it never goes into the packed archive.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const PackEntry& e) { return base::EqualsNoCase(e.name, "package.ini"); }),
                files.end());
    if (files.empty()) {
        Note("skipped " + name + ": no files");
        // Skipped packages return true: only failures to read, pack or write stop the build.
        return true;
    }
    struct Row {
        driverinfo::TDriver d;
        std::string inf;
    };
    std::vector<Row> rows;
    // Catalog entry name -> the OS keys its INF offers drivers for.
    std::map<std::string, std::set<std::string>> catalogs;
    for (const PackEntry& f : files) {
        if (!base::EndsWithNoCase(f.name, ".inf"))
            continue;
        base::IniFile inf;
        if (!LoadIni(f.source, inf, driverinfo::kInfEncoding)) {
            Note("skipped unreadable " + name + "/" + f.name);
            continue;
        }
        std::vector<driverinfo::TDriver> parsed;
        if (!driverinfo::ParseInfFile(inf, f.name, driverinfo::DefaultOsKeys(), parsed))
            continue;
        // The INF's folder inside the package is kept as a prefix, so "x.cat" named by "sub/a.inf"
        // means the entry "sub/x.cat".
        const std::string dir =
            f.name.find('/') == std::string::npos ? "" : f.name.substr(0, f.name.rfind('/') + 1);
        // Every Version key beginning with CatalogFile counts, decorated ones included. Catalog
        // names containing a path separator are ignored. Each catalog collects the OS keys of all
        // drivers its INF offers.
        for (const std::string& key : inf.ReadSection("Version")) {
            const std::string cat = base::Trim(inf.ReadString("Version", key, ""));
            if (!base::StartsWithNoCase(key, "CatalogFile") || cat.empty() ||
                cat.find_first_of("/\\") != std::string::npos)
                continue;
            auto& keys = catalogs[dir + cat];
            for (const auto& d : parsed)
                keys.insert(d.OS);
        }
        for (auto& d : parsed)
            rows.push_back({std::move(d), f.name});
    }
    if (rows.empty()) {
        Note("skipped " + name + ": no INF offers a hardware ID");
        return true;
    }

    PackageInfo p;
    // Ids count the accepted packages from 1. A package skipped further down is never pushed, so
    // the next package reuses its id.
    p.driverId = static_cast<int64_t>(packages_.size()) + 1;
    p.source = name;
    // The package's own date and version: its newest row, unless package.ini says otherwise.
    const Row* newest = &rows.front();
    // Rows with malformed dates compare as "" and never win. On equal dates, the first row is
    // kept.
    for (const Row& r : rows)
        if (IsoDate(r.d.Date) > IsoDate(newest->d.Date))
            newest = &r;
    p.date = IsoDate(newest->d.Date);
    p.version = newest->d.Version;
    std::string provider = newest->d.Provider;
    p.vendor = driverinfo::CanonicalVendorName(provider);
    if (p.vendor.empty())
        p.vendor = provider;
    p.description = newest->d.Description;
    p.installer = WindowsRelative(newest->inf);
    if (hasMeta) {
        p.vendor = meta.ReadString("Package", "Vendor", p.vendor);
        p.description = meta.ReadString("Package", "Description", p.description);
        // Installer defaults to "" here, not to the INF path. Such a package gets the kind "inf",
        // each offer uses its own row's INF, and the package's installer is filled in at the end.
        p.installer = meta.ReadString("Package", "Installer", "");
        p.condition = meta.ReadBool("Package", "Condition", false);
        std::string d = meta.ReadString("Package", "Date", "");
        if (IsIsoDate(d))
            p.date = d;
        p.version = meta.ReadString("Package", "Version", p.version);
    }
    if (p.date.empty())
        return Note("skipped " + name + ": no driver date"), true;
    // Example: "\setup.exe" or "\run.cmd" gives "exe", "\pkg.msi" gives "msi", and an empty
    // installer or an INF path gives "inf".
    p.kind = p.installer.empty() || base::EndsWithNoCase(p.installer, ".inf") ? "inf"
             : base::EndsWithNoCase(p.installer, ".msi")                      ? "msi"
                                                                              : "exe";

    // Missing catalogs are made before packing so that they go into the archive.
    if (!AddCatalogs(name, files, catalogs))
        return false;
    // The archive is packed under a fixed name first, because its final name is the SHA-1 of its
    // own bytes. The next package overwrites a pending file that was left behind.
    std::string packed = tmp_ + "/packages/pending.7z";
    if (!Pack7z(files, packed, 5, error_))
        return false;
    FileDigest dg;
    if (!DigestFile(packed, dg))
        return Fail(packed + ": cannot read");
    // Two sources whose archives hash the same are one package. The later one is dropped without
    // consuming an id.
    if (!packageHashes_.insert(dg.sha1).second) {
        Note("skipped " + name + ": same content as an earlier package");
        return true;
    }
    p.hash = dg.sha1;
    p.size = dg.size;
    p.md5 = dg.md5;
    p.file = "packages/" + p.hash + ".7z";
    std::error_code ec;
    fs::rename(packed, tmp_ + "/" + p.file, ec);
    if (ec)
        return Fail(p.file + ": " + ec.message());

    const auto& osKeys = GenerationOsKeys();
    for (const Row& r : rows) {
        auto it = std::find(osKeys.begin(), osKeys.end(), r.d.OS);
        // Rows for OS keys outside the generation list, and hardware IDs shorter than 3
        // characters, give no offer.
        if (it == osKeys.end() || r.d.HID.size() < 3)
            continue;
        Offer offer;
        offer.driverId = p.driverId;
        // A package.ini date stands for every row: it is what the vendor publishes.
        offer.date = hasMeta && meta.ValueExists("Package", "Date") ? p.date : IsoDate(r.d.Date);
        if (offer.date.empty())
            continue;
        offer.version = hasMeta && meta.ValueExists("Package", "Version") ? p.version : r.d.Version;
        offer.description = r.d.Description;
        offer.installer = p.installer.empty() ? WindowsRelative(r.inf) : p.installer;
        // The hardware ID is upper-cased so that ReadKnownDevices, which upper-cases its IDs,
        // finds it. The OS index is the key's position in GenerationOsKeys().
        AddOffer(base::AsciiUpper(r.d.HID), static_cast<size_t>(it - osKeys.begin()), std::move(offer));
    }
    if (p.installer.empty())
        p.installer = WindowsRelative(newest->inf);
    packages_.push_back(std::move(p));
    return true;
}

// A catalog the INF names but the package lacks (or holds only as a stand-in) is made and signed here;
// a package's own real catalog stays as it is.
bool Builder::AddCatalogs(const std::string&, std::vector<PackEntry>& files,
                          const std::map<std::string, std::set<std::string>>& catalogs) {
    for (const auto& [catName, osKeys] : catalogs) {
        // A catalog the package already holds is kept only if it decodes. Otherwise a new one is
        // signed and replaces it under the same entry name.
        auto existing = std::find_if(files.begin(), files.end(),
                                     [&](const PackEntry& e) { return base::EqualsNoCase(e.name, catName); });
        if (existing != files.end()) {
            std::string bytes;
            driverinfo::CatalogInfo info;
            if (ReadWholeFile(existing->source, bytes) &&
                driverinfo::DecodeCatalog(bytes, info) == driverinfo::CatDecodeStatus::Ok)
                continue;
        }
        // The signer is made once per build, on the first catalog that is needed, with its state
        // under tmp_/signing.
        if (!signer_) {
            signer_ = std::make_unique<CatalogSigner>();
            if (!signer_->LoadOrCreate(tmp_ + "/signing", error_))
                return false;
        }
        std::vector<CatalogMember> members;
        for (const PackEntry& f : files) {
            // Every non-catalog file becomes a member under its lower-cased base name, without its
            // folder.
            if (base::EndsWithNoCase(f.name, ".cat"))
                continue;
            CatalogMember m;
            m.name = base::AsciiLower(f.name.substr(f.name.rfind('/') + 1));
            if (!ReadWholeFile(f.source, m.content))
                return Fail(f.source + ": cannot read");
            members.push_back(std::move(m));
        }
        std::vector<std::string> osNames;
        for (const std::string& os : GenerationOsKeys())
            if (osKeys.count(os) && !CatalogOsName(os).empty())
                osNames.push_back(CatalogOsName(os));
        // Signed on the catalog's date, but never later than now: clients refuse catalogs from the future.
        std::tm tm{};
        // date_ has already passed IsIsoDate, so all three fields are read. timegm reads the
        // fields as UTC. Example: if date_ is a day in the future, min picks the current time.
        std::sscanf(date_.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday);
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        std::time_t when = std::min(timegm(&tm), std::time(nullptr));
        std::string der;
        if (!signer_->MakeCatalog(members, osNames, when, der, error_))
            return false;
        // Each generated catalog gets its own numbered folder, so two packages' catalogs with the
        // same name cannot overwrite each other.
        const std::string path = tmp_ + "/work/cat/" + std::to_string(++catalogs_) + "/" + catName;
        std::error_code ec;
        fs::create_directories(fs::path(path).parent_path(), ec);
        if (!WriteWholeFile(path, der))
            return Fail(path + ": cannot write");
        // The existing entry keeps its name inside the package but now reads the new file.
        if (existing != files.end())
            existing->source = path;
        else
            files.push_back({path, catName});
    }
    return true;
}

bool Builder::ReadIgnores() {
    std::string path = o_.packagesDir + "/ignore.txt", text;
    // A missing ignore.txt means no ignore marks. A file that exists but cannot be read stops the
    // build.
    if (!fs::exists(path))
        return true;
    if (!ReadWholeFile(path, text))
        return Fail(path + ": cannot read");
    for (const std::string& line : base::SplitLines(text)) {
        std::string id = base::Trim(line);
        // Blank lines and lines starting with '#' or ';' are skipped. The IDs are upper-cased to
        // match hids_.
        if (!id.empty() && id[0] != '#' && id[0] != ';')
            ignores_.insert(base::AsciiUpper(id));
    }
    return true;
}

// Must run after every package has been added, because it reads hids_.
bool Builder::ReadKnownDevices() {
    // Every hardware ID with an offer gets its scheme-"1" key; ignore marks go on every OS key.
    for (const auto& [hid, h] : hids_) {
        auto& k = keys_[DeviceKey('1', hid)];
        for (size_t os = 0; os < kOsCount; ++os)
            k[os] = h.best[os];
    }
    // This loop runs after the offer loop, so an ignored ID that also has an offer ends up with -2
    // on every OS key.
    for (const std::string& id : ignores_) {
        auto& k = keys_[DeviceKey('1', id)];
        k.fill(-2);
        ++ignoreMarks_;
    }
    if (o_.knownDevicesFile.empty())
        return true;
    base::IniFile ini;
    if (!LoadIni(o_.knownDevicesFile, ini))
        return Fail(o_.knownDevicesFile + ": cannot read");
    for (const std::string& section : ini.ReadSections()) {
        if (!ini.ValueExists(section, "HardwareIDregular") && !ini.ValueExists(section, "HardwareIDcompat"))
            continue;
        std::string reg = base::Trim(ini.ReadString(section, "HardwareIDregular", ""));
        std::string compat = base::Trim(ini.ReadString(section, "HardwareIDcompat", ""));
        std::vector<std::string> ids;
        // The regular IDs come before the compatible ones, and that order decides the ranking
        // below. IDs shorter than 3 characters are dropped, as in AddPackage.
        for (const std::string& part : base::Split(reg + "," + compat, ',')) {
            std::string id = base::AsciiUpper(base::Trim(part));
            if (id.size() >= 3)
                ids.push_back(id);
        }
        // Every section with either value counts as a known device, even if no usable ID is left.
        ++knownDevices_;
        std::array<int32_t, kOsCount> best;
        best.fill(-1);
        // A single ignored ID marks the whole device as ignored, on every OS key.
        bool ignored =
            std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return ignores_.count(id); });
        for (size_t os = 0; os < kOsCount; ++os) {
            if (ignored) {
                best[os] = -2;
                continue;
            }
            // As Windows ranks: the first ID in the device's order that any package serves.
            for (const std::string& id : ids) {
                auto it = hids_.find(id);
                if (it != hids_.end() && it->second.best[os] >= 0) {
                    best[os] = it->second.best[os];
                    break;
                }
            }
        }
        if (ignored)
            ++ignoreMarks_;
        // The scheme-"0" key is built from the raw trimmed lists, not from the cleaned IDs. A
        // device with no result on any OS key gets no row.
        if (std::any_of(best.begin(), best.end(), [](int32_t v) { return v != -1; }))
            keys_[KnownDeviceKey(reg, compat)] = best;
    }
    return true;
}

// Runs after the client databases and the run-time installers, because their FileInfo rows go into
// the files table. Everything is inserted in one transaction.
bool Builder::WriteCatalogDb() {
    Db db;
    std::string err;
    if (!db.Open(tmp_ + "/catalog.db", false, err))
        return Fail(err);
    const char* schema = R"(
        PRAGMA journal_mode=WAL;
        CREATE TABLE settings(name TEXT PRIMARY KEY, value TEXT);
        CREATE TABLE packages(driver_id INTEGER PRIMARY KEY, hash TEXT UNIQUE NOT NULL, file TEXT NOT NULL,
            size INTEGER, md5 TEXT, installer TEXT, kind TEXT, vendor TEXT, version TEXT, date TEXT,
            description TEXT, condition INTEGER, source TEXT);
        CREATE TABLE keys(device TEXT NOT NULL, os TEXT NOT NULL, driver_id INTEGER NOT NULL, date TEXT,
            version TEXT, description TEXT, installer TEXT, PRIMARY KEY(device, os)) WITHOUT ROWID;
        CREATE TABLE files(kind TEXT NOT NULL, name TEXT NOT NULL, file TEXT, size INTEGER, md5 TEXT, date TEXT,
            rows INTEGER, PRIMARY KEY(kind, name));
        CREATE TABLE reports(id INTEGER PRIMARY KEY, received TEXT, kind TEXT, driver_id INTEGER, success INTEGER,
            error TEXT, status TEXT, time TEXT, version TEXT, pc TEXT, repair TEXT, record TEXT, attachment TEXT,
            peer TEXT);
        CREATE TABLE pings(id INTEGER PRIMARY KEY, received TEXT, p TEXT, b TEXT, c TEXT, peer TEXT);
        CREATE TABLE uploads(id INTEGER PRIMARY KEY, received TEXT, engine TEXT, file TEXT, size INTEGER, peer TEXT);
    )";
    if (!db.Exec(schema, &err) || !db.Exec("BEGIN", &err))
        return Fail("catalog.db: " + err);
    Stmt ps = db.Prepare("INSERT INTO packages VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (const PackageInfo& p : packages_) {
        ps.Bind(1, p.driverId)
            .Bind(2, p.hash)
            .Bind(3, p.file)
            .Bind(4, p.size)
            .Bind(5, p.md5)
            .Bind(6, p.installer);
        ps.Bind(7, p.kind).Bind(8, p.vendor).Bind(9, p.version).Bind(10, p.date).Bind(11, p.description);
        ps.Bind(12, int64_t{p.condition}).Bind(13, p.source);
        if (ps.Step() != SQLITE_DONE)
            return Fail("catalog.db: " + db.Error());
        // Reset lets one prepared statement be reused for each row.
        ps.Reset();
    }
    Stmt ks = db.Prepare("INSERT INTO keys VALUES(?,?,?,?,?,?,?)");
    const auto& osKeys = GenerationOsKeys();
    for (const auto& [key, best] : keys_) {
        for (size_t os = 0; os < kOsCount; ++os) {
            // -1 means no row. -2 writes driver id 0 with the ignore date, which DriverAnswer
            // turns into the blank answer.
            if (best[os] == -1)
                continue;
            ks.Bind(1, key).Bind(2, osKeys[os]);
            if (best[os] == -2) {
                ks.Bind(3, int64_t{0}).Bind(4, kIgnoreDate);
            } else {
                const Offer& of = offers_[static_cast<size_t>(best[os])];
                ks.Bind(3, of.driverId).Bind(4, of.date).Bind(5, of.version).Bind(6, of.description);
                ks.Bind(7, of.installer);
            }
            if (ks.Step() != SQLITE_DONE)
                return Fail("catalog.db: " + db.Error());
            ks.Reset();
        }
    }
    Stmt fsStmt = db.Prepare("INSERT INTO files VALUES(?,?,?,?,?,?,?)");
    auto addFile = [&](const char* kind, const FileInfo& f) {
        fsStmt.Bind(1, kind).Bind(2, f.name).Bind(3, f.file).Bind(4, f.size).Bind(5, f.md5).Bind(6, f.date);
        fsStmt.Bind(7, f.rows);
        bool ok = fsStmt.Step() == SQLITE_DONE;
        fsStmt.Reset();
        return ok;
    };
    for (const FileInfo& f : databases_)
        if (!addFile("database", f))
            return Fail("catalog.db: " + db.Error());
    for (const FileInfo& f : redis_)
        if (!addFile("redis", f))
            return Fail("catalog.db: " + db.Error());
    Stmt ss = db.Prepare("INSERT INTO settings VALUES(?,?)");
    // "format" is written as "1" into every catalog built here.
    for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
             {"date", date_}, {"built", UtcNow()}, {"format", "1"}}) {
        ss.Bind(1, n).Bind(2, v);
        if (ss.Step() != SQLITE_DONE)
            return Fail("catalog.db: " + db.Error());
        ss.Reset();
    }
    if (!db.Exec("COMMIT", &err))
        return Fail("catalog.db: " + err);
    // One file, no side files: the folder may be moved or copied as it is.
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
    return true;
}

// Runs on two threads at once. It only reads keys_ and offers_, writes its own slot of databases_,
// and works in a folder of its own per OS key.
bool Builder::WriteClientDb(size_t os, FileInfo& info) {
    const std::string& osKey = GenerationOsKeys()[os];
    std::string work = tmp_ + "/work/" + osKey;
    std::error_code ec;
    fs::create_directories(work, ec);
    std::string dbPath = work + "/" + std::string(kClientDbName);
    int64_t rows = 0;
    {
        Db db;
        std::string err;
        if (!db.Open(dbPath, false, err))
            return Fail(err);
        // The client reads this file with a plain rollback journal and never writes to it.
        if (!db.Exec("PRAGMA journal_mode=DELETE; PRAGMA page_size=4096;"
                     "CREATE TABLE drivers(device TEXT, date TEXT);"
                     "CREATE TABLE settings(name TEXT, value TEXT); BEGIN;",
                     &err))
            return Fail(osKey + ": " + err);
        // The two settings inserts are not checked; only the driver rows are.
        Stmt s = db.Prepare("INSERT INTO settings VALUES(?,?)");
        s.Bind(1, "date").Bind(2, date_);
        s.Step();
        s.Reset();
        s.Bind(1, "os").Bind(2, osKey);
        s.Step();
        Stmt ins = db.Prepare("INSERT INTO drivers VALUES(?,?)");
        for (const auto& [key, best] : keys_) {
            if (best[os] == -1)
                continue;
            // Each row holds only the device key and a date. Ignored devices get 2100-01-01.
            ins.Bind(1, key).Bind(2, best[os] == -2
                                         ? kIgnoreDate
                                         : std::string_view(offers_[static_cast<size_t>(best[os])].date));
            if (ins.Step() != SQLITE_DONE)
                return Fail(osKey + ": " + db.Error());
            ins.Reset();
            ++rows;
        }
        // The index is built after the bulk insert has committed.
        if (!db.Exec("COMMIT; CREATE INDEX hardid_index ON drivers(device);", &err))
            return Fail(osKey + ": " + err);
    }
    // The FileInfo is filled only after the database is closed at the end of the block above, so
    // the packed file is complete.
    info.name = osKey;
    info.file = "databases/" + osKey + "/Drivers.7z";
    fs::create_directories(tmp_ + "/databases/" + osKey, ec);
    std::string err;
    // Level 3 packs a database 4 times faster than 5 for a few per cent more bytes (hex keys).
    if (!Pack7zFast(dbPath, std::string(kClientDbName), tmp_ + "/" + info.file, 3, err))
        return Fail(err);
    FileDigest dg;
    if (!DigestFile(tmp_ + "/" + info.file, dg))
        return Fail(info.file + ": cannot read");
    info.size = dg.size;
    info.md5 = dg.md5;
    info.date = date_;
    info.rows = rows;
    return true;
}

bool Builder::CopyRedis() {
    std::string dir = o_.packagesDir + "/redis";
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return true;
    fs::create_directories(tmp_ + "/redis", ec);
    // Only .exe files directly in the redis folder are copied. A missing redis folder is not an
    // error.
    for (const PackEntry& e : ListFolder(dir)) {
        if (e.name.find('/') != std::string::npos || !base::EndsWithNoCase(e.name, ".exe"))
            continue;
        FileInfo f;
        f.name = e.name;
        f.file = "redis/" + e.name;
        fs::copy_file(e.source, tmp_ + "/" + f.file, fs::copy_options::overwrite_existing, ec);
        FileDigest dg;
        if (ec || !DigestFile(tmp_ + "/" + f.file, dg))
            return Fail(e.source + ": cannot copy");
        f.size = dg.size;
        f.md5 = dg.md5;
        redis_.push_back(std::move(f));
    }
    return true;
}

// Everything is built in a sibling folder and renamed into place at the end, so the catalog
// appears complete or not at all.
bool Builder::Run(BuildSummary& summary) {
    std::error_code ec;
    if (!fs::is_directory(o_.packagesDir, ec))
        return Fail(o_.packagesDir + ": not a folder");
    if (fs::exists(o_.outDir, ec) && !(fs::is_directory(o_.outDir, ec) && fs::is_empty(o_.outDir, ec)))
        return Fail(o_.outDir + ": exists and is not empty");
    date_ = o_.buildDate.empty() ? UtcNow("%Y-%m-%d") : o_.buildDate;
    if (!IsIsoDate(date_))
        return Fail("build date must be yyyy-mm-dd: " + date_);
    // The process id keeps two builds of the same output from sharing a working folder. A leftover
    // from an earlier run with the same id is removed.
    tmp_ = o_.outDir + ".building-" + std::to_string(::getpid());
    fs::remove_all(tmp_, ec);
    if (!fs::create_directories(tmp_ + "/packages", ec))
        return Fail(tmp_ + ": " + ec.message());
    // The guard deletes the working folder on every early return. Clearing dir after the rename
    // keeps the finished catalog.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code e;
            if (!dir.empty())
                fs::remove_all(dir, e);
        }
    } cleanup{tmp_};

    std::vector<std::pair<std::string, std::string>> sources;
    if (!CollectSources(sources) || !ReadIgnores())
        return false;
    Note("reading " + std::to_string(sources.size()) + " packages");
    for (const auto& [name, folder] : sources)
        if (!AddPackage(name, folder))
            return false;
    if (!ReadKnownDevices())
        return false;
    Note("writing " + std::to_string(GenerationOsKeys().size()) + " client databases (" +
         std::to_string(keys_.size()) + " device keys)");
    databases_.resize(kOsCount);
    // Two workers: packing the databases is most of the build time.
    std::vector<std::string> errors(kOsCount);
    // Worker 0 writes the OS indexes 0, 2, …, 10 and worker 1 writes 1, 3, …, 11. Each stops at
    // its own first failure.
    auto work = [&](size_t first) {
        bool ok = true;
        for (size_t os = first; os < kOsCount && ok; os += 2)
            ok = WriteClientDb(os, databases_[os]);
        return ok;
    };
    auto second = std::async(std::launch::async, work, size_t{1});
    bool ok1 = work(0);
    // get() waits for the second worker, even when the first has already failed, so both finish
    // before the guard removes the folder.
    bool ok2 = second.get();
    if (!ok1 || !ok2)
        return false;
    if (!CopyRedis() || !WriteCatalogDb())
        return false;
    // The extracted sources and the scratch databases are deleted so they do not move into the
    // catalog.
    fs::remove_all(tmp_ + "/src", ec);
    fs::remove_all(tmp_ + "/work", ec);
    // An existing output folder can only be empty at this point; it is removed so the rename can
    // take its place.
    if (fs::exists(o_.outDir, ec))
        fs::remove(o_.outDir, ec);
    fs::rename(tmp_, o_.outDir, ec);
    if (ec)
        return Fail(o_.outDir + ": " + ec.message());
    cleanup.dir.clear();

    summary.packages = packages_.size();
    summary.hardwareIds = hids_.size();
    summary.knownDevices = knownDevices_;
    summary.ignoreMarks = ignoreMarks_;
    for (const FileInfo& f : databases_)
        summary.rowsPerOs[f.name] = f.rows;
    return true;
}

} // namespace

const std::vector<std::string>& GenerationOsKeys() {
    // A function-local static is initialised once, even when both workers call this together.
    static const std::vector<std::string> keys = driverinfo::DefaultOsKeys();
    return keys;
}

std::string GenerationKey(std::string_view osKey) {
    const auto& keys = GenerationOsKeys();
    if (std::find(keys.begin(), keys.end(), osKey) != keys.end())
        return std::string(osKey);
    // Example: "103_64" becomes "10_64". "106_64" and unknown keys give "".
    for (const char* bits : {"_32", "_64"})
        for (const char* rel : {"101", "102", "103", "104", "105"})
            if (osKey == std::string(rel) + bits)
                return std::string("10") + bits;
    return {};
}

std::string DeviceKey(char scheme, std::string_view text) {
    // The text is upper-cased before hashing, so "pci\ven_8086" and "PCI\VEN_8086" give the same
    // key.
    return std::string(1, scheme) + base::Sha1Hex(base::AsciiUpper(text), true);
}

std::string KnownDeviceKey(std::string_view hardwareIds, std::string_view compatibleIds) {
    // The two lists are joined with no separator. Example: "A,B" and "C" hash the text "A,BC".
    return DeviceKey('0', base::Trim(hardwareIds) + base::Trim(compatibleIds));
}

bool IsDeviceKey(std::string_view key) {
    // 41 characters: the scheme digit followed by 40 upper-case hex digits. Lower-case hex is
    // rejected.
    if (key.size() != 41 || (key[0] != '0' && key[0] != '1'))
        return false;
    return std::all_of(key.begin() + 1, key.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool BuildCatalog(const BuildOptions& options, std::string& error, BuildSummary* summary) {
    // The summary is optional; without one, the results go into a local that is thrown away.
    BuildSummary local;
    Builder b(options, error);
    return b.Run(summary ? *summary : local);
}

} // namespace server
