// Whether an installation changed a device's driver: snapshots taken from a scan, driver keys changed in
// the machine's registry as installers change them, the decision read live.

#include "install/DriverFiles.h"
#include "install/StatusFiles.h"
#include "platform/sim/Profiles.h"
#include "tests/install/InstallFixture.h"

#include "platform/Clock.h"
#include "platform/Devices.h"

#include <algorithm>
#include <functional>

namespace {

using installtest::InstallTest;
using installtest::Offer;

constexpr const char* kId = "PCI\\VEN_1AF4&DEV_1041\\3&11583659&0&18";

struct DecisionCase {
    const char* name;
    bool newSystem;
    bool rollbackMode;
    std::function<void()> change;
    bool updated;
    const char* detected; // DetectedUpdate when updated
};

class DecisionTest : public InstallTest {};

TEST_F(DecisionTest, DecidesFromTheDriverKeyAsItIsNow) {
    using Step = std::function<void()>;
    auto change = [](InstallTest::DriverChange c) -> Step {
        return [c] { InstallTest::ChangeDriver(kId, c); };
    };
    auto both = [](Step a, Step b) -> Step {
        return [a, b] {
            a();
            b();
        };
    };
    const Step newDriver = change({.version = "4.0.0.1", .date = "3-4-2024"});
    const Step firstDriver = change({.version = "3.14.15.92", .date = "5-17-2021"});
    const Step failed = [] {
        platform::sim::DeviceChange problem;
        problem.problem = platform::CM_PROB_FAILED_START;
        ASSERT_EQ(platform::sim::ChangeDevice(kId, problem), platform::ERROR_SUCCESS);
    };
    const Step gone = [] {
        ASSERT_EQ(
            platform::RegKey::DeleteTree(platform::HKey::LocalMachine, std::string(devices::kEnumRoot) + kId),
            platform::ERROR_SUCCESS);
    };
    const std::vector<DecisionCase> cases = {
        {"new driver", false, false, newDriver, true, "Date Version "},
        {"new driver, new system", true, false, newDriver, true, "Date Version "},
        {"nothing changed", false, false, [] {}, false, ""},
        {"only the date", false, false, change({.date = "6-1-2022"}), true, "Date "},
        {"provider only", false, false, change({.provider = "Kestrel Labs"}), true, "Provider "},
        {"provider only, new system ignores it", true, false, change({.provider = "Kestrel Labs"}), false,
         ""},
        {"INF moved", false, false, change({.inf = "oem77.inf", .section = "Kestrel_Other.NT"}), true,
         "InfPath InfSection "},
        {"INF moved, new system ignores it", true, false, change({.inf = "oem77.inf"}), false, ""},
        {"went back to the first driver", false, false, both(newDriver, firstDriver), false, ""},
        {"rollback back at the first driver", false, true, both(newDriver, firstDriver), true, ""},
        {"rollback with the version still new", false, true, change({.version = "4.0.0.1"}), false, ""},
        {"rollback with the date still new", false, true, change({.date = "3-4-2024"}), false, ""},
        {"became failed", false, false, both(newDriver, failed), false, ""},
        {"gone, new system", true, false, both(newDriver, gone), false, ""},
        // Its driver key still tells what was installed.
        {"gone, old system", false, false, both(newDriver, gone), true, "Date Version "},
        {"gone, old system, driver unchanged", false, false, gone, false, ""},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempMachine machine;
        platform::ScopedFakeClock clock; // the second look for a missing device waits a second
        AssignFolders();
        StartLogger(Folders().Work);
        devices::ResetDeviceCachesForTesting();
        Add({installtest::NetDevice(kId, "PCI\\VEN_1AF4&DEV_1041")});
        Offer offer;
        offer.newSystem = c.newSystem;
        TakeSnapshot({kId}, offer);
        install::TDeviceList devices = Collect();
        ASSERT_EQ(devices.Count(), 1u);
        c.change();
        EXPECT_EQ(install::IsAnyDeviceUpdated(devices, nullptr, c.rollbackMode), c.updated);
        EXPECT_EQ(devices[0].IsInstalled, c.updated);
        if (c.updated && !c.rollbackMode) {
            EXPECT_EQ(devices[0].DetectedUpdate, c.detected);
        }
    }
}

// The device already runs the offered driver: the installer had nothing to change.
TEST_F(DecisionTest, AlreadyRunningTheOfferedDriverCountsAsUpdated) {
    Add({installtest::NetDevice(kId, "PCI\\VEN_1AF4&DEV_1041")});
    Offer offer;
    offer.version = "3.14.15.92";
    offer.date = "05-18-2021"; // a day off: dates of one driver differ by time zone
    TakeSnapshot({kId}, offer);
    install::TDeviceList devices = Collect();
    ASSERT_EQ(devices.Count(), 1u);
    EXPECT_TRUE(install::IsAnyDeviceUpdated(devices, nullptr, false));
    EXPECT_EQ(devices[0].DetectedUpdate, "AlreadyUpdated ");
    EXPECT_TRUE(devices[0].IsActuallyInstalled());

    offer.date = "05-20-2021";
    TakeSnapshot({kId}, offer);
    devices = Collect();
    EXPECT_FALSE(install::IsAnyDeviceUpdated(devices, nullptr, false));
    EXPECT_FALSE(devices[0].IsActuallyInstalled());
}

// Only the asked device is judged; the others of the package stay as they were.
TEST_F(DecisionTest, OneDeviceOfSeveral) {
    const std::string other = "PCI\\VEN_1AF4&DEV_1041\\3&11583659&0&20";
    Add({installtest::NetDevice(kId, "PCI\\VEN_1AF4&DEV_1041"),
         installtest::NetDevice(other, "PCI\\VEN_1AF4&DEV_1041")});
    TakeSnapshot({kId, other});
    install::TDeviceList devices = Collect();
    ASSERT_EQ(devices.Count(), 2u);
    ChangeDriver(other, {.version = "4.0.0.1", .date = "3-4-2024"});
    EXPECT_FALSE(install::IsAnyDeviceUpdated(devices, &devices[0], false));
    EXPECT_TRUE(install::IsAnyDeviceUpdated(devices, &devices[1], false));
    EXPECT_TRUE(install::IsAnyDeviceUpdated(devices, nullptr, false));
    EXPECT_FALSE(devices[0].IsInstalled);
}

// The scan's readings against the installation's: a change made between the two is noticed.
TEST_F(DecisionTest, CollectDevicesSeesChangesSinceTheScan) {
    Add({installtest::NetDevice(kId, "PCI\\VEN_1AF4&DEV_1041")});
    TakeSnapshot({kId});
    install::TCollectResult result;
    install::TDeviceList devices = install::CollectDevices("kestrel_net.7z", false, result);
    ASSERT_EQ(devices.Count(), 1u);
    EXPECT_FALSE(result.IsAnyChanged);
    EXPECT_TRUE(result.IsNetwork);
    EXPECT_TRUE(result.IsAllConnected);
    EXPECT_TRUE(result.IsAnyConnected);
    const install::TDevice& d = devices[0];
    EXPECT_EQ(d.Name, "Kestrel Gigabit Adapter");
    EXPECT_EQ(d.Version, "4.0.0.1");
    EXPECT_EQ(d.VersionActual, "3.14.15.92");
    EXPECT_EQ(d.DateActual, "05-17-2021");
    EXPECT_EQ(d.VersionHashInitial, "3.14.15.92|3.14.15.92");
    EXPECT_EQ(d.DateHashInitial, "05-17-2021|05-17-2021");
    EXPECT_EQ(d.VersionHashInitial, d.VersionHashCurrent);
    EXPECT_EQ(d.InfPathInitial, "oem42.inf");
    EXPECT_TRUE(d.Found);

    ChangeDriver(kId, {.version = "3.14.15.93"});
    devices = install::CollectDevices("kestrel_net.7z", false, result);
    EXPECT_TRUE(result.IsAnyChanged);

    // A name that would leave the work folder gives no devices.
    EXPECT_TRUE(install::CollectDevices("..\\kestrel_net.7z", false, result).Empty());
    EXPECT_TRUE(install::CollectDevices("missing.7z", false, result).Empty());
}

TEST(Fingerprints, DriverAndDeviceReadingsBeforeTheRegistry) {
    EXPECT_EQ(install::MultiHash("reg", "drv", "dev"), "drv|dev");
    EXPECT_EQ(install::MultiHash("reg", "", "dev"), "|dev");
    EXPECT_EQ(install::MultiHash("reg", "drv", ""), "drv|");
    EXPECT_EQ(install::MultiHash("reg", "", ""), "reg");
    EXPECT_EQ(install::FingerprintDate("44200.75"), "01-04-2021");
    EXPECT_EQ(install::FingerprintDate("44200,25"), "01-04-2021");
    for (const char* empty : {"0", "", "x", "-5", "1e300", "nan"})
        EXPECT_EQ(install::FingerprintDate(empty), "") << empty;
}

} // namespace

