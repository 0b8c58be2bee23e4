// Packages whose INF names a catalog they lack get one the client's own readers accept: the file hashes,
// the OS names and the builder's test signer. A package's own real catalog stays as it came.

#include "server/Catalog.h"
#include "server/CatalogSigner.h"
#include "server/Pack.h"
#include "tests/server/ServerTestSupport.h"

#include "base/Hash.h"
#include "base/Text.h"
#include "driverinfo/Catalog.h"
#include "driverinfo/Signatures.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace server {
namespace {

using servertest::TempDir;

std::string Inf(const std::string& catalog, const std::string& hid, const std::string& decorations) {
    return "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Net\r\n"
           "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\r\nProvider=%P%\r\nDriverVer=06/15/"
           "2021,1.2.3.4\r\n"
           "CatalogFile=" +
           catalog + "\r\n[Manufacturer]\r\n%P%=M," + decorations + "\r\n[M." + decorations.substr(0, 7) +
           "]\r\n%D%=Inst," + hid +
           "\r\n[Inst]\r\nCopyFiles=F\r\n[F]\r\ndrv.sys\r\n[DestinationDirs]\r\n"
           "DefaultDestDir=12\r\n[Strings]\r\nP=\"Maker\"\r\nD=\"Device\"\r\n";
}

class CatalogSigning : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir;
        const std::string p = tmp_->Path() + "/packages";
        // Without a catalog, for 64-bit systems only; a file in a sub folder.
        WriteWholeFile(p + "/plain/net.inf", Inf("net.cat", "PCI\\VEN_1111&DEV_0001", "NTamd64"));
        WriteWholeFile(p + "/plain/drv.sys", std::string(5000, 's'));
        WriteWholeFile(p + "/plain/extra/Helper.dll", "helper");
        // With a stand-in that is no catalog.
        WriteWholeFile(p + "/standin/x.inf", Inf("x.cat", "PCI\\VEN_2222&DEV_0002", "NTx86"));
        WriteWholeFile(p + "/standin/drv.sys", "x driver");
        WriteWholeFile(p + "/standin/x.cat", "0\x82 not a catalog");
        // With a real catalog of its own.
        const char* corpora = std::getenv("VANDREL_CORPORA");
        realCat_ =
            std::string(corpora ? corpora : VANDREL_CORPORA_DIR) + "/Kirito6785__WLAN-DRIVER-/rt640x64.cat";
        WriteWholeFile(p + "/real/rt.inf", Inf("rt640x64.cat", "PCI\\VEN_3333&DEV_0003", "NTamd64"));
        WriteWholeFile(p + "/real/drv.sys", "rt driver");
        std::string bytes;
        if (ReadWholeFile(realCat_, bytes))
            WriteWholeFile(p + "/real/rt640x64.cat", bytes);
        BuildOptions o;
        o.packagesDir = p;
        o.outDir = tmp_->Path() + "/catalog";
        o.buildDate = "2024-05-01";
        ok_ = BuildCatalog(o, error_) && catalog_.Open(o.outDir, error_);
    }
    static void TearDownTestSuite() { delete tmp_; }
    void SetUp() override { ASSERT_TRUE(ok_) << error_; }

    // The files of a package as packed: entry name -> bytes.
    static std::map<std::string, std::string> Unpacked(const std::string& source) {
        std::map<std::string, std::string> files;
        for (const PackageInfo& pkg : catalog_.Packages()) {
            if (pkg.source != source)
                continue;
            const std::string dir = tmp_->Path() + "/out/" + source;
            std::string error, bytes;
            EXPECT_TRUE(ExtractArchive(catalog_.HostPath(pkg.file), dir, error)) << error;
            for (const PackEntry& e : ListFolder(dir))
                if (ReadWholeFile(e.source, bytes))
                    files[e.name] = bytes;
        }
        return files;
    }

    static TempDir* tmp_;
    static bool ok_;
    static std::string error_, realCat_;
    static Catalog catalog_;
};
TempDir* CatalogSigning::tmp_ = nullptr;
bool CatalogSigning::ok_ = false;
std::string CatalogSigning::error_, CatalogSigning::realCat_;
Catalog CatalogSigning::catalog_;

