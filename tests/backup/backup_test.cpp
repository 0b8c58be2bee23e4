// Backup sets: the listing's validation chain and order, the set a backup writes (archives, INF choice
// file, manifest, folder names), the listing of sets, the compatibility rule of a set made elsewhere, and
// what a set from outside cannot do.

#include "tests/backup/BackupFixture.h"

#include "core/Archive.h"
#include "core/Params.h"
#include "devices/CoreDevicesHelpers.h"
#include "tests/support/LogSearch.h"

#include <set>

namespace {

using backup::TBackupItem;
using backup::TManifestState;
using backuptest::BackupTest;
using backuptest::kNicHwid;
using backuptest::kNicId;

// Tests append set and file names straight onto this, so the backup folder always comes back with
// one trailing backslash.
std::string BackupRoot() {
    return platform::IncludeTrailingBackslash(Folders().Backup);
}

// Names every entry found directly in the backup folder. Tests check whether it is empty, or count
// it, to learn whether a set folder was kept.
std::vector<std::string> SetFolders() {
    std::vector<std::string> names;
    for (const platform::FindData& fd : platform::FindFiles(BackupRoot() + "*"))
        names.push_back(fd.name);
    return names;
}

// Each case starts with the adapter added and its driver installed through the simulated
// installer, dated 03/04/2024 with version 4.0.0.1. It then collects a fresh listing and finds the
// adapter in it.
class ListedNic : public BackupTest {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        AddNic();
        InstallThroughWindows("kestrel4", "03/04/2024", "4.0.0.1");
        list_ = List();
        // Find compares EnumKey without case. The assert ends SetUp early, so no test body runs
        // with a null nic_.
        nic_ = Find(*list_, kNicId);
        ASSERT_NE(nic_, nullptr);
    }

    // The listed adapter with only this backup selected.
    TBackupItem& SelectOnlyNic() {
        // Clears every selection first, so that a backup or restore handles the adapter alone,
        // whatever else the listing selected.
        for (auto& i : list_->Items)
            i->Selected = false;
        nic_->Selected = true;
        return *nic_;
    }

    // Returns the set folder that BackupDrivers reported. Callers append file names straight onto
    // it, for example set + DeviceID + ".zip". Tests read an empty result as no set written.
    std::string BackUp(const std::string& description = "") {
        SelectOnlyNic();
        std::string location;
        EXPECT_TRUE(backup::BackupDrivers(description, *list_, {}, &location));
        return location;
    }

    // list_ owns the items. nic_ points into it and is valid only while list_ holds the same
    // listing.
    std::unique_ptr<backup::TBackup> list_;
    TBackupItem* nic_ = nullptr;
};

// The listing took these fields from the driver store, not from the package folder that was
// installed.
TEST_F(ListedNic, ADriverFromTheStoreIsValidWithItsStoreFields) {
    EXPECT_TRUE(nic_->Valid);
    EXPECT_EQ(nic_->ClassRaw, "Net");
    // Net ranks 5. BackupOrder shows that this priority places Net after Display and before the
    // pseudo classes.
    EXPECT_EQ(nic_->SortPriority, 5);
    EXPECT_EQ(nic_->InfNameOriginal, "kestrel.inf");
    EXPECT_EQ(nic_->CatNameOriginal, "kestrel.cat");
    // The repository path ends in a backslash: TheStoreCatalogMustExist appends "kestrel.cat" to
    // it directly.
    EXPECT_TRUE(
        base::StartsWithNoCase(nic_->RepositoryPath, "C:\\Windows\\System32\\DriverStore\\FileRepository\\"))
        << nic_->RepositoryPath;
    EXPECT_FALSE(nic_->IsSystem);
    EXPECT_EQ(nic_->HardwareID, kNicHwid);
    EXPECT_EQ(nic_->Version, "4.0.0.1");
}

