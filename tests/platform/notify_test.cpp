// Change notifications, the user's session and shell folders: what the scheduler's monitors rely on.

#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Notify.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/sim/Machine.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace platform;

constexpr uint32_t kWatchAll = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                               REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
constexpr const char* kUninstall = "SOFTWARE\\VandrelTest\\Uninstall";

class Notify : public ::testing::Test {
protected:
    void SetUp() override {
        RegKey k;
        ASSERT_EQ(
            RegKey::Create(HKey::LocalMachine, std::string(kUninstall) + "\\Old", KEY_READ | KEY_WRITE, k),
            ERROR_SUCCESS);
    }
    std::unique_ptr<ChangeNotification> Watch(bool subtree, uint32_t filter = kWatchAll) {
        RegKey k;
        EXPECT_EQ(RegKey::Open(HKey::LocalMachine, kUninstall, KEY_READ, k), ERROR_SUCCESS);
        std::unique_ptr<ChangeNotification> n;
        EXPECT_EQ(RegNotifyChangeKeyValue(k, subtree, filter, n), ERROR_SUCCESS);
        return n;
    }
    // Another process of the machine writes a value (creating its key).
    void SetInOtherProcess(const std::string& key, const std::string& name) {
        auto r =
            testsupport::RunCommandLine("VANDREL_MACHINE=" + testsupport::ShellQuote(machine.Folder()) + " " +
                                        testsupport::ShellQuote(testsupport::BinPath("platform_probe")) +
                                        " reg-set " + testsupport::ShellQuote(key) + " " + name + " x 2>&1");
        ASSERT_EQ(r.code, 0) << r.out;
    }
    testsupport::TempMachine machine{"minimal"};
};

TEST_F(Notify, RegistryChangeInAnotherProcessSignalsUntilRearmed) {
    auto n = Watch(true);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Wait(150), WAIT_TIMEOUT) << "nothing changed yet";
    SetInOtherProcess(std::string("HKLM\\") + kUninstall + "\\NewApp", "DisplayName");
    EXPECT_EQ(n->Wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(n->Wait(0), WAIT_OBJECT_0) << "an event stays signalled until it is reset";
    ASSERT_TRUE(n->Rearm());
    EXPECT_EQ(n->Wait(150), WAIT_TIMEOUT);
    ASSERT_EQ(RegKey::DeleteTree(HKey::LocalMachine, std::string(kUninstall) + "\\NewApp"), ERROR_SUCCESS);
    EXPECT_EQ(n->Wait(2000), WAIT_OBJECT_0) << "a removed sub-key counts as a change in this process too";
}

TEST_F(Notify, FilterAndSubtreeDecideWhatCounts) {
    struct Case {
        const char* what;
        bool subtree;
        uint32_t filter;
        std::string key; // below kUninstall, "" for the key itself
        bool newKey;     // true: create the key, false: set a value in it
        bool signalled;
    };
    const Case cases[] = {
        {"value of a sub-key, subtree", true, kWatchAll, "Old", false, true},
        {"value of a sub-key, key alone", false, kWatchAll, "Old", false, false},
        {"value of the key itself, key alone", false, kWatchAll, "", false, true},
        {"new sub-key, key alone", false, REG_NOTIFY_CHANGE_NAME, "Added", true, true},
        {"value only, names watched", true, REG_NOTIFY_CHANGE_NAME, "Old", false, false},
        {"new grandchild, subtree", true, REG_NOTIFY_CHANGE_NAME, "Old\\Deep", true, true},
    };
    for (const auto& c : cases) {
        auto n = Watch(c.subtree, c.filter);
        ASSERT_TRUE(n) << c.what;
        std::string path = std::string(kUninstall) + (c.key.empty() ? "" : "\\" + c.key);
        RegKey k;
        ASSERT_EQ(RegKey::Create(HKey::LocalMachine, path, KEY_READ | KEY_WRITE, k), ERROR_SUCCESS) << c.what;
        if (!c.newKey) {
            ASSERT_EQ(k.SetValue(std::string("v-") + c.what, RegValue::Dword(1)), ERROR_SUCCESS);
        }
        EXPECT_EQ(n->Wait(c.signalled ? 2000 : 200), c.signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << c.what;
        if (c.newKey)
            RegKey::DeleteTree(HKey::LocalMachine, path);
    }
}

TEST_F(Notify, StandardUserWatchesMachineKeysWithReadAccess) {
    MachineProfile p = Machine::Current().Profile();
    p.isAdmin = false;
    std::ofstream(machine.Folder() + "/profile.json", std::ios::trunc) << ProfileToJson(p);
    std::string error;
    ASSERT_TRUE(Machine::UseFolder(machine.Folder(), error)) << error;

    RegKey full;
    EXPECT_EQ(RegKey::Open(HKey::LocalMachine, kUninstall, KEY_ALL_ACCESS, full), ERROR_ACCESS_DENIED);
    RegKey read;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, kUninstall, KEY_READ | KEY_NOTIFY, read), ERROR_SUCCESS);
    std::unique_ptr<ChangeNotification> n;
    ASSERT_EQ(RegNotifyChangeKeyValue(read, true, kWatchAll, n), ERROR_SUCCESS);

    RegKey valuesOnly;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, kUninstall, KEY_QUERY_VALUE, valuesOnly), ERROR_SUCCESS);
    std::unique_ptr<ChangeNotification> none;
    EXPECT_EQ(RegNotifyChangeKeyValue(valuesOnly, true, kWatchAll, none), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(none);
}

