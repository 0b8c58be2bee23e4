// Facts about the running Windows: versions, shell folders, privileges, environment.

#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/sim/Host.h"
#include "platform/sim/Machine.h"
#include "platform/sim/Profiles.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

using namespace platform;

namespace {

class SystemTest : public ::testing::Test {
protected:
    // The tests here use 0 to undo the bitness override. Doing it in TearDown also resets it when
    // a test leaves early through a failed ASSERT, so a forced 32 or 64 bits never carries into
    // the next test.
    void TearDown() override { SetCurrentProcessBitnessForTesting(0); }

    // Every fixture test compares its results with `Machine::Current().Profile()` rather than
    // fixed text, so it keeps passing if the "demo" profile's values change.
    testsupport::TempMachine machine_{"demo"};
};

// A Windows XP machine, 32-bit, for the old folder layout (made through the backend's profile tools).
class XpMachine {
public:
    XpMachine() {
        folder_ = testsupport::MakeTempDir("vandrel-xp") + "/m";
        MachineProfile p;
        // The `&&` runs `UseFolder` only after `CreateMachine` succeeds. Both steps write into the
        // same `error` string, so `error_` holds the message of whichever step failed, and `ok()`
        // reports false for the test's ASSERT to print.
        BuiltinProfile("minimal", p);
        sim::ApplyOsVersion(p, 5, 1, 2600, false);
        p.userName = "Olga";
        std::string error;
        ok_ = sim::CreateMachine(folder_, p, error) && Machine::UseFolder(folder_, error);
        error_ = error;
    }
    // Removes the parent of `folder_`, the whole directory from `MakeTempDir`, not just its "/m"
    // child. The `error_code` overload keeps a failed removal from throwing inside a destructor.
    ~XpMachine() {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(folder_).parent_path(), ec);
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    std::string folder_, error_;
    bool ok_ = false;
};

} // namespace

TEST_F(SystemTest, VersionNumbersAsTheRunTimeAndTheKernelReportThem) {
    const MachineProfile& p = Machine::Current().Profile();
    // The expected value is the profile build with the top four bits set, while the low 16 bits
    // still equal the plain build. For example, a build of 19045 (0x4A65) is expected as
    // 0xF0004A65.
    OsVersion rtl = RtlGetNtVersionNumbers();
    EXPECT_EQ(rtl.major, p.major);
    EXPECT_EQ(rtl.minor, p.minor);
    EXPECT_EQ(rtl.build, p.build | 0xF0000000u);
    EXPECT_EQ(rtl.build & 0xFFFF, p.build);
    // `GetVersionEx` is expected to agree on the major version but to report build 0.
    OsVersion ex = GetVersionEx();
    EXPECT_EQ(ex.major, p.major);
    EXPECT_EQ(ex.build, 0u);
    EXPECT_TRUE(IsOs64Bit());
}

