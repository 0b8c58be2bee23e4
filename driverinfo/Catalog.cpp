#include "driverinfo/Catalog.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"

#ifdef _WIN32
#include "base/Base64.h"
#else
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#endif

#include <algorithm>
#include <cctype>
#include <exception>

namespace driverinfo {

namespace {

#ifdef _WIN32
// Windows has no OpenSSL and Crypt32 decodes to its own structures: the catalog keeps reading DER itself,
// with the header reader and the names OpenSSL's gives, so both builds report the same.
constexpr int V_ASN1_UNIVERSAL = 0x00;
constexpr int V_ASN1_CONTEXT_SPECIFIC = 0x80;
constexpr int V_ASN1_CONSTRUCTED = 0x20;
constexpr int V_ASN1_BOOLEAN = 1, V_ASN1_INTEGER = 2, V_ASN1_OCTET_STRING = 4, V_ASN1_OBJECT = 6,
              V_ASN1_SEQUENCE = 16, V_ASN1_SET = 17, V_ASN1_UTCTIME = 23, V_ASN1_GENERALIZEDTIME = 24,
              V_ASN1_BMPSTRING = 30;

// ASN1_get_object: 0x80 on error, V_ASN1_CONSTRUCTED for a constructed element, 0x21 for a constructed
// one of indefinite length.
int ASN1_get_object(const unsigned char** pp, long* plength, int* ptag, int* pclass, long omax) {
    const unsigned char* p = *pp;
    long max = omax;
    if (max <= 0)
        return 0x80;
    const int cls = *p & 0xC0;
    const int constructed = *p & V_ASN1_CONSTRUCTED;
    int tag = *p & 0x1F;
    ++p;
    --max;
    if (tag == 0x1F) {
        long l = 0;
        while (max > 0 && (*p & 0x80)) {
            l = (l << 7) | (*p++ & 0x7F);
            --max;
            if (l > (0x7FFFFFFF >> 7))
                return 0x80;
        }
        if (max <= 0)
            return 0x80;
        l = (l << 7) | *p++;
        --max;
        tag = static_cast<int>(l);
    }
    if (max <= 0)
        return 0x80;
    long len = 0;
    bool indefinite = false;
    if (*p == 0x80) {
        indefinite = true;
        ++p;
        --max;
    } else if (*p & 0x80) {
        int n = *p++ & 0x7F;
        --max;
        for (; n > 0 && max > 0 && *p == 0; --n, --max)
            ++p;
        if (n > max || n > static_cast<int>(sizeof(long)))
            return 0x80;
        unsigned long v = 0;
        for (; n > 0; --n, --max)
            v = (v << 8) | *p++;
        if (v > 0x7FFFFFFFul)
            return 0x80;
        len = static_cast<long>(v);
    } else {
        len = *p++;
        --max;
    }
    if (indefinite && !constructed)
        return 0x80;
    *ptag = tag;
    *pclass = cls;
    *plength = len;
    *pp = p;
    if (len > max)
        return 0x80 | constructed;
    return constructed | (indefinite ? 1 : 0);
}

int EVP_DecodeBlock(unsigned char* out, const unsigned char* in, int n) {
    return base::DecodeBase64Block(out, in, n);
}

void ERR_clear_error() {}

// OpenSSL's short names of the digest algorithms a catalog names.
std::string DigestName(const std::string& oid) {
    static const struct {
        const char* oid;
        const char* name;
    } kNames[] = {
        {"1.2.840.113549.2.2", "md2"},
        {"1.2.840.113549.2.4", "md4"},
        {"1.2.840.113549.2.5", "md5"},
        {"1.3.14.3.2.26", "sha1"},
        {"2.16.840.1.101.3.4.2.1", "sha256"},
        {"2.16.840.1.101.3.4.2.2", "sha384"},
        {"2.16.840.1.101.3.4.2.3", "sha512"},
        {"2.16.840.1.101.3.4.2.4", "sha224"},
        {"2.16.840.1.101.3.4.2.5", "sha512-224"},
        {"2.16.840.1.101.3.4.2.6", "sha512-256"},
        {"2.16.840.1.101.3.4.2.7", "sha3-224"},
        {"2.16.840.1.101.3.4.2.8", "sha3-256"},
        {"2.16.840.1.101.3.4.2.9", "sha3-384"},
        {"2.16.840.1.101.3.4.2.10", "sha3-512"},
        {"1.3.36.3.2.1", "ripemd160"},
        {"1.2.156.10197.1.401", "sm3"},
    };
    for (const auto& n : kNames)
        if (oid == n.oid)
            return n.name;
    return oid;
}
#endif

constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";

// One DER element as ASN1_get_object sees it.
struct Tlv {
    int tag = -1;
    int cls = 0;
    bool constructed = false;
    const unsigned char* body = nullptr;
    long len = 0;

