// The retrying file helpers, SafeDeleteFile, hashes, folders and the text helpers.
#include "base/Hash.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "tests/core/CoreTestHelper.h"
#include "tests/support/LogSearch.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

namespace {

using coretest::Helper;
using coretest::ReadBytes;

// Each test gets a fresh fake machine, a fake clock and the work folder. Pause totals are read
// from the clock's TotalSlept, so every expected sleep below counts from zero at the start of the
// test.
class FileUtilsTest : public ::testing::Test {
protected:
    // Members are constructed before SetUp runs, so the folder is created on the fake machine. If
    // creating it fails, the ASSERT ends the test before any helper runs.
    void SetUp() override {
        ASSERT_TRUE(platform::ForceDirectories(dir_));
        StartLogger("C:\\logs");
    }
    void TearDown() override { XLog::SaveAllLogs(true); }
    static bool Logged(const std::string& text) { return testsupport::Logged(text); }
    // The pattern is appended to dir_, which already ends in a backslash, so pass a bare wildcard
    // such as "*" or "x.dll.*.safetodelete". Only entry names are returned, not full paths.
    std::vector<std::string> Names(const std::string& pattern) {
        std::vector<std::string> names;
        for (const auto& fd : platform::FindFiles(dir_ + pattern))
            names.push_back(fd.name);
        return names;
    }

