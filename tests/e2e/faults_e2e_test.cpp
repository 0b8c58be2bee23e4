// `vandrel-cli update-db` and `scan` against a hostile update server inside the test (and the real
// vandrel-server where it fits): every failure ends with a non-zero exit code and a message naming the
// cause, the previous database byte for byte as it was, and nothing written outside the work folder. A
// client killed at several points of an update leaves a usable database for the next run, also when the
// server is down by then.

#include "core/Params.h"
#include "tests/net/TestHttpServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include "platform/sim/Host.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::BinPath;

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteHostFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string DateDaysAgo(int days) {
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&t));
    return text;
}

// A driver database as the servers build it (host path).
std::string MakeDriverDb(const std::string& hostPath, int rows, const std::string& date,
                         const std::string& os) {
    std::string error;
    EXPECT_TRUE(testsupport::WriteDriverDatabase(hostPath, rows, date, os, error)) << error;
    return ReadHostFile(hostPath);
}

struct Entry {
    std::string name;
    std::string data;
    std::string linkTarget; // not empty: a symbolic link
};

// A 7z archive of the entries, names stored as given (so "../x" stays "../x").
std::string Make7z(const std::vector<Entry>& entries) {
    const std::string path = testsupport::MakeTempDir("vandrel-7z") + "/a.7z";
    archive* a = archive_write_new();
    archive_write_set_format_7zip(a);
    EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        if (!e.linkTarget.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.linkTarget.c_str());
            archive_entry_set_size(entry, 0);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        }
        archive_entry_set_perm(entry, 0644);
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
        if (!e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    const std::string bytes = ReadHostFile(path);
    fs::remove_all(fs::path(path).parent_path());
    return bytes;
}

// What the hostile server does with the update information and the archive.
struct Behaviour {
    int infoStatus = 200;
    std::string info{}; // empty: a valid line for `archive`
    bool infoRedirectLoop = false;
    bool infoTrickle = false; // one byte a second
    bool infoHang = false;    // no answer until the server stops
    int archiveStatus = 200;
    std::string archive{};
    std::string announcedMd5{}; // empty: the archive's
    bool archiveCloseMidway = false;
    bool archiveSlow = false;   // 64 KiB every 200 ms
    std::string checkCurrent{}; // answer to driver queries; empty: HTTP 500
};

class HostileServer {
public:
    HostileServer() {
        auto& s = server_.http();
        s.Get(R"(/(\d+_\d+)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
            Behaviour b = Get();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                osKey_ = req.matches[1];
                ++infoRequests_;
            }
            if (b.infoRedirectLoop) {
                res.status = 302;
                res.set_header("Location", req.path);
                return;
            }
            if (b.infoHang || b.infoTrickle) {
                const bool trickle = b.infoTrickle;
                res.set_chunked_content_provider(
                    "application/json", [this, trickle](size_t, httplib::DataSink& sink) {
                        for (int i = 0; i < 50 && !stopping_; ++i)
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        if (stopping_)
                            return false;
                        if (trickle)
                            sink.write("{", 1);
                        return true;
                    });
                return;
            }
            res.status = b.infoStatus;
            res.set_content(b.info.empty() ? InfoFor(b) : b.info, "application/json");
        });
        s.Get("/databases/Drivers.7z", [this](const httplib::Request&, httplib::Response& res) {
            Behaviour b = Get();
            ++archiveRequests_;
            if (b.archiveStatus != 200) {
                res.status = b.archiveStatus;
                res.set_content("no", "text/plain");
                return;
            }
            auto body = std::make_shared<std::string>(b.archive);
            const bool midway = b.archiveCloseMidway, slow = b.archiveSlow;
            res.set_content_provider(
                body->size(), "application/x-7z-compressed",
                [this, body, midway, slow](size_t offset, size_t, httplib::DataSink& sink) {
                    if (stopping_ || (midway && offset >= body->size() / 2))
                        return false; // the connection breaks
                    const size_t n = std::min<size_t>(65536, body->size() - offset);
                    if (slow)
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    sink.write(body->data() + offset, n);
                    archiveBytes_ += n;
                    return true;
                });
        });
        s.Get(R"(/check-current/.*)", [this](const httplib::Request&, httplib::Response& res) {
            Behaviour b = Get();
            ++queries_;
            if (b.checkCurrent.empty()) {
                res.status = 500;
                return;
            }
            res.set_content(b.checkCurrent, "text/plain");
        });
        EXPECT_TRUE(server_.Start());
    }
    ~HostileServer() { Stop(); }
    void Stop() {
        stopping_ = true;
        server_.Stop();
    }

    void Set(Behaviour b) {
        std::lock_guard<std::mutex> lock(mutex_);
        behaviour_ = std::move(b);
    }
    std::string Url() const { return server_.Url(); }
    std::string OsKey() {
        std::lock_guard<std::mutex> lock(mutex_);
        return osKey_;
    }
    std::atomic<int64_t> archiveBytes_{0};
    std::atomic<int> archiveRequests_{0}, queries_{0}, infoRequests_{0};

