// `vandrel-server reports`: what the stored installation reports say, per driver.

#include "server/Catalog.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace server {
namespace {

std::string RunServer(const std::string& args, int& code) {
    std::string out;
    FILE* p = ::popen(
        ("COLUMNS=200 " + std::string(VANDREL_BIN_DIR) + "/vandrel-server " + args + " 2>&1").c_str(), "r");
    if (!p) {
        code = -1;
        return out;
    }
    std::array<char, 4096> buf;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
        out.append(buf.data(), n);
    int status = ::pclose(p);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

class ReportsCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(servertest::BuildFixtureCatalog(tmp_.Path()));
        dir_ = tmp_.Path() + "/catalog";
        Catalog c;
        std::string error;
        ASSERT_TRUE(c.Open(dir_, error)) << error;
        struct R {
            int64_t id;
            bool success;
            const char* error;
        } reports[] = {{2, false, "ERROR_TIMEOUT"},
                       {1, true, ""},
                       {2, false, "ERROR_TIMEOUT"},
                       {2, true, ""},
                       {2, false, ""},
                       {2, false, "BREAKED_INSTALLATION"}};
        for (const R& r : reports) {
            StoredReport s;
            s.kind = "install_ex";
            s.fields = {
                {"Driver_id", std::to_string(r.id)}, {"Success", r.success ? "1" : "0"}, {"Version", "9"}};
            if (!r.success)
                s.fields["Error"] = r.error;
            s.record = "Driver_id=" + std::to_string(r.id);
            ASSERT_GT(c.AddReport(s, error), 0) << error;
        }
    }

    servertest::TempDir tmp_;
    std::string dir_;
};

TEST_F(ReportsCommand, CountsAttemptsSuccessesAndFailuresPerDriver) {
    int code = 0;
    const std::string out = RunServer("reports --catalog " + dir_ + " --json", code);
    ASSERT_EQ(code, 0) << out;
    const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << out;
    EXPECT_EQ(doc["summary"]["drivers"], 2);
    EXPECT_EQ(doc["summary"]["reports"], 6);
    ASSERT_EQ(doc["drivers"].size(), 2u);
    const auto& one = doc["drivers"][0];
    EXPECT_EQ(one["driverId"], 1);
    EXPECT_FALSE(one["name"].get<std::string>().empty()); // the catalog's package
    EXPECT_EQ(one["attempts"], 1);
    EXPECT_EQ(one["successes"], 1);
    EXPECT_TRUE(one["failures"].empty());
    const auto& two = doc["drivers"][1];
    EXPECT_EQ(two["attempts"], 5);
    EXPECT_EQ(two["successes"], 1);
    EXPECT_EQ(two["failures"], nlohmann::json::parse(R"([{"error":"","count":1},
        {"error":"BREAKED_INSTALLATION","count":1},{"error":"ERROR_TIMEOUT","count":2}])"));
    EXPECT_EQ(two["lastSeen"].get<std::string>().size(), 20u);

    const std::string text = RunServer("reports --catalog " + dir_, code);
    ASSERT_EQ(code, 0) << text;
    EXPECT_NE(text.find("6 reports about 2 drivers"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR_TIMEOUT 2"), std::string::npos) << text;
}

TEST(ReportsCommandErrors, NoCatalog) {
    int code = 0;
    const std::string out = RunServer("reports --catalog /nonexistent --json", code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("\"error\""), std::string::npos) << out;
}

} // namespace
} // namespace server