// Each case changes one field of the listed adapter and checks the chain's answer and its message.
TEST_F(ListedNic, ValidationChain) {
    struct Case {
        const char* name;
        std::function<void(TBackupItem&)> change;
        bool valid;
        const char* message; // logged for the case; nullptr: none of the chain's messages
    };
    // Captured by value in the date cases. They move the date one day, then two days, away from
    // the listed one.
    const base::TDateTime day = nic_->Date;
    const std::vector<Case> cases = {
        {"as listed", [](TBackupItem&) {}, true, nullptr},
        {"DeviceID of 40 characters", [](TBackupItem& i) { i.DeviceID.pop_back(); }, false,
         "DeviceID.Length <> 41"},
        {"disconnected without any driver data",
         [](TBackupItem& i) {
             // A disconnected item with no driver data is rejected without any of the chain's log
             // messages, unlike "no install section", which logs one.
             i.IsDisconnected = true;
             i.InfSection.clear();
             i.InfName.clear();
             i.Version.clear();
             i.Date = 0;
         },
         false, nullptr},
        {"print queue without an install section",
         [](TBackupItem& i) {
             // A print queue's enum key with no install section is also rejected without a
             // message. The same missing section on an ordinary device logs "InfSection empty for
             // ".
             i.EnumKey = "SWD\\PRINTENUM\\{0A1B}";
             i.InfSection.clear();
         },
         false, nullptr},
        {"no install section", [](TBackupItem& i) { i.InfSection.clear(); }, false, "InfSection empty for "},
        {"no hardware ID", [](TBackupItem& i) { i.HardwareID.clear(); }, false, "HardwareID empty for "},
        {"no date", [](TBackupItem& i) { i.Date = 0; }, false, "Wrong date for "},
        {"no class", [](TBackupItem& i) { i.ClassName.clear(); }, false, "ClassName empty for "},
        {"no description", [](TBackupItem& i) { i.Description.clear(); }, false, "Description empty for "},
        {"INF the store does not know", [](TBackupItem& i) { i.InfName = "oem97.inf"; }, false,
         "SetupGetInfDriverStoreLocation failed for "},
        {"trailing zero groups", [](TBackupItem& i) { i.Version = "4.0.0.1.0"; }, true, nullptr},
        {"another version", [](TBackupItem& i) { i.Version = "4.0.0.2"; }, false, "Different versions for "},
        {"INF dated a day later", [=](TBackupItem& i) { i.Date = day - 1; }, true, nullptr},
        {"INF dated a day earlier", [=](TBackupItem& i) { i.Date = day + 1; }, true, nullptr},
        {"two days apart", [=](TBackupItem& i) { i.Date = day - 2; }, false, "Different dates for "},
    };
    // Each case changes its own copy, so nic_ stays as listed for the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TBackupItem item = *nic_;
        // The fields the store lookup fills are cleared, so every case goes through that lookup
        // again instead of keeping the listed values.
        item.RepositoryPath.clear();
        item.CatNameOriginal.clear();
        item.InfNameOriginal.clear();
        c.change(item);
        // The log is cleared per case, so Logged sees only the messages of the case being checked.
        XLog::ClearAllLogs();
        // The return value and the item's Valid flag must agree in every case.
        EXPECT_EQ(backup::UpdateAndVerifyBackupItem(item), c.valid);
        EXPECT_EQ(item.Valid, c.valid);
        if (c.message)
            EXPECT_TRUE(testsupport::Logged(c.message));
        else
            EXPECT_FALSE(testsupport::Logged("UpdateAndVerifyBackupItem"));
    }
}

// Removes the catalog from the store folder itself. The copy keeps RepositoryPath, so the chain
// looks exactly there and finds the catalog missing.
TEST_F(ListedNic, TheStoreCatalogMustExist) {
    ASSERT_TRUE(platform::DeleteFile(nic_->RepositoryPath + "kestrel.cat"));
    TBackupItem item = *nic_;
    XLog::ClearAllLogs();
    EXPECT_FALSE(backup::UpdateAndVerifyBackupItem(item));
    EXPECT_TRUE(testsupport::Logged("Original cat not found for "));
}

