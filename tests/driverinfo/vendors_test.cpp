#include "driverinfo/Vendors.h"

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

using namespace driverinfo;

namespace {

struct Case {
    const char* in;
    const char* out;
};

TEST(VendorTable, HoldsEveryCanonicalNameAndConsistentAliases) {
    auto table = VendorAliasTable();
    EXPECT_GE(table.size(), 408u);
    std::set<std::string> canonical;
    std::map<std::string, std::string> byLower;
    for (const VendorAlias& a : table) {
        canonical.insert(a.canonical);
        auto [it, inserted] = byLower.emplace(base::ToLower(a.alias), a.canonical);
        EXPECT_TRUE(inserted || it->second == a.canonical) << "alias '" << a.alias << "' maps to two names";
    }
    EXPECT_EQ(canonical.size(), 219u);
    // Every display name is stable: feeding it back gives itself.
    for (const std::string& name : canonical)
        EXPECT_EQ(CanonicalVendorName(name), name);
    for (const VendorAlias& a : table)
        EXPECT_EQ(CanonicalVendorName(a.alias), a.canonical) << a.alias;
}

TEST(CanonicalVendorName, FollowsAliasReductionPrefixAndSuffixSteps) {
    const Case cases[] = {
        // alias table, any case
        {"Hewlett-Packard Company", "HP"},
        {"HEWLETT PACKARD", "HP"},
        {"LG Electroncis", "LG"},
        {"kye syetems", "Genius"},
        {"Qualcomm Atheros Communications", "Qualcomm Atheros"},
        {"Sony Croporation", "Sony"},
        {"pxi customer", "PXI"},
        {"WD", "Western Digital"},
        {"(Standard keyboards)", "(Standard Device)"},
        {"(СТАНДАРТНЫЕ СИСТЕМНЫЕ УСТРОЙСТВА)", "(Standard Device)"},
        {"(標準システム デバイス)", "(Standard Device)"},
        {"Корпорация Intel", "Intel"},
        {"인텔", "Intel"},
        {"%INTEL%", "Intel"},
        // reduced form
        {"Intel Corporation", "Intel"},
        {"Intel(R) Corporation", "Intel"},
        {"Realtek Semiconductor Corp., Ltd.", "Realtek"},
        {"Kaspersky Lab, Inc.", "Kaspersky Lab"},
        {"Silicon Motion S.R.L.", "Silicon Motion"},
        {"Acme Widgets S.R.L.", "Acme Widgets S.R.L"}, // reduced form unknown: only suffixes go
        // prefix rules (case-sensitive)
        {"Intel Technologies Foo", "Intel"},
        {"Hewlett Packard Enterprise", "Hewlett Packard"},
        {"Hewlett-Packard Enterprise", "Hewlett-Packard"},
        {"Advanced Micro Devices Something", "AMD"},
        {"ASUSeK Computer", "ASUS"},
        {"intel something", "intel something"},
        // legal suffixes stripped, not looked up again
        {"Kestrel Ltd.", "Kestrel"},
        {"Kestrel, Inc.", "Kestrel"},
        {"Kestrel Systems Co., Ltd.", "Kestrel Systems"},
        {"Costco", "Costco"}, // "co" inside a word stays
        {"Inc", "Inc"},       // never the whole name
        {"Ltdx Widgets", "Ltdx Widgets"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CanonicalVendorName(c.in), c.out) << c.in;
}

TEST(VendorToken, OrderedRules) {
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"Realtek Semiconductor Corp.", "REALTEK"},
        {"(Standard system devices)", "MICROSOFT"},
        {"Advanced Micro Devices, Inc.", "AMD"},
        {"Корпорация Интел", ""},
        {"Intel", "INTEL"},
        {"INTC", "INTEL"},
        {"Intel(R) Corporation", "INTEL"},
        {"z-Com Inc", "Z-COM"},
        {"Brother Industries", "BROTHER"},
        {"Canon Inc.", "CANON"},
        {"canon", "CANON"}, // phase 1 is case-sensitive; the word itself survives
        {"Hewlett-Packard", "HP"},
        {"\"HP\"", "HP"},
        {"D-Link Corporation", "DLINK"},
        {"Samsung Electronics", "SAMSUNG"},
        {"NVIDIA", "NVIDIA"},
        {"NVDA", "NVIDIA"},
        {"Microsoft", "MICROSOFT"},
        {"MSFT", "MICROSOFT"},
        {"Generic", "MICROSOFT"},
        {"Broadcom Corporation", "BROADCOM"},
        {"BRCM", "BROADCOM"},
        {"Atheros", "ATHEROS"},
        {"XYZBTH", "ATHEROS"},
        {"Qualcomm Atheros", "QUALCOMM"},
        {"Logitech", "LOGITECH"},
        {"LOGICOOL", "LOGITECH"},
        {"SYN", "SYNAPTICS"},
        {"TI", "TEXAS"},
        {"Texas Instruments", "TEXAS"},
        {"VIA Technologies, Inc.", "VIA"},
        {"RTL8168", "REALTEK"},
        {"ACR", "ACER"},
        {"Fxi", "NEC"}, // rule 8 takes it before the exact code for XEROX
        {"Sony Ericsson", "SONY"},
        {"Sony-Ericsson", "YEDATA"}, // phase 1 "Y-E" comes first
        {"SE", "ERICSSON"},
        {"MFG.Toshiba", "TOSHIBA"},
        {"MFG. Toshiba", ""}, // the blank left by "MFG." cuts everything
        {"Dell Inc.", "DELL"},
        {"SMSC", "SMC"},
        {"X", ""},
        {"Mellanox Technologies", "MELLANOX"},
        {"Marvell", "MARVELL"},
        {"ASUSTeK Computer Inc.", "ASUS"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VendorToken(c.in), c.out) << c.in;
}

TEST(VendorToken, SameVendorHasEqualTokens) {
    EXPECT_EQ(VendorToken("Realtek"), VendorToken("Realtek Semiconductor Corp."));
    EXPECT_EQ(VendorToken("Intel Corporation"), VendorToken("INTC"));
    EXPECT_EQ(FirstVendorToken("", "Intel"), "INTEL");
    EXPECT_EQ(FirstVendorToken("Realtek", "Intel"), "REALTEK");
    EXPECT_EQ(FirstVendorToken("Кириллица", "Intel"), "INTEL");
}

TEST(ShortHardwareId, KeepsBusVendorAndDevice) {
    const Case cases[] = {
        {"PCI\\VEN_8086&DEV_1C3A&SUBSYS_1C3A1043&REV_04", "PCI\\VEN_8086&DEV_1C3A"},
        {"pci\\ven_10ec&dev_8168&subsys_00000000", "PCI\\VEN_10EC&DEV_8168"},
        {"USB\\VID_046D&PID_C52B&REV_1201&MI_00", "USB\\VID_046D&PID_C52B"},
        {"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0269&SUBSYS_10431C43", "HDAUDIO\\VEN_10EC&DEV_0269"},
        {"ACPI\\PNP0303", "ACPI\\PNP0303"},
        {"ROOT\\\"ODD\"", "ROOT\\\"\"ODD\"\""},
        {"ACPI\\A&&B", "ACPI\\A&B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShortHardwareId(c.in), c.out) << c.in;
}

TEST(CleanDeviceName, DropsMarksDriverWordAndVendorPrefix) {
    struct C {
        const char* name;
        const char* vendor;
        const char* out;
    } cases[] = {
        {"Intel(R) HD Graphics 4000", "Intel", "HD Graphics 4000"},
        {"Intel(R) Management Engine Interface driver", "intel", "Management Engine Interface"},
        {"Realtek PCIe GBE Family Controller", "Realtek", "PCIe GBE Family Controller"},
        {"Realtek(TM)  Audio Driver  Pack", "Other", "Realtek Audio Pack"},
        {"NVIDIA GeForce GTX 960", "", "NVIDIA GeForce GTX 960"},
        {"Realtekish Thing", "Realtek", "Realtekish Thing"},
    };
    for (const C& c : cases)
        EXPECT_EQ(CleanDeviceName(c.name, c.vendor), c.out) << c.name;
}

TEST(ComputerModel, JoinsManufacturerAndModel) {
    EXPECT_EQ(JoinManufacturerModel(" LENOVO ", " 20HR0021GE "), "LENOVO - 20HR0021GE");
    EXPECT_EQ(JoinManufacturerModel("Dell Inc.", "Dell Inc. Latitude E7450"), "Dell Inc. Latitude E7450");
    EXPECT_EQ(JoinManufacturerModel("ASUS", "asus X550"), "asus X550");
    EXPECT_EQ(JoinManufacturerModel("", "Model"), "Model");
    EXPECT_EQ(JoinManufacturerModel("Maker", " "), "Maker");
}

void SetHklm(const std::string& key, const std::string& name, const std::string& value) {
    platform::RegKey k;
    ASSERT_EQ(platform::RegKey::Create(platform::HKey::LocalMachine, key, platform::KEY_ALL_ACCESS, k),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue(name, platform::RegValue::Sz(value)), platform::ERROR_SUCCESS);
}

TEST(ComputerModel, SourcesInOrder) {
    testsupport::TempMachine machine;
    // With no source at all the computer name is left.
    platform::RegKey::DeleteTree(platform::HKey::LocalMachine,
                                 "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\OEMInformation");
    platform::RegKey::DeleteTree(platform::HKey::LocalMachine, "HARDWARE\\DESCRIPTION\\System\\BIOS");
    platform::RegKey::DeleteTree(platform::HKey::LocalMachine,
                                 "SYSTEM\\ControlSet001\\Control\\SystemInformation");
    std::string fallback = GetComputerModel();
    EXPECT_FALSE(fallback.empty());

    SetHklm("SYSTEM\\ControlSet001\\Control\\SystemInformation", "SystemManufacturer", "Contoso");
    SetHklm("SYSTEM\\ControlSet001\\Control\\SystemInformation", "SystemProductName", "Box 1");
    EXPECT_EQ(GetComputerModel(), "Contoso - Box 1");

    SetHklm("HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer", "Fabrikam");
    SetHklm("HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName", "Fabrikam Laptop 7");
    EXPECT_EQ(GetComputerModel(), "Fabrikam Laptop 7");

    // oeminfo.ini is read only when the OEMInformation key gives nothing.
    std::string ini = platform::CombinePath(platform::GetSystemDirectory(), "oeminfo.ini");
    ASSERT_TRUE(platform::ForceDirectories(platform::ExtractFilePath(ini)));
    ASSERT_TRUE(platform::WriteFileBytes(ini, "[General]\r\nManufacturer=OemCo\r\nModel=Oem 5\r\n"));
    EXPECT_EQ(GetComputerModel(), "OemCo - Oem 5");

    SetHklm("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\OEMInformation", "Model", "Only Model");
    EXPECT_EQ(GetComputerModel(), "Only Model");
}

TEST(ComputerModel, MemoryText) {
    testsupport::TempMachine machine;
    std::string text = GetMemorySizeText();
    ASSERT_EQ(text.size() >= 4, true) << text;
    EXPECT_EQ(text.substr(text.size() - 1), "0"); // one decimal, printed with two
}

} // namespace