    bool Is(int c, int t) const { return cls == c && tag == t; }
    std::string_view Body() const { return {reinterpret_cast<const char*>(body), static_cast<size_t>(len)}; }
};

// Walks the elements of one level. Lengths are checked against the enclosing element, so nothing
// reads past the buffer whatever the input claims.
class DerReader {
public:
    DerReader(const unsigned char* p, size_t n) : p_(p), end_(p + n) {}
    explicit DerReader(const Tlv& t) : p_(t.body), end_(t.body + t.len) {}

    bool AtEnd() const { return p_ >= end_; }
    bool Peek(Tlv& t) const {
        const unsigned char* q = p_;
        return Read(q, t);
    }
    bool Next(Tlv& t) { return Read(p_, t); }
    // Takes the next element only when it has the given class and tag.
    bool NextIf(int cls, int tag, Tlv& t) {
        Tlv x;
        if (!Peek(x) || !x.Is(cls, tag))
            return false;
        return Next(t);
    }
    const unsigned char* Position() const { return p_; }

private:
    bool Read(const unsigned char*& q, Tlv& t) const {
        if (q >= end_)
            return false;
        const unsigned char* b = q;
        long len = 0;
        int tag = 0, cls = 0;
        int r = ASN1_get_object(&b, &len, &tag, &cls, static_cast<long>(end_ - q));
        if ((r & 0x80) || r == 0x21) // error, or indefinite length (not DER)
            return false;
        if (len < 0 || len > end_ - b)
            return false;
        t.tag = tag;
        t.cls = cls;
        t.constructed = (r & V_ASN1_CONSTRUCTED) != 0;
        t.body = b;
        t.len = len;
        q = b + len;
        return true;
    }

