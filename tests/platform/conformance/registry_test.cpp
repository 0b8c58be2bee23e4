/*
 * Checks the platform registry functions against Windows. It covers value types and bytes
 * round-tripping, missing items and enumeration ends, sub-key order and case, delete rules, 32-bit
 * view redirection under HKLM\SOFTWARE, and change notification. The fixture gives each test a new
 * key below HKCU named from the process ID and test name, held open with full access in key_, and
 * deletes it afterwards. The view test works under HKLM and deletes its own key.
 */
#include "tests/platform/conformance/Conformance.h"

#include "platform/Errors.h"
#include "platform/Notify.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/System.h"

using namespace platform;

namespace {

// A key of its own below HKCU (or HKLM\SOFTWARE for the view cases), removed at the end.
class ConformanceRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        // For example, process 4120 running ValuesKeepTypeAndBytes uses
        // "Software\VandrelConformance\4120-ValuesKeepTypeAndBytes".
        sub_ = "Software\\VandrelConformance\\" + std::to_string(GetCurrentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(RegKey::Create(HKey::CurrentUser, sub_, KEY_ALL_ACCESS, key_), ERROR_SUCCESS);
    }
    void TearDown() override {
        // The handle is closed before the tree is deleted. The shared parent key is removed as
        // well, so nothing is left below Software.
        key_.Close();
        RegKey::DeleteTree(HKey::CurrentUser, sub_);
        RegKey::DeleteTree(HKey::CurrentUser, "Software\\VandrelConformance");
    }
    std::string sub_;
    RegKey key_;
};

