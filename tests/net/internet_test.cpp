// The transport against a server inside the test: pages, files in memory and file mode, resumption,
// partial copies, status codes, ranges the server ignores, time-outs and their switch, cancel, redirects,
// the proxies, the servers' fallback addresses, the multipart upload and its retry.

#include "base/Base64.h"
#include "base/Text.h"
#include "core/CoreInit.h"
#include "core/Logger.h"
#include "core/Registry.h"
#include "net/Internet.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/net/TestHttpServer.h"
#include "tests/support/LogSearch.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using nettest::PatternBytes;
using nettest::TestHttpServer;

constexpr uint32_t kTimeout = 5000;

class InternetTest : public ::testing::Test {
protected:
    void SetUp() override {
        XInternet::ResetStateForTesting();
        StartLogger("C:\\logs");
        ASSERT_TRUE(platform::ForceDirectories("C:\\dl"));
        Routes();
        ASSERT_TRUE(server_->Start());
    }
    void TearDown() override {
        server_->Stop();
        XLog::SaveAllLogs(true);
    }

    static bool Logged(const std::string& text) { return testsupport::Logged(text); }

    void Serve(httplib::Server& s) {
        s.Get("/page.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("\xEF\xBB\xBFline one\r\nline two\nline three", "text/plain");
        });
        s.Get(R"(/(download/data\.bin|plain/data\.bin))",
              [this](const httplib::Request& req, httplib::Response& res) {
                  Record(req);
                  res.set_content(data_, "application/octet-stream");
              });
        // Answers 200 with the whole body whatever range was asked for.
        s.Get("/ignore/data.bin", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            const_cast<httplib::Request&>(req).ranges.clear();
            res.set_content(data_, "application/octet-stream");
        });
        // Sends the first half of the body and drops the connection.
        s.Get("/broken/data.zip", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            if (!req.ranges.empty()) {
                res.set_content(data_, "application/octet-stream");
                return;
            }
            res.set_content_provider(data_.size(), "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= data_.size() / 2)
                                             return false;
                                         return sink.write(data_.data() + offset, data_.size() / 2 - offset);
                                     });
        });
        s.Get("/host", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_content(req.get_header_value("Host"), "text/plain");
        });
        // 416 for every ranged request, with the size in Content-Range as servers send it.
        s.Get("/r416/data.bin", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            if (!req.ranges.empty()) {
                const_cast<httplib::Request&>(req).ranges.clear();
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(data_.size()));
                return;
            }
            res.set_content(data_, "application/octet-stream");
        });
        s.Get("/always416.bin", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            const_cast<httplib::Request&>(req).ranges.clear();
            res.status = 416;
        });
        s.Get("/missing.zip", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // A page over the cap, once announced and once sent without a length.
        s.Get("/huge.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kMaxPageBytes + 1, 'a'), "text/plain");
        });
        s.Get("/huge-chunked.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                if (offset > static_cast<size_t>(kMaxPageBytes))
                    sink.done();
                else
                    sink.write(std::string(65536, 'a').data(), 65536);
                return true;
            });
        });
        s.Get("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
        // Headers at once, then silence.
        s.Get("/slow.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    sink.write("x", 1);
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                sink.done();
                return true;
            });
        });
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1]);
            if (n == 0)
                res.set_content("arrived", "text/plain");
            else
                res.set_redirect("/hop/" + std::to_string(n - 1));
        });
        s.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++uploads_;
            if (uploads_ <= failUploads_) {
                res.status = 503;
                return;
            }
            upload_ = req;
            res.set_content("  ok\r\n", "text/plain");
        });
    }

    void Routes() { Serve(server_->http()); }

    void Record(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++gets_;
        ranges_.push_back(req.get_header_value("Range"));
    }
    std::vector<std::string> Ranges() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ranges_;
    }

    std::string ReadFile(const std::string& path) {
        std::string bytes;
        platform::ReadFileBytes(path, bytes);
        return bytes;
    }

    testsupport::TempMachine machine_;
    std::unique_ptr<TestHttpServer> server_ = std::make_unique<TestHttpServer>();
    std::string data_ = PatternBytes(3 * 1024 * 1024 + 123);
    std::mutex mutex_;
    int gets_ = 0;
    std::vector<std::string> ranges_;
    int uploads_ = 0;
    int failUploads_ = 0;
    httplib::Request upload_;
};

