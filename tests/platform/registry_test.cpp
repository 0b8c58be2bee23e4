// Registry conformance: value types, views, error codes, enumeration order, deletes, case, processes.

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/sim/Host.h"
#include "platform/sim/Machine.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace platform;

constexpr uint32_t kRW = KEY_READ | KEY_WRITE;

RegKey MustCreate(HKey root, const std::string& path, uint32_t access = kRW) {
    RegKey k;
    EXPECT_EQ(RegKey::Create(root, path, access, k), ERROR_SUCCESS) << path;
    return k;
}

bool Exists(HKey root, const std::string& path, uint32_t access = KEY_READ) {
    RegKey k;
    return RegKey::Open(root, path, access, k) == ERROR_SUCCESS;
}

// Rewrites profile.json of the current machine and reopens it (to test other kinds of machines).
void EditProfile(const testsupport::TempMachine& m, const std::function<void(MachineProfile&)>& edit) {
    MachineProfile p = Machine::Current().Profile();
    edit(p);
    std::ofstream(m.Folder() + "/profile.json", std::ios::trunc) << ProfileToJson(p);
    std::string error;
    ASSERT_TRUE(Machine::UseFolder(m.Folder(), error)) << error;
}

// A platform_probe run to its end, with its output.
struct ProbeRun {
    Process process;
    bool started = false;

    explicit ProbeRun(const std::vector<std::string>& args) {
        std::string self = GetModuleFileName();
        std::string program = self.substr(0, self.find_last_of('\\') + 1) + "platform_probe.exe";
        StartInfo info;
        info.application = program;
        info.commandLine = base::QuoteArgument(program);
        for (const auto& a : args)
            info.commandLine += " " + base::QuoteArgument(a);
        info.hidden = true;
        info.captureOutput = true;
        started = Process::Start(info, process);
        EXPECT_TRUE(started) << "cannot start " << program << ": error " << GetLastError();
    }
    // Output and exit code once the probe ends (120 s at most).
    std::pair<std::string, uint32_t> Finish() {
        if (!started)
            return {"", 999};
        std::string out;
        char buf[4096];
        for (;;) {
            int64_t n = process.ReadOutput(buf, sizeof buf, 120000);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(process.Wait(120000), WAIT_OBJECT_0);
        return {out, process.ExitCode()};
    }
};

class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override { SetCurrentProcessBitnessForTesting(0); } // back to the program's own width
    testsupport::TempMachine machine{"minimal"};
};

