// GenerateDriverResult over a simulated machine: the two passes, the result files, the skips, the
// per-ID gate, pacing, cancel, and exactly one final status on every path.
#include "tests/devices/DevicesFixture.h"
#include "tests/scan/MatchingFixture.h"

#include "core/CoreInit.h"
#include "core/MainThread.h"
#include "core/Registry.h"
#include "devices/CoreDevicesHelpers.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Registry.h"

#include <functional>
#include <map>
#include <stdexcept>

namespace {

using matchtest::LogHas;
using matchtest::ServerAnswer;
using platform::sim::DeviceSpec;

constexpr const char* kPortsClass = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

// True only for a non-empty string made entirely of ASCII digits. The empty check is needed
// because find_first_not_of on "" returns npos. The cancel test uses it to count the numbered
// inventory sections and skip every section whose name holds any other character.
bool IsIntegerName(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Only drFinished, drCancelled and drFailed count as final. Any other status, such as drStarted or
// drScanning, is progress, so Run can check that each path delivers exactly one final status.
bool IsFinal(TDriverResultStatus s) {
    return s == TDriverResultStatus::drFinished || s == TDriverResultStatus::drCancelled ||
           s == TDriverResultStatus::drFailed;
}

// What one GenerateDriverResult run reported through its callback, reduced to the numbers the
// tests assert on.
struct RunResult {
    // Counts every final status, not just the first, so a path that reports two finals shows up as
    // finals == 2.
    int finals = 0;
    // Stays drStarted when no final status arrives, so a missing final fails any comparison with
    // an expected status.
    TDriverResultStatus final = TDriverResultStatus::drStarted;
    // The found count passed with the final status; -1 means no final status was seen.
    int found = -1;
    // Number of drScanning reports so far. Run hands it to the hook as the report number, so the
    // first scanning report is number 1.
    int scanning = 0;
    // Scanning reports that carried a non-empty name. The first test expects exactly half of all
    // scanning reports, using integer division.
    int namedReports = 0;
};

// Builds on MatchingTest. A test adds simulated devices, builds the inventory, writes a database
// and server answers, then calls Run and reads back Scan.ini, the DevicesPlus.ini blocks, and the
// per-ID gate stored in the registry.
class GenerateTest : public matchtest::MatchingTest {
protected:
    // A present NIC with the fixture's driver (oem42.inf, Kestrel 3.14.15.92, 5-17-2021).
    static DeviceSpec Nic(const std::string& dev, std::vector<std::string> compat = {"PCI\\CC_0200"}) {
        // The instance ID ends with dev minus its first two characters, so "1000" gives
        // "...\3&11583659&0&00" and "1090" gives "...&0&90". dev must have at least two
        // characters, or substr throws std::out_of_range. The regular ID is
        // PCI\VEN_1AF4&DEV_<dev>, and the display name "Kestrel NIC <dev>" is what Scan.ini's
        // DeviceName later shows.
        return devtest::Device("PCI\\VEN_1AF4&DEV_" + dev + "\\3&11583659&0&" + dev.substr(2),
                               devtest::kNetClass, "Kestrel NIC " + dev, {"PCI\\VEN_1AF4&DEV_" + dev},
                               std::move(compat));
    }

    // Puts the specs on the current simulated machine. The simulator fills error on failure, and
    // the assertion prints it.
    void Add(const std::vector<DeviceSpec>& specs) {
        std::string error;
        ASSERT_TRUE(platform::sim::AddDevicesToCurrentMachine(specs, error)) << error;
    }

    // Writes the inventory file and opens it into devices_ as UTF-8. It must follow Add and come
    // before SectionOf, KeyOf or any write to devices_, all of which read or change that object.
    void Inventory() {
        ASSERT_TRUE(devices::GenerateDevicesList(kDevicesIni));
        ASSERT_TRUE(TryOpenIniFile(devices_, Work(std::string(kDevicesIni)), base::TextEncoding::Utf8));
    }

    // Linear search for the inventory section whose EnumKey equals the device instance ID,
    // ignoring case. If none matches, it records a non-fatal failure and returns "", so the test
    // goes on with an empty section name.
    std::string SectionOf(const DeviceSpec& d) const {
        for (const std::string& s : devices_->ReadSections())
            if (base::EqualsNoCase(devices_->ReadString(s, "EnumKey", ""), d.id))
                return s;
        ADD_FAILURE() << "no section for " << d.id;
        return {};
    }
    // Computes the device key the way matching does, from the section's regular and compatible
    // hardware ID lists. Tests use it for database rows and server answers, so
    // server_.Queries(KeyOf(d)) counts exactly the lookups the scan made for that device.
    std::string KeyOf(const DeviceSpec& d) const {
        const std::string s = SectionOf(d);
        return matching::DeviceKeyOfLists(devices_->ReadString(s, "HardwareIDregular", ""),
                                          devices_->ReadString(s, "HardwareIDcompat", ""));
    }

    // Calls GenerateDriverResult with empty strings for the four path arguments, so it uses its
    // default files in the work folder. Compare the inventory-only test, which passes Scan.ini and
    // DevicesPlus.ini paths as the fourth and fifth arguments. timeToShow paces the run: the
    // pacing test expects 10 to take 8 to 10 seconds.
    RunResult Run(int timeToShow = 0,
                  std::function<void(TDriverResultStatus, int reportNo, bool& cancel)> hook = {}) {
        RunResult r;
        matching::GenerateDriverResult(timeToShow, "", "", "", "",
                                       [&](TDriverResultStatus s, const std::string& name, int32_t,
                                           int32_t found, int32_t, bool& cancel) {
                                           // A final status overwrites final and found each time,
                                           // while finals keeps counting. A second final would
                                           // therefore still be caught even though only the last
                                           // values are kept.
                                           if (IsFinal(s)) {
                                               ++r.finals;
                                               r.final = s;
                                               r.found = found;
                                           } else if (s == TDriverResultStatus::drScanning) {
                                               ++r.scanning;
                                               r.namedReports += name.empty() ? 0 : 1;
                                           }
                                           // The hook runs after the tally, so on the first
                                           // scanning report reportNo is already 1. It gets the
                                           // same cancel reference the generator passed, so
                                           // setting it there cancels the run.
                                           if (hook)
                                               hook(s, r.scanning, cancel);
                                       });
        return r;
    }

    // EXPECT rather than ASSERT, so a file that cannot be opened yields a failure plus whatever
    // pointer TryOpenIniFile left. The first test guards its use with ASSERT_TRUE.
    std::unique_ptr<base::IniFile> ScanIni() {
        std::unique_ptr<base::IniFile> ini;
        EXPECT_TRUE(TryOpenIniFile(ini, Work(std::string(kScanIni)), base::TextEncoding::Utf8));
        return ini;
    }
    // The load result is not checked. The list holds whatever TryLoadStringList put into it, and
    // stays empty if it added nothing. Raw lines let BlocksOf see every Status= line of a section,
    // repeated keys included.
    std::vector<std::string> PlusLines() {
        std::vector<std::string> lines;
        TryLoadStringList(lines, Work(std::string(kDevicesPlusIni)));
        return lines;
    }
    // The "Status=" of every block of the section, in order.
    std::vector<std::string> BlocksOf(const DeviceSpec& d) {
        // Exact equality with "[<section>]" leaves sub-sections such as "[<section>-drv-0]" out:
        // such a header turns inside off, so their Status lines are not counted.
        const std::string header = "[" + SectionOf(d) + "]";
        std::vector<std::string> statuses;
        bool inside = false;
        for (const std::string& line : PlusLines()) {
            // Every line that starts with '[' decides anew whether we are in the wanted section.
            // substr(7) drops the seven characters of "Status=", so "Status=Success" yields
            // "Success".
            if (!line.empty() && line[0] == '[')
                inside = line == header;
            else if (inside && line.starts_with("Status="))
                statuses.push_back(line.substr(7));
        }
        return statuses;
    }
    // The "Scan.ini" section of a device, or "".
    std::string ResultOf(base::IniFile& scan, const DeviceSpec& d) {
        // Same case-insensitive EnumKey search as SectionOf, but an absent device returns ""
        // without a failure, because several tests assert that a device got no result section.
        for (const std::string& s : scan.ReadSections())
            if (base::EqualsNoCase(scan.ReadString(s, "EnumKey", ""), d.id))
                return s;
        return {};
    }

    // Returns false and leaves value untouched when the per-ID gate is not stored in the current
    // user's registry. Otherwise it reads the stored bool, with true as RegReadBool's default, and
    // returns true. Tests preset value to true and check the return value first.
    static bool AllowOldStored(bool& value) {
        if (!RegValueExists(platform::HKey::CurrentUser, matching::kAllowOldKey, matching::kAllowOldValue))
            return false;
        value =
            RegReadBool(platform::HKey::CurrentUser, matching::kAllowOldKey, matching::kAllowOldValue, true);
        return true;
    }

    // The inventory, opened by Inventory. Some tests write to it before a run, and others reopen
    // it after a run to see what the scan saved back.
    std::unique_ptr<base::IniFile> devices_;
};

// One offered driver covers the whole path. The newer database date leads to a query and a
// Scan.ini result, a Success block and a WinnerHash line in DevicesPlus.ini, an inventory updated
// with the key and driver identity, and a package status moved from Installed to Downloaded.
TEST_F(GenerateTest, OfferedDriverWritesScanAndSnapshotFiles) {
    const DeviceSpec nic = Nic("1000"), older = Nic("1001");
    Add({nic, older});
    Inventory();
    // DriverDateRaw is the installed driver date as a TDateTime. It must be positive so that "one
    // day later" below is a real date.
    const base::TDateTime installed = devices_->ReadFloat(SectionOf(older), "DriverDateRaw", 0);
    ASSERT_GT(installed, 0);
    // nic gets 2030-01-01, far past its 2021 driver. older gets its own driver day plus one,
    // formatted by FormatProgramDate; the two-day rule in TimeZoneTest does not count that as
    // newer.
    matchtest::WriteDatabase(
        DbPath(),
        {{KeyOf(nic), "2030-01-01"}, {KeyOf(older), FormatProgramDate(true, base::DateOf(installed) + 1)}});
    // Both keys have a server answer, so older's zero queries come from the date rule and not from
    // a missing answer.
    server_.Answer(KeyOf(nic), ServerAnswer{});
    server_.Answer(KeyOf(older), ServerAnswer{});
    // An installed package offered again goes back to "Downloaded" (its archive is still there).
    const std::string package = matchtest::kHash + ".7z";
    // The status file sits in the work folder and the archive in the download folder. The run
    // rewrites the status to Downloaded, as checked further down.
    ASSERT_TRUE(TrySaveMemoryStream("[Settings]\r\nStatus=Installed\r\n", Work(package + ".status")));
    ASSERT_TRUE(platform::ForceDirectories(Folders().Download));
    ASSERT_TRUE(TrySaveMemoryStream("7z", Folders().Download + package));

    // timeToShow 0, so no pacing delay.
    const RunResult r = Run();
    EXPECT_EQ(r.finals, 1);
    EXPECT_EQ(r.final, TDriverResultStatus::drFinished);
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(server_.Queries(KeyOf(nic)), 1);
    EXPECT_EQ(server_.Queries(KeyOf(older)), 0) << "a database date one day newer is no update";
    EXPECT_EQ(r.namedReports, r.scanning / 2) << "a name on every second report";

    auto scan = ScanIni();
    ASSERT_TRUE(scan);
    // The comparison covers the whole key list, so adding, dropping or reordering a Settings key
    // fails this test.
    EXPECT_EQ(
        scan->ReadSection("Settings"),
        (std::vector<std::string>{"Program", "ProgramCreated", "Generated", "GeneratedTime", "GeneratedRaw",
                                  "Windows", "x64", "Version", "BaseNew", "TimeToGenerate"}));
    // The same date that the install-record test stores as InstalledBaseDate for "this very
    // database".
    EXPECT_EQ(scan->ReadString("Settings", "BaseNew", ""), "2026-12-01");
    EXPECT_EQ(scan->ReadString("Settings", "Version", ""), "1");
    EXPECT_EQ(scan->ReadString("Errors", "Dump", ""), "0");
    const std::string s = ResultOf(*scan, nic);
    // The only offered device gets result section "1".
    ASSERT_EQ(s, "1");
    // Exact key order of a result section; any change to the writer's order fails here.
    EXPECT_EQ(scan->ReadSection(s), (std::vector<std::string>{"DeviceName",
                                                              "FName",
                                                              "PackageName",
                                                              "AltFName",
                                                              "Date1",
                                                              "Date1Raw",
                                                              "Date2",
                                                              "Vendor",
                                                              "Version1",
                                                              "Version2",
                                                              "Installer",
                                                              "Description",
                                                              "DeviceDescription",
                                                              "Class",
                                                              "ClassName",
                                                              "ClassGUID",
                                                              "InfPath",
                                                              "InfSection",
                                                              "IsConnected",
                                                              "IsFailed",
                                                              "HardId",
                                                              "HardIdRaw",
                                                              "Md5Hash",
                                                              "FullHID",
                                                              "DeviceIniSection",
                                                              "EnumKey",
                                                              "ClassKey",
                                                              "IsPending",
                                                              "IsSystemDriver",
                                                              "IsNewSystem",
                                                              "BaseDate",
                                                              "DeviceID",
                                                              "Size",
                                                              "DriverID",
                                                              "BaseDateOld"}));
    EXPECT_EQ(scan->ReadString(s, "DeviceName", ""), "Kestrel NIC 1000");
    EXPECT_EQ(scan->ReadString(s, "FName", ""), package);
    EXPECT_EQ(scan->ReadString(s, "PackageName", ""), package);
    // Date1 is the installed driver's date from the inventory. Date2 is the database date
    // rewritten from YYYY-MM-DD to MM-DD-YYYY, so "2030-01-01" becomes "01-01-2030".
    EXPECT_EQ(scan->ReadString(s, "Date1", ""), "05-17-2021");
    EXPECT_EQ(scan->ReadString(s, "Date2", ""), "01-01-2030");
    EXPECT_EQ(scan->ReadString(s, "Version1", ""), "3.14.15.92");
    // The C++ literal holds four backslashes, so the stored text is PCI\\VEN_1AF4&DEV_1000, with
    // the separator doubled.
    EXPECT_EQ(scan->ReadString(s, "HardId", ""), "PCI\\\\VEN_1AF4&DEV_1000");
    EXPECT_EQ(scan->ReadString(s, "ClassName", ""), "Net");
    EXPECT_EQ(scan->ReadString(s, "InfPath", ""), "oem42.inf");
    EXPECT_EQ(scan->ReadString(s, "IsPending", ""), "0");
    EXPECT_EQ(scan->ReadString(s, "DeviceIniSection", ""), SectionOf(nic));
    EXPECT_EQ(scan->ReadString(s, "DeviceID", ""), KeyOf(nic));
    EXPECT_EQ(scan->ReadString(s, "Size", ""), "5000000000");
    EXPECT_EQ(scan->ReadString(s, "DriverID", ""), "77");
    EXPECT_EQ(scan->ReadString(s, "BaseDateOld", ""), "2026-12-01");
    // older was never queried and so has no result section.
    EXPECT_EQ(ResultOf(*scan, older), "");

    // Exactly one block for the device's own section; the "-drv-0" sub-section is excluded by
    // BlocksOf.
    EXPECT_EQ(BlocksOf(nic), std::vector<std::string>{"Success"});
    const std::vector<std::string> plus = PlusLines();
    // The WinnerHash line joins the package hash, the doubled-backslash hardware ID and the
    // provider "Kestrel" with underscores.
    EXPECT_NE(std::find(plus.begin(), plus.end(),
                        "WinnerHash=" + matchtest::kHash + "_PCI\\\\VEN_1AF4&DEV_1000_Kestrel"),
              plus.end());
    EXPECT_NE(std::find(plus.begin(), plus.end(), "[" + SectionOf(nic) + "-drv-0]"), plus.end());

    // The inventory is saved with the keys and the driver identity fetched on the way.
    ASSERT_TRUE(TryOpenIniFile(devices_, Work(std::string(kDevicesIni)), base::TextEncoding::Utf8));
    // The scan wrote the device key and the provider and version read from the device back into
    // the inventory file, which is why devices_ is reopened first.
    EXPECT_EQ(devices_->ReadString(SectionOf(nic), "DeviceID", ""), KeyOf(nic));
    EXPECT_EQ(devices_->ReadString(SectionOf(nic), "DrvProvider", ""), "Kestrel");
    EXPECT_EQ(devices_->ReadString(SectionOf(nic), "DrvDriverVersion", ""), "3.14.15.92");

    std::unique_ptr<base::IniFile> status;
    // Opened without an encoding argument, unlike the UTF-8 inventory and scan files.
    ASSERT_TRUE(TryOpenIniFile(status, Work(package + ".status")));
    EXPECT_EQ(status->ReadString("Settings", "Status", ""), "Downloaded");
    EXPECT_TRUE(LogHas("Found in new system " + KeyOf(nic)));
}

TEST_F(GenerateTest, InstallRecordsMakePendingBlocksAndSkips) {
    const DeviceSpec installed = Nic("1002"), updated = Nic("1003");
    Add({installed, updated});
    Inventory();
    matchtest::WriteDatabase(DbPath(), {{KeyOf(installed), "2030-01-01"}, {KeyOf(updated), "2030-01-01"}});
    server_.Answer(KeyOf(installed), ServerAnswer{});
    server_.Answer(KeyOf(updated), ServerAnswer{});
    // An install record with the same hash as the offered package and InstalledStatus "1" turns
    // the offer into a Pending block with no Scan.ini result.
    devices::WritePseudoEnumRegistryStringProperty(installed.id, "InstalledVersion", matchtest::kHash);
    devices::WritePseudoEnumRegistryStringProperty(installed.id, "InstalledStatus", "1");
    // Already updated from this very database: not even looked up.
    devices::WritePseudoEnumRegistryStringProperty(updated.id, "InstalledBaseDate", "2026-12-01");
    devices::WritePseudoEnumRegistryStringProperty(updated.id, "InstalledStatus", "1");

    const RunResult r = Run();
    EXPECT_EQ(r.final, TDriverResultStatus::drFinished);
    // Neither device becomes a result: installed is pending, and updated is skipped before any
    // lookup.
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(BlocksOf(installed), std::vector<std::string>{"Pending"});
    EXPECT_TRUE(BlocksOf(updated).empty());
    EXPECT_EQ(server_.Queries(KeyOf(updated)), 0);
    auto scan = ScanIni();
    EXPECT_EQ(ResultOf(*scan, installed), "");
    // With no result at all, not even section "1" exists.
    EXPECT_FALSE(scan->SectionExists("1"));
}

// Another PC's inventory: the file is all there is, even for a device this machine has as well. Its
// install record here makes no "Pending", its driver is not read from the device, the per-ID gate is not
// stored, and the Windows named decides what counts as an inbox driver.
TEST_F(GenerateTest, InventoryOnlyRunUsesTheFileAlone) {
    const DeviceSpec nic = Nic("1004");
    std::vector<DeviceSpec> all{nic};
    // Adds five more NICs, 1060 to 1064, for six devices and six database rows in all.
    for (int i = 0; i < 5; ++i)
        all.push_back(Nic("106" + std::to_string(i)));
    Add(all);
    Inventory();
    std::vector<matchtest::DbRow> rows;
    for (const DeviceSpec& d : all) {
        rows.push_back({KeyOf(d), "2030-01-01"});
        server_.Answer(KeyOf(d), ServerAnswer{});
    }
    // The extra arguments 0 and 10 are passed as the per-ID tests also pass them.
    matchtest::WriteDatabase(DbPath(), rows, 0, 10);
    devices::WritePseudoEnumRegistryStringProperty(nic.id, "InstalledVersion", matchtest::kHash);
    devices::WritePseudoEnumRegistryStringProperty(nic.id, "InstalledStatus", "1");
    const std::string section = SectionOf(nic);
    // Gives nic inbox-looking Dev fields in the file only. With the Windows 7 target below, this
    // makes IsSystemDriver 1 without touching the simulated device.
    devices_->WriteString(section, "DevProvider", "Microsoft");
    devices_->WriteString(section, "DevDriverVersion", "6.1.7601.17514");
    ASSERT_TRUE(TryUpdateIniFile(*devices_, base::TextEncoding::Utf8));

    // A separate result folder. The checks at the end confirm that nothing lands in the work
    // folder's Scan.ini.
    const std::string folder = Work("other\\");
    ASSERT_TRUE(platform::ForceDirectories(folder));
    matching::TMatchOptions options;
    options.InventoryOnly = true;
    // Target OS 7, not 64-bit, which shows up as Windows=7 and x64=0 in Settings.
    options.Os = matching::TTargetOs{7, false};
    options.ResultFolder = folder;
    int found = -1;
    matching::GenerateDriverResult(
        0, "", "", folder + "Scan.ini", folder + "DevicesPlus.ini",
        [&](TDriverResultStatus s, const std::string&, int32_t, int32_t f, int32_t, bool&) {
            if (IsFinal(s))
                found = f;
        },
        options);
    // All six devices are found, nic included despite its install record on this machine.
    EXPECT_EQ(found, 6);
    std::unique_ptr<base::IniFile> scan;
    ASSERT_TRUE(TryOpenIniFile(scan, folder + "Scan.ini", base::TextEncoding::Utf8));
    EXPECT_EQ(scan->ReadString("Settings", "Windows", ""), "7");
    EXPECT_EQ(scan->ReadString("Settings", "x64", ""), "0");
    const std::string offered = ResultOf(*scan, nic);
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(scan->ReadString(offered, "IsPending", ""), "0");
    EXPECT_EQ(scan->ReadString(offered, "IsSystemDriver", ""), "1") << "6.1.7601 is Windows 7's own";
    // The package's .pre file is written into the result folder rather than the work folder.
    EXPECT_TRUE(platform::FileExists(folder + matchtest::kHash + ".7z.pre"));
    EXPECT_FALSE(platform::FileExists(Work(std::string(kScanIni))));

    ASSERT_TRUE(TryOpenIniFile(devices_, Work(std::string(kDevicesIni)), base::TextEncoding::Utf8));
    // The reopened inventory has no DrvProvider for nic, so the driver was not read from this
    // machine's device.
    EXPECT_FALSE(devices_->ValueExists(section, "DrvProvider")) << "read from this machine's device";
    bool stored = true;
    // Six results, yet no per-ID gate is stored.
    EXPECT_FALSE(AllowOldStored(stored));
}

// Another program's update has the database set aside: the scan waits for that update's end and runs on
// the database it leaves; a cancel ends the wait. Without such an update a missing database fails at once.
TEST_F(GenerateTest, MissingDatabaseWaitsForAnotherProgramsUpdate) {
    Add({Nic("1040")});
    Inventory();
    // No database and no update lock: the run fails at once and never logs the wait.
    EXPECT_EQ(Run().final, TDriverResultStatus::drFailed);
    EXPECT_TRUE(LogHas("BasePath not found"));
    EXPECT_FALSE(LogHas("waiting for another program's database update"));

    // The lock held here stands for the other program's update.
    bool existed = true;
    // existed must come back false, proving this test created the lock and no other holder is in
    // the way.
    std::unique_ptr<platform::NamedMutex> other =
        platform::NamedMutex::Create(std::string(kMutexDbUpdate), existed);
    ASSERT_TRUE(other);
    ASSERT_FALSE(existed);
    // While the scan waits it keeps sending drScanning reports. On the second one the hook writes
    // an empty database and drops the lock, which ends the wait and lets the run finish on that
    // database.
    RunResult r = Run(0, [&](TDriverResultStatus s, int reportNo, bool&) {
        if (s == TDriverResultStatus::drScanning && reportNo == 2 && other) {
            matchtest::WriteDatabase(DbPath(), {}, 0, 10);
            other.reset();
        }
    });
    EXPECT_EQ(r.final, TDriverResultStatus::drFinished);
    EXPECT_EQ(r.finals, 1);
    EXPECT_TRUE(LogHas("waiting for another program's database update"));

    // Start again with no database and the lock held, so the run waits again.
    ASSERT_TRUE(platform::DeleteFile(DbPath()));
    other = platform::NamedMutex::Create(std::string(kMutexDbUpdate), existed);
    ASSERT_TRUE(other);
    // cancel is assigned on every call, false except on scanning report 2, which ends the wait
    // with exactly one drCancelled.
    r = Run(0, [&](TDriverResultStatus s, int reportNo, bool& cancel) {
        cancel = s == TDriverResultStatus::drScanning && reportNo == 2;
    });
    EXPECT_EQ(r.final, TDriverResultStatus::drCancelled);
    EXPECT_EQ(r.finals, 1);
}

TEST_F(GenerateTest, IgnoredAndConditionDevicesAreHandledWithoutAnyBlock) {
    const DeviceSpec ignored = Nic("1030");
    DeviceSpec intel = Nic("1031");
    // The Intel manufacturer and provider go with the server answer whose condition is "1" below;
    // the log shows this device dropped "because condition".
    intel.mfg = "Intel Corporation";
    intel.driver->provider = "Intel";
    Add({ignored, intel});
    Inventory();
    // With per-ID keys in the database, a device not handled in pass 1 would be looked up again.
    matchtest::WriteDatabase(DbPath(), {{KeyOf(ignored), "2100-01-01"}, {KeyOf(intel), "2030-01-01"}}, 0, 10);
    ServerAnswer condition;
    condition.condition = "1";
    condition.date = "2023-01-01";
    server_.Answer(KeyOf(intel), condition);

    const RunResult r = Run();
    EXPECT_EQ(r.final, TDriverResultStatus::drFinished);
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(server_.Queries(KeyOf(ignored)), 0);
    // The condition device is queried once, and the answer then drops it.
    EXPECT_EQ(server_.Queries(KeyOf(intel)), 1);
    EXPECT_TRUE(LogHas("Ignore because ignore " + KeyOf(ignored)));
    EXPECT_TRUE(LogHas("Ignore because condition " + KeyOf(intel)));
    EXPECT_TRUE(BlocksOf(ignored).empty());
    EXPECT_TRUE(BlocksOf(intel).empty());
    EXPECT_FALSE(ScanIni()->SectionExists("1"));
}

TEST_F(GenerateTest, PerIdLookupUntilFiveResultsThenNeverAgain) {
    // byId has an extra compatible ID ahead of the class code. Only that ID's single-ID key is in
    // the first database, so pass 1 by device key finds nothing for it.
    const DeviceSpec byId = Nic("1041", {"PCI\\VEN_1AF4&DEV_1041_GENERIC", "PCI\\CC_0200"}),
                     none = Nic("1042");
    std::vector<DeviceSpec> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(Nic("105" + std::to_string(i)));
    std::vector<DeviceSpec> all = {byId, none};
    all.insert(all.end(), five.begin(), five.end());
    Add(all);
    Inventory();
    // Single-ID key built with DeviceKey('1', id), as opposed to the list-based KeyOf.
    const std::string idKey = matching::DeviceKey('1', "PCI\\VEN_1AF4&DEV_1041_GENERIC");
    server_.Answer(idKey, ServerAnswer{});

    // Scan 1: nothing found by device key, so pass 2 asks by single IDs.
    matchtest::WriteDatabase(DbPath(), {{idKey, "2030-01-01"}}, 0, 10);
    RunResult r = Run();
    EXPECT_EQ(r.final, TDriverResultStatus::drFinished);
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(server_.Queries(idKey), 1);
    EXPECT_EQ(BlocksOf(byId), std::vector<std::string>{"Success"});
    // none has no candidate in either pass and gets exactly one VerDots block.
    EXPECT_EQ(BlocksOf(none), std::vector<std::string>{"VerDots"}) << "exactly one block without a candidate";
    auto scan = ScanIni();
    // The result's DeviceID is the single-ID key, showing it came from pass 2.
    EXPECT_EQ(scan->ReadString(ResultOf(*scan, byId), "DeviceID", ""), idKey);
    EXPECT_EQ(ResultOf(*scan, none), "");
    bool allowOld = true;
    // One result does not store the gate.
    EXPECT_FALSE(AllowOldStored(allowOld));

    // Scan 2: five results in pass 1 close the gate for good.
    std::vector<matchtest::DbRow> rows = {{idKey, "2030-01-01"}};
    for (const DeviceSpec& d : five) {
        rows.push_back({KeyOf(d), "2030-01-01"});
        server_.Answer(KeyOf(d), ServerAnswer{});
    }
    matchtest::WriteDatabase(DbPath(), rows, 0, 10);
    r = Run();
    EXPECT_EQ(r.found, 5);
    EXPECT_EQ(server_.Queries(idKey), 1);
    EXPECT_EQ(BlocksOf(byId), std::vector<std::string>{"VerDots"});
    // The gate is now stored as false.
    ASSERT_TRUE(AllowOldStored(allowOld));
    EXPECT_FALSE(allowOld);

    // Scan 3: fewer than five again, but the stored gate stays shut.
    matchtest::WriteDatabase(DbPath(), {{idKey, "2030-01-01"}}, 0, 10);
    r = Run();
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(server_.Queries(idKey), 1);
    EXPECT_EQ(BlocksOf(byId), std::vector<std::string>{"VerDots"});
}

// Pass 2 asks the per-ID keys in the order regular IDs then compatible ones; the first candidate wins.
TEST_F(GenerateTest, PerIdLookupTakesTheFirstIdInListOrder) {
    const DeviceSpec nic = devtest::Device(
        "PCI\\VEN_1AF4&DEV_1110\\3&11583659&0&10", devtest::kNetClass, "Kestrel NIC 1110",
        {"PCI\\VEN_1AF4&DEV_1110&REV_01", "PCI\\VEN_1AF4&DEV_1110"}, {"PCI\\CC_020000", "PCI\\CC_0200"});
    Add({nic});
    Inventory();
    // Four single-ID keys, two regular IDs then two compatible ones, in the device's list order.
    // Each has a server answer, so only the database decides which ones qualify.
    const std::string r1 = matching::DeviceKey('1', "PCI\\VEN_1AF4&DEV_1110&REV_01");
    const std::string r2 = matching::DeviceKey('1', "PCI\\VEN_1AF4&DEV_1110");
    const std::string c1 = matching::DeviceKey('1', "PCI\\CC_020000");
    const std::string c2 = matching::DeviceKey('1', "PCI\\CC_0200");
    for (const std::string& key : {r1, r2, c1, c2})
        server_.Answer(key, ServerAnswer{});
    // Database order does not matter. The winner is the first present key in order r1, r2, c1, c2.
    // For example, with {c2, r2, c1}, r1 is absent, so r2 wins.
    const struct {
        std::vector<std::string> inDatabase;
        std::string winner;
    } cases[] = {
        {{c2, c1, r2, r1}, r1},
        {{c2, r2, c1}, r2}, // a regular ID beats a compatible one listed before it in the database
        {{c2, c1}, c1},
        {{c2}, c2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.winner);
        std::vector<matchtest::DbRow> rows;
        for (const std::string& key : c.inDatabase)
            rows.push_back({key, "2030-01-01"});
        matchtest::WriteDatabase(DbPath(), rows, 0, 10);
        // Counts are taken before each run so every case checks only its own queries. The winner
        // is asked once, and every other key, present or not, is never asked.
        std::map<std::string, int> before;
        for (const std::string& key : {r1, r2, c1, c2})
            before[key] = server_.Queries(key);
        const RunResult r = Run();
        EXPECT_EQ(r.found, 1);
        auto scan = ScanIni();
        EXPECT_EQ(scan->ReadString(ResultOf(*scan, nic), "DeviceID", ""), c.winner);
        for (const std::string& key : {r1, r2, c1, c2})
            EXPECT_EQ(server_.Queries(key) - before[key], key == c.winner ? 1 : 0) << key;
        EXPECT_EQ(BlocksOf(nic), std::vector<std::string>{"Success"});
    }
}

// What pass 2 finds passes the same marks as pass 1, and one driver is offered once however many devices
// lead to it.
TEST_F(GenerateTest, PerIdCandidatesDropIgnoreConditionAndAlreadyHandledKeys) {
    // first and twin share one compatible ID, so both lead to the same single-ID key in pass 2.
    const DeviceSpec first = Nic("1120", {"PCI\\VEN_1AF4&DEV_11XX"}),
                     twin = Nic("1121", {"PCI\\VEN_1AF4&DEV_11XX"});
    const DeviceSpec ignored = Nic("1122", {"PCI\\VEN_1AF4&DEV_IGNR"});
    DeviceSpec intel = Nic("1123", {"PCI\\VEN_8086&DEV_COND"});
    intel.mfg = "Intel Corporation";
    intel.driver->provider = "Intel";
    Add({first, twin, ignored, intel});
    Inventory();
    const std::string shared = matching::DeviceKey('1', "PCI\\VEN_1AF4&DEV_11XX");
    const std::string ignoreKey = matching::DeviceKey('1', "PCI\\VEN_1AF4&DEV_IGNR");
    const std::string conditionKey = matching::DeviceKey('1', "PCI\\VEN_8086&DEV_COND");
    matchtest::WriteDatabase(
        DbPath(), {{shared, "2030-01-01"}, {ignoreKey, "2100-01-01"}, {conditionKey, "2030-01-01"}}, 0, 10);
    server_.Answer(shared, ServerAnswer{});
    ServerAnswer condition;
    condition.condition = "1";
    condition.date = "2023-01-01";
    server_.Answer(conditionKey, condition);

    const RunResult r = Run();
    EXPECT_EQ(r.final, TDriverResultStatus::drFinished);
    EXPECT_EQ(r.found, 1);
    auto scan = ScanIni();
    EXPECT_EQ(scan->ReadString(ResultOf(*scan, first), "DeviceID", ""), shared);
    // twin reaches the shared key after first has handled it, so it gets no second result.
    EXPECT_EQ(ResultOf(*scan, twin), "") << "the shared key was already handled";
    EXPECT_FALSE(scan->SectionExists("2"));
    // The ignored key's row, dated 2100-01-01, is dropped without a query, just as in pass 1.
    EXPECT_EQ(server_.Queries(ignoreKey), 0);
    // Dropped candidates leave their devices handled: no block without a candidate either.
    for (const DeviceSpec* d : std::vector<const DeviceSpec*>{&twin, &ignored, &intel})
        EXPECT_TRUE(BlocksOf(*d).empty()) << d->id;
    EXPECT_EQ(BlocksOf(first), std::vector<std::string>{"Success"});
}

// Storage controllers only while drives may be handled; software printers without a driver date never.
TEST_F(GenerateTest, StorageControllersAndSoftwarePrintersAreSkipped) {
    constexpr const char* kHdc = "{4D36E96A-E325-11CE-BFC1-08002BE10318}";
    constexpr const char* kScsi = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
    constexpr const char* kPrinter = "{4D36E979-E325-11CE-BFC1-08002BE10318}";
    const DeviceSpec ahci = devtest::Device("PCI\\VEN_8086&DEV_A352\\3&11583659&0&B8", kHdc,
                                            "SATA AHCI Controller", {"PCI\\VEN_8086&DEV_A352"});
    const DeviceSpec raid = devtest::Device("PCI\\VEN_1000&DEV_0097\\3&11583659&0&C0", kScsi,
                                            "RAID Controller", {"PCI\\VEN_1000&DEV_0097"});
    DeviceSpec pdf =
        devtest::Device("SWD\\PRINTENUM\\{0C2E1A5C-6E31-4C4B-9D1B-7A3A0C1A2B3C}", kPrinter,
                        "Microsoft Print to PDF", {"PRINTENUM\\{084F01FA-E634-4D77-83EE-074817C03581}"});
    // An empty driver date shows up in the inventory as 12-30-1899, checked just below.
    pdf.driver->date = "";
    DeviceSpec queue = devtest::Device("ROOT\\PRINTER\\0000", kPrinter, "Fax", {"ROOT\\PRINTER_FAX"});
    queue.driver->date = "";
    // A software printer with a real driver date, and a USB printer, are ordinary devices.
    const DeviceSpec dated = devtest::Device("SWD\\PRINTENUM\\{1D2E1A5C-6E31-4C4B-9D1B-7A3A0C1A2B3C}",
                                             kPrinter, "Kestrel Printer", {"PRINTENUM\\KESTREL_PRINTER"});
    Add({ahci, raid, pdf, queue, dated});
    Inventory();
    // Preconditions that the classification inputs reached the inventory as the skip rules expect.
    ASSERT_EQ(devices_->ReadString(SectionOf(pdf), "DriverDate", ""), "12-30-1899");
    ASSERT_EQ(devices_->ReadString(SectionOf(ahci), "ClassName", ""), "hdc");
    ASSERT_EQ(devices_->ReadString(SectionOf(raid), "ClassName", ""), "SCSIAdapter");
    std::vector<matchtest::DbRow> rows;
    for (const DeviceSpec* d : std::vector<const DeviceSpec*>{&ahci, &raid, &pdf, &queue, &dated}) {
        rows.push_back({KeyOf(*d), "2030-01-01"});
        server_.Answer(KeyOf(*d), ServerAnswer{});
    }
    matchtest::WriteDatabase(DbPath(), rows);

    // No AHCI driver at boot: drives are not ours to touch.
    std::string error;
    // Only an NVMe drive and caches reset, so AllowToHandleDrives is false. The AHCI and RAID
    // controllers are skipped along with both undated printers, and only the dated software
    // printer is found.
    ASSERT_TRUE(platform::sim::SetPhysicalDrives({"NVMe"}, error)) << error;
    devices::ResetDeviceCachesForTesting();
    ASSERT_FALSE(devices::AllowToHandleDrives());
    EXPECT_EQ(Run().found, 1);
    for (const DeviceSpec* d : std::vector<const DeviceSpec*>{&ahci, &raid, &pdf, &queue})
        EXPECT_EQ(server_.Queries(KeyOf(*d)), 0) << d->id;
    EXPECT_EQ(server_.Queries(KeyOf(dated)), 1);

    // With AHCI started at boot, drives may be handled. Both controllers are queried, while the
    // undated printers are still never asked, for three results.
    devtest::StartAhciAtBoot();
    devices::ResetDeviceCachesForTesting();
    ASSERT_TRUE(devices::AllowToHandleDrives());
    EXPECT_EQ(Run().found, 3);
    EXPECT_EQ(server_.Queries(KeyOf(ahci)), 1);
    EXPECT_EQ(server_.Queries(KeyOf(raid)), 1);
    EXPECT_EQ(server_.Queries(KeyOf(pdf)), 0);
    EXPECT_EQ(server_.Queries(KeyOf(queue)), 0);
}

TEST_F(GenerateTest, DeveloperMachineKeepsThePerIdGateOpen) {
    std::vector<DeviceSpec> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(Nic("106" + std::to_string(i)));
    Add(five);
    Inventory();
    std::vector<matchtest::DbRow> rows;
    for (const DeviceSpec& d : five) {
        rows.push_back({KeyOf(d), "2030-01-01"});
        server_.Answer(KeyOf(d), ServerAnswer{});
    }
    matchtest::WriteDatabase(DbPath(), rows);
    // An empty marker file at kDeveloperMarkerFile, a path relative to the current directory. With
    // it present, five results leave the gate unstored.
    ASSERT_TRUE(TrySaveMemoryStream("", std::string(matching::kDeveloperMarkerFile)));
    EXPECT_EQ(Run().found, 5);
    bool allowOld = true;
    EXPECT_FALSE(AllowOldStored(allowOld));
}

// Driver dates reach the scan as local date-times of the driver's day, so on a machine east of UTC they
// carry an hour of the day and west of UTC they fall on the evening before. The two-day rule counts the
// driver's calendar days either way.
class TimeZoneTest : public GenerateTest, public ::testing::WithParamInterface<int> {
protected:
    // The "minimal" builtin profile with only the time-zone bias changed.
    static platform::MachineProfile WithBias(int biasMinutes) {
        platform::MachineProfile p;
        platform::BuiltinProfile("minimal", p);
        p.timeZoneBiasMinutes = biasMinutes;
        return p;
    }
    // Each parameter value builds its own machine profile, so every instance runs the same test
    // under a different bias.
    TimeZoneTest() : zone_(WithBias(GetParam())) {}

    testsupport::TempMachine zone_; // made after the fixture's own machine, so it is the current one
};

TEST_P(TimeZoneTest, TwoDayRuleCountsTheDriversCalendarDays) {
    const DeviceSpec nic = Nic("1130"); // driver dated 5-17-2021
    Add({nic});
    Inventory();
    ASSERT_EQ(devices_->ReadString(SectionOf(nic), "DriverDate", ""), "05-17-2021");
    server_.Answer(KeyOf(nic), ServerAnswer{});
    const struct {
        const char* databaseDate;
        bool asked;
    } cases[] = {{"2021-05-16", false}, {"2021-05-17", false}, {"2021-05-18", false}, {"2021-05-19", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.databaseDate);
        matchtest::WriteDatabase(DbPath(), {{KeyOf(nic), c.databaseDate}});
        const int before = server_.Queries(KeyOf(nic));
        Run();
        EXPECT_EQ(server_.Queries(KeyOf(nic)) - before, c.asked ? 1 : 0);
    }
}

// Bias is minutes subtracted from local time to get UTC, so -120 is named East, 300 West and 0
// Utc. The names become part of each instance's test name.
INSTANTIATE_TEST_SUITE_P(EastAndWestOfUtc, TimeZoneTest, ::testing::Values(-120, 0, 300),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param < 0 ? std::string("East") : info.param > 0 ? "West" : "Utc";
                         });

TEST_F(GenerateTest, DisconnectedPortsAndNonOemDevicesAreNeverMatched) {
    DeviceSpec port = devtest::Device("ACPI\\PNP0501\\1", kPortsClass, "Communications Port",
                                      {"ACPI\\PNP0501"}, {"*PNP0501"});
    // All three devices are absent. port has the kPortsClass class, and inboxNic's inf is not an
    // oem*.inf like the fixture's oem42.inf.
    port.present = false;
    DeviceSpec goneNic = Nic("1070");
    goneNic.present = false;
    DeviceSpec inboxNic = Nic("1071");
    inboxNic.present = false;
    inboxNic.driver->inf = "net1ix64.inf";
    Add({port, goneNic, inboxNic});
    Inventory();
    // Precondition: the inventory records each device as not connected.
    for (const DeviceSpec* d : {&port, &goneNic, &inboxNic})
        ASSERT_FALSE(devices_->ReadBool(SectionOf(*d), "IsConnected", true)) << d->id;
    std::vector<matchtest::DbRow> rows;
    for (const DeviceSpec* d : {&port, &goneNic, &inboxNic}) {
        rows.push_back({KeyOf(*d), "2030-01-01"});
        server_.Answer(KeyOf(*d), ServerAnswer{});
    }
    matchtest::WriteDatabase(DbPath(), rows);

    const RunResult r = Run();
    // Only goneNic, an absent device with an oem driver, is queried and offered. Its result keeps
    // IsConnected 0.
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(server_.Queries(KeyOf(port)), 0);
    EXPECT_EQ(server_.Queries(KeyOf(inboxNic)), 0);
    EXPECT_EQ(server_.Queries(KeyOf(goneNic)), 1);
    auto scan = ScanIni();
    EXPECT_EQ(ResultOf(*scan, goneNic), "1");
    EXPECT_EQ(scan->ReadString("1", "IsConnected", ""), "0");
    EXPECT_TRUE(BlocksOf(port).empty());
}

TEST_F(GenerateTest, CancelFromTheCallbackSavesWhatWasWritten) {
    const DeviceSpec first = Nic("1080"), second = Nic("1081");
    Add({first, second});
    Inventory();
    matchtest::WriteDatabase(DbPath(), {{KeyOf(first), "2030-01-01"}, {KeyOf(second), "2030-01-01"}});
    server_.Answer(KeyOf(first), ServerAnswer{});
    server_.Answer(KeyOf(second), ServerAnswer{});
    const std::string firstSection = SectionOf(first);

    // Cancel at the report that follows the first device's section.
    int cancelAt = 0;
    const std::vector<std::string> sections = devices_->ReadSections();
    for (const std::string& s : sections)
        if (IsIntegerName(s) && ++cancelAt && s == firstSection)
            break;
    // Cancel on the report after first's section. scanning then equals cancelAt + 1, second is
    // never queried, and first's result and Success block are saved.
    const RunResult r = Run(0, [&](TDriverResultStatus s, int reportNo, bool& cancel) {
        if (s == TDriverResultStatus::drScanning && reportNo == cancelAt + 1)
            cancel = true;
    });
    EXPECT_EQ(r.finals, 1);
    EXPECT_EQ(r.final, TDriverResultStatus::drCancelled);
    EXPECT_EQ(r.scanning, cancelAt + 1);
    EXPECT_EQ(server_.Queries(KeyOf(second)), 0);
    auto scan = ScanIni();
    EXPECT_EQ(ResultOf(*scan, first), "1");
    // TimeToGenerate is written even on a cancelled run.
    EXPECT_TRUE(scan->ValueExists("Settings", "TimeToGenerate"));
    EXPECT_EQ(BlocksOf(first), std::vector<std::string>{"Success"});
}

TEST_F(GenerateTest, PacingStretchesTheScanToTheAskedTime) {
    Add({Nic("1090"), Nic("1091"), Nic("1092")});
    Inventory();
    matchtest::WriteDatabase(DbPath(), {});
    // The fake clock lets pacing be measured with no real waiting.
    platform::ScopedFakeClock clock;
    const uint64_t before = platform::GetTickCount64();
    // timeToShow 10 stretches three devices and an empty database to between 8000 and 10000 ticks.
    EXPECT_EQ(Run(10).final, TDriverResultStatus::drFinished);
    const uint64_t took = platform::GetTickCount64() - before;
    EXPECT_GE(took, 8000u);
    EXPECT_LE(took, 10000u);

    const uint64_t again = platform::GetTickCount64();
    EXPECT_EQ(Run(0).final, TDriverResultStatus::drFinished);
    // With timeToShow 0 the same run takes under 1000 ticks.
    EXPECT_LT(platform::GetTickCount64() - again, 1000u);
}

TEST_F(GenerateTest, EveryFailureEndsWithOneFinalStatus) {
    Add({Nic("1100")});
    Inventory();
    const std::string devicesIni = Work(std::string(kDevicesIni));
    std::string inventory;
    ASSERT_TRUE(TryLoadMemoryStream(inventory, devicesIni));
    platform::ScopedFakeClock clock; // the retrying readers wait on it

    // Each case sets up one failure, says whether the callback should throw, and gives the
    // expected final status, an expected log line ("" skips the log check) and whether Scan.ini
    // should exist.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool throwInCallback;
        TDriverResultStatus status;
        std::string log;
        bool scanIni;
    } cases[] = {
        {"no database", [&] { platform::DeleteFile(DbPath()); }, false, TDriverResultStatus::drFailed,
         "BasePath not found", false},
        {"unreadable inventory",
         [&] {
             matchtest::WriteDatabase(DbPath(), {});
             // Overwrites the inventory with a value in raw bytes; the expected "TryOpenIniFile
             // failed" log shows the open rejecting it.
             ASSERT_TRUE(TrySaveMemoryStream("[1]\r\nDeviceDescRaw=\xff\xfe\xfd\r\n", devicesIni));
         },
         false, TDriverResultStatus::drFailed, "TryOpenIniFile failed", false},
        {"error inside the scan", [&] { ASSERT_TRUE(TrySaveMemoryStream(inventory, devicesIni)); }, true,
         TDriverResultStatus::drFailed, "Common error", false},
        {"program closing", [&] { TMainThread::SetTerminating(true); }, false,
         TDriverResultStatus::drCancelled, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both result files are removed before each case, so the existence checks below reflect
        // only that case.
        platform::DeleteFile(Work(std::string(kScanIni)));
        platform::DeleteFile(Work(std::string(kDevicesPlusIni)));
        c.prepare();
        const RunResult r = Run(0, [&](TDriverResultStatus s, int, bool&) {
            if (c.throwInCallback && s == TDriverResultStatus::drScanning)
                throw std::runtime_error("callback broke");
        });
        // Cleared right after each run so the flag set by the last case does not reach later
        // tests.
        TMainThread::SetTerminating(false);
        EXPECT_EQ(r.finals, 1);
        EXPECT_EQ(r.final, c.status);
        if (!c.log.empty()) {
            EXPECT_TRUE(LogHas(c.log));
        }
        EXPECT_EQ(platform::FileExists(Work(std::string(kScanIni))), c.scanIni);
        // DevicesPlus.ini is absent after every failure case, including the cancelled one.
        EXPECT_FALSE(platform::FileExists(Work(std::string(kDevicesPlusIni))));
    }
}

} // namespace
