// The candidate of one device key (database date, server answer and every filter), the current driver of
// a device, the inbox-driver rule and the "DevicesPlus.ini" block.
#include "tests/scan/MatchingFixture.h"

#include "core/Registry.h"

#include <optional>

namespace {

using matchtest::LogHas;
using matchtest::ServerAnswer;

class FindDriverTest : public matchtest::MatchingTest {};

struct FindCase {
    const char* name;
    std::string dbDate = {}; // "" no row, "dup" two rows
    std::optional<ServerAnswer> answer = {};
    std::string hardwareIds = "PCI\\VEN_1AF4&DEV_1000,PCI\\CC_0200";
    std::string infPath = "oem42.inf";
    bool isFailed = false;
    base::TDateTime installed = base::EncodeDate(2021, 5, 17);
    std::string manufacturer = "Kestrel", provider = "Kestrel";
    int queries = 1;
    bool candidate = false;
    std::string log = {}; // followed by the key where the message names it
    bool condition = false, ignore = false;
};

ServerAnswer With(void (*change)(ServerAnswer&)) {
    ServerAnswer a;
    change(a);
    return a;
}

TEST_F(FindDriverTest, DatabaseServerAndFilters) {
    const FindCase cases[] = {
        {.name = "no row", .dbDate = "", .answer = ServerAnswer{}, .queries = 0},
        {.name = "two rows",
         .dbDate = "dup",
         .answer = ServerAnswer{},
         .queries = 0,
         .log = "sltb.Count > 1"},
        {.name = "one day newer", .dbDate = "2021-05-18", .answer = ServerAnswer{}, .queries = 0},
        {.name = "ignore mark",
         .dbDate = "2100-01-01",
         .answer = ServerAnswer{},
         .queries = 0,
         .candidate = true,
         .ignore = true},
        {.name = "no answer", .dbDate = "2030-01-01", .log = "FindServerDriverInNewSystem failed"},
        {.name = "nothing",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) { a.result = "nothing"; }),
         .log = "Server returned nothing for "},
        {.name = "notfound",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) { a.result = "notfound"; }),
         .log = "Not found for "},
        {.name = "odd result",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) { a.result = "ok"; }),
         .log = "Result is wrong for "},
        {.name = "server date one day newer",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) { a.date = "2021-05-18"; }),
         .log = "Server date is lower ("},
        {.name = "Intel ID from another vendor",
         .dbDate = "2030-01-01",
         .answer = ServerAnswer{},
         .hardwareIds = "USB\\VID8086&PID_0001",
         .log = "VID8086 for "},
        {.name = "driver 0",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) { a.driverId = "0"; }),
         .log = "Wrong parameters"},
        {.name = "39-digit hash",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) { a.filehash.pop_back(); }),
         .log = "Wrong parameters"},
        {.name = "40 characters, not hex",
         .dbDate = "2030-01-01",
         .answer =
             With([](ServerAnswer& a) { a.filehash = "..\\..\\..\\Windows\\System32\\drivers\\xx.sys"; }),
         .log = "Wrong parameters"},
        {.name = "version without dot",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) { a.version = "2"; }),
         .log = "Wrong parameters"},
        {.name = "ignored by the server",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) {
             a.date = "2100-01-01";
             a.driverId = "0";
         }),
         .candidate = true,
         .ignore = true},
        {.name = "HP kernel-mode printer",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) { a.vendor = "HP"; }),
         .hardwareIds = "USBPRINT\\HPLASERJET_P1102",
         .log = "HP kernel mode driver for "},
        {.name = "condition, not an Intel driver",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) { a.condition = "1"; }),
         .candidate = true,
         .log = "Turning off condition 1 for "},
        {.name = "condition, Intel but no oem INF",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) { a.condition = "1"; }),
         .infPath = "net1ic64.inf",
         .manufacturer = "Intel",
         .candidate = true,
         .log = "Turning off condition 1 for "},
        {.name = "condition kept",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) {
             a.condition = "1";
             a.date = "2024-01-01";
         }),
         .provider = "Intel",
         .candidate = true,
         .condition = true},
        {.name = "condition, five years newer",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) { a.condition = "1"; }),
         .provider = "Intel",
         .candidate = true,
         .log = "Turning off condition 2 for "},
        {.name = "condition, INF for Microsoft only",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) {
             a.condition = "1";
             a.date = "2024-01-01";
         }),
         .infPath = "oem7.inf",
         .provider = "Intel",
         .candidate = true,
         .log = "Turning off condition 3 for "},
        {.name = "failed device, the one rejected Intel package",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) {
             a.condition = "1";
             a.version = "9.1.9.1006";
             a.date = "2013-07-31";
         }),
         .isFailed = true,
         .installed = base::EncodeDate(2010, 1, 1),
         .provider = "Intel"},
        {.name = "that package for a listed chipset",
         .dbDate = "2030-01-01",
         .answer = With([](ServerAnswer& a) {
             a.condition = "1";
             a.version = "9.1.9.1006";
             a.date = "2013-07-31";
         }),
         .hardwareIds = "PCI\\VEN_8086&DEV_2836",
         .isFailed = true,
         .installed = base::EncodeDate(2010, 1, 1),
         .provider = "Intel",
         .candidate = true,
         .condition = true},
    };
    ASSERT_TRUE(TrySaveMemoryStream("[Version]\r\nSignature=\"$Windows NT$\"\r\n[PackageInfo]\r\n"
                                    "Condition = Provider(Microsoft) Class(Net)\r\n",
                                    Folders().Windows + "INF\\oem7.inf"));

    std::vector<matchtest::DbRow> rows;
    std::vector<std::string> keys;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const FindCase& c = cases[i];
        keys.push_back(matching::DeviceKey('1', "CASE" + std::to_string(i)));
        if (c.dbDate == "dup") {
            rows.push_back({keys[i], "2030-01-01"});
            rows.push_back({keys[i], "2030-01-02"});
        } else if (!c.dbDate.empty()) {
            rows.push_back({keys[i], c.dbDate});
        }
        if (c.answer)
            server_.Answer(keys[i], *c.answer);
    }
    matchtest::WriteDatabase(DbPath(), rows);
    matching::TDriverDatabase db;
    std::string error;
    ASSERT_TRUE(db.Open(DbPath(), error)) << error;

    for (size_t i = 0; i < std::size(cases); ++i) {
        const FindCase& c = cases[i];
        SCOPED_TRACE(c.name);
        auto item = matching::FindDriverInNewSystem(keys[i], c.hardwareIds, c.infPath, db, c.isFailed,
                                                    c.installed, c.manufacturer, c.provider);
        EXPECT_EQ(server_.Queries(keys[i]), c.queries);
        ASSERT_EQ(item != nullptr, c.candidate);
        if (item) {
            EXPECT_EQ(item->IsConditionDriver, c.condition);
            EXPECT_EQ(item->IsIgnoreDevice, c.ignore);
            EXPECT_TRUE(item->IsNewSystem);
            EXPECT_EQ(item->DeviceID, keys[i]);
        }
        if (!c.log.empty()) {
            const bool namesKey = c.log.back() == ' ' || c.log.back() == '(';
            EXPECT_TRUE(LogHas(namesKey ? c.log + keys[i] : c.log)) << c.log;
        }
    }
}

