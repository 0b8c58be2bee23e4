// Archives: round trips through ZIP and 7z, refused entries (zip-slip), verification, the 7zz fallback.
#include "core/Archive.h"
#include "core/Logger.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/sim/Host.h"
#include "tests/core/CoreTestHelper.h"
#include "tests/support/LogSearch.h"
#include "tests/support/TempMachine.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

using coretest::ReadBytes;

struct Entry {
    Entry(std::string n, std::string d, unsigned t = AE_IFREG, std::string l = {})
        : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
    std::string name;
    std::string data;
    unsigned type;
    std::string link; // symlink target
};

// An archive written by the test itself, entries exactly as given (nothing normalised).
std::string MakeArchive(const std::vector<Entry>& entries, bool zip) {
    struct archive* a = archive_write_new();
    zip ? archive_write_set_format_zip(a) : archive_write_set_format_7zip(a);
    std::vector<char> buffer(1 << 20);
    size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const Entry& e : entries) {
        struct archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.name.c_str());
        archive_entry_set_filetype(ae, e.type);
        if (e.type == AE_IFLNK)
            archive_entry_set_symlink(ae, e.link.c_str());
        archive_entry_set_size(ae, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
        archive_entry_set_perm(ae, 0644);
        archive_write_header(a, ae);
        if (e.type == AE_IFREG)
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::ForceDirectories(dir_ + "src\\sub"));
        ASSERT_TRUE(platform::WriteFileBytes(dir_ + "src\\a.txt", "alpha"));
        ASSERT_TRUE(platform::WriteFileBytes(dir_ + "src\\sub\\b.bin", std::string(300000, 'b')));
        StartLogger("C:\\logs");
    }
    void TearDown() override { XLog::SaveAllLogs(true); }
    static bool Logged(const std::string& text) { return testsupport::Logged(text); }
    std::vector<std::string> List(const std::string& archive) {
        std::vector<std::string> items;
        EXPECT_TRUE(ListArchive(archive, items));
        std::sort(items.begin(), items.end());
        return items;
    }

    testsupport::TempMachine machine_;
    platform::ScopedFakeClock clock_;
    std::string dir_ = "C:\\arc\\";
};

TEST_F(ArchiveTest, ZipAndSevenZipRoundTrip) {
    for (bool asZip : {true, false}) {
        SCOPED_TRACE(asZip ? "zip" : "7z");
        std::string target = dir_ + (asZip ? "pack.ZIP" : "pack.7z");
        ASSERT_TRUE(ZipDirectory(dir_ + "src", target, asZip));
        EXPECT_EQ(List(target), (std::vector<std::string>{"src\\a.txt", "src\\sub\\b.bin"}));

        std::string out = dir_ + (asZip ? "outzip" : "out7z");
        ASSERT_TRUE(UnZipFile(target, out));
        EXPECT_EQ(ReadBytes(out + "\\src\\a.txt"), "alpha");
        EXPECT_EQ(ReadBytes(out + "\\src\\sub\\b.bin"), std::string(300000, 'b'));
        EXPECT_TRUE(VerifyArchive(target, out));

        // A file the archive does not hold.
        ASSERT_TRUE(platform::WriteFileBytes(out + "\\src\\extra.txt", "x"));
        EXPECT_FALSE(VerifyArchive(target, out));
        EXPECT_TRUE(Logged("ERROR (): VerifyArchive MESS: Not found: src\\extra.txt PARAMS: " + target));
    }
}

TEST_F(ArchiveTest, ZipFileStoresBareNamesOfTheFilesThatExist) {
    std::string target = dir_ + "files.zip";
    ASSERT_TRUE(platform::WriteFileBytes(target, "old"));
    ASSERT_TRUE(ZipFile({dir_ + "src\\a.txt", dir_ + "src\\sub\\b.bin", dir_ + "missing.txt"}, target, true));
    EXPECT_EQ(List(target), (std::vector<std::string>{"a.txt", "b.bin"}));
    EXPECT_FALSE(ZipFile({dir_ + "missing.txt"}, dir_ + "none.zip", true));
    EXPECT_FALSE(platform::FileExists(dir_ + "none.zip"));
    EXPECT_TRUE(TryZipFile(dir_ + "src\\a.txt", dir_ + "one.7z", false));
    EXPECT_EQ(List(dir_ + "one.7z"), std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(ZipDirectory(dir_ + "nodir", dir_ + "x.zip", true));
    EXPECT_TRUE(TryZipDirectory(dir_ + "src\\", dir_ + "d.zip", true));
}

TEST_F(ArchiveTest, OtherExtensionsAreRefusedAtOnce) {
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "package.cab", MakeArchive({{"a.txt", "a"}}, true)));
    EXPECT_FALSE(UnZipFile(dir_ + "package.cab", dir_ + "cab"));
    EXPECT_EQ(clock_.clock().TotalSlept(), 0u);
    EXPECT_FALSE(platform::DirectoryExists(dir_ + "cab\\a.txt"));
}

