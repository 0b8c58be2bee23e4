#include "install/Dependencies.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "install/Runners.h"
#include "net/Internet.h"
#include "net/Servers.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace install {

namespace {

constexpr const char* kCtx = "CheckAndInstallDependencies";
constexpr const char* kImportListFile = "E20275FAA13FC9DA3516BDB629F7C2A9D0FC1BF5.txt";
constexpr const char* kSkippedFolder = "InternalLogsDoNotCopyToProduction";
constexpr uint32_t kDownloadTimeoutMs = 60000;
constexpr int64_t kMaxPeBytes = 64 << 20;
constexpr size_t kMaxFiles = 20000; // files looked at in one package
constexpr size_t kMaxFolderDepth = 32;
constexpr size_t kMaxImportListBytes = 1 << 20;
constexpr size_t kMaxDescriptors = 4096; // import descriptors of one file

struct VsVersion {
    const char* version;
    const char* product; // registered product name (2005 and 2008 only)
    const char* switches;
};
constexpr std::array<VsVersion, 6> kVersions = {{
    {"140", nullptr, "/install /quiet /norestart"},
    {"120", nullptr, "/install /quiet /norestart"},
    {"110", nullptr, "/q /norestart"},
    {"100", nullptr, "/q /norestart"},
    {"90", "Microsoft Visual C++ 2008 Redistributable", "/q"},
    {"80", "Microsoft Visual C++ 2005 Redistributable", "/Q"},
}};

// The release's run-time installers, as the server's "/redis/" hands them out.
struct Digest {
    const char* name;
    const char* md5;
};
constexpr std::array<Digest, 12> kDigests = {{
    {"VS140x64.exe", "577182a6f84abe898b50a8525e0a5f45"},
    {"VS140x86.exe", "259269e1ef21ca3f9fdd0102dee6c4dd"},
    {"VS120x64.exe", "c939c1d7b7aa429e3206765af7ced59d"},
    {"VS120x86.exe", "49bfecefa0cdb8df6f81adde565a38b6"},
    {"VS110x64.exe", "645235c54b21ce22deb12591894bec87"},
    {"VS110x86.exe", "7c0833887683fe93e3bfa9964ff727ef"},
    {"VS100x64.exe", "56f87752f375c51080b986fa8ec1fda4"},
    {"VS100x86.exe", "749343b6fab48ab46862a96f031715cf"},
    {"VS90x64.exe", "4a08d4e340f1e824590bb7ae09dfbaca"},
    {"VS90x86.exe", "525657bf6ede40c450523cc5ad084d1d"},
    {"VS80x64.exe", "e1ca65179d8c7c0102351ab7c2e9658d"},
    {"VS80x86.exe", "2b8299931ef40e36eca40e80fa658196"},
}};

std::vector<std::string> FirstFamily(const std::string& v) {
    return {"msvcp" + v + ".dll", "msvcr" + v + ".dll", "msvcm" + v + ".dll"};
}

std::vector<std::string> SecondFamily(const std::string& v) {
    return {"mfc" + v + ".dll",   "mfc" + v + "u.dll",      "mfcm" + v + ".dll",     "mfcm" + v + "u.dll",
            "atl" + v + ".dll",   "vcruntime" + v + ".dll", "vccorlib" + v + ".dll", "concrt" + v + ".dll",
            "vcamp" + v + ".dll", "vcomp" + v + ".dll"};
}

uint32_t Le32(const std::string& d, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}

uint16_t Le16(const std::string& d, size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, d.data() + at, 2);
    return v;
}

bool IsPeExtension(const std::string& path) {
    std::string ext = base::AsciiLower(platform::ExtractFileExt(path));
    return ext == ".exe" || ext == ".dll" || ext == ".sys" || ext == ".ocx";
}

void Gather(const std::string& folder, size_t depth, size_t& files, std::vector<std::string>& out,
            std::set<std::string>& seen) {
    if (depth > kMaxFolderDepth)
        return;
    for (const platform::FindData& f : platform::FindFiles(platform::CombinePath(folder, "*"))) {
        if (files >= kMaxFiles)
            return;
        std::string path = platform::CombinePath(folder, f.name);
        if (f.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
            if (!base::EqualsNoCase(f.name, kSkippedFolder))
                Gather(path, depth + 1, files, out, seen);
            continue;
        }
        if (!IsPeExtension(f.name))
            continue;
        ++files;
        for (std::string& name : ReadImportedLibraries(path))
            if (seen.insert(name).second)
                out.push_back(std::move(name));
    }
}