TEST_F(ListedNic, ASetHoldsTheArchiveTheParamsAndAManifestThatMatches) {
    const std::string set = BackUp("before the update");
    ASSERT_FALSE(set.empty());
    // One archive per driver, named by its DeviceID, directly in the set folder.
    const std::string zip = set + nic_->DeviceID + ".zip";
    ASSERT_TRUE(platform::FileExists(zip));
    EXPECT_FALSE(platform::DirectoryExists(set + nic_->DeviceID)); // the copy is gone once zipped
    std::vector<std::string> entries;
    ASSERT_TRUE(ListArchive(zip, entries));
    // At the top of the archive, where the installation looks for the INF; one INF: no choice file.
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()),
              (std::set<std::string>{"kestrel.inf", "kestrel.cat", "kestrel.sys"}));

    std::unique_ptr<base::IniFile> params;
    // params.ini is read as UTF-8, the encoding the set is written in.
    ASSERT_TRUE(TryOpenIniFile(params, set + "params.ini", base::TextEncoding::Utf8));
    EXPECT_EQ(params->ReadString("General", "UserDescription", ""), "before the update");
    // General/OS holds the key without the release part (false). The item's SupportedOS list must
    // contain the key with the release part (true).
    EXPECT_EQ(params->ReadString("General", "OS", ""), GetOSKey(false));
    EXPECT_EQ(params->ReadInteger("General", "Total", 0), 1);
    // With one archive in the set, Size equals that archive's size.
    EXPECT_EQ(params->ReadInteger("General", "Size", 0), platform::GetFileSize(zip));
    EXPECT_EQ(params->ReadString("0", "DeviceID", ""), nic_->DeviceID);
    EXPECT_EQ(params->ReadString("0", "Version", ""), "4.0.0.1");
    // The INF date 03/04/2024 is stored as "03-04-2024": month first, with hyphens instead of
    // slashes.
    EXPECT_EQ(params->ReadString("0", "Date", ""), "03-04-2024");
    EXPECT_EQ(params->ReadString("0", "IsSystem", ""), "0");
    // CatName is written only for system drivers. ForeignSet's Item adds it only when system is
    // true.
    EXPECT_FALSE(params->ValueExists("0", "CatName"));
    EXPECT_NE(params->ReadString("0", "SupportedOS", "").find(GetOSKey(true)), std::string::npos);
    // BackupDrivers marks each stored item as Backuped.
    EXPECT_TRUE(nic_->Backuped);

    std::string manifest;
    ASSERT_TRUE(platform::ReadFileBytes(set + "manifest.sha256", manifest));
    // Each manifest line holds the SHA-256 of a file, two blanks, the file name relative to the
    // set, and "\n".
    EXPECT_NE(manifest.find(GetSha256OfFile(zip) + "  " + nic_->DeviceID + ".zip\n"), std::string::npos);
    EXPECT_NE(manifest.find("  params.ini\n"), std::string::npos);
    EXPECT_EQ(backup::CheckBackupManifest(set), TManifestState::msValid);
}

TEST_F(ListedNic, AStoreFolderWithTwoInfsGetsTheChoiceFile) {
    // A second INF in the store folder makes the backup add the choice file that names which INF
    // to install.
    ASSERT_TRUE(platform::CopyFile(nic_->RepositoryPath + "kestrel.inf",
                                   nic_->RepositoryPath + "kestrel_alt.inf", false));
    const std::string set = BackUp();
    std::vector<std::string> entries;
    ASSERT_TRUE(ListArchive(set + nic_->DeviceID + ".zip", entries));
    // A fixed choice file name, checked exactly as it stands.
    const std::string choice = "D6E4AAC0170B00B249216C4B63823653C6931494.ini";
    ASSERT_NE(std::find(entries.begin(), entries.end(), choice), entries.end());
    // Extracts into a folder "x" inside the set, so the choice file can be read back.
    const std::string out = set + "x";
    ASSERT_TRUE(UnZipFile(set + nic_->DeviceID + ".zip", out));
    std::unique_ptr<base::IniFile> ini;
    ASSERT_TRUE(TryOpenIniFile(ini, out + "\\" + choice, base::TextEncoding::Utf8));
    // ForAllDevices names the INF the listing used, not the copy.
    EXPECT_EQ(ini->ReadString("Inf", "ForAllDevices", ""), "kestrel.inf");
}

TEST_F(ListedNic, AMissingPackageFileFailsTheDriverAndNoSetIsKept) {
    // The store loses a file that the INF copies, so the backup cannot gather the full package.
    ASSERT_TRUE(platform::DeleteFile(nic_->RepositoryPath + "kestrel.sys"));
    SelectOnlyNic();
    XLog::ClearAllLogs();
    // The driver fails, the call fails, and no partial set folder is left behind.
    EXPECT_FALSE(backup::BackupDrivers("", *list_, {}));
    EXPECT_TRUE(testsupport::Logged("File not found"));
    EXPECT_TRUE(SetFolders().empty());
}

TEST_F(ListedNic, ACancelBeforeTheArchiveLeavesNoSetFolder) {
    SelectOnlyNic();
    // Asks to cancel at the very first report the backup makes.
    auto cancel = [](TDriverResultStatus, const std::string&, int32_t, int32_t, int32_t, bool& c) {
        c = true;
    };
    // A cancel before the archive step fails the call and removes the set folder.
    EXPECT_FALSE(backup::BackupDrivers("", *list_, cancel));
    EXPECT_TRUE(SetFolders().empty());
}

