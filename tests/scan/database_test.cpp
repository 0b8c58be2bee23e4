// The driver database: the quick usability check, key lookups, per-ID keys, the build date and the
// device keys.
#include "tests/scan/MatchingFixture.h"

#include "base/Hash.h"
#include "platform/sim/Host.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using matchtest::DbRow;
using matchtest::LogHas;
using matchtest::WriteDatabase;

class DriverDatabaseTest : public matchtest::MatchingTest {};

// The program runs as a 32-bit process on the 64-bit profile, as it does on Windows.
struct As32BitProgram {
    // Forces a 32-bit process, like the program on 64-bit Windows. The destructor passes 0 to undo
    // the override, and both ends pass `nullptr` for the OS version source, so every test starts
    // and ends with the same setting.
    As32BitProgram() {
        platform::SetCurrentProcessBitnessForTesting(32);
        SetOsVersionSourceForTesting(nullptr);
    }
    ~As32BitProgram() {
        platform::SetCurrentProcessBitnessForTesting(0);
        SetOsVersionSourceForTesting(nullptr);
    }
};

// The limit is 20000 rows: 19999 is refused and its count logged, 20000 is accepted. The OS key
// must equal `GetOSKey` exactly, so "10_32" is refused and so is "104_64", which shares the
// leading "10".
TEST_F(DriverDatabaseTest, QuickCheckNeedsTwentyThousandRowsForThisSystem) {
    As32BitProgram program;
    ASSERT_TRUE(IsWow64()) << "the profile is 64-bit Windows 10";
    ASSERT_EQ(GetOSKey(false), "10_64");
    struct Case {
        int rows;
        std::string os;
        bool usable;
        std::string log;
    } cases[] = {
        {19999, "10_64", false, "Get count fail: 19999"},
        {20000, "10_64", true, ""},
        {20000, "10_32", false, "Different OS: 10_32 vs 10_64"},
        {20000, "104_64", false, "Different OS: 104_64 vs 10_64"},
    };
    for (const Case& c : cases) {
        // Each case rewrites the database with filler rows only, because the check looks at the
        // row count and the os setting.
        WriteDatabase(DbPath(), {}, c.rows, 0, c.os);
        EXPECT_EQ(matching::QuickCheckDatabaseNew(DbPath()), c.usable) << c.rows << " " << c.os;
        if (!c.log.empty()) {
            EXPECT_TRUE(LogHas(c.log)) << c.log;
        }
        EXPECT_TRUE(platform::FileExists(DbPath())) << "the check deletes nothing";
    }
    platform::DeleteFile(DbPath());
    // The check returns true for a missing file. A file that exists but is not a database, such as
    // 4096 bytes of 'x', is refused.
    EXPECT_TRUE(matching::QuickCheckDatabaseNew(DbPath())) << "a missing file is no reason to refuse";
    EXPECT_TRUE(LogHas("Not exists"));

    ASSERT_TRUE(TrySaveMemoryStream(std::string(4096, 'x'), DbPath()));
    EXPECT_FALSE(matching::QuickCheckDatabaseNew(DbPath())) << "not a database";
}

TEST_F(DriverDatabaseTest, LookupsBindTheKeyAndRefuseAmbiguousKeys) {
    const std::string one = matching::DeviceKey('0', "ONE"), two = matching::DeviceKey('0', "TWO");
    // The nine scheme-'1' fillers sit one short of the ten the header comment says a database
    // needs to count as holding per-ID keys.
    WriteDatabase(DbPath(), {{one, " 2024-02-03 "}, {two, "2024-01-01"}, {two, "2025-01-01"}}, 0, 9);
    matching::TDriverDatabase db;
    std::string error, date;
    ASSERT_TRUE(db.Open(DbPath(), error)) << error;

    EXPECT_TRUE(db.FindDeviceDate(one, date));
    // The stored date " 2024-02-03 " comes back without its surrounding spaces.
    EXPECT_EQ(date, "2024-02-03");
    EXPECT_FALSE(db.FindDeviceDate(two, date)) << "two rows make the key unknown";
    // A failed lookup also clears `date`, so a stale value from an earlier call cannot remain.
    EXPECT_TRUE(date.empty());
    EXPECT_TRUE(LogHas("sltb.Count > 1"));
    EXPECT_FALSE(db.FindDeviceDate(matching::DeviceKey('0', "THREE"), date));
    // Text that would change a formatted statement is only ever a value.
    EXPECT_FALSE(db.FindDeviceDate(one + "\" AND \"1\"=\"1", date));
    EXPECT_FALSE(db.FindDeviceDate(one + "' AND '1'='1", date));

    EXPECT_FALSE(db.HasPerIdKeys()) << "nine scheme-1 keys are not enough";
    EXPECT_EQ(db.Setting("date"), "2026-12-01");
    EXPECT_EQ(db.Setting("missing"), "");

    WriteDatabase(Work("perid.db"), {}, 0, 10);
    matching::TDriverDatabase perId;
    ASSERT_TRUE(perId.Open(Work("perid.db"), error)) << error;
    EXPECT_TRUE(perId.HasPerIdKeys());
    // `Open` fails on a missing file, whereas `QuickCheckDatabaseNew` accepts one.
    EXPECT_FALSE(matching::TDriverDatabase().Open(Work("none.db"), error));
}

