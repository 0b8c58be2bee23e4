// The server under hostile and heavy use: slow and idle clients, floods of headers, ranges and
// connections, and unauthenticated writes beyond their quotas. Raw sockets, so nothing is hidden by a
// client library's own limits.

#include "base/ReportCodec.h"
#include "server/Catalog.h"
#include "server/Pack.h"
#include "server/Server.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Reply {
    int status = 0; // 0: no complete answer
    std::string headers, body;
};

// One answer read from the socket (Content-Length framed; HEAD-less).
Reply ReadReply(int fd) {
    Reply r;
    std::string buf;
    char chunk[65536];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return r;
        buf.append(chunk, static_cast<size_t>(n));
    }
    r.headers = buf.substr(0, end + 4);
    r.body = buf.substr(end + 4);
    size_t cl = r.headers.find("Content-Length: ");
    size_t length = cl == std::string::npos ? 0 : std::stoull(r.headers.substr(cl + 16));
    while (r.body.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return r;
        r.body.append(chunk, static_cast<size_t>(n));
    }
    r.status = std::atoi(r.headers.c_str() + 9);
    return r;
}

Reply Exchange(int fd, const std::string& request) {
    return SendAll(fd, request) ? ReadReply(fd) : Reply{};
}

std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// True once the server has ended the connection (end of input or reset) within waitMs.
bool ClosedByServer(int fd, int waitMs) {
    auto until = Clock::now() + std::chrono::milliseconds(waitMs);
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char c;
            ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return true;
        }
    }
    return false;
}

class ServerLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        tmp_ = new servertest::TempDir;
        built_ = servertest::BuildFixtureCatalog(tmp_->Path());
        if (built_)
            fs::copy(Dir(), Pristine(), fs::copy_options::recursive);
    }
    static void TearDownTestSuite() { delete tmp_; }

    // A server of its own for each test, with short deadlines so the test need not wait long.
    void StartServer(ServerOptions o = {}, const std::string& dir = Dir()) {
        ASSERT_TRUE(built_);
        o.headerTimeoutMs = 1500;
        o.bodyTimeoutMs = 1500;
        o.idleTimeoutMs = 3000;
        std::string error;
        server_ = std::make_unique<Server>();
        ASSERT_TRUE(server_->Start(dir, o, error)) << error;
        thread_ = std::thread([this] { server_->Run(); });
    }
    void StopServer() {
        if (thread_.joinable()) {
            server_->Stop();
            thread_.join();
        }
        server_.reset();
    }
    void TearDown() override { StopServer(); }
    static std::string Dir() { return tmp_->Path() + "/catalog"; }
    static std::string Pristine() { return tmp_->Path() + "/pristine"; }
    int Port() { return server_->Port(); }

    // Milliseconds for a fresh client's answer to /test/.
    int64_t FreshAnswerMs() {
        auto start = Clock::now();
        int fd = Connect(Port());
        Reply r = Exchange(fd, Get("/test/"));
        ::close(fd);
        EXPECT_EQ(r.body, "passed");
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    static servertest::TempDir* tmp_;
    static bool built_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
};
servertest::TempDir* ServerLimits::tmp_ = nullptr;
bool ServerLimits::built_ = false;

