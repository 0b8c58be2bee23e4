#pragma once
// Shared pieces of the device tests: a temporary machine with the work folder and the logger set up, small
// device specs (tests/support/DeviceSpecs.h), and the inventory read back.

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "platform/Devices.h"
#include "platform/Registry.h"
#include "platform/sim/DeviceTree.h"
#include "tests/support/DeviceSpecs.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace devtest {

using testsupport::Device;
using testsupport::kNetClass;
using testsupport::kSystemClass;
using testsupport::kUnknownClass;
using testsupport::kUsbClass;

// An AHCI driver that starts at boot, one of the two things AllowToHandleDrives asks for.
inline void StartAhciAtBoot() {
    platform::RegKey key;
    ASSERT_EQ(platform::RegKey::Create(platform::HKey::LocalMachine,
                                       "SYSTEM\\CurrentControlSet\\Services\\Msahci",
                                       platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    key.SetValue("Start", platform::RegValue::Dword(0));
}

class DevicesTest : public ::testing::Test {
protected:
    explicit DevicesTest(const std::string& profile = "minimal") : machine_(profile) {}
    explicit DevicesTest(const platform::MachineProfile& profile) : machine_(profile) {}

    void SetUp() override {
        AssignFolders();
        StartLogger(Folders().Work);
        devices::ResetDeviceCachesForTesting();
    }

    void Add(const std::vector<platform::sim::DeviceSpec>& specs) {
        std::string error;
        ASSERT_TRUE(platform::sim::AddDevicesToCurrentMachine(specs, error)) << error;
    }

    // Runs the inventory and loads the file it wrote.
    std::unique_ptr<base::IniFile> Inventory() {
        EXPECT_TRUE(devices::GenerateDevicesList("Devices.ini"));
        std::unique_ptr<base::IniFile> ini;
        EXPECT_TRUE(TryOpenIniFile(ini, Folders().Work + "Devices.ini", base::TextEncoding::Utf8));
        return ini;
    }

    // The section whose EnumKey is id (any case), or "".
    static std::string SectionOf(const base::IniFile& ini, const std::string& id) {
        for (const std::string& s : ini.ReadSections())
            if (base::EqualsNoCase(ini.ReadString(s, "EnumKey", ""), id))
                return s;
        return {};
    }

    static std::vector<std::string> DeviceSections(const base::IniFile& ini) {
        std::vector<std::string> out;
        for (const std::string& s : ini.ReadSections())
            if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos)
                out.push_back(s);
        return out;
    }

    testsupport::TempMachine machine_;
};

} // namespace devtest