// Every entry that could land outside the folder makes the whole extraction fail; even the harmless
// entry before it is not written.
TEST_F(ArchiveTest, UnsafeEntriesFailTheWholeExtraction) {
    const std::vector<Entry> bad[] = {
        {{"good.txt", "g"}, {"../evil.txt", "e"}},   {{"good.txt", "g"}, {"sub/../../evil.txt", "e"}},
        {{"good.txt", "g"}, {"/tmp/evil.txt", "e"}}, {{"good.txt", "g"}, {"C:/evil.txt", "e"}},
        {{"good.txt", "g"}, {"..\\evil.txt", "e"}},  {{"good.txt", "g"}, {"link", "", AE_IFLNK, "../.."}},
    };
    int n = 0;
    for (const auto& entries : bad) {
        for (bool zip : {true, false}) {
            SCOPED_TRACE(entries[1].name + (zip ? " zip" : " 7z"));
            std::string base = dir_ + "case" + std::to_string(++n) + "\\";
            ASSERT_TRUE(platform::ForceDirectories(base));
            std::string archive = base + (zip ? "slip.zip" : "slip.7z");
            ASSERT_TRUE(platform::WriteFileBytes(archive, MakeArchive(entries, zip)));
            EXPECT_FALSE(UnZipFile(archive, base + "out"));
            EXPECT_FALSE(platform::FileExists(base + "evil.txt"));
            EXPECT_FALSE(platform::FileExists(dir_ + "evil.txt"));
            EXPECT_FALSE(platform::FileExists("C:\\evil.txt"));
            EXPECT_FALSE(platform::FileExists(base + "out\\good.txt"));
            EXPECT_TRUE(platform::FindFiles(base + "out\\*").empty());
            EXPECT_FALSE(VerifyArchive(archive, base + "out"));
        }
    }
    EXPECT_TRUE(Logged(": UnZipFile PARAMS: Extraction failed: Unsafe path refused: ../evil.txt"));
    EXPECT_TRUE(
        Logged("ERROR (): UnZipFile MESS: Common error: Link or special entry refused: link, Files: "));
}

TEST_F(ArchiveTest, VerifyFailsForArchivesThatCannotBeReadOrAreEmpty) {
    ASSERT_TRUE(platform::ForceDirectories(dir_ + "x"));
    EXPECT_FALSE(VerifyArchive(dir_ + "missing.7z", dir_ + "x"));
    EXPECT_EQ(clock_.clock().TotalSlept(), 2000u) << "one more try after 2 s";
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "garbage.zip", "this is no archive"));
    EXPECT_FALSE(VerifyArchive(dir_ + "garbage.zip", dir_ + "x"));
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "empty.7z", MakeArchive({}, false)));
    EXPECT_FALSE(VerifyArchive(dir_ + "empty.7z", dir_ + "x"));
    EXPECT_TRUE(Logged("ERROR (): VerifyArchive MESS: NumberOfItems = 0 PARAMS: " + dir_ + "empty.7z"));
}

TEST_F(ArchiveTest, FailedExtractionRetriesOnceAfterDeletingTheFolder) {
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "broken.zip", "PK\x03\x04 broken"));
    ASSERT_TRUE(platform::ForceDirectories(dir_ + "out"));
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "out\\stale.txt", "s"));
    EXPECT_FALSE(UnZipFile(dir_ + "broken.zip", dir_ + "out"));
    EXPECT_EQ(clock_.clock().TotalSlept(), 2000u + 1000u);
    EXPECT_FALSE(platform::FileExists(dir_ + "out\\stale.txt"));
    EXPECT_TRUE(Logged("ERROR (): UnZipFile MESS: Common error: "));
}

TEST_F(ArchiveTest, ProgressIsReportedAndCancelStops) {
    ASSERT_TRUE(ZipDirectory(dir_ + "src", dir_ + "p.zip", true));
    uint64_t last = 0, total = 0;
    ASSERT_TRUE(UnZipFile(dir_ + "p.zip", dir_ + "p", [&](uint64_t done, uint64_t all, bool&) {
        EXPECT_GE(done, last);
        last = done;
        total = all;
    }));
    EXPECT_GT(total, 0u);
    EXPECT_EQ(last, total);
    EXPECT_FALSE(
        UnZipFile(dir_ + "p.zip", dir_ + "c", [](uint64_t, uint64_t, bool& cancel) { cancel = true; }));
    EXPECT_EQ(clock_.clock().TotalSlept(), 1000u + 1000u) << "a cancel is not retried";
}