    const unsigned char* p_;
    const unsigned char* end_;
};

constexpr int kUniv = V_ASN1_UNIVERSAL;
constexpr int kCtx = V_ASN1_CONTEXT_SPECIFIC;

// Dotted text of an OID's content octets; empty when they are not a valid OID.
std::string OidText(std::string_view body) {
    if (body.empty() || body.size() > 256)
        return {};
    std::string out;
    uint64_t v = 0;
    bool first = true;
    for (size_t i = 0; i < body.size(); ++i) {
        auto c = static_cast<unsigned char>(body[i]);
        if (v > (UINT64_MAX >> 8))
            return {};
        v = (v << 7) | (c & 0x7F);
        if (c & 0x80)
            continue;
        if (first) {
            uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
            out = std::to_string(a) + "." + std::to_string(v - a * 40);
            first = false;
        } else {
            out += "." + std::to_string(v);
        }
        v = 0;
    }
    if (body.back() & 0x80)
        return {};
    return out;
}

std::string HexUpper(std::string_view bytes) {
    return base::ToHex(bytes.data(), bytes.size(), true);
}

// Text of a UTF-16 value as stored in catalogs: up to the first NUL, control characters blanked so
// that the value stays one line of the dump.
std::string Utf16Text(std::string_view bytes, bool bigEndian) {
    size_t n = bytes.size() & ~size_t{1};
    size_t end = 0;
    while (end < n && !(bytes[end] == 0 && bytes[end + 1] == 0))
        end += 2;
    std::string s = bigEndian ? base::Utf16BeBytesToUtf8(bytes.substr(0, end))
                              : base::Utf16LeBytesToUtf8(bytes.substr(0, end));
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return s;
}

// Older catalogs name members by UTF-16 text (the hash in hex, or a file name); newer ones by the
// raw hash bytes, which the catalog API shows in hex.
bool IsTextTag(std::string_view bytes) {
    if (bytes.size() < 2 || bytes.size() % 2 != 0)
        return false;
    size_t i = 0;
    for (; i < bytes.size(); i += 2) {
        auto lo = static_cast<unsigned char>(bytes[i]), hi = static_cast<unsigned char>(bytes[i + 1]);
        if (lo == 0 && hi == 0)
            break;
        if (hi != 0 || lo < 0x20 || lo > 0x7E)
            return false;
    }
    if (i == 0)
        return false;
    for (; i < bytes.size(); ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

uint32_t IntegerValue(const Tlv& t) {
    uint64_t v = 0;
    for (long i = 0; i < t.len; ++i)
        v = (v << 8) | t.body[i];
    return static_cast<uint32_t>(v);
}

int Digits(std::string_view s, size_t pos, size_t n) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i])))
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// UTCTime (YYMMDDhhmm[ss]) or GeneralizedTime (YYYYMMDDhhmm[ss[.f]]), then "Z" or an offset.
bool ParseAsn1Time(const Tlv& t, base::TDateTime& out) {
    std::string_view s = t.Body();
    size_t pos = 0;
    int year;
    if (t.Is(kUniv, V_ASN1_UTCTIME)) {
        int yy = Digits(s, 0, 2);
        if (yy < 0)
            return false;
        year = yy < 50 ? 2000 + yy : 1900 + yy; // as X.509 reads two-digit years
        pos = 2;
    } else if (t.Is(kUniv, V_ASN1_GENERALIZEDTIME)) {
        year = Digits(s, 0, 4);
        pos = 4;
    } else {
        return false;
    }
    base::CivilTime c;
    c.year = year;
    c.month = Digits(s, pos, 2);
    c.day = Digits(s, pos + 2, 2);
    c.hour = Digits(s, pos + 4, 2);
    c.minute = Digits(s, pos + 6, 2);
    pos += 8;
    c.second = 0;
    if (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        c.second = Digits(s, pos, 2);
        pos += 2;
    }
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])))
            ++pos;
    }
    if (year < 1 || c.month < 1 || c.day < 1 || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 ||
        c.second < 0 || c.second > 59)
        return false;
    int offsetMinutes = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int h = Digits(s, pos + 1, 2), m = Digits(s, pos + 3, 2);
        if (h < 0 || m < 0)
            return false;
        offsetMinutes = (h * 60 + m) * (s[pos] == '+' ? 1 : -1);
    } else if (pos < s.size() && s[pos] != 'Z') {
        return false; // a time without any zone is read as UTC
    }
    if (!base::IsValidDate(c.year, c.month, c.day))
        return false;
    auto dt = base::TryEncodeDateTime(c);
    if (!dt)
        return false;
    out = *dt - offsetMinutes / 1440.0;
    return true;
}

// CatNameValue ::= SEQUENCE { tag BMPString, flags INTEGER, value OCTET STRING }
bool ParseNameValue(std::string_view der, CatAttribute& out) {
    DerReader r(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    Tlv seq, tag, flags, value;
    if (!r.NextIf(kUniv, V_ASN1_SEQUENCE, seq))
        return false;
    DerReader in(seq);
    if (!in.NextIf(kUniv, V_ASN1_BMPSTRING, tag) || !in.NextIf(kUniv, V_ASN1_INTEGER, flags) ||
        !in.NextIf(kUniv, V_ASN1_OCTET_STRING, value))
        return false;
    out.tag = Utf16Text(tag.Body(), true);
    out.flags = IntegerValue(flags);
    out.value = Utf16Text(value.Body(), false);
    return true;
}

#ifndef _WIN32
std::string DigestName(const std::string& oid) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
    int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    if (nid == NID_undef)
        return oid;
    const char* sn = OBJ_nid2sn(nid);
    return sn ? base::AsciiLower(sn) : oid;
}
#endif

// SpcIndirectDataContent ::= SEQUENCE { data SEQUENCE {...}, messageDigest DigestInfo }
bool ParseIndirectData(const Tlv& value, CatMember& m) {
    if (!value.Is(kUniv, V_ASN1_SEQUENCE))
        return false;
    DerReader in(value);
    Tlv data, digestInfo, alg, algOid, digest;
    if (!in.NextIf(kUniv, V_ASN1_SEQUENCE, data) || !in.NextIf(kUniv, V_ASN1_SEQUENCE, digestInfo))
        return false;
    DerReader di(digestInfo);
    if (!di.NextIf(kUniv, V_ASN1_SEQUENCE, alg) || !di.NextIf(kUniv, V_ASN1_OCTET_STRING, digest))
        return false;
    DerReader a(alg);
    if (!a.NextIf(kUniv, V_ASN1_OBJECT, algOid))
        return false;
    m.digestAlgorithm = DigestName(OidText(algOid.Body()));
    m.digest = HexUpper(digest.Body());
    return true;
}