TEST_F(FindDriverTest, CandidateCarriesTheServerAnswer) {
    const std::string key = matching::DeviceKey('0', "NIC");
    matchtest::WriteDatabase(DbPath(), {{key, "2029-06-30"}});
    ServerAnswer a;
    a.version = " 2.0.0.1 ";
    server_.Answer(key, a);
    matching::TDriverDatabase db;
    std::string error;
    ASSERT_TRUE(db.Open(DbPath(), error)) << error;
    auto item = matching::FindDriverInNewSystem(key, " pci\\ven_1af4&dev_1000 ,PCI\\CC_0200", "oem42.inf", db,
                                                false, base::EncodeDate(2021, 5, 17), "Kestrel", "Kestrel");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->HIDRaw, "PCI\\VEN_1AF4&DEV_1000");
    EXPECT_EQ(item->HID, "PCI\\\\VEN_1AF4&DEV_1000");
    EXPECT_EQ(item->Version, "2.0.0.1");
    EXPECT_EQ(item->Date, base::EncodeDate(2030, 1, 1)) << "the server's date, not the database's";
    EXPECT_EQ(item->Link, matchtest::kHash + ".7z");
    EXPECT_EQ(item->Filehash, matchtest::kHash);
    EXPECT_EQ(item->Size, 5000000000ull);
    EXPECT_EQ(item->DriverID, 77);
    EXPECT_EQ(item->Vendor, "Kestrel");
    EXPECT_EQ(item->Installer, "setup");
    EXPECT_EQ(item->DeviceDescription, "Kestrel Gigabit NIC");
    EXPECT_TRUE(item->IsFullHID && item->IsRegularHID && item->FoundByProvider && item->FoundByDate);
    EXPECT_EQ(item->HIDindex, -1);
    EXPECT_EQ(item->HIDInfIndex, -1);

    // With the kernel-mode policy set, an HP printer driver may be offered.
    const std::string printer = matching::DeviceKey('0', "PRINTER");
    matchtest::WriteDatabase(DbPath(), {{printer, "2029-06-30"}});
    ASSERT_TRUE(db.Open(DbPath(), error)) << error;
    a.vendor = "HP";
    server_.Answer(printer, a);
    RegWriteInteger(platform::HKey::LocalMachine, "SOFTWARE\\Policies\\Microsoft\\Windows NT\\Printers",
                    "KMPrintersAreBlocked", 1);
    EXPECT_TRUE(matching::FindDriverInNewSystem(printer, "MF\\HP_PRINT_1", "oem42.inf", db, false,
                                                base::EncodeDate(2021, 5, 17), "HP", "HP"));
}