// Folder names come from the time to the second, as BackupNames shows. Two backups in one second
// must still end up in two folders.
TEST_F(ListedNic, TwoBackupsWithinOneSecondGetTwoFolders) {
    const std::string first = BackUp();
    const std::string second = BackUp();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(SetFolders().size(), 2u);
    for (const std::string& set : {first, second}) {
        const std::string name = platform::ExtractFileName(platform::ExcludeTrailingBackslash(set));
        // Whatever tells the second folder apart from the first, the name keeps to digits,
        // letters, blanks and hyphens, like BackupFolderName's output.
        EXPECT_EQ(name.find_first_not_of("0123456789 -ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                  std::string::npos)
            << name;
        EXPECT_EQ(backup::CheckBackupManifest(set), TManifestState::msValid);
    }
}

TEST_F(ListedNic, SetsAreListedNewestFirstAndAnAlteredOneIsDamaged) {
    const std::string older = BackUp("older");
    const std::string newer = BackUp("newer");
    // GetBackups lists every set with a params.ini, newest first.
    std::vector<backup::TBackupBasic> sets = backup::GetBackups();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].UserDescription, "newer");
    EXPECT_EQ(sets[1].UserDescription, "older");
    EXPECT_EQ(sets[0].Count, 1);
    // Size is the archive's byte count, the same as General/Size in params.ini.
    EXPECT_EQ(sets[0].Size, platform::GetFileSize(newer + nic_->DeviceID + ".zip"));
    EXPECT_EQ(sets[0].Manifest, TManifestState::msValid);

    // One byte of the archive changed, a file added, a file gone: each one is a damaged set.
    struct Change {
        const char* name;
        std::function<void(const std::string&)> apply;
    };
    const std::string zip = nic_->DeviceID + ".zip";
    const std::vector<Change> changes = {
        {"archive altered",
         [&](const std::string& set) {
             std::string bytes;
             ASSERT_TRUE(platform::ReadFileBytes(set + zip, bytes));
             // XOR with 0x20 flips one bit of the middle byte. The size stays the same, so only
             // the manifest hash shows the change.
             bytes[bytes.size() / 2] ^= 0x20;
             ASSERT_TRUE(platform::WriteFileBytes(set + zip, bytes));
         }},
        {"archive added",
         [&](const std::string& set) { ASSERT_TRUE(platform::WriteFileBytes(set + "x.zip", "x")); }},
        {"archive gone", [&](const std::string& set) { ASSERT_TRUE(platform::DeleteFile(set + zip)); }},
        {"manifest gone",
         [&](const std::string& set) { ASSERT_TRUE(platform::DeleteFile(set + "manifest.sha256")); }},
    };
    // Each change gets its own fresh set and deletes it afterwards, so the later listing sees only
    // "older" and "newer".
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        const std::string set = BackUp("to change");
        c.apply(set);
        std::string why;
        // Any result other than msValid must come with a reason in why.
        EXPECT_NE(backup::CheckBackupManifest(set, &why), TManifestState::msValid);
        EXPECT_FALSE(why.empty());
        backup::DeleteBackup(set);
    }
    // Rewriting params.ini breaks the older set's manifest hash. The set is still listed, now
    // marked msDamaged.
    ASSERT_TRUE(platform::WriteFileBytes(older + "params.ini", "[General]\r\nTotal=1\r\n"));
    sets = backup::GetBackups();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].Manifest, TManifestState::msValid);
    EXPECT_EQ(sets[1].Manifest, TManifestState::msDamaged);
}

TEST_F(ListedNic, ADamagedSetIsRefusedUnlessForced) {
    const std::string set = BackUp();
    std::string bytes;
    const std::string zip = set + nic_->DeviceID + ".zip";
    ASSERT_TRUE(platform::ReadFileBytes(zip, bytes));
    // Appending bytes changes both the archive's hash and its size, so the loaded set reads as
    // msDamaged.
    ASSERT_TRUE(platform::WriteFileBytes(zip, bytes + "tail"));
    // The inventory is taken before loading, as List does before collecting the listing.
    Inventory();
    std::unique_ptr<backup::TBackup> loaded = backup::GetBackup(set, {});
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->Manifest, TManifestState::msDamaged);
    ASSERT_EQ(loaded->Items.size(), 1u);
    loaded->Items[0]->Selected = true;
    // A restore copies the archive here before it installs, as the climbing-archive test shows.
    // Its absence proves no attempt started.
    const std::string snapshot = Folders().Work + nic_->DeviceID + ".zip.backup";

    XLog::ClearAllLogs();
    // Without the force flag, a damaged set is refused as a whole before anything is copied.
    EXPECT_FALSE(backup::RestoreDrivers(*loaded, {}, {}));
    EXPECT_TRUE(testsupport::Logged("Damaged set refused"));
    EXPECT_FALSE(platform::FileExists(snapshot)); // nothing was tried
    EXPECT_FALSE(loaded->Items[0]->Restored);

    // Forced, it goes to the pipeline: the archive still installs.
    EXPECT_TRUE(backup::RestoreDrivers(*loaded, {}, {}, true));
    // Forced, the item goes through the pipeline and is marked Restored, because the archive with
    // bytes appended still installs.
    EXPECT_TRUE(loaded->Items[0]->Restored);
}

