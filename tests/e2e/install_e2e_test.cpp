// `vandrel-cli install` and `status` on a temporary demo machine against vandrel-server with the demo
// catalog, as a user runs them: a package installed, verified and no longer offered; one that needs a
// reboot, completed by `status` after `vandrel-machine reboot`; a scripted failure with its error name,
// exit code and the report the server decoded; and a client killed in the middle of an installation,
// whose next start reports it and puts the setup log level back.

#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::BinPath;
using testsupport::ShellQuote;

// One device and an INF installer: the plainest installation there is.
constexpr const char* kPackage = "Lenovo - PM Device";
// An EXE setup that hands the work to a child process and exits.
constexpr const char* kExePackage = "Intel - Wireless Bluetooth";
constexpr const char* kSetupKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup";

struct Cli {
    int code = -1;
    std::string out;
    json doc;
};

// A catalog of its own for each test, so the reports it receives are only this test's: the shared demo
// catalog's files hard-linked (the server only adds files), its database copied.
std::string PrivateCatalog(const std::string& shared) {
    if (shared.empty())
        return {};
    std::string dir = shared + "-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        return {};
    const std::string copy = dir + "/catalog";
    int code = 0;
    testsupport::RunCapture("cp -al " + ShellQuote(shared) + " " + ShellQuote(copy) + " && rm " +
                                ShellQuote(copy + "/catalog.db") + " && cp " +
                                ShellQuote(shared + "/catalog.db") + " " + ShellQuote(copy + "/catalog.db"),
                            code);
    return code == 0 ? copy : "";
}

class InstallEndToEnd : public ::testing::Test {
protected:
    std::string catalog_ = PrivateCatalog(testsupport::DemoCatalog());
    testsupport::ServerProcess server_;
    testsupport::TempMachine machine_{"demo"};

    void TearDown() override {
        if (!catalog_.empty())
            fs::remove_all(fs::path(catalog_).parent_path());
    }

    void SetUp() override {
        ASSERT_FALSE(catalog_.empty()) << "the demo catalog could not be built or copied";
        ASSERT_TRUE(server_.Start(catalog_));
        ASSERT_EQ(Run("vandrel-cli", "update-db").code, 0);
        const Cli scan = Run("vandrel-cli", "scan --json");
        ASSERT_EQ(scan.code, 0) << scan.out;
        package_ = Offered(scan.doc, kPackage);
        ASSERT_FALSE(package_.empty()) << "the scan does not offer " << kPackage << ":\n" << scan.out;
        for (const json& p : scan.doc["packages"])
            if (p["package"] == package_)
                driverId_ = p["driverId"];
        baseline_ = ServerReports(driverId_);
    }

    std::string Env() const {
        return "VANDREL_MACHINE=" + ShellQuote(machine_.Folder()) +
               " VANDREL_SERVER=" + ShellQuote(server_.Url());
    }

    // Runs a program of the build on the machine; doc is its JSON output when it printed some.
    Cli Run(const std::string& program, const std::string& args) const {
        const testsupport::CommandResult r = testsupport::RunCommandLine(
            Env() + " " + ShellQuote(BinPath(program)) + " " + args + " 2>/dev/null");
        Cli c{r.code, r.out, json::parse(r.out, nullptr, false)};
        return c;
    }

    // The file name of the package so named in a scan's or list's output, "" when it is not offered.
    static std::string Offered(const json& doc, const std::string& name = kPackage) {
        if (!doc.is_object() || !doc.contains("packages"))
            return {};
        for (const json& p : doc["packages"])
            if (p["name"] == name)
                return p["package"].get<std::string>();
        return {};
    }

    Cli Install(const std::string& more = "") const {
        return Run("vandrel-cli",
                   "install " + ShellQuote(package_) + " --yes --no-restore-point --json " + more);
    }

