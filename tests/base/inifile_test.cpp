#include "base/IniFile.h"

#include "base/Text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::IniFile;
using base::TextEncoding;
using V = std::vector<std::string>;

IniFile Parse(std::string_view text) {
    IniFile ini;
    ini.SetText(text);
    return ini;
}

TEST(IniFile, ReadsLikeTheSetupLoaderExpects) {
    const IniFile ini = Parse("; header comment\r\n"
                              "orphan=ignored\r\n"
                              "[Version]\r\n"
                              "Signature = \"$Windows NT$\"\r\n"
                              "  ; indented comment\r\n"
                              "Class=Net ; trailing text stays\r\n"
                              "\r\n"
                              "[SourceDisksFiles]\r\n"
                              "e1000.sys = 1,,\r\n"
                              "bare_line.dll\r\n"
                              "  spaced   bare   \r\n"
                              "e1000.sys = 2\r\n"
                              "key=a=b\r\n"
                              "[Empty]\r\n");
    EXPECT_EQ(ini.ReadSections(), (V{"Version", "SourceDisksFiles", "Empty"}));
    // Quotes are kept; the value is trimmed text after the first "=".
    EXPECT_EQ(ini.ReadString("version", "SIGNATURE", ""), "\"$Windows NT$\"");
    EXPECT_EQ(ini.ReadString("Version", "Class", ""), "Net ; trailing text stays");
    EXPECT_EQ(ini.ReadString("SourceDisksFiles", "key", ""), "a=b");
    // The first line of a key wins.
    EXPECT_EQ(ini.ReadString("SourceDisksFiles", "E1000.SYS", ""), "1,,");
    EXPECT_EQ(ini.ReadSectionValues("sourcedisksfiles"),
              (V{"e1000.sys=1,,", "bare_line.dll", "spaced   bare", "e1000.sys=2", "key=a=b"}));
    EXPECT_EQ(ini.ReadSection("SourceDisksFiles"), (V{"e1000.sys", "key"}));
    EXPECT_TRUE(ini.SectionExists("EMPTY"));
    EXPECT_TRUE(ini.ReadSectionValues("Empty").empty());
    EXPECT_FALSE(ini.SectionExists("Missing"));
    EXPECT_TRUE(ini.ReadSectionValues("Missing").empty());
    // Bare lines are not keys; lines before the first section are not readable.
    EXPECT_FALSE(ini.ValueExists("SourceDisksFiles", "bare_line.dll"));
    EXPECT_FALSE(ini.ValueExists("", "orphan"));
    EXPECT_EQ(ini.ReadString("Version", "Missing", "dflt"), "dflt");
}

TEST(IniFile, NamesIgnoreCaseBeyondAscii) {
    const IniFile ini =
        Parse("[Strings.\xC3\x89t\xC3\xA9]\n\xC3\x89l\xC3\xA8ve=1\n[\xD0\x9C\xD0\xB8\xD1\x80]\nX=2\n");
    EXPECT_EQ(ini.ReadString("strings.\xC3\xA9T\xC3\x89", "\xC3\xA9L\xC3\x88VE", ""), "1");
    EXPECT_EQ(ini.ReadString("\xD0\xBC\xD0\x98\xD0\xA0", "x", ""), "2"); // мИР
    EXPECT_EQ(ini.ReadSections(), (V{"Strings.\xC3\x89t\xC3\xA9", "\xD0\x9C\xD0\xB8\xD1\x80"}));
}

TEST(IniFile, RepeatedSectionHeadersMergeIntoTheFirst) {
    const IniFile ini = Parse("[A]\nk=1\n[B]\nb=1\n[a]\nk=2\nn=3\n");
    EXPECT_EQ(ini.ReadSections(), (V{"A", "B"}));
    EXPECT_EQ(ini.ReadSectionValues("A"), (V{"k=1", "k=2", "n=3"}));
    EXPECT_EQ(ini.ReadString("A", "k", ""), "1");
    EXPECT_EQ(ini.ReadString("A", "n", ""), "3");
    EXPECT_EQ(ini.GetText(), "[A]\r\nk=1\r\nk=2\r\nn=3\r\n\r\n[B]\r\nb=1\r\n");
}

TEST(IniFile, HeaderAndLineEdgeCases) {
    const IniFile ini = Parse("[ Spaced ] ; comment after header\r"
                              "=no key\r"
                              "[Unclosed\n"
                              "x=1\n"
                              "[]\n"
                              "e=2\n"
                              "\x1A");
    EXPECT_EQ(ini.ReadSections(), (V{"Spaced", "Unclosed", ""}));
    EXPECT_EQ(ini.ReadSectionValues("spaced"), (V{"=no key"}));
    EXPECT_EQ(ini.ReadString("Unclosed", "x", ""), "1");
    EXPECT_EQ(ini.ReadString("", "e", ""), "2");
}

