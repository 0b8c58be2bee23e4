#include "base/ReportCodec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace base {
namespace {

TEST(ReportCodec, MatchesAnIndependentlyComputedEncoding) {
    // Computed outside this code: path-encode, shift by key + 16, Base64, path-encode.
    EXPECT_EQ(EncodeReport("Driver_id=7\r\nSuccess=0\r\nError=ERR 5", "0123456789abcdef0123456789abcdef"),
              "hLOruam3pbCshqiXo7iapoGUt6anqrm6hXmWoreZpbeFs7SytoKLmZpuo6Ko");
}

TEST(ReportCodec, RoundTripsRecordsTheClientSends) {
    const char* records[] = {
        "Driver_id=12\r\nSuccess=1\r\nFree=0\r\nTime=34\r\nVersion=9\r\nPC="
        "0123456789ABCDEF0123456789ABCDEF01234567\r\n"
        "Repair=nothing",
        "Driver_id=3\r\nSuccess=0\r\nError=ERROR_NO_SUCH_DEVINST\r\nStatus=DN__+Installer [timeout] 100% "
        "*#<>",
        "Gerät=Größe über € and \xF0\x9F\x98\x80", // multi-byte UTF-8 survives both path encodings
        "x",
    };
    for (const char* r : records) {
        std::string encoded = EncodeReport(r), decoded;
        for (char c : encoded)
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || std::strchr("+/=%", c)) << encoded;
        ASSERT_TRUE(DecodeReport(encoded, decoded)) << r;
        EXPECT_EQ(decoded, r);
    }
    // The record is trimmed before encoding, as the client does.
    std::string decoded;
    ASSERT_TRUE(DecodeReport(EncodeReport("  A=1\r\n"), decoded));
    EXPECT_EQ(decoded, "A=1");
}

TEST(ReportCodec, RejectsTextTheClientCannotHaveSent) {
    std::string out;
    const std::string good = EncodeReport("Driver_id=1");
    for (const std::string& bad :
         {std::string(), std::string("%"), std::string("%G1") + good, std::string("@@@@"),
          std::string("QUJD\x01"), good + "=A", std::string("A")}) {
        EXPECT_FALSE(DecodeReport(bad, out)) << bad;
    }
    // Another key unshifts into characters path encoding never leaves.
    EXPECT_FALSE(
        DecodeReport(EncodeReport("Driver_id=1\r\nSuccess=1"), out, "ffffffffffffffffffffffffffffffff"));
}

TEST(ReportCodec, ValidatesRecordFields) {
    const std::string pc = "PC=0123456789abcdef0123456789ABCDEF01234567";
    struct Case {
        std::string record;
        bool ok;
    } cases[] = {
        {"Driver_id=5\r\nSuccess=1\r\nVersion=9\r\n" + pc, true},
        {"Driver_id=0\r\nSuccess=1\r\nVersion=9\r\n" + pc, false},
        {"Driver_id=-3\r\nSuccess=1\r\nVersion=9\r\n" + pc, false},
        {"Driver_id=5\r\nSuccess=2\r\nVersion=9\r\n" + pc, false},
        {"Driver_id=5\r\nSuccess=1\r\n" + pc, false},
        {"Driver_id=5\r\nSuccess=1\r\nVersion=9\r\nPC=1234", false},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> fields;
        std::string why;
        ASSERT_TRUE(ParseReportRecord(c.record, fields));
        EXPECT_EQ(IsValidReportRecord(fields, why), c.ok) << c.record << " " << why;
    }
    std::map<std::string, std::string> fields;
    EXPECT_FALSE(ParseReportRecord("no equals sign", fields));
    EXPECT_FALSE(ParseReportRecord("A=1\r\nA=2", fields));
}

} // namespace
} // namespace base