TEST_F(InternetTest, PageIsDecodedAndSplitIntoLines) {
    std::vector<std::string> page{"stale"};
    ASSERT_TRUE(XInternet::LoadInternetPage(server_->Url() + "/page.txt", page, {}, kTimeout));
    EXPECT_EQ(page, (std::vector<std::string>{"line one", "line two", "line three"}));

    EXPECT_FALSE(
        XInternet::LoadInternetPage(kAgentPage, server_->Host(), "/nothing-here", page, false, {}, kTimeout));
    EXPECT_TRUE(page.empty());
    EXPECT_EQ(XInternet::LastHttpCode(), 404);
}

// Memory mode (known size below 10 MiB) and file mode (size from HEAD) give the same exact file.
TEST_F(InternetTest, FileIsDownloadedExactlyInBothModes) {
    struct Case {
        const char* path;
        int64_t size;
        bool asMemory;
    } cases[] = {{"/download/data.bin", 0, false},
                 {"/plain/data.bin", static_cast<int64_t>(data_.size()), false},
                 {"/plain/data.bin", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " size " + std::to_string(c.size));
        const std::string save = "C:\\dl\\sub\\data.bin";
        platform::DeleteFile(save);
        int64_t lastPosition = -1, lastTotal = -1;
        ASSERT_TRUE(XInternet::LoadInternetFile(
            kAgentUpdater, server_->Host(), c.path, save, false,
            [&](int64_t p, int64_t t) {
                lastPosition = p;
                lastTotal = t;
                return true;
            },
            kTimeout, c.size, c.asMemory));
        EXPECT_TRUE(ReadFile(save) == data_);
        EXPECT_FALSE(platform::FileExists(save + ".downloading"));
        EXPECT_EQ(lastPosition, static_cast<int64_t>(data_.size()));
        if (!c.asMemory) {
            EXPECT_EQ(lastTotal, static_cast<int64_t>(data_.size()));
        }
    }
}

