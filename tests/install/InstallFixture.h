/*
 * Builds a simulated machine's install state as a scan would leave it, then lets tests edit it.
 * TakeSnapshot reads each listed device's live state and copies that reading into a devices-plus
 * INI section numbered from 1. It also writes a matching scan INI section naming the offered
 * package, saves both files into the work folder and calls the snapshot writer, which must then
 * leave the package name plus ".pre" there. DriverKeyOf follows a device's enum key to its Driver
 * value, and ChangeDriver uses it to rewrite values under the class key, so the device must
 * already be added. Collect runs device collection for a package name.
 */
#pragma once
// A machine with devices whose install snapshot was taken as a scan takes it: the live reading of each
// device becomes its inventory section, a scan result names the package, and the snapshot writer makes
// the ".pre". Tests then change the driver keys in the registry as an installer would.

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevices.h"
#include "devices/CoreDevicesHelpers.h"
#include "install/CoreInstallHelper.h"
#include "install/Snapshot.h"
#include "platform/Registry.h"
#include "platform/sim/DeviceTree.h"
#include "tests/devices/DevicesFixture.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace installtest {

// A network adapter with the Kestrel driver 3.14.15.92 of 5-17-2021 (oem42.inf).
inline platform::sim::DeviceSpec NetDevice(const std::string& id, const std::string& hardwareId) {
    return devtest::Device(id, devtest::kNetClass, "Kestrel Gigabit Adapter", {hardwareId});
}

// What the scan offers for a package.
struct Offer {
    // Written as PackageName and, with a "77_" prefix, as FName; TakeSnapshot then expects the
    // snapshot writer to leave this name plus ".pre" in the work folder.
    std::string package = "kestrel_net.7z";
    // The offered version and date go into each section as Version2 and Date2.
    std::string version = "4.0.0.1";
    std::string date = "03-04-2024"; // mm-dd-yyyy
    // Written as IsNewSystem "1" or "0".
    bool newSystem = false;
    // When set, TakeSnapshot also writes FullHID=1, plus HardIdRaw and DeviceID equal to the fixed
    // hardware ID.
    bool fullHid = false;     // the hardware-ID stage runs for the scan's hardware ID
    // Left empty, no Md5Hash key is written at all, rather than an empty one.
    std::string md5Hash = {}; // the offered driver's identity
};

class InstallTest : public devtest::DevicesTest {
protected:
    using devtest::DevicesTest::DevicesTest;

    // Inventory and scan result for the devices, then the package snapshot. Sections are "1", "2", ...
    void TakeSnapshot(const std::vector<std::string>& ids, const Offer& offer = {}) {
        // One live entry per id, in order, with sections numbered from 1, so ids {A, B} get
        // sections "1" and "2".
        install::TDeviceList live;
        for (size_t i = 0; i < ids.size(); ++i) {
            install::TDevice& d = live.Add();
            d.EnumKey = ids[i];
            d.DeviceIniSection = std::to_string(i + 1);
        }
        // Takes the live reading of every entry; the loop below reads each entry's Found and
        // SnapshotAfter, so this must come first. A failed ASSERT returns from TakeSnapshot before
        // any file is written.
        ASSERT_TRUE(install::GetCurrentSnapshot(live, false, true));
        base::IniFile plus, scan;
        // Fixed base stamps in the scan file's [Settings].
        scan.WriteString("Settings", "Base", "2024-01-10");
        scan.WriteString("Settings", "BaseNew", "2024-02-20");
        for (const auto& d : live) {
            // A listed id missing from the simulated tree stops the fixture and names that id.
            ASSERT_TRUE(d->Found) << d->EnumKey;
            base::IniFile after;
            // SnapshotAfter holds INI lines; the reading for section "1" sits in section
            // "1-after".
            after.SetText(base::Join(d->SnapshotAfter, "\n"));
            const std::string& s = d->DeviceIniSection;
            // Each key=value pair is copied unchanged into the devices-plus section; splitting at
            // the first '=' keeps any later '=' inside the value.
            for (const std::string& line : after.ReadSectionValues(s + "-after")) {
                const size_t eq = line.find('=');
                plus.WriteString(s, line.substr(0, eq), line.substr(eq + 1));
            }
            plus.WriteString(s, "Count", "0");
            scan.WriteString(s, "PackageName", offer.package);
            scan.WriteString(s, "FName", "77_" + offer.package);
            scan.WriteString(s, "DeviceIniSection", s);
            // Device name, class key, class name and failure flag come from the same reading, so
            // the scan agrees with the snapshot. IsFailed falls back to "0" when the reading lacks
            // it.
            scan.WriteString(s, "DeviceName", after.ReadString(s + "-after", "DeviceDescRaw", ""));
            scan.WriteString(s, "EnumKey", d->EnumKey);
            scan.WriteString(s, "ClassKey", after.ReadString(s + "-after", "ClassKey", ""));
            scan.WriteString(s, "ClassName", after.ReadString(s + "-after", "ClassName", ""));
            scan.WriteString(s, "IsConnected", "1");
            scan.WriteString(s, "IsFailed", after.ReadString(s + "-after", "IsFailed", "0"));
            scan.WriteString(s, "Version2", offer.version);
            scan.WriteString(s, "Date2", offer.date);
            scan.WriteString(s, "Description", "Kestrel network driver");
            scan.WriteString(s, "Vendor", "Kestrel");
            scan.WriteString(s, "IsNewSystem", offer.newSystem ? "1" : "0");
            scan.WriteString(s, "DriverID", "4242");
            // The hardware ID and installer are fixed, whatever the device's own hardware ID is.
            scan.WriteString(s, "HardId", "PCI\\VEN_1AF4&DEV_1041");
            scan.WriteString(s, "Installer", "\\kestrel.inf");
            if (offer.fullHid) {
                scan.WriteString(s, "FullHID", "1");
                scan.WriteString(s, "HardIdRaw", "PCI\\VEN_1AF4&DEV_1041");
                scan.WriteString(s, "DeviceID", "PCI\\VEN_1AF4&DEV_1041");
            }
            if (!offer.md5Hash.empty())
                scan.WriteString(s, "Md5Hash", offer.md5Hash);
        }
        // Both files go to the work folder under the names kScanIni and kDevicesPlusIni, saved as
        // lists of lines.
        const std::string work = Folders().Work;
        ASSERT_TRUE(TrySaveStringList(base::SplitLines(scan.GetText()), work + std::string(kScanIni)));
        ASSERT_TRUE(TrySaveStringList(base::SplitLines(plus.GetText()), work + std::string(kDevicesPlusIni)));
        // Reads the two files just saved; it returns nothing, so the existence check after it is
        // the only sign of success.
        install::CreateInstallSnapshots();
        ASSERT_TRUE(platform::FileExists(work + offer.package + ".pre"));
    }