TEST_F(DriverDatabaseTest, DatabaseDateOfGoodAndBrokenFiles) {
    // In every case below, 0 is the answer for a missing file, a date that will not parse, a file
    // that is not a database, and a settings table without a "date" row.
    EXPECT_EQ(matching::GetDatabaseDate(Work("none.db")), 0);

    WriteDatabase(DbPath(), {}, 0, 0, "10_64", "2020-01-02");
    EXPECT_EQ(matching::GetDatabaseDate(DbPath()), base::EncodeDate(2020, 1, 2));

    WriteDatabase(DbPath(), {}, 0, 0, "10_64", "not a date");
    EXPECT_EQ(matching::GetDatabaseDate(DbPath()), 0);

    ASSERT_TRUE(TrySaveMemoryStream(std::string(2048, 'j'), Work("junk.db")));
    EXPECT_EQ(matching::GetDatabaseDate(Work("junk.db")), 0);
    EXPECT_TRUE(LogHas("Wrong database"));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(platform::ToHostPath(Work("nodate.db")).c_str(), &db), SQLITE_OK);
    // Creates an empty settings table, so the database opens but holds no "date" row.
    sqlite3_exec(db, "CREATE TABLE settings(name TEXT, value TEXT);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(matching::GetDatabaseDate(Work("nodate.db")), 0);
    EXPECT_TRUE(LogHas("sltb.Count = 0: Update requires"));
}

// One index build at a time: a call while another runs answers false at once, and every way out of a
// build, failed or not, frees the next one.
TEST_F(DriverDatabaseTest, IndexBuilderTurnsAwayASecondCallerOnlyWhileBusy) {
    // A missing file fails at once.
    EXPECT_FALSE(matching::CreateBaseIndexesNew(Work("none.db")));
    WriteDatabase(DbPath(), {}, 50);
    // Another connection holds the write lock, so the first build waits inside (busy time-out 5 s).
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(platform::ToHostPath(DbPath()).c_str(), &holder), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(holder, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::atomic<bool> firstDone{false}, firstResult{false};
    // This thread's build blocks on the exclusive lock held by `holder`, keeping the busy flag set
    // while the main thread makes its second call.
    std::thread first([&] {
        firstResult = matching::CreateBaseIndexesNew(DbPath());
        firstDone = true;
    });
    // Waits up to 5000 ms for the first build's start message, so the second call is sure to
    // arrive while the first is inside the build.
    ASSERT_TRUE(testsupport::WaitFor([] { return LogHas("CreateBaseIndexesNew PARAMS: begin for"); }, 5000));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(matching::CreateBaseIndexesNew(DbPath()));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1))
        << "the second caller waited";
    // The first build must still be blocked; otherwise the quick false above would not prove the
    // refusal came from the busy flag.
    EXPECT_FALSE(firstDone.load());

    // COMMIT releases the lock, so the first build can finish.
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    first.join();
    EXPECT_TRUE(firstResult.load());
    EXPECT_TRUE(matching::CreateBaseIndexesNew(DbPath())) << "the flag stayed set";

    // A failed build frees the flag too.
    ASSERT_TRUE(TrySaveMemoryStream(std::string(4096, 'x'), Work("junk.db")));
    // A file of 4096 bytes of 'x' makes the build fail.
    EXPECT_FALSE(matching::CreateBaseIndexesNew(Work("junk.db")));
    // Succeeding here shows the failed build cleared the flag.
    EXPECT_TRUE(matching::CreateBaseIndexesNew(DbPath()));
}

TEST(DeviceKeys, SchemeDigitAndUpperCaseSha1) {
    // Empty lists still give a key: the SHA-1 of the empty text.
    EXPECT_EQ(matching::DeviceKeyOfLists("", ""), "0DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    // Each list is trimmed and upper-cased, then the two are joined with no separator before
    // hashing.
    EXPECT_EQ(matching::DeviceKeyOfLists(" pci\\ven_10ec&dev_8168,pci\\ven_10ec ", " pci\\cc_0200 "),
              "0" + base::Sha1Hex("PCI\\VEN_10EC&DEV_8168,PCI\\VEN_10ECPCI\\CC_0200", true));
    EXPECT_EQ(matching::DeviceKey('1', "usb\\vid_8087&pid_0a2b"),
              "1" + base::Sha1Hex("USB\\VID_8087&PID_0A2B", true));
    EXPECT_EQ(matching::DeviceKey('1', "x").size(), 41u);
}

} // namespace