namespace {

// What Windows says of the installed driver, dumped in-process as on a 32-bit Windows.
class DriverFilesTest : public InstallTest {
protected:
    static platform::MachineProfile ThirtyTwoBit() {
        platform::MachineProfile p;
        EXPECT_TRUE(platform::BuiltinProfile("minimal", p));
        platform::sim::ApplyOsVersion(p, 10, 0, 17763, false);
        return p;
    }
    DriverFilesTest() : InstallTest(ThirtyTwoBit()) {}
};

TEST_F(DriverFilesTest, DumpOfTheInstalledDriver) {
    Add({installtest::NetDevice(kId, "PCI\\VEN_1AF4&DEV_1041")});
    TakeSnapshot({kId});
    install::TDeviceList devices = Collect();
    ASSERT_EQ(devices.Count(), 1u);
    install::TDevice& d = devices[0];
    EXPECT_TRUE(install::CollectDriverFiles(d, false));
    ASSERT_TRUE(d.DriverFilesAfter);
    EXPECT_FALSE(d.DriverFilesBefore);
    const std::vector<std::string>& dump = *d.DriverFilesAfter;
    auto has = [&](const std::string& line) {
        return std::find(dump.begin(), dump.end(), line) != dump.end();
    };
    EXPECT_TRUE(has("[1-DriverFilesAfter]"));
    EXPECT_TRUE(has("General-InfOemName=oem42.inf"));
    EXPECT_TRUE(has("General-Result=NoRepository")); // put there by the machine, not by an installer
    EXPECT_TRUE(has("General-Provider=Kestrel"));
    EXPECT_TRUE(has("General-Version=3.14.15.92"));
    EXPECT_TRUE(has("General-Date=05-17-2021"));
    EXPECT_TRUE(has("Success-Success=Success"));
    EXPECT_FALSE(platform::DirectoryExists(Folders().Work + "Install"));
    // Taken once per side.
    EXPECT_FALSE(install::CollectDriverFiles(d, false));

    // A device the machine does not have: the dump's own error log says so.
    install::TDevice missing;
    missing.EnumKey = "PCI\\VEN_0000&DEV_0000\\0";
    missing.InfPathCurrent = "oem42.inf";
    missing.DeviceIniSection = "9";
    {
        platform::ScopedFakeClock clock;
        EXPECT_FALSE(install::CollectDriverFiles(missing, false));
    }
    const std::vector<std::string>& none = *missing.DriverFilesAfter;
    EXPECT_EQ(none.back(), "notfound");
    EXPECT_TRUE(std::any_of(none.begin(), none.end(), [](const std::string& l) {
        return l.rfind("Error0=", 0) == 0 && l.find("FindDevice 2 fail") != std::string::npos;
    }));
}

} // namespace