// The server drops the connection half-way and is restarted on the same port: the next call asks for the
// rest only and the file is exact, in memory and in file mode.
TEST_F(InternetTest, InterruptedDownloadResumesAfterServerRestart) {
    for (int64_t size : {static_cast<int64_t>(data_.size()), int64_t{0}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string save = "C:\\dl\\resumed.zip";
        platform::DeleteFile(save);
        platform::DeleteFile(save + ".downloading");
        ranges_.clear();
        EXPECT_FALSE(XInternet::LoadInternetFile(kAgentUpdater, server_->Host(), "/broken/data.zip", save,
                                                 false, {}, kTimeout, size, false));
        EXPECT_FALSE(platform::FileExists(save));
        EXPECT_EQ(platform::GetFileSize(save + ".downloading"), static_cast<int64_t>(data_.size() / 2));

        const int port = server_->Port();
        server_ = std::make_unique<TestHttpServer>(); // the old one stops when it goes
        Routes();
        ASSERT_TRUE(server_->Start(port));
        ASSERT_TRUE(XInternet::LoadInternetFile(kAgentUpdater, server_->Host(), "/broken/data.zip", save,
                                                false, {}, kTimeout, size, false));
        EXPECT_TRUE(ReadFile(save) == data_);
        EXPECT_EQ(Ranges().back(), "bytes=" + std::to_string(data_.size() / 2) + "-");
    }
}

TEST_F(InternetTest, PartialCopiesOfTheExpectedSizeOrLarger) {
    const std::string save = "C:\\dl\\p.bin";
    const int64_t size = static_cast<int64_t>(data_.size());
    // Complete partial copy: no request at all.
    ASSERT_TRUE(platform::WriteFileBytes(save + ".downloading", data_));
    ASSERT_TRUE(XInternet::LoadInternetFile(kAgentUpdater, server_->Host(), "/plain/data.bin", save, false,
                                            {}, kTimeout, size, false));
    EXPECT_EQ(gets_, 0);
    EXPECT_TRUE(ReadFile(save) == data_);
    EXPECT_TRUE(Logged("It seems already downloaded"));

    // Larger than expected, in memory and in file mode (above 300 MiB would be file mode; an unknown size
    // with a download URL is too): discarded and fetched whole.
    for (bool asMemory : {true, false}) {
        ASSERT_TRUE(platform::WriteFileBytes(save + ".downloading", data_ + "garbage"));
        ASSERT_TRUE(XInternet::LoadInternetFile(kAgentUpdater, server_->Host(), "/download/data.bin", save,
                                                false, {}, kTimeout, asMemory ? size : 0, asMemory));
        EXPECT_TRUE(ReadFile(save) == data_);
        EXPECT_EQ(Ranges().back(), "");
    }
}

// A partial copy older than 2 days is not resumed.
TEST_F(InternetTest, StalePartialCopyIsDiscarded) {
    const std::string save = "C:\\dl\\old.bin";
    ASSERT_TRUE(platform::WriteFileBytes(save + ".downloading", data_.substr(0, 1000)));
    const uint64_t threeDays = 3ull * 24 * 3600 * 10000000ull;
    ASSERT_TRUE(platform::SetFileTime(save + ".downloading", platform::NowFileTime() - threeDays));
    ASSERT_TRUE(XInternet::LoadInternetFile(kAgentUpdater, server_->Host(), "/download/data.bin", save, false,
                                            {}, kTimeout, 0, false));
    EXPECT_EQ(Ranges().back(), "");
    EXPECT_TRUE(ReadFile(save) == data_);
}

// A server that answers a ranged request with 200 and the whole body: the file starts over from zero
// instead of getting the body appended after the old bytes.
TEST_F(InternetTest, ServerIgnoringRangesRestartsFromZero) {
    const std::string save = "C:\\dl\\ign.bin";
    for (bool asMemory : {true, false}) {
        ASSERT_TRUE(platform::WriteFileBytes(save + ".downloading", std::string(1000, 'X')));
        ASSERT_TRUE(XInternet::LoadInternetFile(kAgentUpdater, server_->Host(), "/ignore/data.bin", save,
                                                false, {}, kTimeout, static_cast<int64_t>(data_.size()),
                                                asMemory));
        EXPECT_EQ(Ranges().back(), "bytes=1000-");
        EXPECT_TRUE(ReadFile(save) == data_);
    }
}

// 416 to a resumed request: the partial copy is dropped and the file fetched from zero, once; a 416 to
// that request too is a failure that keeps nothing.
TEST_F(InternetTest, RangeNotSatisfiableRestartsFromZeroOnce) {
    const std::string save = "C:\\dl\\r416.bin";
    const int64_t size = static_cast<int64_t>(data_.size());
    for (bool asMemory : {true, false}) {
        SCOPED_TRACE(asMemory ? "memory" : "file");
        platform::DeleteFile(save);
        ASSERT_TRUE(platform::WriteFileBytes(save + ".downloading", std::string(1000, 'X')));
        ranges_.clear();
        ASSERT_TRUE(XInternet::LoadInternetFile(kAgentUpdater, server_->Host(), "/r416/data.bin", save, false,
                                                {}, kTimeout, size, asMemory));
        EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=1000-", ""}));
        EXPECT_TRUE(ReadFile(save) == data_);
        EXPECT_TRUE(Logged("Wrong range, starting from zero"));

        platform::DeleteFile(save);
        ASSERT_TRUE(platform::WriteFileBytes(save + ".downloading", std::string(1000, 'X')));
        ranges_.clear();
        EXPECT_FALSE(XInternet::LoadInternetFile(kAgentUpdater, server_->Host(), "/always416.bin", save,
                                                 false, {}, kTimeout, size, asMemory));
        EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=1000-", ""})) << "restarted once, not twice";
        EXPECT_EQ(XInternet::LastHttpCode(), 416);
        EXPECT_TRUE(Logged("Code 416 fail"));
        EXPECT_FALSE(platform::FileExists(save));
    }
}

TEST_F(InternetTest, NotFoundFailsAndKeepsNothing) {
    const std::string save = "C:\\dl\\missing.zip";
    EXPECT_FALSE(XInternet::LoadInternetFile(kAgentUpdater, server_->Host(), "/missing.zip", save, false, {},
                                             kTimeout, 0, false));
    EXPECT_EQ(XInternet::LastHttpCode(), 404);
    EXPECT_FALSE(platform::FileExists(save));
    EXPECT_LE(platform::GetFileSize(save + ".downloading"), 0);
}

// Pages have a cap: a larger body fails the request, however it arrives, and the cause is named.
TEST_F(InternetTest, PagesOverTheCapFail) {
    for (const char* path : {"/huge.txt", "/huge-chunked.txt"}) {
        SCOPED_TRACE(path);
        std::vector<std::string> page;
        EXPECT_FALSE(
            XInternet::LoadInternetPage(kAgentPage, server_->Host(), path, page, false, {}, kTimeout));
        EXPECT_TRUE(page.empty());
        EXPECT_NE(XInternet::LastError().find("larger than 1048576 bytes"), std::string::npos)
            << XInternet::LastError();
    }
    std::vector<std::string> page;
    EXPECT_FALSE(
        XInternet::LoadInternetPage(kAgentPage, server_->Host(), "/missing.zip", page, false, {}, kTimeout));
    EXPECT_EQ(XInternet::LastError(), "HTTP 404");
    ASSERT_TRUE(XInternet::LoadInternetPage(server_->Url() + "/page.txt", page, {}, kTimeout));
    EXPECT_EQ(XInternet::LastError(), "");
}

// Each thread sees the status of its own request only.
TEST_F(InternetTest, LastHttpCodeBelongsToTheCallingThread) {
    std::atomic<int> seen404{0}, seen503{0};
    auto run = [&](const char* path, std::atomic<int>& out) {
        for (int i = 0; i < 20; ++i) {
            std::vector<std::string> page;
            XInternet::LoadInternetPage(kAgentPage, server_->Host(), path, page, false, {}, kTimeout);
            if (XInternet::LastHttpCode() != (std::string(path) == "/missing.zip" ? 404 : 503))
                return;
        }
        out = 1;
    };
    std::thread a(run, "/missing.zip", std::ref(seen404));
    std::thread b(run, "/busy", std::ref(seen503));
    a.join();
    b.join();
    EXPECT_EQ(seen404.load(), 1);
    EXPECT_EQ(seen503.load(), 1);
}

TEST_F(InternetTest, StalledTransferTimesOutAndCountsTowardsTheSwitch) {
    XInternet::ResetStateForTesting(true);
    std::vector<std::string> page;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        XInternet::LoadInternetPage(kAgentPage, server_->Host(), "/slow.txt", page, false, {}, 1000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(XInternet::TimeoutBalance(), 1);
    EXPECT_TRUE(Logged("InternetReadFile timeout first"));
    EXPECT_TRUE(Logged("InternetReadFile timeout final"));
}

// The switch looks at the balance when a request starts: two net time-outs leave a slow page alone, the
// third makes every later request fail on its own short time-out, however many successes follow.
TEST_F(InternetTest, ExplicitTimeoutsAfterANetBalanceOfThree) {
    std::vector<std::string> page;
    XInternet::ResetStateForTesting(false, 2);
    ASSERT_TRUE(XInternet::LoadInternetPage(kAgentPage, server_->Host(), "/slow.txt", page, false, {}, 500));
    EXPECT_FALSE(XInternet::TimeoutsOn());
    EXPECT_EQ(XInternet::TimeoutBalance(), 0); // a send and a read loop that went through

    XInternet::ResetStateForTesting(false, 3);
    ASSERT_TRUE(XInternet::LoadInternetPage(kAgentPage, server_->Host(), "/page.txt", page, false, {}, 500));
    EXPECT_TRUE(XInternet::TimeoutsOn());
    EXPECT_TRUE(Logged("Switch to Timeouts"));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(
            XInternet::LoadInternetPage(kAgentPage, server_->Host(), "/page.txt", page, false, {}, 500));
    EXPECT_LT(XInternet::TimeoutBalance(), 0);
    EXPECT_FALSE(XInternet::LoadInternetPage(kAgentPage, server_->Host(), "/slow.txt", page, false, {}, 500));
    EXPECT_TRUE(XInternet::TimeoutsOn());
}

// The system's proxy (from the environment) asks for credentials: the run stops using it and the same
// request goes out again directly; later requests never see that proxy again. A named proxy of the
// settings that answers 407 leaves the switch alone.
TEST_F(InternetTest, ProxyOfTheSystemAskingForCredentialsIsDropped) {
    TestHttpServer proxy;
    std::atomic<int> proxied{0};
    proxy.http().Get(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
        ++proxied;
        res.status = 407;
        res.set_header("Proxy-Authenticate", "Basic realm=\"test\"");
    });
    ASSERT_TRUE(proxy.Start());
    // A second loopback address: the no-proxy rules cover 127.0.0.1 only, so requests to it take the proxy.
    TestHttpServer target;
    Serve(target.http());
    ASSERT_TRUE(target.Start(0, "127.0.0.2"));
    struct EnvProxy {
        explicit EnvProxy(const std::string& url) {
            ::setenv("http_proxy", url.c_str(), 1);
            ::unsetenv("no_proxy");
            ::unsetenv("NO_PROXY");
        }
        ~EnvProxy() { ::unsetenv("http_proxy"); }
    } env(proxy.Url());

    std::vector<std::string> page;
    ASSERT_TRUE(XInternet::LoadInternetPage(kAgentPage, target.Host(), "/host", page, false, {}, kTimeout));
    EXPECT_EQ(page, std::vector<std::string>{target.Host()});
    EXPECT_EQ(proxied.load(), 1);
    EXPECT_FALSE(XInternet::UsePreconfig());
    EXPECT_TRUE(Logged("407: disabling preconfig"));
    EXPECT_EQ(XInternet::LastHttpCode(), -1);
    ASSERT_TRUE(
        XInternet::LoadInternetPage(kAgentPage, target.Host(), "/page.txt", page, false, {}, kTimeout));
    EXPECT_EQ(proxied.load(), 1);

    XInternet::ResetStateForTesting();
    TProxySettings named;
    named.UseProxy = true;
    named.Address = "127.0.0.1";
    named.Port = std::to_string(proxy.Port());
    XInternet::SetProxy(named);
    EXPECT_FALSE(
        XInternet::LoadInternetPage(kAgentPage, target.Host(), "/page.txt", page, false, {}, kTimeout));
    EXPECT_EQ(XInternet::LastHttpCode(), 407);
    EXPECT_TRUE(XInternet::UsePreconfig());
    target.Stop();
    proxy.Stop();
}

// A server's host name that cannot be resolved is reached at the server's numeric fallback address, while
// the request keeps the name (Host header). The update server has a second address, tried when the first
// cannot be resolved either; a host that is no server of the program has no fallback.
TEST_F(InternetTest, UnresolvedServerNamesFallBackToTheirAddresses) {
    ::unsetenv("VANDREL_SERVER");
    const std::string port = std::to_string(server_->Port());
    auto set = [](const char* name, const std::string& value) {
        ASSERT_TRUE(RegWriteString(platform::HKey::CurrentUser, kServersKey, name, value));
    };
    set("UpdateServer", "http://update.invalid:" + port);
    set("DownloadHost", "http://download.invalid");
    set("FallbackAddress2", "127.0.0.1:" + port);

    struct Case {
        const char* fallback1;
        const char* fallback1b;
        const char* host; // "%p": the server's port
        bool reached;
    } cases[] = {
        {"127.0.0.1", "", "update.invalid:%p", true},
        {"UPDATE.invalid", "127.0.0.1", "Update.Invalid:%p", true},
        {"127.0.0.1", "", "download.invalid", true}, // the port comes with the address
        {"127.0.0.1", "", "other.invalid:%p", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " via " + c.fallback1 + " / " + c.fallback1b);
        set("FallbackAddress1", c.fallback1);
        set("FallbackAddress1b", c.fallback1b);
        const std::string host = base::ReplaceAll(c.host, "%p", port);
        const int before = gets_;
        std::vector<std::string> page;
        EXPECT_EQ(XInternet::LoadInternetPage(kAgentPage, host, "/host", page, false, {}, kTimeout),
                  c.reached);
        if (c.reached) {
            EXPECT_EQ(page, std::vector<std::string>{host});
        } else {
            EXPECT_EQ(gets_, before);
            EXPECT_TRUE(Logged("HttpSendRequest fail 1: " + host + "/host"));
        }
    }

    // A download through the fallback: the size from HEAD reaches the progress callback too.
    int64_t lastTotal = -1;
    const std::string save = "C:\\dl\\fallback.bin";
    ASSERT_TRUE(XInternet::LoadInternetFile(
        kAgentUpdater, "download.invalid", "/download/data.bin", save, false,
        [&](int64_t, int64_t total) {
            lastTotal = total;
            return true;
        },
        kTimeout, 0, false));
    EXPECT_TRUE(ReadFile(save) == data_);
    EXPECT_EQ(lastTotal, static_cast<int64_t>(data_.size()));
}

TEST_F(InternetTest, CancelFromTheStatusUpdaterKeepsThePartialForLater) {
    const std::string save = "C:\\dl\\cancel.bin";
    int calls = 0;
    EXPECT_FALSE(XInternet::LoadInternetFile(
        kAgentUpdater, server_->Host(), "/download/data.bin", save, false,
        [&](int64_t position, int64_t) { return ++calls < 3 || position == 0; }, kTimeout, 0, false));
    EXPECT_TRUE(Logged("Cancelled 2"));
    int64_t kept = platform::GetFileSize(save + ".downloading");
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, static_cast<int64_t>(data_.size()));
    ASSERT_TRUE(XInternet::LoadInternetFile(kAgentUpdater, server_->Host(), "/download/data.bin", save, false,
                                            {}, kTimeout, 0, false));
    EXPECT_EQ(Ranges().back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(ReadFile(save) == data_);

    // A cancel before the first byte: no file, no partial.
    EXPECT_FALSE(XInternet::LoadInternetFile(
        kAgentUpdater, server_->Host(), "/download/data.bin", "C:\\dl\\c2.bin", false,
        [](int64_t, int64_t) { return false; }, kTimeout, 0, false));
    EXPECT_TRUE(Logged("Cancelled 1"));
}

TEST_F(InternetTest, RedirectsAreFollowedUpToTen) {
    std::vector<std::string> page;
    ASSERT_TRUE(XInternet::LoadInternetPage(server_->Url() + "/hop/10", page, {}, kTimeout));
    EXPECT_EQ(page, std::vector<std::string>{"arrived"});
    EXPECT_FALSE(XInternet::LoadInternetPage(server_->Url() + "/hop/11", page, {}, kTimeout));
}

TEST_F(InternetTest, ProxyWithCredentials) {
    // A proxy that asks for Basic credentials and answers for every URL it is given.
    TestHttpServer proxy;
    std::string seenTarget;
    proxy.http().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string expected = "Basic " + base::Base64Encode("user:secret");
        if (req.get_header_value("Proxy-Authorization") != expected) {
            res.status = 407;
            res.set_header("Proxy-Authenticate", "Basic realm=\"test\"");
            return;
        }
        seenTarget = req.target;
        res.set_content("via proxy", "text/plain");
    });
    ASSERT_TRUE(proxy.Start());
    TProxySettings settings;
    settings.UseProxy = true;
    settings.Address = "127.0.0.1";
    settings.Port = std::to_string(proxy.Port());
    settings.Login = "user";
    settings.Password = "secret";
    XInternet::SetProxy(settings);
    std::vector<std::string> page;
    ASSERT_TRUE(XInternet::LoadInternetPage(kAgentPage, "far.example", "/x y", page, false, {}, kTimeout));
    EXPECT_EQ(page, std::vector<std::string>{"via proxy"});
    EXPECT_EQ(seenTarget, "http://far.example/x%20y");

    settings.Password = "wrong";
    XInternet::SetProxy(settings);
    EXPECT_FALSE(XInternet::LoadInternetPage(kAgentPage, "far.example", "/", page, false, {}, kTimeout));
    EXPECT_EQ(XInternet::LastHttpCode(), 407);
    proxy.Stop();
}