// Sizes past 2 GiB: written as 64-bit numbers, and the wrapped 32-bit form of older sets read back.
TEST_F(BackupTest, SetSizesBeyondTwoGigabytes) {
    struct Case {
        const char* written;
        int64_t read;
    };
    // 3000000000 − 2^32 = 3000000000 − 4294967296 = −1294967296. That is how an older set stored
    // the size as a 32-bit number, and it reads back as 3000000000. Unreadable text gives 0.
    for (const Case& c : {Case{"3000000000", 3000000000}, Case{"-1294967296", 3000000000}, Case{"123", 123},
                          Case{"junk", 0}}) {
        SCOPED_TRACE(c.written);
        // Every round rewrites the same folder, so the listing always holds exactly one set.
        const std::string set = BackupRoot() + "sized\\";
        ASSERT_TRUE(platform::ForceDirectories(set));
        ASSERT_TRUE(
            platform::WriteFileBytes(set + "params.ini", std::string("[General]\r\nDate=12-01-2026\r\n"
                                                                     "Total=2\r\nSize=") +
                                                             c.written + "\r\n"));
        // Listing needs only params.ini. This set has no archives and no manifest, yet it is
        // listed with Count taken from Total.
        std::vector<backup::TBackupBasic> sets = backup::GetBackups();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].Size, c.read);
        EXPECT_EQ(sets[0].Count, 2);
    }
}

// Two folders: one with nothing in it, and one with a params.ini plus the "#deleted" marker.
TEST_F(BackupTest, ListingSkipsFoldersWithoutParamsAndFinishesMarkedDeletions) {
    ASSERT_TRUE(platform::ForceDirectories(BackupRoot() + "empty"));
    ASSERT_TRUE(platform::ForceDirectories(BackupRoot() + "marked"));
    ASSERT_TRUE(platform::WriteFileBytes(BackupRoot() + "marked\\params.ini", "[General]\r\nTotal=1\r\n"));
    ASSERT_TRUE(platform::WriteFileBytes(BackupRoot() + "marked\\#deleted", ""));
    XLog::ClearAllLogs();
    // The empty folder is skipped with "No params.ini". The marked folder's deletion is carried
    // out, so neither is listed.
    EXPECT_TRUE(backup::GetBackups().empty());
    EXPECT_TRUE(testsupport::Logged("No params.ini"));
    EXPECT_FALSE(platform::DirectoryExists(BackupRoot() + "marked"));
    // Listing skips a folder without params.ini but does not delete it. DeleteBackup removes it
    // when asked.
    EXPECT_TRUE(platform::DirectoryExists(BackupRoot() + "empty"));
    backup::DeleteBackup(BackupRoot() + "empty");
    EXPECT_FALSE(platform::DirectoryExists(BackupRoot() + "empty"));
}

TEST(BackupOrder, PriorityThenClassIgnoringCaseThenNonSystemFirst) {
    auto item = [](const char* cls, bool system) {
        TBackupItem i;
        i.ClassRaw = cls;
        i.IsSystem = system;
        // Each test item takes its priority from its class name, as the listing would give it.
        i.SortPriority = backup::SortPriorityOf(cls);
        return i;
    };
    std::vector<TBackupItem> items = {item("!!invalid!!", false), item("USB", true),
                                      item("System", false),      item("Display", false),
                                      item("net", true),          item("Net", false),
                                      item("audio", false),       item("!!Incompatible!!", false),
                                      item("Battery", false),     item("!!Disconnected!!", false)};
    // stable_sort keeps input order among equal keys. "net" (system) comes before "Net" in the
    // input but after it in the result. So for the same class, compared without case, the
    // non-system item goes first.
    std::stable_sort(items.begin(), items.end(), backup::BackupItemLess);
    std::vector<std::string> order;
    for (const TBackupItem& i : items)
        order.push_back(i.ClassRaw + (i.IsSystem ? "*" : ""));
    // The pseudo classes in "!!…!!" come after every real class.
    EXPECT_EQ(order, (std::vector<std::string>{"Display", "Net", "net*", "audio", "USB*", "Battery", "System",
                                               "!!Incompatible!!", "!!Disconnected!!", "!!invalid!!"}));
    // Priorities for a few class names, checked directly.
    EXPECT_EQ(backup::SortPriorityOf("VIDEO"), 1);
    EXPECT_EQ(backup::SortPriorityOf("AudioEndpoint"), 10);
    EXPECT_EQ(backup::SortPriorityOf("Firmware"), 49);
}

