// The deployment of deploy/nginx.conf: a real nginx on 127.0.0.1 in front of vandrel-server, and the
// client's database update and scan through it. nginx must hand out the archive itself and pass the
// driver queries on; the catalog database is never reachable.

#include "tests/net/NginxServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using testsupport::RunCapture;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// deploy/nginx.conf with its placeholders filled in, run in the foreground.
bool StartFront(nettest::NginxServer& nginx, const std::string& catalog, const std::string& upstream) {
    std::string conf = ReadText(std::string(VANDREL_SOURCE_DIR) + "/deploy/nginx.conf");
    const passwd* me = ::getpwuid(::getuid());
    return !conf.empty() && nginx.StartWith([&](const std::string& prefix, int port) {
        conf = Replace(conf, "@PREFIX@", prefix);
        conf = Replace(conf, "@USER@", me ? me->pw_name : "root");
        conf = Replace(conf, "@LISTEN@", "127.0.0.1:" + std::to_string(port));
        conf = Replace(conf, "@CATALOG@", catalog);
        conf = Replace(conf, "@UPSTREAM@", upstream);
        return "daemon off;\n" + conf;
    });
}

TEST(NginxFront, UpdateAndScanThroughTheShippedConfiguration) {
    if (!nettest::NginxServer::Available())
        GTEST_SKIP() << "nginx is not installed";
    const std::string work = testsupport::MakeTempDir("vandrel-e2e-front");
    const std::string catalog = work + "/catalog";
    int code = 0;
    RunCapture(testsupport::BinPath("vandrel-server") + " catalog demo --out " + catalog +
                   " --no-hwdata 2>&1",
               code);
    ASSERT_EQ(code, 0);
    testsupport::ServerProcess server;
    ASSERT_TRUE(server.Start(catalog, work + "/server.log"));
    nettest::NginxServer front;
    ASSERT_TRUE(StartFront(front, catalog, server.Url().substr(7)));
    const std::string frontUrl = "http://" + front.Host();

    testsupport::TempMachine machine("demo");
    const std::string env = "VANDREL_MACHINE='" + machine.Folder() + "' VANDREL_SERVER='" + frontUrl + "' ";
    std::string out =
        RunCapture(env + testsupport::BinPath("vandrel-cli") + " update-db --json 2>/dev/null", code);
    ASSERT_EQ(code, 0) << out;
    nlohmann::json update = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(update.is_discarded()) << out;
    EXPECT_EQ(update["result"], "finished") << out;
    EXPECT_GT(update["database"]["rows"].get<int64_t>(), 0);

    out = RunCapture(env + testsupport::BinPath("vandrel-cli") + " scan --json 2>/dev/null", code);
    ASSERT_EQ(code, 0) << out;
    nlohmann::json scanned = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(scanned.contains("packages") && scanned["packages"].is_array()) << out;
    EXPECT_FALSE(scanned["packages"].empty());

    // The archive came from nginx itself, the driver queries from the server behind it.
    std::string frontLog = ReadText((front.Prefix() / "access.log").string()),
                serverLog = ReadText(work + "/server.log");
    EXPECT_NE(frontLog.find("/databases/"), std::string::npos) << frontLog;
    EXPECT_EQ(serverLog.find("/databases/"), std::string::npos) << serverLog;
    EXPECT_NE(serverLog.find("/check-current/"), std::string::npos) << serverLog;
    EXPECT_NE(frontLog.find("/check-current/"), std::string::npos);

    // Writes pass through to the server.
    EXPECT_EQ(RunCapture("curl -s '" + frontUrl + "/si?p=Unknown&b=&c=24-06-2019'", code), "ok\n");
    EXPECT_NE(ReadText(work + "/server.log").find("/si"), std::string::npos);

    for (const char* path :
         {"/catalog.db", "/databases/../catalog.db", "/packages/", "/redis/../catalog.db"}) {
        std::string body = RunCapture("curl -s --path-as-is '" + frontUrl + path + "'", code);
        EXPECT_EQ(body.find("SQLite format"), std::string::npos) << path;
    }
    fs::remove_all(work);
}

} // namespace
