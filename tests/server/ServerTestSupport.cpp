#include "tests/server/ServerTestSupport.h"

#include "server/Catalog.h"
#include "server/Pack.h"
#include "server/Sqlite.h"

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace servertest {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vandrel-server-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty())
        fs::remove_all(path_, ec);
}

namespace {

std::string Inf(const std::string& provider, const std::string& driverVer, const std::string& hid,
                const std::string& desc, const std::string& decorations) {
    return "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Display\r\n"
           "ClassGuid={4d36e968-e325-11ce-bfc1-08002be10318}\r\nProvider=%Prov%\r\nDriverVer=" +
           driverVer + "\r\n\r\n[Manufacturer]\r\n%Prov%=Models," + decorations +
           "\r\n\r\n[Models.NTamd64.10.0]\r\n%Dev%=Inst, " + hid +
           "\r\n\r\n[Models.NTamd64]\r\n%Dev%=Inst, " + hid + "\r\n\r\n[Models.NTx86]\r\n%Dev%=Inst, " + hid +
           "\r\n\r\n[Inst.NTamd64]\r\nCopyFiles=Inst_Files\r\n\r\n[Inst.NTx86]\r\nCopyFiles=Inst_"
           "Files\r\n\r\n"
           "[Inst_Files]\r\ndrv.sys\r\n\r\n[DestinationDirs]\r\nDefaultDestDir=12\r\n\r\n[SourceDisksNames]"
           "\r\n"
           "1=%Disk%,,,\"\"\r\n\r\n[SourceDisksFiles]\r\ndrv.sys=1\r\n\r\n[Strings]\r\nProv=\"" +
           provider + "\"\r\nDev=\"" + desc + "\"\r\nDisk=\"Disk\"\r\n";
}

} // namespace

void WriteFixturePackages(const std::string& dir) {
    std::string p = dir + "/packages";
    // Newer graphics driver for Windows 10 64-bit only, in a sub folder.
    server::WriteWholeFile(p + "/gfx-new/Graphics/igfx.inf",
                           Inf("Intel Corporation", "01/13/2022,30.0.101.1340", kGpuId,
                               "Intel(R) Iris(R) Xe Graphics", "NTamd64.10.0"));
    server::WriteWholeFile(p + "/gfx-new/Graphics/drv.sys", std::string(3000, 'G'));
    // An older one for the same ID on every system: loses on 10_64, serves the others.
    server::WriteWholeFile(p + "/gfx-old/igfx.inf", Inf("Intel Corporation", "03/02/2019,26.20.100.6000",
                                                        kGpuId, "Intel(R) UHD Graphics", "NTamd64, NTx86"));
    server::WriteWholeFile(p + "/gfx-old/drv.sys", std::string(2000, 'o'));
    // A network driver delivered as an archive, with an EXE installer and the condition flag.
    std::string src = dir + "/nic-src";
    server::WriteWholeFile(src + "/rt640x64.inf",
                           Inf("Realtek", "06/15/2021,10.50.511.2021", kNicId,
                               "Realtek PCIe GbE Family Controller", "NTamd64, NTx86"));
    server::WriteWholeFile(src + "/drv.sys", std::string(1000, 'n'));
    server::WriteWholeFile(src + "/setup.exe", "#!/bin/sh\nexit 0\n", true);
    server::WriteWholeFile(src + "/package.ini", "[Package]\r\nInstaller=\\setup.exe\r\nCondition=1\r\n");
    std::string error;
    server::Pack7z(server::ListFolder(src), p + "/nic.7z", 5, error);
    // An archive that tries to leave its folder is skipped as a whole.
    server::WriteWholeFile(dir + "/evil.inf", Inf("Evil", "01/01/2023,1.0.0.0", kNicId, "Evil", "NTamd64"));
    server::Pack7z({{dir + "/evil.inf", "../evil.inf"}}, p + "/evil.7z", 1, error);
    server::WriteWholeFile(p + "/ignore.txt", std::string("# leave alone\n") + kIgnoredId + "\n");
    server::WriteWholeFile(p + "/redis/VS140x64.exe", "#!/bin/sh\nexit 0\n", true);
    // Large enough for the server's direct (sendfile) path.
    std::string big(3u << 20, '\0');
    uint32_t x = 12345;
    for (char& c : big) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    server::WriteWholeFile(p + "/redis/VS140x86.exe", big, true);
    server::WriteWholeFile(dir + "/known.ini", std::string("[1]\r\nHardwareIDregular=") + kKnownHw +
                                                   "\r\nHardwareIDcompat=" + kKnownCompat + "\r\n");
}

bool QuickCheckDatabase(const std::string& dbPath, const std::string& osKey, std::string& why) {
    server::Db db;
    if (!db.Open(dbPath, true, why))
        return false;
    server::Stmt count = db.Prepare("SELECT COUNT(*) AS NumberOfOrders FROM drivers");
    if (!count || count.Step() != SQLITE_ROW)
        return why = "Get count fail", false;
    if (count.Int(0) <= 19999)
        return why = "Get count fail: " + std::to_string(count.Int(0)), false;
    server::Stmt os = db.Prepare("SELECT value FROM settings WHERE name=\"os\"");
    if (!os || os.Step() != SQLITE_ROW || os.Text(0) != osKey)
        return why = "Different OS: " + (os ? os.Text(0) : std::string()) + " vs " + osKey, false;
    return true;
}

std::string ExtractClientDb(const std::string& archive, const std::string& dir) {
    std::string error;
    if (!server::ExtractArchive(archive, dir, error))
        return {};
    std::string path = dir + "/" + std::string(server::kClientDbName);
    return fs::exists(path) ? path : std::string();
}

bool BuildFixtureCatalog(const std::string& dir) {
    WriteFixturePackages(dir);
    server::BuildOptions o;
    o.packagesDir = dir + "/packages";
    o.outDir = dir + "/catalog";
    o.knownDevicesFile = dir + "/known.ini";
    std::string error;
    return server::BuildCatalog(o, error);
}

} // namespace servertest