// Attribute ::= SEQUENCE { type OID, values SET OF ANY }, as a member's attributes carry them.
bool ParseMemberAttributes(const Tlv& set, CatMember& m) {
    DerReader attrs(set);
    while (!attrs.AtEnd()) {
        Tlv attr, type, values;
        if (!attrs.NextIf(kUniv, V_ASN1_SEQUENCE, attr))
            return false;
        DerReader in(attr);
        if (!in.NextIf(kUniv, V_ASN1_OBJECT, type) || !in.NextIf(kUniv, V_ASN1_SET, values))
            return false;
        std::string oid = OidText(type.Body());
        DerReader vr(values);
        while (!vr.AtEnd()) {
            const unsigned char* start = vr.Position();
            Tlv v;
            if (!vr.Next(v))
                return false;
            if (oid == kOidCatNameValue) {
                std::string_view der(reinterpret_cast<const char*>(start),
                                     static_cast<size_t>(vr.Position() - start));
                CatAttribute a;
                if (!ParseNameValue(der, a))
                    return false;
                m.attributes.push_back(std::move(a));
            } else if (oid == kOidIndirectData && m.digest.empty()) {
                // An odd hash value loses only the digest, not the member.
                ParseIndirectData(v, m);
            }
        }
    }
    return true;
}

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN OPTIONAL, extnValue OCTET STRING }
bool ParseExtensions(const Tlv& ctx, CatalogInfo& info) {
    DerReader outer(ctx);
    Tlv list;
    if (!outer.NextIf(kUniv, V_ASN1_SEQUENCE, list))
        return false;
    DerReader exts(list);
    while (!exts.AtEnd()) {
        Tlv ext, oid, critical, value;
        if (!exts.NextIf(kUniv, V_ASN1_SEQUENCE, ext))
            return false;
        DerReader in(ext);
        if (!in.NextIf(kUniv, V_ASN1_OBJECT, oid))
            return false;
        in.NextIf(kUniv, V_ASN1_BOOLEAN, critical);
        if (!in.NextIf(kUniv, V_ASN1_OCTET_STRING, value))
            return false;
        if (OidText(oid.Body()) != kOidCatNameValue)
            continue;
        CatAttribute a;
        if (!ParseNameValue(value.Body(), a))
            return false;
        info.attributes.push_back(std::move(a));
    }
    return true;
}

// CertificateTrustList ::= SEQUENCE { version INTEGER DEFAULT v1, subjectUsage SEQUENCE,
//   listIdentifier OCTET STRING OPTIONAL, sequenceNumber INTEGER OPTIONAL, thisUpdate Time,
//   nextUpdate Time OPTIONAL, subjectAlgorithm AlgorithmIdentifier, trustedSubjects SEQUENCE OPTIONAL,
//   ctlExtensions [0] EXPLICIT Extensions OPTIONAL }
bool ParseCtl(const Tlv& ctl, CatalogInfo& info) {
    if (!ctl.Is(kUniv, V_ASN1_SEQUENCE))
        return false;
    DerReader r(ctl);
    Tlv t;
    r.NextIf(kUniv, V_ASN1_INTEGER, t);
    if (!r.NextIf(kUniv, V_ASN1_SEQUENCE, t))
        return false;
    if (r.NextIf(kUniv, V_ASN1_OCTET_STRING, t))
        info.listIdentifier = HexUpper(t.Body());
    r.NextIf(kUniv, V_ASN1_INTEGER, t);
    if (!r.Next(t) || !ParseAsn1Time(t, info.thisUpdate))
        return false;
    if (!r.NextIf(kUniv, V_ASN1_UTCTIME, t))
        r.NextIf(kUniv, V_ASN1_GENERALIZEDTIME, t);
    if (!r.NextIf(kUniv, V_ASN1_SEQUENCE, t))
        return false;
    Tlv subjects;
    if (r.NextIf(kUniv, V_ASN1_SEQUENCE, subjects)) {
        DerReader sr(subjects);
        while (!sr.AtEnd()) {
            Tlv subject, id, attrs;
            if (!sr.NextIf(kUniv, V_ASN1_SEQUENCE, subject))
                return false;
            DerReader in(subject);
            if (!in.NextIf(kUniv, V_ASN1_OCTET_STRING, id))
                return false;
            CatMember m;
            bool text = IsTextTag(id.Body());
            m.tag = text ? Utf16Text(id.Body(), false) : HexUpper(id.Body());
            if (in.NextIf(kUniv, V_ASN1_SET, attrs) && !ParseMemberAttributes(attrs, m))
                return false;
            if (m.digest.empty() && !text) {
                // Newer catalogs identify a member by its raw hash and carry no indirect data.
                m.digest = m.tag;
                m.digestAlgorithm = id.len == 20 ? "sha1" : id.len == 32 ? "sha256" : "";
            }
            info.members.push_back(std::move(m));
        }
    }
    Tlv ext;
    if (r.NextIf(kCtx, 0, ext) && !ParseExtensions(ext, info))
        return false;
    return true;
}

