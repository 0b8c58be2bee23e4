// vandrel-machine reg as Windows' reg.exe: searches, registration files in and out, what it refuses.

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "tests/support/TempMachine.h"
#include "tests/tools/RunTool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace platform;
using testsupport::ReadAll;
using testsupport::ToolResult;

constexpr uint32_t kRW = KEY_READ | KEY_WRITE;

// Text as the registry editor writes a file: byte-order mark, UTF-16LE, CR LF.
std::string Utf16File(const std::string& text) {
    return "\xFF\xFE" + base::Utf8ToUtf16LeBytes(base::ReplaceAll(text, "\n", "\r\n"));
}

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The machine of this process is also the one the program runs on, so tests can set values reg add
// cannot make and look at what reg wrote.
class RegCommand : public ::testing::Test {
protected:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    ToolResult Reg(const std::vector<std::string>& args, const std::string& machine = "") {
        std::vector<std::string> all{"reg"};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunProgram(testsupport::BinPath("vandrel-machine"),
                                       machine.empty() ? machine_.Folder() : machine, all);
    }
    std::string NewMachine(const std::string& name) {
        std::string folder = dir_ + "/" + name;
        ToolResult r = testsupport::RunProgram(testsupport::BinPath("vandrel-machine"), folder,
                                               {"create", folder, "--profile", "minimal"});
        EXPECT_EQ(r.code, 0) << r.out;
        return folder;
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    static RegKey Create(HKey root, const std::string& path) {
        RegKey k;
        EXPECT_EQ(RegKey::Create(root, path, kRW, k), ERROR_SUCCESS) << path;
        return k;
    }
    static bool Exists(HKey root, const std::string& path) {
        RegKey k;
        return RegKey::Open(root, path, KEY_READ, k) == ERROR_SUCCESS;
    }

    testsupport::TempMachine machine_{"minimal"};
    std::string dir_ = testsupport::MakeTempDir("vandrel-reg");
};

TEST_F(RegCommand, ExportThenImportOnAnotherMachineGivesTheSameKeys) {
    const std::string key = "HKCU\\Software\\Round Trip ✓";
    std::string longBinary;
    for (int i = 0; i < 300; ++i)
        longBinary += static_cast<char>(i * 7);
    const std::pair<std::string, RegValue> values[] = {
        {"", RegValue::Sz("default")},
        {"plain", RegValue::Sz("text")},
        {"empty", RegValue::Sz("")},
        {"a=b", RegValue::Sz("x=y")},
        {"say \"hi\" \\ bye", RegValue::Sz("C:\\Program Files\\\"quoted\"\\")},
        {"Grüße", RegValue::Sz("日本語 ✓ Ärger")},
        {"expand", RegValue::ExpandSz("%SystemRoot%\\inf")},
        {"expand-empty", RegValue::ExpandSz("")},
        {"multi", RegValue::MultiSz({"one", "zwei ü", "three\\"})},
        {"multi-empty", RegValue::MultiSz({})},
        {"dword", RegValue::Dword(0xDEADBEEF)},
        {"qword", RegValue::Qword(0x0102030405060708ull)},
        {"binary-long", RegValue::Binary(longBinary)},
        {"binary-empty", RegValue::Binary("")},
        {"none", RegValue{REG_NONE, std::string("\x01\x02", 2)}},
        {"none-empty", RegValue{REG_NONE, ""}},
        // Text that a quoted string cannot carry goes out as hex and must come back byte for byte.
        {"lines", RegValue::Sz("first\r\nsecond")},
        {"unterminated", RegValue{REG_SZ, std::string("a\0b\0", 4)}},
    };
    RegKey k = Create(HKey::CurrentUser, "Software\\Round Trip ✓");
    for (const auto& [name, value] : values)
        ASSERT_EQ(k.SetValue(name, value), ERROR_SUCCESS) << name;
    Create(HKey::CurrentUser, "Software\\Round Trip ✓\\Sub\\Deeper").SetValue("n", RegValue::Dword(7));
    Create(HKey::CurrentUser, "Software\\Round Trip ✓\\Empty Key");

    // To a Windows path (inside the machine), then with /y over an existing file.
    ToolResult out = Reg({"export", key, "C:\\exported.reg"});
    ASSERT_EQ(out.code, 0) << out.out;
    std::string file = machine_.Folder() + "/drive_c/exported.reg";
    std::string bytes = ReadAll(file);
    ASSERT_TRUE(bytes.starts_with("\xFF\xFE")) << "no byte-order mark";
    std::string text = base::Utf16LeBytesToUtf8(bytes.substr(2));
    EXPECT_TRUE(text.starts_with("Windows Registry Editor Version 5.00\r\n\r\n"
                                 "[HKEY_CURRENT_USER\\Software\\Round Trip ✓]\r\n@=\"default\"\r\n"))
        << text;
    for (const char* part :
         {"\r\n\"a=b\"=\"x=y\"\r\n", "\r\n\"say \\\"hi\\\" \\\\ bye\"=", "\"dword\"=dword:deadbeef",
          "\"qword\"=hex(b):08,07,06,05,04,03,02,01\r\n", "\"binary-empty\"=hex:\r\n",
          "\"expand\"=hex(2):25,00,53,00,", "\"multi\"=hex(7):6f,00,6e,00,65,00,00,00,", ",\\\r\n  ",
          "\"none\"=hex(0):01,02\r\n",
          "\"lines\"=hex(1):", "\r\n[HKEY_CURRENT_USER\\Software\\Round Trip ✓\\Empty Key]\r\n\r\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    for (const auto& line : base::SplitLines(text))
        EXPECT_LE(base::Utf8ToUtf16(line).size(), 80u) << line;
    EXPECT_TRUE(text.ends_with("\"n\"=dword:00000007\r\n\r\n"));
    EXPECT_NE(Reg({"export", key, file}).code, 0); // exists, and no answer to the question
    ASSERT_EQ(Reg({"export", key, file, "/y"}).code, 0);
    EXPECT_EQ(ReadAll(file), bytes);

    std::string other = NewMachine("other");
    ToolResult in = Reg({"import", file}, other);
    ASSERT_EQ(in.code, 0) << in.out;
    EXPECT_EQ(in.out, "The operation completed successfully.\n");
    ToolResult here = Reg({"query", key, "/s"}), there = Reg({"query", key, "/s"}, other);
    ASSERT_EQ(here.code, 0) << here.out;
    EXPECT_NE(here.out.find("    a=b    REG_SZ    x=y\n"), std::string::npos) << here.out;
    EXPECT_NE(here.out.find("    Grüße    REG_SZ    日本語 ✓ Ärger\n"), std::string::npos) << here.out;
    EXPECT_EQ(there.out, here.out);
    // Exported again from the other machine: the same file, so every byte of every value came back.
    ASSERT_EQ(Reg({"export", key, dir_ + "/again.reg"}, other).code, 0);
    EXPECT_EQ(ReadAll(dir_ + "/again.reg"), bytes);
}

TEST_F(RegCommand, ImportsAFileWrittenByWindows) {
    // As reg.exe writes it: UTF-16LE, hex(2)/hex(7)/hex(b) data, a wrapped binary, a deleted key and value.
    const std::string file = Write("windows.reg", Utf16File(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor]
@="Vendor Tool"
"InstallDir"="C:\\Program Files\\Vendor\\"
"Version"=dword:0000002a
"Big"=hex(b):00,10,00,00,00,00,00,00
"Path"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\
  25,00,5c,00,69,00,6e,00,66,00,00,00
"List"=hex(7):61,00,00,00,62,00,00,00,00,00
"Blob"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\
  17,18,19,1a,1b,1c,1d,1e,1f
"Old"=-

[-HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Obsolete]

[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Sub]
"Quote"="say \"hi\""

)"));
    Create(HKey::LocalMachine, "SOFTWARE\\Vendor").SetValue("Old", RegValue::Sz("stale"));
    Create(HKey::LocalMachine, "SOFTWARE\\Vendor\\Obsolete\\Child");
    ToolResult r = Reg({"import", file});
    ASSERT_EQ(r.code, 0) << r.out;
    ToolResult q = Reg({"query", "HKLM\\SOFTWARE\\Vendor", "/s"});
    EXPECT_EQ(q.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\n"
                     "    (Default)    REG_SZ    Vendor Tool\n"
                     "    InstallDir    REG_SZ    C:\\Program Files\\Vendor\\\n"
                     "    Version    REG_DWORD    0x2a\n"
                     "    Big    REG_QWORD    0x1000\n"
                     "    Path    REG_EXPAND_SZ    %SystemRoot%\\inf\n"
                     "    List    REG_MULTI_SZ    a\\0b\n"
                     "    Blob    REG_BINARY    "
                     "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n"
                     "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Sub\n"
                     "    Quote    REG_SZ    say \"hi\"\n\n");
}

TEST_F(RegCommand, ImportsAnAnsiRegedit4File) {
    const std::string file = Write("old.reg", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Old]\r\n"
                                              "\"Caf\xE9\"=\"cr\xE8me\"\r\n"
                                              "\"Exp\"=hex(2):25,54,45,4d,50,25,5c,e9,00\r\n\r\n");
    ASSERT_EQ(Reg({"import", file}).code, 0);
    ToolResult q = Reg({"query", "HKCU\\Software\\Old"});
    EXPECT_EQ(q.out, "\nHKEY_CURRENT_USER\\Software\\Old\n    Café    REG_SZ    crème\n"
                     "    Exp    REG_EXPAND_SZ    %TEMP%\\é\n\n");
}

TEST_F(RegCommand, BadImportFilesAreRefusedWhole) {
    // Every file starts with a good key, which must not be created when the file is refused.
    const std::string good =
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Partial]\n";
    std::string deep = "HKEY_CURRENT_USER\\Software";
    for (int i = 0; i < 600; ++i)
        deep += "\\k";
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"not-reg", Utf16File("[HKEY_CURRENT_USER\\Software\\Partial]\n"), "not a registration file"},
        {"bad-hex", Utf16File(good + "\"x\"=hex:01,zz\n"), "line 4: \"zz\""},
        {"bad-dword", Utf16File(good + "\"x\"=dword:123456789\n"), "line 4:"},
        {"open-quote", Utf16File(good + "\"x\"=\"never closed\n"), "line 4:"},
        {"garbage", Utf16File(good + "hello\n"), "line 4: unexpected text \"hello\""},
        {"value-first", Utf16File("Windows Registry Editor Version 5.00\n\"x\"=\"y\"\n"), "line 2:"},
        {"root-value", Utf16File(good + "[HKEY_LOCAL_MACHINE]\n\"x\"=\"y\"\n"), "root key"},
        {"unknown-root", Utf16File(good + "[HKEY_NOWHERE\\X]\n"), "HKEY_NOWHERE"},
        {"deep", Utf16File(good + "[" + deep + "]\n"), "deeper than 512 levels"},
        {"huge-value",
         Utf16File(good + "\"x\"=hex:" +
                   [] {
                       std::string s;
                       for (int i = 0; i < (4 << 20) + 1; ++i)
                           s += "00,";
                       return s;
                   }() +
                   "00\n"),
         "larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        ToolResult r = Reg({"import", Write(std::string(c.name) + ".reg", c.bytes)});
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_TRUE(r.out.starts_with("ERROR: ")) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": " << r.out;
    }
    // Too big is refused before it is read (a sparse file costs no disk).
    std::string huge = dir_ + "/huge.reg";
    std::ofstream(huge) << "Windows Registry Editor Version 5.00\n";
    fs::resize_file(huge, (64ull << 20) + 1);
    ToolResult r = Reg({"import", huge});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("larger than 64 MiB"), std::string::npos) << r.out;
    r = Reg({"import", dir_ + "/missing.reg"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("missing.reg"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(HKey::CurrentUser, "Software\\Partial"));
}

TEST_F(RegCommand, QuerySearchesAndFormats) {
    RegKey top = Create(HKey::CurrentUser, "Software\\Find");
    top.SetValue("Color", RegValue::Sz("Blue"));
    top.SetValue("Size", RegValue::Dword(16));
    top.SetValue("Tags", RegValue::MultiSz({"red", "BLUE"}));
    Create(HKey::CurrentUser, "Software\\Find\\BlueKey").SetValue("Other", RegValue::Sz("nothing"));
    Create(HKey::CurrentUser, "Software\\Find\\Plain\\Deep").SetValue("color", RegValue::Sz("blue sky"));
    const std::string key = "HKCU\\Software\\Find";
    const std::string shown = "HKEY_CURRENT_USER\\Software\\Find";

    ToolResult all = Reg({"query", key, "/f", "Blue", "/s"});
    EXPECT_EQ(all.code, 0);
    EXPECT_EQ(all.out,
              "\n" + shown + "\n    Color    REG_SZ    Blue\n    Tags    REG_MULTI_SZ    red\\0BLUE\n\n" +
                  shown + "\\BlueKey\n" + shown + "\\Plain\\Deep\n    color    REG_SZ    blue sky\n\n" +
                  "End of search: 4 match(es) found.\n");

    struct Case {
        std::vector<std::string> args;
        int matches;
        const char* shows; // a line the output must have ("" for none)
    };
    const Case cases[] = {
        {{"/f", "Blue", "/s", "/c", "/e"}, 1, "    Color    REG_SZ    Blue\n"},
        {{"/f", "blue", "/s", "/k"}, 1, "\\Find\\BlueKey\n"},
        {{"/f", "COLOR", "/s", "/v"}, 2, "    color    REG_SZ    blue sky\n"},
        {{"/f", "0x10", "/d"}, 1, "    Size    REG_DWORD    0x10\n"},
        {{"/f", "blue"}, 3, "\\Find\\BlueKey\n"}, // without /s: the key's values and direct sub-keys
        {{"/f", "*", "/s", "/t", "REG_SZ", "/d"}, 3, "    Other    REG_SZ    nothing\n"},
        {{"/v", "color", "/s"}, 2, "    color    REG_SZ    blue sky\n"},
        {{"/f", "purple", "/s"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"query", key};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult r = Reg(args);
        std::string what = base::Join(c.args, " ");
        EXPECT_EQ(r.code, c.matches ? 0 : 1) << what;
        EXPECT_TRUE(r.out.ends_with("End of search: " + std::to_string(c.matches) + " match(es) found.\n"))
            << what << "\n"
            << r.out;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << what << "\n" << r.out;
    }

    ToolResult typed = Reg({"query", key, "/t", "REG_MULTI_SZ,REG_DWORD", "/z", "/se", ","});
    EXPECT_EQ(typed.out,
              "\n" + shown +
                  "\n    Size    REG_DWORD (4)    0x10\n    Tags    REG_MULTI_SZ (7)    red,BLUE\n\n" +
                  shown + "\\BlueKey\n" + shown + "\\Plain\n");
}

TEST_F(RegCommand, ClassesRootShowsTheUsersClassesFirst) {
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Classes\\.vdt", "/ve", "/d", "machine", "/f"}).code, 0);
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Classes\\.vdt", "/v", "Kind", "/d", "file", "/f"}).code, 0);
    ASSERT_EQ(Reg({"add", "HKCU\\Software\\Classes\\.vdt", "/ve", "/d", "user", "/f"}).code, 0);
    ToolResult q = Reg({"query", "HKCR\\.vdt"});
    EXPECT_EQ(q.out,
              "\nHKEY_CLASSES_ROOT\\.vdt\n    (Default)    REG_SZ    user\n    Kind    REG_SZ    file\n\n");
}

TEST_F(RegCommand, RefusesWhatRegExeRefuses) {
    struct Case {
        std::vector<std::string> args;
        const char* first; // first line of the message
    };
    const Case cases[] = {
        {{"add", "HKLM", "/v", "X", "/d", "1", "/f"}, "ERROR: Invalid key name. (HKLM)"},
        {{"add", "HKEY_LOCAL_MACHINE\\", "/v", "X", "/f"}, "ERROR: Invalid key name. (HKEY_LOCAL_MACHINE\\)"},
        {{"delete", "HKCU", "/f"}, "ERROR: Invalid key name. (HKCU)"},
        {{"query", "HKCU\\Software", "/reg:32", "/reg:64"}, "ERROR: Invalid syntax. /reg:32 and /reg:64"},
        {{"query", "HKCU\\Software", "/s", "/S"}, "ERROR: Invalid syntax. The switch /s is given twice."},
        {{"query", "HKCU\\Software", "/k"}, "ERROR: Invalid syntax. /k, /d, /c and /e go with /f."},
        {{"query", "HKCU\\Software", "/v"}, "ERROR: Invalid syntax. /v needs a value name"},
        {{"query", "HKCU\\Software", "/se", "ab"}, "ERROR: Invalid syntax. The separator of /se"},
        {{"query", "HKCU\\Software", "/t", "REG_TEXT"}, "ERROR: Invalid syntax. Invalid type \"REG_TEXT\"."},
        {{"add", "HKCU\\Software\\X", "/v", "a", "/ve"}, "ERROR: Invalid syntax. Give only one of"},
        {{"export", "HKCU\\Software"}, "ERROR: Invalid syntax. No file name given."},
        {{"export", "HKCU\\Software", "/bogus"}, "ERROR: Invalid syntax. Unexpected argument \"/bogus\"."},
        {{"import"}, "ERROR: Invalid syntax. No file name given."},
        {{}, "ERROR: Invalid syntax. No operation given."},
    };
    for (const auto& c : cases) {
        ToolResult r = Reg(c.args);
        std::string what = base::Join(c.args, " ");
        EXPECT_EQ(r.code, 1) << what;
        EXPECT_TRUE(FirstLine(r.out).starts_with(c.first)) << what << "\n" << r.out;
    }
    ToolResult usage = Reg({"query", "HKCU\\Software", "/k"});
    EXPECT_NE(usage.out.find("Type \"REG QUERY /?\" for usage."), std::string::npos) << usage.out;
    // Nothing was written to the root.
    RegKey root;
    RegValue v;
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, "", KEY_READ, root), ERROR_SUCCESS);
    EXPECT_EQ(root.QueryValue("X", v), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegCommand, EveryOperationHasItsHelp) {
    for (const char* verb : {"query", "add", "delete", "export", "import"}) {
        std::string upper = base::AsciiUpper(verb);
        for (const auto& args :
             std::vector<std::vector<std::string>>{{verb, "/?"}, {verb, "HKLM\\X", "-?"}}) {
            ToolResult r = Reg(args);
            EXPECT_EQ(r.code, 0) << verb;
            EXPECT_TRUE(r.out.starts_with("\nREG " + upper + " ")) << r.out;
            EXPECT_NE(r.out.find("Example:\n  REG " + upper), std::string::npos) << r.out;
        }
    }
    ToolResult top = Reg({"/?"});
    EXPECT_EQ(top.code, 0);
    EXPECT_NE(top.out.find("QUERY | ADD | DELETE | EXPORT | IMPORT"), std::string::npos) << top.out;
}

} // namespace
