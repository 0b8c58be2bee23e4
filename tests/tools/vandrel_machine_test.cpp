// vandrel-machine run as a program, the way scripts and installers use it.

#include "tests/support/TempMachine.h"
#include "tests/tools/RunTool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

using Result = testsupport::ToolResult;
using testsupport::ReadAll;
using testsupport::RunProgram;

// Each test gets a fresh demo-profile machine in its own temporary folder, built by the tool's own
// create command, so every test also exercises create.
class VandrelMachine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::MakeTempDir("vandrel-machine-tool");
        // The machine sits in a sub-folder so tests can create sibling machines (win7, xp,
        // missing) under dir_, and TearDown removes them all together.
        machine_ = dir_ + "/m";
        Result r = Run({"create", machine_, "--profile", "demo"});
        // A fatal assertion in SetUp makes gtest skip the test body, so no test runs against a
        // machine that failed to be created.
        ASSERT_EQ(r.code, 0) << r.out;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    Result Run(const std::vector<std::string>& args) {
        // Always targets machine_; tests that need another machine call RunProgram with that
        // machine's folder directly.
        return RunProgram(testsupport::BinPath("vandrel-machine"), machine_, args);
    }
    // Lets the arguments read like a reg command line, with "reg" as the tool's first argument.
    Result Reg(const std::vector<std::string>& args) {
        std::vector<std::string> all{"reg"};
        all.insert(all.end(), args.begin(), args.end());
        return Run(all);
    }

    std::string dir_, machine_;
};