    testsupport::TempMachine machine_;
    platform::ScopedFakeClock clock_;
    // The trailing backslash lets tests build paths by plain concatenation.
    std::string dir_ = "C:\\work\\";
};

// Zero gives an empty string and sizes below 1024 are shown in bytes. KB drops the fraction, so
// 1048575 / 1024 = 1023.99 shows as "1023 KB". MB has two decimals: 1101004 is just under 1.05 MB
// and shows as "1.05". With whole set, the MB figure is cut, so 5 MB plus 1048575 bytes gives "5
// MB".
TEST(FormatSize, FollowsTheMegabyteRoundingRule) {
    const struct {
        int64_t size;
        bool whole;
        const char* text;
    } cases[] = {
        {0, false, ""},
        {1, false, "1 B"},
        {1023, false, "1023 B"},
        {1024, false, "1 KB"},
        {1048575, false, "1023 KB"},
        {1048576, false, "1.00 MB"},
        {1101004, false, "1.05 MB"},
        {1101004, true, "1 MB"},
        {2097151, false, "2.02 MB"},
        {5 * 1048576 + 1048575, true, "5 MB"},
    };
    // The size is streamed into a failure message so the failing row can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(FormatSize(c.whole, c.size), c.text) << c.size;
}

TEST(TextHelpers, FloatsCutsAndDates) {
    // Either a dot or a comma is accepted as the decimal separator, and surrounding spaces are
    // trimmed. A string that uses both separators, like "1,000.5", is rejected. An empty string
    // falls back to the given default.
    EXPECT_EQ(TryStrToFloatAnySeparator("1.5"), 1.5);
    EXPECT_EQ(TryStrToFloatAnySeparator(" 1,5 "), 1.5);
    EXPECT_EQ(TryStrToFloatAnySeparator("-2"), -2.0);
    EXPECT_FALSE(TryStrToFloatAnySeparator("1,000.5"));
    EXPECT_FALSE(TryStrToFloatAnySeparator("abc"));
    EXPECT_EQ(StrToFloatAnySeparator("", 7), 7);

    // Counts are characters, not bytes: cutting 2 from "Grüße" keeps "Grü" even though the ü takes
    // two UTF-8 bytes. A count longer than the text gives an empty string, and zero or a negative
    // count leaves the text unchanged.
    EXPECT_EQ(CutFirstChars("abcdef", 2), "cdef");
    EXPECT_EQ(CutLastChars("abcdef", 2), "abcd");
    EXPECT_EQ(CutLastChars("Grüße", 2), "Grü");
    EXPECT_EQ(CutFirstChars("ab", 3), "");
    EXPECT_EQ(CutFirstChars("ab", 0), "ab");
    EXPECT_EQ(CutLastChars("ab", -1), "ab");

    // The format has no leading zeros on month, day or hour and uses a 12-hour clock. Hour 0
    // prints as 12 AM, hour 12 as 12 PM and hour 23 as 11 PM.
    EXPECT_EQ(DateTimeToStr(base::EncodeDate(2026, 12, 14) + base::EncodeTime(5, 3, 7, 0)),
              "12/14/2026 5:03:07 AM");
    EXPECT_EQ(DateTimeToStr(base::EncodeDate(2026, 1, 2) + base::EncodeTime(0, 0, 0, 0)),
              "1/2/2026 12:00:00 AM");
    EXPECT_EQ(DateTimeToStr(base::EncodeDate(2026, 1, 2) + base::EncodeTime(12, 30, 0, 0)),
              "1/2/2026 12:30:00 PM");
    EXPECT_EQ(DateTimeToStr(base::EncodeDate(2026, 1, 2) + base::EncodeTime(23, 59, 59, 0)),
              "1/2/2026 11:59:59 PM");
}

TEST_F(FileUtilsTest, SafeDeleteFileClearsReadOnlyAndAcceptsMissingPaths) {
    std::string file = dir_ + "ro.txt";
    ASSERT_TRUE(platform::WriteFileBytes(file, "x"));
    ASSERT_TRUE(platform::SetFileAttributes(file, platform::FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(XFile::SafeDeleteFile(file));
    EXPECT_FALSE(platform::FileExists(file));
    // Removing the read-only attribute and retrying happens at once, so no pause is counted.
    EXPECT_EQ(clock_.clock().TotalSlept(), 0u) << "access denied clears attributes without a pause";
    // A path that does not exist counts as a successful delete.
    EXPECT_TRUE(XFile::SafeDeleteFile(dir_ + "missing.txt"));
}

// A handle that refuses deletion blocks delete and rename alike, as on Windows: the file stays, nothing
// is lost, and the failure is logged.
TEST_F(FileUtilsTest, SafeDeleteFileOfAFileHeldByAnotherProcessFailsCleanly) {
    std::string file = dir_ + "x.dll";
    ASSERT_TRUE(platform::WriteFileBytes(file, "image"));
    {
        // The helper process holds the file once it answers "ready". Waiting for that line keeps
        // the delete from racing the open. The inner block ends the helper before the content is
        // checked.
        Helper holder({"hold", file});
        ASSERT_EQ(holder.Line(), "ready");
        EXPECT_FALSE(XFile::SafeDeleteFile(file));
    }
    EXPECT_EQ(ReadBytes(file), "image");
    // The log text must match exactly, including the trailing period after the path.
    EXPECT_TRUE(Logged("ERROR (): TryRenameFile MESS: Cannot rename PARAMS: " + file + "."));
    // The attempts give up after four pauses totalling 5500 ms of fake time.
    EXPECT_EQ(clock_.clock().TotalSlept(), 1000u + 1000u + 500u + 3000u);
}

// A library loaded by another process cannot be deleted but can be renamed: it is moved aside.
TEST_F(FileUtilsTest, SafeDeleteFileMovesALoadedLibraryAside) {
    std::string file = dir_ + "x.dll";
    ASSERT_TRUE(platform::WriteFileBytes(file, "image"));
    // Unlike the held case, the helper stays alive to the end of the test, so the file is still
    // mapped when the result is checked.
    Helper holder({"map", file});
    ASSERT_EQ(holder.Line(), "ready");
    EXPECT_TRUE(XFile::SafeDeleteFile(file));
    EXPECT_FALSE(platform::FileExists(file));
    std::vector<std::string> moved = Names("x.dll.*.safetodelete");
    ASSERT_EQ(moved.size(), 1u);
    // The renamed file carries the tick at the time of the rename: the fake clock's start of
    // 3600000 plus the single 1000 ms pause before it.
    EXPECT_EQ(moved[0], "x.dll." + std::to_string(3600000 + 1000) + ".safetodelete");
    // The moved-aside copy keeps the original bytes.
    EXPECT_EQ(ReadBytes(dir_ + moved[0]), "image");
}

TEST_F(FileUtilsTest, SafeDeleteFileMovesAFolderThatCannotBeDeletedAside) {
    std::string folder = dir_ + "pkg";
    ASSERT_TRUE(platform::ForceDirectories(folder + "\\sub"));
    ASSERT_TRUE(platform::WriteFileBytes(folder + "\\sub\\x.dll", "image"));
    ASSERT_TRUE(platform::WriteFileBytes(folder + "\\free.txt", "f"));
    {
        Helper holder({"hold", folder + "\\sub\\x.dll"});
        ASSERT_EQ(holder.Line(), "ready");
        // The held file lies deep inside the folder, yet the whole folder is moved aside and the
        // call reports success.
        EXPECT_TRUE(XFile::SafeDeleteFile(folder));
    }
    EXPECT_FALSE(platform::DirectoryExists(folder));
    std::vector<std::string> moved = Names("pkg.*.safetodelete");
    ASSERT_EQ(moved.size(), 1u);
    // The tick of the rename: the fake clock's start plus the two pauses before it.
    EXPECT_EQ(moved[0], "pkg." + std::to_string(3600000 + 2000) + ".safetodelete");
    // The held file survives inside the moved folder with its content unchanged.
    EXPECT_EQ(ReadBytes(dir_ + moved[0] + "\\sub\\x.dll"), "image");
}

TEST_F(FileUtilsTest, SaversReplaceTheTargetOnlyWithCompleteContent) {
    std::string file = dir_ + "list.txt";
    ASSERT_TRUE(TrySaveStringList({"a", "ü"}, file, base::TextEncoding::Utf8Bom));
    // Utf8Bom writes the three BOM bytes, then each line in UTF-8 followed by CRLF.
    EXPECT_EQ(ReadBytes(file), "\xEF\xBB\xBF"
                               "a\r\n\xC3\xBC\r\n");
    std::vector<std::string> lines;
    // Loading strips the BOM and line ends and gives back the original strings.
    ASSERT_TRUE(TryLoadStringList(lines, file));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "ü"}));