CatDecodeStatus DecodeDer(std::string_view der, CatalogInfo& info) {
    DerReader top(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    Tlv contentInfo, oid, explicitSd, sd, t;
    if (!top.NextIf(kUniv, V_ASN1_SEQUENCE, contentInfo))
        return CatDecodeStatus::NoMatch;
    DerReader ci(contentInfo);
    if (!ci.NextIf(kUniv, V_ASN1_OBJECT, oid) || OidText(oid.Body()) != kOidSignedData)
        return CatDecodeStatus::NoMatch;
    if (!ci.NextIf(kCtx, 0, explicitSd))
        return CatDecodeStatus::NoMatch;
    DerReader sdOuter(explicitSd);
    if (!sdOuter.NextIf(kUniv, V_ASN1_SEQUENCE, sd))
        return CatDecodeStatus::NoMatch;
    // SignedData ::= SEQUENCE { version, digestAlgorithms SET, contentInfo SEQUENCE, ... }
    DerReader sdr(sd);
    Tlv encap, contentOid, explicitContent, content;
    if (!sdr.NextIf(kUniv, V_ASN1_INTEGER, t) || !sdr.NextIf(kUniv, V_ASN1_SET, t) ||
        !sdr.NextIf(kUniv, V_ASN1_SEQUENCE, encap))
        return CatDecodeStatus::NoMatch;
    DerReader er(encap);
    if (!er.NextIf(kUniv, V_ASN1_OBJECT, contentOid))
        return CatDecodeStatus::NoMatch;
    if (OidText(contentOid.Body()) != kOidCtl)
        return CatDecodeStatus::WrongContent;
    if (!er.NextIf(kCtx, 0, explicitContent))
        return CatDecodeStatus::Malformed;
    DerReader cr(explicitContent);
    if (!cr.Next(content) || !ParseCtl(content, info))
        return CatDecodeStatus::Malformed;
    return CatDecodeStatus::Ok;
}

std::string DateText(base::TDateTime dt) {
    return base::FormatDateTime("yyyy-mm-dd hh:nn:ss", dt);
}

// Plausible signing dates: from 2000 up to one day ahead of now (clocks differ a little).
base::TDateTime PlausibleSignDate(const CatalogInfo& info, base::TDateTime nowUtc, std::string_view name) {
    base::TDateTime dt = info.thisUpdate;
    if (dt < base::EncodeDate(2000, 1, 1) || dt > nowUtc + 1.0) {
        XLog::Error("GetSignDateOfCAT", "Wrong result: " + DateText(dt), name);
        return 0;
    }
    return dt;
}

bool ReadCatalogFile(const std::string& path, std::string& bytes, uint32_t& error) {
    if (platform::ReadFileBytes(path, bytes))
        return true;
    error = platform::GetLastError();
    if (error == 0)
        error = platform::ERROR_FILE_NOT_FOUND;
    return false;
}

} // namespace

bool DecodeBase64Der(std::string_view text, std::string& der) {
    std::string b64;
    b64.reserve(text.size());
    for (const std::string& line : base::SplitLines(text)) {
        std::string l = base::Trim(line);
        if (l.rfind("-----", 0) == 0)
            continue; // PEM armour
        for (char c : l) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')
                b64 += c;
            else if (c != ' ' && c != '\t')
                return false;
        }
    }
    if (b64.size() < 4 || b64.size() % 4 != 0)
        return false;
    std::string out(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0)
        return false;
    size_t pad = 0;
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i)
        ++pad;
    out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
    if (out.empty() || static_cast<unsigned char>(out[0]) != 0x30)
        return false;
    der = std::move(out);
    return true;
}

