// The demo machine's third-party drivers as the driver store holds them: what SetupAPI answers about
// each published INF, and whether each package is whole (the files its INF copies, a catalog that
// names every file with its hash and the machine's Windows).

#include "platform/DeviceInstall.h"

#include "base/Hash.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "driverinfo/Catalog.h"
#include "driverinfo/DeviceInstallReaders.h"
#include "driverinfo/InfParser.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/sim/DeviceTree.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace platform;

// Both paths end in a backslash, so a file name can be appended directly.
constexpr const char* kInfFolder = "C:\\Windows\\INF\\";
constexpr const char* kStore = "C:\\Windows\\System32\\DriverStore\\FileRepository\\";

// Returns the bare names of the oem*.inf files in kInfFolder, in the order FindFiles gives them;
// callers prepend the folder themselves.
std::vector<std::string> PublishedInfs() {
    std::vector<std::string> names;
    for (const FindData& f : FindFiles(std::string(kInfFolder) + "oem*.inf"))
        names.push_back(f.name);
    return names;
}

// machine_ is built from the demo image when the fixture is constructed. That happens before SetUp
// hooks the program's readers into the device installer.
class DemoDriverStore : public ::testing::Test {
protected:
    void SetUp() override { driverinfo::UseForDeviceInstaller(); }
    testsupport::TempMachine machine_{"demo"};
};

TEST_F(DemoDriverStore, EveryPublishedInfHasItsPackage) {
    const std::vector<std::string> infs = PublishedInfs();
    // At least 20 packages are required, so the loop cannot pass by checking nothing.
    ASSERT_GE(infs.size(), 20u);
    std::set<std::string> folders;
    for (const std::string& oem : infs) {
        SCOPED_TRACE(oem);
        std::string storeInf;
        ASSERT_TRUE(SetupGetInfDriverStoreLocation(oem.c_str(), storeInf)) << GetLastError();
        ASSERT_TRUE(base::StartsWithNoCase(storeInf, kStore)) << storeInf;
        const std::string folder = ExtractFilePath(storeInf);
        // Folders are lowercased before insertion, so two INFs in the same folder are caught even
        // when their paths differ in case; insert's second field is false for a repeat.
        EXPECT_TRUE(folders.insert(base::AsciiLower(folder)).second) << "two INFs share " << folder;

        // The published INF is the package's INF under another name.
        std::string published, stored;
        // The published file and the store copy must match byte for byte.
        ASSERT_TRUE(ReadFileBytes(kInfFolder + oem, published));
        ASSERT_TRUE(ReadFileBytes(storeInf, stored));
        EXPECT_EQ(published, stored);

        InfInformation info;
        ASSERT_TRUE(SetupGetInfInformation(oem.c_str(), &info));
        InfOriginalFileInfo original;
        // With no alternate platform given, the original names come from the store copy. The
        // original INF name must be the store file's own name.
        ASSERT_TRUE(SetupQueryInfOriginalFileInformation(info, &original, nullptr));
        EXPECT_TRUE(base::EqualsNoCase(original.originalInfName, ExtractFileName(storeInf)))
            << original.originalInfName;
        EXPECT_FALSE(base::StartsWithNoCase(original.originalInfName, "oem")) << "the vendor's own name";
        ASSERT_FALSE(original.originalCatalogName.empty());
        // The package's catalog sits in the same store folder as its INF.
        EXPECT_TRUE(FileExists(folder + original.originalCatalogName));
    }
}

