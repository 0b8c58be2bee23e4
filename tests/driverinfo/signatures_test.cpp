// Authenticode signers of programs signed here with osslsigncode (offline, test certificates made by
// OpenSSL) and of the corpus catalogs; the vandrel-cli commands over both.
#include "driverinfo/Signatures.h"
#include "platform/Files.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

using namespace driverinfo;

namespace {

std::string CorporaDir() {
    if (const char* env = std::getenv("VANDREL_CORPORA"))
        return env;
    return VANDREL_CORPORA_DIR;
}

std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteHost(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs a shell command; its output goes to files of `dir`.
int Shell(const std::string& cmd, const std::string& dir, std::string* out = nullptr,
          std::string* err = nullptr) {
    std::string full = cmd + " >" + dir + "/run.out 2>" + dir + "/run.err";
    int rc = std::system(full.c_str());
    if (out)
        *out = ReadHost(dir + "/run.out");
    if (err)
        *err = ReadHost(dir + "/run.err");
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void Put32(std::string& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put16(std::string& b, size_t off, uint16_t v) {
    b[off] = static_cast<char>(v & 0xFF);
    b[off + 1] = static_cast<char>(v >> 8);
}

// The smallest program osslsigncode accepts: headers, one section holding "ret".
std::string MinimalPe(bool plus) {
    std::string b(0x400, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, 0x40);
    b.replace(0x40, 4, std::string("PE\0\0", 4));
    const uint16_t optSize = plus ? 0xF0 : 0xE0;
    Put16(b, 0x44, plus ? 0x8664 : 0x14C); // machine
    Put16(b, 0x46, 1);                     // sections
    Put16(b, 0x54, optSize);
    Put16(b, 0x56, plus ? 0x22 : 0x102);
    const size_t o = 0x58;
    Put16(b, o, plus ? 0x20B : 0x10B);
    b[o + 2] = 14;
    Put32(b, o + 4, 0x200);   // size of code
    Put32(b, o + 16, 0x1000); // entry point
    Put32(b, o + 20, 0x1000); // base of code
    if (plus) {
        Put32(b, o + 24, 0x40000000);
        Put32(b, o + 28, 0x1);
    } else {
        Put32(b, o + 24, 0x1000);
        Put32(b, o + 28, 0x400000);
    }
    Put32(b, o + 32, 0x1000); // section alignment
    Put32(b, o + 36, 0x200);  // file alignment
    Put16(b, o + 40, 6);
    Put16(b, o + 48, 6);
    Put32(b, o + 56, 0x2000); // size of image
    Put32(b, o + 60, 0x200);  // size of headers
    Put16(b, o + 68, 3);      // console subsystem
    Put16(b, o + 70, plus ? 0x8160 : 0x8540);
    const size_t sizes = o + 72;
    if (plus) {
        for (int i = 0; i < 4; ++i)
            Put32(b, sizes + 8 * i, i % 2 ? 0x1000 : 0x100000);
        Put32(b, sizes + 36, 16);
    } else {
        for (int i = 0; i < 4; ++i)
            Put32(b, sizes + 4 * i, i % 2 ? 0x1000 : 0x100000);
        Put32(b, sizes + 20, 16);
    }
    const size_t sh = o + optSize;
    b.replace(sh, 5, ".text");
    Put32(b, sh + 8, 0x200);
    Put32(b, sh + 12, 0x1000);
    Put32(b, sh + 16, 0x200);
    Put32(b, sh + 20, 0x200);
    Put32(b, sh + 36, 0x60000020);
    b[0x200] = '\xC3';
    return b;
}

// Programs signed once (PE32, PE32+) and twice (a nested second signature), made once per process.
class SignedPrograms : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(testsupport::MakeTempDir("vandrel-sign"));
        const std::string& d = *dir_;
        WriteHost(d + "/a32.exe", MinimalPe(false));
        WriteHost(d + "/a64.exe", MinimalPe(true));
        const std::string req = "openssl req -newkey rsa:2048 -nodes -days 30 ";
        // No revocation or time-stamp server is involved: signing is offline, nothing is verified.
        const char* steps[] = {
            "-x509 -keyout ca.key -out ca.pem -subj '/C=DE/O=Vandrel Test/CN=Vandrel Test Root'",
            "-keyout s1.key -out s1.csr -subj '/C=DE/O=Vandrel Test/CN=Vandrel Test Signer/"
            "emailAddress=signer@example.test'",
            "-x509 -multivalue-rdn -keyout s2.key -out s2.pem -subj '/O=Second, Signer Ltd/CN=Nested "
            "Signer+OU=Lab'",
        };
        bool ok = true;
        for (const char* s : steps)
            ok = ok && Shell("cd " + d + " && " + req + s, d) == 0;
        ok = ok && Shell("cd " + d +
                             " && openssl x509 -req -in s1.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                             "-days 30 -out s1.pem",
                         d) == 0;
        const std::string sign = "cd " + d + " && osslsigncode sign ";
        ok = ok && Shell(sign + "-certs s1.pem -key s1.key -h sha1 -in a32.exe -out b32.exe", d) == 0;
        ok = ok && Shell(sign + "-nest -certs s2.pem -key s2.key -h sha256 -in b32.exe -out c32.exe", d) == 0;
        ok = ok && Shell(sign + "-certs s1.pem -key s1.key -in a64.exe -out b64.exe", d) == 0;
        ok = ok && Shell("cd " + d + " && osslsigncode extract-signature -in b32.exe -out b32.p7", d) == 0;
        ready_ = ok;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(*dir_, ec);
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!ready_)
            GTEST_SKIP() << "openssl or osslsigncode could not make the test programs";
    }
    static std::string Bytes(const std::string& name) { return ReadHost(*dir_ + "/" + name); }
    static std::string Path(const std::string& name) { return *dir_ + "/" + name; }

    static std::string* dir_;
    static bool ready_;
};
std::string* SignedPrograms::dir_ = nullptr;
bool SignedPrograms::ready_ = false;

const TSignaturesInfo kOuter{"Vandrel Test Signer", "Vandrel Test Root", "signer@example.test",
                             "C=DE, O=Vandrel Test, CN=Vandrel Test Signer, E=signer@example.test"};
const TSignaturesInfo kNested{"Nested Signer", "Nested Signer", "",
                              "O=\"Second, Signer Ltd\", OU=Lab + CN=Nested Signer"};

void ExpectSigner(const TSignaturesInfo& got, const TSignaturesInfo& want) {
    EXPECT_EQ(got.Owner, want.Owner);
    EXPECT_EQ(got.Centre, want.Centre);
    EXPECT_EQ(got.Email, want.Email);
    EXPECT_EQ(got.FullInfo, want.FullInfo);
}

} // namespace