    // A read-only target gives way on the second attempt, once the new content is complete; the old one,
    // renamed aside meanwhile, is gone afterwards (checked with the leftovers below).
    ASSERT_TRUE(platform::SetFileAttributes(file, platform::FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(TrySaveStringList({"new"}, file));
    // The default encoding writes no BOM.
    EXPECT_EQ(ReadBytes(file), "new\r\n");
    // One 1000 ms pause is the only delay before the second attempt succeeds.
    EXPECT_EQ(clock_.clock().TotalSlept(), 1000u);

    // A target held by another process keeps its old content; no temporary file is left behind.
    {
        Helper holder({"hold", file});
        ASSERT_EQ(holder.Line(), "ready");
        // Both savers fail while the target is held.
        EXPECT_FALSE(TrySaveStringList({"lost"}, file));
        EXPECT_FALSE(TrySaveMemoryStream("lost", file));
    }
    EXPECT_EQ(ReadBytes(file), "new\r\n");
    // Only list.txt remains. No temporary file is left from the failed saves, and the old content
    // renamed aside during the read-only save is gone too.
    EXPECT_EQ(Names("*"), std::vector<std::string>{"list.txt"});
}

TEST_F(FileUtilsTest, StreamAndIniHelpers) {
    // An empty path fails at once and is logged rather than retried.
    EXPECT_FALSE(TrySaveMemoryStream("x", ""));
    EXPECT_TRUE(Logged("ERROR (): TrySaveMemoryStream MESS: Empty path"));
    // The length-3 constructor keeps the embedded zero bytes; a plain literal would stop at the
    // first \0.
    ASSERT_TRUE(TrySaveMemoryStream(std::string("\0\1\2", 3), dir_ + "blob.bin"));
    std::string data;
    ASSERT_TRUE(TryLoadMemoryStream(data, dir_ + "blob.bin"));
    EXPECT_EQ(data, std::string("\0\1\2", 3));
    // A missing file fails and logs its full path.
    EXPECT_FALSE(TryLoadMemoryStream(data, dir_ + "none.bin"));
    EXPECT_TRUE(Logged("ERROR (): TryLoadMemoryStream MESS: File not found PARAMS: " + dir_ + "none.bin"));

    std::unique_ptr<base::IniFile> ini;
    ASSERT_TRUE(TryOpenIniFile(ini, dir_ + "new.ini"));
    ASSERT_TRUE(ini);
    // The new file does not exist yet; the content only reaches disk through TryUpdateIniFile.
    ini->WriteString("Main", "Key", "Wert ü");
    ASSERT_TRUE(TryUpdateIniFile(*ini));
    std::unique_ptr<base::IniFile> again;
    ASSERT_TRUE(TryOpenIniFile(again, dir_ + "new.ini"));
    // Section and key lookups ignore case.
    EXPECT_EQ(again->ReadString("main", "key", ""), "Wert ü");

    // ANSI bytes read through the automatic decoding.
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "ansi.ini", "[S]\r\nK=Gr\xFC\xDF\x65\r\n"));
    ASSERT_TRUE(TryOpenIniFile(again, dir_ + "ansi.ini"));
    EXPECT_EQ(again->ReadString("S", "K", ""), "Grüße");
    // Successful calls never pause.
    EXPECT_EQ(clock_.clock().TotalSlept(), 0u);
}

