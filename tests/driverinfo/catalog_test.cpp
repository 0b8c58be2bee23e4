// Catalog decoding, signing dates, the cat_file.ini dump and the supported-OS keys.
#include "base/DerWriter.h"
#include "base/Hash.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "core/Params.h"
#include "driverinfo/Catalog.h"
#include "driverinfo/SupportedOs.h"
#include "platform/Files.h"
#include "tests/support/TempMachine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace driverinfo;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// ---- corpus --------------------------------------------------------------------------------------

std::string CorporaDir() {
    if (const char* env = std::getenv("VANDREL_CORPORA"))
        return env;
    return VANDREL_CORPORA_DIR;
}

bool ReadHost(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

struct CatRow {
    std::string path;  // relative to the corpora folder
    std::string notes; // observations: "members=N", "signer CN=..."
};

// The catalogs the corpus manifest lists.
std::vector<CatRow> CorpusCatalogs() {
    std::string text;
    std::vector<CatRow> rows;
    if (!ReadHost(CorporaDir() + "/MANIFEST.tsv", text))
        return rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, '\t'))
            f.push_back(cell);
        if (f.size() >= 11 && f[7] == "cat")
            rows.push_back({f[0], f[10]});
    }
    return rows;
}

int NoteMembers(const std::string& notes) {
    auto p = notes.find("members=");
    return p == std::string::npos ? -1 : std::atoi(notes.c_str() + p + 8);
}

// "NAME.inf: hash listed ..." / "NAME.inf: names this catalog, but ..." of the notes.
bool SiblingInfNote(const std::string& notes, std::string& inf) {
    for (const char* marker : {": hash listed", ": names this catalog"}) {
        auto p = notes.find(marker);
        if (p == std::string::npos)
            continue;
        auto start = notes.rfind("; ", p);
        inf = notes.substr(start == std::string::npos ? 0 : start + 2,
                           p - (start == std::string::npos ? 0 : start + 2));
        return true;
    }
    return false;
}

// The INF next to a catalog, its name matched without regard to case.
bool ReadSibling(const std::string& catPath, const std::string& name, std::string& bytes) {
    std::filesystem::path dir = std::filesystem::path(catPath).parent_path();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (base::EqualsNoCase(e.path().filename().string(), name))
            return ReadHost(e.path().string(), bytes);
    return false;
}

std::string ToCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' && (out.empty() || out.back() != '\r'))
            out += '\r';
        out += c;
    }
    return out;
}

std::string Digest(const std::string& bytes, bool sha256) {
    base::Hasher h(sha256 ? base::HashKind::Sha256 : base::HashKind::Sha1);
    h.Update(bytes);
    return h.FinalHex(true);
}

// ---- made-up catalogs -------------------------------------------------------------------------------

using namespace base::der;

std::string NameValue(const std::string& tag, const std::string& value) {
    return Seq(Tlv(0x1E, Utf16(tag, true, false)) + Int(0x10010001) + Octets(Utf16(value, false, true)));
}

constexpr const char* kNameValueOid = "1.3.6.1.4.1.311.12.2.1";

struct Member {
    std::string id; // raw subject identifier bytes
    std::vector<std::pair<std::string, std::string>> attrs;
};

// A catalog as makecat writes one (without signers: decoding does not need them).
std::string MakeCatalog(const std::string& timeTlv,
                        const std::vector<std::pair<std::string, std::string>>& attrs,
                        const std::vector<Member>& members,
                        const std::string& contentOid = "1.3.6.1.4.1.311.10.1") {
    std::string subjects;
    for (const auto& m : members) {
        std::string values;
        for (const auto& [t, v] : m.attrs)
            values += Seq(Oid(kNameValueOid) + Set(NameValue(t, v)));
        subjects += Seq(Octets(m.id) + (values.empty() ? "" : Set(values)));
    }
    std::string exts;
    for (const auto& [t, v] : attrs)
        exts += Seq(Oid(kNameValueOid) + Octets(NameValue(t, v)));
    std::string ctl = Seq(Seq(Oid("1.3.6.1.4.1.311.12.1.1")) + Octets(std::string(16, '\x11')) + timeTlv +
                          Seq(Oid("1.3.6.1.4.1.311.12.1.2") + Tlv(0x05, "")) + Seq(subjects) +
                          (exts.empty() ? "" : Ctx0(Seq(exts))));
    std::string signedData = Seq(Int(1) + Set(Seq(Oid("1.3.14.3.2.26") + Tlv(0x05, ""))) +
                                 Seq(Oid(contentOid) + Ctx0(ctl)) + Set(""));
    return Seq(Oid("1.2.840.113549.1.7.2") + Ctx0(signedData));
}

