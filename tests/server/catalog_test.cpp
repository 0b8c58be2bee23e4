#include "server/Catalog.h"
#include "server/Pack.h"
#include "server/Sqlite.h"
#include "tests/server/ServerTestSupport.h"

#include "base/Hash.h"
#include "base/IniFile.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace server {
namespace {

using servertest::TempDir;

base::IniFile Answer(const std::string& text) {
    base::IniFile ini;
    ini.SetText("[Driver]\r\n" + text);
    return ini;
}

class CatalogBuild : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        servertest::WriteFixturePackages(tmp_->Path());
        BuildOptions o;
        o.packagesDir = tmp_->Path() + "/packages";
        o.outDir = tmp_->Path() + "/catalog";
        o.knownDevicesFile = tmp_->Path() + "/known.ini";
        o.buildDate = "2024-05-01";
        std::string error;
        ok_ = BuildCatalog(o, error, &summary_);
        error_ = error;
    }
    static void TearDownTestSuite() { delete tmp_; }
    void SetUp() override { ASSERT_TRUE(ok_) << error_; }
    static std::string Dir() { return tmp_->Path() + "/catalog"; }

    static TempDir* tmp_;
    static bool ok_;
    static std::string error_;
    static BuildSummary summary_;
};
TempDir* CatalogBuild::tmp_ = nullptr;
bool CatalogBuild::ok_ = false;
std::string CatalogBuild::error_;
BuildSummary CatalogBuild::summary_;

TEST_F(CatalogBuild, KeepsEveryGoodPackageAndSkipsTheEscapingArchive) {
    EXPECT_EQ(summary_.packages, 3u);
    EXPECT_EQ(summary_.knownDevices, 1u);
    Catalog c;
    std::string error;
    ASSERT_TRUE(c.Open(Dir(), error)) << error;
    for (const PackageInfo& p : c.Packages()) {
        // The hash is the SHA-1 of the archive as the client's check computes it.
        FileDigest d;
        ASSERT_TRUE(DigestFile(c.HostPath(p.file), d));
        EXPECT_EQ(p.hash, d.sha1);
        EXPECT_EQ(p.md5, d.md5);
        EXPECT_EQ(p.size, d.size);
        EXPECT_EQ(p.file, "packages/" + p.hash + ".7z");
        EXPECT_NE(p.source, "evil.7z");
    }
    EXPECT_FALSE(fs::exists(tmp_->Path() + "/evil.inf.out"));
    // Nothing of the build is left beside the catalog.
    for (const auto& e : fs::directory_iterator(tmp_->Path()))
        EXPECT_EQ(e.path().filename().string().find(".building-"), std::string::npos);
}