bool IsPresent(const std::string& v, const std::string& dll) {
    const bool msvc = dll.rfind("msvc", 0) == 0;
    if (v == "80" && msvc && OsMajor() >= 6)
        return true;
    if (v == "90" && msvc && (OsMajor() > 6 || (OsMajor() == 6 && OsMinor() >= 1)))
        return true;
    if (v != "80" && v != "90") {
        ScopedWow64Redirection off;
        return platform::FileExists(platform::CombinePath(platform::GetSystemDirectory(), dll));
    }
    const char* product = v == "80" ? kVersions[5].product : kVersions[4].product;
    platform::RegKey products;
    if (platform::RegKey::Open(platform::HKey::ClassesRoot, "Installer\\Products", platform::KEY_READ,
                               products) != platform::ERROR_SUCCESS) {
        XLog::Error(kCtx, "OpenKeyReadOnly fail", "Installer\\Products");
        return false;
    }
    for (const std::string& sub : products.SubKeyNames()) {
        platform::RegKey key;
        platform::RegValue name;
        if (products.OpenSubKey(sub, platform::KEY_READ, key) != platform::ERROR_SUCCESS ||
            key.QueryValue("ProductName", name) != platform::ERROR_SUCCESS)
            continue;
        std::string text = name.AsString();
        if (text.find(product) == std::string::npos)
            continue;
        bool x64 = text.find("x64") != std::string::npos;
        if (IsWow64() ? x64 : (text.find("x86") != std::string::npos || !x64))
            return true;
    }
    return false;
}

bool DownloadRedist(const std::string& name, const std::string& file) {
    net::TServerAddress server = net::ServerAddress(net::TServerRole::srDownload);
    if (!XInternet::LoadInternetFile(kAgentUpdater, server.Host, server.BasePath + "/redis/" + name, file,
                                     server.Secure, {}, kDownloadTimeoutMs, 0, false)) {
        XLog::Error(kCtx, "LoadInternetFile failed", name);
        return false;
    }
    return true;
}

bool CheckAndInstallVs(const VsVersion& vs, const std::vector<std::string>& imports) {
    const std::string v = vs.version;
    std::string dll = FindDependencyDll(v, imports);
    if (dll.empty())
        return true;
    if (IsPresent(v, dll)) {
        XLog::Info("CheckAndInstallDependencies: dependency exists: " + dll);
        return true;
    }
    const std::string name = "VS" + v + (IsWow64() ? "x64" : "x86") + ".exe";
    const std::string file = Folders().Download + name;
    if (platform::FileExists(file)) {
        // An earlier attempt did not make it present: no second run.
        XLog::Info("CheckAndInstallDependencies: Already downloaded: " + file);
        return false;
    }
    platform::ForceDirectories(Folders().Download);
    for (int attempt = 1;; ++attempt) {
        DownloadRedist(name, file);
        if (!platform::FileExists(file)) {
            XLog::Error(kCtx, "Not found", file);
            return false;
        }
        if (TryGetMd5Hash(file) == ExpectedRedistDigest(name))
            break;
        XFile::SafeDeleteFile(file);
        if (attempt == 2) {
            XLog::Error(kCtx, "Wrong hash", file);
            return false;
        }
    }
    bool closed = false;
    if (!CreateProcessAndWait(file, vs.switches, true, closed, false, {}, {}))
        XLog::Error(kCtx, "CreateProcessAndWait failed", file);
    if (!IsPresent(v, dll)) {
        XLog::Error(kCtx, "dependency was not installed", dll);
        return false;
    }
    return true;
}

} // namespace

std::string ExpectedRedistDigest(const std::string& installerName) {
    for (const Digest& d : kDigests)
        if (installerName == d.name)
            return d.md5;
    return {};
}