std::string Utc(const std::string& t) {
    return Tlv(0x17, t);
}
std::string Gen(const std::string& t) {
    return Tlv(0x18, t);
}

std::string Fmt(base::TDateTime dt) {
    return base::FormatDateTime("yyyy-mm-dd hh:nn:ss", dt);
}

std::string Base64(const std::string& der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace

// ---- decoding --------------------------------------------------------------------------------------

TEST(CatalogDecode, MadeUpCatalogGivesAttributesMembersAndDump) {
    std::string rawHash(20, '\0');
    for (int i = 0; i < 20; ++i)
        rawHash[i] = static_cast<char>(0xA0 + i);
    std::string cat =
        MakeCatalog(Utc("190627163830Z"), {{"OS", "XPX86,7X64"}, {"Qualification Level", "1000"}},
                    {{Utf16("ABCDEF0123", false, true), {{"File", "a.inf"}, {"OSAttr", "2:6.1"}}},
                     {rawHash, {{"File", "b.sys"}}}});
    CatalogInfo info;
    ASSERT_EQ(DecodeCatalog(cat, info), CatDecodeStatus::Ok);
    EXPECT_EQ(Fmt(info.thisUpdate), "2019-06-27 16:38:30");
    ASSERT_EQ(info.attributes.size(), 2u);
    EXPECT_EQ(info.attributes[1].tag, "Qualification Level");
    EXPECT_EQ(info.attributes[1].value, "1000");
    EXPECT_EQ(info.attributes[1].flags, 0x10010001u);
    ASSERT_EQ(info.members.size(), 2u);
    EXPECT_EQ(info.members[0].tag, "ABCDEF0123");
    // A member named by raw hash bytes shows them in hex, as the catalog API does.
    EXPECT_EQ(info.members[1].tag, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
    EXPECT_EQ(info.members[1].digestAlgorithm, "sha1");

    auto dump = MakeCatalogDump(info, info.thisUpdate);
    EXPECT_EQ(dump->ReadString("General", "OS", ""), "XPX86,7X64");
    EXPECT_EQ(dump->ReadString("General", "QualificationLevel", ""), "1000"); // blanks removed from keys
    EXPECT_EQ(dump->ReadString("General", "DateSign", ""), "06-27-2019 16-38-30");
    EXPECT_EQ(dump->ReadString("0", "Tag", ""), "ABCDEF0123");
    EXPECT_EQ(dump->ReadString("0", "OSAttr", ""), "2:6.1");
    EXPECT_EQ(dump->ReadString("1", "File", ""), "b.sys");
    EXPECT_THAT(dump->ReadSections(), ElementsAre("General", "0", "1"));
    EXPECT_EQ(CatalogOsText(*dump), "XPX86,7X64");
}

TEST(CatalogDecode, TimeForms) {
    struct Case {
        std::string tlv;
        const char* expected; // nullptr: the catalog does not decode
    } cases[] = {
        {Utc("991231235959Z"), "1999-12-31 23:59:59"},
        {Utc("490101000000Z"), "2049-01-01 00:00:00"}, // two-digit years below 50 are 20xx
        {Utc("5001010000Z"), "1950-01-01 00:00:00"},   // seconds may be left out
        {Gen("20200622120000Z"), "2020-06-22 12:00:00"},
        {Gen("20200622120000.123Z"), "2020-06-22 12:00:00"},
        {Utc("200622120000+0200"), "2020-06-22 10:00:00"},
        {Gen("20201340120000Z"), nullptr},
        {Utc("20062212000"), nullptr},
        {Tlv(0x04, "200622120000Z"), nullptr},
    };
    for (const auto& c : cases) {
        CatalogInfo info;
        auto status = DecodeCatalog(MakeCatalog(c.tlv, {}, {}), info);
        if (!c.expected) {
            EXPECT_EQ(status, CatDecodeStatus::Malformed) << c.tlv.substr(2);
            continue;
        }
        ASSERT_EQ(status, CatDecodeStatus::Ok) << c.tlv.substr(2);
        EXPECT_EQ(Fmt(info.thisUpdate), c.expected);
    }
}

TEST(CatalogDecode, InputThatIsNoCatalog) {
    CatalogInfo info;
    EXPECT_EQ(DecodeCatalog("", info), CatDecodeStatus::NoMatch);
    EXPECT_EQ(DecodeCatalog("This is not a catalog file.\r\n", info), CatDecodeStatus::NoMatch);
    EXPECT_EQ(DecodeCatalog(Seq(Oid("1.2.840.113549.1.7.1") + Ctx0(Octets("x"))), info),
              CatDecodeStatus::NoMatch);
    // Signed data whose content is a plain data blob (a detached signature, an Authenticode blob).
    EXPECT_EQ(DecodeCatalog(MakeCatalog(Utc("200101000000Z"), {}, {}, "1.2.840.113549.1.7.1"), info),
              CatDecodeStatus::WrongContent);
    EXPECT_EQ(ParseCatBytes("plain text"), nullptr);
    EXPECT_EQ(GetSignDateOfCatBytes("", 45000), 0);
}

TEST(CatalogDecode, TruncatedCatalogNeverDecodesAsValid) {
    std::string cat = MakeCatalog(Utc("190627163830Z"), {{"OS", "7X64"}},
                                  {{Utf16("AB", false, true), {{"File", "a.inf"}}}});
    for (size_t n = 0; n < cat.size(); ++n) {
        CatalogInfo info;
        EXPECT_NE(DecodeCatalog(std::string_view(cat).substr(0, n), info), CatDecodeStatus::Ok) << n;
    }
}

TEST(CatalogDecode, Base64AndPemFormsReadLikeDer) {
    std::string der = MakeCatalog(Utc("190627163830Z"), {{"OS", "_v100_X64_RS5"}},
                                  {{Utf16("FF00", false, true), {{"File", "x.inf"}}}});
    std::string b64 = Base64(der);
    std::string wrapped;
    for (size_t i = 0; i < b64.size(); i += 64)
        wrapped += b64.substr(i, 64) + "\r\n";
    for (const std::string& text : {b64, "-----BEGIN PKCS7-----\n" + wrapped + "-----END PKCS7-----\n"}) {
        CatalogInfo info;
        ASSERT_EQ(DecodeCatalog(text, info), CatDecodeStatus::Ok);
        ASSERT_EQ(info.attributes.size(), 1u);
        EXPECT_EQ(info.attributes[0].value, "_v100_X64_RS5");
        EXPECT_EQ(info.members.at(0).tag, "FF00");
    }
    std::string notDer;
    EXPECT_FALSE(DecodeBase64Der("aGVsbG8gd29ybGQ=", notDer)); // Base64, but of text
}

// ---- signing date ------------------------------------------------------------------------------------

TEST(SignDate, PlausibleRangeIsYear2000ToOneDayAhead) {
    const base::TDateTime now = base::EncodeDate(2024, 3, 1) + 0.5; // noon
    struct Case {
        std::string time;
        bool accepted;
    } cases[] = {
        {"19991231235959Z", false}, {"20000101000000Z", true},  {"20200621000000Z", true},
        {"20200622000000Z", true}, // signed after a once-fixed cut-off: still a valid catalog
        {"20240302110000Z", true}, // 23 hours ahead
        {"20240302130000Z", false}, {"20300101000000Z", false},
    };
    for (const auto& c : cases) {
        std::string cat = MakeCatalog(Gen(c.time), {}, {});
        CatalogInfo info;
        ASSERT_EQ(DecodeCatalog(cat, info), CatDecodeStatus::Ok);
        base::TDateTime got = GetSignDateOfCatBytes(cat, now);
        if (c.accepted)
            EXPECT_DOUBLE_EQ(got, info.thisUpdate) << c.time;
        else
            EXPECT_EQ(got, 0) << c.time;
    }
}

// ---- corpus ------------------------------------------------------------------------------------------

TEST(CatalogCorpus, EveryCatalogGivesItsMembersAndOsAttributes) {
    auto rows = CorpusCatalogs();
    if (rows.empty())
        GTEST_SKIP() << "no corpus at " << CorporaDir();
    const base::TDateTime now = base::EncodeDate(2030, 1, 1);
    int decoded = 0, infsChecked = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        std::string bytes;
        ASSERT_TRUE(ReadHost(CorporaDir() + "/" + row.path, bytes));
        CatalogInfo info;
        auto status = DecodeCatalog(bytes, info);
        if (row.notes.find("not a parseable PKCS#7") != std::string::npos) {
            EXPECT_EQ(status, CatDecodeStatus::NoMatch);
            EXPECT_EQ(ParseCatBytes(bytes), nullptr);
            EXPECT_EQ(GetSignDateOfCatBytes(bytes, now), 0);
            continue;
        }
        ASSERT_EQ(status, CatDecodeStatus::Ok);
        ++decoded;
        // The manifest counts files; newer catalogs list each file once per hash (SHA-1 and SHA-256).
        std::map<std::string, int> perAlgorithm;
        std::set<std::string> digests;
        for (const auto& m : info.members) {
            EXPECT_FALSE(m.tag.empty());
            ++perAlgorithm[m.digestAlgorithm];
            digests.insert(m.digest);
        }
        for (const auto& [algorithm, count] : perAlgorithm)
            EXPECT_EQ(count, NoteMembers(row.notes)) << algorithm;
        // The sibling INF's hash is a member, as the manifest observed it.
        std::string inf, infBytes;
        if (SiblingInfNote(row.notes, inf) && ReadSibling(CorporaDir() + "/" + row.path, inf, infBytes)) {
            if (row.notes.find(inf + ": hash listed only after LF->CRLF") != std::string::npos)
                infBytes = ToCrLf(infBytes);
            bool listed = digests.count(Digest(infBytes, false)) || digests.count(Digest(infBytes, true));
            ++infsChecked;
            EXPECT_EQ(listed, row.notes.find(inf + ": names this catalog, but neither") == std::string::npos)
                << inf;
        }
        auto dump = ParseCatBytes(bytes, row.path);
        ASSERT_NE(dump, nullptr);
        EXPECT_FALSE(CatalogOsText(*dump).empty());
        EXPECT_EQ(dump->ReadString(std::to_string(info.members.size() - 1), "Tag", ""),
                  info.members.back().tag);
        EXPECT_GT(GetSignDateOfCatBytes(bytes, now), base::EncodeDate(2000, 1, 1));
    }
    EXPECT_GE(decoded, 20);
    EXPECT_GE(infsChecked, 20);
}

TEST(CatalogCorpus, KnownCatalogReadsAsChecked) {
    std::string bytes;
    if (!ReadHost(CorporaDir() + "/codebndr__windows-drivers-installer/drivers/arduino/arduino.cat", bytes))
        GTEST_SKIP() << "no corpus";
    auto dump = ParseCatBytes(bytes);
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(dump->ReadString("General", "OS", ""),
              "XPX86,XPX64,VistaX86,VistaX64,7X86,7X64,8X86,8X64,_v63,_v63_X64");
    EXPECT_EQ(dump->ReadString("General", "HWID2", ""), "usb\\vid_2341&pid_003d");
    EXPECT_EQ(dump->ReadString("General", "DateSign", ""), "01-07-2014 11-31-00");
    EXPECT_EQ(dump->ReadString("0", "Tag", ""), "1E3EA5624DD04BEFECF3FFF6D3A21CCE9CD70A91");
    EXPECT_EQ(dump->ReadString("0", "File", ""), "arduino.inf");
    EXPECT_EQ(dump->ReadString("0", "OSAttr", ""), "2:5.1,2:5.2,2:6.0,2:6.1,2:6.2,2:6.3");
}

// ---- files of the machine ----------------------------------------------------------------------------

TEST(ParseCatFile, DumpFolderGetsAFreshCatFileIni) {
    testsupport::TempMachine machine;
    std::string big = MakeCatalog(
        Utc("190627163830Z"), {{"OS", "7X64"}},
        {{Utf16("AA", false, true), {{"File", "a.inf"}}}, {Utf16("BB", false, true), {{"File", "b.sys"}}}});
    std::string small = MakeCatalog(Utc("200101000000Z"), {{"OSAttr", "2:6.1"}},
                                    {{Utf16("CC", false, true), {{"File", "c.inf"}}}});
    ASSERT_TRUE(platform::ForceDirectories("C:\\Pkg"));
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\big.cat", big));
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\small.cat", small));
    const std::string dumpFile = "C:\\Out\\InternalLogsDoNotCopyToProduction\\cat_file.ini";

    EXPECT_EQ(ParseCatFile("C:\\Out", "C:\\Pkg\\big.cat"), nullptr);
    EXPECT_TRUE(platform::FileExists(dumpFile));
    EXPECT_EQ(ParseCatFile("C:\\Out\\", "C:\\Pkg\\small.cat"), nullptr);
    std::string bytes;
    ASSERT_TRUE(platform::ReadFileBytes(dumpFile, bytes));
    base::IniFile written;
    ASSERT_TRUE(written.LoadFromBytes(bytes, base::TextEncoding::Utf8));
    auto inMemory = ParseCatFile("", "C:\\Pkg\\small.cat");
    ASSERT_NE(inMemory, nullptr);
    EXPECT_EQ(written.GetText(), inMemory->GetText());
    EXPECT_FALSE(written.SectionExists("1")); // nothing left of the bigger catalog
    EXPECT_EQ(written.ReadString("General", "DateSign", ""), "01-01-2020 00-00-00");

    EXPECT_EQ(ParseCatFile("", "C:\\Pkg\\missing.cat"), nullptr);
    EXPECT_EQ(GetSignDateOfCAT("C:\\Pkg\\missing.cat"), 0);
    EXPECT_EQ(base::FormatDateTime("yyyy-mm-dd", GetSignDateOfCAT("C:\\pkg\\BIG.CAT")), "2019-06-27");
}

// ---- supported OS ------------------------------------------------------------------------------------

namespace {

// A Windows 10 release for GetOSKey.
class FakeOs : public OsVersionSource {
public:
    FakeOs(uint32_t build, bool wow64) : build_(build), wow64_(wow64) {}
    platform::OsVersion RuntimeVersion() override { return {10, 0, build_}; }
    platform::OsVersion KernelVersion() override { return {10, 0, 0xF0000000u | build_}; }
    bool IsWow64Process() override { return wow64_; }

private:
    uint32_t build_;
    bool wow64_;
};

class SupportedOsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetOsVersionSourceForTesting(&os_);
        ClearSupportedOsCache();
        ASSERT_TRUE(platform::ForceDirectories("C:\\Pkg"));
    }
    void TearDown() override {
        SetOsVersionSourceForTesting(nullptr);
        ClearSupportedOsCache();
    }
    testsupport::TempMachine machine_;
    FakeOs os_{17134, true}; // "10_64", detailed "104_64"
};

} // namespace

