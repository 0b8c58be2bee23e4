// The Windows repair over the simulated machine: services scripted to misbehave, the device-installation
// policy, folder rights from canned icacls listings, and system INF files put back from the driver store.

#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "install/repair/ServiceControl.h"
#include "install/repair/WindowsRepair.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Services.h"
#include "platform/sim/FolderRights.h"
#include "platform/sim/Host.h"
#include "platform/sim/Profiles.h"
#include "platform/sim/Services.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace platform;

// Prefix under HKLM for service keys; AddService and StartType append the service name, so it must
// end with a backslash.
constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services\\";
// Holds DeviceInstallDisabled; SetPolicy and Policy work on it, and one test deletes the whole key
// to reach the case where it cannot be opened.
constexpr const char* kPolicyKey = "SYSTEM\\CurrentControlSet\\Services\\DeviceInstall\\Parameters";

// Builds the "minimal" built-in profile with the given OS version applied; the fixture defaults to
// 10.0.17763, and Windows7RepairTest passes 6.1.7601 to reach the before-Windows-8 path of the
// policy check.
MachineProfile Windows(uint32_t major, uint32_t minor, uint32_t build) {
    MachineProfile p;
    BuiltinProfile("minimal", p);
    sim::ApplyOsVersion(p, major, minor, build, true);
    return p;
}

// Each test gets a fresh simulated machine, a fake clock that records every sleep, and a log
// capture read piece by piece through Log(); the constructor is protected and takes a profile so
// subclasses can pick the OS.
class RepairTest : public ::testing::Test {
protected:
    explicit RepairTest(const MachineProfile& profile = Windows(10, 0, 17763)) : machine_(profile) {}

    void SetUp() override {
        // A null source makes the OS version come from this machine's profile, so
        // Windows7RepairTest's profile reaches the repair code.
        SetOsVersionSourceForTesting(nullptr); // the OS facts of this machine
        AssignFolders();
        StartLogger(Folders().Work);
        StartCapture();
        // Clears what CheckAndFixWindows remembers of the run, so each test starts with the repair
        // not yet done; without it a second test would find the repair already spent.
        install::ResetWindowsRepairState();
    }
    void TearDown() override {
        StopCapture(true);
        XLog::SaveAllLogs(true);
    }

    // What was logged since the last call.
    std::string Log() {
        const std::vector<std::string> lines = StopCapture(false);
        std::string text;
        for (size_t i = logged_; i < lines.size(); ++i)
            text += lines[i] + "\n";
        logged_ = lines.size();
        return text;
    }
    // Writes Type and Start and attaches a scripted behaviour. Calling it again with an existing
    // name replaces the start type and the script, which FixServiceForInstallErrorByCode relies
    // on. ASSERT in a void helper only returns from the helper, so the calling test goes on after
    // a failure.
    static void AddService(const std::string& name, uint32_t start, const char* script = "normal") {
        RegKey key;
        ASSERT_EQ(RegKey::Create(HKey::LocalMachine, kServices + name, KEY_ALL_ACCESS | KEY_WOW64_64KEY, key),
                  ERROR_SUCCESS);
        key.SetValue("Type", RegValue::Dword(SERVICE_WIN32_SHARE_PROCESS));
        key.SetValue("Start", RegValue::Dword(start));
        sim::ServiceScript s;
        ASSERT_TRUE(sim::ParseServiceScript(script, s)) << script;
        std::string error;
        ASSERT_TRUE(sim::SetServiceScript(name, s, error)) << error;
    }
    static uint32_t StartType(const std::string& name) {
        RegKey key;
        RegValue v;
        EXPECT_EQ(RegKey::Open(HKey::LocalMachine, kServices + name, KEY_READ | KEY_WOW64_64KEY, key), 0u);
        key.QueryValue("Start", v);
        return v.AsDword();
    }
    // nullopt removes only the value and leaves the key, which differs from deleting the key tree.
    static void SetPolicy(const std::optional<RegValue>& value) {
        RegKey key;
        ASSERT_EQ(RegKey::Create(HKey::LocalMachine, kPolicyKey, KEY_ALL_ACCESS | KEY_WOW64_64KEY, key), 0u);
        if (value)
            ASSERT_EQ(key.SetValue("DeviceInstallDisabled", *value), 0u);
        else
            key.DeleteValue("DeviceInstallDisabled");
    }
    // Returns nullopt both when the key cannot be opened and when the value is absent, so callers
    // can only tell whether the value exists.
    static std::optional<RegValue> Policy() {
        RegKey key;
        RegValue v;
        if (RegKey::Open(HKey::LocalMachine, kPolicyKey, KEY_READ | KEY_WOW64_64KEY, key) != 0 ||
            key.QueryValue("DeviceInstallDisabled", v) != 0)
            return std::nullopt;
        return v;
    }