// Each row gives the folder a 64-bit and a 32-bit process should see. Only `ProgramFiles` differs:
// a 32-bit process is sent to the "(x86)" folder, while `ProgramFilesX86` names that folder for
// both widths.
TEST_F(SystemTest, ShellFoldersFollowTheProcessWidth) {
    struct Case {
        Csidl id;
        const char* path64;
        const char* path32;
    } cases[] = {
        {Csidl::AppData, "C:\\Users\\User\\AppData\\Roaming", "C:\\Users\\User\\AppData\\Roaming"},
        {Csidl::LocalAppData, "C:\\Users\\User\\AppData\\Local", "C:\\Users\\User\\AppData\\Local"},
        {Csidl::CommonAppData, "C:\\ProgramData", "C:\\ProgramData"},
        {Csidl::Personal, "C:\\Users\\User\\Documents", "C:\\Users\\User\\Documents"},
        {Csidl::ProgramFiles, "C:\\Program Files", "C:\\Program Files (x86)"},
        {Csidl::ProgramFilesX86, "C:\\Program Files (x86)", "C:\\Program Files (x86)"},
        {Csidl::Windows, "C:\\Windows", "C:\\Windows"},
        {Csidl::System, "C:\\Windows\\system32", "C:\\Windows\\system32"},
        {Csidl::CommonStartup, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
         "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    };
    // The loop runs 64 bits first and then 32, so a value cached from the first width would show
    // up as a failure in the second.
    for (int bits : {64, 32}) {
        SetCurrentProcessBitnessForTesting(bits);
        for (const auto& c : cases)
            EXPECT_EQ(GetShellFolder(c.id), bits == 64 ? c.path64 : c.path32)
                << "CSIDL " << static_cast<int>(c.id) << ", " << bits << "-bit";
    }
    // With the width forced to 32, `ProgramFiles` points at "(x86)" while `ProgramW6432` still
    // gives the native folder. `PROCESSOR_ARCHITEW6432` is set to AMD64.
    SetCurrentProcessBitnessForTesting(32);
    EXPECT_EQ(GetEnvironmentVariable("ProgramFiles"), "C:\\Program Files (x86)");
    EXPECT_EQ(GetEnvironmentVariable("ProgramW6432"), "C:\\Program Files");
    EXPECT_EQ(GetEnvironmentVariable("PROCESSOR_ARCHITEW6432"), "AMD64");
}

// This is a plain TEST rather than the fixture because `XpMachine` selects its own machine folder.
// On this layout both `ProgramFiles` ids resolve to the same "C:\Program Files".
TEST(SystemXp, OldFolderLayoutOnAThirtyTwoBitXp) {
    XpMachine xp;
    ASSERT_TRUE(xp.ok()) << xp.error();
    EXPECT_FALSE(IsOs64Bit());
    EXPECT_FALSE(IsWow64Process());
    EXPECT_EQ(GetShellFolder(Csidl::AppData), "C:\\Documents and Settings\\Olga\\Application Data");
    EXPECT_EQ(GetShellFolder(Csidl::CommonAppData),
              "C:\\Documents and Settings\\All Users\\Application Data");
    EXPECT_EQ(GetShellFolder(Csidl::Personal), "C:\\Documents and Settings\\Olga\\My Documents");
    EXPECT_EQ(GetShellFolder(Csidl::ProgramFiles), "C:\\Program Files");
    EXPECT_EQ(GetShellFolder(Csidl::ProgramFilesX86), "C:\\Program Files");
    // The missing "ProgramFiles(x86)" variable yields empty text. Only the last error,
    // `ERROR_ENVVAR_NOT_FOUND`, tells it apart from a variable that is set but empty.
    EXPECT_EQ(GetEnvironmentVariable("ProgramFiles(x86)"), "");
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST_F(SystemTest, UserAndPrivilegesComeFromTheProfile) {
    const MachineProfile& p = Machine::Current().Profile();
    EXPECT_EQ(GetUserName(), p.userName);
    EXPECT_EQ(GetComputerName(), p.computerName);
    EXPECT_EQ(GetUserSid(), p.userSid);
    EXPECT_EQ(IsUserAdmin(), p.isAdmin);
    EXPECT_EQ(GetPhysicalMemory(), p.physicalMemory);
    // Available memory only has an upper bound here: it may be anything up to the physical amount.
    EXPECT_LE(GetAvailableMemory(), GetPhysicalMemory());
    EXPECT_EQ(GetTimeZoneBiasMinutes(), p.timeZoneBiasMinutes);

    uint64_t luid = 0;
    // `LookupPrivilegeValue` reports through its out-parameter `luid` and its bool result. An
    // unknown name gives false and sets `ERROR_NO_SUCH_PRIVILEGE`.
    ASSERT_TRUE(LookupPrivilegeValue("SeDebugPrivilege", luid));
    EXPECT_EQ(luid, 20u);
    EXPECT_FALSE(LookupPrivilegeValue("SeNoSuchPrivilege", luid));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);

    EXPECT_FALSE(IsPrivilegeEnabled("SeDebugPrivilege"));
    // The privilege name is given in lower case and still matches, so names are compared without
    // regard to case. Afterwards `IsPrivilegeEnabled` sees the change.
    EXPECT_TRUE(EnablePrivilege("sedebugprivilege"));
    EXPECT_TRUE(IsPrivilegeEnabled("SeDebugPrivilege"));
    EXPECT_FALSE(EnablePrivilege("SeTcbPrivilege")) << "exists but the profile does not grant it";
    EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
    // `EnablePrivilege` returns false in both failing cases, so callers tell "not granted"
    // (`ERROR_NOT_ALL_ASSIGNED`) from "no such privilege" only by reading the last error.
    EXPECT_FALSE(EnablePrivilege("SeMadeUpPrivilege"));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
}

// In these cases an unknown name keeps its percent signs, and a lone % stays as typed. For
// "%a%%USERNAME%", "%a%" is left alone and the scan resumes at the next %, so "%USERNAME%" still
// becomes "User". An empty name "%%" is kept unchanged.
TEST_F(SystemTest, EnvironmentVariablesExpandWithoutRegardToCase) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%SystemRoot%\\system32\\drivers", "C:\\Windows\\system32\\drivers"},
        {"%windir%|%WINDIR%|%WinDir%", "C:\\Windows|C:\\Windows|C:\\Windows"},
        {"%APPDATA%\\Vandrel", "C:\\Users\\User\\AppData\\Roaming\\Vandrel"},
        {"%NoSuchVar%\\x", "%NoSuchVar%\\x"},
        {"100% sure", "100% sure"},
        {"%a%%USERNAME%", "%a%User"},
        {"%%", "%%"},
        {"%TEMP%", "C:\\Users\\User\\AppData\\Local\\Temp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExpandEnvironmentStrings(c.in), c.out) << c.in;
    // Variable names are matched without regard to case, so "computername" finds the profile's
    // computer name.
    EXPECT_EQ(GetEnvironmentVariable("computername"), Machine::Current().Profile().computerName);
    EXPECT_EQ(GetEnvironmentVariable("ProgramData"), "C:\\ProgramData");
}

TEST(SystemErrors, MessagesAreWindowsOwnTexts) {
    EXPECT_EQ(SystemErrorMessage(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified");
    EXPECT_EQ(SystemErrorMessage(ERROR_ACCESS_DENIED), "Access is denied");
    EXPECT_EQ(SystemErrorMessage(ERROR_SHARING_VIOLATION),
              "The process cannot access the file because it is being used by another process");
    EXPECT_EQ(SystemErrorMessage(ERROR_NO_MORE_ITEMS), "No more data is available");
    EXPECT_EQ(SystemErrorMessage(ERROR_NOT_FOUND), "Element not found");
    // Codes without a known text are given as "Unknown error" followed by the decimal value:
    // 0xDEAD is 57005.
    EXPECT_EQ(SystemErrorMessage(0xDEADu), "Unknown error 57005");

    SetLastError(ERROR_ACCESS_DENIED);
    {
        // `keep` must outlive the inner `SetLastError`. When the block closes, the last error
        // returns to `ERROR_ACCESS_DENIED`.
        LastErrorKeeper keep;
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The new thread sees `ERROR_SUCCESS`, not the `ERROR_ACCESS_DENIED` set on this thread just
    // before.
    std::thread([] { EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "each thread has its own"; }).join();
}
