// vandrel-cli backup, backups, backups show and restore as a user runs them (a 32-bit program: its restores
// go through the 64-bit helper), their JSON against docs/schema, and the damaged set that restore refuses.

#include "tests/backup/BackupFixture.h"

#include "tests/support/JsonSchema.h"

#include <nlohmann/json.hpp>

namespace {

using backuptest::BackupTest;
using nlohmann::json;

class BackupCli : public BackupTest {
protected:
    testsupport::CommandResult Cli(const std::string& args) {
        return testsupport::RunCommandLine(testsupport::ShellQuote(testsupport::BinPath("vandrel-cli")) +
                                           " " + args);
    }

    // Runs the command and checks its exit code and its JSON against the schema; the document.
    json Valid(const std::string& args, int code, const std::string& schema) {
        testsupport::CommandResult r = Cli(args + " --json");
        EXPECT_EQ(r.code, code) << args << "\n" << r.out;
        json doc = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << args << "\n" << r.out;
        for (const std::string& problem : testsupport::ValidateJson(doc, testsupport::LoadSchema(schema)))
            ADD_FAILURE() << args << " against " << schema << ": " << problem;
        return doc;
    }
};

TEST_F(BackupCli, BackUpListRestoreAndRefuseADamagedSet) {
    AddNic();
    InstallThroughWindows("kestrel4", "03/04/2024", "4.0.0.1");

    Valid("backups", 0, "backups");
    json saved = Valid("backup --description 'before 5.0'", 0, "backup");
    ASSERT_EQ(saved["summary"]["backedUp"], 1);
    ASSERT_EQ(saved["drivers"].size(), 1u);
    EXPECT_EQ(saved["drivers"][0]["instanceId"], backuptest::kNicId);
    const std::string set = saved["summary"]["set"];

    json sets = Valid("backups", 0, "backups");
    ASSERT_EQ(sets["sets"].size(), 1u);
    EXPECT_EQ(sets["sets"][0]["name"], set);
    EXPECT_EQ(sets["sets"][0]["description"], "before 5.0");
    EXPECT_EQ(sets["sets"][0]["damaged"], false);
    // The table on a terminal of 80 columns names the set whole, as restore wants it.
    const testsupport::CommandResult table = testsupport::RunCommandLine(
        "COLUMNS=80 " + testsupport::ShellQuote(testsupport::BinPath("vandrel-cli")) + " backups");
    EXPECT_NE(table.out.find(set + "  "), std::string::npos) << table.out;

    // The set's drivers, with the key that restore --devices takes, also whole on 80 columns.
    json shown = Valid("backups show " + testsupport::ShellQuote(set), 0, "backups-show");
    ASSERT_EQ(shown["drivers"].size(), 1u);
    const std::string key = shown["drivers"][0]["deviceId"];
    EXPECT_EQ(key, saved["drivers"][0]["deviceId"]);
    EXPECT_EQ(shown["drivers"][0]["restorable"], true);
    EXPECT_EQ(shown["summary"]["description"], "before 5.0");
    const testsupport::CommandResult listed = testsupport::RunCommandLine(
        "COLUMNS=80 " + testsupport::ShellQuote(testsupport::BinPath("vandrel-cli")) + " backups show " +
        testsupport::ShellQuote(set));
    EXPECT_EQ(listed.code, 0);
    EXPECT_NE(listed.out.find(key), std::string::npos) << listed.out;

    InstallThroughWindows("kestrel5", "06/01/2024", "5.0.0.0");
    json restored = Valid("restore " + testsupport::ShellQuote(set) + " --devices " + key, 0, "restore");
    EXPECT_EQ(restored["summary"]["restored"], 1);
    EXPECT_EQ(DriverValue("DriverVersion"), "4.0.0.1");

    // One byte of the archive changed: listed as damaged, refused, restored only when forced.
    const std::string zip =
        Folders().Backup + set + "\\" + saved["drivers"][0]["deviceId"].get<std::string>() + ".zip";
    std::string bytes;
    ASSERT_TRUE(platform::ReadFileBytes(zip, bytes));
    bytes.back() ^= 0x01;
    ASSERT_TRUE(platform::WriteFileBytes(zip, bytes));
    EXPECT_EQ(Valid("backups", 0, "backups")["sets"][0]["damaged"], true);
    EXPECT_EQ(Valid("backups show " + testsupport::ShellQuote(set), 0, "backups-show")["summary"]["damaged"],
              true);
    testsupport::CommandResult refused = Cli("restore " + testsupport::ShellQuote(set) + " 2>&1");
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("is damaged"), std::string::npos) << refused.out;
    Valid("restore " + testsupport::ShellQuote(set), 1, "error");

    // Names that are not a set of the backup folder.
    for (const char* name : {"../..", "nothing", "C:\\Windows"}) {
        EXPECT_EQ(Cli("restore " + testsupport::ShellQuote(name)).code, 2) << name;
        EXPECT_EQ(Cli("backups show " + testsupport::ShellQuote(name)).code, 2) << name;
        EXPECT_EQ(Cli("backups delete " + testsupport::ShellQuote(name)).code, 2) << name;
    }
    EXPECT_TRUE(platform::DirectoryExists("C:\\Windows"));
    EXPECT_EQ(Cli("backups delete " + testsupport::ShellQuote(set)).code, 0);
    EXPECT_EQ(Valid("backups", 0, "backups")["sets"].size(), 0u);
}

TEST_F(BackupCli, NothingToBackUpAndUnknownDevicesAreClearErrors) {
    AddNic(); // its driver never went through the store
    testsupport::CommandResult r = Cli("backup 2>&1");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("no driver on this machine can be backed up"), std::string::npos) << r.out;
    InstallThroughWindows("kestrel4", "03/04/2024", "4.0.0.1");
    r = Cli("backup --devices 'PCI\\VEN_0000\\NONE' 2>&1");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("no device PCI\\VEN_0000\\NONE"), std::string::npos) << r.out;
    json saved =
        Valid(std::string("backup --devices ") + testsupport::ShellQuote(backuptest::kNicId), 0, "backup");
    EXPECT_EQ(saved["summary"]["drivers"], 1);
}

} // namespace