    // The registry value as `reg query` prints it, "" when absent.
    std::string RegValue(const std::string& key, const std::string& name) const {
        const Cli r = Run("vandrel-machine", "reg query " + ShellQuote(key) + " /v " + name);
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string word, type, value;
            if (words >> word >> type >> value && word == name)
                return value;
        }
        return {};
    }

    // What the server decoded of the reports about one driver (since the test began, for its driver).
    struct Reports {
        int attempts = 0, successes = 0;
        std::map<std::string, int> failures; // error name -> count
    };
    Reports ServerReports(int driverId) {
        const Cli r = Run("vandrel-server", "reports --catalog " + ShellQuote(catalog_) + " --json");
        Reports reports;
        if (r.doc.is_object())
            for (const json& d : r.doc["drivers"])
                if (d["driverId"] == driverId) {
                    reports.attempts = d["attempts"].get<int>() - baseline_.attempts;
                    reports.successes = d["successes"].get<int>() - baseline_.successes;
                    for (const json& f : d["failures"]) {
                        const std::string error = f["error"];
                        const int n = f["count"].get<int>() - baseline_.failures[error];
                        if (n > 0)
                            reports.failures[error] = n;
                    }
                }
        return reports;
    }

    std::string package_;
    int driverId_ = 0;
    Reports baseline_;
};

const json* PackageOf(const json& doc, const std::string& package) {
    for (const json& p : doc["packages"])
        if (p["package"] == package)
            return &p;
    return nullptr;
}

TEST_F(InstallEndToEnd, InfPackageIsInstalledVerifiedAndNoLongerOffered) {
    const std::string logLevel = RegValue(kSetupKey, "LogLevel");
    const Cli install = Install();
    ASSERT_EQ(install.code, 0) << install.out;
    ASSERT_TRUE(install.doc.is_object()) << install.out;
    EXPECT_EQ(install.doc["summary"]["result"], "finished");
    const json& p = install.doc["packages"][0];
    EXPECT_EQ(p["result"], "installed") << p.dump(2);
    EXPECT_EQ(p["issue"], "isSuccess");
    ASSERT_EQ(p["devices"].size(), 1u) << p.dump(2);
    EXPECT_EQ(p["devices"][0]["result"], "installed");
    EXPECT_EQ(p["devices"][0]["error"], "");
    // The verbose setup logging of the installation is over with it.
    EXPECT_EQ(RegValue(kSetupKey, "LogLevel"), logLevel);
    // The report went out before the command ended.
    const Reports reports = ServerReports(driverId_);
    EXPECT_EQ(reports.attempts, 1);
    EXPECT_EQ(reports.successes, 1);

    const Cli scan = Run("vandrel-cli", "scan --json");
    ASSERT_EQ(scan.code, 0) << scan.out;
    EXPECT_EQ(Offered(scan.doc), "") << scan.out;

    const Cli status = Run("vandrel-cli", "status --json");
    ASSERT_EQ(status.code, 0) << status.out;
    const json* s = PackageOf(status.doc, package_);
    ASSERT_NE(s, nullptr) << status.out;
    EXPECT_EQ((*s)["status"], "installed");
    EXPECT_EQ((*s)["waitingForReboot"], false);
    ASSERT_FALSE((*s)["attempts"].empty());
    EXPECT_EQ((*s)["attempts"][0]["result"], "installed");
    EXPECT_NE((*s)["attempts"][0]["time"], "") << "the attempt's time was not understood";
}

// The vendor's setup script finds the machine's tools although they are not on the user's PATH.
TEST_F(InstallEndToEnd, ExeSetupWithAChildProcessIsInstalled) {
    const std::string exe = Offered(Run("vandrel-cli", "list --json").doc, kExePackage);
    ASSERT_FALSE(exe.empty());
    const Cli install = Install(exe);
    ASSERT_TRUE(install.doc.is_object()) << install.out;
    EXPECT_EQ(install.code, 0) << install.out;
    EXPECT_EQ(install.doc["packages"][0]["result"], "installed") << install.out;
    EXPECT_EQ(Offered(Run("vandrel-cli", "scan --json").doc, kExePackage), "");
}

