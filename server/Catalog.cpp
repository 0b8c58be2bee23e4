// An opened catalog: lookups for the server and the stored reports.

#include "server/Catalog.h"
#include "server/Pack.h"
#include "server/Sqlite.h"

#include "base/Text.h"

#include <ctime>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace server {

// Reads the clock once and formats it with gmtime_r, which fills this call's own tm rather than a
// shared one, so the server's threads can call it together. The default format yields 19
// characters, well inside the 64-byte buffer.
std::string UtcNow(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

namespace {

// Attachment names come from the client: keep a plain file name, nothing that could leave the folder.
std::string SafeFileName(const std::string& name) {
    // Keeps only what follows the last '/' or '\' and turns every character other than ASCII
    // letters, digits, '.', '_' and '-' into '_'. Example: "..\\logs/my report.txt" becomes
    // "my_report.txt".
    std::string out;
    for (char c :
         name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1))
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') ? c : '_';
    // A name that ends in a separator, or is "." or "..", would name the folder or its parent, so
    // it becomes "attachment.bin" instead.
    if (out.empty() || out == "." || out == "..")
        out = "attachment.bin";
    // The cut to 100 characters comes after the check above, and a longer name cannot shrink to
    // "." or "..".
    return out.substr(0, 100);
}

// The attachment's name in a report folder: never the record's own file, whatever the client calls it.
std::string AttachmentFileName(const std::string& name) {
    // The comparison ignores case, so "RECORD.TXT" also becomes "attachment-RECORD.TXT" and cannot
    // overwrite the record.txt that AddReport writes into the same folder.
    std::string safe = SafeFileName(name);
    return base::AsciiLower(safe) == "record.txt" ? "attachment-" + safe : safe;
}

} // namespace

Catalog::Catalog() = default;
Catalog::~Catalog() = default;

// Loads the package list, the file lists and the settings into memory once. Later lookups read
// only these maps. The opening connection uses the same flag as Borrow's pooled readers, while
// WriterReady passes false.
bool Catalog::Open(const std::string& dir, std::string& error) {
    dir_ = dir;
    // Trailing slashes are stripped so HostPath and the report paths never contain "//". A lone
    // "/" is kept.
    while (dir_.size() > 1 && dir_.back() == '/')
        dir_.pop_back();
    auto db = std::make_unique<Db>();
    if (!db->Open(dir_ + "/catalog.db", true, error))
        return false;
    Stmt s = db->Prepare("SELECT driver_id, hash, file, size, md5, installer, kind, vendor, version, date, "
                         "description, condition, source FROM packages ORDER BY driver_id");
    // A folder without a packages table fails here. The files and settings tables below are
    // optional: if either query fails to prepare, its map just stays empty.
    if (!s) {
        error = dir_ + ": not a catalog (" + db->Error() + ")";
        return false;
    }
    while (s.Step() == SQLITE_ROW) {
        PackageInfo p;
        p.driverId = s.Int(0);
        p.hash = s.Text(1);
        p.file = s.Text(2);
        p.size = s.Int(3);
        p.md5 = s.Text(4);
        p.installer = s.Text(5);
        p.kind = s.Text(6);
        p.vendor = s.Text(7);
        p.version = s.Text(8);
        p.date = s.Text(9);
        p.description = s.Text(10);
        p.condition = s.Int(11) != 0;
        p.source = s.Text(12);
        // The index is taken before push_back, so it is the position the package is about to
        // occupy. The query orders by driver_id, so packages_ comes out sorted by id.
        byId_[p.driverId] = packages_.size();
        byHash_[p.hash] = packages_.size();
        packages_.push_back(std::move(p));
    }
    Stmt f = db->Prepare("SELECT kind, name, file, size, md5, date, rows FROM files");
    while (f && f.Step() == SQLITE_ROW) {
        FileInfo fi{f.Text(1), f.Text(2), f.Int(3), f.Text(4), f.Text(5), f.Int(6)};
        (f.Text(0) == "database" ? databases_ : redis_)[fi.name] = fi;
    }
    Stmt st = db->Prepare("SELECT name, value FROM settings");
    while (st && st.Step() == SQLITE_ROW)
        settings_[st.Text(0)] = st.Text(1);
    // The loading connection is not thrown away: it becomes the first pooled reader.
    Return(std::move(db));
    return true;
}