TEST_F(FileUtilsTest, RetriesPauseAsPrescribedBeforeGivingUp) {
    std::string file = dir_ + "locked.ini";
    ASSERT_TRUE(platform::WriteFileBytes(file, "[a]\r\n"));
    Helper holder({"hold", file});
    ASSERT_EQ(holder.Line(), "ready");

    std::unique_ptr<base::IniFile> ini(new base::IniFile);
    // The unique_ptr held an object before the call; on failure it is reset to null, after 3000 ms
    // of pauses in total.
    EXPECT_FALSE(TryOpenIniFile(ini, file));
    EXPECT_FALSE(ini);
    EXPECT_EQ(clock_.clock().TotalSlept(), 3000u);

    std::vector<std::string> lines;
    EXPECT_FALSE(TryLoadStringList(lines, file));
    // Loading a string list adds one 1000 ms pause before it gives up.
    EXPECT_EQ(clock_.clock().TotalSlept(), 3000u + 1000u);

    EXPECT_FALSE(TryRenameFile(file, dir_ + "renamed.ini"));
    // A rename adds 3500 ms of pauses. The log names the target path and last error 32, the
    // Windows sharing-violation code.
    EXPECT_EQ(clock_.clock().TotalSlept(), 4000u + 3500u);
    EXPECT_TRUE(Logged("TryRenameFile MESS: Cannot rename PARAMS: " + dir_ + "renamed.ini LAST_ERR (32, "));

    // A missing file gives an empty hash plus a log line instead of an exception.
    EXPECT_EQ(TryGetMd5Hash(dir_ + "nothing"), "");
    EXPECT_TRUE(Logged("TryGetMd5Hash MESS: Not found 1"));
}