TEST_F(SignedPrograms, OuterSignerComesBeforeTheNestedOne) {
    SignatureStatus status;
    auto signers = GetSignaturesInfoFromBytes(Bytes("c32.exe"), "c32.exe", &status);
    EXPECT_EQ(status, SignatureStatus::Signed);
    ASSERT_EQ(signers.size(), 2u);
    ExpectSigner(signers[0], kOuter);
    ExpectSigner(signers[1], kNested);
    EXPECT_EQ(SignerNameForLog(signers), "Nested Signer");

    auto once = GetSignaturesInfoFromBytes(Bytes("b32.exe"));
    ASSERT_EQ(once.size(), 1u);
    ExpectSigner(once[0], kOuter);
    auto plus = GetSignaturesInfoFromBytes(Bytes("b64.exe"));
    ASSERT_EQ(plus.size(), 1u);
    ExpectSigner(plus[0], kOuter);
}

TEST_F(SignedPrograms, CertificateTableHoldsWhatOsslsigncodeExtracts) {
    std::string blob;
    bool isPe = false;
    ASSERT_TRUE(ExtractPeSignature(Bytes("b32.exe"), blob, &isPe));
    EXPECT_TRUE(isPe);
    std::string extracted = Bytes("b32.p7");
    // The table entry is padded to 8 bytes; the message itself is what the tool extracts.
    ASSERT_GE(blob.size(), extracted.size());
    EXPECT_EQ(blob.substr(0, extracted.size()), extracted);
    // The extracted message alone (a ".p7s" file) gives the same signer.
    auto signers = GetSignaturesInfoFromBytes(extracted);
    ASSERT_EQ(signers.size(), 1u);
    ExpectSigner(signers[0], kOuter);
}

