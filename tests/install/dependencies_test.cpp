// The Visual C++ run times a package needs: read from its import list or its programs, fetched from the
// reference server's "/redis/", checked against the digests the program carries, and installed.

#include "base/Hash.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "install/Dependencies.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "tests/net/TestHttpServer.h"
#include "tests/support/LogSearch.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace install;
using testsupport::Logged;

namespace {

// Package folder that every case fills; imports are read from the files below it.
const std::string kPkg = "C:\\ProgramData\\Vandrel\\Drivers\\needs-runtimes";

// A PE32+ image importing the given libraries from one section, as a linker lays it out.
std::string PeImporting(const std::vector<std::string>& libs) {
    // The image starts as 0x600 zero bytes, so every field not set below is zero, including the
    // all-zero import descriptor that ends the list.
    std::string d(0x600, '\0');
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&d[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&d[at], &v, 2); };
    d[0] = 'M', d[1] = 'Z';
    // e_lfanew at 0x3C points to the PE signature at 0x40; the COFF header follows it, so the
    // optional header starts at 0x58.
    put32(0x3C, 0x40);
    std::memcpy(&d[0x40], "PE\0\0", 4);
    put16(0x40 + 6, 1);            // sections
    put16(0x40 + 20, 240);         // optional header size
    put16(0x58, 0x20b);            // PE32+
    // Import directory RVA 0x1000, stored in the second data-directory entry, 112 bytes into the
    // PE32+ optional header.
    put32(0x58 + 112 + 8, 0x1000); // import directory
    // The single section header follows the 240-byte optional header, and maps raw data at file
    // offset 0x200 to virtual address 0x1000.
    size_t section = 0x58 + 240;
    put32(section + 8, 0x400);   // virtual size
    put32(section + 12, 0x1000); // virtual address
    put32(section + 16, 0x400);
    put32(section + 20, 0x200); // raw data
    size_t name = 0x300;
    for (size_t i = 0; i < libs.size(); ++i) {
        // Import descriptors are 20 bytes each, starting at 0x200, with the Name RVA at +12. Names
        // start at file offset 0x300, so the first one gets RVA 0x1000 + 0x300 - 0x200 = 0x1100.
        put32(0x200 + i * 20 + 12, static_cast<uint32_t>(0x1000 + name - 0x200));
        std::memcpy(&d[name], libs[i].c_str(), libs[i].size() + 1);
        name += libs[i].size() + 1;
    }
    return d;
}

// Each case gets its own temporary machine and a fresh logger with its lines cleared, so Logged
// sees only this case.
class DependenciesTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitParams();
        AssignFolders();
        StartLogger("C:\\logs");
        XLog::ClearAllLogs();
        ASSERT_TRUE(platform::ForceDirectories(kPkg));
        // The run-time installers change the machine through vandrel-machine.
        path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::string bin = testsupport::BinPath("vandrel-machine");
        ::setenv("PATH", (bin.substr(0, bin.rfind('/')) + ":" + path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", path_.c_str(), 1);
        ::unsetenv("VANDREL_SERVER");
        XLog::SaveAllLogs(true);
    }
    void UseServer(const std::string& url) { ::setenv("VANDREL_SERVER", url.c_str(), 1); }
    // True when the DLL exists in the machine's system directory.
    static bool InSystem(const std::string& dll) {
        return platform::FileExists(platform::CombinePath(platform::GetSystemDirectory(), dll));
    }

    testsupport::TempMachine machine_;
    std::string path_;
};

} // namespace

TEST(RedistDigests, MatchWhatTheServerHandsOut) {
    std::string catalog = testsupport::DemoCatalog();
    ASSERT_FALSE(catalog.empty());
    // Twelve installers, six versions each in x64 and x86, are hashed with MD5 and compared with
    // the digests the program carries. An unknown name such as VS141x64.exe has no digest.
    for (const char* v : {"80", "90", "100", "110", "120", "140"})
        for (const char* bits : {"x64", "x86"}) {
            std::string name = std::string("VS") + v + bits + ".exe";
            std::ifstream in(catalog + "/redis/" + name, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(base::Md5Hex(bytes), ExpectedRedistDigest(name)) << name;
        }
    EXPECT_EQ(ExpectedRedistDigest("VS141x64.exe"), "");
}

TEST(RedistImports, ReadFromTheProgramsOfThePackage) {
    testsupport::TempMachine machine;
    ASSERT_TRUE(platform::ForceDirectories(kPkg + "\\x64\\InternalLogsDoNotCopyToProduction"));
    ASSERT_TRUE(
        platform::WriteFileBytes(kPkg + "\\x64\\setup.exe", PeImporting({"KERNEL32.dll", "MSVCP140.dll"})));
    ASSERT_TRUE(
        platform::WriteFileBytes(kPkg + "\\x64\\tool.dll", PeImporting({"mfc120u.dll", "msvcp140.dll"})));
    ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\x64\\InternalLogsDoNotCopyToProduction\\dbg.exe",
                                         PeImporting({"msvcr80.dll"})));
    // Only some files are read: the readme is skipped although it holds an image, and so is
    // anything under the InternalLogsDoNotCopyToProduction folder.
    ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\readme.txt", PeImporting({"msvcr90.dll"})));
    // Damaged images give nothing and no harm.
    std::string bad = PeImporting({"msvcr100.dll"});
    // Cut at 0x250, the file keeps its descriptor but loses the names at 0x300.
    ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\cut.sys", bad.substr(0, 0x250)));
    bad[0x58 + 240 + 20] = '\x7f'; // section data far past the end
    ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\far.ocx", bad));
    // Names come back lowercased, deduplicated and in first-seen order, so msvcp140 from tool.dll
    // is not repeated.
    std::vector<std::string> expected = {"kernel32.dll", "msvcp140.dll", "mfc120u.dll"};
    EXPECT_EQ(PackageImports(kPkg), expected);

    // A package's own import list wins.
    ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\E20275FAA13FC9DA3516BDB629F7C2A9D0FC1BF5.txt",
                                         "MSVCR110.dll\r\nmfc110.dll\r\n"));
    // Once the import list file exists, only it is used, with its names lowercased.
    expected = {"msvcr110.dll", "mfc110.dll"};
    EXPECT_EQ(PackageImports(kPkg), expected);
}