TEST(IniFile, NumbersAndBooleans) {
    const IniFile ini = Parse("[N]\ndec= -42 \nhex=$1F\nchex=0x1f\nbad=12abc\nbig=99999999999999999999\n"
                              "zero=0\nfl=3.25\nflbad=3,25\nempty=\nmin=-9223372036854775808\n");
    EXPECT_EQ(ini.ReadInteger("N", "dec", 7), -42);
    EXPECT_EQ(ini.ReadInteger("N", "hex", 7), 31);
    EXPECT_EQ(ini.ReadInteger("N", "chex", 7), 31);
    EXPECT_EQ(ini.ReadInteger("N", "bad", 7), 7);
    EXPECT_EQ(ini.ReadInteger("N", "big", 7), 7);
    EXPECT_EQ(ini.ReadInteger("N", "empty", 7), 7);
    EXPECT_EQ(ini.ReadInteger("N", "min", 7), INT64_MIN);
    EXPECT_EQ(ini.ReadInteger("N", "missing", 7), 7);
    EXPECT_FALSE(ini.ReadBool("N", "zero", true));
    EXPECT_TRUE(ini.ReadBool("N", "dec", false));
    EXPECT_TRUE(ini.ReadBool("N", "bad", true)); // not a number: the default
    EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "fl", 0), 3.25);
    EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "flbad", 1.5), 1.5);
}

TEST(IniFile, WritesReplaceTheFirstLineOrAppend) {
    IniFile ini = Parse("; top\n[S]\nk=1\nbare\nK=2\n[T]\nx=y\n");
    ini.WriteString("s", "K", "new");
    ini.WriteString("S", "added", "v");
    ini.WriteInteger("New Section", "n", -5);
    ini.WriteBool("New Section", "b", true);
    ini.WriteFloat("New Section", "f", 0.1);
    EXPECT_EQ(ini.ReadSectionValues("S"), (V{"k=new", "bare", "K=2", "added=v"}));
    EXPECT_EQ(ini.ReadSections(), (V{"S", "T", "New Section"}));
    EXPECT_DOUBLE_EQ(ini.ReadFloat("New Section", "f", 0), 0.1);
    EXPECT_EQ(ini.GetText(), "; top\r\n"
                             "\r\n[S]\r\nk=new\r\nbare\r\nK=2\r\nadded=v\r\n"
                             "\r\n[T]\r\nx=y\r\n"
                             "\r\n[New Section]\r\nn=-5\r\nb=1\r\nf=0.1\r\n");

    // The text reads back to the same content.
    const IniFile again = Parse(ini.GetText());
    for (const std::string& s : ini.ReadSections())
        EXPECT_EQ(again.ReadSectionValues(s), ini.ReadSectionValues(s)) << s;
    EXPECT_EQ(again.GetText(), ini.GetText());

    // Deleting the first line of a key exposes the next one.
    ini.DeleteKey("S", "k");
    EXPECT_EQ(ini.ReadString("S", "k", ""), "2");
    ini.DeleteKey("S", "k");
    EXPECT_FALSE(ini.ValueExists("S", "k"));
    EXPECT_EQ(ini.ReadString("S", "added", ""), "v"); // indices after the deleted lines still right
    ini.EraseSection("t");
    EXPECT_EQ(ini.ReadSections(), (V{"S", "New Section"}));
    EXPECT_EQ(ini.ReadInteger("New Section", "n", 0), -5);
    ini.Clear();
    EXPECT_TRUE(ini.ReadSections().empty());
    EXPECT_EQ(ini.GetText(), "");
}

