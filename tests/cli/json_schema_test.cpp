// Every --json output validates against its schema in docs/schema, and the validator catches what the
// schemas forbid.

#include "tests/cli/CliRun.h"
#include "tests/support/JsonSchema.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include "platform/Files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

using clitest::RunProgram;
using nlohmann::json;

// The VANDREL_CORPORA environment variable wins over the built-in VANDREL_CORPORA_DIR whenever it
// is set at all, even to an empty string, since only a null result from getenv falls back.
std::string CorporaDir() {
    if (const char* env = std::getenv("VANDREL_CORPORA"))
        return env;
    return VANDREL_CORPORA_DIR;
}

// Joins at most the first ten problems, each followed by a newline, so a schema mismatch that
// cascades cannot flood the failure message; an empty list gives an empty string.
std::string Problems(const std::vector<std::string>& problems) {
    std::string text;
    for (size_t i = 0; i < problems.size() && i < 10; ++i)
        text += problems[i] + "\n";
    return text;
}

// Runs the command, expects the exit code, and checks stdout against the schema.
void ExpectValid(const std::string& program, const std::vector<std::string>& args, int code,
                 const std::string& schema, const std::vector<std::string>& env = {}) {
    // The program and its arguments joined by spaces, used only to label failure messages.
    std::string shown = program;
    for (const auto& a : args)
        shown += " " + a;
    clitest::Run r = RunProgram(program, args, env);
    // EXPECT rather than ASSERT, so a wrong exit code still lets the output be checked against the
    // schema below.
    EXPECT_EQ(r.code, code) << shown << "\n" << r.err;
    // Parsing with no callback and exceptions off yields a discarded value on malformed output
    // instead of throwing, which the next line turns into a readable failure.
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << shown << " printed no JSON:\n" << r.out;
    const json s = testsupport::LoadSchema(schema);
    // A schema that failed to load would make every check meaningless, so the test stops here.
    ASSERT_FALSE(s.is_discarded()) << schema;
    const auto problems = testsupport::ValidateJson(doc, s);
    EXPECT_TRUE(problems.empty()) << shown << " against " << schema << ":\n" << Problems(problems);
}

// The inline schema uses type, required, additionalProperties, minimum, integer, pattern, enum,
// anyOf and a $ref into $defs, so each keyword the CLI schemas rely on is exercised once.
TEST(JsonSchemaValidator, CatchesWhatTheSchemaForbids) {
    const json schema = json::parse(R"({
        "type": "object", "required": ["summary", "items"], "additionalProperties": false,
        "properties": {
            "summary": {"type": "object", "properties": {"count": {"type": "integer", "minimum": 0}}},
            "items": {"type": "array", "items": {"$ref": "#/$defs/item"}}
        },
        "$defs": {"item": {"type": "object", "required": ["date"], "additionalProperties": false, "properties": {
            "date": {"type": "string", "pattern": "^(\\d{4}-\\d{2}-\\d{2})?$"},
            "status": {"enum": ["new", "installed"]},
            "when": {"anyOf": [{"type": "null"}, {"type": "string"}]}}}}
    })");
    // The empty date passes because the pattern's whole group is optional, "when": null takes the
    // null branch of anyOf, and status may be absent because only date is required.
    const json valid =
        json::parse(R"({"summary": {"count": 1}, "items": [{"date": "2024-01-31", "status": "new"},
                                       {"date": "", "when": null}]})");
    EXPECT_TRUE(testsupport::ValidateJson(valid, schema).empty())
        << Problems(testsupport::ValidateJson(valid, schema));
    // Each pair is a document and the expected start of its first problem: a JSON pointer to the
    // offending value, a colon, then the reason.
    const std::vector<std::pair<const char*, const char*>> invalid = {
        {R"([])", "/: is array"},
        {R"({"summary": {}})", "/: lacks items"},
        {R"({"summary": {}, "items": [], "extra": 1})", "/extra: not allowed"},
        {R"({"summary": {"count": -1}, "items": []})", "/summary/count: -1 is below"},
        {R"({"summary": {"count": 1.5}, "items": []})", "/summary/count: is number"},
        {R"({"summary": {}, "items": [{"date": "01-31-2024"}]})",
         "/items/0/date: \"01-31-2024\" does not match"},
        {R"({"summary": {}, "items": [{"date": "", "status": "old"}]})",
         "/items/0/status: \"old\" is not one of"},
        {R"({"summary": {}, "items": [{"date": "", "when": 5}]})", "/items/0/when: 5 matches none of anyOf"},
        {R"({"summary": {}, "items": [{}]})", "/items/0: lacks date"},
    };
    for (const auto& [text, problem] : invalid) {
        const auto problems = testsupport::ValidateJson(json::parse(text), schema);
        ASSERT_FALSE(problems.empty()) << text;
        // Only the first problem is compared, and only by prefix, so the wording after it and any
        // later problems may change without breaking this test; 1.5 fails as "is number" because
        // an integer type rejects a fractional value.
        EXPECT_TRUE(problems.front().starts_with(problem)) << text << ": " << problems.front();
    }
    // A schema that uses more than the validator knows is refused, not half-checked.
    EXPECT_FALSE(testsupport::ValidateJson(json::object(), json::parse(R"({"oneOf": []})")).empty());
}