TEST_F(VandrelMachine, QueryPrintsLikeRegExe) {
    Result r = Reg({"query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "/v", "ProductId"});
    EXPECT_EQ(r.code, 0);
    // The expected text has a blank line, the hive name written out in full from HKLM, four-space
    // indents, and a trailing blank line.
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\n"
                     "    ProductId    REG_SZ    00330-80000-00000-AA718\n\n");
}

TEST_F(VandrelMachine, AddThenQueryEachType) {
    struct Case {
        const char* type;
        const char* data;
        const char* shown;
    };
    // The type name is also used as the value name. For example, "31" is shown as 0x1f, and hex
    // binary input 00ff10 comes back upper-case.
    const Case cases[] = {
        {"REG_SZ", "hello world", "REG_SZ    hello world"},
        {"REG_EXPAND_SZ", "%SystemRoot%\\inf", "REG_EXPAND_SZ    %SystemRoot%\\inf"},
        {"REG_MULTI_SZ", "one\\0two", "REG_MULTI_SZ    one\\0two"},
        {"REG_DWORD", "31", "REG_DWORD    0x1f"},
        {"reg_dword", "0xFFFFFFFF", "REG_DWORD    0xffffffff"},
        {"REG_QWORD", "0x100000000", "REG_QWORD    0x100000000"},
        {"REG_BINARY", "00ff10", "REG_BINARY    00FF10"},
    };
    for (const auto& c : cases) {
        // /f overwrites without asking, so each add succeeds even though the key already exists
        // after the first case.
        Result add = Reg({"add", "HKCU\\Software\\Tool", "/v", c.type, "/t", c.type, "/d", c.data, "/f"});
        ASSERT_EQ(add.code, 0) << c.type << ": " << add.out;
        EXPECT_EQ(add.out, "The operation completed successfully.\n");
        Result q = Reg({"query", "HKCU\\Software\\Tool", "/v", c.type});
        EXPECT_EQ(q.code, 0) << q.out;
        EXPECT_EQ(q.out, std::string("\nHKEY_CURRENT_USER\\Software\\Tool\n    ") + c.type + "    " +
                             c.shown + "\n\n");
    }
    // The default value and a whole key with a sub-key.
    ASSERT_EQ(Reg({"add", "HKCU\\Software\\Tool\\Sub", "/ve", "/d", "def", "/f"}).code, 0);
    Result q = Reg({"query", "HKCU\\Software\\Tool\\Sub"});
    EXPECT_EQ(q.out, "\nHKEY_CURRENT_USER\\Software\\Tool\\Sub\n    (Default)    REG_SZ    def\n\n");
    Result s = Reg({"query", "HKCU\\Software\\Tool", "/s"});
    // Value names match without regard to case: the later "reg_dword" add replaced the 0x1f value,
    // and the recursive listing keeps the spelling REG_DWORD.
    EXPECT_NE(s.out.find("    REG_DWORD    REG_DWORD    0xffffffff\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("\nHKEY_CURRENT_USER\\Software\\Tool\\Sub\n    (Default)    REG_SZ    def\n"),
              std::string::npos)
        << s.out;
    // Without /s, a sub-key appears only as its path after a blank line.
    Result top = Reg({"query", "HKCU\\Software\\Tool"});
    EXPECT_NE(top.out.find("\n\nHKEY_CURRENT_USER\\Software\\Tool\\Sub\n"), std::string::npos) << top.out;
}

TEST_F(VandrelMachine, ExistingValueIsKeptWithoutForce) {
    // The value does not exist yet, so no /f is needed and no question is asked.
    ASSERT_EQ(Reg({"add", "HKCU\\Software\\Tool", "/v", "x", "/d", "first"}).code, 0);
    Result again = Reg({"add", "HKCU\\Software\\Tool", "/v", "x", "/d", "second"}); // stdin: no answer
    // The overwrite question gets no answer, so the add fails, and the next line shows the first
    // data was kept.
    EXPECT_NE(again.code, 0);
    EXPECT_NE(Reg({"query", "HKCU\\Software\\Tool", "/v", "x"}).out.find("first"), std::string::npos);
}

TEST_F(VandrelMachine, DeleteValueAndKey) {
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Tool\\A", "/v", "x", "/d", "1", "/f"}).code, 0);
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Tool\\A", "/v", "y", "/d", "2", "/f"}).code, 0);
    EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Tool\\A", "/v", "x", "/f"}).code, 0);
    // A missing value gives exit code 1, and the sibling value y is untouched.
    EXPECT_EQ(Reg({"query", "HKLM\\SOFTWARE\\Tool\\A", "/v", "x"}).code, 1);
    EXPECT_EQ(Reg({"query", "HKLM\\SOFTWARE\\Tool\\A", "/v", "y"}).code, 0);
    // A key with sub-keys is only deleted after a confirmation or /f. This refusal leaves A in
    // place.
    EXPECT_NE(Reg({"delete", "HKLM\\SOFTWARE\\Tool"}).code, 0); // no /f and no answer: kept
    EXPECT_EQ(Reg({"query", "HKLM\\SOFTWARE\\Tool\\A"}).code, 0);
    // With /f, the key goes together with its sub-key A.
    EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Tool", "/f"}).code, 0);
    Result gone = Reg({"query", "HKLM\\SOFTWARE\\Tool\\A"});
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.out, "ERROR: The system was unable to find the specified registry key or value.\n");
}

TEST_F(VandrelMachine, ViewsFollowRegSwitches) {
    // /reg:32 writes into the 32-bit view. Seen through the 64-bit view, the value lives under
    // Wow6432Node and not at the plain path.
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\X", "/v", "v", "/d", "32", "/f", "/reg:32"}).code, 0);
    EXPECT_EQ(Reg({"query", "HKLM\\SOFTWARE\\Wow6432Node\\X", "/v", "v", "/reg:64"}).code, 0);
    EXPECT_EQ(Reg({"query", "HKLM\\SOFTWARE\\X", "/v", "v", "/reg:64"}).code, 1);
    EXPECT_EQ(Reg({"query", "HKLM\\SOFTWARE\\X", "/v", "v", "/reg:32"}).code, 0);
}

TEST_F(VandrelMachine, BadCommandsFailWithOneClearLine) {
    struct Case {
        std::vector<std::string> args;
        const char* expect;
    };
    // Each case pairs the arguments with a piece the one-line error must contain, usually the
    // offending token. 4294967296 is 2^32, one more than the largest DWORD, 0xFFFFFFFF.
    const Case cases[] = {
        {{"reg", "add", "HKCU\\Software\\T", "/v", "x", "/t", "REG_STRING", "/d", "1"}, "REG_STRING"},
        {{"reg", "add", "HKCU\\Software\\T", "/v", "x", "/t", "REG_DWORD", "/d", "12abc"}, "12abc"},
        {{"reg", "add", "HKCU\\Software\\T", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296"}, "REG_DWORD"},
        {{"reg", "add", "HKCU\\Software\\T", "/v", "x", "/t", "REG_BINARY", "/d", "zz"}, "REG_BINARY"},
        {{"reg", "query", "HKXX\\Software"}, "HKXX\\Software"},
        {{"reg", "query", "HKCU\\Software", "/bogus"}, "/bogus"},
        {{"reg", "frobnicate", "HKCU"}, "frobnicate"},
        {{"reg", "query", "HKLM\\SOFTWARE\\NoSuchKey"}, "unable to find"},
        {{"nosuchcommand"}, "nosuchcommand"},
    };
    for (const auto& c : cases) {
        Result r = Run(c.args);
        EXPECT_NE(r.code, 0) << c.args[0];
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.expect << " -> " << r.out;
    }
    // Every failing add targeted HKCU\Software\T, and the key still does not exist, so none of
    // them wrote anything.
    EXPECT_EQ(Reg({"query", "HKCU\\Software\\T"}).code, 1); // nothing was written
}

TEST_F(VandrelMachine, BrokenMachinesAreNamedAndKept) {
    std::string missing = dir_ + "/missing";
    // A machine folder that does not exist gives exit code 3, the path in the message, and no
    // folder created.
    Result r = RunProgram(testsupport::BinPath("vandrel-machine"), missing, {"info"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.out.find(missing), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(missing));

    // 4096 repeated bytes that are not a valid registry file replace the database.
    std::string garbage(4096, '\x5a');
    std::ofstream(machine_ + "/registry.db", std::ios::binary | std::ios::trunc) << garbage;
    // The -wal and -shm side files are removed so only the damaged main file is left to open.
    fs::remove(machine_ + "/registry.db-wal");
    fs::remove(machine_ + "/registry.db-shm");
    r = Reg({"add", "HKCU\\Software\\T", "/v", "x", "/d", "1", "/f"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.out.find(machine_ + "/registry.db"), std::string::npos) << r.out;
    // The broken file must stay byte for byte as written, so the tool neither repairs nor replaces
    // it.
    EXPECT_EQ(ReadAll(machine_ + "/registry.db"), garbage);

    std::ofstream(machine_ + "/profile.json", std::ios::trunc) << "{ \"major\": 10,\n \"is64\": tru }";
    r = Run({"info"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.out.find(machine_ + "/profile.json"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("line 2"), std::string::npos) << r.out;
}

TEST_F(VandrelMachine, AnswersUnderTheNameOfACommand) {
    // Started under the name reg.exe, the tool behaves as the reg command without a leading "reg"
    // argument.
    fs::create_symlink(testsupport::BinPath("vandrel-machine"), dir_ + "/reg.exe");
    Result r = RunProgram(dir_ + "/reg.exe", machine_,
                          {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                           "/v", "ComputerName"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("    ComputerName    REG_SZ    DESKTOP-7K2LQ9M\n"), std::string::npos) << r.out;
}

TEST_F(VandrelMachine, InfoAndReboot) {
    Result info = Run({"info"});
    ASSERT_EQ(info.code, 0) << info.out;
    for (const char* part :
         {"Windows 10 Pro 10.0.17763, 64-bit", "DESKTOP-7K2LQ9M", "administrator", "16.0 GiB",
          "C: fixed, NVMe", "C:\\Program Files (x86)\\Vandrel -> ", " keys, ", "Session boot:"})
        EXPECT_NE(info.out.find(part), std::string::npos) << part << "\n" << info.out;
    // Takes the text from "Session boot:" to the end of the output.
    auto bootLine = [](const std::string& text) { return text.substr(text.find("Session boot:")); };
    std::string before = bootLine(info.out);
    // The boot time has a resolution of one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Result reboot = Run({"reboot"});
    ASSERT_EQ(reboot.code, 0) << reboot.out;
    // After reboot the boot line must change, which the one-second wait above makes possible.
    EXPECT_NE(bootLine(Run({"info"}).out), before);
    EXPECT_EQ(Run({"--help"}).code, 0);
}

TEST_F(VandrelMachine, CreatesOtherWindowsVersions) {
    std::string win7 = dir_ + "/win7";
    // A 32-bit Windows 7 machine on the demo profile.
    Result r = Run({"create", win7, "--profile", "demo", "--os", "6.1.7601", "--arch", "x86"});
    ASSERT_EQ(r.code, 0) << r.out;
    // Program Files/Vandrel is a symbolic link, matching the "->" that info prints for it.
    EXPECT_TRUE(fs::is_symlink(win7 + "/drive_c/Program Files/Vandrel"));
    // An x86 machine has no SysWOW64 folder.
    EXPECT_FALSE(fs::exists(win7 + "/drive_c/Windows/SysWOW64"));
    Result info = RunProgram(testsupport::BinPath("vandrel-machine"), win7, {"info"});
    EXPECT_NE(info.out.find("Windows 7 Professional 6.1.7601, 32-bit"), std::string::npos) << info.out;
    Result cv = RunProgram(
        testsupport::BinPath("vandrel-machine"), win7,
        {"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "/v", "CurrentVersion"});
    // The registry's CurrentVersion follows --os: 6.1.7601 gives "6.1".
    EXPECT_NE(cv.out.find("REG_SZ    6.1"), std::string::npos) << cv.out;

    std::string xp = dir_ + "/xp";
    // Created without --profile, the 5.1 machine gets the older Documents and Settings layout for
    // both the user and All Users.
    ASSERT_EQ(Run({"create", xp, "--os", "5.1.2600", "--arch", "x86"}).code, 0);
    EXPECT_TRUE(fs::is_directory(xp + "/drive_c/Documents and Settings/User/Application Data"));
    EXPECT_TRUE(fs::is_directory(xp + "/drive_c/Documents and Settings/All Users/Application Data"));

    // An --os that is not a version fails, and the message names the bad value.
    Result bad = Run({"create", dir_ + "/bad", "--os", "seven"});
    EXPECT_NE(bad.code, 0);
    EXPECT_NE(bad.out.find("seven"), std::string::npos);
    // Creating over an existing machine fails, and the message names its path.
    Result exists = Run({"create", machine_});
    EXPECT_NE(exists.code, 0);
    EXPECT_NE(exists.out.find(machine_), std::string::npos) << exists.out;
}

} // namespace

namespace {

// A display package for the demo laptop's graphics (PCI\VEN_8086&DEV_9A49).
const char* kGpuInf = "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Display\r\n"
                      "ClassGUID={4d36e968-e325-11ce-bfc1-08002be10318}\r\nProvider=%P%\r\n"
                      "DriverVer=03/01/2024,31.0.101.5333\r\n\r\n[Manufacturer]\r\n%P%=M,NTamd64\r\n\r\n"
                      "[M.NTamd64]\r\n%D%=Gfx, PCI\\VEN_8086&DEV_9A49\r\n\r\n[Gfx]\r\n\r\n"
                      "[Strings]\r\nP=\"Intel Corporation\"\r\nD=\"Intel(R) Iris(R) Xe Graphics\"\r\n";

} // namespace

// Queues installer outcomes for the next install runs, then checks that install-inf consumes them
// in order and that a driver waiting for restart only appears after reboot.
TEST_F(VandrelMachine, ScriptedInstallerAndRebootThroughTheCommands) {
    fs::create_directories(machine_ + "/drive_c/Drivers/gfx");
    std::ofstream(machine_ + "/drive_c/Drivers/gfx/igfx.inf", std::ios::binary) << kGpuInf;
    const std::string gpu = "PCI\\VEN_8086&DEV_9A49&SUBSYS_22D217AA&REV_01\\3&11583659&0&10";
    // Returns the devices line for the GPU instance, from its ID up to the newline, or an empty
    // string when the device is not listed.
    auto gpuVersion = [&] {
        std::string out = Run({"devices"}).out;
        size_t at = out.find(gpu);
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };

    // The code 1072 is given in decimal, and show prints it in hex as 0x00000430.
    ASSERT_EQ(Run({"installer", "fail", "1072", "--next", "1"}).code, 0);
    ASSERT_EQ(Run({"installer", "reboot-required", "--next", "1"}).code, 0);
    Result show = Run({"installer", "show"});
    EXPECT_NE(show.out.find("fail 0x00000430"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("reboot-required"), std::string::npos) << show.out;

    const std::vector<std::string> install = {"install-inf", "C:\\Drivers\\gfx\\igfx.inf", "--hwid",
                                              "PCI\\VEN_8086&DEV_9A49", "--force"};
    // The first install takes the queued failure and exits 1 with that code.
    Result failed = Run(install);
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.out.find("0x00000430"), std::string::npos) << failed.out;
    // The second install takes reboot-required: it exits 0 and asks for a restart, and the device
    // still lacks the new version.
    Result pending = Run(install);
    EXPECT_EQ(pending.code, 0) << pending.out;
    EXPECT_NE(pending.out.find("must restart"), std::string::npos) << pending.out;
    EXPECT_EQ(gpuVersion().find("31.0.101.5333"), std::string::npos) << gpuVersion();
    ASSERT_EQ(Run({"reboot"}).code, 0);
    // Reboot applies the pending driver, so the INF's DriverVer version now appears on the device
    // line.
    EXPECT_NE(gpuVersion().find("31.0.101.5333"), std::string::npos) << gpuVersion();
    // Both queued outcomes are used up, so show reports normal behaviour again.
    EXPECT_NE(Run({"installer", "show"}).out.find("works normally"), std::string::npos);

    // A command declared under another runs (it used to end as a usage error).
    EXPECT_EQ(Run({"device", "set", gpu, "--problem", "28"}).code, 0);
    // The problem number shows on the device line between spaces.
    EXPECT_NE(gpuVersion().find(" 28 "), std::string::npos) << gpuVersion();
}