private:
    Behaviour Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return behaviour_;
    }
    static std::string InfoFor(const Behaviour& b) {
        return "{\"ok\":1,\"date\":\"" + DateDaysAgo(1) + "\",\"size\":" + std::to_string(b.archive.size()) +
               ",\"file_hash\":\"" + (b.announcedMd5.empty() ? Md5Hex(b.archive) : b.announcedMd5) +
               "\",\"url\":\"http:\\/\\/elsewhere.example\\/databases\\/Drivers.7z\"}";
    }

    nettest::TestHttpServer server_;
    std::mutex mutex_;
    Behaviour behaviour_;
    std::string osKey_;
    std::atomic<bool> stopping_{false};
};

struct CliRun {
    int code = -1;
    std::string out, err;
};

// Every file of the machine's drive outside the work folder, with its size and change time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> OutsideWork(const std::string& drive,
                                                                            const std::string& work) {
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(drive, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string p = it->path().string();
        if (p.rfind(work, 0) == 0 || !it->is_regular_file(ec))
            continue;
        files[p] = {it->file_size(ec), it->last_write_time(ec)};
    }
    return files;
}

class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        AssignFolders();
        work_ = platform::ToHostPath(Folders().Work);
        while (!work_.empty() && work_.back() == '/')
            work_.pop_back();
        fs::create_directories(work_);
        drive_ = machine_.Folder() + "/drive_c";
        // The CLI's OS key (it may run as another bitness than this test): from its first request.
        server_.Set({.infoStatus = 404});
        Cli("update-db");
        osKey_ = server_.OsKey();
        ASSERT_FALSE(osKey_.empty());
        ClearWork();
    }

    void ClearWork() {
        for (const auto& e : fs::directory_iterator(work_))
            if (e.path().filename() != "Logs")
                fs::remove_all(e.path());
    }

    std::string Db() const { return work_ + "/Drivers_new.db"; }

    // The database a run must not lose: 40 days old, so every run asks the server.
    std::string InstallPrevious() { return MakeDriverDb(Db(), 20000, DateDaysAgo(40), osKey_); }
    std::string NewArchive() {
        const std::string dir = testsupport::MakeTempDir("vandrel-db");
        const std::string bytes = MakeDriverDb(dir + "/d.db", 20000, DateDaysAgo(1), osKey_);
        fs::remove_all(dir);
        return Make7z({{"Drivers_new.db", bytes, ""}});
    }

    CliRun Cli(const std::string& args, const std::string& serverUrl = {}) {
        const std::string err = machine_.Folder() + "/../cli.err";
        CliRun r;
        r.out = testsupport::RunCapture("VANDREL_MACHINE='" + machine_.Folder() + "' VANDREL_SERVER='" +
                                            (serverUrl.empty() ? server_.Url() : serverUrl) + "' " +
                                            BinPath("vandrel-cli") + " " + args + " 2>'" + err + "'",
                                        r.code);
        r.err = ReadHostFile(err);
        return r;
    }

    // Started in the background; killed by PID.
    pid_t SpawnCli(const std::string& args, const std::string& serverUrl) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("VANDREL_MACHINE", machine_.Folder().c_str(), 1);
            ::setenv("VANDREL_SERVER", serverUrl.c_str(), 1);
            const std::string program = BinPath("vandrel-cli");
            ::freopen("/dev/null", "w", stdout);
            ::freopen("/dev/null", "w", stderr);
            ::execl(program.c_str(), program.c_str(), args.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    static void Kill(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    // No server at all: a port that was free a moment ago.
    static std::string DeadServer() {
        nettest::TestHttpServer s;
        EXPECT_TRUE(s.Start());
        const std::string url = s.Url();
        s.Stop();
        return url;
    }

    void ExpectCleanWork() {
        EXPECT_FALSE(fs::exists(work_ + "/Drivers.7z"));
        EXPECT_FALSE(fs::exists(work_ + "/Drivers.extracting"));
        EXPECT_FALSE(fs::exists(work_ + "/Drivers_new.db.prev"));
        std::error_code ec;
        if (fs::exists(work_ + "/Drivers.7z.downloading")) {
            EXPECT_GT(fs::file_size(work_ + "/Drivers.7z.downloading", ec), 0u);
        }
    }

    testsupport::TempMachine machine_{"demo"};
    HostileServer server_;
    std::string work_, drive_, osKey_;
};

// Each failure of the server or its archive: exit code 1, the cause named, the log's place named, the
// previous database untouched and nothing written outside the work folder.
TEST_F(FaultsTest, EveryFailedUpdateIsReportedAndKeepsThePreviousDatabase) {
    const std::string good = NewArchive();
    const std::string zeros(64 << 20, '\0');
    struct Case {
        const char* name;
        Behaviour behaviour;
        const char* message;
    } cases[] = {
        {"information: HTTP 404", {.infoStatus = 404}, "HTTP 404"},
        {"information: HTTP 500", {.infoStatus = 500}, "HTTP 500"},
        {"information: not the expected text", {.info = "<html>maintenance</html>"}, "unreadable"},
        {"information: one line of 2 MiB",
         {.info =
              "{\"ok\":1,\"date\":\"" + DateDaysAgo(1) + "\",\"x\":\"" + std::string(2 << 20, 'a') + "\"}"},
         "larger than"},
        {"information: redirect loop", {.infoRedirectLoop = true}, "redirect loop"},
        {"archive: HTTP 404", {.archiveStatus = 404, .archive = good}, "HTTP 404"},
        {"archive: HTTP 500", {.archiveStatus = 500, .archive = good}, "HTTP 500"},
        {"archive: wrong digest three times", {.archive = good, .announcedMd5 = std::string(32, '0')}, "MD5"},
        {"archive: server breaks the connection",
         {.archive = good, .archiveCloseMidway = true},
         "could not be downloaded"},
        {"archive: entry outside the folder",
         {.archive = Make7z({{"../../evil.txt", "x", ""}})},
         "archive refused"},
        {"archive: link entry",
         {.archive = Make7z({{"Drivers_new.db", "", "/etc/passwd"}})},
         "archive refused"},
        {"archive: unexpected entries",
         {.archive = Make7z({{"Drivers_new.db", "x", ""}, {"run.exe", "MZ", ""}})},
         "unexpected entry"},
        {"archive: truncated", {.archive = good.substr(0, good.size() / 2)}, "archive refused"},
        {"archive: expands a thousand times",
         {.archive = Make7z({{"Drivers_new.db", zeros, ""}})},
         "archive refused"},
        {"archive: database damaged",
         {.archive = Make7z(
              {{"Drivers_new.db", std::string("SQLite format 3\0", 16) + nettest::PatternBytes(70000), ""}})},
         "archive refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearWork();
        const std::string previous = InstallPrevious();
        const auto outside = OutsideWork(drive_, work_);
        server_.Set(c.behaviour);
        const CliRun r = Cli("update-db");
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(machine_.Folder()), std::string::npos) << "the log's place: " << r.err;
        EXPECT_EQ(r.out.find("finished"), std::string::npos) << r.out;
        EXPECT_TRUE(ReadHostFile(Db()) == previous);
        EXPECT_TRUE(OutsideWork(drive_, work_) == outside);
        EXPECT_FALSE(fs::exists(work_ + "/../../evil.txt"));
        ExpectCleanWork();
    }

    // The JSON form carries the same failure as its error object.
    ClearWork();
    InstallPrevious();
    server_.Set({.infoStatus = 404});
    const CliRun r = Cli("update-db --json");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("\"error\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("HTTP 404"), std::string::npos) << r.out;
}

// A server that sends the information a byte a second, one that never answers, and no server at all.
TEST_F(FaultsTest, SlowAndDeadServersEndWithinTheirDeadlines) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        bool dead;
        const char* message;
    } cases[] = {
        {"a byte a second", {.infoTrickle = true}, false, "deadline"},
        {"no answer", {.infoHang = true}, false, "deadline"},
        {"nobody listening", {}, true, "connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearWork();
        const std::string previous = InstallPrevious();
        server_.Set(c.behaviour);
        const auto start = std::chrono::steady_clock::now();
        const CliRun r = Cli("update-db", c.dead ? DeadServer() : std::string());
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(ReadHostFile(Db()) == previous);
        // Not a timing assertion of speed: a hang would otherwise last for the server's whole life.
        EXPECT_LT(seconds, 100);
    }
}

// A failed download does not count as a check: the next run asks the server again at once.
TEST_F(FaultsTest, AFailedUpdateDoesNotPutOffTheNext) {
    InstallPrevious();
    server_.Set({.archiveStatus = 404, .archive = NewArchive()});
    EXPECT_EQ(Cli("update-db").code, 1);
    server_.Set({.archive = NewArchive()});
    const CliRun r = Cli("update-db");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("update:   finished"), std::string::npos) << r.out;
    ExpectCleanWork();
}

