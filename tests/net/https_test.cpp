// Secure requests verify the server's certificate: an unknown issuer fails, the CA bundle of the settings
// makes a private server trusted.

#include "core/Logger.h"
#include "net/Internet.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Https, CertificateIsVerifiedAgainstTheConfiguredBundle) {
    testsupport::TempMachine machine;
    XInternet::ResetStateForTesting();
    const std::string dir = testsupport::MakeTempDir("vandrel-tls");
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                                key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        GTEST_SKIP() << "openssl cannot make a test certificate";

    httplib::SSLServer server(cert.c_str(), key.c_str());
    std::string seenPath;
    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        seenPath = req.target;
        res.set_content("secure answer", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    for (int i = 0; i < 500 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/a b.txt";

    std::vector<std::string> page;
    EXPECT_FALSE(XInternet::LoadInternetPage(url, page, {}, 5000)); // issuer unknown to the system store

    std::ifstream in(cert);
    std::stringstream pem;
    pem << in.rdbuf();
    XInternet::SetCaBundle(pem.str());
    ASSERT_TRUE(XInternet::LoadInternetPage(url, page, {}, 5000));
    EXPECT_EQ(page, std::vector<std::string>{"secure answer"});
    EXPECT_EQ(seenPath, "/a%20b.txt");

    server.stop();
    serving.join();
    XInternet::SetCaBundle({});
    std::filesystem::remove_all(dir);
}

} // namespace