CatDecodeStatus DecodeCatalog(std::string_view bytes, CatalogInfo& out) {
    out = CatalogInfo{};
    CatDecodeStatus status;
    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x30) {
        status = DecodeDer(bytes, out);
    } else {
        std::string der;
        status = DecodeBase64Der(bytes, der) ? DecodeDer(der, out) : CatDecodeStatus::NoMatch;
    }
    ERR_clear_error(); // ASN1_get_object queues errors for what it rejects
    return status;
}

base::TDateTime GetSignDateOfCatBytes(std::string_view bytes, base::TDateTime nowUtc, std::string_view name) {
    try {
        CatalogInfo info;
        switch (DecodeCatalog(bytes, info)) {
        case CatDecodeStatus::Ok:
            break;
        case CatDecodeStatus::WrongContent:
            XLog::Error("GetSignDateOfCAT",
                        "Wrong dwContentType: " + std::to_string(kQueryContentPkcs7Signed), name);
            return 0;
        default:
            XLog::Error("GetSignDateOfCAT", "CryptQueryObject fail", name, kCryptNoMatch);
            return 0;
        }
        return PlausibleSignDate(info, nowUtc, name);
    } catch (const std::exception& e) {
        XLog::Error("GetSignDateOfCAT", std::string("Common error: ") + e.what(), name);
        return 0;
    }
}

base::TDateTime GetSignDateOfCAT(const std::string& catPath) {
    std::string bytes;
    uint32_t error = 0;
    if (!ReadCatalogFile(catPath, bytes, error)) {
        XLog::Error("GetSignDateOfCAT", "CryptQueryObject fail", catPath, error);
        return 0;
    }
    return GetSignDateOfCatBytes(bytes, platform::NowUtc(), catPath);
}

std::unique_ptr<base::IniFile> MakeCatalogDump(const CatalogInfo& info, base::TDateTime signDate) {
    auto ini = std::make_unique<base::IniFile>();
    auto keyOf = [](const std::string& tag) { return base::ReplaceAll(tag, " ", ""); };
    for (const auto& a : info.attributes)
        if (!keyOf(a.tag).empty())
            ini->WriteString("General", keyOf(a.tag), a.value);
    for (size_t i = 0; i < info.members.size(); ++i) {
        const auto& m = info.members[i];
        std::string section = std::to_string(i);
        ini->WriteString(section, "Tag", m.tag);
        for (const auto& a : m.attributes)
            if (!keyOf(a.tag).empty())
                ini->WriteString(section, keyOf(a.tag), a.value);
    }
    ini->WriteString("General", "DateSign", base::FormatDateTime("mm-dd-yyyy hh-nn-ss", signDate));
    return ini;
}

std::unique_ptr<base::IniFile> ParseCatBytes(std::string_view bytes, std::string_view name) {
    try {
        CatalogInfo info;
        if (DecodeCatalog(bytes, info) != CatDecodeStatus::Ok) {
            XLog::Error("ParseCatFile", "CryptCATOpen fail", name, kCryptNoMatch);
            return nullptr;
        }
        return MakeCatalogDump(info, PlausibleSignDate(info, platform::NowUtc(), name));
    } catch (const std::exception& e) {
        XLog::Error("ParseCatFile", std::string("Common error: ") + e.what(), name);
        return nullptr;
    }
}

std::unique_ptr<base::IniFile> ParseCatFile(const std::string& dumpFolder, const std::string& catPath) {
    try {
        std::string bytes;
        uint32_t error = 0;
        if (!ReadCatalogFile(catPath, bytes, error)) {
            XLog::Error("ParseCatFile", "CryptCATOpen fail", catPath, error);
            return nullptr;
        }
        auto dump = ParseCatBytes(bytes, catPath);
        if (!dump || dumpFolder.empty())
            return dump;
        std::string folder =
            platform::IncludeTrailingBackslash(dumpFolder) + "InternalLogsDoNotCopyToProduction\\";
        std::string file = folder + "cat_file.ini";
        // A fresh dump every time: members of an earlier catalog must not linger in the file.
        if (!platform::DirectoryExists(folder) && !platform::ForceDirectories(folder)) {
            XLog::Error("ParseCatFile", "TryOpenIniFile fail", file, platform::GetLastError());
            return nullptr;
        }
        dump->SetFileName(file);
        TryUpdateIniFile(*dump, base::TextEncoding::Utf8);
        return nullptr;
    } catch (const std::exception& e) {
        XLog::Error("ParseCatFile", std::string("Common error: ") + e.what(), catPath);
        return nullptr;
    }
}

} // namespace driverinfo