TEST_F(ConformanceRegistry, ValuesKeepTypeAndBytes) {
    struct Case {
        const char* name;
        RegValue value;
    };
    // The cases cover each value type: a non-ASCII string, binary data with embedded zeros, and
    // the empty name for the default value.
    const Case cases[] = {
        {"sz", RegValue::Sz("Grüße, C:\\Windows")},
        {"expand", RegValue::ExpandSz("%SystemRoot%\\inf")},
        {"multi", RegValue::MultiSz({"PCI\\VEN_8086&DEV_1234", "PCI\\VEN_8086"})},
        {"dword", RegValue::Dword(0xDEADBEEF)},
        {"qword", RegValue::Qword(0x0123456789ABCDEFull)},
        {"binary", RegValue::Binary(std::string("\x00\x01\xFF\x00", 4))},
        {"", RegValue::Sz("default value")},
    };
    for (const Case& c : cases)
        ASSERT_EQ(key_.SetValue(c.name, c.value), ERROR_SUCCESS) << c.name;
    for (const Case& c : cases) {
        RegValue got;
        ASSERT_EQ(key_.QueryValue(c.name, got), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(got.type, c.value.type) << c.name;
        // Both the type and the raw data bytes must come back unchanged.
        EXPECT_EQ(got.data, c.value.data) << c.name;
    }
    RegValue v;
    ASSERT_EQ(key_.QueryValue("MULTI", v), ERROR_SUCCESS); // names ignore case
    EXPECT_EQ(v.AsMultiString(), (std::vector<std::string>{"PCI\\VEN_8086&DEV_1234", "PCI\\VEN_8086"}));
    ASSERT_EQ(key_.QueryValue("Sz", v), ERROR_SUCCESS);
    EXPECT_EQ(v.AsString(), "Grüße, C:\\Windows");
}

TEST_F(ConformanceRegistry, MissingThingsAndEnumerationEnds) {
    RegValue v;
    // A missing value gives ERROR_FILE_NOT_FOUND for both query and delete.
    EXPECT_EQ(key_.QueryValue("nothing", v), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key_.DeleteValue("nothing"), ERROR_FILE_NOT_FOUND);
    RegKey missing;
    EXPECT_EQ(key_.OpenSubKey("no\\such\\key", KEY_READ, missing), ERROR_FILE_NOT_FOUND);
    // Opening a missing key also sets the last error, and it leaves the key closed.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing.IsOpen());

    std::string name;
    // The new key has no sub-keys or values, so index 0 is already the end.
    EXPECT_EQ(key_.EnumKey(0, name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(key_.EnumValue(0, name), ERROR_NO_MORE_ITEMS);
}

TEST_F(ConformanceRegistry, SubKeysListInNameOrderAndKeepTheirCase) {
    for (const char* n : {"beta", "Alpha", "gamma"}) {
        RegKey k;
        bool created = false;
        ASSERT_EQ(key_.CreateSubKey(n, KEY_ALL_ACCESS, k, &created), ERROR_SUCCESS);
        EXPECT_TRUE(created) << n;
    }
    RegKey again;
    bool created = true;
    // "ALPHA" opens the existing "Alpha" instead of creating a second key.
    ASSERT_EQ(key_.CreateSubKey("ALPHA", KEY_READ, again, &created), ERROR_SUCCESS);
    EXPECT_FALSE(created);
    // Listed in order without regard to case, each keeping the case it was created with.
    EXPECT_EQ(key_.SubKeyNames(), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
}

TEST_F(ConformanceRegistry, DeleteKeyRefusesChildrenDeleteTreeTakesAll) {
    RegKey child;
    ASSERT_EQ(key_.CreateSubKey("parent\\child", KEY_ALL_ACCESS, child), ERROR_SUCCESS);
    ASSERT_EQ(child.SetValue("v", RegValue::Dword(1)), ERROR_SUCCESS);
    // The child handle is closed before its parent is deleted.
    child.Close();
    // DeleteKey refuses a key with a sub-key, while DeleteTree removes it along with the child and
    // its value.
    EXPECT_EQ(RegKey::DeleteKey(HKey::CurrentUser, sub_ + "\\parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegKey::DeleteTree(HKey::CurrentUser, sub_ + "\\parent"), ERROR_SUCCESS);
    RegKey gone;
    EXPECT_EQ(RegKey::Open(HKey::CurrentUser, sub_ + "\\parent", KEY_READ, gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(ConformanceRegistry, ThirtyTwoBitViewOfSoftwareIsApart) {
    if (!IsOs64Bit())
        GTEST_SKIP() << "a 32-bit Windows has one view";
    std::string sub = "SOFTWARE\\VandrelConformance" + std::to_string(GetCurrentProcessId());
    RegKey k32;
    uint32_t rc = RegKey::Create(HKey::LocalMachine, sub, KEY_ALL_ACCESS | KEY_WOW64_32KEY, k32);
    // Without administrator rights HKLM refuses the key, so the test is skipped.
    if (rc == ERROR_ACCESS_DENIED)
        GTEST_SKIP() << "needs administrator rights";
    ASSERT_EQ(rc, ERROR_SUCCESS);
    ASSERT_EQ(k32.SetValue("view", RegValue::Sz("32")), ERROR_SUCCESS);
    // The 32-bit view stores the key under Wow6432Node.
    EXPECT_EQ(k32.StoredPath(),
              "SOFTWARE\\Wow6432Node\\VandrelConformance" + std::to_string(GetCurrentProcessId()));

    RegKey k64;
    // The 64-bit view does not see the key by its plain name, only through the Wow6432Node path.
    EXPECT_EQ(RegKey::Open(HKey::LocalMachine, sub, KEY_READ | KEY_WOW64_64KEY, k64), ERROR_FILE_NOT_FOUND);
    RegKey redirected;
    EXPECT_EQ(
        RegKey::Open(HKey::LocalMachine,
                     "SOFTWARE\\Wow6432Node\\VandrelConformance" + std::to_string(GetCurrentProcessId()),
                     KEY_READ | KEY_WOW64_64KEY, redirected),
        ERROR_SUCCESS);
    // This key lies outside sub_, so the test deletes it itself, through the 32-bit view.
    k32.Close();
    EXPECT_EQ(RegKey::DeleteKey(HKey::LocalMachine, sub, KEY_WOW64_32KEY), ERROR_SUCCESS);
}

TEST_F(ConformanceRegistry, ChangeNotificationSignalsOnAValueWrite) {
    std::unique_ptr<ChangeNotification> watch;
    // Watches the whole subtree for value writes and name changes.
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, true, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME, watch),
              ERROR_SUCCESS);
    EXPECT_EQ(watch->Wait(50), WAIT_TIMEOUT);
    ASSERT_EQ(key_.SetValue("changed", RegValue::Dword(1)), ERROR_SUCCESS);
    EXPECT_EQ(watch->Wait(5000), WAIT_OBJECT_0);
    // Rearming resets the watch, so a short wait then times out again.
    ASSERT_TRUE(watch->Rearm());
    EXPECT_EQ(watch->Wait(50), WAIT_TIMEOUT);

    RegKey noNotify;
    // A handle opened with only KEY_QUERY_VALUE lacks the notify right, so the watch request is
    // refused with ERROR_ACCESS_DENIED.
    ASSERT_EQ(RegKey::Open(HKey::CurrentUser, sub_, KEY_QUERY_VALUE, noNotify), ERROR_SUCCESS);
    std::unique_ptr<ChangeNotification> refused;
    EXPECT_EQ(RegNotifyChangeKeyValue(noNotify, false, REG_NOTIFY_CHANGE_LAST_SET, refused),
              ERROR_ACCESS_DENIED);
}

} // namespace