    testsupport::TempMachine machine_;
    // Service waits sleep on this clock instead of real time; TotalSlept before and after a call
    // gives the wait in ms.
    ScopedFakeClock clock_{46000.5};
    size_t logged_ = 0;
};

// Each scripted behaviour of a service that is asked to start, through ServiceStart and through
// CheckService: results, log texts, and how long the wait took on the fake clock.
TEST_F(RepairTest, ServiceStartAndCheckServiceOverEveryScriptedBehaviour) {
    struct Case {
        const char* script;
        uint32_t start; // start type
        bool started;   // ServiceStart
        const char* log;
        uint64_t minWait, maxWait; // ms on the fake clock
        bool checked;              // CheckService with start
        uint32_t stateAfter;       // ServiceGetStatus after CheckService
    };
    const Case cases[] = {
        {"normal", 3, true, nullptr, 500, 500, true, SERVICE_RUNNING},
        // Started, then stopped before anyone saw it run: counts as started; CheckService sees it stopped.
        {"start-stop", 3, true, nullptr, 500, 500, false, SERVICE_STOPPED},
        {"hang-rising", 3, false, "Timeout at 2", 15000, 16000, true, SERVICE_START_PENDING},
        // A falling checkpoint ends the wait at once, without a time-out.
        {"hang-falling", 3, false, nullptr, 500, 500, true, SERVICE_START_PENDING},
        // Never left "stopped": after the first second it counts as started.
        {"stays-stopped", 3, true, nullptr, 1500, 1500, false, SERVICE_STOPPED},
        {"cannot-open", 3, false, "OpenService fail", 0, 0, false, XService::kStatusNoService},
        {"access-denied", 3, false, "OpenService fail", 0, 0, false, SERVICE_STOPPED},
        // Disabled: the start fails, the service stays stopped, and the first-second rule lets it pass.
        {"normal", 4, true, "ControlService fail", 1500, 1500, true, SERVICE_RUNNING},
    };
    // Services from earlier cases stay on the machine, so the counter gives each case new names.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " start type " + std::to_string(c.start));
        // a goes to ServiceStart and b to CheckService, so CheckService never meets a service that
        // ServiceStart already touched.
        const std::string a = "SvcA" + std::to_string(n), b = "SvcB" + std::to_string(n++);
        AddService(a, c.start, c.script);
        AddService(b, c.start, c.script);
        // Discards the setup's log text, so the next Log() holds only what ServiceStart wrote.
        Log();
        const uint64_t before = clock_.clock().TotalSlept();
        EXPECT_EQ(XService::ServiceStart("", a), c.started);
        const uint64_t waited = clock_.clock().TotalSlept() - before;
        EXPECT_GE(waited, c.minWait);
        EXPECT_LE(waited, c.maxWait);
        const std::string log = Log();
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        // Only the hang-rising case may log a time-out; every other case must not mention "Timeout
        // at" at all.
        if (!c.log || std::string(c.log) != "Timeout at 2") {
            EXPECT_EQ(log.find("Timeout at"), std::string::npos) << log;
        }

        EXPECT_EQ(CheckService(b, true), c.checked);
        EXPECT_EQ(XService::ServiceGetStatus("", b), c.stateAfter);
    }
}