// The private-profile object reads the file as the profile API does and writes single lines into it.
TEST_F(FileUtilsTest, PrivateProfileIniFollowsTheProfileRules) {
    const std::string file = dir_ + "driver.inf";
    ASSERT_TRUE(platform::WriteFileBytes(file, "; header comment\r\n"
                                               "[Version]\r\n"
                                               "Signature=\"$Windows NT$\"\r\n"
                                               "Class = Net ; not a comment here\r\n"
                                               "Provider='Intel'\r\n"
                                               "Odd=\"only one\r\n"
                                               "Desc=Caf\xE9\r\n"
                                               "Count=0x1F\r\n"
                                               "Bare line\r\n"
                                               "\r\n"
                                               "[Strings]\r\n"
                                               "a=1\r\n"
                                               "A=2\r\n"
                                               "[version]\r\n"
                                               "Extra=x\r\n"));
    std::unique_ptr<TIniFile> ini;
    // TIniFile reads the file itself on each call rather than through the in-memory IniFile that
    // the base::IniFile overload loads.
    ASSERT_TRUE(TryOpenIniFile(ini, file));
    ASSERT_TRUE(ini);
    struct Case {
        const char *section, *key, *expected;
    } reads[] = {
        {"version", "SIGNATURE", "$Windows NT$"},
        {"Version", "Class", "Net ; not a comment here"},
        {"Version", "Provider", "Intel"},
        {"Version", "Odd", "\"only one"},
        {"Version", "Desc", "Café"}, // no mark: ANSI
        {"Version", "Bare line", ""},
        {"Version", "Extra", "<def>"}, // a repeated header does not continue the section
        {"Nowhere", "a", "<def>"},
    };
    // The rows show the profile rules. Section and key names ignore case, and spaces around = are
    // trimmed. One pair of matching quotes around the whole value is removed, single or double. An
    // unmatched quote is kept, and a semicolon after the value is part of it. A line without = is
    // a key with an empty value. Text without a BOM is read as ANSI, so \xE9 becomes é. A second
    // [version] header is not searched.
    for (const Case& c : reads)
        EXPECT_EQ(ini->ReadString(c.section, c.key, "<def>"), c.expected) << c.section << "/" << c.key;
    // "0x1F" is read as hex, giving 31; non-numeric "Net ; ..." gives the default.
    EXPECT_EQ(ini->ReadInteger("Version", "Count", -1), 31);
    EXPECT_EQ(ini->ReadInteger("Strings", "a", -1), 1);
    EXPECT_EQ(ini->ReadInteger("Version", "Class", -1), -1);
    EXPECT_TRUE(ini->ReadBool("Strings", "a", false));
    // Section names are listed once, in the spelling of their first header.
    EXPECT_EQ(ini->ReadSections(), (std::vector<std::string>{"Version", "Strings"}));
    EXPECT_EQ(ini->ReadSection("VERSION"), (std::vector<std::string>{"Signature", "Class", "Provider", "Odd",
                                                                     "Desc", "Count", "Bare line"}));
    // Keys that differ only in case keep their own names, but both take the value of the first
    // line.
    EXPECT_EQ(ini->ReadSectionValues("strings"), (std::vector<std::string>{"a=1", "A=1"}))
        << "first line wins";
    // The in-memory reader continues the repeated section instead.
    std::unique_ptr<base::IniFile> memory;
    ASSERT_TRUE(TryOpenIniFile(memory, file));
    EXPECT_EQ(memory->ReadString("Version", "Extra", "<def>"), "x");

    // Writes change one line each and keep everything else, encoding included.
    ASSERT_TRUE(ini->WriteString("VERSION", "class", "Display"));
    // A new key goes after the section's last line, before the blank line, and is written in ANSI,
    // so Ä becomes \xC4.
    ASSERT_TRUE(ini->WriteString("Version", "New", "Ä"));
    // A missing section is appended at the end, after a blank line.
    ASSERT_TRUE(ini->WriteInteger("Added", "n", 5));
    ASSERT_TRUE(ini->DeleteKey("Version", "Odd"));
    // Erasing removes the header and all of its keys but keeps the blank line that preceded it.
    // The repeated [version] section is left untouched.
    ASSERT_TRUE(ini->EraseSection("Strings"));
    // Deleting a key that does not exist still reports success.
    ASSERT_TRUE(ini->DeleteKey("Version", "missing"));
    EXPECT_EQ(ReadBytes(file), "; header comment\r\n"
                               "[Version]\r\n"
                               "Signature=\"$Windows NT$\"\r\n"
                               "Class=Display\r\n"
                               "Provider='Intel'\r\n"
                               "Desc=Caf\xE9\r\n"
                               "Count=0x1F\r\n"
                               "Bare line\r\n"
                               "New=\xC4\r\n"
                               "\r\n"
                               "[version]\r\n"
                               "Extra=x\r\n"
                               "\r\n"
                               "[Added]\r\n"
                               "n=5\r\n");

    // Nothing is kept in memory: another object, or any other writer, is seen at once.
    TIniFile other(file);
    ASSERT_TRUE(other.WriteBool("Added", "flag", true));
    EXPECT_TRUE(ini->ReadBool("Added", "flag", false));
    ASSERT_TRUE(platform::WriteFileBytes(file, "[Added]\r\nn=6\r\n"));
    // The plain overwrite outside TIniFile is seen on the next read.
    EXPECT_EQ(ini->ReadInteger("Added", "n", 0), 6);

    // A UTF-16 file stays UTF-16; a new file is ANSI; a missing folder is not created.
    const std::string wide = dir_ + "wide.ini";
    ASSERT_TRUE(platform::WriteFileBytes(
        wide, base::EncodeText("[S]\r\nk=\xE2\x82\xAC\r\n", base::TextEncoding::Utf16Le)));
    TIniFile w(wide);
    EXPECT_EQ(w.ReadString("S", "k", ""), "\xE2\x82\xAC");
    ASSERT_TRUE(w.WriteString("S", "j", "\xC3\xA9"));
    // The write keeps the file in UTF-16LE.
    EXPECT_EQ(ReadBytes(wide),
              base::EncodeText("[S]\r\nk=\xE2\x82\xAC\r\nj=\xC3\xA9\r\n", base::TextEncoding::Utf16Le));
    TIniFile fresh(dir_ + "fresh.ini");
    EXPECT_FALSE(fresh.SectionExists("S"));
    ASSERT_TRUE(fresh.WriteString("S", "k", "\xC3\xA9"));
    // A new file is written in ANSI, so é becomes the single byte \xE9.
    EXPECT_EQ(ReadBytes(dir_ + "fresh.ini"), "[S]\r\nk=\xE9\r\n");
    TIniFile lost(dir_ + "no\\such\\folder.ini");
    // The write fails because the folder is missing, and the folder is not created.
    EXPECT_FALSE(lost.WriteString("S", "k", "v"));
    EXPECT_FALSE(platform::DirectoryExists(dir_ + "no"));
    // None of the profile reads or writes paused.
    EXPECT_EQ(clock_.clock().TotalSlept(), 0u);
}

