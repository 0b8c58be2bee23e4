// The driver cache cleaner: its walk of the vendor folders, what it deletes and the running total.

#include "core/CacheCleaner.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace platform;

class CacheCleaner : public ::testing::Test {
protected:
    void Write(const std::string& path, size_t size) {
        ASSERT_TRUE(ForceDirectories(ExtractFilePath(path)));
        ASSERT_TRUE(WriteFileBytes(path, std::string(size, 'x'))) << path;
    }
    std::vector<std::string> Paths(const std::vector<TCacheFile>& files) {
        std::vector<std::string> out;
        for (const auto& f : files)
            out.push_back(f.path);
        std::sort(out.begin(), out.end());
        return out;
    }
    void SetStored(const std::string& text) {
        ASSERT_TRUE(RegWriteString(HKey::CurrentUser, kSettingsKey, "CacheCleanedSize", text));
    }
    testsupport::TempMachine machine{"minimal"};
    ScopedFakeClock clock; // the 10 ms pauses between deletes cost nothing
};

// A tree as a hostile or careless installer leaves it: a junction out of C:\Intel into the user's
// documents, a link to a single file, the chipset log the reports read, and a file in use.
TEST_F(CacheCleaner, StaysInsideItsRootsAndCountsOnlyWhatWasDeleted) {
    Write("C:\\Intel\\Drivers\\setup.exe", 1000);
    Write("C:\\Intel\\Logs\\IntelChipset.log", 50);
    Write("C:\\Intel\\Logs\\other.log", 20);
    Write("C:\\NVIDIA\\DisplayDriver\\data.bin", 300);
    Write("C:\\HP\\in-use.dll", 7);
    Write("C:\\Users\\Precious\\thesis.doc", 4000);
    ASSERT_TRUE(CreateSymbolicLink("C:\\Intel\\Outside", "C:\\Users\\Precious", true));
    ASSERT_TRUE(CreateSymbolicLink("C:\\AMD", "C:\\Users\\Precious", true)) << "a whole root that is a link";
    ASSERT_TRUE(CreateSymbolicLink("C:\\HP\\thesis-link.doc", "C:\\Users\\Precious\\thesis.doc", false));

    TDriverCacheCleaner cleaner;
    cleaner.Scan();
    EXPECT_EQ(
        Paths(cleaner.Files()),
        (std::vector<std::string>{"C:\\HP\\in-use.dll", "C:\\Intel\\Drivers\\setup.exe",
                                  "C:\\Intel\\Logs\\other.log", "C:\\NVIDIA\\DisplayDriver\\data.bin"}));
    EXPECT_EQ(cleaner.TotalSize(), 1327u);

    File held;
    ASSERT_TRUE(MapImageFile("C:\\HP\\in-use.dll", held)) << "a loaded library cannot be deleted";
    SetStored("100");
    TCacheCleanResult r = TDriverCacheCleaner::Clean(cleaner.Files());
    EXPECT_EQ(r.cleanedSize, 1320u) << "the file in use was not deleted, so it does not count";
    EXPECT_EQ(r.deleted.size(), 3u);
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0].path, "C:\\HP\\in-use.dll");
    EXPECT_EQ(r.totalCleaned, 1420u);
    EXPECT_EQ(TDriverCacheCleaner::StoredCleanedSize(), 1420u);

    EXPECT_TRUE(FileExists("C:\\HP\\in-use.dll"));
    EXPECT_TRUE(FileExists("C:\\Intel\\Logs\\IntelChipset.log"));
    EXPECT_EQ(GetFileSize("C:\\Users\\Precious\\thesis.doc"), 4000);
    EXPECT_TRUE(IsSymbolicLink("C:\\HP\\thesis-link.doc"));
    EXPECT_FALSE(FileExists("C:\\Intel\\Drivers\\setup.exe"));
    // Nothing was renamed aside in place of a delete.
    EXPECT_EQ(FindFiles("C:\\HP\\*.safetodelete").size(), 0u);
}

// Between the scan and "Fix Now" a folder of the list is swapped for a junction to elsewhere.
TEST_F(CacheCleaner, RefusesPathsThatALinkNowLeadsOutOf) {
    Write("C:\\NVIDIA\\Pkg\\driver.sys", 10);
    TDriverCacheCleaner cleaner;
    cleaner.Scan();
    ASSERT_EQ(cleaner.Files().size(), 1u);

    Write("C:\\Windows\\System32\\drivers\\driver.sys", 10);
    ASSERT_TRUE(DeleteFile("C:\\NVIDIA\\Pkg\\driver.sys"));
    ASSERT_TRUE(RemoveDirectory("C:\\NVIDIA\\Pkg"));
    ASSERT_TRUE(CreateSymbolicLink("C:\\NVIDIA\\Pkg", "C:\\Windows\\System32\\drivers", true));

    TCacheCleanResult r = TDriverCacheCleaner::Clean(cleaner.Files());
    EXPECT_EQ(r.cleanedSize, 0u);
    EXPECT_EQ(r.failed.size(), 1u);
    EXPECT_TRUE(FileExists("C:\\Windows\\System32\\drivers\\driver.sys"));

    struct Case {
        const char* path;
        bool inside;
    };
    const Case cases[] = {
        {"C:\\Intel\\a.txt", true},
        {"c:\\intel\\Sub\\a.txt", true},
        {"C:\\Intel\\..\\Windows\\a", false},
        {"C:\\Intelligent\\a.txt", false},
        {"C:\\Intel\\", false},
        {"D:\\Intel\\a.txt", false},
        {"C:\\NVIDIA\\Pkg\\x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TDriverCacheCleaner::IsInsideRoots(c.path), c.inside) << c.path;
}

TEST_F(CacheCleaner, StoredTotalToleratesJunkAndEmptyRootsFindNothing) {
    TDriverCacheCleaner cleaner;
    cleaner.Scan();
    EXPECT_TRUE(cleaner.Files().empty());
    EXPECT_EQ(cleaner.TotalSize(), 0u);

    const std::pair<const char*, uint64_t> stored[] = {{"12345", 12345}, {"", 0},      {"abc", 0},
                                                       {"12abc", 0},     {" 77 ", 77}, {"-5", 0}};
    for (const auto& [text, value] : stored) {
        SetStored(text);
        EXPECT_EQ(TDriverCacheCleaner::StoredCleanedSize(), value) << text;
    }
    SetStored("not a number");
    Write("C:\\AMD\\x.bin", 64);
    cleaner.Scan();
    TCacheCleanResult r = TDriverCacheCleaner::Clean(cleaner.Files());
    EXPECT_EQ(r.totalCleaned, 64u);
    EXPECT_EQ(RegReadString(HKey::CurrentUser, kSettingsKey, "CacheCleanedSize"), "64");
}

} // namespace
