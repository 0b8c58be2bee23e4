#pragma once
// Signed security catalogs for packages that come without one (the demo packages): a PKCS#7 SignedData
// whose content is a certificate trust list with one member per package file (its SHA-1 and its name),
// and the OS names the package was built for. Signed by a test certificate that the builder makes once
// per catalog and keeps in the catalog folder ("signing/"), so every catalog of one build names one
// signer. Nothing here throws.

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace server {

inline constexpr const char* kCatSignerName = "Vandrel Test Catalog Signer";

struct CatalogMember {
    std::string name;    // file name as the catalog's "File" attribute gives it
    std::string content; // the file's bytes
};

class CatalogSigner {
public:
    CatalogSigner();
    ~CatalogSigner();
    CatalogSigner(const CatalogSigner&) = delete;
    CatalogSigner& operator=(const CatalogSigner&) = delete;

    // Reads the key and certificate from folder ("catalog-signer.key", "catalog-signer.crt"), or makes
    // them there when missing.
    bool LoadOrCreate(const std::string& folder, std::string& error);

    // The DER bytes of a signed catalog. osNames: the catalog's "OS" attribute items ("7X64", "_v100").
    // thisUpdate: the signing date the catalog carries.
    bool MakeCatalog(const std::vector<CatalogMember>& members, const std::vector<std::string>& osNames,
                     std::time_t thisUpdate, std::string& der, std::string& error) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
};

// The catalog "OS" name of a generation OS key ("7_64" -> "7X64", "10_32" -> "_v100"); "" for others.
std::string CatalogOsName(const std::string& osKey);

} // namespace server
