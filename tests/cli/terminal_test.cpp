// The progress line and the result table: they fit the width they are given and never split a character.

#include "cliutil/Terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using cliutil::DisplayWidth;

bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

TEST(Terminal, TruncateCutsWholeCharactersAndMarksTheCut) {
    struct Case {
        std::string text;
        size_t width;
        std::string want;
    };
    const Case cases[] = {
        {"Realtek Audio", 20, "Realtek Audio"},
        {"Realtek Audio", 13, "Realtek Audio"},
        {"Realtek Audio", 8, "Realtek~"},
        {"1.0 \u2192 2.0", 5, "1.0 ~"},
        {"1.0 \u2192 2.0", 6, "1.0 \u2192~"},
        {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9~"},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        std::string got = cliutil::Truncate(c.text, c.width);
        EXPECT_EQ(got, c.want) << c.text << " @" << c.width;
        EXPECT_TRUE(ValidUtf8(got));
        EXPECT_LE(DisplayWidth(got), c.width);
    }
}

TEST(Terminal, ProgressLineFitsEveryWidth) {
    const std::string detail = "Intel(R) Wi-Fi 6 AX201 160MHz \u2014 Ger\u00e4t mit sehr langem Namen";
    for (int width : {10, 20, 40, 60, 80, 132, 300}) {
        std::string line = cliutil::ProgressLine::Compose("scanning", 42, "1306/3110", detail, width);
        EXPECT_LT(DisplayWidth(line), static_cast<size_t>(width)) << width << ": " << line;
        EXPECT_TRUE(ValidUtf8(line)) << line;
        EXPECT_TRUE(line.starts_with(width > 20 ? "scanning  42%" : "scanning")) << line;
        if (width >= 80) {
            EXPECT_NE(line.find("1306/3110"), std::string::npos) << line;
            EXPECT_NE(line.find("[#"), std::string::npos) << "a bar where there is room: " << line;
        }
    }
    // No percent known: no bar, no "%".
    std::string connecting =
        cliutil::ProgressLine::Compose("connecting (attempt 2/3)", -1, "", "http://h", 80);
    EXPECT_EQ(connecting, "connecting (attempt 2/3)  http://h");
}

TEST(Terminal, TableFitsTheWidthAndWideKeepsEverything) {
    const std::vector<cliutil::TableColumn> columns{
        {"DEVICE", 12}, {"INSTALLED \u2192 AVAILABLE", 24}, {"DATE", 10}, {"SIZE", 7, true}, {"STATUS", 7}};
    const std::vector<std::vector<std::string>> rows{
        {"Intel(R) Ethernet Connection (13) I219-V", "12.18.9.10 \u2192 12.19.2.45", "2021-11-24", "29 KB",
         "new"},
        {"Realtek PCIE CardReader", "10.0.18362.31262 \u2192 10.0.22000.31268", "2021-09-15", "1.2 MB",
         "downloaded"},
        {"A", "1 \u2192 2", "", "9 KB", "new"},
    };
    for (size_t width : {60u, 80u, 100u}) {
        auto lines = cliutil::RenderTable(columns, rows, width, false);
        ASSERT_EQ(lines.size(), rows.size() + 1);
        for (const auto& line : lines) {
            EXPECT_LE(DisplayWidth(line), width) << line;
            EXPECT_TRUE(ValidUtf8(line)) << line;
        }
        // Columns line up: the date starts at the same column on every row.
        auto column = [](const std::string& line, const std::string& text) {
            return DisplayWidth(line.substr(0, line.find(text)));
        };
        EXPECT_EQ(column(lines[0], "DATE"), column(lines[1], "2021-11-24")) << lines[0] << "\n" << lines[1];
        EXPECT_EQ(column(lines[2], "2021-09-15"), column(lines[1], "2021-11-24")) << lines[2];
        // At 80 columns the device gives way before the versions do.
        if (width >= 80) {
            EXPECT_NE(lines[1].find("12.18.9.10 \u2192 12.19.2.45"), std::string::npos) << lines[1];
            EXPECT_NE(lines[1].find("~"), std::string::npos) << lines[1];
        }
    }
    auto wide = cliutil::RenderTable(columns, rows, 80, true);
    EXPECT_NE(wide[1].find("Intel(R) Ethernet Connection (13) I219-V"), std::string::npos) << wide[1];
    EXPECT_NE(wide[2].find("10.0.18362.31262 \u2192 10.0.22000.31268"), std::string::npos) << wide[2];
    EXPECT_NE(wide[2].find("downloaded"), std::string::npos) << wide[2];
    // Sizes are right-aligned, and no line ends in blanks.
    auto narrow = cliutil::RenderTable(columns, rows, 80, false);
    EXPECT_NE(narrow[1].find("  29 KB  new"), std::string::npos) << narrow[1];
    for (const auto& line : narrow)
        EXPECT_NE(line.back(), ' ');
}

// A pseudo-terminal, so the line draws as it would for a person.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return;
        int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        out_ = slave >= 0 ? ::fdopen(slave, "w") : nullptr;
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Pty() {
        if (out_)
            std::fclose(out_);
        if (master_ >= 0)
            ::close(master_);
    }
    FILE* out() { return out_; }
    std::string Read() {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

private:
    int master_ = -1;
    FILE* out_ = nullptr;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(Terminal, ProgressRedrawsAtMostTenTimesASecondAndEndsClean) {
    Pty pty;
    if (!pty.out())
        GTEST_SKIP() << "no pseudo-terminal";
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    cliutil::ProgressLine line(true, pty.out(), [&] { return now; });
    ASSERT_TRUE(line.Active());
    // 3,110 devices within one second: the first and every 100 ms after.
    for (int i = 1; i <= 3110; ++i) {
        line.Update("scanning", i * 100 / 3110, std::to_string(i) + "/3110", "");
        now += std::chrono::microseconds(1000000 / 3110);
    }
    // A new phase is shown at once.
    line.Update("extracting", -1, "", "");
    line.Finish();
    const std::string drawn = pty.Read();
    const size_t draws = Count(drawn, "\r") - 1; // Finish's return
    EXPECT_GE(draws, 10u);
    EXPECT_LE(draws, 12u) << drawn.size();
    EXPECT_NE(drawn.find("extracting"), std::string::npos);
    EXPECT_TRUE(drawn.ends_with("\r\x1b[K")) << "the line is erased at the end";
    EXPECT_EQ(drawn.find('\n'), std::string::npos) << "one line, redrawn in place";

    // Not a terminal: nothing at all.
    FILE* file = std::tmpfile();
    {
        cliutil::ProgressLine silent(true, file);
        EXPECT_FALSE(silent.Active());
        silent.Update("scanning", 50, "1/2", "");
    }
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);
}

} // namespace
