// Every program and command with --help, an unknown option, a missing value and a bad value: the exit code
// and the first line a user sees.

#include "tests/cli/CliRun.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace {

using clitest::FirstLine;
using clitest::RunProgram;

std::string g_inf; // the fixture INF of the running test

enum Stream { kOut, kErr };

struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    Stream stream;
    std::string first; // the first line starts with it ("{INF}" stands for the corpus INF)
};

std::string Expand(std::string s) {
    for (size_t at; (at = s.find("{INF}")) != std::string::npos;)
        s.replace(at, 5, g_inf);
    return s;
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        // vandrel-cli as a whole.
        {"vandrel-cli", {"--help"}, 0, kOut, "usage: vandrel-cli [OPTIONS] COMMAND"},
        {"vandrel-cli", {"-h"}, 0, kOut, "usage: vandrel-cli [OPTIONS] COMMAND"},
        {"vandrel-cli", {"help"}, 0, kOut, "usage: vandrel-cli [OPTIONS] COMMAND"},
        {"vandrel-cli", {"--version"}, 0, kOut, "vandrel-cli 5."},
        {"vandrel-cli", {}, 2, kErr, "usage: vandrel-cli"},
        {"vandrel-cli", {"--bogus"}, 2, kErr, "vandrel-cli: unknown option --bogus"},
        {"vandrel-cli", {"bogus"}, 2, kErr, "vandrel-cli: unknown command \"bogus\""},
        {"vandrel-cli", {"scan", "--machine"}, 2, kErr, "vandrel-cli scan: unknown option --machine"},
        {"vandrel-cli", {"--server"}, 2, kErr, "vandrel-cli: --server needs a value"},
        {"vandrel-cli",
         {"--machine", "/nonexistent/machine", "inventory"},
         2,
         kErr,
         "vandrel-cli: machine folder /nonexistent/machine does not exist"},
        // Its commands.
        {"vandrel-cli", {"update-db", "--help"}, 0, kOut, "usage: vandrel-cli update-db"},
        {"vandrel-cli", {"update-db", "--force"}, 2, kErr, "vandrel-cli update-db: unknown option --force"},
        {"vandrel-cli", {"update-db"}, 2, kErr, "vandrel-cli: no update server configured"},
        {"vandrel-cli", {"scan", "--help"}, 0, kOut, "usage: vandrel-cli scan"},
        {"vandrel-cli", {"help", "scan"}, 0, kOut, "usage: vandrel-cli scan"},
        {"vandrel-cli", {"scan", "--bogus"}, 2, kErr, "vandrel-cli scan: unknown option --bogus"},
        {"vandrel-cli",
         {"scan", "--time-to-show"},
         2,
         kErr,
         "vandrel-cli scan: --time-to-show needs a value"},
        {"vandrel-cli",
         {"scan", "--time-to-show", "x"},
         2,
         kErr,
         "vandrel-cli scan: bad value for --time-to-show"},
        {"vandrel-cli",
         {"scan", "--time-to-show", "-1"},
         2,
         kErr,
         "vandrel-cli scan: bad value for --time-to-show"},
        {"vandrel-cli", {"scan"}, 2, kErr, "vandrel-cli: no update server configured"},
        {"vandrel-cli", {"download", "--help"}, 0, kOut, "usage: vandrel-cli download"},
        {"vandrel-cli", {"download", "--bogus"}, 2, kErr, "vandrel-cli download: unknown option --bogus"},
        {"vandrel-cli", {"download"}, 2, kErr, "vandrel-cli: no update server configured"},
        {"vandrel-cli",
         {"download", "--all", "X.7z"},
         2,
         kErr,
         "vandrel-cli download: --all excludes PACKAGE"},
        {"vandrel-cli", {"install", "--help"}, 0, kOut, "usage: vandrel-cli install"},
        {"vandrel-cli", {"install", "--bogus"}, 2, kErr, "vandrel-cli install: unknown option --bogus"},
        {"vandrel-cli", {"install", "--all", "X.7z"}, 2, kErr, "vandrel-cli install: --all excludes PACKAGE"},
        // Installing is never the default: nothing named, nothing done.
        {"vandrel-cli", {"install"}, 2, kErr, "vandrel-cli: name the packages to install"},
        // Its questions need a terminal; standard input is none here.
        {"vandrel-cli", {"install", "--all"}, 2, kErr, "vandrel-cli: no terminal to ask before installing"},
        {"vandrel-cli", {"status", "--help"}, 0, kOut, "usage: vandrel-cli status"},
        {"vandrel-cli", {"status", "--bogus"}, 2, kErr, "vandrel-cli status: unknown option --bogus"},
        {"vandrel-cli", {"status", "extra"}, 2, kErr, "vandrel-cli status: unexpected argument extra"},
        {"vandrel-cli", {"list", "-h"}, 0, kOut, "usage: vandrel-cli list"},
        {"vandrel-cli", {"list", "--JSON"}, 2, kErr, "vandrel-cli list: unknown option --JSON"},
        {"vandrel-cli",
         {"list", "--history", "--downloaded"},
         2,
         kErr,
         "vandrel-cli list: --history excludes"},
        {"vandrel-cli", {"list", "extra"}, 2, kErr, "vandrel-cli list: unexpected argument extra"},
        {"vandrel-cli", {"match", "--help"}, 0, kOut, "usage: vandrel-cli match"},
        {"vandrel-cli", {"match", "--bogus"}, 2, kErr, "vandrel-cli match: unknown option --bogus"},
        {"vandrel-cli", {"match"}, 2, kErr, "vandrel-cli match: missing DEVICES_INI"},
        {"vandrel-cli", {"match", "{INF}", "--os"}, 2, kErr, "vandrel-cli match: --os needs a value"},
        {"vandrel-cli",
         {"match", "{INF}", "--os", "10.0.19045-arm64"},
         2,
         kErr,
         "vandrel-cli match: bad value for --os"},
        {"vandrel-cli",
         {"match", "{INF}", "--os", "9.0-x64"},
         2,
         kErr,
         "vandrel-cli match: bad value for --os"},
        {"vandrel-cli",
         {"match", "/nonexistent/Devices.ini"},
         1,
         kErr,
         "vandrel-cli: cannot read /nonexistent/Devices.ini"},
        {"vandrel-cli", {"match", "{INF}"}, 1, kErr, "vandrel-cli: {INF} is not a device inventory"},
        {"vandrel-cli", {"clean-cache", "--help"}, 0, kOut, "usage: vandrel-cli clean-cache"},
        {"vandrel-cli",
         {"clean-cache", "--bogus"},
         2,
         kErr,
         "vandrel-cli clean-cache: unknown option --bogus"},
        {"vandrel-cli", {"inventory", "--help"}, 0, kOut, "usage: vandrel-cli inventory"},
        {"vandrel-cli", {"repair", "--help"}, 0, kOut, "usage: vandrel-cli repair"},
        {"vandrel-cli", {"repair", "--bogus"}, 2, kErr, "vandrel-cli repair: unknown option --bogus"},
        {"vandrel-cli", {"repair", "--inf"}, 2, kErr, "vandrel-cli repair: --inf needs a value"},
        {"vandrel-cli",
         {"repair", "--inf", "relative.inf"},
         2,
         kErr,
         "vandrel-cli: --inf wants a Windows path of the machine"},
        {"vandrel-cli", {"restore-points", "--help"}, 0, kOut, "usage: vandrel-cli restore-points"},
        {"vandrel-cli",
         {"restore-points", "--now"},
         2,
         kErr,
         "vandrel-cli restore-points: unknown option --now"},
        {"vandrel-cli", {"inventory", "--bogus"}, 2, kErr, "vandrel-cli inventory: unknown option --bogus"},
        {"vandrel-cli", {"backup", "--help"}, 0, kOut, "usage: vandrel-cli backup"},
        {"vandrel-cli", {"backup", "--bogus"}, 2, kErr, "vandrel-cli backup: unknown option --bogus"},
        {"vandrel-cli",
         {"backup", "--description"},
         2,
         kErr,
         "vandrel-cli backup: --description needs a value"},
        {"vandrel-cli", {"backups", "--help"}, 0, kOut, "usage: vandrel-cli backups"},
        {"vandrel-cli", {"backups", "--bogus"}, 2, kErr, "vandrel-cli backups: unknown option --bogus"},
        {"vandrel-cli", {"backups", "show", "--help"}, 0, kOut, "usage: vandrel-cli backups show"},
        {"vandrel-cli", {"backups", "show"}, 2, kErr, "vandrel-cli backups show: missing SET"},
        {"vandrel-cli", {"backups", "delete", "--help"}, 0, kOut, "usage: vandrel-cli backups delete"},
        {"vandrel-cli", {"backups", "delete"}, 2, kErr, "vandrel-cli backups delete: missing SET"},
        {"vandrel-cli", {"restore", "--help"}, 0, kOut, "usage: vandrel-cli restore"},
        {"vandrel-cli", {"restore"}, 2, kErr, "vandrel-cli restore: missing SET"},
        {"vandrel-cli", {"restore", "x", "--bogus"}, 2, kErr, "vandrel-cli restore: unknown option --bogus"},
        {"vandrel-cli", {"inf", "--help"}, 0, kOut, "usage: vandrel-cli inf"},
        {"vandrel-cli", {"inf"}, 2, kErr, "vandrel-cli inf: a command is required"},
        {"vandrel-cli", {"inf", "parse", "--help"}, 0, kOut, "usage: vandrel-cli inf parse"},
        {"vandrel-cli", {"help", "inf", "parse"}, 0, kOut, "usage: vandrel-cli inf parse"},
        {"vandrel-cli",
         {"inf", "parse", "{INF}", "--bogus"},
         2,
         kErr,
         "vandrel-cli inf parse: unknown option --bogus"},
        {"vandrel-cli", {"inf", "parse"}, 2, kErr, "vandrel-cli inf parse: missing FILE"},
        {"vandrel-cli",
         {"inf", "parse", "{INF}", "--os"},
         2,
         kErr,
         "vandrel-cli inf parse: --os needs a value"},
        {"vandrel-cli",
         {"inf", "parse", "{INF}", "--os", "10_64,99_64"},
         2,
         kErr,
         "vandrel-cli: unknown OS key \"99_64\""},
        {"vandrel-cli",
         {"inf", "parse", "/nonexistent.inf"},
         1,
         kErr,
         "vandrel-cli: cannot read /nonexistent.inf"},
        {"vandrel-cli",
         {"inf", "parse", "{INF}", "--os", "10_64"},
         3,
         kErr,
         "vandrel-cli: {INF} has no install section [Install_Missing]"},
        {"vandrel-cli", {"inf", "files", "--help"}, 0, kOut, "usage: vandrel-cli inf files"},
        {"vandrel-cli",
         {"inf", "files", "{INF}", "--bogus"},
         2,
         kErr,
         "vandrel-cli inf files: unknown option --bogus"},
        {"vandrel-cli",
         {"inf", "files", "{INF}", "--sections"},
         2,
         kErr,
         "vandrel-cli inf files: --sections needs a value"},
        {"vandrel-cli",
         {"inf", "files", "{INF}", "--sections", "NoSuch"},
         2,
         kErr,
         "vandrel-cli: {INF} has no section [NoSuch]"},
        {"vandrel-cli",
         {"inf", "files", "{INF}"},
         2,
         kErr,
         "vandrel-cli: inf files needs --sections or --all-sources"},
        {"vandrel-cli", {"inf", "params", "--help"}, 0, kOut, "usage: vandrel-cli inf params"},
        {"vandrel-cli",
         {"inf", "params", "{INF}", "--bogus"},
         2,
         kErr,
         "vandrel-cli inf params: unknown option --bogus"},
        {"vandrel-cli", {"inf", "params", "{INF}"}, 2, kErr, "vandrel-cli inf params: missing --section"},
        {"vandrel-cli",
         {"inf", "params", "{INF}", "--section"},
         2,
         kErr,
         "vandrel-cli inf params: --section needs a value"},
        {"vandrel-cli",
         {"inf", "params", "{INF}", "--section", "nosuch"},
         2,
         kErr,
         "vandrel-cli: {INF} has no section [nosuch]"},
        {"vandrel-cli", {"vendor", "--help"}, 0, kOut, "usage: vandrel-cli vendor"},
        {"vandrel-cli",
         {"vendor", "Intel", "--bogus"},
         2,
         kErr,
         "vandrel-cli vendor: unknown option --bogus"},
        {"vandrel-cli", {"vendor"}, 2, kErr, "vandrel-cli vendor: missing NAME"},
        {"vandrel-cli", {"cat", "dump", "--help"}, 0, kOut, "usage: vandrel-cli cat dump"},
        {"vandrel-cli",
         {"cat", "dump", "x.cat", "--bogus"},
         2,
         kErr,
         "vandrel-cli cat dump: unknown option --bogus"},
        {"vandrel-cli", {"cat", "dump"}, 2, kErr, "vandrel-cli cat dump: missing FILE"},
        {"vandrel-cli", {"cat", "dump", "{INF}"}, 1, kErr, "vandrel-cli: {INF} is not a catalog"},
        {"vandrel-cli", {"signers", "--help"}, 0, kOut, "usage: vandrel-cli signers"},
        {"vandrel-cli",
         {"signers", "x.exe", "--bogus"},
         2,
         kErr,
         "vandrel-cli signers: unknown option --bogus"},
        {"vandrel-cli", {"signers"}, 2, kErr, "vandrel-cli signers: missing FILE"},
        {"vandrel-cli", {"signers", "{INF}"}, 1, kErr, "vandrel-cli: {INF} is not signed"},

        // vandrel-machine.
        {"vandrel-machine", {"--help"}, 0, kOut, "usage: vandrel-machine [OPTIONS] COMMAND"},
        {"vandrel-machine", {"-h"}, 0, kOut, "usage: vandrel-machine [OPTIONS] COMMAND"},
        {"vandrel-machine", {"--version"}, 0, kOut, "vandrel-machine 5."},
        {"vandrel-machine", {}, 2, kErr, "usage: vandrel-machine"},
        {"vandrel-machine", {"bogus"}, 2, kErr, "vandrel-machine: unknown command \"bogus\""},
        {"vandrel-machine", {"--machine"}, 2, kErr, "vandrel-machine: --machine needs a value"},
        {"vandrel-machine", {"create", "--help"}, 0, kOut, "usage: vandrel-machine create"},
        {"vandrel-machine",
         {"create", "m", "--bogus"},
         2,
         kErr,
         "vandrel-machine create: unknown option --bogus"},
        {"vandrel-machine", {"create", "m", "--os"}, 2, kErr, "vandrel-machine create: --os needs a value"},
        {"vandrel-machine",
         {"create", "m", "--arch", "arm"},
         2,
         kErr,
         "vandrel-machine create: --arch wants x86 or x64"},
        {"vandrel-machine", {"create"}, 2, kErr, "vandrel-machine create: missing DIR"},
        {"vandrel-machine", {"info", "--help"}, 0, kOut, "usage: vandrel-machine info"},
        {"vandrel-machine", {"info", "--bogus"}, 2, kErr, "vandrel-machine info: unknown option --bogus"},
        {"vandrel-machine", {"ps", "--help"}, 0, kOut, "usage: vandrel-machine ps"},
        {"vandrel-machine", {"ps", "extra"}, 2, kErr, "vandrel-machine ps: unexpected argument extra"},
        {"vandrel-machine", {"idle", "--help"}, 0, kOut, "usage: vandrel-machine idle"},
        {"vandrel-machine", {"idle"}, 2, kErr, "vandrel-machine idle: missing SECONDS"},
        {"vandrel-machine", {"idle", "x"}, 2, kErr, "vandrel-machine idle: bad value \"x\" for SECONDS"},
        {"vandrel-machine", {"resume", "--help"}, 0, kOut, "usage: vandrel-machine resume"},
        {"vandrel-machine", {"resume", "--all"}, 2, kErr, "vandrel-machine resume: unknown option --all"},
        {"vandrel-machine", {"clock", "--help"}, 0, kOut, "usage: vandrel-machine clock"},
        {"vandrel-machine",
         {"clock", "--reset", "--advance", "5"},
         2,
         kErr,
         "vandrel-machine clock: --advance excludes --reset"},
        {"vandrel-machine", {"reboot", "--help"}, 0, kOut, "usage: vandrel-machine reboot"},
        {"vandrel-machine", {"reboot", "--now"}, 2, kErr, "vandrel-machine reboot: unknown option --now"},
        {"vandrel-machine", {"installer", "--help"}, 0, kOut, "usage: vandrel-machine installer"},
        {"vandrel-machine",
         {"installer", "reboot-required", "--help"},
         0,
         kOut,
         "usage: vandrel-machine installer reboot-required"},
        {"vandrel-machine",
         {"installer", "no-change", "--help"},
         0,
         kOut,
         "usage: vandrel-machine installer no-change"},
        {"vandrel-machine",
         {"installer", "antivirus-deletes-inf", "--help"},
         0,
         kOut,
         "usage: vandrel-machine installer antivirus-deletes-inf"},
        {"vandrel-machine",
         {"installer", "device-fails-after", "--help"},
         0,
         kOut,
         "usage: vandrel-machine installer device-fails-after"},
        {"vandrel-machine",
         {"installer", "show", "--help"},
         0,
         kOut,
         "usage: vandrel-machine installer show"},
        {"vandrel-machine",
         {"installer", "clear", "--help"},
         0,
         kOut,
         "usage: vandrel-machine installer clear"},
        {"vandrel-machine",
         {"installer", "fail", "--help"},
         0,
         kOut,
         "usage: vandrel-machine installer fail"},
        {"vandrel-machine", {"installer"}, 2, kErr, "vandrel-machine installer: "},
        {"vandrel-machine", {"installer", "fail"}, 2, kErr, "vandrel-machine installer fail: missing CODE"},
        {"vandrel-machine",
         {"installer", "fail", "0xZZ"},
         2,
         kErr,
         "vandrel-machine installer fail: bad value for CODE"},
        {"vandrel-machine",
         {"installer", "no-change", "--next", "0"},
         2,
         kErr,
         "vandrel-machine installer no-change: bad value for --next"},
        {"vandrel-machine", {"install-inf", "--help"}, 0, kOut, "usage: vandrel-machine install-inf"},
        {"vandrel-machine", {"install-inf"}, 2, kErr, "vandrel-machine install-inf: missing INF"},
        {"vandrel-machine",
         {"install-inf", "x.inf", "--bogus"},
         2,
         kErr,
         "vandrel-machine install-inf: unknown option --bogus"},
        {"vandrel-machine", {"devices", "--help"}, 0, kOut, "usage: vandrel-machine devices"},
        {"vandrel-machine", {"devices", "--JSON"}, 2, kErr, "vandrel-machine devices: unknown option --JSON"},
        {"vandrel-machine", {"device", "set", "--help"}, 0, kOut, "usage: vandrel-machine device set"},
        {"vandrel-machine", {"help", "device"}, 0, kOut, "usage: vandrel-machine device"},
        {"vandrel-machine",
         {"device", "set", "K", "--bogus", "1"},
         2,
         kErr,
         "vandrel-machine device set: unknown option --bogus"},
        {"vandrel-machine",
         {"device", "set", "K", "--problem"},
         2,
         kErr,
         "vandrel-machine device set: --problem needs a value"},
        {"vandrel-machine",
         {"device", "set", "K", "--present", "2"},
         2,
         kErr,
         "vandrel-machine device set: bad value for --present"},
        {"vandrel-machine",
         {"device", "set", "K", "--status", "xyz"},
         2,
         kErr,
         "vandrel-machine device set: bad value for --status"},
        {"vandrel-machine", {"gen-devices", "--help"}, 0, kOut, "usage: vandrel-machine gen-devices"},
        {"vandrel-machine",
         {"gen-devices", "5", "--bogus"},
         2,
         kErr,
         "vandrel-machine gen-devices: unknown option --bogus"},
        {"vandrel-machine", {"gen-devices", "abc"}, 2, kErr, "vandrel-machine gen-devices: bad value for N"},
        {"vandrel-machine", {"gen-devices"}, 2, kErr, "vandrel-machine gen-devices: missing N"},
        {"vandrel-machine", {"drives", "--help"}, 0, kOut, "usage: vandrel-machine drives"},
        {"vandrel-machine",
         {"drives", "SATA", "--bogus"},
         2,
         kErr,
         "vandrel-machine drives: unknown option --bogus"},
        {"vandrel-machine", {"drives"}, 2, kErr, "vandrel-machine drives: missing BUS"},
        {"vandrel-machine", {"drives", "FOO"}, 2, kErr, "vandrel-machine drives: unknown bus type FOO"},
        {"vandrel-machine", {"import-host", "--help"}, 0, kOut, "usage: vandrel-machine import-host"},
        {"vandrel-machine",
         {"import-host", "d", "--bogus"},
         2,
         kErr,
         "vandrel-machine import-host: unknown option --bogus"},
        {"vandrel-machine", {"import-host"}, 2, kErr, "vandrel-machine import-host: missing DIR"},
        // reg and schtasks keep their Windows namesakes' syntax and exit codes.
        {"vandrel-machine", {"reg", "--help"}, 0, kOut, "REG Operation [Parameter List]"},
        {"vandrel-machine", {"help", "reg"}, 0, kOut, "REG Operation [Parameter List]"},
        {"vandrel-machine", {"reg", "query", "HKLM\\SOFTWARE", "/bogus"}, 1, kErr, "ERROR: Invalid syntax."},
        {"vandrel-machine", {"schtasks", "--help"}, 0, kOut, "SCHTASKS /Create"},
        {"vandrel-machine", {"schtasks", "/Query", "/Bogus"}, 1, kErr, "ERROR: Invalid syntax."},
        // sc and icacls print their errors on standard output, as their namesakes do.
        {"vandrel-machine", {"sc", "--help"}, 0, kOut, "DESCRIPTION:"},
        {"vandrel-machine", {"sc", "bogus"}, 1, kOut, "ERROR:  Unrecognized command"},
        {"vandrel-machine",
         {"sc", "config", "wuauserv", "start=", "never"},
         1,
         kOut,
         "ERROR:  Invalid start= field"},
        {"vandrel-machine", {"sc", "query", "nosuchservice"}, 1, kOut, "[SC] OpenService FAILED 1060:"},
        {"vandrel-machine", {"icacls", "--help"}, 0, kOut, "ICACLS name"},
        {"vandrel-machine", {"icacls", "C:\\Windows", "/bogus"}, 1, kOut, "Invalid parameter \"/bogus\""},
        {"vandrel-machine", {"icacls-set", "--help"}, 0, kOut, "usage: vandrel-machine icacls-set"},
        {"vandrel-machine", {"icacls-set"}, 2, kErr, "vandrel-machine icacls-set: missing FOLDER"},
        {"vandrel-machine", {"restore-points", "--help"}, 0, kOut, "usage: vandrel-machine restore-points"},
        {"vandrel-machine",
         {"restore-points", "--type", "x"},
         2,
         kErr,
         "vandrel-machine restore-points: bad value for --type"},
        {"vandrel-machine", {"msiexec", "--help"}, 0, kOut, "msiexec /i Product.msi"},
        {"vandrel-machine", {"msiexec", "/i"}, 1, kErr, "msiexec: no package (/i PACKAGE)"},

        // vandrel-server.
        {"vandrel-server", {"--help"}, 0, kOut, "usage: vandrel-server [OPTIONS] COMMAND"},
        {"vandrel-server", {"--version"}, 0, kOut, "vandrel-server 5."},
        {"vandrel-server", {}, 2, kErr, "usage: vandrel-server"},
        {"vandrel-server", {"bogus"}, 2, kErr, "vandrel-server: unknown command \"bogus\""},
        {"vandrel-server", {"serve", "--help"}, 0, kOut, "usage: vandrel-server serve"},
        {"vandrel-server",
         {"serve", "--catalog", "c", "--bogus"},
         2,
         kErr,
         "vandrel-server serve: unknown option --bogus"},
        {"vandrel-server", {"serve", "--bogus"}, 2, kErr, "vandrel-server serve: unknown option --bogus"},
        {"vandrel-server", {"serve", "--catalog"}, 2, kErr, "vandrel-server serve: --catalog needs a value"},
        {"vandrel-server",
         {"serve", "--catalog", "c", "--listen", "nocolon"},
         2,
         kErr,
         "vandrel-server: bad value \"nocolon\" for --listen"},
        {"vandrel-server",
         {"serve", "--catalog", "c", "--listen", "h:99999"},
         2,
         kErr,
         "vandrel-server: bad port"},
        {"vandrel-server",
         {"serve", "--catalog", "c", "--max-upload", "lots"},
         2,
         kErr,
         "vandrel-server serve: bad value for --max-upload"},
        {"vandrel-server", {"catalog", "--help"}, 0, kOut, "usage: vandrel-server catalog"},
        {"vandrel-server", {"catalog"}, 2, kErr, "vandrel-server catalog: a command is required"},
        {"vandrel-server", {"catalog", "build", "--help"}, 0, kOut, "usage: vandrel-server catalog build"},
        {"vandrel-server",
         {"catalog", "build", "--packages", "p", "--out", "o", "--bogus"},
         2,
         kErr,
         "vandrel-server catalog build: unknown option --bogus"},
        {"vandrel-server",
         {"catalog", "build", "--packages"},
         2,
         kErr,
         "vandrel-server catalog build: --packages needs a value"},
        {"vandrel-server",
         {"catalog", "build", "--packages", "p", "--out", "o", "--date", "2024/05/01"},
         2,
         kErr,
         "vandrel-server catalog build: bad value for --date"},
        {"vandrel-server", {"catalog", "demo", "--help"}, 0, kOut, "usage: vandrel-server catalog demo"},
        {"vandrel-server",
         {"catalog", "demo", "--out", "o", "--bogus"},
         2,
         kErr,
         "vandrel-server catalog demo: unknown option --bogus"},
        {"vandrel-server",
         {"catalog", "demo", "--out"},
         2,
         kErr,
         "vandrel-server catalog demo: --out needs a value"},
        {"vandrel-server", {"catalog", "info", "--help"}, 0, kOut, "usage: vandrel-server catalog info"},
        {"vandrel-server",
         {"catalog", "info", "d", "--bogus"},
         2,
         kErr,
         "vandrel-server catalog info: unknown option --bogus"},
        {"vandrel-server", {"catalog", "info"}, 2, kErr, "vandrel-server catalog info: missing DIR"},
        {"vandrel-server", {"catalog", "info", "/nonexistent"}, 1, kErr, "vandrel-server: "},
        {"vandrel-server", {"reports", "--help"}, 0, kOut, "usage: vandrel-server reports"},
        {"vandrel-server", {"reports"}, 2, kErr, "vandrel-server reports: missing --catalog"},
        {"vandrel-server",
         {"reports", "--catalog", "d", "--bogus"},
         2,
         kErr,
         "vandrel-server reports: unknown option --bogus"},
        {"vandrel-server", {"reports", "--catalog", "/nonexistent"}, 1, kErr, "vandrel-server: "},
    };
    return cases;
}