// A full disk while the archive arrives: "disk full", the previous database kept. Needs a small tmpfs
// over the work folder (root).
TEST_F(FaultsTest, FullDiskKeepsThePreviousDatabase) {
    const std::string previous = InstallPrevious();
    const std::string settle = testsupport::MakeTempDir("vandrel-keep");
    fs::copy(work_, settle, fs::copy_options::recursive);
    const std::string size = "size=" + std::to_string(previous.size() + 256 * 1024);
    if (::mount("tmpfs", work_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
        fs::remove_all(settle);
        GTEST_SKIP() << "no tmpfs mount here (not root)";
    }
    fs::copy(settle, work_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    server_.Set({.archive = NewArchive()});
    const CliRun r = Cli("update-db");
    const std::string after = ReadHostFile(Db());
    ::umount(work_.c_str());
    fs::remove_all(settle);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("disk full"), std::string::npos) << r.err;
    EXPECT_TRUE(after == previous);
}

// Killed while waiting for the information, while downloading, and the states a kill during extraction
// or right after the new database was put in place leaves: the next run, with the server gone, has a
// usable database.
TEST_F(FaultsTest, AClientKilledMidwayLeavesAUsableDatabase) {
    const std::string dead = DeadServer();
    const std::string archive = NewArchive();
    for (const char* point : {"information", "download"}) {
        SCOPED_TRACE(point);
        ClearWork();
        const std::string previous = InstallPrevious();
        const bool download = std::string(point) == "download";
        server_.archiveBytes_ = 0;
        server_.infoRequests_ = 0;
        server_.Set(download ? Behaviour{.archive = archive, .archiveSlow = true}
                             : Behaviour{.infoHang = true});
        const pid_t pid = SpawnCli("update-db", server_.Url());
        ASSERT_TRUE(testsupport::WaitFor(
            [&] { return download ? server_.archiveBytes_ > 200000 : server_.infoRequests_ > 0; }, 30000));
        Kill(pid);
        const CliRun r = Cli("update-db", dead);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("rows:     20000"), std::string::npos) << r.out;
        EXPECT_TRUE(ReadHostFile(Db()) == previous);
        EXPECT_FALSE(fs::exists(Db() + ".prev"));
    }

    // Killed during the extraction: the previous database set aside, a half-written file in the
    // extraction folder and, as older versions left it, a torn database in place.
    ClearWork();
    const std::string previous = InstallPrevious();
    fs::rename(Db(), Db() + ".prev");
    fs::create_directories(work_ + "/Drivers.extracting");
    WriteHostFile(work_ + "/Drivers.extracting/Drivers_new.db", previous.substr(0, previous.size() / 3));
    WriteHostFile(Db(), previous.substr(0, previous.size() / 2));
    WriteHostFile(work_ + "/Drivers.7z.downloading", "");
    CliRun r = Cli("update-db", dead);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(ReadHostFile(Db()) == previous);
    ExpectCleanWork();
    EXPECT_FALSE(fs::exists(work_ + "/Drivers.7z.downloading"));

    // Killed after the new database was put in place: it stays, the previous one goes.
    ClearWork();
    const std::string old = InstallPrevious();
    fs::rename(Db(), Db() + ".prev");
    const std::string fresh = MakeDriverDb(Db(), 20000, DateDaysAgo(1), osKey_);
    r = Cli("update-db", dead);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(ReadHostFile(Db()) == fresh);
    EXPECT_FALSE(fs::exists(Db() + ".prev"));
}