// The pool lock is released before a new connection is opened, so a slow open does not hold up
// other threads. The pool grows to the largest number of concurrent readers, and its connections
// stay open until the catalog is destroyed. Returns nullptr when opening fails, and callers must
// check for it.
std::unique_ptr<Db> Catalog::Borrow() {
    {
        std::lock_guard lock(poolLock_);
        if (!pool_.empty()) {
            auto db = std::move(pool_.back());
            pool_.pop_back();
            return db;
        }
    }
    auto db = std::make_unique<Db>();
    std::string error;
    if (!db->Open(dir_ + "/catalog.db", true, error))
        return nullptr;
    return db;
}

void Catalog::Return(std::unique_ptr<Db> db) {
    // A null connection is ignored, so callers may hand back whatever Borrow gave them.
    if (!db)
        return;
    std::lock_guard lock(poolLock_);
    pool_.push_back(std::move(db));
}

std::string Catalog::DriverAnswer(const std::string& deviceKey, const std::string& osKey) {
    auto db = Borrow();
    if (!db)
        return {};
    std::string answer;
    {
        Stmt s = db->Prepare("SELECT driver_id, date, version, description, installer FROM keys "
                             "WHERE device=? AND os=?");
        s.Bind(1, deviceKey).Bind(2, osKey);
        // The keys table's primary key is (device, os), so at most one row comes back.
        if (s.Step() == SQLITE_ROW) {
            int64_t id = s.Int(0);
            const PackageInfo* p = PackageById(id);
            std::ostringstream o;
            // An ignore mark, or a driver id with no package in the catalog, gets the blank
            // answer. Its date 2100-01-01 tells the client to leave the device alone.
            if (s.Text(1) == kIgnoreDate || !p) {
                o << "result=success\r\ndate=" << kIgnoreDate << "\r\nvendor=\r\nversion=\r\nfilehash=\r\n"
                  << "Installer=\r\ndescription=\r\ncondition=0\r\ndriver_id=0\r\nsize=0\r\n";
            } else {
                // Date, version, description and installer come from the per-OS row of the keys
                // table. Vendor, hash, condition, id and size come from the package.
                o << "result=success\r\ndate=" << s.Text(1) << "\r\nvendor=" << p->vendor
                  << "\r\nversion=" << s.Text(2) << "\r\nfilehash=" << p->hash
                  << "\r\nInstaller=" << s.Text(4) << "\r\ndescription=" << s.Text(3)
                  << "\r\ncondition=" << (p->condition ? 1 : 0) << "\r\ndriver_id=" << p->driverId
                  << "\r\nsize=" << p->size << "\r\n";
            }
            answer = o.str();
        }
    }
    // This branch also runs when the lookup above failed rather than found nothing.
    if (answer.empty()) {
        // Known for another system: nothing for this one; unknown everywhere: not found.
        Stmt any = db->Prepare("SELECT 1 FROM keys WHERE device=? LIMIT 1");
        any.Bind(1, deviceKey);
        // Example: a device with a row only for "10_64", asked about for "7_32", gets
        // "result=nothing". A device with no row at all gets "result=notfound".
        answer = any.Step() == SQLITE_ROW ? "result=nothing\r\n" : "result=notfound\r\n";
    }
    Return(std::move(db));
    return answer;
}

const PackageInfo* Catalog::PackageById(int64_t driverId) const {
    auto it = byId_.find(driverId);
    // The pointer points into packages_ and stays valid as long as the catalog is not reopened.
    return it == byId_.end() ? nullptr : &packages_[it->second];
}

const PackageInfo* Catalog::PackageByHash(const std::string& upperHash) const {
    // The match is exact, so a lower-case hash finds nothing.
    auto it = byHash_.find(upperHash);
    return it == byHash_.end() ? nullptr : &packages_[it->second];
}

const FileInfo* Catalog::Database(const std::string& osKey) const {
    auto it = databases_.find(osKey);
    return it == databases_.end() ? nullptr : &it->second;
}

const FileInfo* Catalog::Redis(const std::string& name) const {
    auto it = redis_.find(name);
    return it == redis_.end() ? nullptr : &it->second;
}

std::string Catalog::Setting(const std::string& name) const {
    auto it = settings_.find(name);
    // A missing setting and an empty value both come back as "".
    return it == settings_.end() ? std::string() : it->second;
}

// Callers hold writeLock_. If opening fails, writer_ stays null and the next write tries again.
bool Catalog::WriterReady(std::string& error) {
    if (writer_)
        return true;
    auto db = std::make_unique<Db>();
    if (!db->Open(dir_ + "/catalog.db", false, error))
        return false;
    writer_ = std::move(db);
    return true;
}

