// Removing the devices a package's status file lists as broken, through the 64-bit helper as the program
// does on 64-bit Windows.

#include "install/repair/WindowsRepair.h"
#include "tests/install/StubFixture.h"

#include "base/IniFile.h"
#include "core/FileUtils.h"
#include "platform/Devices.h"

#include <memory>

namespace {

using installtest::kNicHwid;
using installtest::kNicId;

class BrokenDevicesTest : public installtest::StubTest {
protected:
    // Repair state is reset before the device is added, so each case starts with the network
    // device present and no earlier repair state.
    void SetUp() override {
        installtest::StubTest::SetUp();
        install::ResetWindowsRepairState();
        Add({installtest::NetDevice(kNicId, kNicHwid)});
    }
    // Replaces the whole status file of kestrel_net.7z in the work folder.
    static void PutStatus(const std::string& text) {
        ASSERT_TRUE(platform::WriteFileBytes(Folders().Work + "kestrel_net.7z.status", text));
    }
    // Reopens the file on each call, so reads see what UninstallBrokenDevices wrote.
    static std::unique_ptr<base::IniFile> Status() {
        std::unique_ptr<base::IniFile> ini;
        EXPECT_TRUE(TryOpenIniFile(ini, Folders().Work + "kestrel_net.7z.status"));
        return ini;
    }
};

// Gaps before the entry are allowed; entries past "100" are not acted on but go with the section.
TEST_F(BrokenDevicesTest, ListedDevicesAreRemovedAndThePackageIsOfferedAgain) {
    PutStatus(std::string("[Settings]\r\nStatus=Installed\r\n[BrokenHardware]\r\n57=") + kNicId +
              "\r\n101=PCI\\VEN_FFFF&DEV_0001\\0\r\n");
    // Names the package whose status file UninstallBrokenDevices reads.
    install::SetLastInstalledPackage("kestrel_net.7z");
    EXPECT_TRUE(install::UninstallBrokenDevices());
    platform::DEVINST dev = 0;
    // The listed device is gone from the tree, and the status drops from Installed to Downloaded.
    EXPECT_NE(platform::CM_Locate_DevNode(&dev, kNicId, 0), platform::CR_SUCCESS);
    const auto status = Status();
    EXPECT_FALSE(status->SectionExists("BrokenHardware"));
    EXPECT_EQ(status->ReadString("Settings", "Status", ""), "Downloaded");
}

TEST_F(BrokenDevicesTest, NothingRemovedLeavesTheStatusAndRefusesEscapingNames) {
    // The listed device is not present, so nothing is removed and the call returns false; the
    // section is still dropped and Status stays Installed.
    PutStatus("[Settings]\r\nStatus=Installed\r\n[BrokenHardware]\r\n0=PCI\\VEN_FFFF&DEV_0000\\0\r\n");
    install::SetLastInstalledPackage("kestrel_net.7z");
    EXPECT_FALSE(install::UninstallBrokenDevices());
    auto status = Status();
    EXPECT_FALSE(status->SectionExists("BrokenHardware"));
    EXPECT_EQ(status->ReadString("Settings", "Status", ""), "Installed");

    PutStatus(std::string("[BrokenHardware]\r\n0=") + kNicId + "\r\n");
    // A package name leading out of the work folder is refused: false is returned and the device
    // stays.
    install::SetLastInstalledPackage("..\\kestrel_net.7z");
    EXPECT_FALSE(install::UninstallBrokenDevices());
    platform::DEVINST dev = 0;
    EXPECT_EQ(platform::CM_Locate_DevNode(&dev, kNicId, 0), platform::CR_SUCCESS);
}

} // namespace