// A scan whose driver queries fail says so and ends with "done with problems"; its database comes from the
// real vandrel-server.
TEST_F(FaultsTest, ScanWithFailedDriverQueriesWarns) {
    const std::string catalog = testsupport::MakeTempDir("vandrel-e2e-catalog");
    int code = 0;
    testsupport::RunCapture(
        BinPath("vandrel-server") + " catalog demo --out " + catalog + "/c --no-hwdata 2>&1", code);
    ASSERT_EQ(code, 0);
    {
        testsupport::ServerProcess real;
        ASSERT_TRUE(real.Start(catalog + "/c"));
        const CliRun r = Cli("update-db", real.Url());
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    // The demo database is too small to pass the quick check, so the scan fetches it again: from here,
    // where driver queries fail.
    const std::string archive = ReadHostFile(catalog + "/c/databases/" + osKey_ + "/Drivers.7z");
    ASSERT_FALSE(archive.empty());
    server_.Set({.archive = archive});
    CliRun r = Cli("scan");
    ASSERT_GT(server_.queries_, 0) << r.out << r.err;
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("driver queries"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HTTP 500"), std::string::npos) << r.err;

    // A damaged database is not scanned.
    const std::string bytes = ReadHostFile(Db());
    std::string torn = bytes;
    for (size_t i = 8192; i < torn.size(); i += 4096)
        torn[i + 100] ^= 0x5A;
    WriteHostFile(Db(), torn);
    r = Cli("scan", DeadServer());
    EXPECT_NE(r.code, 0) << r.out << r.err;
    fs::remove_all(catalog);
}

} // namespace