TEST_F(RegistryTest, ValuesKeepTypeAndRawBytes) {
    struct Case {
        const char* name;
        RegValue value;
        std::string rawBytes; // empty: not checked
    };
    const Case cases[] = {
        {"sz", RegValue::Sz("ab"), std::string("a\0b\0\0\0", 6)},
        {"sz-unicode", RegValue::Sz("Grüße ✓"), ""},
        {"sz-empty", RegValue::Sz(""), std::string("\0\0", 2)},
        {"expand", RegValue::ExpandSz("%SystemRoot%\\inf"), ""},
        {"multi", RegValue::MultiSz({"a", "bc"}), std::string("a\0\0\0b\0c\0\0\0\0\0", 12)},
        {"multi-empty", RegValue::MultiSz({}), std::string("\0\0", 2)},
        {"dword", RegValue::Dword(0x12345678), std::string("\x78\x56\x34\x12", 4)},
        {"qword", RegValue::Qword(0x0102030405060708ull), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)},
        {"binary", RegValue::Binary(std::string("\0\xff\x10", 3)), std::string("\0\xff\x10", 3)},
        {"binary-empty", RegValue::Binary(""), ""},
    };
    RegKey k = MustCreate(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Types");
    for (const auto& c : cases) {
        if (!c.rawBytes.empty()) {
            EXPECT_EQ(c.value.data, c.rawBytes) << c.name;
        }
        ASSERT_EQ(k.SetValue(c.name, c.value), ERROR_SUCCESS) << c.name;
    }
    RegKey r;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Types", KEY_READ, r), ERROR_SUCCESS);
    for (const auto& c : cases) {
        RegValue v;
        ASSERT_EQ(r.QueryValue(c.name, v), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(v.type, c.value.type) << c.name;
        EXPECT_EQ(v.data, c.value.data) << c.name;
    }
    RegValue v;
    r.QueryValue("sz-unicode", v);
    EXPECT_EQ(v.AsString(), "Grüße ✓");
    r.QueryValue("multi", v);
    EXPECT_EQ(v.AsMultiString(), (std::vector<std::string>{"a", "bc"}));
    r.QueryValue("dword", v);
    EXPECT_EQ(v.AsDword(), 0x12345678u);
    EXPECT_EQ(v.AsQword(), 0x12345678u);
    EXPECT_EQ(v.AsString(), ""); // not a string type
    r.QueryValue("qword", v);
    EXPECT_EQ(v.AsQword(), 0x0102030405060708ull);
}

TEST_F(RegistryTest, ValueHelpersReadForeignBytesSafely) {
    // Data written by other programs need not be terminated or even-sized.
    RegValue odd{REG_SZ, std::string("h\0i\0!", 5)};
    EXPECT_EQ(odd.AsString(), "hi");
    RegValue unterminated{REG_MULTI_SZ, std::string("x\0\0\0y\0", 6)};
    EXPECT_EQ(unterminated.AsMultiString(), (std::vector<std::string>{"x", "y"}));
    RegValue shortDword{REG_DWORD, std::string("\x01\x02", 2)};
    EXPECT_EQ(shortDword.AsDword(), 0u);
    EXPECT_EQ(RegValue::Sz("one").AsMultiString(), (std::vector<std::string>{"one"}));
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
    RegKey k = MustCreate(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\MixedCase\\Ärger");
    ASSERT_EQ(k.SetValue("DriverVersion", RegValue::Sz("1.0")), ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue("DRIVERVERSION", RegValue::Sz("2.0")), ERROR_SUCCESS); // same value

    RegKey r;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, "software\\VANDRELTEST\\mixedcase\\ÄRGER", KEY_READ, r),
              ERROR_SUCCESS);
    RegValue v;
    ASSERT_EQ(r.QueryValue("driverversion", v), ERROR_SUCCESS);
    EXPECT_EQ(v.AsString(), "2.0");
    EXPECT_EQ(r.ValueNames(), std::vector<std::string>{"DriverVersion"});
    EXPECT_EQ(r.StoredPath(), "SOFTWARE\\VandrelTest\\MixedCase\\Ärger");

    bool created = true;
    RegKey again;
    ASSERT_EQ(RegKey::Create(HKey::LocalMachine, "Software\\vandreltest\\MIXEDCASE", kRW, again, &created),
              ERROR_SUCCESS);
    EXPECT_FALSE(created);
    EXPECT_EQ(again.SubKeyNames(), std::vector<std::string>{"Ärger"});
}