TEST_F(SupportedOsTest, OsTextMapsAndExtendsToNewerSystems) {
    struct Case {
        const char* text;
        std::vector<std::string> keys;
    } cases[] = {
        {"2:6.1,2:10.0",
         {"7_32", "7_64", "8_32", "81_32", "10_32", "101_32", "102_32", "103_32", "104_32", "105_32", "8_64",
          "81_64", "10_64", "101_64", "102_64", "103_64", "104_64", "105_64"}},
        {"_v100_X64_RS3", {"103_64", "10_64", "101_64", "102_64", "104_64", "105_64"}},
        {"_v100_RS5", {"105_32", "10_32", "101_32", "102_32", "103_32", "104_32"}},
        {" _V100 , 10X86,_v100_X64", // both names of one key give it once
         {"10_32", "10_64", "101_32", "102_32", "103_32", "104_32", "105_32", "101_64", "102_64", "103_64",
          "104_64", "105_64"}},
        {"2000,Server2008X64,_v100_ARM64,_v63_ARM,8X86",
         {"8_32", "81_32", "10_32", "101_32", "102_32", "103_32", "104_32", "105_32"}},
        {"XPX64",
         {"5_64", "6_64", "7_64", "8_64", "81_64", "10_64", "101_64", "102_64", "103_64", "104_64",
          "105_64"}},
        {"2:5.00,2:6.4", {}}, // Windows 2000 and the 10 preview have no key
        {"_v100_X64_21H2", {}},
    };
    for (const auto& c : cases)
        EXPECT_THAT(PrepareSupportedOS(c.text, "C:\\Pkg"), ElementsAreArray(c.keys)) << c.text;
}

