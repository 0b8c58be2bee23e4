/*
 * Checks that the platform's SetupAPI and Configuration Manager functions answer as Windows does
 * for the device inventory. It covers argument errors and their last-error codes, GUID text
 * parsing, and, for every present device, its instance ID, devnode round trip, hardware-ID
 * multi-string, class description, lookup by ID, and install-parameter flags. Each test opens an
 * all-classes, present-only device set held in a SetPtr, so the list is destroyed on every exit,
 * including an ASSERT return. Where Wine answers differently, that single check is skipped in
 * place with the reason.
 */
#include "tests/platform/conformance/Conformance.h"

#include "base/Text.h"
#include "platform/Devices.h"
#include "platform/Errors.h"

#include <memory>

using namespace platform;

namespace {

// The unique_ptr deleter, so SetupDiDestroyDeviceInfoList runs however the test leaves.
struct SetCloser {
    void operator()(DevInfoSet* s) const { SetupDiDestroyDeviceInfoList(s); }
};
using SetPtr = std::unique_ptr<DevInfoSet, SetCloser>;

TEST(ConformanceDevices, ArgumentErrors) {
    // Neither a class GUID nor DIGCF_ALLCLASSES is given, which must be refused with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_PRESENT), INVALID_DEVINFO_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SetPtr set(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    ASSERT_NE(set.get(), INVALID_DEVINFO_HANDLE);
    SP_DEVINFO_DATA wrongSize{};
    wrongSize.cbSize = 32; // the 64-bit size
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set.get(), 0, &wrongSize));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    // An index far past the end gives the same ERROR_NO_MORE_ITEMS that ends a normal enumeration.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set.get(), 100000, &d));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    DEVINST node = 0;
    if (!conformance::UnderWine()) { // Wine's CM_Locate_DevNode answers CR_FAILURE to every ID
        EXPECT_EQ(CM_Locate_DevNode(&node, "ROOT\\NO_SUCH_DEVICE\\0000", 0), CR_NO_SUCH_DEVNODE);
    }
    char text[64];
    uint32_t need = 0;
    // GUID_NULL names no class.
    EXPECT_FALSE(SetupDiGetClassDescription(&GUID_NULL, text, sizeof text, &need));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_CLASS);
    GUID g;
    // Surrounding spaces are accepted but braces are required; output comes back upper-cased
    // inside braces.
    EXPECT_TRUE(GuidFromString(" {4d36e968-e325-11ce-bfc1-08002be10318} ", g));
    EXPECT_EQ(g, GUID_DEVCLASS_DISPLAY);
    EXPECT_EQ(GuidToString(g), "{4D36E968-E325-11CE-BFC1-08002BE10318}");
    EXPECT_FALSE(GuidFromString("4D36E968-E325-11CE-BFC1-08002BE10318", g));
}

