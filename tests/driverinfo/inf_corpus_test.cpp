// The parser against real INF files written by others (the shared corpus; never copied here).
#include "driverinfo/InfParser.h"

#include "base/IniFile.h"
#include "base/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace driverinfo;
namespace fs = std::filesystem;

namespace {

struct CorpusFile {
    std::string relative, encoding;
};

fs::path CorpusDir() {
    if (const char* env = std::getenv("VANDREL_CORPORA"); env && *env)
        return env;
    return VANDREL_CORPORA_DIR;
}

std::string ReadHostFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// INF rows of the manifest: relative path and encoding column.
std::vector<CorpusFile> InfFiles() {
    std::vector<CorpusFile> files;
    std::istringstream manifest(ReadHostFile(CorpusDir() / "MANIFEST.tsv"));
    std::string line;
    std::getline(manifest, line); // header
    while (std::getline(manifest, line)) {
        std::vector<std::string> cols;
        std::stringstream ls(line);
        for (std::string c; std::getline(ls, c, '\t');)
            cols.push_back(c);
        if (cols.size() > 7 && cols[7] == "inf")
            files.push_back({cols[0], cols[5]});
    }
    return files;
}

std::vector<std::string> AllKeys() {
    std::vector<std::string> keys = kAllOsKeys32;
    keys.insert(keys.end(), kAllOsKeys64.begin(), kAllOsKeys64.end());
    return keys;
}

std::vector<TDriver> ParseBytes(const std::string& bytes, const std::string& name,
                                const std::vector<std::string>& keys) {
    base::IniFile inf;
    inf.LoadFromBytes(bytes, kInfEncoding);
    std::vector<TDriver> rows;
    EXPECT_TRUE(ParseInfFile(inf, name, keys, rows)) << name;
    return rows;
}

std::string RowText(const TDriver& r) {
    return r.OS + "|" + r.HID + "|" + r.Provider + "|" + r.ClassName + "|" + r.Manufacturer + "|" +
           r.InstallSection + "|" + r.SectionWindows + "|" + r.Decorator + "|" + r.ModelSection + "|" +
           r.Description + "|" + r.Version + "|" + r.Date + "|" + (r.HasCopyInf ? "1" : "0");
}

class InfCorpus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(CorpusDir() / "MANIFEST.tsv"))
            GTEST_SKIP() << "corpus not found at " << CorpusDir();
    }
};

TEST_F(InfCorpus, EveryInfParsesWithEveryRoutine) {
    std::vector<CorpusFile> files = InfFiles();
    ASSERT_GE(files.size(), 200u);
    size_t withRows = 0;
    for (const CorpusFile& f : files) {
        std::string bytes = ReadHostFile(CorpusDir() / f.relative);
        std::vector<TDriver> rows = ParseBytes(bytes, f.relative, AllKeys());
        withRows += rows.empty() ? 0 : 1;
        for (const TDriver& r : rows) {
            EXPECT_FALSE(r.HID.empty()) << f.relative;
            EXPECT_EQ(std::count(r.Version.begin(), r.Version.end(), '.') >= 3, true) << f.relative;
            EXPECT_EQ(r.Date.size(), 10u) << f.relative;
        }
        base::IniFile inf;
        inf.LoadFromBytes(bytes, kInfEncoding);
        const std::string ownName = base::AsciiLower(fs::path(f.relative).filename().string());
        for (bool is64 : {false, true}) {
            std::string sections;
            for (const TDriver& r : rows)
                sections += r.InstallSection + ",";
            for (bool all : {false, true})
                for (const TDriverFile& file : GetInfFiles(inf, f.relative, sections, is64, all))
                    EXPECT_NE(base::AsciiLower(file.Source), ownName) << f.relative;
        }
    }
    // Most real packages describe a device for some key; .inx templates, ARM-only packages and setup
    // scripts do not.
    EXPECT_GT(withRows, files.size() / 2);
}

TEST_F(InfCorpus, Utf16FilesReadLikeTheirUtf8Equivalents) {
    size_t compared = 0;
    for (const CorpusFile& f : InfFiles()) {
        if (f.encoding.rfind("utf-16", 0) != 0)
            continue;
        std::string bytes = ReadHostFile(CorpusDir() / f.relative), text;
        ASSERT_TRUE(base::DecodeText(bytes, base::TextEncoding::Auto, text));
        std::vector<TDriver> fromUtf16 = ParseBytes(bytes, f.relative, AllKeys());
        std::vector<TDriver> fromUtf8 = ParseBytes("\xEF\xBB\xBF" + text, f.relative, AllKeys());
        // Without a mark the bytes are ANSI: the same text saved in that code page reads the same.
        const std::string ansi = base::Utf8ToAnsi(text);
        const bool ansiHoldsText = base::AnsiToUtf8(ansi) == text;
        std::vector<TDriver> fromAnsi = ParseBytes(ansiHoldsText ? ansi : text, f.relative, AllKeys());
        ASSERT_EQ(fromUtf16.size(), fromUtf8.size()) << f.relative;
        if (ansiHoldsText) {
            ASSERT_EQ(fromUtf16.size(), fromAnsi.size()) << f.relative;
        }
        for (size_t i = 0; i < fromUtf16.size(); ++i) {
            EXPECT_EQ(RowText(fromUtf16[i]), RowText(fromUtf8[i])) << f.relative;
            if (ansiHoldsText) {
                EXPECT_EQ(RowText(fromUtf16[i]), RowText(fromAnsi[i])) << f.relative;
            }
        }
        ++compared;
    }
    EXPECT_GE(compared, 40u);
}

// Rows checked by hand against the files.
TEST_F(InfCorpus, HandCheckedFiles) {
    struct Expect {
        const char* file;
        std::vector<std::string> rows; // "OS HID Version Date", sorted
    } cases[] = {
        {"DriverPackSolution__DP_Bluetooth/Atheros/FORCED/NTx64/qca_shb.inf",
         {"10_64 ACPI\\QCA_BTH_AR3002 6.2.8250.0 05-14-2012",
          "81_64 ACPI\\QCA_BTH_AR3002 6.2.8250.0 05-14-2012",
          "8_64 ACPI\\QCA_BTH_AR3002 6.2.8250.0 05-14-2012"}},
        // UTF-16: the 6.1 models section is empty, so only Vista rows come out.
        {"DriverPackSolution__DP_LAN/ASIX/6x64/Ax88772.inf",
         {"6_64 USB\\VID_0421&PID_772A 3.10.3.23 05-31-2010",
          "6_64 USB\\VID_0B95&PID_7720 3.10.3.23 05-31-2010",
          "6_64 USB\\VID_0B95&PID_772A 3.10.3.23 05-31-2010",
          "6_64 USB\\VID_0DB0&PID_A877 3.10.3.23 05-31-2010",
          "6_64 USB\\VID_125E&PID_180D 3.10.3.23 05-31-2010"}},
    };
    for (const Expect& e : cases) {
        std::vector<TDriver> rows = ParseBytes(ReadHostFile(CorpusDir() / e.file), e.file, {});
        std::vector<std::string> got;
        for (const TDriver& r : rows)
            got.push_back(r.OS + " " + r.HID + " " + r.Version + " " + r.Date);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, e.rows) << e.file;
    }
}

} // namespace