TEST_F(SupportedOsTest, OsTextIsFoundInThePackageFolder) {
    // Without any text: the running system, generation key first.
    EXPECT_THAT(PrepareSupportedOS("", "C:\\Pkg"), ElementsAre("10_64", "104_64"));
    EXPECT_TRUE(PrepareSupportedOS("7X64", "C:\\NoSuchFolder").empty());

    // The one catalog of the folder.
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\one.cat",
                                         MakeCatalog(Utc("190101000000Z"), {{"OS", "_v100_X64_RS4"}}, {})));
    EXPECT_THAT(PrepareSupportedOS("", "C:\\Pkg"),
                ElementsAre("104_64", "10_64", "101_64", "102_64", "103_64", "105_64"));
    // Two catalogs: no text, so the running system again.
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\two.cat", MakeCatalog(Utc("190101000000Z"), {}, {})));
    EXPECT_THAT(PrepareSupportedOS("", "C:\\Pkg"), ElementsAre("10_64", "104_64"));
    // A dump file wins over catalogs; only a member's OSAttr is there.
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\cat_file.ini",
                                         "[General]\r\nDateSign=x\r\n[0]\r\nOSAttr=2:6.3\r\n"));
    EXPECT_THAT(PrepareSupportedOS("", "C:\\Pkg"),
                ElementsAre("81_32", "81_64", "10_32", "101_32", "102_32", "103_32", "104_32", "105_32",
                            "10_64", "101_64", "102_64", "103_64", "104_64", "105_64"));
    // The internal dump wins over the plain one; an unreadable one gives nothing.
    ASSERT_TRUE(platform::ForceDirectories("C:\\Pkg\\InternalLogsDoNotCopyToProduction"));
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\InternalLogsDoNotCopyToProduction\\cat_file.ini",
                                         "[General]\r\nOS=_v100_X64_RS5\r\n"));
    EXPECT_THAT(PrepareSupportedOS("", "C:\\Pkg"),
                ElementsAre("105_64", "10_64", "101_64", "102_64", "103_64", "104_64"));
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\InternalLogsDoNotCopyToProduction\\cat_file.ini",
                                         "[General]\r\nOS=\xff\xfe\xfd\r\n"));
    EXPECT_TRUE(PrepareSupportedOS("", "C:\\Pkg").empty());
}

