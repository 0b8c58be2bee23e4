#include "server/Catalog.h"
#include "server/DemoCatalog.h"
#include "server/Pack.h"
#include "tests/server/ServerTestSupport.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "platform/sim/DeviceTree.h"
#include "platform/sim/Machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace server {
namespace {

using servertest::TempDir;

// The whole demo catalog, hwdata packages included, built once for the suite.
class DemoCatalog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        DemoOptions o;
        o.outDir = tmp_->Path() + "/demo";
        ok_ = BuildDemoCatalog(o, error_, &summary_);
        if (ok_)
            ok_ = catalog_.Open(o.outDir, error_);
    }
    static void TearDownTestSuite() { delete tmp_; }
    void SetUp() override { ASSERT_TRUE(ok_) << error_; }

    // The driver query answer for a demo device, by its scheme-"0" key as the client's first pass asks.
    static base::IniFile AnswerFor(const std::string& hardwareIdPrefix) {
        base::IniFile a;
        for (const auto& d : platform::sim::DemoDevices(platform::MachineProfile{}))
            if (!d.hardwareIds.empty() && base::StartsWithNoCase(d.hardwareIds[0], hardwareIdPrefix)) {
                std::string key = KnownDeviceKey(base::AsciiUpper(base::Join(d.hardwareIds, ",")),
                                                 base::AsciiUpper(base::Join(d.compatibleIds, ",")));
                a.SetText("[Driver]\r\n" + catalog_.DriverAnswer(key, "10_64"));
                break;
            }
        return a;
    }

    // The answer for one hardware ID's scheme-"1" key, as the client's second pass asks.
    static base::IniFile AnswerForId(const std::string& hardwareId) {
        base::IniFile a;
        a.SetText("[Driver]\r\n" +
                  catalog_.DriverAnswer(DeviceKey('1', base::AsciiUpper(hardwareId)), "10_64"));
        return a;
    }

    static TempDir* tmp_;
    static bool ok_;
    static std::string error_;
    static BuildSummary summary_;
    static Catalog catalog_;
};
TempDir* DemoCatalog::tmp_ = nullptr;
bool DemoCatalog::ok_ = false;
std::string DemoCatalog::error_;
BuildSummary DemoCatalog::summary_;
Catalog DemoCatalog::catalog_;

TEST_F(DemoCatalog, EveryClientDatabasePassesTheClientsQuickCheck) {
    ASSERT_EQ(catalog_.Databases().size(), 12u);
    TempDir out;
    for (const auto& [os, f] : catalog_.Databases()) {
        std::string db = servertest::ExtractClientDb(catalog_.HostPath(f.file), out.Path() + "/" + os);
        ASSERT_FALSE(db.empty()) << os;
        std::string why;
        EXPECT_TRUE(servertest::QuickCheckDatabase(db, os, why)) << os << ": " << why;
        EXPECT_GT(f.rows, 30000) << os; // real PCI and USB IDs, well over the client's minimum
        // The same database fails for the other bitness.
        std::string other =
            os.substr(0, os.find('_')) + (os.find("_64") != std::string::npos ? "_32" : "_64");
        EXPECT_FALSE(servertest::QuickCheckDatabase(db, other, why));
    }
}

TEST_F(DemoCatalog, OffersNewerDriversForTheDemoMachine) {
    struct Case {
        const char* id;
        const char* result; // expected version
        bool byIdOnly;      // not known by device key: only the second pass finds it
    } offers[] = {
        {"PCI\\VEN_8086&DEV_9A49", "30.0.101.1340", false},   // graphics
        {"PCI\\VEN_8086&DEV_A0F0", "22.150.0.3", false},      // Wi-Fi
        {"PCI\\VEN_8086&DEV_15FC", "12.19.2.45", false},      // Ethernet
        {"PCI\\VEN_10EC&DEV_522A", "10.0.22000.21355", true}, // card reader
        {"USB\\VID_8087&PID_0026", "22.150.0.6", false},      // Bluetooth, EXE installer
        {"USB\\VID_06CB&PID_00BD", "6.0.45.1113", true},      // fingerprint reader, MSI installer
        {"ACPI\\INT3400", "8.7.10600.20700", true},           // device without a driver
    };
    for (const Case& c : offers) {
        SCOPED_TRACE(c.id);
        base::IniFile byKey = AnswerFor(c.id);
        base::IniFile byId = AnswerForId(c.id);
        EXPECT_EQ(byKey.ReadString("Driver", "result", ""), c.byIdOnly ? "notfound" : "success");
        const base::IniFile& a = c.byIdOnly ? byId : byKey;
        EXPECT_EQ(a.ReadString("Driver", "result", ""), "success");
        EXPECT_EQ(a.ReadString("Driver", "version", ""), c.result);
        EXPECT_EQ(a.ReadString("Driver", "filehash", "").size(), 40u);
        EXPECT_GT(a.ReadInteger("Driver", "driver_id", 0), 0);
    }
    EXPECT_EQ(AnswerForId("USB\\VID_06CB&PID_00BD").ReadString("Driver", "Installer", ""),
              "\\SynapticsFingerprint.msi");
    EXPECT_EQ(AnswerFor("USB\\VID_8087&PID_0026").ReadString("Driver", "Installer", ""), "\\Setup.exe");
    EXPECT_EQ(AnswerFor("PCI\\VEN_8086&DEV_A0E0").ReadString("Driver", "condition", ""), "1");
    EXPECT_EQ(AnswerFor("PCI\\VEN_8086&DEV_9A11").ReadString("Driver", "date", ""), "2100-01-01");
    // Equal or older than what is installed: the client finds no date two days newer.
    EXPECT_EQ(AnswerFor("PCI\\VEN_8086&DEV_9A1B").ReadString("Driver", "date", ""), "2020-08-10");
    EXPECT_EQ(AnswerFor("HID\\VEN_SYNA&DEV_8004&Col01").ReadString("Driver", "date", ""), "2021-03-30");
}

TEST_F(DemoCatalog, InstallerPackagesCarryExecutableScripts) {
    TempDir out;
    for (const PackageInfo& p : catalog_.Packages()) {
        if (p.kind == "inf")
            continue;
        std::string error, dir = out.Path() + "/" + p.hash;
        ASSERT_TRUE(ExtractArchive(catalog_.HostPath(p.file), dir, error)) << error;
        std::string installer = dir + "/" + p.installer.substr(1);
        struct stat st {};
        ASSERT_EQ(::stat(installer.c_str(), &st), 0) << installer;
        EXPECT_TRUE(st.st_mode & S_IXUSR) << installer;
        std::string script;
        ASSERT_TRUE(ReadWholeFile(installer, script));
        EXPECT_EQ(script.rfind("#!/bin/sh", 0), 0u);
        EXPECT_NE(script.find("vandrel-machine"), std::string::npos);
        bool hasInf = false;
        for (const PackEntry& e : ListFolder(dir))
            hasInf |= base::EndsWithNoCase(e.name, ".inf");
        EXPECT_TRUE(hasInf) << p.source;
    }
}

} // namespace
} // namespace server
