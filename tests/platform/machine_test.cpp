// The machine folder: creation from profiles, selection, and clear errors for bad folders.

#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/sim/Machine.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace platform;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A temporary parent folder for machines that are not made current.
struct TempDir {
    std::string path = testsupport::MakeTempDir("vandrel-machine-test");
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

std::string RegString(HKey root, const std::string& key, const std::string& name, uint32_t flags = 0) {
    RegKey k;
    RegValue v;
    if (RegKey::Open(root, key, KEY_READ | flags, k) != ERROR_SUCCESS ||
        k.QueryValue(name, v) != ERROR_SUCCESS)
        return "<missing>";
    return v.type == REG_DWORD ? "dword:" + std::to_string(v.AsDword()) : v.AsString();
}

TEST(MachineCreate, DemoMachineLooksLikeAWindows10Laptop) {
    TempDir dir;
    const std::string folder = dir.path + "/demo";
    std::string error;
    ASSERT_TRUE(Machine::Create(folder, "demo", error)) << error;
    ASSERT_TRUE(Machine::UseFolder(folder, error)) << error;
    const MachineProfile& p = Machine::Current().Profile();
    EXPECT_EQ(p.name, "demo");
    EXPECT_EQ(p.build, 17763u);
    EXPECT_TRUE(p.is64);
    EXPECT_TRUE(p.isAdmin);
    EXPECT_EQ(p.physicalMemory, 16ull << 30);
    ASSERT_FALSE(p.drives.empty());
    EXPECT_EQ(p.drives[0].letter, 'C');
    EXPECT_EQ(p.drives[0].bus, "NVMe");
    EXPECT_FALSE(p.systemManufacturer.empty());
    for (const char* priv : {"SeDebugPrivilege", "SeLoadDriverPrivilege", "SeShutdownPrivilege"})
        EXPECT_NE(std::find(p.privileges.begin(), p.privileges.end(), priv), p.privileges.end()) << priv;
    EXPECT_EQ(Machine::Current().Folder(), folder);
    EXPECT_EQ(std::string(std::getenv("VANDREL_MACHINE")), folder); // children inherit the machine

    for (const char* d :
         {"Windows/System32", "Windows/SysWOW64", "Windows/INF", "Windows/Temp", "Program Files",
          "ProgramData", "Users/User/AppData/Roaming", "Users/User/AppData/Local/Temp",
          "Users/User/Documents", "Users/User/Desktop", "Users/Public"})
        EXPECT_TRUE(fs::is_directory(folder + "/drive_c/" + d)) << d;
    for (const char* d : {"objects", "keys"})
        EXPECT_TRUE(fs::is_directory(folder + "/" + d)) << d;
    const std::string link = folder + "/drive_c/Program Files (x86)/Vandrel";
    ASSERT_TRUE(fs::is_symlink(link));
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(fs::read_symlink(link), fs::path(std::string(self, static_cast<size_t>(n))).parent_path());

    const std::string cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    EXPECT_EQ(RegString(HKey::LocalMachine, cv, "ProductId"), p.productId);
    EXPECT_EQ(RegString(HKey::LocalMachine, cv, "CurrentBuildNumber"), "17763");
    EXPECT_EQ(RegString(HKey::LocalMachine, cv, "CurrentMajorVersionNumber"), "dword:10");
    EXPECT_EQ(RegString(HKey::LocalMachine, cv, "CurrentVersion"), "6.3");
    EXPECT_EQ(RegString(HKey::LocalMachine, cv, "ReleaseId"), "1809");
    EXPECT_EQ(RegString(HKey::LocalMachine, cv, "DisplayVersion"), "<missing>")
        << "DisplayVersion came with 20H2";
    // The 32-bit view has its own copy.
    EXPECT_EQ(RegString(HKey::LocalMachine, cv, "ProductName", KEY_WOW64_32KEY), p.productName);
    const std::string cur = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    EXPECT_EQ(RegString(HKey::LocalMachine, cur, "ProgramFilesDir", KEY_WOW64_64KEY), "C:\\Program Files");
    EXPECT_EQ(RegString(HKey::LocalMachine, cur, "ProgramFilesDir", KEY_WOW64_32KEY),
              "C:\\Program Files (x86)");
    EXPECT_EQ(RegString(HKey::LocalMachine, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer"),
              p.systemManufacturer);
    EXPECT_EQ(RegString(HKey::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                        "ComputerName"),
              p.computerName);
    EXPECT_EQ(RegString(HKey::CurrentUser,
                        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "AppData"),
              "C:\\Users\\User\\AppData\\Roaming");
    RegKey run;
    EXPECT_EQ(
        RegKey::Open(HKey::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", KEY_READ, run),
        ERROR_SUCCESS);
}

TEST(MachineCreate, ThirtyTwoBitXpMachineFromAnEditedProfile) {
    // Other Windows versions come from edited profiles: the folder tree follows the version.
    TempDir dir;
    MachineProfile p;
    ASSERT_TRUE(BuiltinProfile("demo", p));
    p.major = 5;
    p.minor = 1;
    p.build = 2600;
    p.is64 = false;
    std::string error;
    MachineProfile back;
    ASSERT_TRUE(ProfileFromJson(ProfileToJson(p), back, error)) << error;
    EXPECT_EQ(ProfileToJson(back), ProfileToJson(p));

    const std::string folder = dir.path + "/xp";
    ASSERT_TRUE(Machine::Create(folder, "minimal", error)) << error;
    WriteAll(folder + "/profile.json", ProfileToJson(p));
    ASSERT_TRUE(Machine::UseFolder(folder, error)) << error;
    EXPECT_FALSE(Machine::Current().Profile().is64);
    EXPECT_EQ(Machine::Current().Profile().major, 5u);
}

TEST(MachineCreate, RefusesToOverwriteAndNamesTheProblem) {
    TempDir dir;
    std::string error;
    const std::string folder = dir.path + "/m";
    fs::create_directories(folder);
    WriteAll(folder + "/keep.txt", "precious");
    EXPECT_FALSE(Machine::Create(folder, "minimal", error));
    EXPECT_NE(error.find(folder), std::string::npos) << error;
    EXPECT_EQ(ReadAll(folder + "/keep.txt"), "precious");
    EXPECT_FALSE(Machine::Create(dir.path + "/other", "no-such-profile", error));
    EXPECT_NE(error.find("no-such-profile"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir.path + "/other"));
    // An empty folder is fine (mkdtemp-made folders are).
    fs::create_directories(dir.path + "/empty");
    EXPECT_TRUE(Machine::Create(dir.path + "/empty", "minimal", error)) << error;
    // Nothing half-made is left next to the folders.
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".creating"), std::string::npos) << e.path();
}

TEST(MachineOpen, BadFoldersGiveClearErrorsAndLoseNothing) {
    TempDir dir;
    std::string error;
    const std::string good = dir.path + "/good";
    ASSERT_TRUE(Machine::Create(good, "minimal", error)) << error;

    // Missing folder: never created on the fly.
    const std::string missing = dir.path + "/missing";
    EXPECT_FALSE(Machine::UseFolder(missing, error));
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(missing));