// A folder packed as 7z carries a dictionary of 2^21 bytes, which 7zz prints as "LZMA2:21". 7-Zip shrinks
// the dictionary to the size of the data, so the folder holds more than 2 MiB.
TEST_F(ArchiveTest, SevenZipOfAFolderUsesATwoMegabyteDictionary) {
    if (std::system("command -v 7zz >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "7zz is not installed";
    std::string big(3 << 20, ' ');
    uint32_t x = 12345;
    for (char& c : big) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "src\\sub\\big.txt", big));
    // A link inside the folder is left out, as the libarchive writer does.
    ASSERT_EQ(::symlink("/etc/hostname", (platform::ToHostPath(dir_ + "src") + "/link").c_str()), 0);
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "big.7z", "old"));

    ASSERT_TRUE(ZipDirectory(dir_ + "src", dir_ + "big.7z", false));
    std::string listing;
    FILE* p = popen(("7zz l -slt '" + platform::ToHostPath(dir_ + "big.7z") + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        listing.append(chunk, n);
    ASSERT_EQ(pclose(p), 0);
    EXPECT_NE(listing.find("Method = LZMA2:21"), std::string::npos) << listing;
    EXPECT_EQ(List(dir_ + "big.7z"),
              (std::vector<std::string>{"src\\a.txt", "src\\sub\\b.bin", "src\\sub\\big.txt"}));
    EXPECT_EQ(platform::FindFiles(dir_ + "big.7z?*").size(), 0u) << "no list or partial file left behind";

    ASSERT_TRUE(UnZipFile(dir_ + "big.7z", dir_ + "big"));
    EXPECT_EQ(ReadBytes(dir_ + "big\\src\\sub\\big.txt"), big);
    EXPECT_TRUE(VerifyArchive(dir_ + "big.7z", dir_ + "big"));
}

// A 7z method libarchive cannot read (Deflate64) is extracted by 7zz when it is installed.
TEST_F(ArchiveTest, SevenZipMethodsUnknownToLibarchiveFallBackTo7zz) {
    if (std::system("command -v 7zz >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "7zz is not installed";
    std::string src = platform::ToHostPath(dir_ + "src");
    std::string archive = platform::ToHostPath(dir_) + "/d64.7z";
    std::string cmd =
        "cd '" + src + "' && 7zz a -t7z -m0=Deflate64 '" + archive + "' a.txt sub >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(UnZipFile(dir_ + "d64.7z", dir_ + "d64"));
    EXPECT_EQ(ReadBytes(dir_ + "d64\\a.txt"), "alpha");
    EXPECT_EQ(ReadBytes(dir_ + "d64\\sub\\b.bin"), std::string(300000, 'b'));
    EXPECT_TRUE(VerifyArchive(dir_ + "d64.7z", dir_ + "d64"));
    EXPECT_TRUE(Logged("UnZipFile PARAMS: Using 7zz: "));
}

} // namespace

// The cap on what an archive may expand to: a larger one is refused before anything is written.
TEST_F(ArchiveTest, UncompressedSizeIsCapped) {
    for (bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip" : "7z");
        const std::string archive = dir_ + (zip ? "big.zip" : "big.7z");
        ASSERT_TRUE(platform::WriteFileBytes(
            archive,
            MakeArchive({{"a.db", std::string(600000, 'a')}, {"b.db", std::string(600000, 'b')}}, zip)));
        std::vector<std::string> items;
        std::string why;
        uint64_t declared = 0;
        ASSERT_TRUE(ListArchive(archive, items, &why, &declared));
        EXPECT_EQ(declared, 1200000u);
        const std::string out = dir_ + (zip ? "zout" : "sout");
        EXPECT_FALSE(UnZipFile(archive, out, {}, false, 1000000));
        EXPECT_FALSE(platform::FileExists(out + "\\a.db"));
        EXPECT_FALSE(platform::FileExists(out + "\\b.db"));
        EXPECT_TRUE(UnZipFile(archive, out, {}, false, 1200000));
        EXPECT_TRUE(platform::FileExists(out + "\\b.db"));
    }
    EXPECT_TRUE(Logged("Uncompressed size over the limit"));

    // The refusal names its reason to the caller.
    std::vector<std::string> items;
    std::string why;
    ASSERT_TRUE(platform::WriteFileBytes(dir_ + "slip.7z", MakeArchive({{"../evil.txt", "e"}}, false)));
    EXPECT_FALSE(ListArchive(dir_ + "slip.7z", items, &why));
    EXPECT_NE(why.find("Unsafe path refused"), std::string::npos) << why;
}