class Conventions : public ::testing::Test {
protected:
    void SetUp() override { g_inf = clitest::WriteFixtureInf(dir_); }

    // A machine for the commands that get that far; no server, so nothing reaches the network.
    testsupport::TempMachine machine_{"demo"};
    std::string dir_ = testsupport::MakeTempDir("vandrel-conventions");
    std::vector<std::string> env_{"VANDREL_MACHINE=" + machine_.Folder(), "VANDREL_SERVER="};

    void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(Conventions, EveryCommandAnswersHelpAndBadUsage) {
    for (const Case& c : Cases()) {
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(Expand(a));
        std::string shown = c.program;
        for (const auto& a : args)
            shown += " " + a;
        clitest::Run r = RunProgram(c.program, args, env_);
        const std::string& text = c.stream == kOut ? r.out : r.err;
        EXPECT_EQ(r.code, c.code) << shown << "\nstdout: " << r.out << "\nstderr: " << r.err;
        EXPECT_TRUE(FirstLine(text).starts_with(Expand(c.first)))
            << shown << "\nwanted first line: " << Expand(c.first) << "\ngot: " << FirstLine(text);
        if (c.code == 0 && !c.args.empty() && (c.args.back() == "--help" || c.args.back() == "-h")) {
            EXPECT_TRUE(r.err.empty()) << shown << ": " << r.err;
        }
    }
}

// The commands a program's help lists (groups opened), as "inf parse".
std::set<std::string> ListedCommands(const std::string& program, const std::string& prefix = "") {
    std::vector<std::string> args;
    std::istringstream words(prefix);
    for (std::string w; words >> w;)
        args.push_back(w);
    args.push_back("--help");
    std::istringstream help(RunProgram(program, args).out);
    std::set<std::string> out;
    bool inList = false;
    for (std::string line; std::getline(help, line);) {
        if (line == "Commands:") {
            inList = true;
            continue;
        }
        if (!inList || line.size() < 3 || line[0] != ' ' || line[2] == ' ') {
            inList = inList && !line.empty();
            continue;
        }
        std::string name = line.substr(2, line.find(' ', 2) - 2);
        std::string full = prefix.empty() ? name : prefix + " " + name;
        std::set<std::string> sub = ListedCommands(program, full);
        if (sub.empty())
            out.insert(full);
        out.insert(sub.begin(), sub.end());
    }
    return out;
}

TEST_F(Conventions, TheTableCoversEveryListedCommand) {
    std::set<std::string> covered;
    for (const Case& c : Cases()) {
        std::string words;
        for (const auto& a : c.args) {
            if (a.starts_with("-"))
                break;
            words += (words.empty() ? "" : " ") + a;
        }
        if (!c.args.empty() && (c.args.back() == "--help" || c.args.back() == "-h"))
            covered.insert(c.program + " " + words);
    }
    for (const std::string program : {"vandrel-cli", "vandrel-machine", "vandrel-server"}) {
        const std::set<std::string> listed = ListedCommands(program);
        EXPECT_GT(listed.size(), 2u) << program;
        for (const std::string& command : listed)
            EXPECT_TRUE(covered.count(program + " " + command))
                << program << " " << command << " has no --help case";
    }
}

} // namespace
