#pragma once
// Fixtures of the server suites: a temporary folder, a small package tree, and the client's checks of a
// database (as the client's driver database code runs them).

#include <cstdint>
#include <string>

namespace servertest {

// A folder under the system temporary folder, removed with everything in it at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Writes a small package tree into dir/packages (two INF packages, one of them as a .7z archive, an older
// duplicate, an ignore list, a run-time installer) and dir/known.ini (one known device).
void WriteFixturePackages(const std::string& dir);
// WriteFixturePackages into dir and a catalog built from them in dir/catalog; false when it failed.
bool BuildFixtureCatalog(const std::string& dir);
// The fixture's hardware IDs and the known device's two ID lists.
inline constexpr const char* kGpuId = "PCI\\VEN_8086&DEV_9A49";
inline constexpr const char* kNicId = "PCI\\VEN_10EC&DEV_8168";
inline constexpr const char* kIgnoredId = "PCI\\VEN_8086&DEV_9A11";
inline constexpr const char* kKnownHw =
    "PCI\\VEN_8086&DEV_9A49&SUBSYS_22D217AA&REV_01,PCI\\VEN_8086&DEV_9A49&SUBSYS_22D217AA";
inline constexpr const char* kKnownCompat =
    "PCI\\VEN_8086&DEV_9A49&REV_01,PCI\\VEN_8086&DEV_9A49,PCI\\VEN_8086";

// The client's QuickCheckDatabaseNew on an extracted database: at least 20000 drivers rows and the "os"
// setting equal to osKey. why tells which part failed.
bool QuickCheckDatabase(const std::string& dbPath, const std::string& osKey, std::string& why);
// Extracts the single database of a client archive into dir; its path, or "" on failure.
std::string ExtractClientDb(const std::string& archive, const std::string& dir);

} // namespace servertest
