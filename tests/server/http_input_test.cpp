#include "server/HttpInput.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(ReadRange, AnswersOneRangeAndIgnoresWhatItCannotServe) {
    struct Case {
        const char* header;
        uint64_t size;
        RangeAnswer answer;
        uint64_t first, length;
    } cases[] = {
        {"", 100, RangeAnswer::Whole, 0, 0},
        {"bytes=0-9", 100, RangeAnswer::Part, 0, 10},
        {"bytes=90-", 100, RangeAnswer::Part, 90, 10},
        {"bytes=10-99999999", 100, RangeAnswer::Part, 10, 90},
        {"bytes=-30", 100, RangeAnswer::Part, 70, 30},
        {"bytes=-300", 100, RangeAnswer::Part, 0, 100},
        {"BYTES = 5-5", 100, RangeAnswer::Whole, 0, 0}, // blank before "=": not the range unit
        {"bytes= 5 - 5 ", 100, RangeAnswer::Part, 5, 1},
        {"bytes=100-", 100, RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=-0", 100, RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeAnswer::Unsatisfiable, 0, 0},
        // Several ranges, overlapping or not, get the whole file once.
        {"bytes=0-3,5-", 100, RangeAnswer::Whole, 0, 0},
        {"bytes=0-8191,0-8191,0-8191", 8192, RangeAnswer::Whole, 0, 0},
        // Malformed: ignored.
        {"bytes=9-5", 100, RangeAnswer::Whole, 0, 0},
        {"bytes=a-5", 100, RangeAnswer::Whole, 0, 0},
        {"bytes=5", 100, RangeAnswer::Whole, 0, 0},
        {"bytes=-", 100, RangeAnswer::Whole, 0, 0},
        {"bytes=99999999999999999999-", 100, RangeAnswer::Whole, 0, 0},
        {"items=0-5", 100, RangeAnswer::Whole, 0, 0},
    };
    for (const Case& k : cases) {
        uint64_t first = 0, length = 0;
        RangeAnswer a = ReadRange(k.header, k.size, first, length);
        EXPECT_EQ(a, k.answer) << k.header;
        if (a == RangeAnswer::Part && k.answer == RangeAnswer::Part) {
            EXPECT_EQ(first, k.first) << k.header;
            EXPECT_EQ(length, k.length) << k.header;
        }
    }
}

std::string Form(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [disposition, content] : parts)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition +
                "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return body + "--" + boundary + "--\r\n";
}

TEST(ReadMultipart, ReadsTheClientsFormsByteExact) {
    std::string binary("7z\xBC\xAF\x27\x1C\r\n--not-the-boundary\r\n\0end", 34);
    std::string body =
        Form("----b0undary", {{"name=\"data\"", "ABC%2B=="}, {"name=\"File\"; filename=\"x;y.7z\"", binary}});
    std::vector<FormPart> parts;
    std::string why;
    ASSERT_TRUE(ReadMultipart("multipart/form-data; boundary=----b0undary", body, parts, why)) << why;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "data");
    EXPECT_FALSE(parts[0].hasFilename);
    EXPECT_EQ(parts[0].content, "ABC%2B==");
    ASSERT_NE(FindPart(parts, "File"), nullptr);
    EXPECT_EQ(FindPart(parts, "File")->filename, "x;y.7z");
    EXPECT_EQ(FindPart(parts, "File")->content, binary);
    // A quoted boundary and an empty part.
    ASSERT_TRUE(ReadMultipart("Multipart/Form-Data; charset=x; boundary=\"q b\"",
                              Form("q b", {{"name=\"engine\"", ""}}), parts, why))
        << why;
    EXPECT_EQ(parts.at(0).content, "");
}

TEST(ReadMultipart, RefusesMalformedAndOversizedForms) {
    const std::string ct = "multipart/form-data; boundary=B";
    std::string many;
    for (int i = 0; i < 17; ++i)
        many += "--B\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
    many += "--B--\r\n";
    struct Case {
        std::string contentType, body;
    } cases[] = {
        {"application/x-www-form-urlencoded", "data=x"},
        {"multipart/form-data", Form("B", {{"name=\"data\"", "x"}})},
        {"multipart/form-data; boundary=", "--\r\n"},
        {ct, "no boundary at all"},
        {ct, "--B\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\nnever closed"},
        {ct, "--B\r\nContent-Disposition: form-data; name=\"data\"\r\n"},
        {ct, "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--"},                       // no name
        {ct, "--B\r\nContent-Disposition: attachment; name=\"data\"\r\n\r\nx\r\n--B--"}, // not form-data
        {ct, "--B\r\nno colon here\r\n\r\nx\r\n--B--"},
        {ct, "--B\r\nContent-Disposition: form-data; name=\"File\"; filename=\"record.txt" +
                 std::string(1, '\0') + ".7z\"\r\n\r\nx\r\n--B--"},
        {ct, "--B\r\nContent-Disposition: form-data; name=\"File\"; filename=\"a\tb\"\r\n\r\nx\r\n--B--"},
        {ct, "--B\r\nContent-Disposition: form-data; name=\"x\"; " + std::string(5000, 'a') +
                 "=1\r\n\r\nx\r\n--B--"},
        {ct, many},
    };
    for (const Case& k : cases) {
        std::vector<FormPart> parts;
        std::string why;
        EXPECT_FALSE(ReadMultipart(k.contentType, k.body, parts, why))
            << k.contentType << " | " << k.body.substr(0, 80);
        EXPECT_FALSE(why.empty());
    }
}

TEST(LogSafe, KeepsOutsideTextOnOneShortLine) {
    EXPECT_EQ(LogSafe("/a b", 10), "/a b");
    EXPECT_EQ(LogSafe(std::string("/x\r\n\"\0\xC3\xA9", 8), 10), "/x??????");
    EXPECT_EQ(LogSafe(std::string(600, 'a'), 512), std::string(512, 'a') + "...");
}

} // namespace
} // namespace server