TEST(BackupNames, FolderNameOfATimeKeepsOnlyLettersDigitsAndBlanks) {
    // 14 Dec 2026 at 17:03:07 gives "12-14-2026 5-03-07 PM": the date is month first, the clock is
    // 12-hour, and hyphens stand where colons would be.
    EXPECT_EQ(backup::BackupFolderName(base::EncodeDate(2026, 12, 14) + base::EncodeTime(17, 3, 7, 0)),
              "12-14-2026 5-03-07 PM");
    // The accepted form is "0" followed by 40 letters: 41 characters.
    EXPECT_TRUE(backup::IsValidDeviceID("0" + std::string(40, 'A')));
    // Each rejected case breaks one rule. 41 'A's have the wrong first character. "0" plus 39 is
    // only 40 long. The other two are 41 long but hold dots, backslashes or a slash.
    for (const std::string& bad : {std::string(41, 'A'), "0" + std::string(39, 'A'),
                                   "0..\\..\\" + std::string(34, 'A'), "0" + std::string(39, 'A') + "/"})
        EXPECT_FALSE(backup::IsValidDeviceID(bad)) << bad;
}

// ---- a set made on another machine
// -------------------------------------------------------------------------

class ForeignSet : public BackupTest {
protected:
    // deviceId_ comes from this machine's inventory, so the written sets describe the adapter that
    // is actually present.
    void SetUp() override {
        BackupTest::SetUp();
        AddNic();
        ini_ = Inventory();
        section_ = SectionOf(*ini_, kNicId);
        ASSERT_FALSE(section_.empty());
        deviceId_ = ini_->ReadString(section_, "DeviceID", "");
    }

    // A set folder with the given item sections (each gets an archive named by its DeviceID when safe).
    std::string WriteSet(const std::vector<std::vector<std::pair<std::string, std::string>>>& items) {
        // Has no trailing backslash. Callers add "\\" before file names, and ResolveBackupFolder
        // returns the same form.
        const std::string set = BackupRoot() + "foreign";
        EXPECT_TRUE(platform::ForceDirectories(set));
        // The set claims to come from a 32-bit machine ("7_32", build 7601). Total is the number
        // of item sections.
        std::string text = "[General]\r\nDate=11-30-2026\r\nOS=7_32\r\nOsBuild=7601\r\nTotal=" +
                           std::to_string(items.size()) + "\r\n";
        for (size_t n = 0; n < items.size(); ++n) {
            // Item sections are numbered from 0, the same as the "0" section read in ListedNic.
            text += "[" + std::to_string(n) + "]\r\n";
            for (const auto& [k, v] : items[n]) {
                text += k + "=" + v + "\r\n";
                // Only a DeviceID that passes IsValidDeviceID gets its placeholder archive, so a
                // climbing name never leads this writer out of the set.
                if (k == "DeviceID" && backup::IsValidDeviceID(v)) {
                    EXPECT_TRUE(platform::WriteFileBytes(set + "\\" + v + ".zip", "zip"));
                }
            }
        }
        EXPECT_TRUE(platform::WriteFileBytes(set + "\\params.ini", text));
        // The manifest is written after every file, so the set checks as valid until a test
        // changes it.
        EXPECT_TRUE(backup::WriteBackupManifest(set));
        return set;
    }

    // The order is fixed: tests reach DeviceID at index 0 and HardwareID at index 4.
    std::vector<std::pair<std::string, std::string>> Item(const std::string& supportedOs, bool system = false,
                                                          const std::string& catName = "") {
        std::vector<std::pair<std::string, std::string>> i = {{"DeviceID", deviceId_},
                                                              {"Version", "4.0.0.1"},
                                                              {"Date", "03-04-2024"},
                                                              {"InfSection", "Kestrel_Inst"},
                                                              {"HardwareID", kNicHwid},
                                                              {"Vendor", "Kestrel"},
                                                              {"ClassName", "Network adapters"},
                                                              {"ClassRaw", "Net"},
                                                              {"ClassGUID", devtest::kNetClass},
                                                              {"Description", "Kestrel Gigabit Adapter"},
                                                              {"SupportedOS", supportedOs},
                                                              {"IsSystem", system ? "1" : "0"}};
        // Only a system item carries CatName, the catalog path that the rule checks.
        if (system)
            i.push_back({"CatName", catName});
        return i;
    }