int64_t Catalog::AddReport(const StoredReport& r, std::string& error) {
    std::lock_guard lock(writeLock_);
    if (!WriterReady(error))
        return 0;
    // A missing field reads as "". For Driver_id and Success, atoll turns that, or any non-numeric
    // text, into 0.
    auto field = [&](const char* name) {
        auto it = r.fields.find(name);
        return it == r.fields.end() ? std::string() : it->second;
    };
    // IMMEDIATE takes SQLite's write lock at the start, so the insert and the commit cannot run
    // into a busy database halfway through.
    if (!writer_->Exec("BEGIN IMMEDIATE", &error))
        return 0;
    Stmt s =
        writer_->Prepare("INSERT INTO reports(received, kind, driver_id, success, error, status, time, "
                         "version, pc, repair, record, attachment, peer) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
    s.Bind(1, UtcNow()).Bind(2, r.kind).Bind(3, std::atoll(field("Driver_id").c_str()));
    s.Bind(4, std::atoll(field("Success").c_str())).Bind(5, field("Error")).Bind(6, field("Status"));
    s.Bind(7, field("Time")).Bind(8, field("Version")).Bind(9, field("PC")).Bind(10, field("Repair"));
    // The attachment column stores the same sanitized name that the file is written under, so the
    // row and the folder agree.
    s.Bind(11, r.record)
        .Bind(12, r.attachmentName.empty() ? "" : AttachmentFileName(r.attachmentName))
        .Bind(13, r.peer);
    if (s.Step() != SQLITE_DONE) {
        error = writer_->Error();
        writer_->Exec("ROLLBACK");
        return 0;
    }
    // The row's id names the report folder, reports/{id}.
    int64_t id = writer_->LastInsertId();
    std::string folder = dir_ + "/reports/" + std::to_string(id);
    bool ok = WriteWholeFile(folder + "/record.txt", r.record);
    if (ok && !r.attachmentName.empty())
        ok = WriteWholeFile(folder + "/" + AttachmentFileName(r.attachmentName), r.attachment);
    // The files are written before the commit. If a write or the commit fails, the rollback drops
    // the row and the folder is deleted, so a failed report leaves neither. An error set by a
    // failed COMMIT is kept; otherwise the message names the folder.
    if (!ok || !writer_->Exec("COMMIT", &error)) {
        if (error.empty())
            error = folder + ": cannot write";
        writer_->Exec("ROLLBACK");
        std::error_code ec;
        fs::remove_all(folder, ec);
        return 0;
    }
    return id;
}

bool Catalog::AddPing(const std::string& p, const std::string& b, const std::string& c,
                      const std::string& peer) {
    std::lock_guard lock(writeLock_);
    std::string error;
    if (!WriterReady(error))
        return false;
    // There is no explicit transaction, so the insert commits on its own. A failure gives only
    // false, with no message.
    Stmt s = writer_->Prepare("INSERT INTO pings(received, p, b, c, peer) VALUES(?,?,?,?,?)");
    s.Bind(1, UtcNow()).Bind(2, p).Bind(3, b).Bind(4, c).Bind(5, peer);
    return s.Step() == SQLITE_DONE;
}

int64_t Catalog::AddUpload(const std::string& engine, const std::string& name, const std::string& content,
                           const std::string& peer, std::string& error) {
    std::lock_guard lock(writeLock_);
    // If BEGIN fails, error holds SQLite's message and no row exists.
    if (!WriterReady(error) || !writer_->Exec("BEGIN IMMEDIATE", &error))
        return 0;
    Stmt s = writer_->Prepare("INSERT INTO uploads(received, engine, file, size, peer) VALUES(?,?,?,?,?)");
    s.Bind(1, UtcNow())
        .Bind(2, engine)
        .Bind(3, SafeFileName(name))
        .Bind(4, static_cast<int64_t>(content.size()));
    s.Bind(5, peer);
    if (s.Step() != SQLITE_DONE) {
        error = writer_->Error();
        writer_->Exec("ROLLBACK");
        return 0;
    }
    int64_t id = writer_->LastInsertId();
    // The id prefix keeps two uploads with the same client name from overwriting each other.
    std::string path = dir_ + "/uploads/" + std::to_string(id) + "-" + SafeFileName(name);
    // As in AddReport, the file is written before the commit, and both are undone together when
    // either fails.
    if (!WriteWholeFile(path, content) || !writer_->Exec("COMMIT", &error)) {
        writer_->Exec("ROLLBACK");
        std::error_code ec;
        fs::remove(path, ec);
        if (error.empty())
            error = path + ": cannot write";
        return 0;
    }
    return id;
}

// The table name is pasted into the SQL, so callers must pass fixed names, as CatalogInfo does.
// The result is -1 when no connection could be had or the query fails, for example when the table
// is missing.
int64_t Catalog::CountRows(const std::string& table) {
    auto db = Borrow();
    if (!db)
        return -1;
    int64_t n = -1;
    {
        Stmt s = db->Prepare("SELECT count(*) FROM " + table);
        if (s && s.Step() == SQLITE_ROW)
            n = s.Int(0);
    }
    Return(std::move(db));
    return n;
}

bool Catalog::ReportsByDriver(std::vector<DriverReportSummary>& out, std::string& error) {
    out.clear();
    auto db = Borrow();
    if (!db) {
        error = "cannot read " + HostPath("catalog.db");
        return false;
    }
    std::map<int64_t, DriverReportSummary> byId;
    bool ok = true;
    {
        // Grouped in SQLite: the table grows with every client, the answer with the drivers only.
        Stmt s = db->Prepare("SELECT driver_id, count(*), sum(success = 1), max(received) FROM reports "
                             "GROUP BY driver_id");
        Stmt f = db->Prepare("SELECT driver_id, error, count(*) FROM reports WHERE success <> 1 "
                             "GROUP BY driver_id, error");
        if (!s || !f) {
            ok = false;
        } else {
            int rc;
            while ((rc = s.Step()) == SQLITE_ROW) {
                // The std::map keeps the drivers ordered by id, and that order is what ends up in
                // out.
                DriverReportSummary& d = byId[s.Int(0)];
                d.driverId = s.Int(0);
                d.attempts = s.Int(1);
                d.successes = s.Int(2);
                d.lastSeen = s.Text(3);
                if (const PackageInfo* p = PackageById(d.driverId))
                    d.description = p->description;
            }
            // The loop ends on the first non-row result. Anything other than SQLITE_DONE means the
            // read stopped on an error.
            ok = rc == SQLITE_DONE;
            while (ok && (rc = f.Step()) == SQLITE_ROW)
                byId[f.Int(0)].failures[f.Text(1)] += f.Int(2);
            ok = ok && rc == SQLITE_DONE;
        }
        if (!ok)
            error = db->Error();
    }
    Return(std::move(db));
    // Whatever was gathered goes into out, even when ok is false.
    for (auto& [id, d] : byId)
        out.push_back(std::move(d));
    return ok;
}

bool CatalogInfo(const std::string& dir, std::string& text, std::string& error) {
    // A separate Catalog is opened, so this works on any folder without a running server.
    Catalog c;
    if (!c.Open(dir, error))
        return false;
    std::ostringstream o;
    o << "Catalog " << c.Dir() << "\n";
    o << "  built " << c.Setting("built") << " UTC, database date " << c.Setting("date") << "\n";
    // The std::map sorts the kinds by name, so the line reads, for example, "(3 exe, 10 inf, 2
    // msi)".
    std::map<std::string, int> kinds;
    int64_t bytes = 0;
    for (const PackageInfo& p : c.Packages()) {
        ++kinds[p.kind];
        bytes += p.size;
    }
    o << "  packages: " << c.Packages().size() << " (";
    bool first = true;
    for (const auto& [k, n] : kinds) {
        o << (first ? "" : ", ") << n << " " << k;
        first = false;
    }
    o << "), " << bytes << " bytes\n";
    // A missing table shows as -1 rows.
    o << "  device keys: " << c.CountRows("keys") << " rows; reports: " << c.CountRows("reports")
      << "; pings: " << c.CountRows("pings") << "; log uploads: " << c.CountRows("uploads") << "\n";
    o << "  client databases (OS key, rows, size, MD5):\n";
    for (const auto& [os, f] : c.Databases())
        o << "    " << os << "  " << f.rows << (f.rows < kMinClientRows ? " (too few for a client)" : "")
          << "  " << f.size << "  " << f.md5 << "\n";
    // Only these twelve installer names are looked up and printed. Any other file in redis_ does
    // not appear.
    for (const auto& name :
         {"VS80x64.exe", "VS80x86.exe", "VS90x64.exe", "VS90x86.exe", "VS100x64.exe", "VS100x86.exe",
          "VS110x64.exe", "VS110x86.exe", "VS120x64.exe", "VS120x86.exe", "VS140x64.exe", "VS140x86.exe"})
        if (const FileInfo* r = c.Redis(name))
            o << "  run-time installer " << r->name << "  " << r->size << "  " << r->md5 << "\n";
    o << "  packages (driver id, hash, kind, vendor, version, date, description):\n";
    for (const PackageInfo& p : c.Packages())
        o << "    " << p.driverId << "  " << p.hash << "  " << p.kind << "  " << p.vendor << "  " << p.version
          << "  " << p.date << "  " << p.description << (p.condition ? "  [condition]" : "") << "\n";
    text = o.str();
    return true;
}

} // namespace server