// Members are initialised in declaration order, so dir_ exists before the fixture INF is written
// into it; env_ points the tools at the demo machine and sets VANDREL_SERVER to an empty value.
class JsonOutput : public ::testing::Test {
protected:
    std::string dir_ = testsupport::MakeTempDir("vandrel-json");
    std::string inf_ = clitest::WriteFixtureInf(dir_);
    testsupport::TempMachine machine_{"demo"};
    std::vector<std::string> env_{"VANDREL_MACHINE=" + machine_.Folder(), "VANDREL_SERVER="};
    // Removes the temporary directory and the fixture INF inside it after each test.
    void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(JsonOutput, FileCommandsValidate) {
    ExpectValid("vandrel-cli", {"vendor", "Intel", "Corp.", "--json"}, 0, "vendor", env_);
    // Exit code 3 here still comes with the normal inf-parse output, not the error object.
    ExpectValid("vandrel-cli", {"inf", "parse", inf_, "--os", "10_64", "--json"}, 3, "inf-parse", env_);
    ExpectValid("vandrel-cli", {"inf", "files", inf_, "--sections", "Install_Good", "--json"}, 0, "inf-files",
                env_);
    ExpectValid("vandrel-cli", {"inf", "params", inf_, "--section", "Install_Good", "--json"}, 0,
                "inf-params", env_);
    const std::string cat = CorporaDir() + "/codebndr__windows-drivers-installer/drivers/arduino/arduino.cat";
    // The corpus file is optional; the skip comes after the INF checks, so those have already run
    // and reported.
    if (!std::filesystem::exists(cat))
        GTEST_SKIP() << "no corpus at " << CorporaDir();
    ExpectValid("vandrel-cli", {"cat", "dump", cat, "--json"}, 0, "cat-dump", env_);
    ExpectValid("vandrel-cli", {"signers", cat, "--json"}, 0, "signers", env_);
}

TEST_F(JsonOutput, FailuresPrintTheErrorObjectWithTheExitCode) {
    // A reference to the fixture environment, shared by every failure case except the two that use
    // their own.
    const std::vector<std::string>& env = env_;
    ExpectValid("vandrel-cli", {"scan", "--json", "--bogus"}, 2, "error", env);
    ExpectValid("vandrel-cli", {"update-db", "--json"}, 2, "error", env);
    ExpectValid("vandrel-cli", {"inf", "parse", "/nonexistent.inf", "--json"}, 1, "error", env);
    ExpectValid("vandrel-cli", {"inf", "params", inf_, "--section", "nosuch", "--json"}, 2, "error", env);
    ExpectValid("vandrel-cli", {"signers", inf_, "--json"}, 1, "error", env);
    // This list replaces env_ rather than extending it, so VANDREL_SERVER is not set for this run.
    ExpectValid("vandrel-machine", {"devices", "--json"}, 3, "error",
                {"VANDREL_MACHINE=/nonexistent/machine"});
    ExpectValid("vandrel-cli", {"inventory", "--json"}, 2, "error", {"VANDREL_MACHINE=/nonexistent/machine"});
    ExpectValid("vandrel-server", {"reports", "--catalog", "/nonexistent", "--json"}, 1, "error", env);
}

// The repair and the restore points on the demo machine: a disabled service and a malformed point.
TEST_F(JsonOutput, RepairAndRestorePointsValidate) {
    // Disabling the service first gives the repair check something to report, hence its exit code
    // 3; the repair after it then succeeds with 0, so the order matters.
    clitest::Run r =
        RunProgram("vandrel-machine", {"sc", "config", "TrustedInstaller", "start=", "disabled"}, env_);
    ASSERT_EQ(r.code, 0) << r.out;
    ExpectValid("vandrel-cli", {"repair", "--check", "--json"}, 3, "repair", env_);
    ExpectValid("vandrel-cli", {"repair", "--json"}, 0, "repair", env_);
    // The restore point is added before the listings so they must describe it.
    r = RunProgram("vandrel-machine", {"restore-points", "--add", "20261301000000.000000+000"}, env_);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ExpectValid("vandrel-cli", {"restore-points", "--create", "--json"}, 0, "restore-points", env_);
    ExpectValid("vandrel-machine", {"restore-points", "--json"}, 0, "machine-restore-points", env_);
}

// The inventory shows devices by their names, not by the forms cleaned for matching ("2 0" for "2.0").
TEST_F(JsonOutput, InventoryShowsRealDeviceNames) {
    clitest::Run r = RunProgram("vandrel-cli", {"inventory", "--json"}, env_);
    ASSERT_EQ(r.code, 0) << r.err;
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    std::set<std::string> names;
    // Only the display names are collected; the checks below look for exact members of this set.
    for (const auto& d : doc["devices"])
        names.insert(d["name"].get<std::string>());
    EXPECT_TRUE(names.count("Trusted Platform Module 2.0")) << r.out.substr(0, 2000);
    EXPECT_FALSE(names.count("Trusted Platform Module 2 0"));
    // Descriptions kept as indirect strings ("@oem12.inf,%iTGLGT2%;...") show their text.
    EXPECT_TRUE(names.count("Intel(R) Iris(R) Xe Graphics")) << r.out.substr(0, 2000);
    for (const std::string& name : names)
        EXPECT_FALSE(name.starts_with("@")) << name;
    // The search includes a trailing space, so it matches only when the name appears whole and is
    // followed by a space in the wide table.
    r = RunProgram("vandrel-cli", {"inventory", "--wide"}, env_);
    EXPECT_NE(r.out.find("Trusted Platform Module 2.0 "), std::string::npos) << r.out;
}

// The sets of the backup folder, a set copied in from elsewhere among them (its size past 2 GiB).
TEST_F(JsonOutput, BackupsValidates) {
    // Validated once before the copied set exists, then again after it is added.
    ExpectValid("vandrel-cli", {"backups", "--json"}, 0, "backups", env_);
    ASSERT_TRUE(platform::ForceDirectories("C:\\ProgramData\\Vandrel\\Backup\\copied"));
    ASSERT_TRUE(platform::WriteFileBytes(
        "C:\\ProgramData\\Vandrel\\Backup\\copied\\params.ini",
        "[General]\r\nDate=11-30-2026\r\nOS=7_32\r\nTotal=3\r\nSize=-1294967296\r\n"));
    clitest::Run r = RunProgram("vandrel-cli", {"backups", "--json"}, env_);
    ASSERT_EQ(r.code, 0) << r.err;
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    ASSERT_EQ(doc["sets"].size(), 1u);
    // The stored -1294967296 plus 2^32 (4294967296) is 3000000000, so the listing must read Size
    // as an unsigned 32-bit value.
    EXPECT_EQ(doc["sets"][0]["size"], 3000000000);
    // Nothing wrote a manifest for this set, so it must be reported as missing.
    EXPECT_EQ(doc["sets"][0]["manifest"], "missing");
    ExpectValid("vandrel-cli", {"backups", "--json"}, 0, "backups", env_);
    // Restoring the copied set fails with exit code 1 and prints the error object.
    ExpectValid("vandrel-cli", {"restore", "copied", "--json"}, 1, "error", env_);
}

// A dry run only lists; the real run deletes, and both print the same vocabulary.
TEST_F(JsonOutput, CleanCacheValidates) {
    ASSERT_TRUE(platform::ForceDirectories("C:\\Intel\\Pkg"));
    // A 2048-byte file, so the cleaned total below has a known value.
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Intel\\Pkg\\setup.exe", std::string(2048, 'x')));
    ExpectValid("vandrel-cli", {"clean-cache", "--dry-run", "--json"}, 0, "clean-cache", env_);
    // The dry run must leave the file in place.
    EXPECT_TRUE(platform::FileExists("C:\\Intel\\Pkg\\setup.exe"));
    clitest::Run r = RunProgram("vandrel-cli", {"clean-cache", "--json"}, env_);
    ASSERT_EQ(r.code, 0) << r.err;
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    // The summary counts bytes removed, here exactly the one 2048-byte file.
    EXPECT_EQ(doc["summary"]["cleaned"], 2048);
    EXPECT_EQ(doc["files"][0]["path"], "C:\\Intel\\Pkg\\setup.exe");
    EXPECT_EQ(doc["files"][0]["deleted"], true);
    EXPECT_FALSE(platform::FileExists("C:\\Intel\\Pkg\\setup.exe"));
    // Runs again with the file already gone, so the output for nothing left to clean must validate
    // as well.
    ExpectValid("vandrel-cli", {"clean-cache", "--json"}, 0, "clean-cache", env_);
}

// The machine's commands against the reference server with the demo catalog.
TEST_F(JsonOutput, ScanCommandsValidate) {
    // An empty path means the demo catalog could not be built.
    const std::string catalog = testsupport::DemoCatalog();
    ASSERT_FALSE(catalog.empty()) << "the demo catalog could not be built";
    testsupport::ServerProcess server;
    ASSERT_TRUE(server.Start(catalog));
    // Unlike env_, this leaves VANDREL_SERVER out; the server is passed with --server on each
    // command that needs it.
    const std::vector<std::string> env{"VANDREL_MACHINE=" + machine_.Folder()};
    const std::string url = server.Url();
    // Order matters: update-db fetches the data scan uses, and download and list --downloaded rely
    // on the scan before them.
    ExpectValid("vandrel-cli", {"--server", url, "update-db", "--json"}, 0, "update-db", env);
    ExpectValid("vandrel-cli", {"--server", url, "scan", "--json"}, 0, "scan", env);
    ExpectValid("vandrel-cli", {"list", "--json"}, 0, "scan", env);
    ExpectValid("vandrel-cli", {"list", "--history", "--json"}, 0, "scan", env);
    ExpectValid("vandrel-cli", {"--server", url, "download", "--json"}, 0, "download", env);
    // An unknown package name exits 2 with the error object.
    ExpectValid("vandrel-cli", {"--server", url, "download", "NOSUCH.7z", "--json"}, 2, "error", env);
    ExpectValid("vandrel-cli", {"list", "--downloaded", "--json"}, 0, "scan", env);
    ExpectValid("vandrel-cli", {"inventory", "--json"}, 0, "inventory", env);
    ExpectValid("vandrel-machine", {"devices", "--json"}, 0, "machine-devices", env);
    ExpectValid("vandrel-server", {"reports", "--catalog", catalog, "--json"}, 0, "reports", env);

    // An installation, and the status that follows it (the package's single device has an INF driver).
    const json list = json::parse(RunProgram("vandrel-cli", {"list", "--json"}, env).out, nullptr, false);
    // is_object also rejects a discarded parse, so malformed output stops the test here.
    ASSERT_TRUE(list.is_object());
    std::string package;
    // If several packages carry this name, the last one listed is installed.
    for (const json& p : list["packages"])
        if (p["name"] == "Lenovo - PM Device")
            package = p["package"];
    ASSERT_FALSE(package.empty()) << list.dump(2);
    // --yes and --no-restore-point let the install run without prompting and without creating a
    // restore point.
    ExpectValid("vandrel-cli", {"--server", url, "install", package, "--yes", "--no-restore-point", "--json"},
                0, "install", env);
    ExpectValid("vandrel-cli", {"status", "--json"}, 0, "status", env);
    // Install with no package named exits 2 and prints the error object.
    ExpectValid("vandrel-cli", {"install", "--json"}, 2, "error", env);
}

} // namespace