    std::unique_ptr<base::IniFile> ini_;
    std::string section_, deviceId_;
};

// This machine is 64-bit Windows 10 ("10_64" and its release key): a driver counts only where the rule
// says so.
TEST_F(ForeignSet, CompatibilityRule) {
    // k is the key without the release part, and kb is the key with it.
    const std::string k = GetOSKey(false), kb = GetOSKey(true);
    ASSERT_EQ(k, "10_64");
    ASSERT_TRUE(platform::ForceDirectories("C:\\Windows\\System32\\CatRoot"));
    const std::string cat = "C:\\Windows\\System32\\CatRoot\\machine.cat";
    // An existing catalog for the system cases. The "catalog missing" case names a file that is
    // never written.
    ASSERT_TRUE(platform::WriteFileBytes(cat, "cat"));
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> item;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"32-bit keys only", Item("7_32,8_32,81_32,10_32"), false},
        {"generation key", Item("7_64,10_64"), true},
        {"release key", Item(kb), true},
        {"system driver, same bitness", Item("7_64", true, cat), true},
        {"system driver, other bitness", Item("7_32", true, cat), false},
        {"system driver, catalog missing", Item("10_64", true, "C:\\Windows\\System32\\CatRoot\\none.cat"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes the same "foreign" folder and deletes it at the end of the round.
        const std::string set = WriteSet({c.item});
        std::unique_ptr<backup::TBackup> loaded = backup::GetBackup(set, {});
        ASSERT_NE(loaded, nullptr);
        // OS is the set's own General/OS, not this machine's key.
        EXPECT_EQ(loaded->OS, "7_32");
        ASSERT_EQ(loaded->Items.size(), 1u);
        const TBackupItem& item = *loaded->Items[0];
        EXPECT_EQ(item.Valid, c.valid);
        // The set's Valid follows its only item.
        EXPECT_EQ(loaded->Valid, c.valid);
        // An incompatible item takes the pseudo class, so it sorts after every real class.
        EXPECT_EQ(item.ClassRaw, c.valid ? "Net" : "!!Incompatible!!");
        if (!c.valid) {
            EXPECT_EQ(item.ClassName, "Incompatible with your OS");
        }
        // Incompatibility is not reported as a disconnected device; the adapter is present.
        EXPECT_FALSE(item.IsDisconnected);
        backup::DeleteBackup(set);
    }
}

TEST_F(ForeignSet, ItemsWithoutTheirPartsOrArchiveAreDropped) {
    auto noHardwareId = Item("10_64");
    // Clears HardwareID. This item keeps its archive and is dropped for the missing field alone.
    noHardwareId[4].second.clear();
    auto otherDevice = Item("10_64");
    // A well-formed DeviceID, so WriteSet writes its archive, which is then deleted.
    otherDevice[0].second = "0" + std::string(40, 'B');
    const std::string set = WriteSet({noHardwareId, otherDevice});
    ASSERT_TRUE(platform::DeleteFile(set + "\\" + otherDevice[0].second + ".zip"));
    XLog::ClearAllLogs();
    std::unique_ptr<backup::TBackup> loaded = backup::GetBackup(set, {});
    ASSERT_NE(loaded, nullptr);
    // Both items are dropped, and the log names each by its section number.
    EXPECT_TRUE(loaded->Items.empty());
    EXPECT_TRUE(testsupport::Logged("No some parameters in 0"));
    EXPECT_TRUE(testsupport::Logged("No zip file in 1"));
}

