// vandrel-cli inf parse run as a program on host files: the one-file JSON array, and one JSON object per
// file when given several files or a folder.

#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// `vandrel-cli inf parse ARGS`: exit code and standard output (errors go to standard error).
testsupport::CommandResult Cli(const std::vector<std::string>& args) {
    std::string cmd = testsupport::ShellQuote(testsupport::BinPath("vandrel-cli")) + " inf parse";
    for (const std::string& a : args)
        cmd += " " + testsupport::ShellQuote(a);
    return testsupport::RunCommandLine(cmd + " 2>/dev/null");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class InfCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::MakeTempDir("vandrel-inf-cli");
        fs::create_directories(dir_ + "/pkg/sub");
        Write("/a.inf",
              "[Manufacturer]\r\nM=Models\r\n[Models]\r\nOne=I,PCI\\VEN_1\r\nTwo=I,PCI\\VEN_2\r\n[I]\r\n");
        Write("/pkg/b.INF", "[Manufacturer]\r\nM=Models\r\n[Models]\r\nB=I,USB\\VID_1\r\n[I]\r\n");
        Write("/pkg/sub/c.inf", "[Manufacturer]\r\nM=Models\r\n[Models]\r\n[I]\r\n");
        Write("/pkg/readme.txt", "not an INF");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + name, std::ios::binary) << text;
    }

    std::string dir_;
};

TEST_F(InfCli, OneFilePrintsTheIndentedArrayRowByRow) {
    const testsupport::CommandResult r = Cli({dir_ + "/a.inf", "--os", "7_32", "--json"});
    ASSERT_EQ(r.code, 0);
    const nlohmann::json rows = nlohmann::json::parse(r.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["hid"], "PCI\\VEN_2");
    // Byte for byte what a whole tree dumped with an indent of 2 gives.
    EXPECT_EQ(r.out, rows.dump(2) + "\n");
    EXPECT_EQ(Cli({dir_ + "/pkg/sub/c.inf", "--json"}).out, "[]\n");
}

TEST_F(InfCli, SeveralFilesAndFoldersGiveOneObjectPerFile) {
    const testsupport::CommandResult r =
        Cli({dir_ + "/a.inf", dir_ + "/pkg", dir_ + "/missing.inf", "--os", "7_32", "--json"});
    EXPECT_EQ(r.code, 1); // one file could not be read; the others are still printed
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    std::vector<std::pair<std::string, size_t>> got;
    for (const std::string& line : lines) {
        const nlohmann::json o = nlohmann::json::parse(line);
        got.emplace_back(o["file"], o.contains("rows") ? o["rows"].size() : 99);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{{dir_ + "/a.inf", 2},
                                                                {dir_ + "/pkg/b.INF", 1},
                                                                {dir_ + "/pkg/sub/c.inf", 0},
                                                                {dir_ + "/missing.inf", 99}}));
    // Without --json each file's table follows a header line.
    const std::vector<std::string> table = Lines(Cli({dir_ + "/pkg", "--os", "7_32"}).out);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0], "== " + dir_ + "/pkg/b.INF");
    EXPECT_NE(table[1].find("USB\\VID_1"), std::string::npos);
    EXPECT_EQ(table[2], "== " + dir_ + "/pkg/sub/c.inf");
}

} // namespace
