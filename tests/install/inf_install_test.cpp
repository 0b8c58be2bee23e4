// InstallInfDriver over the simulated device installer: for each scripted outcome the two stages, the
// flags they leave on the device and the verification's decision; rollback; the in-process path of
// 32-bit Windows.

#include "tests/install/StubFixture.h"

#include "core/Params.h"
#include "platform/Devices.h"

namespace {

using installtest::kNicHwid;
using installtest::kNicId;
using installtest::StubTest;
using platform::sim::InstallerAction;
using platform::sim::InstallerRule;

struct Outcome {
    const char* name;
    std::vector<InstallerRule> script;
    bool result;
    uint32_t installError;
    bool rebootRequiredError;
    bool rebootRequired;
    bool functionSuccess;
    bool infKept = true;
    size_t rulesLeft = 0; // a rule left over shows a stage that was not run
};

InstallerRule Fail(uint32_t code, int uses) {
    return {InstallerAction::Fail, code, uses};
}
InstallerRule Rule(InstallerAction a, int uses) {
    return {a, 0, uses};
}

TEST_F(StubTest, ScriptedOutcomesOfTheInfPath) {
    std::vector<Outcome> cases = {
        {"success", {}, true, 0, false, false, true},
        {"no change in either stage", {Rule(InstallerAction::NoChange, 2)}, false, 0, false, false, true},
        {"no change, then the driver store installs",
         {Rule(InstallerAction::NoChange, 1)},
         true,
         0,
         false,
         false,
         true},
        {"reboot needed", {Rule(InstallerAction::RebootRequired, 2)}, false, 0, false, true, true},
        {"device failed after", {Rule(InstallerAction::DeviceFailsAfter, 2)}, false, 0, false, false, true},
        {"antivirus deletes the INF",
         {Rule(InstallerAction::AntivirusDeletesInf, 1)},
         false,
         platform::ERROR_FILE_NOT_FOUND,
         false,
         false,
         false,
         false},
        {"signature does not cover this Windows",
         {Fail(0xE0000244, 2)},
         false,
         0xE0000244,
         false,
         false,
         false},
        {"0xE0000244 only in the first stage", {Fail(0xE0000244, 1)}, true, 0xE0000244, false, false, false},
    };
    // Windows must restart first: the driver-store stage is not tried.
    for (uint32_t code : {1072u, 350u, 481u, 0x80240016u})
        cases.push_back({"reboot-required error", {Fail(code, 2)}, false, code, true, false, false, true, 1});
    for (uint32_t code : {32u, 1058u, 1223u, 5u})
        cases.push_back({"error", {Fail(code, 2)}, false, code, false, false, false});

    Add({installtest::NetDevice(kNicId, kNicHwid)});
    for (const Outcome& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.script.empty() ? "" : std::to_string(c.script[0].code)));
        // Each case from the first driver, with a fresh snapshot and package.
        ChangeDriver(
            kNicId,
            {.version = "3.14.15.92", .date = "5-17-2021", .inf = "oem42.inf", .section = "Kestrel_Inst.NT"});
        platform::sim::DeviceChange running;
        running.problem = 0;
        running.status = platform::DN_STARTED | platform::DN_DRIVER_LOADED;
        ASSERT_EQ(platform::sim::ChangeDevice(kNicId, running), platform::ERROR_SUCCESS);
        TakeSnapshot({kNicId});
        install::TDeviceList devices = Collect();
        ASSERT_EQ(devices.Count(), 1u);
        install::TDevice& device = devices[0];
        ASSERT_TRUE(platform::ForceDirectories("C:\\Packages\\kestrel"));
        const std::string inf = "C:\\Packages\\kestrel\\kestrel.inf";
        ASSERT_TRUE(platform::WriteFileBytes(inf, installtest::NicInf("03/04/2024", "4.0.0.1")));
        std::string error;
        ASSERT_TRUE(platform::sim::ClearInstallerScript(error));
        for (const InstallerRule& r : c.script)
            ASSERT_TRUE(platform::sim::AddInstallerRule(r, error)) << error;