TEST_F(InternetTest, UploadSendsFieldsAndFile) {
    const std::string file = "C:\\dl\\report.zip";
    const std::string content = PatternBytes(200000, 3);
    ASSERT_TRUE(platform::WriteFileBytes(file, content));
    std::string result;
    ASSERT_TRUE(XInternet::UploadFile(
        server_->Url() + "/upload", {"engine= 11 ", "Description=Grafik ü", "HIDs=PCI\\VEN_8086", "=ignored"},
        file, result));
    EXPECT_EQ(result, "ok");
    ASSERT_TRUE(upload_.has_file("engine"));
    EXPECT_EQ(upload_.get_file_value("engine").content, "11");
    std::string description = "base64:" + base::Base64Encode("Grafik ü");
    description.erase(std::remove(description.begin(), description.end(), '='), description.end());
    EXPECT_EQ(upload_.get_file_value("Description").content, description);
    EXPECT_EQ(upload_.get_file_value("HIDs").content.rfind("base64:", 0), 0u);
    ASSERT_TRUE(upload_.has_file("File"));
    EXPECT_EQ(upload_.get_file_value("File").filename, "report.zip");
    EXPECT_EQ(upload_.get_file_value("File").content_type, "application/octet-stream");
    EXPECT_TRUE(upload_.get_file_value("File").content == content);
    EXPECT_EQ(upload_.get_header_value("User-Agent"), std::string(kAgentUpload));
}