namespace {

constexpr const char* kInf = "[Version]\r\n"
                             "Signature=\"$Windows NT$\"\r\n"
                             "Class=Net\r\n"
                             "Provider=%Mfg%\r\n"
                             "DriverVer=06/21/2016,1.2.3.4\r\n"
                             "CatalogFile=pkg.cat\r\n"
                             "[Manufacturer]\r\n"
                             "%Mfg%=Models,ntamd64,ntx86\r\n"
                             "[Models.ntamd64]\r\n"
                             "%Dev%=Inst,PCI\\VEN_1234&DEV_5678\r\n"
                             "%Other%=Inst,PCI\\VEN_1234&DEV_9999\r\n"
                             "[Models.ntx86]\r\n"
                             "%Dev%=Inst,PCI\\VEN_1234&DEV_5678\r\n"
                             "[Inst]\r\n"
                             "CopyFiles=Files\r\n"
                             "[Strings]\r\n"
                             "Mfg=Example\r\n"
                             "Dev=Example device\r\n"
                             "Other=Other device\r\n";

} // namespace

TEST_F(SupportedOsTest, SupportedOsAddsTheRowsOfTheDevicesHardwareIds) {
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\pkg.inf", kInf));
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\pkg.cat",
                                         MakeCatalog(Utc("190101000000Z"), {{"OS", "8X64,8X86"}}, {})));
    TSupportedOsItem item;
    item.DeviceID = "PCI\\VEN_1234&DEV_5678\\1";
    item.RepositoryPath = "C:\\Pkg";
    item.CatNameOriginal = "pkg.cat";
    item.InfNameOriginal = "pkg.inf";
    item.HIDs = "pci\\ven_1234&dev_5678&subsys_1,pci\\ven_1234&dev_5678";
    GetSupportedOS(item);
    // 64-bit keys only (the running system is 64-bit), never the 32-bit rows or the other device's.
    EXPECT_EQ(item.SupportedOS, "104_64,8_64,81_64,10_64");

    // Remembered per device: a changed package does not change the answer.
    ASSERT_TRUE(platform::DeleteFile("C:\\Pkg\\pkg.cat"));
    TSupportedOsItem again = item;
    again.SupportedOS.clear();
    GetSupportedOS(again);
    EXPECT_EQ(again.SupportedOS, item.SupportedOS);

    // Another device of the same package, now without its catalog: the running system, not remembered.
    TSupportedOsItem other = item;
    other.DeviceID = "PCI\\VEN_1234&DEV_5678\\2";
    other.SupportedOS = "unchanged";
    GetSupportedOS(other);
    EXPECT_EQ(other.SupportedOS, "104_64");
}

