#include "tests/support/TempMachine.h"

#include "platform/sim/Machine.h"
#include "platform/sim/Profiles.h"

#include <sqlite3.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

CommandResult RunCommandLine(const std::string& commandLine) {
    CommandResult r;
    FILE* p = popen((commandLine + " </dev/null").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string MakeTempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    return tmpl;
}

std::string ReadHostFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteHostFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string BinPath(const std::string& name) {
#ifdef VANDREL_BIN_DIR
    return std::string(VANDREL_BIN_DIR) + "/" + name;
#else
    return name;
#endif
}

namespace {

platform::MachineProfile Builtin(const std::string& name) {
    platform::MachineProfile p;
    if (!platform::BuiltinProfile(name, p))
        throw std::runtime_error("unknown machine profile " + name);
    return p;
}

} // namespace

bool WriteDriverDatabase(const std::string& hostPath, int rows, const std::string& date,
                         const std::string& os, std::string& error) {
    std::error_code ec;
    std::filesystem::remove(hostPath, ec);
    sqlite3* db = nullptr;
    if (sqlite3_open(hostPath.c_str(), &db) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "cannot open " + hostPath;
        sqlite3_close(db);
        return false;
    }
    const std::string sql =
        "CREATE TABLE drivers(device TEXT, date TEXT); CREATE TABLE settings(name TEXT, value TEXT);"
        "INSERT INTO settings VALUES('date','" +
        date + "'),('os','" + os +
        "');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO drivers SELECT '1' || hex(randomblob(20)), '2019-01-01' FROM n;";
    char* message = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    if (!ok)
        error = message ? message : "cannot write " + hostPath;
    sqlite3_free(message);
    sqlite3_close(db);
    return ok;
}

TempMachine::TempMachine(const std::string& profile) : TempMachine(Builtin(profile)) {}

TempMachine::TempMachine(const platform::MachineProfile& profile) {
    if (const char* before = std::getenv("VANDREL_MACHINE"))
        previousEnv_ = before;
    folder_ = MakeTempDir("vandrel-machine") + "/m";
    std::string error;
    if (!platform::sim::CreateMachine(folder_, profile, error))
        throw std::runtime_error("cannot create test machine: " + error);
    if (!platform::Machine::UseFolder(folder_, error))
        throw std::runtime_error("cannot open test machine: " + error);
}

TempMachine::~TempMachine() {
    // Programs started by later cases of the same process must not inherit a removed machine.
    if (const char* now = std::getenv("VANDREL_MACHINE"); now && folder_ == now) {
        if (previousEnv_)
            ::setenv("VANDREL_MACHINE", previousEnv_->c_str(), 1);
        else
            ::unsetenv("VANDREL_MACHINE");
    }
    if (std::getenv("VANDREL_KEEP_TEST_MACHINE"))
        return;
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(folder_).parent_path(), ec);
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

} // namespace testsupport