    struct Case {
        const char* what;
        const char* file;
        std::string content;
        const char* expect; // part of the message besides the file name
    };
    const Case cases[] = {
        {"malformed profile", "profile.json", "{\n  \"major\": 10,\n  \"build\": ,\n}", "line 3"},
        {"profile field of the wrong type", "profile.json", "{\"build\": \"19045\"}", "\"build\""},
        {"profile that is not an object", "profile.json", "[1, 2]", "object"},
        {"corrupt registry", "registry.db", std::string(8192, 'x'), "not a valid database"},
        {"registry without tables", "registry.db", "", "tables"},
    };
    for (const auto& c : cases) {
        const std::string folder = dir.path + "/" + std::string(c.file) + "-" + std::to_string(&c - cases);
        fs::copy(good, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        WriteAll(folder + "/" + c.file, c.content);
        EXPECT_FALSE(Machine::UseFolder(folder, error)) << c.what;
        EXPECT_NE(error.find(folder + "/" + c.file), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.expect), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(ReadAll(folder + "/" + c.file), c.content) << c.what << ": the file was changed";
    }

    // Missing profile.
    const std::string noProfile = dir.path + "/no-profile";
    fs::copy(good, noProfile, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(noProfile + "/profile.json");
    EXPECT_FALSE(Machine::UseFolder(noProfile, error));
    EXPECT_NE(error.find(noProfile + "/profile.json"), std::string::npos) << error;
}

TEST(MachineOpen, UnwritableFolderIsRefused) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root can write any folder";
    TempDir dir;
    std::string error;
    const std::string folder = dir.path + "/m";
    ASSERT_TRUE(Machine::Create(folder, "minimal", error)) << error;
    fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_FALSE(Machine::UseFolder(folder, error));
    EXPECT_NE(error.find(folder), std::string::npos) << error;
    EXPECT_NE(error.find("writable"), std::string::npos) << error;
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
}

TEST(MachineOpen, SwitchingMachinesSwitchesTheRegistry) {
    TempDir dir;
    std::string error;
    const std::string a = dir.path + "/a", b = dir.path + "/b";
    ASSERT_TRUE(Machine::Create(a, "minimal", error)) << error;
    ASSERT_TRUE(Machine::Create(b, "minimal", error)) << error;
    ASSERT_TRUE(Machine::UseFolder(a, error)) << error;
    RegKey k;
    ASSERT_EQ(RegKey::Create(HKey::LocalMachine, "SOFTWARE\\OnlyOnA", KEY_WRITE, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue("v", RegValue::Dword(1)), ERROR_SUCCESS);
    ASSERT_TRUE(Machine::UseFolder(b, error)) << error;
    RegValue v;
    EXPECT_NE(k.QueryValue("v", v), ERROR_SUCCESS); // a handle of machine A does not reach into B
    EXPECT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\OnlyOnA", KEY_READ, k), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(Machine::UseFolder(a, error)) << error;
    EXPECT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\OnlyOnA", KEY_READ, k), ERROR_SUCCESS);
    // A failed switch keeps the current machine.
    EXPECT_FALSE(Machine::UseFolder(dir.path + "/none", error));
    EXPECT_EQ(Machine::Current().Folder(), a);
}

// The selection runs in a fresh process (threadsafe death tests re-run the binary), so no machine is open.
// The re-run child must use the parent's folder: it is handed over in the environment.
std::string SharedTempDir() {
    if (const char* dir = std::getenv("VANDREL_TEST_SHARED_DIR"))
        return dir;
    std::string dir = testsupport::MakeTempDir("vandrel-machine-select");
    ::setenv("VANDREL_TEST_SHARED_DIR", dir.c_str(), 1);
    return dir;
}

struct SharedDirGuard {
    std::string path = SharedTempDir();
    ~SharedDirGuard() {
        ::unsetenv("VANDREL_TEST_SHARED_DIR");
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(MachineSelectionDeathTest, MissingMachineFolderEndsTheProcessWithCode3) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SharedDirGuard dir;
    const std::string missing = dir.path + "/not-there";
    EXPECT_EXIT(
        {
            ::setenv("VANDREL_MACHINE", missing.c_str(), 1);
            Machine::Current();
        },
        ::testing::ExitedWithCode(3), "vandrel: .*" + missing);
    EXPECT_FALSE(fs::exists(missing));
}

TEST(MachineSelectionDeathTest, DefaultMachineIsCreatedOnFirstUseAndInherited) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SharedDirGuard dir;
    const std::string expected = dir.path + "/vandrel/machine";
    EXPECT_EXIT(
        {
            ::unsetenv("VANDREL_MACHINE");
            ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
            bool ok = Machine::DefaultFolder() == expected && Machine::Current().Folder() == expected &&
                      Machine::Current().Profile().name == "demo" && std::getenv("VANDREL_MACHINE") &&
                      std::string(std::getenv("VANDREL_MACHINE")) == expected;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::exists(expected + "/registry.db"));
}

TEST(MachineProfileJson, ErrorsNameTheField) {
    struct Case {
        const char* json;
        const char* expect;
    };
    const Case cases[] = {
        {"{\"is64\": 1}", "\"is64\""},
        {"{\"physicalMemory\": -5}", "\"physicalMemory\""},
        {"{\"major\": 4}", "\"major\""},
        {"{\"drives\": [{\"letter\": \"CD\"}]}", "drives[0].\"letter\""},
        {"{\"drives\": [{\"letter\": \"C\"}, {\"letter\": \"c\"}]}", "twice"},
        {"{\"drives\": [{\"type\": \"floppy\"}]}", "\"type\""},
        {"{\"privileges\": [\"SeDebugPrivilege\", 3]}", "\"privileges\""},
        {"{\"userName\": \"\"}", "\"userName\""},
        {"", "invalid JSON"},
    };
    for (const auto& c : cases) {
        MachineProfile p;
        std::string error;
        EXPECT_FALSE(ProfileFromJson(c.json, p, error)) << c.json;
        EXPECT_NE(error.find(c.expect), std::string::npos) << c.json << " -> " << error;
    }
    // Missing members keep their defaults.
    MachineProfile p;
    std::string error;
    ASSERT_TRUE(ProfileFromJson("{\"computerName\": \"PC1\"}", p, error)) << error;
    EXPECT_EQ(p.computerName, "PC1");
    EXPECT_EQ(p.major, 10u);
    EXPECT_EQ(Machine::ProfileNames(), (std::vector<std::string>{"demo", "minimal"}));
}

} // namespace