// What the inventory reads of every present device: its ID (also through the Configuration Manager),
// its hardware IDs as a multi-string, its class and status.
TEST(ConformanceDevices, PresentDevicesAnswerTheInventorysQuestions) {
    SetPtr set(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    ASSERT_NE(set.get(), INVALID_DEVINFO_HANDLE);
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    uint32_t count = 0;
    // count is both the enumeration index and, after the loop, the number of devices;
    // FindDeviceInfo must report the same index.
    for (; SetupDiEnumDeviceInfo(set.get(), count, &d); ++count) {
        char id[512];
        uint32_t need = 0;
        ASSERT_TRUE(SetupDiGetDeviceInstanceId(set.get(), &d, id, sizeof id, &need));
        // need counts the closing NUL; a 20-character ID gives need 21.
        EXPECT_EQ(need, std::string(id).size() + 1);
        char tiny[2];
        // A two-byte buffer must fail with ERROR_INSUFFICIENT_BUFFER rather than truncate.
        EXPECT_FALSE(SetupDiGetDeviceInstanceId(set.get(), &d, tiny, sizeof tiny, &need));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

        // Seeded from DevInst, so under Wine, where the lookup below is skipped, CM_Get_Device_ID
        // still gets a valid node.
        DEVINST node = d.DevInst;
        if (!conformance::UnderWine()) { // Wine's CM_Locate_DevNode answers CR_FAILURE to every ID
            ASSERT_EQ(CM_Locate_DevNode(&node, id, 0), CR_SUCCESS) << id;
            EXPECT_EQ(node, d.DevInst) << id;
        }
        char back[512];
        ASSERT_EQ(CM_Get_Device_ID(node, back, sizeof back, 0), CR_SUCCESS);
        // Compared without regard to case, since the two APIs may differ in letter case.
        EXPECT_TRUE(base::EqualsNoCase(back, id));
        uint32_t status = 0, problem = 0;
        EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, node, 0), CR_SUCCESS) << id;

        uint32_t type = 0;
        uint8_t buf[4096];
        if (SetupDiGetDeviceRegistryProperty(set.get(), &d, SPDRP_HARDWAREID, &type, buf, sizeof buf,
                                             &need)) {
            EXPECT_EQ(type, 7u /* REG_MULTI_SZ */) << id;
            // At least four bytes, so the check below indexes only inside buf.
            ASSERT_GE(need, 4u);
            if (!conformance::UnderWine()) { // Wine keeps its root devices' IDs without the closing NULs
                // The OR is zero only when all four closing bytes are zero.
                EXPECT_EQ(buf[need - 1] | buf[need - 2] | buf[need - 3] | buf[need - 4], 0)
                    << "double NUL: " << id;
            }
            // The same property into a two-byte buffer must fail with ERROR_INSUFFICIENT_BUFFER.
            EXPECT_FALSE(
                SetupDiGetDeviceRegistryProperty(set.get(), &d, SPDRP_HARDWAREID, &type, buf, 2, &need));
            EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        } else {
            // A device without hardware IDs must fail with ERROR_INVALID_DATA and not some other
            // code.
            EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << id;
        }
        // Devices with a null class GUID are not asked for a class description.
        if (!IsNullGuid(d.ClassGuid)) {
            char desc[256];
            EXPECT_TRUE(SetupDiGetClassDescription(&d.ClassGuid, desc, sizeof desc, &need))
                << id << ": error " << GetLastError();
        }
        SP_DEVINFO_DATA found{};
        found.cbSize = sizeof found;
        uint32_t index = 0;
        // Looking the device up by its ID must give the same element at the enumeration index.
        ASSERT_TRUE(SetupDiFindDeviceInfo(set.get(), id, &index, &found));
        EXPECT_EQ(index, count);
        EXPECT_EQ(found.DevInst, d.DevInst);
    }
    // The loop ended on a failed enumeration, and that failure must be ERROR_NO_MORE_ITEMS.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    // The skip comes after the end check, so an empty set still has its ending verified.
    if (count == 0)
        GTEST_SKIP() << "the system shows no present devices";
}

// The inventory asks for the installed driver only by setting a flag in the element's install parameters.
TEST(ConformanceDevices, InstallParamsKeepWhatTheCallerSets) {
    SetPtr set(SetupDiGetClassDevs(nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    ASSERT_NE(set.get(), INVALID_DEVINFO_HANDLE);
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    if (!SetupDiEnumDeviceInfo(set.get(), 0, &d))
        GTEST_SKIP() << "the system shows no present devices";
    SP_DEVINSTALL_PARAMS params{};
    // An unsupported cbSize must be refused with ERROR_INVALID_USER_BUFFER before the correct size
    // is tried.
    params.cbSize = 600;
    EXPECT_FALSE(SetupDiGetDeviceInstallParams(set.get(), &d, &params));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParams(set.get(), &d, &params));
    params.FlagsEx |= DI_FLAGSEX_INSTALLEDDRIVER;
    ASSERT_TRUE(SetupDiSetDeviceInstallParams(set.get(), &d, &params));
    // Read back into a fresh struct, so the check sees the stored flags and not the local copy.
    SP_DEVINSTALL_PARAMS again{};
    again.cbSize = sizeof again;
    ASSERT_TRUE(SetupDiGetDeviceInstallParams(set.get(), &d, &again));
    EXPECT_TRUE(again.FlagsEx & DI_FLAGSEX_INSTALLEDDRIVER);
}

} // namespace