TEST_F(RepairTest, CheckServiceLeavesRunningServicesAloneAndEnablesDisabledOnes) {
    AddService("Running", SERVICE_AUTO_START);
    // An auto-start service needs no change: CheckService returns false and the start type stays
    // auto.
    EXPECT_FALSE(CheckService("Running", true));
    EXPECT_EQ(StartType("Running"), SERVICE_AUTO_START);

    AddService("Off", SERVICE_DISABLED);
    // With false as the second argument it enables without starting: the return is true because it
    // had been disabled, Start becomes demand and the service stays stopped.
    EXPECT_TRUE(CheckService("Off", false)); // it had been disabled
    EXPECT_EQ(StartType("Off"), SERVICE_DEMAND_START);
    EXPECT_EQ(XService::ServiceGetStatus("", "Off"), SERVICE_STOPPED);
    EXPECT_NE(Log().find("Success updated: Off"), std::string::npos);

    AddService("OffStart", SERVICE_DISABLED);
    EXPECT_TRUE(CheckService("OffStart", true));
    EXPECT_EQ(StartType("OffStart"), SERVICE_DEMAND_START);
    EXPECT_EQ(XService::ServiceGetStatus("", "OffStart"), SERVICE_RUNNING);

    // An unknown service gives false and logs "Failed to enable" instead of failing the test.
    EXPECT_FALSE(CheckService("NoSuchService", true));
    EXPECT_NE(Log().find("Failed to enable"), std::string::npos);
}

// The policy value in every form it is found in; only a DWORD 1 is removed, and only that asks for a
// restart. Other types are logged and left, never thrown out of the repair.
TEST_F(RepairTest, CheckAndFixWindowsRemovesTheDeviceInstallBlockOnlyWhenItIsADwordOne) {
    struct Case {
        const char* what;
        std::optional<RegValue> value;
        bool removed, restart;
        const char* log;
    };
    // Only a REG_DWORD of 1 is removed and asks for a restart; string and binary forms stay in
    // place and are logged as an error, and DWORD 0 or no value is silent.
    const Case cases[] = {
        {"DWORD 1", RegValue::Dword(1), true, true, "DeviceInstallDisabled=1"},
        {"DWORD 0", RegValue::Dword(0), false, false, nullptr},
        {"missing", std::nullopt, false, false, nullptr},
        {"REG_SZ 1", RegValue::Sz("1"), false, false, "Common DeviceInstallDisabled error"},
        {"REG_BINARY 1", RegValue::Binary(std::string("\x01\x00\x00\x00", 4)), false, false,
         "Common DeviceInstallDisabled error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset, every case after the first would hit the once-per-run rule and
        // change nothing.
        install::ResetWindowsRepairState();
        SetPolicy(c.value);
        Log();
        install::CheckAndFixWindows();
        // The value must be gone when it was a DWORD 1 and removed, or when it never existed.
        EXPECT_EQ(!Policy().has_value(), c.removed || !c.value);
        EXPECT_EQ(install::RestartRequiredAnyway(), c.restart);
        const std::string log = Log();
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
    }
}

TEST_F(RepairTest, CheckAndFixWindowsActsOncePerRunAndStartsWhatTheInstallerNeeds) {
    // With the whole key gone, opening it fails; the repair logs this and still goes on to the
    // services.
    ASSERT_EQ(RegKey::DeleteTree(HKey::LocalMachine, kPolicyKey, KEY_WOW64_64KEY), 0u);
    RegKey ti;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, std::string(kServices) + "TrustedInstaller",
                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, ti),
              0u);
    ti.SetValue("Start", RegValue::Dword(SERVICE_DISABLED));
    AddService("DeviceInstall", SERVICE_DISABLED);

    // The plan is expected to hold two entries with both services disabled and the key gone, and
    // it must be empty once the repair has run.
    EXPECT_EQ(install::PlanWindowsRepair().size(), 2u);
    install::CheckAndFixWindows();
    EXPECT_NE(Log().find("Cannot open DeviceInstallDisabled key"), std::string::npos);
    EXPECT_EQ(XService::ServiceGetStatus("", "DeviceInstall"), SERVICE_RUNNING);
    EXPECT_EQ(StartType("TrustedInstaller"), SERVICE_DEMAND_START);
    // TrustedInstaller only gets its start type changed, while DeviceInstall is also started.
    EXPECT_EQ(XService::ServiceGetStatus("", "TrustedInstaller"), SERVICE_STOPPED); // set, not started
    EXPECT_TRUE(install::PlanWindowsRepair().empty());

    // The second call of the run does nothing, whatever changed since.
    SetPolicy(RegValue::Dword(1));
    // The second call in the same run is a no-op: the DWORD 1 stays and no restart is asked for.
    install::CheckAndFixWindows();
    EXPECT_TRUE(Policy().has_value());
    EXPECT_FALSE(install::RestartRequiredAnyway());
}