TEST_F(InstallEndToEnd, PackageNeedingARebootIsCompletedByStatusAfterIt) {
    ASSERT_EQ(Run("vandrel-machine", "installer reboot-required").code, 0);
    const Cli install = Install();
    ASSERT_TRUE(install.doc.is_object()) << install.out;
    const json& p = install.doc["packages"][0];
    EXPECT_EQ(p["result"], "check after restart") << p.dump(2);
    EXPECT_EQ(install.code, 3) << "not verified yet: done with problems";
    EXPECT_EQ(install.doc["summary"]["rebootNeeded"], true);
    ASSERT_EQ(Run("vandrel-machine", "installer clear").code, 0);

    // Before the reboot the check waits.
    Cli status = Run("vandrel-cli", "status --json");
    ASSERT_EQ(status.code, 0) << status.out;
    const json* s = PackageOf(status.doc, package_);
    ASSERT_NE(s, nullptr) << status.out;
    EXPECT_EQ((*s)["waitingForReboot"], true);
    EXPECT_EQ((*s)["status"], "check after restart");
    EXPECT_EQ(status.doc["summary"]["checkedAfterReboot"], 0);

    ASSERT_EQ(Run("vandrel-machine", "reboot").code, 0);
    status = Run("vandrel-cli", "status --json");
    ASSERT_EQ(status.code, 0) << status.out;
    s = PackageOf(status.doc, package_);
    ASSERT_NE(s, nullptr) << status.out;
    EXPECT_EQ(status.doc["summary"]["checkedAfterReboot"], 1);
    EXPECT_EQ((*s)["checkedAfterReboot"], true);
    EXPECT_EQ((*s)["waitingForReboot"], false);
    EXPECT_EQ((*s)["status"], "installed");
    EXPECT_EQ(Offered(Run("vandrel-cli", "scan --json").doc), "");
}

TEST_F(InstallEndToEnd, ScriptedFailureShowsItsErrorAndIsReported) {
    // An installer error the classification maps to no particular issue.
    ASSERT_EQ(Run("vandrel-machine", "installer fail 0xE0000203").code, 0);
    const Cli install = Install();
    ASSERT_TRUE(install.doc.is_object()) << install.out;
    EXPECT_EQ(install.code, 1);
    const json& p = install.doc["packages"][0];
    EXPECT_EQ(p["result"], "failed") << p.dump(2);
    ASSERT_EQ(p["devices"].size(), 1u) << p.dump(2);
    EXPECT_EQ(p["devices"][0]["result"], "failed");
    const std::string error = "ERROR_NO_DRIVER_SELECTED";
    EXPECT_EQ(p["devices"][0]["error"], error);
    EXPECT_EQ(p["error"], error);
    EXPECT_EQ(p["issue"], "isFailed");
    // The attempt is on record, and the server decoded the failure under the device's error name.
    const Cli status = Run("vandrel-cli", "status --json");
    const json* s = PackageOf(status.doc, package_);
    ASSERT_NE(s, nullptr) << status.out;
    EXPECT_EQ((*s)["status"], "pending");
    EXPECT_EQ((*s)["attempts"][0]["result"], "pending");
    const Reports reports = ServerReports(driverId_);
    EXPECT_EQ(reports.attempts, 1);
    EXPECT_EQ(reports.successes, 0);
    EXPECT_EQ(reports.failures.count(error), 1u);
}

TEST_F(InstallEndToEnd, KilledInstallationIsReportedAndTheSetupLogLevelRestoredAtTheNextStart) {
    const std::string logLevel = RegValue(kSetupKey, "LogLevel");
    const std::string work = machine_.Folder() + "/drive_c";
    const std::string command = Env() + " exec " + ShellQuote(BinPath("vandrel-cli")) + " install " +
                                ShellQuote(package_) + " --yes --no-restore-point >/dev/null 2>&1";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // In the middle: the installation raised the setup log level and waits for Windows to settle.
    const bool raised =
        testsupport::WaitFor([&] { return RegValue(kSetupKey, "LogLevel") == "0x7070"; }, 60000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(raised) << "the installation never raised the setup log level";
    bool marker = false;
    for (const auto& e : fs::recursive_directory_iterator(work))
        marker = marker || e.path().filename().string().ends_with(".install_started");
    ASSERT_TRUE(marker) << "no unfinished-installation marker in the work folder";

    const Cli next = Run("vandrel-cli", "status --json");
    ASSERT_EQ(next.code, 0) << next.out;
    EXPECT_EQ(next.doc["summary"]["unfinished"], 1) << next.out;
    EXPECT_EQ(RegValue(kSetupKey, "LogLevel"), logLevel);
    // The report of the broken installation reached the server as a failure of the device it was
    // installing when it died.
    const Reports reports = ServerReports(driverId_);
    EXPECT_EQ(reports.attempts, 1);
    EXPECT_EQ(reports.successes, 0);
    EXPECT_EQ(reports.failures, (std::map<std::string, int>{{"BREAKED_INSTALLATION", 1}}));
    // Reported once: the marker is gone.
    EXPECT_EQ(Run("vandrel-cli", "status --json").doc["summary"]["unfinished"], 0);
}

} // namespace