TEST(IniFile, ManyRewritesKeepEveryLine) {
    // Rewritten values leave old text behind; reclaiming it must not disturb the other lines.
    IniFile ini = Parse("; top\n[A]\nx=0\nbare line\n[B]\ny=keep\n");
    for (int i = 0; i < 3000; ++i) {
        ini.WriteString("A", "x", std::string(100, static_cast<char>('a' + i % 26)) + std::to_string(i));
        ini.WriteString("B", "k" + std::to_string(i % 50), std::to_string(i));
        if (i % 7 == 0)
            ini.DeleteKey("B", "k" + std::to_string((i + 25) % 50));
    }
    EXPECT_EQ(ini.ReadString("A", "x", ""), std::string(100, static_cast<char>('a' + 2999 % 26)) + "2999");
    EXPECT_EQ(ini.ReadString("B", "y", ""), "keep");
    EXPECT_EQ(ini.ReadString("B", "k49", ""), "2999");
    EXPECT_EQ(ini.ReadSectionValues("A")[1], "bare line");
    EXPECT_EQ(ini.GetText().substr(0, 7), "; top\r\n");
    const IniFile again = Parse(ini.GetText());
    EXPECT_EQ(again.ReadSectionValues("B"), ini.ReadSectionValues("B"));
}

TEST(IniFile, CopiesAreIndependent) {
    IniFile a("x.ini");
    a.WriteString("S", "k", "1");
    IniFile b = a;
    b.WriteString("S", "k", "2");
    EXPECT_EQ(a.ReadString("S", "k", ""), "1");
    EXPECT_EQ(b.ReadString("S", "k", ""), "2");
    EXPECT_EQ(b.FileName(), "x.ini");
    a = b;
    EXPECT_EQ(a.ReadString("S", "k", ""), "2");
}

TEST(Decoding, DetectsMarksUtf8AndAnsi) {
    const std::string text = "[S]\r\nk=caf\xC3\xA9 \xE2\x82\xAC\r\n";
    struct Case {
        std::string bytes;
        TextEncoding detected;
    };
    std::string be = base::Utf8ToUtf16LeBytes(text);
    for (size_t i = 0; i + 1 < be.size(); i += 2)
        std::swap(be[i], be[i + 1]);
    const Case cases[] = {
        {text, TextEncoding::Utf8},
        {"\xEF\xBB\xBF" + text, TextEncoding::Utf8Bom},
        {"\xFF\xFE" + base::Utf8ToUtf16LeBytes(text), TextEncoding::Utf16Le},
        {"\xFE\xFF" + be, TextEncoding::Utf16Be},
        {base::Utf8ToAnsi(text), TextEncoding::Ansi},
    };
    for (const Case& c : cases) {
        std::string out;
        TextEncoding detected = TextEncoding::Auto;
        ASSERT_TRUE(base::DecodeText(c.bytes, TextEncoding::Auto, out, &detected));
        EXPECT_EQ(out, text);
        EXPECT_EQ(detected, c.detected);
        IniFile ini;
        ASSERT_TRUE(ini.LoadFromBytes(c.bytes));
        EXPECT_EQ(ini.ReadString("s", "K", ""), "caf\xC3\xA9 \xE2\x82\xAC");
        // Encoding again gives the same bytes back.
        EXPECT_EQ(base::EncodeText(out, detected), c.bytes);
    }
}

TEST(Decoding, SystemAnsiHonoursMarksButNeverGuessesUtf8) {
    const std::string text = "[s]\nK=caf\xC3\xA9\n";
    struct {
        std::string bytes, out;
        TextEncoding detected;
    } cases[] = {
        // Valid UTF-8 without a mark is still read byte by byte as Windows-1252.
        {text, "[s]\nK=caf\xC3\x83\xC2\xA9\n", TextEncoding::Ansi},
        {base::Utf8ToAnsi(text), text, TextEncoding::Ansi},
        {"\xEF\xBB\xBF" + text, text, TextEncoding::Utf8Bom},
        {"\xFF\xFE" + base::Utf8ToUtf16LeBytes(text), text, TextEncoding::Utf16Le},
    };
    for (const auto& c : cases) {
        std::string out;
        TextEncoding detected = TextEncoding::Auto;
        ASSERT_TRUE(base::DecodeText(c.bytes, TextEncoding::SystemAnsi, out, &detected));
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(detected, c.detected);
    }
}

TEST(Decoding, StrictUtf8FailsOnAnsiBytes) {
    const std::string ansi = "[S]\nk=caf\xE9\n";
    std::string out = "unchanged";
    EXPECT_FALSE(base::DecodeText(ansi, TextEncoding::Utf8, out));
    EXPECT_FALSE(base::DecodeText("\xEF\xBB\xBF" + ansi, TextEncoding::Utf8, out));
    IniFile ini = Parse("[Old]\nx=1\n");
    EXPECT_FALSE(ini.LoadFromBytes(ansi, TextEncoding::Utf8));
    EXPECT_EQ(ini.ReadString("Old", "x", ""), "1"); // a failed load keeps the content
    // The retry a caller makes.
    ASSERT_TRUE(ini.LoadFromBytes(ansi, TextEncoding::Auto));
    EXPECT_EQ(ini.ReadString("S", "k", ""), "caf\xC3\xA9");
    // A mark is skipped by strict UTF-8 as well.
    ASSERT_TRUE(base::DecodeText("\xEF\xBB\xBFok", TextEncoding::Utf8, out));
    EXPECT_EQ(out, "ok");
    // Forced encodings do not look for marks of other encodings.
    ASSERT_TRUE(base::DecodeText("\xFF\xFE", TextEncoding::Ansi, out));
    EXPECT_EQ(out, "\xC3\xBF\xC3\xBE");
}