TEST_F(RegistryTest, EnumerationOrder) {
    RegKey k = MustCreate(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Order");
    for (const char* name : {"b", "C", "a", "ä", "B2"})
        MustCreate(HKey::LocalMachine, std::string("SOFTWARE\\VandrelTest\\Order\\") + name);
    // Sub-keys: case-insensitive name order.
    EXPECT_EQ(k.SubKeyNames(), (std::vector<std::string>{"a", "b", "B2", "C", "ä"}));
    std::string name;
    EXPECT_EQ(k.EnumKey(3, name), ERROR_SUCCESS);
    EXPECT_EQ(name, "C");
    EXPECT_EQ(k.EnumKey(5, name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    // Values: first-written order; overwriting keeps the place, delete and re-add moves it last.
    for (const char* v : {"zeta", "alpha", "mid"})
        ASSERT_EQ(k.SetValue(v, RegValue::Dword(1)), ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue("ZETA", RegValue::Dword(2)), ERROR_SUCCESS);
    EXPECT_EQ(k.ValueNames(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    ASSERT_EQ(k.DeleteValue("alpha"), ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue("alpha", RegValue::Dword(3)), ERROR_SUCCESS);
    EXPECT_EQ(k.ValueNames(), (std::vector<std::string>{"zeta", "mid", "alpha"}));

    RegValue v;
    ASSERT_EQ(k.EnumValue(0, name, &v), ERROR_SUCCESS);
    EXPECT_EQ(name, "zeta");
    EXPECT_EQ(v.AsDword(), 2u);
    EXPECT_EQ(k.EnumValue(3, name, &v), ERROR_NO_MORE_ITEMS);

    RegKey empty = MustCreate(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Order\\a");
    EXPECT_EQ(empty.EnumKey(0, name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(empty.EnumValue(0, name), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, ErrorCodes) {
    RegKey k;
    EXPECT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\NoSuchKey", KEY_READ, k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(k.IsOpen());

    RegKey parent = MustCreate(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Errors\\Child");
    RegValue v;
    EXPECT_EQ(parent.QueryValue("missing", v), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(parent.DeleteValue("missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegKey::DeleteKey(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Errors"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegKey::DeleteKey(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Nope"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegKey::DeleteKey(HKey::LocalMachine, ""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegKey::DeleteTree(HKey::LocalMachine, ""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\\\Double", KEY_READ, k), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegKey::Create(HKey::LocalMachine, "SOFTWARE\\" + std::string(256, 'k'), kRW, k),
              ERROR_INVALID_PARAMETER);

    EXPECT_EQ(parent.SetValue("bad-type", RegValue{99, "x"}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(parent.SetValue("short-dword", RegValue{REG_DWORD, "ab"}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    RegKey readOnly;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Errors", KEY_READ, readOnly),
              ERROR_SUCCESS);
    EXPECT_EQ(readOnly.SetValue("x", RegValue::Dword(1)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(readOnly.DeleteValue("x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    RegKey closed;
    EXPECT_EQ(closed.QueryValue("x", v), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, HandleOfDeletedKey) {
    RegKey k = MustCreate(HKey::CurrentUser, "Software\\VandrelTest\\Gone");
    ASSERT_EQ(k.SetValue("v", RegValue::Sz("x")), ERROR_SUCCESS);
    ASSERT_EQ(RegKey::DeleteKey(HKey::CurrentUser, "Software\\VandrelTest\\Gone"), ERROR_SUCCESS);
    RegValue v;
    std::string name;
    RegKey sub;
    EXPECT_EQ(k.QueryValue("v", v), ERROR_KEY_DELETED);
    EXPECT_EQ(k.SetValue("v", RegValue::Sz("y")), ERROR_KEY_DELETED);
    EXPECT_EQ(k.EnumKey(0, name), ERROR_KEY_DELETED);
    EXPECT_EQ(k.EnumValue(0, name), ERROR_KEY_DELETED);
    EXPECT_EQ(k.CreateSubKey("child", kRW, sub), ERROR_KEY_DELETED);
    EXPECT_EQ(GetLastError(), ERROR_KEY_DELETED);
    // The write through the stale handle did not bring the key back.
    EXPECT_FALSE(Exists(HKey::CurrentUser, "Software\\VandrelTest\\Gone"));

    // A key created again under the same name is a different key.
    MustCreate(HKey::CurrentUser, "Software\\VandrelTest\\Gone");
    EXPECT_EQ(k.QueryValue("v", v), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, RecursiveDelete) {
    const std::string base = "SOFTWARE\\VandrelTest\\Tree";
    for (const char* p : {"\\A\\B\\C", "\\A\\D", "\\E"})
        MustCreate(HKey::LocalMachine, base + p).SetValue("v", RegValue::Dword(1));
    // Neighbours whose names share the prefix or sort right after it must survive.
    MustCreate(HKey::LocalMachine, base + "2").SetValue("v", RegValue::Dword(2));
    MustCreate(HKey::LocalMachine, base + "]x");

    RegKey tree;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, base, kRW, tree), ERROR_SUCCESS);
    ASSERT_EQ(tree.SetValue("own", RegValue::Sz("kept until DeleteSubTree")), ERROR_SUCCESS);
    ASSERT_EQ(tree.DeleteSubTree("A"), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(HKey::LocalMachine, base + "\\A"));
    EXPECT_FALSE(Exists(HKey::LocalMachine, base + "\\A\\B\\C"));
    EXPECT_TRUE(Exists(HKey::LocalMachine, base + "\\E"));
    EXPECT_EQ(tree.DeleteSubTree("A"), ERROR_FILE_NOT_FOUND);

    // Everything below the key, the key itself stays.
    ASSERT_EQ(tree.DeleteSubTree(""), ERROR_SUCCESS);
    EXPECT_TRUE(tree.SubKeyNames().empty());
    EXPECT_TRUE(tree.ValueNames().empty());
    EXPECT_TRUE(Exists(HKey::LocalMachine, base));

    MustCreate(HKey::LocalMachine, base + "\\F\\G");
    ASSERT_EQ(RegKey::DeleteTree(HKey::LocalMachine, base), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(HKey::LocalMachine, base));
    EXPECT_FALSE(Exists(HKey::LocalMachine, base + "\\F\\G"));
    EXPECT_EQ(RegKey::DeleteTree(HKey::LocalMachine, base), ERROR_FILE_NOT_FOUND);

    RegKey neighbour;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, base + "2", KEY_READ, neighbour), ERROR_SUCCESS);
    RegValue v;
    EXPECT_EQ(neighbour.QueryValue("v", v), ERROR_SUCCESS);
    EXPECT_TRUE(Exists(HKey::LocalMachine, base + "]x"));
}

TEST_F(RegistryTest, ThirtyTwoBitViewIsRedirectedOnSixtyFourBitMachine) {
    ASSERT_TRUE(Machine::Current().Profile().is64);
    RegKey k32 = MustCreate(HKey::LocalMachine, "SOFTWARE\\X", kRW | KEY_WOW64_32KEY);
    EXPECT_EQ(k32.StoredPath(), "SOFTWARE\\Wow6432Node\\X");
    ASSERT_EQ(k32.SetValue("from32", RegValue::Sz("yes")), ERROR_SUCCESS);

    RegKey k64;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\Wow6432Node\\X", KEY_READ | KEY_WOW64_64KEY, k64),
              ERROR_SUCCESS);
    RegValue v;
    ASSERT_EQ(k64.QueryValue("from32", v), ERROR_SUCCESS);
    EXPECT_EQ(v.AsString(), "yes");
    EXPECT_FALSE(Exists(HKey::LocalMachine, "SOFTWARE\\X", KEY_READ | KEY_WOW64_64KEY));

    // A path that already names Wow6432Node is not redirected twice.
    RegKey direct;
    ASSERT_EQ(
        RegKey::Open(HKey::LocalMachine, "SOFTWARE\\Wow6432Node\\X", KEY_READ | KEY_WOW64_32KEY, direct),
        ERROR_SUCCESS);
    EXPECT_EQ(direct.StoredPath(), "SOFTWARE\\Wow6432Node\\X");

    // Relative opens stay in the view of their parent; HKLM outside SOFTWARE and HKCU are shared.
    RegKey software;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE", KEY_READ | KEY_WOW64_32KEY, software),
              ERROR_SUCCESS);
    RegKey child;
    ASSERT_EQ(software.OpenSubKey("X", KEY_READ, child), ERROR_SUCCESS);
    EXPECT_EQ(child.StoredPath(), "SOFTWARE\\Wow6432Node\\X");
    EXPECT_EQ(MustCreate(HKey::LocalMachine, "SYSTEM\\VandrelTest", kRW | KEY_WOW64_32KEY).StoredPath(),
              "SYSTEM\\VandrelTest");
    EXPECT_EQ(MustCreate(HKey::CurrentUser, "Software\\VandrelTest", kRW | KEY_WOW64_32KEY).StoredPath(),
              "Software\\VandrelTest");

    RegKey::DeleteTree(HKey::LocalMachine, "SOFTWARE\\X", KEY_WOW64_32KEY);
    EXPECT_FALSE(Exists(HKey::LocalMachine, "SOFTWARE\\Wow6432Node\\X", KEY_READ | KEY_WOW64_64KEY));
}

TEST_F(RegistryTest, DefaultViewFollowsTheProcessBitness) {
    // The version keys exist in both views of the machine; each process sees its own.
    SetCurrentProcessBitnessForTesting(32);
    RegKey k = MustCreate(HKey::LocalMachine, "SOFTWARE\\Vendor32");
    EXPECT_EQ(k.StoredPath(), "SOFTWARE\\Wow6432Node\\Vendor32");
    SetCurrentProcessBitnessForTesting(64);
    EXPECT_EQ(MustCreate(HKey::LocalMachine, "SOFTWARE\\Vendor64").StoredPath(), "SOFTWARE\\Vendor64");
    // The override flag wins over the default.
    EXPECT_EQ(MustCreate(HKey::LocalMachine, "SOFTWARE\\Vendor3", kRW | KEY_WOW64_32KEY).StoredPath(),
              "SOFTWARE\\Wow6432Node\\Vendor3");
}

TEST_F(RegistryTest, NoRedirectionOnThirtyTwoBitMachine) {
    EditProfile(machine, [](MachineProfile& p) {
        p.is64 = false;
        p.major = 6;
        p.minor = 1;
        p.build = 7601;
    });
    SetCurrentProcessBitnessForTesting(32);
    EXPECT_EQ(MustCreate(HKey::LocalMachine, "SOFTWARE\\X", kRW | KEY_WOW64_32KEY).StoredPath(),
              "SOFTWARE\\X");
    EXPECT_EQ(MustCreate(HKey::LocalMachine, "SOFTWARE\\Y").StoredPath(), "SOFTWARE\\Y");
}

TEST_F(RegistryTest, RootAliases) {
    const std::string sid = Machine::Current().Profile().userSid;
    MustCreate(HKey::CurrentUser, "Software\\VandrelTest").SetValue("who", RegValue::Sz("me"));
    RegKey viaUsers;
    ASSERT_EQ(RegKey::Open(HKey::Users, sid + "\\Software\\VandrelTest", KEY_READ, viaUsers), ERROR_SUCCESS);
    RegValue v;
    ASSERT_EQ(viaUsers.QueryValue("who", v), ERROR_SUCCESS);
    EXPECT_EQ(v.AsString(), "me");

    MustCreate(HKey::ClassesRoot, ".vdt").SetValue("", RegValue::Sz("VandrelFile"));
    RegKey viaMachine;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\Classes\\.vdt", KEY_READ, viaMachine),
              ERROR_SUCCESS);
    ASSERT_EQ(viaMachine.QueryValue("", v), ERROR_SUCCESS);
    EXPECT_EQ(v.AsString(), "VandrelFile");

    RegKey root;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, "", KEY_READ, root), ERROR_SUCCESS);
    auto names = root.SubKeyNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "SOFTWARE"), names.end());
}

// HKCR: the user's classes over the machine's. Fixture: .vdt in both hives, overlapping in one value and
// one sub-key (spelled differently), each with something of its own.
class ClassesRootTest : public RegistryTest {
protected:
    void SetUp() override {
        RegKey m = MustCreate(HKey::LocalMachine, "SOFTWARE\\Classes\\.vdt");
        m.SetValue("", RegValue::Sz("machine"));
        m.SetValue("OnlyMachine", RegValue::Dword(1));
        MustCreate(HKey::LocalMachine, "SOFTWARE\\Classes\\.vdt\\Shell");
        MustCreate(HKey::LocalMachine, "SOFTWARE\\Classes\\.vdt\\Both");
        RegKey u = MustCreate(HKey::CurrentUser, "Software\\Classes\\.vdt");
        u.SetValue("OnlyUser", RegValue::Dword(2));
        u.SetValue("", RegValue::Sz("user"));
        MustCreate(HKey::CurrentUser, "Software\\Classes\\.vdt\\BOTH");
        MustCreate(HKey::CurrentUser, "Software\\Classes\\.vdt\\UserShell");
        MustCreate(HKey::CurrentUser, "Software\\Classes\\.useronly");
    }
    static RegValue Value(HKey root, const std::string& path, const std::string& name) {
        RegKey k;
        RegValue v;
        if (RegKey::Open(root, path, KEY_READ, k) != ERROR_SUCCESS || k.QueryValue(name, v) != ERROR_SUCCESS)
            v.type = 0xFFFF;
        return v;
    }
};

TEST_F(ClassesRootTest, ReadsMergeTheUsersClassesOverTheMachines) {
    RegKey k;
    ASSERT_EQ(RegKey::Open(HKey::ClassesRoot, ".vdt", KEY_READ, k), ERROR_SUCCESS);
    RegValue v;
    ASSERT_EQ(k.QueryValue("", v), ERROR_SUCCESS);
    EXPECT_EQ(v.AsString(), "user");
    ASSERT_EQ(k.QueryValue("onlymachine", v), ERROR_SUCCESS);
    EXPECT_EQ(v.AsDword(), 1u);
    EXPECT_EQ(k.ValueNames(), (std::vector<std::string>{"OnlyUser", "", "OnlyMachine"}));
    EXPECT_EQ(k.SubKeyNames(), (std::vector<std::string>{"BOTH", "Shell", "UserShell"}));
    std::vector<std::string> enumerated;
    std::string name;
    for (uint32_t i = 0; k.EnumKey(i, name) == ERROR_SUCCESS; ++i)
        enumerated.push_back(name);
    EXPECT_EQ(enumerated, k.SubKeyNames());
    uint32_t count = 0;
    while (k.EnumValue(count, name, &v) == ERROR_SUCCESS)
        ++count;
    EXPECT_EQ(count, 3u);

    // Keys of either hive open through HKCR and relative to it; the root lists both hives' keys.
    RegKey sub;
    EXPECT_EQ(k.OpenSubKey("Shell", KEY_READ, sub), ERROR_SUCCESS);
    EXPECT_EQ(k.OpenSubKey("UserShell", KEY_READ, sub), ERROR_SUCCESS);
    EXPECT_TRUE(Exists(HKey::ClassesRoot, ".useronly"));
    RegKey root;
    ASSERT_EQ(RegKey::Open(HKey::ClassesRoot, "", KEY_READ, root), ERROR_SUCCESS);
    auto top = root.SubKeyNames();
    EXPECT_EQ(std::count(top.begin(), top.end(), ".vdt"), 1);
    EXPECT_EQ(std::count(top.begin(), top.end(), ".useronly"), 1);
    // A user value written after the open wins at once.
    RegKey onlyMachine;
    MustCreate(HKey::LocalMachine, "SOFTWARE\\Classes\\.late").SetValue("x", RegValue::Sz("machine"));
    ASSERT_EQ(RegKey::Open(HKey::ClassesRoot, ".late", KEY_READ, onlyMachine), ERROR_SUCCESS);
    MustCreate(HKey::CurrentUser, "Software\\Classes\\.late").SetValue("x", RegValue::Sz("user"));
    ASSERT_EQ(onlyMachine.QueryValue("x", v), ERROR_SUCCESS);
    EXPECT_EQ(v.AsString(), "user");
}

TEST_F(ClassesRootTest, WritesGoWhereTheKeyAlreadyIs) {
    const std::string sid = Machine::Current().Profile().userSid;
    // A value of a key the user has lands in the user's hive, the machine's value stays.
    MustCreate(HKey::ClassesRoot, ".vdt").SetValue("", RegValue::Sz("changed"));
    EXPECT_EQ(Value(HKey::CurrentUser, "Software\\Classes\\.vdt", "").AsString(), "changed");
    EXPECT_EQ(Value(HKey::LocalMachine, "SOFTWARE\\Classes\\.vdt", "").AsString(), "machine");
    // A key only the machine has is written in the machine's hive.
    MustCreate(HKey::ClassesRoot, ".vdt\\Shell").SetValue("verb", RegValue::Sz("open"));
    EXPECT_EQ(Value(HKey::LocalMachine, "SOFTWARE\\Classes\\.vdt\\Shell", "verb").AsString(), "open");
    EXPECT_FALSE(Exists(HKey::CurrentUser, "Software\\Classes\\.vdt\\Shell"));
    // New keys go beside their nearest existing parent, the user's when both hives have it.
    MustCreate(HKey::ClassesRoot, ".vdt\\New\\Deeper");
    EXPECT_TRUE(Exists(HKey::CurrentUser, "Software\\Classes\\.vdt\\New\\Deeper"));
    MustCreate(HKey::ClassesRoot, ".vdt\\Shell\\Open");
    EXPECT_TRUE(Exists(HKey::LocalMachine, "SOFTWARE\\Classes\\.vdt\\Shell\\Open"));
    RegKey parent = MustCreate(HKey::ClassesRoot, ".useronly"), child;
    ASSERT_EQ(parent.CreateSubKey("Child", kRW, child), ERROR_SUCCESS);
    EXPECT_TRUE(Exists(HKey::Users, sid + "\\Software\\Classes\\.useronly\\Child"));
    MustCreate(HKey::ClassesRoot, ".brandnew");
    EXPECT_TRUE(Exists(HKey::LocalMachine, "SOFTWARE\\Classes\\.brandnew"));
    EXPECT_FALSE(Exists(HKey::CurrentUser, "Software\\Classes\\.brandnew"));

    // Deleting removes the user's key first, which uncovers the machine's.
    ASSERT_EQ(RegKey::DeleteTree(HKey::ClassesRoot, ".vdt"), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(HKey::CurrentUser, "Software\\Classes\\.vdt"));
    EXPECT_EQ(Value(HKey::ClassesRoot, ".vdt", "").AsString(), "machine");
    ASSERT_EQ(RegKey::DeleteTree(HKey::ClassesRoot, ".vdt"), ERROR_SUCCESS);
    EXPECT_FALSE(Exists(HKey::ClassesRoot, ".vdt"));
    EXPECT_EQ(RegKey::DeleteTree(HKey::ClassesRoot, ".vdt"), ERROR_FILE_NOT_FOUND);
}

TEST_F(ClassesRootTest, StandardUserWritesOnlyTheirOwnClasses) {
    EditProfile(machine, [](MachineProfile& p) { p.isAdmin = false; });
    RegKey k;
    ASSERT_EQ(RegKey::Open(HKey::ClassesRoot, ".vdt", kRW, k), ERROR_SUCCESS);
    EXPECT_EQ(k.SetValue("mine", RegValue::Sz("yes")), ERROR_SUCCESS);
    EXPECT_EQ(RegKey::Create(HKey::ClassesRoot, ".vdt\\Mine", kRW, k), ERROR_SUCCESS);
    EXPECT_EQ(RegKey::Open(HKey::ClassesRoot, ".vdt\\Shell", kRW, k), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegKey::Create(HKey::ClassesRoot, ".other", kRW, k), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, StandardUserCannotWriteMachineKeys) {
    MustCreate(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Existing");
    EditProfile(machine, [](MachineProfile& p) { p.isAdmin = false; });
    RegKey k;
    EXPECT_EQ(RegKey::Create(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\New", kRW, k), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Existing", kRW, k),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegKey::DeleteTree(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Existing"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegKey::Create(HKey::Users, ".DEFAULT\\Software\\X", kRW, k), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegKey::Create(HKey::ClassesRoot, ".vdt", kRW, k), ERROR_ACCESS_DENIED);
    // Reading is fine, and so is the user's own hive.
    EXPECT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Existing", KEY_READ, k),
              ERROR_SUCCESS);
    EXPECT_EQ(RegKey::Create(HKey::CurrentUser, "Software\\Mine", kRW, k), ERROR_SUCCESS);
    EXPECT_EQ(k.SetValue("v", RegValue::Dword(1)), ERROR_SUCCESS);
    EXPECT_TRUE(Exists(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Existing"));
}

TEST_F(RegistryTest, ThreadsShareOneMachine) {
    MustCreate(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Threads");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failures] {
            RegKey k;
            if (RegKey::Open(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Threads", kRW, k) != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            for (uint32_t i = 0; i < 200; ++i) {
                std::string name = "t" + std::to_string(t) + "-" + std::to_string(i % 10);
                RegValue v;
                if (k.SetValue(name, RegValue::Dword(i)) != ERROR_SUCCESS ||
                    k.QueryValue(name, v) != ERROR_SUCCESS || v.AsDword() != i)
                    ++failures;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(RegistryTest, ValueWrittenByOneProcessIsReadByAnother) {
    MustCreate(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Shared")
        .SetValue("parent", RegValue::Sz("from parent"));
    auto [out, code] = ProbeRun({"reg-get", "HKLM\\SOFTWARE\\VandrelTest\\Shared", "parent"}).Finish();
    EXPECT_EQ(code, 0u) << out;
    EXPECT_EQ(out, "REG_SZ from parent\n");

    auto [out2, code2] =
        ProbeRun({"reg-set", "HKLM\\SOFTWARE\\VandrelTest\\Shared", "child", "from child"}).Finish();
    ASSERT_EQ(code2, 0u) << out2;
    RegKey k;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Shared", KEY_READ, k), ERROR_SUCCESS);
    RegValue v;
    ASSERT_EQ(k.QueryValue("child", v), ERROR_SUCCESS);
    EXPECT_EQ(v.AsString(), "from child");
}

TEST_F(RegistryTest, TwoProcessesWriteAndReadAtOnce) {
    // Each probe mixes reads, writes, key creation and deletes on shared and own keys; none may fail.
    ProbeRun a({"reg-stress", "SOFTWARE\\VandrelTest\\Stress", "a", "2000"});
    ProbeRun b({"reg-stress", "SOFTWARE\\VandrelTest\\Stress", "b", "2000"});
    auto [outA, codeA] = a.Finish();
    auto [outB, codeB] = b.Finish();
    EXPECT_EQ(codeA, 0u) << outA;
    EXPECT_EQ(codeB, 0u) << outB;
    RegKey shared;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, "SOFTWARE\\VandrelTest\\Stress", KEY_READ, shared),
              ERROR_SUCCESS);
    RegValue v;
    ASSERT_EQ(shared.QueryValue("count-a", v), ERROR_SUCCESS);
    EXPECT_EQ(v.AsDword(), 2000u);
    ASSERT_EQ(shared.QueryValue("count-b", v), ERROR_SUCCESS);
    EXPECT_EQ(v.AsDword(), 2000u);
}

TEST(RegistryNames, ParseKeyPathAndTypeNames) {
    struct Case {
        const char* text;
        bool ok;
        HKey root;
        const char* sub;
    };
    const Case cases[] = {
        {"HKLM\\SOFTWARE\\X", true, HKey::LocalMachine, "SOFTWARE\\X"},
        {"hkey_local_machine\\A\\", true, HKey::LocalMachine, "A"},
        {"HKCU", true, HKey::CurrentUser, ""},
        {"HKEY_CLASSES_ROOT\\.inf", true, HKey::ClassesRoot, ".inf"},
        {"HKU\\.DEFAULT", true, HKey::Users, ".DEFAULT"},
        {"HKXX\\A", false, HKey::LocalMachine, ""},
        {"", false, HKey::LocalMachine, ""},
        {"HKLMX\\A", false, HKey::LocalMachine, ""},
    };
    for (const auto& c : cases) {
        HKey root = HKey::Users;
        std::string sub;
        ASSERT_EQ(ParseKeyPath(c.text, root, sub), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(root, c.root) << c.text;
            EXPECT_EQ(sub, c.sub) << c.text;
        }
    }
    uint32_t t = 0;
    for (uint32_t type : {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD, REG_NONE}) {
        ASSERT_TRUE(RegTypeFromName(base::AsciiLower(RegTypeName(type)), t)) << RegTypeName(type);
        EXPECT_EQ(t, type);
    }
    EXPECT_FALSE(RegTypeFromName("REG_STRING", t));
    EXPECT_STREQ(HKeyName(HKey::LocalMachine), "HKEY_LOCAL_MACHINE");
    EXPECT_STREQ(HKeyShortName(HKey::CurrentUser), "HKCU");
}

} // namespace
