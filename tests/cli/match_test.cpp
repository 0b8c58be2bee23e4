// vandrel-cli match against vandrel-server: the demo machine's own inventory gives the offers of its scan
// and leaves the work folder alone; another PC's inventory is matched from the file alone, for the
// Windows --os names.

#include "tests/cli/CliRun.h"
#include "tests/support/JsonSchema.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
using clitest::RunProgram;
using nlohmann::json;

using testsupport::ReadHostFile;
using testsupport::WriteHostFile;

// Every file of a folder (not below) with its bytes.
std::map<std::string, std::string> Contents(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() != ".log")
            files[e.path().filename().string()] = ReadHostFile(e.path());
    return files;
}

json Parse(const clitest::Run& r) {
    return json::parse(r.out, nullptr, false);
}

class MatchCommand : public ::testing::Test {
protected:
    std::string dir_ = testsupport::MakeTempDir("vandrel-match");
    void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(MatchCommand, TheMachinesOwnInventoryGivesTheOffersOfItsScan) {
    const std::string catalog = testsupport::DemoCatalog();
    ASSERT_FALSE(catalog.empty()) << "the demo catalog could not be built";
    testsupport::ServerProcess server;
    ASSERT_TRUE(server.Start(catalog));
    testsupport::TempMachine machine("demo");
    const std::vector<std::string> env{"VANDREL_MACHINE=" + machine.Folder(),
                                       "VANDREL_SERVER=" + server.Url()};

    const clitest::Run scan = RunProgram("vandrel-cli", {"scan", "--json"}, env);
    ASSERT_EQ(scan.code, 0) << scan.err;
    const json scanned = Parse(scan);
    ASSERT_GT(scanned["packages"].size(), 3u) << scan.out;

    // A fresh inventory, as another program run would copy it off this machine.
    const clitest::Run inventory = RunProgram("vandrel-cli", {"inventory", "--json"}, env);
    ASSERT_EQ(inventory.code, 0) << inventory.err;
    fs::path work;
    for (const auto& e : fs::recursive_directory_iterator(machine.Folder()))
        if (e.path().filename() == "Devices.ini" && e.path().parent_path().filename() == "Vandrel")
            work = e.path().parent_path();
    ASSERT_FALSE(work.empty());
    const fs::path input = fs::path(dir_) / "Devices.ini";
    fs::copy_file(work / "Devices.ini", input);
    const std::string inputBefore = ReadHostFile(input);
    const auto workBefore = Contents(work);
    ASSERT_TRUE(workBefore.count("Scan.ini"));

    const clitest::Run match = RunProgram("vandrel-cli", {"match", input.string(), "--json"}, env);
    ASSERT_EQ(match.code, 0) << match.err;
    const json matched = Parse(match);
    ASSERT_FALSE(matched.is_discarded()) << match.out;
    EXPECT_TRUE(testsupport::ValidateJson(matched, testsupport::LoadSchema("scan")).empty());
    EXPECT_EQ(matched["summary"]["outdated"], scanned["summary"]["outdated"]);
    EXPECT_EQ(matched["summary"]["devices"], scanned["summary"]["devices"]);
    EXPECT_EQ(matched["packages"], scanned["packages"]);

    EXPECT_EQ(ReadHostFile(input), inputBefore);
    const auto workAfter = Contents(work);
    for (const auto& [name, bytes] : workBefore)
        EXPECT_TRUE(workAfter.count(name) && workAfter.at(name) == bytes) << name << " changed";
    for (const auto& [name, bytes] : workAfter)
        EXPECT_TRUE(workBefore.count(name)) << name << " appeared in the work folder";
}

// A catalog of one package whose driver is for Windows 10 x64 only, and an inventory of a device this
// machine does not have, written by hand without the identity of its driver.
class ForeignInventory : public MatchCommand {
protected:
    void SetUp() override {
        const fs::path package = fs::path(dir_) / "packages" / "kestrel";
        fs::create_directories(package);
        WriteHostFile(package / "kestrel.inf",
                      "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Net\r\n"
                      "ClassGuid={4D36E972-E325-11CE-BFC1-08002BE10318}\r\nProvider=%P%\r\n"
                      "DriverVer=05/01/2024,2.0.0.1\r\n[Manufacturer]\r\n%P%=Models,NTamd64.10.0\r\n"
                      "[Models.NTamd64.10.0]\r\n%Dev%=Inst,PCI\\VEN_ABCD&DEV_0001\r\n[Inst]\r\n"
                      "[Strings]\r\nP=\"Kestrel\"\r\nDev=\"Kestrel Gigabit NIC\"\r\n");
        devices_ = (fs::path(dir_) / "Devices.ini").string();
        WriteHostFile(devices_,
                      "[Settings]\r\nUniqueDevices=1\r\n[1]\r\nDeviceDescRaw=Kestrel Gigabit NIC\r\n"
                      "ClassName=Net\r\nClass=Network adapters\r\n"
                      "ClassGUID={4D36E972-E325-11CE-BFC1-08002BE10318}\r\n"
                      "EnumKey=PCI\\VEN_ABCD&DEV_0001\\4&1C3F2A7&0&00E0\r\nIsConnected=1\r\n"
                      "InfPath=oem7.inf\r\nDriverDate=03-01-2020\r\nDriverDateRaw=43891\r\n"
                      "DevDriverVersion=1.0.0.5\r\nDevDriverDate=43891\r\nDevProvider=Kestrel\r\n"
                      "HardwareIDregular=PCI\\VEN_ABCD&DEV_0001\r\nHardwareIDcompat=\r\n");
        catalog_ = (fs::path(dir_) / "catalog").string();
        const testsupport::CommandResult built = testsupport::RunCommandLine(
            testsupport::ShellQuote(testsupport::BinPath("vandrel-server")) + " catalog build --packages " +
            testsupport::ShellQuote(dir_ + "/packages") + " --out " + testsupport::ShellQuote(catalog_) +
            " --known-devices " + testsupport::ShellQuote(devices_) + " --date 2026-12-01 2>&1");
        ASSERT_EQ(built.code, 0) << built.out;
        ASSERT_TRUE(server_.Start(catalog_));
        env_ = {"VANDREL_MACHINE=" + machine_.Folder(), "VANDREL_SERVER=" + server_.Url()};
        const clitest::Run update = RunProgram("vandrel-cli", {"update-db"}, env_);
        ASSERT_EQ(update.code, 0) << update.err;
    }

