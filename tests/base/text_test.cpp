#include "base/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base::AnsiToUtf8;
using base::Utf8ToAnsi;

TEST(Utf16, RoundTripsAcrossPlanes) {
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // A é € 😀 z
    const std::u16string units = base::Utf8ToUtf16(text);
    EXPECT_EQ(units, (std::u16string{u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'z'}));
    EXPECT_EQ(base::Utf16ToUtf8(units), text);

    const std::string le = base::Utf8ToUtf16LeBytes(text);
    EXPECT_EQ(le.substr(0, 4), std::string("A\0\xE9\0", 4));
    EXPECT_EQ(base::Utf16LeBytesToUtf8(le), text);

    std::string be = le;
    for (size_t i = 0; i + 1 < be.size(); i += 2)
        std::swap(be[i], be[i + 1]);
    EXPECT_EQ(base::Utf16BeBytesToUtf8(be), text);
}

TEST(Utf16, InvalidInputBecomesReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Lone high surrogate, lone low surrogate, high surrogate at the end.
    EXPECT_EQ(base::Utf16ToUtf8(std::u16string{0xD800, u'a'}), fffd + "a");
    EXPECT_EQ(base::Utf16ToUtf8(std::u16string{u'a', 0xDC00}), "a" + fffd);
    EXPECT_EQ(base::Utf16ToUtf8(std::u16string{0xD83D}), fffd);
    // Invalid UTF-8: stray continuation, overlong '/', encoded surrogate, truncated sequence.
    EXPECT_EQ(base::Utf8ToUtf16("\x80"), std::u16string{0xFFFD});
    EXPECT_EQ(base::Utf8ToUtf16("\xC0\xAF"), (std::u16string{0xFFFD, 0xFFFD}));
    EXPECT_EQ(base::Utf8ToUtf16("\xED\xA0\x80").front(), 0xFFFD);
    EXPECT_EQ(base::Utf8ToUtf16("a\xE2\x82"), (std::u16string{u'a', 0xFFFD, 0xFFFD}));
    // Odd byte count: the dangling byte is dropped; embedded NULs survive.
    EXPECT_EQ(base::Utf16LeBytesToUtf8(std::string("a\0\0\0b", 5)), std::string("a\0", 2));
}

