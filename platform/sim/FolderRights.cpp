#include "platform/sim/FolderRights.h"

#include "base/Text.h"
#include "platform/Files.h"
#include "platform/sim/State.h"

#include <vector>

namespace platform::sim {

namespace {

bool EnsureTable(SqliteDb& db) {
    return db.Exec("CREATE TABLE IF NOT EXISTS icacls_listings(path TEXT PRIMARY KEY COLLATE NOCASE, "
                   "text TEXT NOT NULL)") == SQLITE_OK;
}

std::string Key(const std::string& windowsPath) {
    return ExcludeTrailingBackslash(windowsPath);
}

// Windows 10's rights: the driver folder gives SYSTEM modify rights only, the others full control.
std::string StockListing(const std::string& path) {
    const bool drivers = base::EqualsNoCase(ExtractFileName(path), "drivers");
    const std::vector<std::string> aces = {
        "NT SERVICE\\TrustedInstaller:(F)",
        "NT SERVICE\\TrustedInstaller:(CI)(IO)(F)",
        drivers ? "NT AUTHORITY\\SYSTEM:(M)" : "NT AUTHORITY\\SYSTEM:(F)",
        "NT AUTHORITY\\SYSTEM:(OI)(CI)(IO)(F)",
        "BUILTIN\\Administrators:(M)",
        "BUILTIN\\Administrators:(OI)(CI)(IO)(F)",
        "BUILTIN\\Users:(RX)",
        "BUILTIN\\Users:(OI)(CI)(IO)(GR,GE)",
        "CREATOR OWNER:(OI)(CI)(IO)(F)",
        "APPLICATION PACKAGE AUTHORITY\\ALL APPLICATION PACKAGES:(RX)",
        "APPLICATION PACKAGE AUTHORITY\\ALL APPLICATION PACKAGES:(OI)(CI)(IO)(GR,GE)",
    };
    std::string text;
    for (size_t i = 0; i < aces.size(); ++i)
        text += (i == 0 ? path : std::string(path.size(), ' ')) + " " + aces[i] + "\r\n";
    return text + "\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n";
}

} // namespace

int IcaclsListing(const std::string& windowsPath, std::string& output) {
    const std::string path = Key(windowsPath);
    if (!DirectoryExists(path) && !FileExists(path)) {
        output = path + ": The system cannot find the file specified.\r\n"
                        "Successfully processed 0 files; Failed processing 1 files\r\n";
        return 2;
    }
    StateDb st;
    if (st && EnsureTable(st.Db())) {
        auto q = st->Prepare("SELECT text FROM icacls_listings WHERE path = ?");
        q.Bind(1, path);
        if (q.Step() == SQLITE_ROW) {
            output = q.Text(0);
            return 0;
        }
    }
    output = StockListing(path);
    return 0;
}

bool SetIcaclsListing(const std::string& windowsPath, const std::string& text, std::string& error) {
    StateDb st;
    if (!st || !EnsureTable(st.Db())) {
        error = st ? "cannot write the machine's folder rights" : st.Error();
        return false;
    }
    int rc = st->Transaction([&] {
        auto q = text.empty()
                     ? st->Prepare("DELETE FROM icacls_listings WHERE path = ?")
                     : st->Prepare("INSERT OR REPLACE INTO icacls_listings(path, text) VALUES(?, ?)");
        q.Bind(1, Key(windowsPath));
        if (!text.empty())
            q.Bind(2, text);
        return q.Step() == SQLITE_DONE ? SQLITE_OK : q.Code();
    });
    if (rc != SQLITE_OK) {
        error = "cannot write the machine's folder rights (" + st->ErrorMessage() + ")";
        return false;
    }
    return true;
}

} // namespace platform::sim