    std::string devices_, catalog_;
    testsupport::ServerProcess server_;
    testsupport::TempMachine machine_{"minimal"};
    std::vector<std::string> env_;
};

TEST_F(ForeignInventory, IsMatchedFromTheFileForTheWindowsNamed) {
    clitest::Run r = RunProgram("vandrel-cli", {"match", devices_, "--os", "10.0.19045-x64", "--json"}, env_);
    ASSERT_EQ(r.code, 0) << r.err;
    json doc = Parse(r);
    ASSERT_EQ(doc["packages"].size(), 1u) << r.out;
    const json& p = doc["packages"][0];
    EXPECT_EQ(p["version"], "2.0.0.1");
    EXPECT_EQ(p["date"], "2024-05-01");
    ASSERT_EQ(p["devices"].size(), 1u);
    EXPECT_EQ(p["devices"][0]["name"], "Kestrel Gigabit NIC");
    EXPECT_EQ(p["devices"][0]["installedVersion"], "1.0.0.5");
    EXPECT_EQ(p["devices"][0]["installedDate"], "2020-03-01");

    // The package is for Windows 10 only: nothing for Windows 7, and a word about the database's OS.
    r = RunProgram("vandrel-cli", {"match", devices_, "--os", "6.1.7601-x64", "--json"}, env_);
    ASSERT_EQ(r.code, 0) << r.err;
    doc = Parse(r);
    EXPECT_EQ(doc["summary"]["outdated"], 0) << r.out;
    EXPECT_TRUE(doc["packages"].empty()) << r.out;
    EXPECT_NE(r.err.find("the driver database is for OS key 10_64, the devices are matched for 7_64"),
              std::string::npos)
        << r.err;
}

// Without --os, the Windows the inventory records is the one matched for; --os still decides.
TEST_F(ForeignInventory, TheInventorysWindowsIsTheDefault) {
    std::string text = ReadHostFile(devices_);
    text.replace(text.find("[Settings]\r\n"), 12, "[Settings]\r\nWindows=7\r\nx64=1\r\n");
    const std::string win7 = dir_ + "/Devices7.ini";
    WriteHostFile(win7, text);
    clitest::Run r = RunProgram("vandrel-cli", {"match", win7, "--json"}, env_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Parse(r)["packages"].empty()) << r.out;
    EXPECT_NE(r.err.find("the devices are matched for 7_64"), std::string::npos) << r.err;
    r = RunProgram("vandrel-cli", {"match", win7, "--os", "10.0.19045-x64", "--json"}, env_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Parse(r)["packages"].size(), 1u) << r.out;
}

TEST_F(ForeignInventory, BadInputsAreRefused) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::string missingDb = dir_ + "/none.db";
    const std::vector<Case> cases = {
        {{"match", dir_ + "/nosuch.ini"}, 1, "vandrel-cli: cannot read " + dir_ + "/nosuch.ini"},
        {{"match", catalog_ + "/catalog.db"}, 1, "is not a device inventory"},
        {{"match", devices_, "--database", missingDb}, 1, "vandrel-cli: cannot read " + missingDb},
        {{"match", devices_, "--database", devices_}, 1, "is not usable"},
        {{"match", devices_, "--os", "10.0"}, 2, "bad value for --os"},
        {{"match", devices_, "--os", "11.0.22631-x64"}, 2, "bad value for --os"},
    };
    for (const Case& c : cases) {
        const clitest::Run r = RunProgram("vandrel-cli", c.args, env_);
        EXPECT_EQ(r.code, c.code) << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args.back() << "\n" << r.err;
    }
}

} // namespace