TEST(Utf8, Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xF4\x90\x80\x80", false}, // beyond U+10FFFF
        {"\xC0\x80", false},         // overlong NUL
        {"\xE0\x80\xAF", false},     // overlong
        {"\xED\xA0\x80", false},     // surrogate
        {"\xC3", false},             // truncated
        {"caf\xE9", false},          // ANSI é
        {"\xFF", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(CodePages, Windows1252) {
    EXPECT_EQ(AnsiToUtf8("\x80"), "\xE2\x82\xAC");         // €
    EXPECT_EQ(AnsiToUtf8("\x8C\x9C"), "\xC5\x92\xC5\x93"); // Œ œ
    EXPECT_EQ(AnsiToUtf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(AnsiToUtf8("\x9F"), "\xC5\xB8"); // Ÿ
    // The five unassigned bytes map to the C1 controls of the same value.
    for (unsigned char b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
        const std::string ansi(1, static_cast<char>(b));
        const std::u16string u = base::Utf8ToUtf16(AnsiToUtf8(ansi));
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0], b);
    }
    // Every byte survives the round trip.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
    EXPECT_EQ(Utf8ToAnsi("\xE2\x82\xAC \xD0\x96"), "\x80 ?"); // Ж has no ANSI form
    EXPECT_EQ(Utf8ToAnsi("\xD0\x96", '_'), "_");
}

TEST(CodePages, Oem437) {
    EXPECT_EQ(base::OemToUtf8("\x82"), "\xC3\xA9");     // é
    EXPECT_EQ(base::OemToUtf8("\xC9"), "\xE2\x95\x94"); // ╔
    EXPECT_EQ(base::OemToUtf8("\xE1"), "\xC3\x9F");     // ß
    EXPECT_EQ(base::OemToUtf8("\xFF"), "\xC2\xA0");     // no-break space
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(base::Utf8ToOem(base::OemToUtf8(all)), all);
    EXPECT_EQ(base::Utf8ToOem("\xE2\x82\xAC"), "?"); // no € in 437
}

TEST(Case, MapsLatinGreekCyrillic) {
    EXPECT_EQ(base::ToUpper("abc \xC3\xA9\xC3\xBF"), "ABC \xC3\x89\xC5\xB8"); // é ÿ → É Ÿ
    EXPECT_EQ(base::ToLower("\xC3\x89\xC5\xB8"), "\xC3\xA9\xC3\xBF");         // É Ÿ → é ÿ
    EXPECT_EQ(base::ToUpper("\xC5\x82\xC5\xBE"), "\xC5\x81\xC5\xBD");         // ł ž → Ł Ž
    EXPECT_EQ(base::ToUpper("\xCE\xB1\xCF\x82"), "\xCE\x91\xCE\xA3");         // α ς → Α Σ
    EXPECT_EQ(base::ToUpper("\xD0\xB6\xD1\x91"), "\xD0\x96\xD0\x81");         // ж ё → Ж Ё
    EXPECT_EQ(base::ToLower("\xD0\x96\xD0\x81"), "\xD0\xB6\xD1\x91");
    EXPECT_EQ(base::ToUpper("stra\xC3\x9F"
                            "e"),
              "STRA\xC3\x9F"
              "E");                               // ß stays
    EXPECT_EQ(base::ToUpper("a\xFFz"), "A\xFFZ"); // invalid bytes kept
    EXPECT_EQ(base::AsciiUpper("\xC3\xA9x"), "\xC3\xA9X");
    EXPECT_EQ(base::AsciiLower("ABC\xC3\x89"), "abc\xC3\x89");
}

TEST(Case, ComparisonsIgnoreCase) {
    EXPECT_TRUE(base::EqualsNoCase("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89")); // Été / éTÉ
    EXPECT_TRUE(base::EqualsNoCase("\xC3\xBF", "\xC5\xB8"));                   // ÿ / Ÿ differ in length
    EXPECT_FALSE(base::EqualsNoCase("abc", "abcd"));
    EXPECT_FALSE(base::EqualsNoCase("e", "\xC3\xA9"));
    EXPECT_TRUE(base::StartsWithNoCase("PCI\\VEN_8086", "pci\\"));
    EXPECT_FALSE(base::StartsWithNoCase("PC", "pci"));
    EXPECT_TRUE(base::EndsWithNoCase("driver.INF", ".inf"));
    EXPECT_TRUE(base::EndsWithNoCase("\xC3\xBF", "\xC5\xB8"));
    EXPECT_FALSE(base::EndsWithNoCase("inf", "x.inf"));
    EXPECT_EQ(base::FindNoCase("aXbxC", "XC"), 3u);
    EXPECT_EQ(base::FindNoCase("aXbxC", "x", 2), 3u);
    EXPECT_EQ(base::FindNoCase("abc", "d"), std::string::npos);
    EXPECT_EQ(base::FindNoCase("abc", "", 1), 1u);
    EXPECT_EQ(base::FindNoCase("abc", "a", 9), std::string::npos);
}

TEST(Replace, CaseSensitiveAndNot) {
    EXPECT_EQ(base::ReplaceAll("a.b.c", ".", "::"), "a::b::c");
    EXPECT_EQ(base::ReplaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(base::ReplaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(base::ReplaceAllNoCase("%WinDir%\\x;%windir%", "%WINDIR%", "C:\\Windows"),
              "C:\\Windows\\x;C:\\Windows");
    // Non-ASCII letters match across case and the bytes around them are kept.
    EXPECT_EQ(base::ReplaceAllNoCase("x\xC5\xB8y", "\xC3\xBF", "-"), "x-y");
}

TEST(Trim, RemovesControlsAndBlanksOnly) {
    EXPECT_EQ(base::Trim(" \t\r\n\x01 a b \x1F"), "a b");
    EXPECT_EQ(base::Trim(std::string("\0x\0", 3)), "x");
    EXPECT_EQ(base::Trim("\xC2\xA0x"), "\xC2\xA0x"); // no-break space is not a control
    EXPECT_EQ(base::TrimLeft("  a "), "a ");
    EXPECT_EQ(base::TrimRight("  a "), "  a");
    EXPECT_EQ(base::Trim("   "), "");
}

TEST(SplitJoin, Lines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(base::Split("a,,b", ','), (V{"a", "", "b"}));
    EXPECT_EQ(base::Split("", ','), (V{""}));
    EXPECT_EQ(base::Join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(base::Join({}, ","), "");
    EXPECT_EQ(base::SplitLines("a\r\nb\nc\rd"), (V{"a", "b", "c", "d"}));
    EXPECT_EQ(base::SplitLines("a\r\n"), (V{"a"}));
    EXPECT_EQ(base::SplitLines("a\n\nb"), (V{"a", "", "b"}));
    EXPECT_EQ(base::SplitLines("\r\n"), (V{""}));
    EXPECT_EQ(base::SplitLines(""), V{});
    EXPECT_EQ(base::ToHex("\x01\xAB", 2), "01ab");
    EXPECT_EQ(base::ToHex("\x01\xAB", 2, true), "01AB");
}

TEST(CommandLine, SplitsAsWindowsDoes) {
    using V = std::vector<std::string>;
    struct Case {
        const char* line;
        V args;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"prog", {"prog"}},
        {"prog a  b\tc", {"prog", "a", "b", "c"}},
        {R"("C:\Program Files\x.exe" /s)", {R"(C:\Program Files\x.exe)", "/s"}},
        // The program name takes no escapes: backslash and quote are plain characters.
        {R"(C:\dir\"a b)", {R"(C:\dir\"a)", "b"}},
        {R"("a"b c)", {"a", "b", "c"}},
        {R"(p "a b" c)", {"p", "a b", "c"}},
        {R"(p a\\b)", {"p", R"(a\\b)"}},
        {R"(p "a\"b")", {"p", R"(a"b)"}},
        {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
        {R"(p a\\\"b)", {"p", R"(a\"b)"}},
        {R"(p a\\\\"b c")", {"p", R"(a\\b c)"}},
        {R"(p "")", {"p", ""}},
        {R"(p "" "")", {"p", "", ""}},
        {R"(p a"b c"d)", {"p", "ab cd"}},
        {R"(p "unterminated arg)", {"p", "unterminated arg"}},
        // "" inside quotes is a literal quote and closes the quoted run.
        {R"(p "a""b c")", {"p", R"(a"b)", "c"}},
        {R"(p "a"""b c")", {"p", R"(a"b c)"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::SplitCommandLine(c.line), c.args) << c.line;
}

TEST(CommandLine, QuoteArgumentIsTheInverse) {
    EXPECT_EQ(base::QuoteArgument("plain"), "plain");
    EXPECT_EQ(base::QuoteArgument(""), "\"\"");
    EXPECT_EQ(base::QuoteArgument("a b"), "\"a b\"");
    EXPECT_EQ(base::QuoteArgument(R"(C:\dir\)"), R"(C:\dir\)"); // no quoting needed, no doubling
    EXPECT_EQ(base::QuoteArgument(R"(C:\my dir\)"), R"("C:\my dir\\")");
    const std::vector<std::string> args = {"prog",
                                           "",
                                           "a b",
                                           "tab\there",
                                           R"(q"uote)",
                                           R"(back\slash)",
                                           R"(end\)",
                                           R"(end with\ space\)",
                                           R"(\\"\\)",
                                           "\"",
                                           "\\",
                                           "/opt=\"x y\"",
                                           "caf\xC3\xA9 \xE2\x82\xAC"};
    std::string line;
    for (const std::string& a : args)
        line += (line.empty() ? "" : " ") + base::QuoteArgument(a);
    EXPECT_EQ(base::SplitCommandLine(line), args) << line;
}

TEST(Wildcard, MatchesAsFindFirstFile) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*", "anything.txt", true},
        {"*", "", true},
        {"*.*", "README", true}, // *.* matches names without a dot too
        {"*.*", "a.b.c", true},
        {"*.inf", "OEM12.INF", true},
        {"*.inf", "oem12.inf.bak", false},
        {"oem?.inf", "oem1.inf", true},
        {"oem?.inf", "oem12.inf", false},
        {"oem*.inf", "oem.inf", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"setup.*", "setup", true},
        {"?", "\xC3\xA9", true}, // ? is one character, not one byte
        {"\xC3\x89*", "\xC3\xA9t\xC3\xA9", true},
        {"*x", "abc", false},
        {"", "", true},
        {"", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

} // namespace
