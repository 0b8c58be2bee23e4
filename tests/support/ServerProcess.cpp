#include "tests/support/ServerProcess.h"

#include "tests/support/TempMachine.h"

#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// A lock file keeps concurrent suites from building it twice; a catalog older than the server program
// that makes it is built anew, so a changed demo reaches the tests.
std::string DemoCatalog() {
    namespace fs = std::filesystem;
    const std::string dir = std::string(VANDREL_BIN_DIR) + "/../test-data";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string catalog = dir + "/demo-catalog";
    const std::string server = BinPath("vandrel-server");
    int lock = ::open((dir + "/demo-catalog.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0)
        return "";
    if (::flock(lock, LOCK_EX) != 0) {
        ::close(lock);
        return "";
    }
    const fs::path db = catalog + "/catalog.db";
    if (!fs::exists(db) || fs::last_write_time(db, ec) < fs::last_write_time(server, ec)) {
        fs::remove_all(catalog, ec);
        int code = 0;
        std::string out = RunCapture(server + " catalog demo --out " + catalog + " 2>&1", code);
        if (code != 0) {
            std::fprintf(stderr, "%s\n", out.c_str());
            fs::remove_all(catalog, ec);
        }
    }
    ::close(lock);
    return fs::exists(db) ? catalog : "";
}

CatalogServer::CatalogServer() : dir_(MakeTempDir("vandrel-catalog")), catalog_(dir_ + "/catalog") {}

CatalogServer::~CatalogServer() {
    if (server_) {
        server_.reset();
        ::unsetenv("VANDREL_SERVER");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string CatalogServer::PackageDir(const std::string& name) const {
    const std::string dir = dir_ + "/packages/" + name;
    std::filesystem::create_directories(dir);
    return dir;
}

bool CatalogServer::Start(std::string& error) {
    const CommandResult r =
        RunCommandLine(BinPath("vandrel-server") + " catalog build --packages " +
                       ShellQuote(dir_ + "/packages") + " --out " + ShellQuote(catalog_) + " 2>&1");
    if (r.code != 0) {
        error = r.out;
        return false;
    }
    server_.emplace();
    if (!server_->Start(catalog_)) {
        error = "vandrel-server did not start";
        return false;
    }
    ::setenv("VANDREL_SERVER", server_->Url().c_str(), 1);
    return true;
}

std::vector<StoredReport> CatalogServer::Reports() const {
    std::vector<StoredReport> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((catalog_ + "/catalog.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    auto text = [](sqlite3_stmt* st, int column) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, column));
        return bytes ? std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(st, column)))
                     : std::string();
    };
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT kind, record, attachment FROM reports ORDER BY id", -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
        out.push_back({text(st, 0), text(st, 1), text(st, 2)});
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

bool ServerProcess::Start(const std::string& catalog, const std::string& logFile) {
    int out[2];
    if (::pipe(out) != 0)
        return false;
    const std::string program = BinPath("vandrel-server");
    std::vector<std::string> args = {program, "serve", "--catalog", catalog, "--listen", "127.0.0.1:0"};
    if (!logFile.empty()) {
        args.push_back("--log");
        args.push_back(logFile);
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    const bool ok = f != nullptr && std::fgets(line, sizeof line, f) != nullptr;
    port_ = ok ? std::atoi(line) : 0;
    if (f != nullptr)
        std::fclose(f);
    return port_ > 0;
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string RunCapture(const std::string& command, int& exitCode) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        exitCode = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    const int status = ::pclose(p);
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::vector<CatalogPackage> SmallestCatalogPackages(const std::string& catalog, int n) {
    std::vector<CatalogPackage> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((catalog + "/catalog.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "SELECT p.driver_id, p.hash, p.file, p.size, MIN(k.device), MIN(k.os) FROM packages p "
            "JOIN keys k ON k.driver_id = p.driver_id WHERE k.date <> '2100-01-01' "
            "GROUP BY p.driver_id ORDER BY p.size LIMIT ?",
            -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int(st, 1, n);
        auto text = [&](int i) {
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        };
        while (sqlite3_step(st) == SQLITE_ROW)
            out.push_back({sqlite3_column_int(st, 0), text(1), catalog + "/" + text(2),
                           sqlite3_column_int64(st, 3), "/check-current/" + text(4) + "/" + text(5)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

} // namespace testsupport