TEST(InboxDriver, CanonicalMicrosoftWithGenerationPrefixOrMediaDate) {
    const base::TDateTime mediaDate = base::EncodeDate(2006, 6, 21) + 0.75;
    // The machine of the process is Windows 10: only the media date counts.
    testsupport::TempMachine machine("minimal");
    ASSERT_EQ(OsCode(), 10);
    EXPECT_TRUE(matching::IsInboxDriver("10.0.17763.1", "Microsoft", mediaDate));
    EXPECT_FALSE(matching::IsInboxDriver("10.0.17763.1", "Microsoft", base::EncodeDate(2018, 9, 15)));
    EXPECT_FALSE(matching::IsInboxDriver("6.1.7601.1", "Microsoft", base::EncodeDate(2018, 9, 15)));
    EXPECT_FALSE(matching::IsInboxDriver("10.0.17763.1", "Intel", mediaDate));
}

class CurrentDriverTest : public matchtest::MatchingTest {};

TEST_F(CurrentDriverTest, PicksDrvThenDevThenRegAndSkipsUnknownValues) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> keys;
        std::string provider, version;
        base::TDateTime date;
    } cases[] = {
        {"Drv first",
         {{"DrvProvider", "Intel Corporation"},
          {"DrvDriverVersion", "1.2.3.4"},
          {"DrvDriverDate", "44000"},
          {"DevProvider", "Realtek"},
          {"DevDriverVersion", "9.9.9.9"},
          {"DevDriverDate", "45000"}},
         "Intel",
         "1.2.3.4",
         44000},
        {"unknown Drv values fall through",
         {{"DrvProvider", "Unknown"},
          {"DrvDriverVersion", "0.0.0.0"},
          {"DrvDriverDate", "0"},
          {"DevProvider", "Microsoft Corporation"},
          {"DevDriverVersion", "Unknown"},
          {"RegDriverVersion", "3.0.0.1"},
          {"RegDriverDate", "43000,5"}},
         "Microsoft",
         "3.0.0.1",
         43000.5},
        {"Reg version Unknown means none",
         {{"DrvProvider", "Kestrel"},
          {"RegProvider", "Other"},
          {"RegDriverVersion", "Unknown"},
          {"DevDriverDate", "junk"},
          {"RegDriverDate", "41000"}},
         "Kestrel",
         "",
         41000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::IniFile ini;
        for (const auto& [key, value] : c.keys)
            ini.WriteString("0", key, value);
        const matching::TCurrentDriver d = matching::DetermineCurrentDriver(nullptr, ini, "0");
        EXPECT_EQ(d.Provider, c.provider);
        EXPECT_EQ(d.Version, c.version);
        EXPECT_DOUBLE_EQ(d.Date, c.date);
    }
    base::IniFile ini;
    ini.WriteString("0", "DevProvider", "Microsoft");
    ini.WriteString("0", "DevDriverVersion", "10.0.1.1");
    ini.WriteString("0", "DevDriverDate", std::to_string(base::EncodeDate(2006, 6, 21)));
    EXPECT_TRUE(matching::DetermineCurrentDriver(nullptr, ini, "0").IsSystemDriver);
}

TEST(ExtraSnapshot, BlockOfTheSectionAndItsCandidates) {
    testsupport::TempMachine machine("minimal");
    base::IniFile devices;
    devices.WriteString("3", "DeviceDescRaw", "Kestrel NIC");
    devices.WriteString("3", "EnumKey", "PCI\\VEN_1AF4&DEV_1000\\1");
    matching::TDriverItem item;
    item.HID = "PCI\\\\VEN_1AF4";
    item.Filehash = matchtest::kHash;
    item.Vendor = "Kestrel";
    item.Version = "2.0.0.1";
    item.FoundByDate = true;
    std::vector<std::string> lines;
    matching::GenerateExtraSnapshot(devices, "3", {&item}, base::EncodeDate(2006, 6, 21), "Microsoft",
                                    "10.0.1.1", lines, 0, "Success");
    const std::vector<std::string> head(lines.begin(), lines.begin() + 10);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "[3]", "DeviceDescRaw=Kestrel NIC", "EnumKey=PCI\\VEN_1AF4&DEV_1000\\1",
                        "DeviceVersion=!10.0.1.1", "DeviceDate=6/21/2006", "Status=Success", "Count=1",
                        "WinnerHash=" + matchtest::kHash + "_PCI\\\\VEN_1AF4_Kestrel", "Winner=0", ""}));
    ASSERT_EQ(lines.size(), 10u + 28u);
    EXPECT_EQ(lines[10], "[3-drv-0]");
    EXPECT_EQ(lines[11], "Winner=1");
    EXPECT_EQ(lines[35], "FoundByDate=1");
    EXPECT_EQ(lines[36], "Date=Unknown");
    EXPECT_EQ(lines.back(), "");

    lines.clear();
    matching::GenerateExtraSnapshot(devices, "9", {}, 0, "", "", lines, -1, "VerDots");
    EXPECT_EQ(lines, (std::vector<std::string>{"[9]", "DeviceVersion=", "DeviceDate=Unknown",
                                               "Status=VerDots", "Count=0", ""}));
}

} // namespace