TEST(Decoding, Utf16WithNulsAndOddLengthDoesNotBreakParsing) {
    // UTF-16 files often end with a NUL character or a stray byte.
    const std::string bytes =
        "\xFF\xFE" + base::Utf8ToUtf16LeBytes(std::string("[S]\r\nk=v\r\n\0", 11)) + "x";
    IniFile ini;
    ASSERT_TRUE(ini.LoadFromBytes(bytes));
    EXPECT_EQ(ini.ReadSectionValues("S"), (V{"k=v"}));
    const std::string nulInside = std::string("[S]\nk=a\0b\n", 10);
    ini.SetText(nulInside);
    EXPECT_EQ(ini.ReadString("S", "k", ""), std::string("a\0b", 3));
    EXPECT_NE(ini.GetText().find(std::string("a\0b", 3)), std::string::npos);
}

TEST(IniFile, ConcurrentReadersSeeTheSameData) {
    std::string text;
    for (int s = 0; s < 200; ++s) {
        text += "[Section" + std::to_string(s) + "]\n";
        for (int k = 0; k < 20; ++k)
            text += "Key" + std::to_string(k) + "=" + std::to_string(s * 100 + k) + "\n";
    }
    const IniFile ini = Parse(text);
    std::vector<std::thread> threads;
    std::vector<int> errors(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (int s = 0; s < 200; ++s)
                    for (int k = 0; k < 20; k += 3)
                        if (ini.ReadInteger("SECTION" + std::to_string(s), "key" + std::to_string(k), -1) !=
                            s * 100 + k)
                            ++errors[t];
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(errors, std::vector<int>(4, 0));
}

// Real driver INFs: each decodes as its byte-order mark or content says, and reading the text we
// write gives back every section line for line.
TEST(IniFile, CorpusFilesDecodeAndRoundTrip) {
    namespace fs = std::filesystem;
    const fs::path root = VANDREL_CORPORA_DIR;
    std::ifstream manifest(root / "MANIFEST.tsv");
    if (!manifest)
        GTEST_SKIP() << "no corpus at " << root;
    const std::map<std::string, TextEncoding> expected = {
        {"ascii", TextEncoding::Utf8},
        {"utf-8 (no BOM)", TextEncoding::Utf8},
        {"utf-8 (BOM)", TextEncoding::Utf8Bom},
        {"utf-16le (BOM)", TextEncoding::Utf16Le},
        {"ansi (cp1252?)", TextEncoding::Ansi},
        {"ansi (cp1251?)", TextEncoding::Ansi},
        {"ansi (cp936/GBK?)", TextEncoding::Ansi},
    };
    std::string row;
    int files = 0;
    while (std::getline(manifest, row)) {
        const V cols = base::Split(row, '\t');
        if (cols.size() < 8 || cols[7] != "inf")
            continue;
        std::ifstream in(root / cols[0], std::ios::binary);
        ASSERT_TRUE(in) << cols[0];
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::string text;
        TextEncoding detected = TextEncoding::Auto;
        ASSERT_TRUE(base::DecodeText(bytes.str(), TextEncoding::Auto, text, &detected));
        const auto want = expected.find(cols[5]);
        if (want != expected.end()) {
            EXPECT_EQ(detected, want->second) << cols[0];
        }
        const IniFile ini = Parse(text);
        EXPECT_FALSE(ini.ReadSections().empty()) << cols[0];
        EXPECT_TRUE(base::IsValidUtf8(ini.GetText())) << cols[0];
        const IniFile again = Parse(ini.GetText());
        ASSERT_EQ(again.ReadSections(), ini.ReadSections()) << cols[0];
        for (const std::string& s : ini.ReadSections()) {
            ASSERT_EQ(again.ReadSectionValues(s), ini.ReadSectionValues(s)) << cols[0] << " [" << s << "]";
        }
        ++files;
    }
    EXPECT_GT(files, 0);
}

} // namespace
