#include "base/ReportCodec.h"
#include "server/Catalog.h"
#include "server/Pack.h"
#include "server/Server.h"
#include "tests/server/ServerTestSupport.h"

#include "base/Hash.h"
#include "base/IniFile.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace server {
namespace {

using servertest::TempDir;

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The server closes a connection whose body it refuses; the test client must not die of it.
        std::signal(SIGPIPE, SIG_IGN);
        tmp_ = new TempDir;
        if (!servertest::BuildFixtureCatalog(tmp_->Path()))
            return;
        server_ = new Server;
        ServerOptions so;
        so.maxUpload = 1 << 20;
        std::string error;
        if (!server_->Start(tmp_->Path() + "/catalog", so, error))
            return;
        thread_ = new std::thread([] { server_->Run(); });
    }
    static void TearDownTestSuite() {
        if (thread_) {
            server_->Stop();
            thread_->join();
        }
        delete thread_;
        delete server_;
        delete tmp_;
    }
    void SetUp() override { ASSERT_NE(thread_, nullptr) << "server did not start"; }

    static httplib::Client Client() {
        httplib::Client c("127.0.0.1", server_->Port());
        c.set_read_timeout(10, 0);
        return c;
    }
    static Catalog& Cat() { return server_->GetCatalog(); }
    static const PackageInfo& Gpu() {
        base::IniFile a;
        a.SetText("[Driver]\r\n" + Cat().DriverAnswer(DeviceKey('1', servertest::kGpuId), "10_64"));
        return *Cat().PackageById(a.ReadInteger("Driver", "driver_id", 0));
    }
    static std::string FileText(const std::string& relative) {
        std::string s;
        ReadWholeFile(Cat().HostPath(relative), s);
        return s;
    }

    static TempDir* tmp_;
    static Server* server_;
    static std::thread* thread_;
};
TempDir* ServerTest::tmp_ = nullptr;
Server* ServerTest::server_ = nullptr;
std::thread* ServerTest::thread_ = nullptr;

// The update information read the way the client reads it: by text search, not as JSON.
struct UpdateInfo {
    bool valid = false;
    std::string date, fileHash, path;
    long long size = 0;
};
UpdateInfo ParseLikeTheClient(const std::string& body) {
    UpdateInfo u;
    std::string t = body;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
        t.pop_back();
    u.valid = t.find("\"ok\":1,\"date\":\"") != std::string::npos;
    size_t d = t.find("date");
    if (d != std::string::npos && d + 17 <= t.size())
        u.date = t.substr(d + 7, 10);
    size_t s = t.find("\"size\":");
    if (s != std::string::npos)
        u.size = std::atoll(t.substr(s + 7, t.find_first_of(",}", s) - s - 7).c_str());
    size_t h = t.find("\"file_hash\":\"");
    if (h != std::string::npos)
        u.fileHash = t.substr(h + 13, t.find('"', h + 13) - h - 13);
    size_t url = t.find("\"url\":\"");
    if (url != std::string::npos) {
        std::string v = t.substr(url + 7, t.find('"', url + 7) - url - 7);
        size_t pos;
        while ((pos = v.find("\\/")) != std::string::npos)
            v.replace(pos, 2, "/");
        if (v.rfind("http://", 0) == 0)
            u.path = v.substr(v.find('/', 7));
    }
    return u;
}

