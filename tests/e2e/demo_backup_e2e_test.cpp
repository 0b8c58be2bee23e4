// A user's first backup on a fresh demo machine, through `vandrel-cli` as processes: the drivers the
// machine came with are saved, `backups` lists the set as sound, and `restore` puts a driver back from
// it without staging its package a second time.

#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kGraphics = "PCI\\VEN_8086&DEV_9A49&SUBSYS_22D217AA&REV_01\\3&11583659&0&10";
constexpr const char* kPmDevice = "ACPI\\LEN0268\\3&11583659&0";

class DemoBackup : public ::testing::Test {
protected:
    testsupport::TempMachine machine_{"demo"};

    // A vandrel-cli command on the machine: its exit code, and its JSON output (discarded when none).
    std::pair<int, json> Cli(const std::string& args) const {
        const testsupport::CommandResult r =
            testsupport::RunCommandLine("VANDREL_MACHINE=" + testsupport::ShellQuote(machine_.Folder()) +
                                        " " + testsupport::ShellQuote(testsupport::BinPath("vandrel-cli")) +
                                        " " + args + " --json 2>/dev/null");
        return {r.code, json::parse(r.out, nullptr, false)};
    }

    size_t StoreFolders() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(
                 machine_.Folder() + "/drive_c/Windows/System32/DriverStore/FileRepository"))
            ++n;
        return n;
    }

    static const json* Driver(const json& doc, const std::string& instanceId) {
        for (const json& d : doc["drivers"])
            if (d.value("instanceId", "") == instanceId)
                return &d;
        return nullptr;
    }
};

TEST_F(DemoBackup, FactoryDriversAreBackedUpListedAndRestored) {
    const auto [saved, backup] = Cli("backup --description factory");
    ASSERT_EQ(saved, 0) << backup.dump(2);
    const json& summary = backup["summary"];
    EXPECT_GE(summary["backedUp"].get<int>(), 20) << backup.dump(2);
    EXPECT_EQ(summary["failed"], 0);
    const json* gpu = Driver(backup, kGraphics);
    const json* pm = Driver(backup, kPmDevice);
    ASSERT_NE(gpu, nullptr) << backup.dump(2);
    ASSERT_NE(pm, nullptr) << backup.dump(2);
    EXPECT_EQ((*gpu)["backedUp"], true);
    EXPECT_EQ((*gpu)["version"], "27.20.100.8935");
    // Its description is an indirect string in the registry; people read its text.
    EXPECT_EQ((*gpu)["name"], "Intel(R) Iris(R) Xe Graphics");
    EXPECT_EQ((*pm)["system"], false);
    const std::string set = summary["set"];

    const auto [listed, sets] = Cli("backups");
    ASSERT_EQ(listed, 0) << sets.dump(2);
    ASSERT_EQ(sets["sets"].size(), 1u) << sets.dump(2);
    const json& first = sets["sets"][0];
    EXPECT_EQ(first["name"], set);
    EXPECT_EQ(first["description"], "factory");
    EXPECT_EQ(first["drivers"], summary["backedUp"]);
    EXPECT_EQ(first["manifest"], "valid");
    EXPECT_EQ(first["damaged"], false);

    const size_t folders = StoreFolders();
    const std::string deviceId = (*pm)["deviceId"];
    const auto [restoredCode, restore] =
        Cli("restore " + testsupport::ShellQuote(set) + " --devices " + deviceId);
    ASSERT_EQ(restoredCode, 0) << restore.dump(2);
    EXPECT_EQ(restore["summary"]["restored"], 1) << restore.dump(2);
    ASSERT_EQ(restore["drivers"].size(), 1u);
    EXPECT_EQ(restore["drivers"][0]["restored"], true);
    // The store knew the package already: it keeps one copy.
    EXPECT_EQ(StoreFolders(), folders);

    const auto [again, after] = Cli("backup --devices " + testsupport::ShellQuote(kPmDevice));
    ASSERT_EQ(again, 0) << "the restored driver can be backed up again:\n" << after.dump(2);
    EXPECT_EQ(after["drivers"][0]["version"], "10.3.0.0");
}

} // namespace