// A 503 is retried once after 300 s, any other failure after 60 s; the waits run on the program's clock.
TEST_F(InternetTest, UploadIsRetriedOnceAfterTheWait) {
    platform::ScopedFakeClock clock;
    failUploads_ = 1;
    std::string result;
    ASSERT_TRUE(XInternet::UploadFile(server_->Url() + "/upload", {"engine=11"}, "", result));
    EXPECT_EQ(uploads_, 2);
    EXPECT_GE(clock.clock().TotalSlept(), 300000u);

    failUploads_ = 10;
    uploads_ = 0;
    EXPECT_FALSE(XInternet::UploadFile(server_->Url() + "/upload", {"engine=11"}, "", result));
    EXPECT_EQ(uploads_, 2);
    EXPECT_TRUE(Logged("Common error on second try"));

    // Termination cuts the wait short and drops the second try.
    uploads_ = 0;
    XInternet::SetTerminating(true);
    EXPECT_FALSE(XInternet::UploadFile(server_->Url() + "/upload", {"engine=11"}, "", result));
    EXPECT_EQ(uploads_, 1);
}

TEST(InternetHelpers, DownloadUrlsQueryEncodingBase64AndSpeedLimits) {
    for (const char* p : {"/x/Drivers.7z?a=1", "/A.ZIP", "/setup.EXE", "/p.msi", "/downloads/12/x/"})
        EXPECT_TRUE(XInternet::IsDownloadUrl(p)) << p;
    for (const char* p : {"/10_64.json", "/test/", "/check-current/abc/10_64", "/x/download"})
        EXPECT_FALSE(XInternet::IsDownloadUrl(p)) << p;

    EXPECT_EQ(XInternet::EncodeQueryValue("Vandrel"), "Vandrel");
    EXPECT_EQ(XInternet::EncodeQueryValue("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(XInternet::EncodeQueryValue("PCI\\VEN_8086&DEV_1"), "PCI%5CVEN_8086%26DEV_1");

    EXPECT_EQ(base::Base64Encode(""), "");
    EXPECT_EQ(base::Base64Encode("f"), "Zg==");
    EXPECT_EQ(base::Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base::Base64Encode("foo"), "Zm9v");
    EXPECT_EQ(base::Base64Encode("foobar"), "Zm9vYmFy");

    EXPECT_EQ(XInternet::SpeedLimitFor(100000), 102400);   // floor
    EXPECT_EQ(XInternet::SpeedLimitFor(400000), 200000);   // half below 512 KiB/s
    EXPECT_EQ(XInternet::SpeedLimitFor(800000), 600000);   // three quarters below 1 MiB/s
    EXPECT_EQ(XInternet::SpeedLimitFor(4000000), 3000000); // and above
}

TEST(InternetHelpers, ContentRangeIsReadStrictly) {
    struct Case {
        const char* text;
        bool ok;
        int64_t first, last, total;
    } cases[] = {
        {"bytes 100-199/200", true, 100, 199, 200},
        {"BYTES 0-0/1", true, 0, 0, 1},
        {"bytes */200", true, -1, -1, 200},
        {"bytes 5-9/*", true, 5, 9, -1},
        {"  bytes 1-2/3  ", true, 1, 2, 3},
        {"bytes */*", false, -1, -1, -1},
        {"bytes 100-199/150", false, -1, -1, -1}, // ends after the whole
        {"bytes 9-5/10", false, -1, -1, -1},
        {"bytes abc-def/10", false, -1, -1, -1},
        {"bytes -5-9/10", false, -1, -1, -1},
        {"bytes 1-2", false, -1, -1, -1},
        {"bytes 99999999999999999999-1/2", false, -1, -1, -1}, // would overflow
        {"items 1-2/3", false, -1, -1, -1},
        {"", false, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t first = 7, last = 7, total = 7;
        EXPECT_EQ(net::ParseContentRange(c.text, first, last, total), c.ok);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(total, c.total);
    }
}

TEST(InternetHelpers, IpAddressesExcludeLoopbackFromTheText) {
    testsupport::TempMachine machine;
    XInternet::ResetStateForTesting();
    std::vector<std::string> list;
    ASSERT_TRUE(XInternet::GetIpAddresses(list));
    EXPECT_NE(std::find(list.begin(), list.end(), "127.0.0.1"), list.end());
    std::string text = XInternet::GetIpAddresses();
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(XInternet::PingHost("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(XInternet::PingHost("no-such-host.invalid"), "");
}

} // namespace