std::vector<std::string> ReadImportedLibraries(const std::string& path) {
    std::vector<std::string> out;
    if (!IsPeExtension(path))
        return out;
    int64_t size = platform::GetFileSize(path);
    std::string d;
    if (size < 64 || size > kMaxPeBytes || !platform::ReadFileBytes(path, d))
        return out;
    auto fits = [&](uint64_t at, uint64_t n) { return at <= d.size() && n <= d.size() - at; };
    if (d.compare(0, 2, "MZ") != 0)
        return out;
    uint32_t pe = Le32(d, 0x3C);
    if (!fits(pe, 24) || d.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
        return out;
    uint16_t sections = Le16(d, pe + 6), optionalSize = Le16(d, pe + 20);
    uint64_t opt = pe + 24;
    if (!fits(opt, optionalSize) || optionalSize < 2)
        return out;
    uint16_t magic = Le16(d, opt);
    uint64_t dirAt = opt + (magic == 0x20b ? 112 : 96) + 8; // the import directory, the second entry
    if ((magic != 0x10b && magic != 0x20b) || dirAt + 8 > opt + optionalSize)
        return out;
    uint32_t importRva = Le32(d, dirAt);
    uint64_t table = opt + optionalSize;
    if (importRva == 0 || !fits(table, uint64_t{sections} * 40))
        return out;
    auto toOffset = [&](uint32_t rva, uint64_t& offset) {
        for (uint16_t i = 0; i < sections; ++i) {
            uint64_t s = table + uint64_t{i} * 40;
            uint32_t va = Le32(d, s + 12), vsize = std::max(Le32(d, s + 8), Le32(d, s + 16)),
                     raw = Le32(d, s + 20);
            if (rva >= va && rva - va < vsize) {
                offset = uint64_t{raw} + (rva - va);
                return offset < d.size();
            }
        }
        return false;
    };
    uint64_t at = 0;
    if (!toOffset(importRva, at))
        return out;
    std::set<std::string> seen;
    for (size_t n = 0; n < kMaxDescriptors && fits(at, 20); ++n, at += 20) {
        if (d.compare(at, 20, std::string(20, '\0')) == 0)
            break;
        uint64_t nameAt = 0;
        if (!toOffset(Le32(d, at + 12), nameAt))
            continue;
        size_t end = d.find('\0', nameAt);
        if (end == std::string::npos || end - nameAt > 255 || end == nameAt)
            continue;
        std::string name = base::AsciiLower(d.substr(nameAt, end - nameAt));
        if (seen.insert(name).second)
            out.push_back(std::move(name));
    }
    return out;
}

std::vector<std::string> PackageImports(const std::string& packageFolder) {
    std::vector<std::string> out;
    std::string listFile = platform::CombinePath(packageFolder, kImportListFile);
    if (platform::FileExists(listFile)) {
        std::string text;
        if (platform::GetFileSize(listFile) <= static_cast<int64_t>(kMaxImportListBytes) &&
            platform::ReadFileBytes(listFile, text))
            for (const std::string& line : base::SplitLines(text))
                if (!base::Trim(line).empty())
                    out.push_back(base::AsciiLower(base::Trim(line)));
        return out;
    }
    size_t files = 0;
    std::set<std::string> seen;
    Gather(packageFolder, 0, files, out, seen);
    return out;
}

std::string FindDependencyDll(const std::string& version, const std::vector<std::string>& imports) {
    const std::vector<std::string> first = FirstFamily(version), second = SecondFamily(version);
    std::string remembered;
    for (const std::string& name : imports) {
        if (std::find(second.begin(), second.end(), name) != second.end())
            return name;
        if (std::find(first.begin(), first.end(), name) != first.end())
            remembered = name;
    }
    return remembered;
}

bool CheckAndInstallDependencies(const std::string& packageFolder) {
    std::vector<std::string> imports = PackageImports(packageFolder);
    bool result = true;
    for (const VsVersion& vs : kVersions) {
        if (!CheckAndInstallVs(vs, imports)) {
            XLog::Error(kCtx, "Failed install", std::string("VS") + vs.version);
            result = false;
        }
    }
    return result;
}

void CheckVsRedis() {
    ScopedWow64Redirection off;
    for (const char* name : {"MSVCR80.dll", "MSVCR90.dll", "MSVCR100.dll", "MSVCR110.dll", "MSVCR120.dll",
                             "MSVCR130.dll", "MSVCR140.dll", "MSVCR150.dll"})
        if (platform::FileExists(platform::CombinePath(platform::GetSystemDirectory(), name)))
            XLog::Info("CheckVsRedis: Found " + std::string(name));
}

} // namespace install
