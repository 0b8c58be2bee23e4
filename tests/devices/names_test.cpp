// The texts of the device layer: name tables, driver versions, dates, cleaned names, class order.
#include "devices/CoreDevices.h"
#include "devices/CoreDevicesHelpers.h"

#include "base/DateTime.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace devices;

namespace {

struct WordCase {
    uint32_t word;
    const char* text;
};

TEST(NameTables, CharacteristicsJoinWithOneBlankAndTrim) {
    const WordCase cases[] = {
        {0x900, "FILE_DEVICE_SECURE_OPEN FILE_CHARACTERISTIC_PNP_DEVICE"},
        {0, ""},
        {0x1, "FILE_REMOVABLE_MEDIA"},
        {0x20000, "FILE_DEVICE_ALLOW_APPCONTAINER_TRAVERSAL"},
        {0x400, ""}, // a bit no entry names
    };
    for (const WordCase& c : cases)
        EXPECT_EQ(CharacteristicNames(c.word), c.text) << std::hex << c.word;
}

TEST(NameTables, CapabilitiesKeepTheirTrailingBlank) {
    EXPECT_EQ(CapabilityNames(0x6), "CM_DEVCAP_EJECTSUPPORTED CM_DEVCAP_REMOVABLE ");
    EXPECT_EQ(CapabilityNames(0x200), "CM_DEVCAP_NONDYNAMIC ");
    EXPECT_EQ(CapabilityNames(0), "");
}

TEST(NameTables, NodeStatusNamesTheThreeLeadingFlagsFirst) {
    const WordCase cases[] = {
        {0x400 | 0x100, "DN_NEED_RESTART DN_HAS_PROBLEM"},
        {0x1 | 0x40 | 0x1000, "DN_DRIVER_BLOCKED DN_LEGACY_DRIVER DN_ROOT_ENUMERATED"},
        {0x80000, "DN_NOT_FIRST_TIMEE"},
        {0x80000000u, "DN_BOOT_LOG_PROB"},
        {0x180200A, "DN_DRIVER_LOADED DN_STARTED DN_DISABLEABLE DN_NT_ENUMERATOR DN_NT_DRIVER"},
    };
    for (const WordCase& c : cases)
        EXPECT_EQ(NodeStatusNames(c.word), c.text) << std::hex << c.word;
    // Every one of the 32 bits has a name.
    for (int bit = 0; bit < 32; ++bit)
        EXPECT_FALSE(NodeStatusNames(1u << bit).empty()) << bit;
}

TEST(NameTables, ConfigFlagsAndDriverNodeFlags) {
    EXPECT_EQ(ConfigFlagNames(0x41), "CONFIGFLAG_DISABLED CONFIGFLAG_FAILEDINSTALL");
    EXPECT_EQ(ConfigFlagNames(0x40000), "CONFIGFLAG_BOOT_DEVICE");
    EXPECT_EQ(ConfigFlagNames(0x80000), "");
    EXPECT_EQ(DriverNodeFlagNames(0x62022), "DNF_AUTHENTICODE_SIGNED DNF_INSTALLEDDRIVER DNF_OLDDRIVER "
                                            "DNF_CLASS_DRIVER DNF_INF_IS_SIGNED");
    EXPECT_EQ(DriverNodeFlagNames(0x100000 | 0x200000), "DNF_REQUESTADDITIONALSOFTWARE DNF_INBOX_DRIVER");
}

TEST(NameTables, ProblemNumbersAndInstallStates) {
    const WordCase problems[] = {
        {0, ""},
        {1, "CM_PROB_NOT_CONFIGURED"},
        {14, "CM_PROB_NEED_RESTART"},
        {22, "CM_PROB_DISABLED"},
        {28, "CM_PROB_FAILED_INSTALL"},
        {54, "CM_PROB_DEVICE_RESET"},
        {55, "Unknown"},
        {0xFFFFFFFFu, "Unknown"},
    };
    for (const WordCase& c : problems)
        EXPECT_EQ(ProblemCodeName(c.word), c.text) << c.word;
    const WordCase states[] = {
        {0, "CM_INSTALL_STATE_INSTALLED"},
        {1, "CM_INSTALL_STATE_NEEDS_REINSTALL"},
        {2, "CM_INSTALL_STATE_FAILED_INSTALL"},
        {3, "CM_INSTALL_STATE_FINISH_INSTALL"},
        {7, "unknown 0x00000007"},
        {0xABCDEF12u, "unknown 0xABCDEF12"},
    };
    for (const WordCase& c : states)
        EXPECT_EQ(InstallStateName(c.word), c.text) << c.word;
}

TEST(DriverVersionText, FourUnsignedSixteenBitParts) {
    EXPECT_EQ(FormatDriverVersion(0x00010002u, 0x000A0000u), "10.0.1.2");
    EXPECT_EQ(FormatDriverVersion(0xFFFFFFFFu, 0xFFFF0001u), "65535.1.65535.65535");
    EXPECT_EQ(FormatDriverVersion(0u, 0u), "0.0.0.0");
    EXPECT_EQ(FormatDriverVersion(uint64_t{0x001E00640F2A1234}), "30.100.3882.4660");
}

TEST(DateText, FileTimesAsLocalMonthDayYear) {
    testsupport::TempMachine machine; // the machine's time zone turns UTC into local time
    EXPECT_EQ(FileTimeToDateText(0), "");
    const uint64_t june21 = base::DateTimeToFileTime(base::EncodeDate(2006, 6, 21) + 0.5);
    EXPECT_EQ(FileTimeToDateText(june21), "06-21-2006");
    EXPECT_DOUBLE_EQ(FileTimeToLocalDateTime(0), 0);
}

TEST(CleanDescription, IndirectStringsAndMarkup) {
    const std::pair<const char*, const char*> cases[] = {
        {"@netrtwlane.inf,%rtl8192se.devicedesc%;Fast: 100/1000 [Rev.2]", "Fast  100_1000 Rev 2"},
        {"Intel(R) Wi-Fi 6 AX201 160MHz", "Intel(R) Wi-Fi 6 AX201 160MHz"},
        {"a\\b/c&d%e@f", "a_b_c_d_e_f"},
        {"x.y:z>w<v\"u#t*s", "x y z w v u t s"},
        {"{GUID} [one] ", "GUID one"},
        {"first;second;third", "second third"}, // only the first ";" ends the prefix
        {"", ""},
    };
    for (const auto& [raw, clean] : cases)
        EXPECT_EQ(CleanDescriptionText(raw), clean) << raw;
}

TEST(ClassNameOrder, OrderWordsFirstThenAlphabetical) {
    const std::vector<std::string> fileOrder = {"System",  "Net",     "MEDIA",    "Display", "AudioEndpoint",
                                                "Printer", "Image",   "HIDClass", "System",  "1394",
                                                "Other",   "Monitor", "Camera",   "media",   "VideoCapture"};
    const std::vector<std::string> expected = {
        "1394",  "VideoCapture", "AudioEndpoint", "MEDIA",   "Printer", "Display", "Image",
        "Other", "Camera",       "HIDClass",      "Monitor", "Net",     "System"};
    EXPECT_EQ(OrderClassNames(fileOrder), expected);
}

} // namespace