TEST_F(FileUtilsTest, PrivateProfileOpenRetriesWhileTheFileCannotBeRead) {
    std::string file = dir_ + "held.ini";
    ASSERT_TRUE(platform::WriteFileBytes(file, "[a]\r\nk=v\r\n"));
    std::unique_ptr<TIniFile> ini;
    {
        Helper holder({"hold", file});
        ASSERT_EQ(holder.Line(), "ready");
        // A stale object is placed in the pointer to show that a failed open resets it.
        ini = std::make_unique<TIniFile>("stale");
        EXPECT_FALSE(TryOpenIniFile(ini, file));
        EXPECT_FALSE(ini);
        EXPECT_EQ(clock_.clock().TotalSlept(), 3000u);
    }
    // A missing file opens fine as an empty profile.
    ASSERT_TRUE(TryOpenIniFile(ini, dir_ + "missing.ini"));
    EXPECT_FALSE(ini->SectionExists("a"));
    // A folder path is retried like an unreadable file and adds another 3000 ms, for 6000 ms in
    // total.
    EXPECT_FALSE(TryOpenIniFile(ini, dir_));
    EXPECT_EQ(clock_.clock().TotalSlept(), 6000u);
}

TEST_F(FileUtilsTest, HashesMatchTheStandardDigests) {
    EXPECT_EQ(GetMd5OfText("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The text is converted to ANSI before hashing, so ü is hashed as the single byte \xFC.
    EXPECT_EQ(GetMd5OfText("ü"), base::Md5Hex("\xFC")) << "MD5 of the ANSI bytes";
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "abc", "abc"));
    // GetFileHash returns SHA-1 in upper-case hex, while the MD5 helpers return lower case.
    EXPECT_EQ(GetFileHash(dir_ + "abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(TryGetMd5Hash(dir_ + "abc"), "900150983cd24fb0d6963f7d28e17f72");

    // Longer than one read block, with a tail shorter than a block.
    std::string big;
    // The char cast wraps the value, giving a varied byte pattern of 100000 bytes.
    for (int i = 0; i < 100000; ++i)
        big += static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "big", big));
    EXPECT_EQ(GetFileHash(dir_ + "big"), base::Sha1Hex(big, true));
    EXPECT_EQ(GetMd5OfFile(dir_ + "big"), base::Md5Hex(big));
    // A missing file gives an empty string from both hashes.
    EXPECT_EQ(GetFileHash(dir_ + "missing"), "");
    EXPECT_EQ(GetMd5OfFile(dir_ + "missing"), "");
}