TEST_F(ServerTest, UpdateInformationLeadsToTheDatabaseArchive) {
    auto c = Client();
    for (const auto& [os, f] : Cat().Databases()) {
        auto r = c.Get(("/" + os + ".json").c_str());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(r->body.find('\n'), std::string::npos); // one line
        UpdateInfo u = ParseLikeTheClient(r->body);
        ASSERT_TRUE(u.valid) << r->body;
        EXPECT_EQ(u.date, f.date);
        EXPECT_EQ(u.size, f.size);
        EXPECT_EQ(u.fileHash, f.md5);
        ASSERT_EQ(u.path, "/databases/" + os + "/Drivers.7z") << r->body;
        auto db = c.Get((u.path + "?partner=Vandrel&version=5.0.319&nocache=123456").c_str());
        ASSERT_TRUE(db);
        EXPECT_EQ(db->status, 200);
        EXPECT_EQ(base::Md5Hex(db->body), u.fileHash);
    }
    for (const char* bad : {"/4_32.json", "/105_64.json", "/10_65.json", "/..json", "/10_64.json/"}) {
        auto r = c.Get(bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << bad;
    }
    auto r = c.Get("/databases/10_64/Drivers.7z?nocache=12ab");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

TEST_F(ServerTest, PackagesSupportHeadRangesAndResume) {
    const PackageInfo& p = Gpu();
    std::string whole = FileText(p.file);
    ASSERT_EQ(static_cast<int64_t>(whole.size()), p.size);
    auto c = Client();
    const std::string byName = "/downloads/" + p.hash + ".7z?partner=Vandrel&version=5.0.319&nocache=1";
    const std::string byId = "/downloads/" + std::to_string(p.driverId) + "/vd-50/?partner=Vandrel&nocache=2";
    for (const std::string& path : {byName, byId}) {
        auto head = c.Head(path.c_str());
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(p.size));
        EXPECT_TRUE(head->body.empty());

        // An interrupted download resumes from what it holds and ends with the catalog's digest.
        size_t half = whole.size() / 2;
        auto first = c.Get(path.c_str(), {{"Range", "bytes=0-" + std::to_string(half - 1)}});
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, 206);
        EXPECT_EQ(first->get_header_value("Content-Range"),
                  "bytes 0-" + std::to_string(half - 1) + "/" + std::to_string(whole.size()));
        auto rest = c.Get(path.c_str(), {{"Range", "bytes=" + std::to_string(half) + "-"}});
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->status, 206);
        EXPECT_EQ(base::Md5Hex(first->body + rest->body), p.md5);

        // Past the end (a complete partial file): 416. A range beyond the end is cut to the file.
        auto past = c.Get(path.c_str(), {{"Range", "bytes=" + std::to_string(whole.size()) + "-"}});
        ASSERT_TRUE(past);
        EXPECT_EQ(past->status, 416);
        auto wide = c.Get(path.c_str(), {{"Range", "bytes=10-99999999"}});
        ASSERT_TRUE(wide);
        EXPECT_EQ(wide->status, 206);
        EXPECT_EQ(wide->body, whole.substr(10));
        auto tail = c.Get(path.c_str(), {{"Range", "bytes=-100"}});
        ASSERT_TRUE(tail);
        EXPECT_EQ(tail->body, whole.substr(whole.size() - 100));
    }
}

TEST_F(ServerTest, LargeFilesArriveWholeAndResumeOnNewConnections) {
    std::string whole = FileText("redis/VS140x86.exe");
    ASSERT_EQ(whole.size(), 3u << 20);
    auto c = Client();
    auto full = c.Get("/redis/VS140x86.exe");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(base::Md5Hex(full->body), base::Md5Hex(whole));
    // The same client goes on after the server ended the connection of a large answer.
    const size_t from = 1234567;
    auto rest = c.Get("/redis/VS140x86.exe", {{"Range", "bytes=" + std::to_string(from) + "-"}});
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 206);
    EXPECT_EQ(base::Md5Hex(whole.substr(0, from) + rest->body), base::Md5Hex(whole));
    auto test = c.Get("/test/");
    ASSERT_TRUE(test);
    EXPECT_EQ(test->body, "passed");
}

TEST_F(ServerTest, NeverServesAnythingOutsideTheCatalog) {
    auto c = Client();
    struct Case {
        const char* path;
        int status;
    } cases[] = {
        {"/downloads/99999/vd/?nocache=1", 404},
        {"/downloads/1/..", 400},
        {"/downloads/1/a%2Fb/", 404},
        {"/downloads/..%2F..%2Fcatalog.db", 404},
        {"/downloads/../catalog.db", 404},
        {"/downloads/0000000000000000000000000000000000000000.7z", 404},
        {"/downloads/catalog.db", 400},
        {"/packages/", 404},
        {"/catalog.db", 404},
        {"/redis/VS140x64.exe/../../catalog.db", 404},
        {"/redis/VS999x64.exe", 400},
        {"/redis/VS120x86.exe", 404},
        {"/check-current/1ABC/10_64", 400},
        {"/check-current/"
         "1%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Fx/10_64",
         404},
        {"/si", 400},
    };
    for (const Case& k : cases) {
        auto r = c.Get(k.path);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_EQ(r->body.find("SQLite format"), std::string::npos);
    }
    auto redis = c.Get("/redis/VS140x64.exe");
    ASSERT_TRUE(redis);
    EXPECT_EQ(redis->status, 200);
    EXPECT_EQ(redis->body, "#!/bin/sh\nexit 0\n");
}