TEST_F(CatalogSigning, MadeCatalogListsEveryFileByHashAndIsSignedByTheTestSigner) {
    auto files = Unpacked("plain");
    ASSERT_TRUE(files.count("net.cat"));
    const std::string& cat = files["net.cat"];

    driverinfo::CatalogInfo info;
    ASSERT_EQ(driverinfo::DecodeCatalog(cat, info), driverinfo::CatDecodeStatus::Ok);
    std::map<std::string, std::string> members; // File -> digest
    for (const driverinfo::CatMember& m : info.members) {
        EXPECT_EQ(m.digestAlgorithm, "sha1");
        EXPECT_EQ(m.tag, m.digest); // the tag names the hash, as Windows' tools write it
        for (const driverinfo::CatAttribute& a : m.attributes)
            if (a.tag == "File")
                members[a.value] = m.digest;
    }
    EXPECT_EQ(members, (std::map<std::string, std::string>{
                           {"net.inf", base::Sha1Hex(files["net.inf"], true)},
                           {"drv.sys", base::Sha1Hex(files["drv.sys"], true)},
                           {"helper.dll", base::Sha1Hex(files["extra/Helper.dll"], true)}}));
    ASSERT_EQ(info.attributes.size(), 1u);
    EXPECT_EQ(info.attributes[0].tag, "OS");
    // 64-bit systems only, as the INF's decoration says.
    for (const char* os : {"_v100_X64", "_v63_X64", "7X64"})
        EXPECT_NE(info.attributes[0].value.find(os), std::string::npos) << info.attributes[0].value;
    EXPECT_EQ(info.attributes[0].value.find("X86"), std::string::npos) << info.attributes[0].value;
    EXPECT_EQ(info.attributes[0].value.find("_v100,"), std::string::npos) << info.attributes[0].value;
    EXPECT_EQ(base::FormatDateTime("yyyy-mm-dd", driverinfo::GetSignDateOfCatBytes(cat, platform::NowUtc())),
              "2024-05-01");

    auto signers = driverinfo::GetSignaturesInfoFromBytes(cat);
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_EQ(signers[0].Owner, kCatSignerName);
    EXPECT_EQ(signers[0].Centre, kCatSignerName); // self-signed
    // The signer is kept in the catalog folder.
    std::string pem;
    EXPECT_TRUE(ReadWholeFile(catalog_.HostPath("signing/catalog-signer.crt"), pem));
    EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(CatalogSigning, StandInIsReplaced) {
    auto standin = Unpacked("standin");
    driverinfo::CatalogInfo info;
    ASSERT_EQ(driverinfo::DecodeCatalog(standin["x.cat"], info), driverinfo::CatDecodeStatus::Ok);
    EXPECT_EQ(info.members.size(), 2u); // x.inf, drv.sys: never the catalog itself
    EXPECT_EQ(driverinfo::GetSignaturesInfoFromBytes(standin["x.cat"]).at(0).Owner, kCatSignerName);
}

TEST_F(CatalogSigning, RealCatalogIsKept) {
    std::string original;
    if (!ReadWholeFile(realCat_, original))
        GTEST_SKIP() << "no corpus at " << realCat_;
    EXPECT_EQ(Unpacked("real")["rt640x64.cat"], original);
}

TEST(CatalogOsNames, GenerationKeys) {
    EXPECT_EQ(CatalogOsName("5_32"), "XPX86");
    EXPECT_EQ(CatalogOsName("81_64"), "_v63_X64");
    EXPECT_EQ(CatalogOsName("10_32"), "_v100");
    EXPECT_EQ(CatalogOsName("103_64"), "");
}

} // namespace
} // namespace server
