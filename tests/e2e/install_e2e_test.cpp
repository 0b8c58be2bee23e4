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

// The device of this package has one device and an INF installer: the plainest installation there is.
constexpr const char* kPackage = "lenovo-pm-10.3.2.0";
constexpr const char* kSetupKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup";

struct Cli {
    int code = -1;
    std::string out;
    json doc;
};

class InstallEndToEnd : public ::testing::Test {
protected:
    std::string catalog_ = testsupport::DemoCatalog();
    testsupport::ServerProcess server_;
    testsupport::TempMachine machine_{"demo"};

    void SetUp() override {
        ASSERT_FALSE(catalog_.empty()) << "the demo catalog could not be built";
        ASSERT_TRUE(server_.Start(catalog_));
        ASSERT_EQ(Run("vandrel-cli", "update-db").code, 0);
        const Cli scan = Run("vandrel-cli", "scan --json");
        ASSERT_EQ(scan.code, 0) << scan.out;
        package_ = Offered(scan.doc);
        ASSERT_FALSE(package_.empty()) << "the scan does not offer " << kPackage << ":\n" << scan.out;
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

    // The package of kPackage in a scan's or list's output, "" when it is not offered.
    static std::string Offered(const json& doc) {
        if (!doc.is_object() || !doc.contains("packages"))
            return {};
        for (const json& p : doc["packages"])
            if (p["package"].get<std::string>().find(kPackage) != std::string::npos)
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

    // Failures the server decoded for the catalog's drivers: error name -> count.
    std::map<std::string, int> ServerFailures() const {
        const Cli r = Run("vandrel-server", "reports --catalog " + ShellQuote(catalog_) + " --json");
        std::map<std::string, int> failures;
        if (r.doc.is_object())
            for (const json& d : r.doc["drivers"])
                for (const json& f : d["failures"])
                    failures[f["error"].get<std::string>()] += f["count"].get<int>();
        return failures;
    }

    std::string package_;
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
    // The package stays offered, and the server has the failure under the device's error name.
    EXPECT_EQ(Offered(Run("vandrel-cli", "scan --json").doc), package_);
    const auto failures = ServerFailures();
    EXPECT_EQ(failures.count(error), 1u)
        << Run("vandrel-server", "reports --catalog " + ShellQuote(catalog_)).out;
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
    EXPECT_EQ(ServerFailures().count("BREAKED_INSTALLATION"), 1u);
    // Reported once: the marker is gone.
    EXPECT_EQ(Run("vandrel-cli", "status --json").doc["summary"]["unfinished"], 0);
}

} // namespace