TEST_F(SupportedOsTest, PlainContainmentKeepsShorterKeysOut) {
    os_ = FakeOs(17763, true); // "105_64"
    SetOsVersionSourceForTesting(&os_);
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\pkg.inf", kInf));
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\pkg.cat",
                                         MakeCatalog(Utc("190101000000Z"), {{"OS", "XPX64"}}, {})));
    TSupportedOsItem item;
    item.DeviceID = "dev";
    item.RepositoryPath = "C:\\Pkg\\";
    item.CatNameOriginal = "pkg.cat";
    item.InfNameOriginal = "pkg.inf";
    item.HIDs = "PCI\\VEN_1234&DEV_5678";
    GetSupportedOS(item);
    EXPECT_EQ(item.SupportedOS.rfind("105_64,", 0), 0u) << item.SupportedOS;
    EXPECT_EQ(item.SupportedOS.find(",5_64"), std::string::npos) << item.SupportedOS; // "105_64" holds it
    EXPECT_NE(item.SupportedOS.find(",7_64"), std::string::npos) << item.SupportedOS;

    TSupportedOsItem system;
    system.DeviceID = "sys";
    system.IsSystem = true;
    GetSupportedOS(system);
    EXPECT_EQ(system.SupportedOS, "105_64");
}

TEST_F(SupportedOsTest, ParseInfFileWithCatUsesTheCatalogKeys) {
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Pkg\\pkg.inf", kInf));
    std::vector<TDriver> rows;
    ASSERT_TRUE(ParseInfFileWithCat("7X86", "C:\\Pkg\\pkg.inf", rows));
    std::set<std::string> oses;
    for (const auto& r : rows)
        oses.insert(r.OS);
    // Release keys need build decorations, which this INF lacks.
    EXPECT_THAT(oses, ElementsAre("10_32", "7_32", "81_32", "8_32"));
    // No keys at all: true, no rows.
    EXPECT_TRUE(ParseInfFileWithCat("2:5.00", "C:\\Pkg\\pkg.inf", rows));
    EXPECT_TRUE(rows.empty());
}