TEST_F(Notify, FolderNotificationsFollowTheirFilter) {
    const std::string dir = "C:\\Watched";
    ASSERT_TRUE(ForceDirectories(dir + "\\Sub"));
    ASSERT_TRUE(WriteFileBytes(dir + "\\a.lnk", "1"));

    auto names = FindFirstChangeNotification(dir, false, FILE_NOTIFY_CHANGE_FILE_NAME);
    auto dirs = FindFirstChangeNotification(dir, false, FILE_NOTIFY_CHANGE_DIR_NAME);
    auto deep = FindFirstChangeNotification(dir, true, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_TRUE(names && dirs && deep);

    ASSERT_TRUE(WriteFileBytes(dir + "\\a.lnk", "changed contents"));
    EXPECT_EQ(names->Wait(200), WAIT_TIMEOUT) << "a write is no name change";
    ASSERT_TRUE(WriteFileBytes(dir + "\\Sub\\inner.txt", "x"));
    EXPECT_EQ(names->Wait(200), WAIT_TIMEOUT) << "sub-folders are not watched without the subtree flag";
    EXPECT_EQ(deep->Wait(2000), WAIT_OBJECT_0);
    ASSERT_TRUE(WriteFileBytes(dir + "\\b.lnk", "2"));
    EXPECT_EQ(names->Wait(2000), WAIT_OBJECT_0);
    EXPECT_EQ(dirs->Wait(200), WAIT_TIMEOUT) << "a new file is no folder change";
    ASSERT_TRUE(CreateDirectory(dir + "\\ext@id"));
    EXPECT_EQ(dirs->Wait(2000), WAIT_OBJECT_0);

    SetLastError(0);
    EXPECT_FALSE(FindFirstChangeNotification("C:\\Missing", false, FILE_NOTIFY_CHANGE_FILE_NAME));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(ShellFolders, ScheduledFoldersExistWithRegistryFallbacks) {
    testsupport::TempMachine machine("demo");
    struct Case {
        Csidl id;
        HKey root;
        const char* shellFolderValue; // under Explorer\Shell Folders, "" if none is kept there
    };
    const Case cases[] = {
        {Csidl::Startup, HKey::CurrentUser, "Startup"},
        {Csidl::CommonStartup, HKey::LocalMachine, "Common Startup"},
        {Csidl::AppData, HKey::CurrentUser, "AppData"},
        {Csidl::LocalAppData, HKey::CurrentUser, "Local AppData"},
        {Csidl::InternetCache, HKey::CurrentUser, "Cache"},
    };
    for (const auto& c : cases) {
        std::string folder = GetShellFolder(c.id);
        EXPECT_FALSE(folder.empty()) << static_cast<int>(c.id);
        RegKey k;
        RegValue v;
        ASSERT_EQ(RegKey::Open(c.root,
                               "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                               KEY_READ, k),
                  ERROR_SUCCESS);
        ASSERT_EQ(k.QueryValue(c.shellFolderValue, v), ERROR_SUCCESS) << c.shellFolderValue;
        EXPECT_EQ(v.AsString(), folder) << "the registry fallback names the same folder";
    }
    // A start-up folder relocated to nowhere is unknown, so callers take the registry's value.
    RegKey user;
    ASSERT_EQ(RegKey::Create(HKey::CurrentUser,
                             "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                             KEY_READ | KEY_WRITE, user),
              ERROR_SUCCESS);
    ASSERT_EQ(user.SetValue("Startup", RegValue::ExpandSz("")), ERROR_SUCCESS);
    EXPECT_EQ(GetShellFolder(Csidl::Startup), "");
    ASSERT_EQ(user.SetValue("Startup", RegValue::ExpandSz("%USERPROFILE%\\MyStartup")), ERROR_SUCCESS);
    EXPECT_EQ(GetShellFolder(Csidl::Startup), GetShellFolder(Csidl::Profile) + "\\MyStartup");
}

TEST(Session, FreshUserCountsAsActiveAndWorkAreaFitsTheScreen) {
    testsupport::TempMachine machine("minimal");
    uint32_t last = 0;
    ASSERT_TRUE(GetLastInputInfo(last));
    EXPECT_LE(GetTickCount() - last, 1000u);
    Rect r;
    ASSERT_TRUE(GetPrimaryWorkArea(r));
    EXPECT_LT(r.left, r.right);
    EXPECT_LT(r.top, r.bottom);
    EXPECT_GE(r.right - r.left, 800);
}

} // namespace