class Windows7RepairTest : public RepairTest {
protected:
    // Runs every RepairTest step on a 6.1.7601 machine.
    Windows7RepairTest() : RepairTest(Windows(6, 1, 7601)) {}
};

TEST_F(Windows7RepairTest, ThePolicyIsLeftAloneBeforeWindows8) {
    SetPolicy(RegValue::Dword(1));
    install::CheckAndFixWindows();
    EXPECT_TRUE(Policy().has_value());
    EXPECT_FALSE(install::RestartRequiredAnyway());
}

TEST_F(RepairTest, FixServiceForInstallErrorByCode) {
    AddService("wuauserv", SERVICE_DISABLED, "access-denied");
    // The access-denied script makes the fix for 1058 fail; re-adding wuauserv with the normal
    // script then lets it succeed and start the service.
    EXPECT_FALSE(install::FixServiceForInstallError(1058));
    AddService("wuauserv", SERVICE_DISABLED);
    EXPECT_TRUE(install::FixServiceForInstallError(1058));
    EXPECT_EQ(XService::ServiceGetStatus("", "wuauserv"), SERVICE_RUNNING);

    AddService("SharedAccess", SERVICE_DISABLED);
    EXPECT_TRUE(install::FixServiceForInstallError(0xC8000222));
    EXPECT_EQ(XService::ServiceGetStatus("", "SharedAccess"), SERVICE_RUNNING);
    // Enabled but stopped: the firewall fix only answers for a disabled service.
    AddService("SharedAccess", SERVICE_DEMAND_START);
    // Stops the enabled service so the next fix meets an enabled but stopped SharedAccess and
    // returns false.
    ASSERT_TRUE(
        XService::ServiceCommand("", "SharedAccess", {SERVICE_STOPPED}, SERVICE_CONTROL_STOP, SERVICE_STOP));
    EXPECT_FALSE(install::FixServiceForInstallError(0xC8000222));

    const uint64_t before = clock_.clock().TotalSlept();
    EXPECT_TRUE(install::FixServiceForInstallError(1723));
    // The fix for 1723 sleeps exactly 5000 ms on the fake clock and reports success; code 5 is not
    // handled and gives false.
    EXPECT_EQ(clock_.clock().TotalSlept() - before, 5000u);
    EXPECT_FALSE(install::FixServiceForInstallError(5));
}

// ---- folder rights ----

