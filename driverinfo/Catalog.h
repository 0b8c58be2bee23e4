#pragma once
// Security catalogs (".cat"): a PKCS#7 SignedData whose content is a certificate trust list. The list
// is decoded here on OpenSSL's ASN.1 primitives: its this-update time (the catalog's signing date),
// the catalog-level name/value attributes (OS, OSAttr, ...) and every member with its reference tag and
// attributes. Input is DER or its Base64 form (with or without PEM armour).
// Nothing here throws; failures go to XLog with the routine's name and give the neutral value.

#include "base/DateTime.h"
#include "base/IniFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace driverinfo {

// Object identifiers of a catalog: its content type (a trust list), a name/value attribute, a member's
// indirect data (the file's hash).
inline constexpr const char* kOidCtl = "1.3.6.1.4.1.311.10.1";
inline constexpr const char* kOidCatNameValue = "1.3.6.1.4.1.311.12.2.1";
inline constexpr const char* kOidIndirectData = "1.3.6.1.4.1.311.2.1.4";

// One name/value attribute of a catalog or of a member.
struct CatAttribute {
    std::string tag;    // reference tag as stored ("OS", "OSAttr", "File", "HWID1")
    std::string value;  // the value as text (stored as UTF-16)
    uint32_t flags = 0; // attribute type-and-action bits as stored
};

struct CatMember {
    std::string tag; // reference tag: the file's hash in hex, or a name
    std::vector<CatAttribute> attributes;
    std::string digestAlgorithm; // "sha1", "sha256", ... (or dotted OID); empty when the member has none
    std::string digest;          // upper-case hex of the member's hash
};

struct CatalogInfo {
    base::TDateTime thisUpdate = 0; // UTC
    std::string listIdentifier;     // upper-case hex
    std::vector<CatAttribute> attributes;
    std::vector<CatMember> members;
};

enum class CatDecodeStatus {
    Ok,
    NoMatch,      // not a PKCS#7 SignedData at all (also: empty file, text)
    WrongContent, // a SignedData whose content is not a trust list
    Malformed,    // a trust list that does not decode
};

// Windows' CRYPT_E_NO_MATCH, logged as the system error of a file that is no catalog.
constexpr uint32_t kCryptNoMatch = 0x80092009;
// CryptQueryObject's content type of a PKCS#7 signed message (logged for WrongContent).
constexpr uint32_t kQueryContentPkcs7Signed = 8;

// Decodes catalog bytes. On anything but Ok `out` is left partly filled and must not be used.
CatDecodeStatus DecodeCatalog(std::string_view bytes, CatalogInfo& out);

// Base64 text (PEM armour and blanks allowed) to DER bytes; false when `text` is not Base64 of
// something that starts like DER.
bool DecodeBase64Der(std::string_view text, std::string& der);

// The catalog's signing date (its this-update time, UTC), or 0 when the file is no catalog or the
// date lies outside [1 January 2000, now + 1 day].
base::TDateTime GetSignDateOfCAT(const std::string& catPath);
// Same on bytes; `nowUtc` is the upper bound's "now" and `name` only names the file in logs.
base::TDateTime GetSignDateOfCatBytes(std::string_view bytes, base::TDateTime nowUtc,
                                      std::string_view name = {});

// The catalog dump: [General] has one key per catalog attribute (tag without blanks = value) and
// DateSign ("mm-dd-yyyy hh-mm-ss"); sections "0", "1", ... hold each member's Tag and attributes.
// With an empty dumpFolder the document is returned; otherwise it is written as
// dumpFolder + "InternalLogsDoNotCopyToProduction\cat_file.ini" (UTF-8) and nullptr is returned.
// nullptr on failure too.
std::unique_ptr<base::IniFile> ParseCatFile(const std::string& dumpFolder, const std::string& catPath);
// The dump of catalog bytes; `name` only names the file in logs.
std::unique_ptr<base::IniFile> ParseCatBytes(std::string_view bytes, std::string_view name = {});
// The dump document of an already decoded catalog.
std::unique_ptr<base::IniFile> MakeCatalogDump(const CatalogInfo& info, base::TDateTime signDate);

} // namespace driverinfo