TEST_F(CatalogBuild, AnswersDriverQueriesWithTheBestDriverPerSystem) {
    Catalog c;
    std::string error;
    ASSERT_TRUE(c.Open(Dir(), error)) << error;
    std::string gpuKey = DeviceKey('1', "pci\\ven_8086&dev_9a49"); // keys are built from upper case
    ASSERT_EQ(gpuKey, DeviceKey('1', servertest::kGpuId));
    base::IniFile a = Answer(c.DriverAnswer(gpuKey, "10_64"));
    EXPECT_EQ(a.ReadString("Driver", "result", ""), "success");
    EXPECT_EQ(a.ReadString("Driver", "date", ""), "2022-01-13");
    EXPECT_EQ(a.ReadString("Driver", "version", ""), "30.0.101.1340");
    EXPECT_EQ(a.ReadString("Driver", "vendor", ""), "Intel");
    EXPECT_EQ(a.ReadString("Driver", "Installer", ""), "\\Graphics\\igfx.inf");
    EXPECT_EQ(a.ReadString("Driver", "description", ""), "Intel(R) Iris(R) Xe Graphics");
    EXPECT_EQ(a.ReadString("Driver", "condition", ""), "0");
    const PackageInfo* p = c.PackageById(a.ReadInteger("Driver", "driver_id", 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(a.ReadString("Driver", "filehash", ""), p->hash);
    EXPECT_EQ(a.ReadInteger("Driver", "size", 0), p->size);

    // Windows 7 only has the older package; a release key asks for its generation.
    EXPECT_EQ(Answer(c.DriverAnswer(gpuKey, "7_64")).ReadString("Driver", "version", ""), "26.20.100.6000");
    // The known device finds the same driver under its scheme-"0" key.
    std::string known = KnownDeviceKey(servertest::kKnownHw, servertest::kKnownCompat);
    EXPECT_EQ(known[0], '0');
    EXPECT_EQ(Answer(c.DriverAnswer(known, "10_64")).ReadString("Driver", "version", ""), "30.0.101.1340");

    base::IniFile nic = Answer(c.DriverAnswer(DeviceKey('1', servertest::kNicId), "10_32"));
    EXPECT_EQ(nic.ReadString("Driver", "Installer", ""), "\\setup.exe");
    EXPECT_EQ(nic.ReadString("Driver", "condition", ""), "1");

    base::IniFile ignored = Answer(c.DriverAnswer(DeviceKey('1', servertest::kIgnoredId), "10_64"));
    EXPECT_EQ(ignored.ReadString("Driver", "result", ""), "success");
    EXPECT_EQ(ignored.ReadString("Driver", "date", ""), "2100-01-01");

    EXPECT_EQ(c.DriverAnswer(DeviceKey('1', "PCI\\VEN_FFFF&DEV_0001"), "10_64"), "result=notfound\r\n");
    // The new package is 64-bit only: 32-bit Windows 10 gets the old one.
    EXPECT_EQ(Answer(c.DriverAnswer(known, "10_32")).ReadString("Driver", "version", ""), "26.20.100.6000");
}

TEST_F(CatalogBuild, WritesClientDatabasesAsTheClientReadsThem) {
    Catalog c;
    std::string error;
    ASSERT_TRUE(c.Open(Dir(), error)) << error;
    ASSERT_EQ(c.Databases().size(), 12u);
    TempDir out;
    for (const auto& [os, f] : c.Databases()) {
        FileDigest d;
        ASSERT_TRUE(DigestFile(c.HostPath(f.file), d));
        EXPECT_EQ(d.md5, f.md5);
        std::string db = servertest::ExtractClientDb(c.HostPath(f.file), out.Path() + "/" + os);
        ASSERT_FALSE(db.empty()) << os;
        Db sql;
        ASSERT_TRUE(sql.Open(db, true, error)) << error;
        Stmt s =
            sql.Prepare("SELECT (SELECT value FROM settings WHERE name='os'), "
                        "(SELECT value FROM settings WHERE name='date'), (SELECT count(*) FROM drivers), "
                        "(SELECT count(*) FROM sqlite_master WHERE type='index' AND name='hardid_index')");
        ASSERT_EQ(s.Step(), SQLITE_ROW);
        EXPECT_EQ(s.Text(0), os);
        EXPECT_EQ(s.Text(1), "2024-05-01");
        EXPECT_EQ(s.Int(2), f.rows);
        EXPECT_EQ(s.Int(3), 1);
        // The client's per-key query finds exactly one row, ignore marks included.
        Stmt k = sql.Prepare("SELECT * FROM drivers WHERE device=\"" +
                             DeviceKey('1', servertest::kIgnoredId) + "\"");
        ASSERT_EQ(k.Step(), SQLITE_ROW);
        EXPECT_EQ(k.Text(1), "2100-01-01");
        EXPECT_EQ(k.Step(), SQLITE_DONE);
        // Too small for a client: the fixture stands for the format, not the size.
        std::string why;
        EXPECT_FALSE(servertest::QuickCheckDatabase(db, os, why));
        EXPECT_NE(why.find("Get count fail"), std::string::npos);
    }
}

TEST_F(CatalogBuild, InfoNamesPackagesAndDatabases) {
    std::string text, error;
    ASSERT_TRUE(CatalogInfo(Dir(), text, error)) << error;
    EXPECT_NE(text.find("packages: 3 (1 exe, 2 inf)"), std::string::npos) << text;
    EXPECT_NE(text.find("10_64"), std::string::npos);
    EXPECT_NE(text.find("too few for a client"), std::string::npos);
    EXPECT_NE(text.find("VS140x64.exe"), std::string::npos);
    EXPECT_FALSE(CatalogInfo(tmp_->Path() + "/packages", text, error));
}

TEST(CatalogBuildErrors, RefusesBadFoldersAndLeavesThemAlone) {
    TempDir tmp;
    servertest::WriteFixturePackages(tmp.Path());
    std::string error;
    BuildOptions o;
    o.packagesDir = tmp.Path() + "/missing";
    o.outDir = tmp.Path() + "/out";
    EXPECT_FALSE(BuildCatalog(o, error));
    EXPECT_FALSE(fs::exists(o.outDir));
    o.packagesDir = tmp.Path() + "/packages";
    WriteWholeFile(o.outDir + "/keep.txt", "mine");
    EXPECT_FALSE(BuildCatalog(o, error));
    EXPECT_NE(error.find("not empty"), std::string::npos);
    std::string kept;
    EXPECT_TRUE(ReadWholeFile(o.outDir + "/keep.txt", kept));
    o.outDir = tmp.Path() + "/out2";
    o.buildDate = "2024-13-01";
    EXPECT_FALSE(BuildCatalog(o, error));
}

TEST(DeviceKeys, FollowTheClientScheme) {
    // "0"/"1" + upper-case SHA-1 of the upper-cased text; scheme "0" joins the trimmed lists directly.
    EXPECT_EQ(DeviceKey('1', "pci\\ven_8086"), "1" + base::Sha1Hex("PCI\\VEN_8086", true));
    EXPECT_EQ(KnownDeviceKey(" A,B ", "c"), "0" + base::Sha1Hex("A,BC", true));
    EXPECT_EQ(KnownDeviceKey("", ""), "0" + base::Sha1Hex("", true));
    EXPECT_TRUE(IsDeviceKey(DeviceKey('0', "x")));
    EXPECT_FALSE(IsDeviceKey("2" + base::Sha1Hex("x", true)));
    EXPECT_FALSE(IsDeviceKey("1" + base::Sha1Hex("x", false)));
    EXPECT_FALSE(IsDeviceKey("1../../etc"));
    EXPECT_EQ(GenerationKey("103_64"), "10_64");
    EXPECT_EQ(GenerationKey("81_32"), "81_32");
    EXPECT_EQ(GenerationKey("4_32"), "");
    EXPECT_EQ(GenerationKey("10_128"), "");
}

} // namespace
} // namespace server