TEST_F(RepairTest, FolderRightsAreCheckedFromWhatIcaclsPrints) {
    const std::string drivers = "C:\\Windows\\System32\\drivers";
    const std::string repository = "C:\\Windows\\System32\\DriverStore\\FileRepository";
    ASSERT_TRUE(ForceDirectories(repository));
    std::string error;

    // With no icacls listing set, nothing is reported as wrong and no output failure is logged.
    // The function returns false in all three steps here, so the test judges by the log.
    EXPECT_FALSE(install::RestoreFoldersPermissions());
    std::string log = Log();
    EXPECT_EQ(log.find("Found wrong permissions"), std::string::npos) << log;
    EXPECT_EQ(log.find("GetDosOutput failed"), std::string::npos) << log;

    // The installer service lost its rights on the driver folder; SYSTEM lost them on the store's files.
    ASSERT_TRUE(sim::SetIcaclsListing(drivers, drivers + " NT AUTHORITY\\SYSTEM:(M)\r\n", error)) << error;
    ASSERT_TRUE(sim::SetIcaclsListing(repository, repository + " NT AUTHORITY\\SYSTEM:(RX)\r\n", error));
    EXPECT_FALSE(install::RestoreFoldersPermissions());
    log = Log();
    // Each finding is logged with a rule number, the folder and the missing right:
    // TrustedInstaller lacks (F) on the driver folder under 1.1, SYSTEM lacks (F) on the store's
    // files under 4.
    EXPECT_NE(log.find("Wrong rights 1.1 for " + drivers + " (NT SERVICE\\TrustedInstaller + (F))"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Wrong rights 4 for " + repository + " (NT AUTHORITY\\SYSTEM: + (F))"),
              std::string::npos);
    // A wrong repository also flags its parent DriverStore under rule 2.1, with the repository
    // named in brackets.
    EXPECT_NE(log.find("Wrong rights 2.1 for C:\\Windows\\System32\\DriverStore (" + repository + ")"),
              std::string::npos);
    EXPECT_NE(log.find("Found wrong permissions PARAMS: " + drivers), std::string::npos) << log;

    // Everyone with full control settles it; a listing that does not name the folder counts as correct.
    ASSERT_TRUE(sim::SetIcaclsListing(drivers, drivers + " Everyone:(OI)(CI)(F)\r\n", error));
    // A listing that does not start with the folder path is taken as icacls failing; that folder
    // counts as correct and "icacls probably failed" is logged.
    ASSERT_TRUE(sim::SetIcaclsListing(repository, "Access is denied.\r\n", error));
    EXPECT_FALSE(install::RestoreFoldersPermissions());
    log = Log();
    EXPECT_EQ(log.find("Found wrong permissions"), std::string::npos) << log;
    EXPECT_NE(log.find("icacls probably failed for " + repository), std::string::npos) << log;
}

// ---- system INF files ----

class InfRepairTest : public RepairTest {
protected:
    void SetUp() override {
        RepairTest::SetUp();
        // The store and package folders must exist before each test puts files into them.
        ASSERT_TRUE(ForceDirectories(kStore));
        ASSERT_TRUE(ForceDirectories("C:\\Package"));
    }
    static void Put(const std::string& path, const std::string& text) {
        ASSERT_TRUE(ForceDirectories(ExtractFilePath(path)));
        ASSERT_TRUE(WriteFileBytes(path, text)) << path;
    }
    static std::string Get(const std::string& path) {
        std::string bytes;
        ReadFileBytes(path, bytes);
        return bytes;
    }
    // Every file of the machine's drive C with its content, but for the program's own logs.
    static std::map<std::string, std::string> Snapshot() {
        // Keys are paths relative to drive C with the host's separators, as the "Windows/INF/…"
        // lookups show. Users is left out because the program's logs live there and change on
        // every run; symlinks are skipped.
        std::map<std::string, std::string> files;
        const std::string root = ToHostPath("C:\\");
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file() && !e.is_symlink() &&
                !e.path().lexically_relative(root).string().starts_with("Users"))
                files[e.path().lexically_relative(root).string()] = Get(ToWindowsPath(e.path().string()));
        return files;
    }
    static constexpr const char* kStore = "C:\\Windows\\System32\\DriverStore\\FileRepository\\";
    static constexpr const char* kInf = "C:\\Windows\\INF\\";
};