// A set copied from elsewhere names its own files: it may not lead reads, writes or the extraction out
// of its folder.
TEST_F(ForeignSet, NamesFromOutsideStayInsideTheSet) {
    auto climbing = Item("10_64");
    // Fails IsValidDeviceID, so WriteSet wrote no archive for it, and GetBackup drops the item
    // with "Bad DeviceID in 0".
    climbing[0].second = "0..\\..\\..\\..\\Windows\\System32\\evil";
    const std::string set = WriteSet({climbing});
    XLog::ClearAllLogs();
    std::unique_ptr<backup::TBackup> loaded = backup::GetBackup(set, {});
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->Items.empty());
    EXPECT_TRUE(testsupport::Logged("Bad DeviceID in 0"));

    // Set names a user gives: only a folder directly in the backup folder.
    for (const std::string& name :
         std::vector<std::string>{"..", "..\\..", "foreign\\..\\..", "C:\\Windows", "C:\\Windows\\System32",
                                  BackupRoot() + "..\\Drivers"})
        EXPECT_EQ(backup::ResolveBackupFolder(name), "") << name;
    // A bare name resolves to the full set path without a trailing backslash, the same form
    // WriteSet returns.
    EXPECT_EQ(backup::ResolveBackupFolder("foreign"), set);
    // A trailing backslash on the full path is dropped.
    EXPECT_EQ(backup::ResolveBackupFolder(set + "\\"), set);
    // A link inside the backup folder that points outside it is refused both by name and by
    // GetBackup.
    ASSERT_TRUE(platform::CreateSymbolicLink(BackupRoot() + "linked", "C:\\Windows", true));
    EXPECT_EQ(backup::ResolveBackupFolder("linked"), "");
    EXPECT_EQ(backup::GetBackup(BackupRoot() + "linked", {}), nullptr);
}

TEST_F(ForeignSet, AnArchiveWithClimbingMembersIsRefusedBeforeTheInstallation) {
    const std::string set = WriteSet({Item("10_64")});
    // A ZIP whose one member is "../../escaped.inf", written by hand (local header, central directory, end).
    auto le16 = [](std::string& s, uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); };
    // Writes the low 16 bits first, then the high, so the value is stored little-endian.
    auto le32 = [&](std::string& s, uint32_t v) {
        le16(s, uint16_t(v & 0xFFFF));
        le16(s, uint16_t(v >> 16));
    };
    const std::string name = "../../escaped.inf", data = "x";
    std::string zip, central;
    // Local header: version 10, no flags, method 0 (stored), so the compressed and uncompressed
    // sizes are both 1, the length of "x". Time and date are zero.
    le32(zip, 0x04034b50);
    le16(zip, 10), le16(zip, 0), le16(zip, 0), le16(zip, 0), le16(zip, 0);
    le32(zip, 0x8CDC1683); // CRC-32 of "x"
    le32(zip, 1), le32(zip, 1), le16(zip, uint16_t(name.size())), le16(zip, 0);
    zip += name + data;
    // Central directory entry: the same fields as the local header, plus comment length, disk,
    // attributes, and a local header offset of 0, since that header starts the file.
    le32(central, 0x02014b50);
    le16(central, 20), le16(central, 10), le16(central, 0), le16(central, 0), le16(central, 0),
        le16(central, 0);
    le32(central, 0x8CDC1683), le32(central, 1), le32(central, 1);
    le16(central, uint16_t(name.size())), le16(central, 0), le16(central, 0), le16(central, 0),
        le16(central, 0);
    le32(central, 0), le32(central, 0);
    central += name;
    // The central directory begins right after the local header and its data.
    const uint32_t centralAt = uint32_t(zip.size());
    zip += central;
    // End record: disk numbers 0, one entry on this disk and one in all, then the directory's size
    // and offset, and no comment.
    le32(zip, 0x06054b50), le16(zip, 0), le16(zip, 0), le16(zip, 1), le16(zip, 1);
    le32(zip, uint32_t(central.size())), le32(zip, centralAt), le16(zip, 0);
    // Replaces the placeholder archive that WriteSet wrote under the same name.
    ASSERT_TRUE(platform::WriteFileBytes(set + "\\" + deviceId_ + ".zip", zip));
    // The manifest is rewritten, so the set is not damaged and any refusal comes from the
    // archive's member names.
    ASSERT_TRUE(backup::WriteBackupManifest(set));

    std::unique_ptr<backup::TBackup> loaded = backup::GetBackup(set, {});
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->Items.size(), 1u);
    loaded->Items[0]->Selected = true;
    XLog::ClearAllLogs();
    // The restore fails with "Archive refused" before the installation, and the climbing member is
    // written nowhere: not beside the backup folder, not in the set, not in common app data.
    EXPECT_FALSE(backup::RestoreDrivers(*loaded, {}, {}));
    EXPECT_TRUE(testsupport::Logged("Archive refused"));
    EXPECT_FALSE(platform::FileExists(BackupRoot() + "escaped.inf"));
    EXPECT_FALSE(platform::FileExists(BackupRoot() + "foreign\\escaped.inf"));
    EXPECT_FALSE(
        platform::FileExists(platform::IncludeTrailingBackslash(Folders().CommonAppData) + "escaped.inf"));
    // The snapshot of the failed attempt stays behind.
    EXPECT_TRUE(platform::FileExists(Folders().Work + deviceId_ + ".zip.backup"));
}

} // namespace