TEST_F(SignedPrograms, UnsignedAndDamagedInput) {
    struct Case {
        const char* what;
        std::string bytes;
        SignatureStatus status;
    };
    std::string damaged = Bytes("b32.exe");
    std::string blob;
    ASSERT_TRUE(ExtractPeSignature(damaged, blob));
    damaged[damaged.find(blob.substr(0, 16))] = '\x31'; // the message no longer starts as a SEQUENCE
    std::string pastEnd = Bytes("b32.exe");
    Put32(pastEnd, 0x58 + 128, 0xFFFFFF00); // security directory offset beyond the file
    const Case cases[] = {
        {"unsigned PE32", Bytes("a32.exe"), SignatureStatus::NotSigned},
        {"unsigned PE32+", Bytes("a64.exe"), SignatureStatus::NotSigned},
        {"empty", "", SignatureStatus::NotSigned},
        {"text", "just some text\r\n", SignatureStatus::NotSigned},
        {"MZ only", "MZ", SignatureStatus::NotSigned},
        {"damaged signature", damaged, SignatureStatus::Malformed},
        {"directory past the end", pastEnd, SignatureStatus::NotSigned},
    };
    for (const auto& c : cases) {
        SignatureStatus status = SignatureStatus::Signed;
        auto signers = GetSignaturesInfoFromBytes(c.bytes, c.what, &status);
        EXPECT_TRUE(signers.empty()) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(SignerNameForLog(signers), "nothing");
    }
    // Every cut of a signed program reads without a crash, and never as more than its signers.
    std::string full = Bytes("c32.exe");
    for (size_t n = 0; n < full.size(); n += 7)
        EXPECT_LE(GetSignaturesInfoFromBytes(std::string_view(full).substr(0, n)).size(), 2u);
}

TEST_F(SignedPrograms, FilesOfTheMachine) {
    testsupport::TempMachine machine;
    ASSERT_TRUE(platform::ForceDirectories("C:\\Program Files\\Test"));
    ASSERT_TRUE(platform::WriteFileBytes("C:\\Program Files\\Test\\setup.exe", Bytes("c32.exe")));
    auto signers = GetSignaturesInfo("c:\\program files\\test\\SETUP.EXE");
    ASSERT_EQ(signers.size(), 2u);
    EXPECT_EQ(signers[1].Owner, "Nested Signer");
    EXPECT_TRUE(GetSignaturesInfo("C:\\Program Files\\Test\\missing.exe").empty());
}

// ---- corpus catalogs -----------------------------------------------------------------------------------

namespace {

struct SignedCatalog {
    std::string path;
    std::string signer; // "" for the catalog without signers
};

// Catalogs whose manifest notes name their signer ("signer CN=..."), and the unsigned one.
std::vector<SignedCatalog> CorpusSignedCatalogs() {
    std::vector<SignedCatalog> out;
    std::istringstream in(ReadHost(CorporaDir() + "/MANIFEST.tsv"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, '\t'))
            f.push_back(cell);
        if (f.size() < 11 || f[7] != "cat")
            continue;
        const std::string& notes = f[10];
        auto p = notes.find("signer CN=");
        if (p != std::string::npos) {
            p += 10;
            out.push_back({f[0], notes.substr(p, notes.find(';', p) - p)});
        } else if (notes.find("unsigned") != std::string::npos) {
            out.push_back({f[0], ""});
        }
    }
    return out;
}

} // namespace

TEST(SignaturesCorpus, CatalogSignersAreTheRecordedOnes) {
    auto cats = CorpusSignedCatalogs();
    if (cats.empty())
        GTEST_SKIP() << "no corpus at " << CorporaDir();
    int signedCount = 0;
    for (const auto& c : cats) {
        SCOPED_TRACE(c.path);
        SignatureStatus status;
        auto signers = GetSignaturesInfoFromBytes(ReadHost(CorporaDir() + "/" + c.path), c.path, &status);
        if (c.signer.empty()) {
            EXPECT_TRUE(signers.empty());
            EXPECT_EQ(status, SignatureStatus::NotSigned);
            continue;
        }
        ++signedCount;
        ASSERT_FALSE(signers.empty());
        EXPECT_EQ(signers[0].Owner, c.signer);
        // A name with a comma is quoted in the distinguished name ("Sensics, Inc.").
        std::string cn = c.signer.find(',') == std::string::npos ? c.signer : "\"" + c.signer + "\"";
        EXPECT_NE(signers[0].FullInfo.find("CN=" + cn), std::string::npos) << signers[0].FullInfo;
        EXPECT_FALSE(signers[0].Centre.empty());
    }
    EXPECT_GE(signedCount, 20);
}