TEST_F(ServerTest, DriverQueriesAnswerInTheClientsForm) {
    auto c = Client();
    const PackageInfo& p = Gpu();
    auto r = c.Get(("/check-current/" + DeviceKey('1', servertest::kGpuId) + "/10_64").c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    base::IniFile a;
    a.SetText("[Driver]\r\n" + r->body);
    EXPECT_EQ(a.ReadString("Driver", "result", ""), "success");
    EXPECT_EQ(a.ReadString("Driver", "filehash", ""), p.hash);
    EXPECT_EQ(a.ReadString("Driver", "driver_id", ""), std::to_string(p.driverId));
    for (const char* key : {"date", "vendor", "version", "Installer", "description", "condition", "size"})
        EXPECT_TRUE(a.ValueExists("Driver", key)) << key;
    // A Windows 10 release key is answered for its generation.
    auto rel = c.Get(("/check-current/" + DeviceKey('1', servertest::kGpuId) + "/104_64").c_str());
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->body, r->body);
    auto unknown = c.Get(("/check-current/" + DeviceKey('1', "USB\\VID_0000&PID_0000") + "/10_64").c_str());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->body, "result=notfound\r\n");
    auto badOs = c.Get(("/check-current/" + DeviceKey('1', servertest::kGpuId) + "/11_64").c_str());
    ASSERT_TRUE(badOs);
    EXPECT_EQ(badOs->status, 404);
    auto test = c.Get("/test/");
    ASSERT_TRUE(test);
    EXPECT_EQ(test->body, "passed");
}

TEST_F(ServerTest, StoresReportsPingsAndLogsAndRefusesBadOnes) {
    auto c = Client();
    const std::string record =
        "Driver_id=2\r\nSuccess=0\r\nError=ERROR_SHARING_VIOLATION\r\nStatus=DNPR+isFailed\r\n"
        "Free=0\r\nTime=41\r\nVersion=9\r\nPC=89ABCDEF0123456789ABCDEF0123456789ABCDEF\r\n"
        "Repair=nothing";
    int64_t before = Cat().CountRows("reports");
    httplib::MultipartFormDataItems form = {
        {"data", base::EncodeReport(record), "", ""},
        {"File", std::string("7z\xBC\xAF\x27\x1C report"), "x.7z.dul.7z", "application/octet-stream"}};
    auto r = c.Post("/stat/install_ex", form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "success");
    ASSERT_EQ(Cat().CountRows("reports"), before + 1);
    std::string stored, attached;
    std::string folder = "reports/" + std::to_string(before + 1);
    ASSERT_TRUE(ReadWholeFile(Cat().HostPath(folder + "/record.txt"), stored));
    EXPECT_EQ(stored, record);
    ASSERT_TRUE(ReadWholeFile(Cat().HostPath(folder + "/x.7z.dul.7z"), attached));
    EXPECT_EQ(attached, std::string("7z\xBC\xAF\x27\x1C report"));
    auto ok =
        c.Post("/stat/install",
               httplib::MultipartFormDataItems{
                   {"data",
                    base::EncodeReport("Driver_id=5\r\nSuccess=1\r\nVersion=9\r\nPC=" + std::string(40, 'A')),
                    "", ""}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "success");
    int64_t stored2 = Cat().CountRows("reports");

    // Malformed forms, records and bodies: 4xx, and nothing is added.
    std::vector<httplib::MultipartFormDataItems> bad = {
        {{"data", "not base64 at all!", "", ""}},
        {{"data", base::EncodeReport("Driver_id=0\r\nSuccess=1\r\nVersion=9\r\nPC=" + std::string(40, 'A')),
          "", ""}},
        {{"data", base::EncodeReport(record, "ffffffffffffffffffffffffffffffff"), "", ""}},
        {{"other", "x", "", ""}},
    };
    for (const auto& f : bad) {
        auto b = c.Post("/stat/install", f);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->status, 400) << f[0].content;
    }
    auto plain =
        c.Post("/stat/install", "data=" + base::EncodeReport(record), "application/x-www-form-urlencoded");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    auto huge = c.Post("/stat/install_ex",
                       httplib::MultipartFormDataItems{
                           {"data", base::EncodeReport(record), "", ""},
                           {"File", std::string(2 << 20, 'x'), "big.7z", "application/octet-stream"}});
    if (huge) { // the server may also close the connection instead of reading the rest
        EXPECT_EQ(huge->status, 413);
    }
    EXPECT_EQ(Cat().CountRows("reports"), stored2);

    auto ping = Client().Get("/si?p=Unknown&b=&c=24-06-2019");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    EXPECT_EQ(Cat().CountRows("pings"), 1);
    auto logs = Client().Post(
        "/upload/logs",
        httplib::MultipartFormDataItems{{"engine", "11", "", ""},
                                        {"File", "PK zip", "rollback_install_2.zip", "application/zip"}});
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->body, "success");
    EXPECT_EQ(Cat().CountRows("uploads"), 1);
    EXPECT_TRUE(fs::exists(Cat().HostPath("uploads/1-rollback_install_2.zip")));
}

TEST(ServerStart, ReportsWhatKeepsItFromStarting) {
    Server s;
    std::string error;
    ServerOptions o;
    EXPECT_FALSE(s.Start("/nonexistent/catalog", o, error));
    EXPECT_NE(error.find("catalog.db"), std::string::npos);
}

} // namespace
} // namespace server