        bool rebootRequiredError = false, rebootRequired = false;
        EXPECT_EQ(install::InstallInfDriver(kNicHwid, inf, device, false, rebootRequiredError, rebootRequired,
                                            devices),
                  c.result);
        EXPECT_EQ(device.InstallError, c.installError);
        EXPECT_EQ(rebootRequiredError, c.rebootRequiredError);
        EXPECT_EQ(rebootRequired, c.rebootRequired);
        EXPECT_TRUE(device.IsTriedInstall);
        EXPECT_EQ(device.IsFunctionInstallSuccess, c.functionSuccess);
        EXPECT_TRUE(device.AllowSendStatistics); // every stub run finished
        EXPECT_EQ(platform::FileExists(inf), c.infKept);
        EXPECT_EQ(platform::sim::InstallerScript().size(), c.rulesLeft);
        EXPECT_EQ(install::WaitingState().DriverStoreInstallDone,
                  c.result && std::string(c.name) != "success");
        install::ResetWaitingState(0);

        // What waited for a reboot shows after it.
        if (c.rebootRequired) {
            ASSERT_TRUE(platform::sim::CompletePendingDriverInstalls(error)) << error;
            ASSERT_TRUE(platform::sim::CompletePendingDeviceOperations(error)) << error;
            EXPECT_TRUE(install::IsAnyDeviceUpdated(devices, &device, false));
        }
    }
}

// A driver that went back to its first date and version is no update; in rollback mode it is the goal.
TEST_F(StubTest, RollbackIsSeenOnlyInRollbackMode) {
    // A device of a new system: only its date and version count (its INF and install date may move).
    install::TDevice& device = PrepareNic("C:\\Packages\\kestrel", true);
    bool rebootRequiredError = false, rebootRequired = false;
    ASSERT_TRUE(install::InstallInfDriver(kNicHwid, inf_, device, false, rebootRequiredError, rebootRequired,
                                          devices_));

    // Windows rolled the driver back (the first driver's key values, as before the install).
    ChangeDriver(kNicId, {.version = "3.14.15.92",
                          .date = "5-17-2021",
                          .provider = "Kestrel",
                          .inf = "oem42.inf",
                          .section = "Kestrel_Inst.NT"});
    EXPECT_FALSE(install::IsAnyDeviceUpdated(devices_, &device, false));

    // Rolling back on purpose: the first driver's package reinstalled is the success.
    ASSERT_TRUE(platform::WriteFileBytes(inf_, installtest::NicInf("05/17/2021", "3.14.15.92")));
    ChangeDriver(kNicId, {.version = "4.0.0.1", .date = "3-4-2024"});
    EXPECT_TRUE(install::InstallInfDriver(kNicHwid, inf_, device, true, rebootRequiredError, rebootRequired,
                                          devices_));
}

TEST_F(StubTest, MissingInfAndUninstall) {
    install::TDevice& device = PrepareNic();
    bool rebootRequiredError = false, rebootRequired = false;
    EXPECT_FALSE(install::InstallInfDriver(kNicHwid, "C:\\Packages\\none\\x.inf", device, false,
                                           rebootRequiredError, rebootRequired, devices_));
    EXPECT_FALSE(device.IsTriedInstall);
    EXPECT_FALSE(install::UninstallDevice("PCI\\VEN_FFFF&DEV_0000\\0"));
    EXPECT_TRUE(install::UninstallDevice(kNicId));
    platform::DEVINST dev = 0;
    EXPECT_NE(platform::CM_Locate_DevNode(&dev, kNicId, 0), platform::CR_SUCCESS);
}

// On 32-bit Windows the calls run in the program itself; no stub is needed.
class Install32Test : public StubTest {
protected:
    Install32Test() : StubTest(Profile32()) {}
    static platform::MachineProfile Profile32() {
        platform::MachineProfile p;
        platform::BuiltinProfile("minimal", p);
        p.is64 = false;
        return p;
    }
};

TEST_F(Install32Test, InstallsInProcess) {
    ASSERT_FALSE(IsWow64());
    install::TDevice& device = PrepareNic();
    std::filesystem::remove(HostStubPath());
    bool rebootRequiredError = false, rebootRequired = false;
    std::string error;
    ASSERT_TRUE(platform::sim::AddInstallerRule(Fail(1058, 2), error));
    EXPECT_FALSE(install::InstallInfDriver(kNicHwid, inf_, device, false, rebootRequiredError, rebootRequired,
                                           devices_));
    EXPECT_EQ(device.InstallError, 1058u);
    EXPECT_FALSE(device.IsFunctionInstallSuccess);

    EXPECT_TRUE(install::InstallInfDriver(kNicHwid, inf_, device, false, rebootRequiredError, rebootRequired,
                                          devices_));
    EXPECT_TRUE(device.IsFunctionInstallSuccess);
    EXPECT_EQ(device.InstallError, 0u);
    EXPECT_FALSE(std::filesystem::exists(HostStubPath()));
    EXPECT_FALSE(install::IsAntivirusMessing());
}

} // namespace