// ---- vandrel-cli ---------------------------------------------------------------------------------------

namespace {

std::string Cli() {
    return testsupport::BinPath("vandrel-cli");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

std::string Field(const std::string& line, size_t n) {
    std::istringstream in(line);
    std::string f;
    for (size_t i = 0; i <= n; ++i)
        std::getline(in, f, '\t');
    return f;
}

} // namespace

TEST_F(SignedPrograms, CliSignersListsOuterThenNested) {
    if (!std::filesystem::exists(Cli()))
        GTEST_SKIP() << "vandrel-cli not built";
    std::string out, err;
    ASSERT_EQ(Shell(Cli() + " signers " + Path("c32.exe"), *dir_, &out, &err), 0) << err;
    auto lines = Lines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(Field(lines[0], 0), "Vandrel Test Signer");
    EXPECT_EQ(Field(lines[0], 2), "signer@example.test");
    EXPECT_EQ(Field(lines[1], 0), "Nested Signer");

    ASSERT_EQ(Shell(Cli() + " signers --json " + Path("c32.exe"), *dir_, &out, &err), 0) << err;
    auto j = nlohmann::json::parse(out);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j["signers"][1]["owner"], "Nested Signer");
    EXPECT_EQ(j["signers"][0]["distinguishedName"], kOuter.FullInfo);

    // Bad input: non-zero exit, one line on standard error, nothing on standard output.
    for (const std::string& file : {Path("a32.exe"), Path("missing.exe"), Path("ca.pem")}) {
        EXPECT_EQ(Shell(Cli() + " signers '" + file + "'", *dir_, &out, &err), 1) << file;
        EXPECT_EQ(Lines(err).size(), 1u) << err;
        EXPECT_TRUE(out.empty());
    }
}

TEST(CliCorpus, SignersAndDumpOfEveryCatalog) {
    auto cats = CorpusSignedCatalogs();
    if (cats.empty() || !std::filesystem::exists(Cli()))
        GTEST_SKIP() << "no corpus or vandrel-cli not built";
    std::string dir = testsupport::MakeTempDir("vandrel-cli");
    for (const auto& c : cats) {
        SCOPED_TRACE(c.path);
        std::string file = "'" + CorporaDir() + "/" + c.path + "'";
        std::string out, err;
        int rc = Shell(Cli() + " signers " + file, dir, &out, &err);
        if (c.signer.empty()) {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(Lines(err).size(), 1u);
        } else {
            EXPECT_EQ(rc, 0) << err;
            EXPECT_EQ(Field(Lines(out).at(0), 0), c.signer);
        }
        ASSERT_EQ(Shell(Cli() + " cat dump --json " + file, dir, &out, &err), 0) << err;
        auto j = nlohmann::json::parse(out);
        EXPECT_FALSE(j["members"].empty());
        EXPECT_TRUE(j["summary"]["general"].contains("DateSign"));
        EXPECT_TRUE(j["summary"]["signDate"].is_string());
    }
    std::string out, err;
    std::string arduino = CorporaDir() + "/codebndr__windows-drivers-installer/drivers/arduino/arduino.cat";
    ASSERT_EQ(Shell(Cli() + " cat dump '" + arduino + "'", dir, &out, &err), 0) << err;
    EXPECT_NE(out.find("[General]"), std::string::npos);
    EXPECT_NE(out.find("OS=XPX86,XPX64"), std::string::npos);
    EXPECT_NE(out.find("Tag=1E3EA5624DD04BEFECF3FFF6D3A21CCE9CD70A91"), std::string::npos);
    EXPECT_NE(out.find("Signing date: 2014-01-07 11:31:00"), std::string::npos);

    std::string placeholder = CorporaDir() + "/DriverPackSolution__DP_Modem/5x86/N/mdmhamrw.cat";
    EXPECT_EQ(Shell(Cli() + " cat dump '" + placeholder + "'", dir, &out, &err), 1);
    EXPECT_EQ(Lines(err).size(), 1u) << err;
    EXPECT_EQ(Shell(Cli() + " cat dump '" + dir + "/none.cat'", dir, &out, &err), 1);
    EXPECT_EQ(Lines(err).size(), 1u) << err;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