TEST(RedistImports, FirstFamilyRememberedSecondTakenAtOnce) {
    // With msvcp140 first, the answer is the next name of the same version, not msvcp140 itself; a
    // version with no match gives an empty string.
    EXPECT_EQ(FindDependencyDll("140", {"msvcp140.dll", "kernel32.dll", "msvcr140.dll"}), "msvcr140.dll");
    EXPECT_EQ(FindDependencyDll("140", {"msvcp140.dll", "vcruntime140.dll", "msvcr140.dll"}),
              "vcruntime140.dll");
    EXPECT_EQ(FindDependencyDll("120", {"msvcp140.dll"}), "");
}

// The run times come from the server, are checked and installed; a second look finds them present.
TEST_F(DependenciesTest, MissingRunTimesAreFetchedCheckedAndInstalled) {
    // The server serves the demo catalog, whose /redis/ installers carry the expected digests.
    testsupport::ServerProcess server;
    ASSERT_TRUE(server.Start(testsupport::DemoCatalog()));
    UseServer(server.Url());
    ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\E20275FAA13FC9DA3516BDB629F7C2A9D0FC1BF5.txt",
                                         "msvcp140.dll\nvcruntime140.dll\nmfc90.dll\n"));
    ASSERT_FALSE(InSystem("vcruntime140.dll"));
    // Only the versions named in the list are fetched: 140 and 90, not 120.
    EXPECT_TRUE(CheckAndInstallDependencies(kPkg));
    EXPECT_TRUE(InSystem("vcruntime140.dll"));
    EXPECT_TRUE(platform::FileExists(Folders().Download + "VS140x64.exe"));
    EXPECT_TRUE(platform::FileExists(Folders().Download + "VS90x64.exe"));
    EXPECT_FALSE(platform::FileExists(Folders().Download + "VS120x64.exe"));

    // Logs are cleared so that only the second run's messages are checked.
    XLog::ClearAllLogs();
    EXPECT_TRUE(CheckAndInstallDependencies(kPkg));
    EXPECT_TRUE(Logged("dependency exists: vcruntime140.dll"));
    EXPECT_TRUE(Logged("dependency exists: mfc90.dll"));
    CheckVsRedis();
    EXPECT_TRUE(Logged("CheckVsRedis: Found MSVCR140.dll"));
}

// A download that does not match its digest is fetched once more and then given up; an installer left
// by an earlier attempt is not run again. The other run times are still handled.
TEST_F(DependenciesTest, WrongDigestAndEarlierAttemptsFail) {
    nettest::TestHttpServer http;
    int served = 0;
    // Every VS installer gets the same shell script, whose MD5 matches no carried digest; served
    // counts the GET requests.
    http.http().Get(R"(/redis/(VS\w+\.exe))", [&](const httplib::Request& req, httplib::Response& res) {
        served += req.method == "GET" ? 1 : 0;
        res.set_content("#!/bin/sh\nexit 0\n", "application/octet-stream");
    });
    ASSERT_TRUE(http.Start());
    UseServer(http.Url());
    ASSERT_TRUE(platform::ForceDirectories(Folders().Download));
    // A file already in the download folder for version 120 plays an earlier attempt.
    ASSERT_TRUE(platform::WriteFileBytes(Folders().Download + "VS120x64.exe", "from an earlier attempt"));
    ASSERT_TRUE(platform::WriteFileBytes(kPkg + "\\E20275FAA13FC9DA3516BDB629F7C2A9D0FC1BF5.txt",
                                         "msvcp110.dll\nmsvcp120.dll\n"));
    EXPECT_FALSE(CheckAndInstallDependencies(kPkg));
    // Two requests, both for the 110 installer: one fetch and one retry after the wrong digest.
    // The 120 installer is never requested.
    EXPECT_EQ(served, 2);
    EXPECT_TRUE(Logged("Wrong hash"));
    EXPECT_TRUE(Logged("Already downloaded"));
    // The rejected download is not left behind, and each of the two run times logs a failed
    // install.
    EXPECT_FALSE(platform::FileExists(Folders().Download + "VS110x64.exe"));
    EXPECT_FALSE(InSystem("msvcp110.dll"));
    EXPECT_EQ(testsupport::LogCount("Failed install"), 2u);
}
