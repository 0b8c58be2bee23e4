// Whether an installation changed a device's driver: snapshots taken from a scan, driver keys changed in
// the machine's registry as installers change them, the decision read live.

#include "install/StatusFiles.h"
#include "tests/install/InstallFixture.h"

#include "platform/Clock.h"
#include "platform/Devices.h"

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
    auto change = [](InstallTest::DriverChange c) { return [c] { InstallTest::ChangeDriver(kId, c); }; };
    const std::vector<DecisionCase> cases = {
        {"new driver", false, false, change({.version = "4.0.0.1", .date = "3-4-2024"}), true,
         "Date Version "},
        {"new driver, new system", true, false, change({.version = "4.0.0.1", .date = "3-4-2024"}), true,
         "Date Version "},
        {"nothing changed", false, false, [] {}, false, ""},
        {"only the date", false, false, change({.date = "6-1-2022"}), true, "Date "},
        {"provider only", false, false, change({.provider = "Kestrel Labs"}), true, "Provider "},
        {"provider only, new system ignores it", true, false, change({.provider = "Kestrel Labs"}), false,
         ""},
        {"INF moved", false, false, change({.inf = "oem77.inf", .section = "Kestrel_Other.NT"}), true,
         "InfPath InfSection "},
        {"INF moved, new system ignores it", true, false, change({.inf = "oem77.inf"}), false, ""},
        {"went back to the first driver", false, false,
         [&] {
             InstallTest::ChangeDriver(kId, {.version = "4.0.0.1", .date = "3-4-2024"});
             InstallTest::ChangeDriver(kId, {.version = "3.14.15.92", .date = "5-17-2021"});
         },
         false, ""},
        {"rollback back at the first driver", false, true,
         [&] {
             InstallTest::ChangeDriver(kId, {.version = "4.0.0.1", .date = "3-4-2024"});
             InstallTest::ChangeDriver(kId, {.version = "3.14.15.92", .date = "5-17-2021"});
         },
         true, ""},
        {"rollback with the version still new", false, true, change({.version = "4.0.0.1"}), false, ""},
        {"rollback with the date still new", false, true, change({.date = "3-4-2024"}), false, ""},
        {"became failed", false, false,
         [&] {
             InstallTest::ChangeDriver(kId, {.version = "4.0.0.1", .date = "3-4-2024"});
             platform::sim::DeviceChange failed;
             failed.problem = platform::CM_PROB_FAILED_START;
             ASSERT_EQ(platform::sim::ChangeDevice(kId, failed), platform::ERROR_SUCCESS);
         },
         false, ""},
        {"gone, new system", true, false,
         [&] {
             InstallTest::ChangeDriver(kId, {.version = "4.0.0.1", .date = "3-4-2024"});
             ASSERT_EQ(platform::RegKey::DeleteTree(platform::HKey::LocalMachine,
                                                    std::string(devices::kEnumRoot) + kId),
                       platform::ERROR_SUCCESS);
         },
         false, ""},
        // Its driver key still tells what was installed.
        {"gone, old system", false, false,
         [&] {
             InstallTest::ChangeDriver(kId, {.version = "4.0.0.1", .date = "3-4-2024"});
             ASSERT_EQ(platform::RegKey::DeleteTree(platform::HKey::LocalMachine,
                                                    std::string(devices::kEnumRoot) + kId),
                       platform::ERROR_SUCCESS);
         },
         true, "Date Version "},
        {"gone, old system, driver unchanged", false, false,
         [&] {
             ASSERT_EQ(platform::RegKey::DeleteTree(platform::HKey::LocalMachine,
                                                    std::string(devices::kEnumRoot) + kId),
                       platform::ERROR_SUCCESS);
         },
         false, ""},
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