// What Windows would check before it trusts a package, and what a backup copies.
TEST_F(DemoDriverStore, CatalogsListEveryFileOfTheirPackageWithItsHash) {
    for (const std::string& oem : PublishedInfs()) {
        SCOPED_TRACE(oem);
        std::string storeInf;
        ASSERT_TRUE(SetupGetInfDriverStoreLocation(oem.c_str(), storeInf));
        const std::string folder = ExtractFilePath(storeInf);
        InfInformation info;
        InfOriginalFileInfo original;
        ASSERT_TRUE(SetupGetInfInformation(oem.c_str(), &info));
        ASSERT_TRUE(SetupQueryInfOriginalFileInformation(info, &original, nullptr));
        // ParseCatFile gives an INI-like dump of the catalog, or null when the catalog cannot be
        // read.
        auto dump = driverinfo::ParseCatFile("", folder + original.originalCatalogName);
        ASSERT_NE(dump, nullptr);
        EXPECT_EQ(dump->ReadString("General", "OS", ""), "_v100_X64");

        std::set<std::string> listed;
        // Catalog members sit in sections named 0, 1, 2 and so on, and the loop stops at the first
        // missing number. Each member's Tag must equal the SHA-1 of the file as stored in the
        // package.
        for (int i = 0; dump->SectionExists(std::to_string(i)); ++i) {
            const std::string section = std::to_string(i);
            const std::string name = dump->ReadString(section, "File", "");
            std::string bytes;
            ASSERT_TRUE(ReadFileBytes(folder + name, bytes)) << name;
            EXPECT_EQ(dump->ReadString(section, "Tag", ""), base::Sha1Hex(bytes, true)) << name;
            listed.insert(base::AsciiLower(name));
        }
        // The INF itself must be one of the listed members.
        EXPECT_TRUE(listed.count(base::AsciiLower(ExtractFileName(storeInf))));

        // Every file of the package is in the catalog, and every file its sections copy is in the package.
        for (const FindData& f : FindFiles(folder + "*")) {
            // Directories and catalogs are skipped; every other file in the package folder must be
            // a catalog member.
            if (!(f.attributes & FILE_ATTRIBUTE_DIRECTORY) && !base::EndsWithNoCase(f.name, ".cat")) {
                EXPECT_TRUE(listed.count(base::AsciiLower(f.name))) << f.name << " is not in the catalog";
            }
        }
        std::set<std::string> sections;
        std::vector<driverinfo::TDriver> rows;
        // The install sections of all models go into a set, so each section's copy list is checked
        // once. Every source file it names must exist in the package folder.
        ASSERT_TRUE(driverinfo::ParseInfFile(storeInf, {"105_64"}, rows));
        for (const auto& row : rows)
            sections.insert(row.SectionWindows);
        for (const std::string& section : sections)
            for (const auto& file : driverinfo::GetInfFiles(storeInf, section, true, false))
                EXPECT_TRUE(FileExists(folder + file.Source)) << section << ": " << file.Source;
    }
}

// A third-party driver's key points into the store, the way a backup finds its package.
TEST_F(DemoDriverStore, GraphicsDriverKeyNamesItsPackage) {
    // Follows the path a backup takes. The device's Driver value names its class key, whose
    // InfPath is the oem name that SetupGetInfDriverStoreLocation resolves to the package folder.
    RegKey e, k;
    RegValue v;
    const std::string gpu = std::string(sim::kEnumPath) + "\\PCI\\VEN_8086&DEV_9A49&SUBSYS_22D217AA&REV_01\\"
                                                          "3&11583659&0&10";
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, gpu, KEY_READ | KEY_WOW64_64KEY, e), ERROR_SUCCESS);
    ASSERT_EQ(e.QueryValue("Driver", v), ERROR_SUCCESS);
    ASSERT_EQ(RegKey::Open(HKey::LocalMachine, std::string(sim::kClassPath) + "\\" + v.AsString(),
                           KEY_READ | KEY_WOW64_64KEY, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.QueryValue("InfPath", v), ERROR_SUCCESS);
    std::string storeInf;
    ASSERT_TRUE(SetupGetInfDriverStoreLocation(v.AsString().c_str(), storeInf));
    EXPECT_TRUE(base::EndsWithNoCase(storeInf, "\\iigd_dch.inf")) << storeInf;
    // The driver binary exists both in the package and in the system drivers folder it was copied
    // to.
    EXPECT_TRUE(FileExists(ExtractFilePath(storeInf) + "igfx.sys"));
    EXPECT_TRUE(FileExists("C:\\Windows\\System32\\drivers\\igfx.sys"));
}

} // namespace