TEST_F(ServerLimits, SlowClientsDelayNoOneAndAreCutAtTheirDeadline) {
    StartServer();
    // Half a request line, or headers promising a body that trickles in.
    const std::string starts[] = {
        "GET /test/ HTTP/1.1\r\nHost: x\r\nX-Slow: ",
        "POST /stat/install HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        "boundary=B\r\nContent-Length: 100000\r\n\r\n--B"};
    for (const std::string& start : starts) {
        std::vector<int> slow;
        for (int i = 0; i < 64; ++i) {
            int fd = Connect(Port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(SendAll(fd, start));
            slow.push_back(fd);
        }
        // A byte each 200 ms keeps them clear of any inactivity time-out.
        for (int round = 0; round < 5; ++round) {
            for (int fd : slow)
                SendAll(fd, "a");
            EXPECT_LT(FreshAnswerMs(), 1000) << start;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        int cut = 0;
        for (int fd : slow) {
            SendAll(fd, "a");
            cut += ClosedByServer(fd, 2000);
            ::close(fd);
        }
        EXPECT_EQ(cut, 64) << start;
    }
}

TEST_F(ServerLimits, IdleKeepAliveClientsAndManyNewConnectionsAreAllServed) {
    StartServer();
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        int fd = Connect(Port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(Exchange(fd, Get("/test/")).status, 200);
        idle.push_back(fd);
    }
    EXPECT_LT(FreshAnswerMs(), 1000);
    int again = 0;
    for (int fd : idle) {
        again += Exchange(fd, Get("/test/")).body == "passed";
        ::close(fd);
    }
    EXPECT_EQ(again, 200);

    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1250; ++i) {
                int fd = Connect(Port());
                Reply r = fd < 0 ? Reply{} : Exchange(fd, Get("/test/", "Connection: close\r\n"));
                (r.body == "passed" ? ok : failed)++;
                if (fd >= 0)
                    ::close(fd);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 10000);
    EXPECT_EQ(failed, 0);
}

TEST_F(ServerLimits, APortInUseIsAnError) {
    StartServer();
    Server second;
    ServerOptions o;
    o.port = Port();
    std::string error;
    EXPECT_FALSE(second.Start(Dir(), o, error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    EXPECT_LT(FreshAnswerMs(), 1000);
}

TEST_F(ServerLimits, HeaderFloodsAreRefusedAndTheServerGoesOn) {
    StartServer();
    std::string many, longOne = "X-Long: " + std::string(64 << 10, 'a') + "\r\n";
    for (int i = 0; i < 5000; ++i)
        many += "X-" + std::to_string(i) + ": a\r\n";
    std::string few;
    for (int i = 0; i < 80; ++i) // under the byte limit, over the count
        few += "X-" + std::to_string(i) + ": a\r\n";
    for (const std::string& extra : {many, longOne, few}) {
        int fd = Connect(Port());
        Reply r = Exchange(fd, Get("/test/", extra));
        ::close(fd);
        // Refused: 431, or closed before all of it was read.
        EXPECT_TRUE(r.status == 431 || r.status == 0) << r.status;
        EXPECT_NE(r.body, "passed");
    }
    EXPECT_LT(FreshAnswerMs(), 1000);
}

TEST_F(ServerLimits, RangesAreSingleAndLargeAnswersKeepTheConnection) {
    StartServer();
    std::string whole;
    ASSERT_TRUE(ReadWholeFile(Dir() + "/redis/VS140x86.exe", whole));
    int fd = Connect(Port());
    std::string overlapping = "Range: bytes=0-8191";
    for (int i = 0; i < 800; ++i)
        overlapping += ",0-8191";
    struct Case {
        std::string range;
        int status;
        std::string body;
    } cases[] = {
        {"", 200, whole},
        {"Range: bytes=0-3,5-\r\n", 200, whole},
        {overlapping + "\r\n", 200, whole},
        {"Range: bytes=5-\r\n", 206, whole.substr(5)},
        {"Range: bytes=-4\r\n", 206, whole.substr(whole.size() - 4)},
        {"Range: bytes=" + std::to_string(whole.size()) + "-\r\n", 416, ""},
    };
    // All on one connection: an answer of several MiB leaves it open for the next request.
    for (const Case& k : cases) {
        Reply r = Exchange(fd, Get("/redis/VS140x86.exe", k.range));
        EXPECT_EQ(r.status, k.status) << k.range.substr(0, 40);
        EXPECT_TRUE(r.body == k.body) << k.range.substr(0, 40) << ": " << r.body.size() << " bytes";
        EXPECT_EQ(r.headers.find("Connection: close"), std::string::npos);
    }
    EXPECT_EQ(Exchange(fd, Get("/test/")).body, "passed");
    ::close(fd);
}

std::string FormRequest(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [disposition, content] : parts)
        body += "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
    body += "--B--\r\n";
    return "POST " + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Record() {
    return base::EncodeReport("Driver_id=5\r\nSuccess=1\r\nVersion=9\r\nPC=" + std::string(40, 'A'));
}

TEST_F(ServerLimits, ReportAttachmentsCannotReplaceTheRecordNorCarryNul) {
    StartServer();
    Catalog& cat = server_->GetCatalog();
    int64_t before = cat.CountRows("reports");
    int fd = Connect(Port());
    Reply r = Exchange(
        fd, FormRequest("/stat/install_ex", {{"name=\"data\"", Record()},
                                             {"name=\"File\"; filename=\"record.txt\"", "attached"}}));
    EXPECT_EQ(r.body, "success");
    std::string folder = Dir() + "/reports/" + std::to_string(before + 1);
    std::string record, attached;
    ASSERT_TRUE(ReadWholeFile(folder + "/record.txt", record));
    EXPECT_EQ(record, "Driver_id=5\r\nSuccess=1\r\nVersion=9\r\nPC=" + std::string(40, 'A'));
    ASSERT_TRUE(ReadWholeFile(folder + "/attachment-record.txt", attached));
    EXPECT_EQ(attached, "attached");

    for (const std::string& name : {std::string("name=\"File\"; filename=\"record.txt\0.7z\"", 39),
                                    std::string("name=\"Fi\0le\"; filename=\"x.7z\"", 30)}) {
        r = Exchange(fd, FormRequest("/stat/install_ex", {{"name=\"data\"", Record()}, {name, "x"}}));
        EXPECT_EQ(r.status, 400) << r.body;
    }
    r = Exchange(
        fd, FormRequest("/upload/logs", {{"name=\"engine\"", "11"},
                                         {std::string("name=\"File\"; filename=\"a\0b.zip\"", 33), "PK"}}));
    EXPECT_EQ(r.status, 400);
    ::close(fd);
    EXPECT_EQ(cat.CountRows("reports"), before + 1);
}

TEST_F(ServerLimits, UnauthenticatedWritesHaveQuotas) {
    struct Case {
        uint64_t clientBytes, clientWrites, diskBytes;
        std::vector<int> statuses; // three 15,000-byte log uploads, then a ping
    } cases[] = {
        {1u << 30, 3, 1u << 30, {200, 200, 200, 429}}, // writes per address
        {40000, 1000, 1u << 30, {200, 200, 429, 200}}, // bytes per address
        {1u << 30, 1000, 40000, {200, 200, 507, 200}}, // total on disk
    };
    int n = 0;
    for (const Case& k : cases) {
        std::string dir = tmp_->Path() + "/quota" + std::to_string(n++);
        fs::copy(Pristine(), dir, fs::copy_options::recursive);
        ServerOptions o;
        o.clientQuotaBytes = k.clientBytes;
        o.clientQuotaWrites = k.clientWrites;
        o.diskQuotaBytes = k.diskBytes;
        StartServer(o, dir);
        int fd = Connect(Port());
        std::vector<int> statuses;
        for (int i = 0; i < 3; ++i)
            statuses.push_back(Exchange(fd, FormRequest("/upload/logs", {{"name=\"engine\"", "11"},
                                                                         {"name=\"File\"; filename=\"l.zip\"",
                                                                          std::string(15000, 'z')}}))
                                   .status);
        statuses.push_back(Exchange(fd, Get("/si?p=Unknown&b=&c=1")).status);
        ::close(fd);
        EXPECT_EQ(statuses, k.statuses) << n;
        EXPECT_LT(FreshAnswerMs(), 1000); // reading is never limited
        StopServer();
    }
}

TEST_F(ServerLimits, QuotasCountTheAddressATrustedFrontPassesOn) {
    struct Case {
        std::string trustedProxy;
        std::vector<std::string> realIps; // one ping each, one write allowed per address
        std::vector<int> statuses;
    } cases[] = {
        {"127.0.0.1",
         {"192.0.2.1", "192.0.2.1", "192.0.2.2", "not an address", "", "2001:db8::1"},
         {200, 429, 200, 200, 429, 200}},
        {"", {"192.0.2.1", "192.0.2.2"}, {200, 429}}, // no trusted front: the header means nothing
        {"192.0.2.9", {"192.0.2.1", "192.0.2.2"}, {200, 429}},
    };
    int n = 0;
    for (const Case& k : cases) {
        std::string dir = tmp_->Path() + "/front" + std::to_string(n++);
        fs::copy(Pristine(), dir, fs::copy_options::recursive);
        ServerOptions o;
        o.clientQuotaWrites = 1;
        o.trustedProxy = k.trustedProxy;
        StartServer(o, dir);
        std::vector<int> statuses;
        int fd = Connect(Port());
        for (const std::string& ip : k.realIps)
            statuses.push_back(
                Exchange(fd, Get("/si?p=Unknown&b=&c=1", ip.empty() ? "" : "X-Real-IP: " + ip + "\r\n"))
                    .status);
        ::close(fd);
        EXPECT_EQ(statuses, k.statuses) << n;
        StopServer();
    }
}

} // namespace
} // namespace server