TEST_F(FileUtilsTest, DeleteFolderRemovesTreesButNeverFollowsLinks) {
    ASSERT_TRUE(platform::ForceDirectories(dir_ + "tree\\a\\b"));
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "tree\\a\\b\\f.txt", "f"));
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "tree\\ro.txt", "r"));
    ASSERT_TRUE(platform::SetFileAttributes(dir_ + "tree\\ro.txt", platform::FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(platform::ForceDirectories(dir_ + "outside"));
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "outside\\keep.txt", "k"));
    // The link inside the tree points to a folder outside it.
    ASSERT_TRUE(platform::CreateSymbolicLink(dir_ + "tree\\link", dir_ + "outside", true));

    // A trailing separator is accepted, and the read-only file does not stop the delete.
    EXPECT_TRUE(DeleteFolder(dir_ + "tree\\"));
    EXPECT_FALSE(platform::DirectoryExists(dir_ + "tree"));
    // The link itself is removed while its target's content is kept.
    EXPECT_EQ(ReadBytes(dir_ + "outside\\keep.txt"), "k");
    // A folder that is already missing counts as failure for DeleteFolder but as success for
    // DeleteFolderRetry.
    EXPECT_FALSE(DeleteFolder(dir_ + "tree"));
    EXPECT_TRUE(DeleteFolderRetry(dir_ + "tree"));
}

TEST_F(FileUtilsTest, SmallHelpers) {
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "five", "12345"));
    EXPECT_EQ(GetFileSize64(dir_ + "five"), 5);
    // A missing file gives size 0 and date 0.0, not an error.
    EXPECT_EQ(GetFileSize64(dir_ + "none"), 0);
    EXPECT_GT(GetFileDateTime(dir_ + "five"), 40000.0);
    EXPECT_EQ(GetFileDateTime(dir_ + "none"), 0.0);
    EXPECT_GT(GetDiskFreeSpace("C:\\"), 0u);
    EXPECT_EQ(GetUILanguageText(), "English");
    EXPECT_EQ(GetSystemFullName(), "NT AUTHORITY\\SYSTEM");
    EXPECT_EQ(XSystem::UserName(), "User");
    EXPECT_EQ(XFile::GetSystem32Path(), platform::GetSystemDirectory());
    std::string device;
    ASSERT_TRUE(platform::QueryDosDevice("C:", device));
    // A raw device path is mapped back to its drive letter; a path that already starts with a
    // drive letter is returned unchanged.
    EXPECT_EQ(XFile::ExpandRawPath(device + "\\Windows\\x.exe"), "C:\\Windows\\x.exe");
    EXPECT_EQ(XFile::ExpandRawPath("D:\\y"), "D:\\y");
    // The boot time is now minus the fake clock's 3600000 ms tick, converted to days by dividing
    // by 86400000.
    EXPECT_NEAR(GetBootTime(), platform::Now() - 3600000 / 86400000.0, 1e-6);
}

} // namespace