TEST_F(InfRepairTest, IncludeChainWithACycleComesBackFromTheStoreAndNothingLeavesTheInfFolder) {
    // a -> b -> a (a cycle), b -> c (missing, in the store for both widths), c -> a.
    Put(std::string(kInf) + "a.inf", "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\n[X]\r\nInclude=b.inf\r\n");
    // Spaces around '=' and the upper-case A.INF still match the already visited a.inf, which
    // closes the a to b to a cycle.
    Put(std::string(kInf) + "b.inf", "[Version]\r\n[Y]\r\nInclude = A.INF, c.inf\r\n");
    Put(std::string(kStore) + "c.inf_amd64_1a2b\\c.inf", "[Version]\r\n; 64\r\n[Z]\r\nInclude=a.inf\r\n");
    Put(std::string(kStore) + "c.inf_x86_3c4d\\c.inf", "[Version]\r\n; 32\r\n");
    // Outside the store and the INF folder, where "..\..\evil" would lead from either.
    Put("C:\\Windows\\System32\\evil_amd64_0\\keep.txt", "x");
    Put("C:\\Windows\\System32\\DriverStore\\evil", "[Version]\r\n; evil\r\n");
    Put("C:\\Package\\driver.inf", "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\n"
                                   "[Install.NT]\r\nInclude=a.inf, b.inf, A.inf, dshowext.inf\r\n"
                                   "[Install.NT.Services]\r\nInclude=..\\..\\evil, c:evil.inf, msxpsdrv.inf, "
                                   "nowhere.inf\r\n");
    const auto before = Snapshot();

    // true picks the amd64 folder, so c.inf gets the "; 64" copy; with false, the next test gets
    // the x86 one.
    install::RestoreSystemInfFiles("C:\\Package\\driver.inf", true);

    auto after = Snapshot();
    // The copied c.inf is then read too, and its Include=a.inf leads back to a file already
    // visited.
    EXPECT_EQ(after["Windows/INF/c.inf"], "[Version]\r\n; 64\r\n[Z]\r\nInclude=a.inf\r\n");
    // dshowext.inf comes out with this fixed text although no store folder holds it, while
    // msxpsdrv.inf is passed over without a word.
    EXPECT_EQ(
        after["Windows/INF/dshowext.inf"],
        "[Version]\r\nSignature=\"$CHICAGO$\"\r\nDriverVer = 06/21/2006\r\n\r\n[DSHOWEXT.Registration]\r\n"
        "\r\n[DSHOWEXT.Registration.NT]\r\n");
    after.erase("Windows/INF/c.inf");
    after.erase("Windows/INF/dshowext.inf");
    // Apart from the two restored INF files, the drive must be byte for byte as before.
    EXPECT_EQ(after, before); // nothing else written, nothing outside the INF folder

    const std::string log = Log();
    EXPECT_NE(log.find("Include name rejected PARAMS: ..\\..\\evil from C:\\Package\\driver.inf"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Include name rejected PARAMS: c:evil.inf"), std::string::npos) << log;
    EXPECT_NE(log.find("GetDirectories found nothing PARAMS: nowhere.inf"), std::string::npos) << log;
    EXPECT_EQ(log.find("msxpsdrv.inf"), std::string::npos) << log; // passed over silently
    // Counts "Not found c.inf": c.inf is named again through b.inf and through the package, but it
    // must be looked up once.
    size_t notFoundC = 0;
    for (size_t p = log.find("Not found c.inf"); p != std::string::npos;
         p = log.find("Not found c.inf", p + 1))
        ++notFoundC;
    EXPECT_EQ(notFoundC, 1u) << log; // visited once however often it is named
}

TEST_F(InfRepairTest, StoreFoldersAreChosenByTheWindowsWidth) {
    Put(std::string(kStore) + "c.inf_amd64_1a2b\\c.inf", "; 64\r\n");
    Put(std::string(kStore) + "c.inf_x86_3c4d\\c.inf", "; 32\r\n");
    Put(std::string(kStore) + "d.inf_9f\\d.inf", "; any\r\n");
    Put("C:\\Package\\driver.inf", "[X]\r\nInclude=c.inf,d.inf\r\n");

    // The plan lists c.inf and d.inf in the order named; c.inf comes from the x86 folder because
    // false was passed, and making the plan writes nothing.
    const auto plan = install::PlanSystemInfFiles("C:\\Package\\driver.inf", false);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].action, "copy from " + std::string(kStore) + "c.inf_x86_3c4d\\c.inf");
    EXPECT_FALSE(FileExists(std::string(kInf) + "c.inf")); // a plan changes nothing

    install::RestoreSystemInfFiles("C:\\Package\\driver.inf", false);
    EXPECT_EQ(Get(std::string(kInf) + "c.inf"), "; 32\r\n");
    // d.inf_9f has no width in its name and is the only folder for d.inf, so it is used for either
    // width.
    EXPECT_EQ(Get(std::string(kInf) + "d.inf"), "; any\r\n"); // no folder of the width: any folder
}

} // namespace