    // The device's driver key below the class key ("{GUID}\0000").
    static std::string DriverKeyOf(const std::string& id) {
        // Reads the Driver value under the device's enum key. EXPECT is used because gtest's
        // ASSERT only works in functions returning void, so a failed open is reported but the
        // query still runs.
        platform::RegKey key;
        EXPECT_EQ(platform::RegKey::Open(platform::HKey::LocalMachine, std::string(devices::kEnumRoot) + id,
                                         platform::KEY_READ, key),
                  platform::ERROR_SUCCESS);
        platform::RegValue v;
        key.QueryValue("Driver", v);
        return v.AsString();
    }

    // Rewrites the installed driver's key as an installer would; unset parts stay.
    struct DriverChange {
        // An unset field leaves its registry value as it was.
        std::optional<std::string> version = {}, date = {}, provider = {}, inf = {}, section = {};
    };
    static void ChangeDriver(const std::string& id, const DriverChange& c) {
        platform::RegKey key;
        // Opens the driver key found through DriverKeyOf below the class root, with full access. A
        // failure here returns at once and changes nothing.
        ASSERT_EQ(platform::RegKey::Open(platform::HKey::LocalMachine,
                                         std::string(devices::kClassKeyRoot) + DriverKeyOf(id),
                                         platform::KEY_ALL_ACCESS, key),
                  platform::ERROR_SUCCESS);
        if (c.version)
            key.SetValue("DriverVersion", platform::RegValue::Sz(*c.version));
        if (c.date) {
            // A new date is written twice: as text in DriverDate, and as the 8 raw bytes of the
            // converted value, in host byte order, in DriverDateData. A zero conversion fails the
            // case and shows the date.
            key.SetValue("DriverDate", platform::RegValue::Sz(*c.date));
            const uint64_t ft = platform::sim::DriverDateToFileTime(*c.date);
            ASSERT_NE(ft, 0u) << *c.date;
            key.SetValue("DriverDateData",
                         platform::RegValue::Binary(std::string_view(reinterpret_cast<const char*>(&ft), 8)));
        }
        if (c.provider)
            key.SetValue("ProviderName", platform::RegValue::Sz(*c.provider));
        if (c.inf)
            key.SetValue("InfPath", platform::RegValue::Sz(*c.inf));
        if (c.section)
            key.SetValue("InfSection", platform::RegValue::Sz(*c.section));
    }

    // The default package name matches Offer's default; the collect result is discarded.
    static install::TDeviceList Collect(const std::string& package = "kestrel_net.7z") {
        install::TCollectResult result;
        return install::CollectDevices(package, false, result);
    }
};

} // namespace installtest
