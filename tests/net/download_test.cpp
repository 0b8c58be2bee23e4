// Package downloads against a staged server inside the test (gated, cut, wrong, missing packages) and
// against vandrel-server with the demo catalog: slots and queueing, resumption, digest checks and
// retries, the 404 path with its cache purge, cancel, and the progress caption.

#include "base/Hash.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "net/Download.h"
#include "net/Internet.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/net/TestHttpServer.h"
#include "tests/support/LogSearch.h"
#include "tests/support/LoopUntil.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using net::TDownloadPackage;
using net::TDownloadSlots;
using net::TDownloadThread;
using nettest::PatternBytes;
using nettest::TestHttpServer;

std::string HostBytes(const std::string& hostPath) {
    return testsupport::HostFileBytes(hostPath);
}

std::string Sha256(const std::string& bytes) {
    base::Hasher h(base::HashKind::Sha256);
    h.Update(bytes);
    return h.FinalHex(false);
}

// What one download told its item, on the loop's thread.
struct Observer : net::TDownloadObserver {
    std::vector<std::string> events; // "success", "fail", "cancel:<caption>"
    std::vector<std::string> captions;
    int64_t lastPosition = 0;
    bool sawSlotless = false; // a progress report while the thread held no slot (must never happen)
    std::shared_ptr<TDownloadThread> thread;

    void DownloadProgress(const std::string& caption, int64_t position, int64_t) override {
        captions.push_back(caption);
        lastPosition = position;
        if (thread && !thread->AllowWork())
            sawSlotless = true;
    }
    void DownloadSucceeded() override { events.push_back("success"); }
    void DownloadFailed() override { events.push_back("fail"); }
    void DownloadCancelled(const std::string& caption) override { events.push_back("cancel:" + caption); }
    bool Ended() const { return !events.empty(); }
};

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        XInternet::ResetStateForTesting();
        TDownloadSlots::ResetForTesting();
        AssignFolders();
        StartLogger(Folders().Work);
        ASSERT_TRUE(platform::ForceDirectories(Folders().Download));
        ASSERT_TRUE(platform::ForceDirectories(Folders().Work + "Cache\\"));
        Routes(server_.http());
        ASSERT_TRUE(server_.Start());
        ::setenv("VANDREL_SERVER", server_.Url().c_str(), 1);
    }
    void TearDown() override {
        Open(); // never leave a gated request behind
        EXPECT_TRUE(RunUntil([] { return TDownloadThread::Running() == 0; }));
        EXPECT_EQ(TDownloadSlots::ActiveDownloads(), 0) << "a slot was not given back";
        ::unsetenv("VANDREL_SERVER");
        server_.Stop();
        XLog::SaveAllLogs(true);
    }

    // Driver id -> what the server does for it.
    enum class Mode { Good, Gated, CutOnce, CutThenWhole, Wrong, WrongOnce, NotFound, Trickle };
    struct Staged {
        Mode mode = Mode::Good;
        std::string body;
        int gets = 0;
        std::vector<std::string> ranges;
    };

    void Routes(httplib::Server& s) {
        s.Get(R"(/downloads/(\d+)/vandrel/)", [this](const httplib::Request& req, httplib::Response& res) {
            const int id = std::stoi(req.matches[1]);
            Mode mode;
            std::string body;
            int gets;
            {
                std::lock_guard lock(mutex_);
                Staged& st = staged_[id];
                gets = ++st.gets;
                st.ranges.push_back(req.get_header_value("Range"));
                mode = st.mode;
                body = st.body;
            }
            switch (mode) {
            case Mode::NotFound:
                res.status = 404;
                return;
            case Mode::Wrong:
                body[body.size() / 2] ^= 0x55;
                break;
            case Mode::WrongOnce:
                if (gets == 1)
                    body[body.size() / 2] ^= 0x55;
                break;
            case Mode::Gated: {
                std::unique_lock lock(mutex_);
                ++waiting_;
                cv_.notify_all();
                cv_.wait(lock, [this] { return open_; });
                break;
            }
            case Mode::CutThenWhole:
                if (gets > 1) {
                    // A server that ignores Range: the whole body again with 200.
                    const_cast<httplib::Request&>(req).ranges.clear();
                    break;
                }
                [[fallthrough]];
            case Mode::CutOnce:
                if (gets == 1) {
                    // Half the body, then the connection drops.
                    auto shared = std::make_shared<std::string>(body);
                    res.set_content_provider(body.size(), "application/octet-stream",
                                             [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                                 const size_t half = shared->size() / 2;
                                                 if (offset >= half)
                                                     return false;
                                                 return sink.write(shared->data() + offset, half - offset);
                                             });
                    return;
                }
                break;
            case Mode::Trickle: {
                auto shared = std::make_shared<std::string>(body);
                res.set_content_provider(body.size(), "application/octet-stream",
                                         [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                             const size_t n = std::min<size_t>(4096, shared->size() - offset);
                                             return sink.write(shared->data() + offset, n);
                                         });
                return;
            }
            case Mode::Good:
                break;
            }
            res.set_content(body, "application/x-7z-compressed");
        });
    }

    // A package the staged server holds under the driver id; its digest is the good body's SHA-256.
    TDownloadPackage Stage(int id, Mode mode, size_t size = 200000) {
        Staged st;
        st.mode = mode;
        st.body = PatternBytes(size, static_cast<uint32_t>(id));
        TDownloadPackage p;
        p.DriverID = id;
        p.IsNewSystem = true;
        p.PackageHash = base::Sha1Hex(st.body, true) + ".7z";
        p.PackageName = p.PackageHash;
        p.MD5 = base::Sha1Hex(st.body, true);
        p.Sha256 = Sha256(st.body);
        p.ServerSize = static_cast<int64_t>(size);
        std::lock_guard lock(mutex_);
        staged_[id] = st;
        return p;
    }
    Staged Server(int id) {
        std::lock_guard lock(mutex_);
        return staged_[id];
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool WaitGated(int n) {
        return RunUntil([&] {
            std::lock_guard lock(mutex_);
            return waiting_ >= n;
        });
    }

    std::shared_ptr<TDownloadThread> Start(const TDownloadPackage& p, Observer& o) {
        o.thread = TDownloadThread::Start(p, &o);
        return o.thread;
    }
    // Runs the loop (the interface thread) until done holds.
    bool RunUntil(const std::function<bool()>& done, int seconds = 60) {
        return testsupport::RunLoopUntil(loop_, done, seconds);
    }
    static std::string Bytes(const std::string& path) {
        std::string bytes;
        platform::ReadFileBytes(path, bytes);
        return bytes;
    }
    static std::string FileOf(const TDownloadPackage& p) { return Folders().Download + p.PackageHash; }

    testsupport::TempMachine machine_;
    TEventLoop loop_;
    TestHttpServer server_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, Staged> staged_;
    bool open_ = false;
    int waiting_ = 0;
};

TEST(DownloadCaption, KilobytesUpToOneMebibyteThenMegabytes) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 KB"},
        {1023, "0 KB"},
        {1048575, "1023 KB"},
        {1048576, "1024 KB"},
        {1048577, "    1.00 MB"},
        {123456789, "  117.74 MB"},
        {int64_t{5000} << 20, " 5000.00 MB"},
    };
    for (const auto& [position, caption] : cases)
        EXPECT_EQ(net::ProgressCaption(position), caption) << position;
}

// The hash becomes a file name and the name and id path segments: only safe forms get that far.
TEST(DownloadRequest, HashIsCheckedAndSegmentsAreEncoded) {
    testsupport::TempMachine machine;
    ::setenv("VANDREL_SERVER", "http://127.0.0.1:9", 1);
    const std::pair<std::string, bool> hashes[] = {
        {"E7E1211CD27B248DE1AA54AA5E069D7DB7C3DF7C.7z", true},
        {"e7e1211c", true},
        {"", false},
        {".7z", false},
        {"..\\..\\Windows\\evil", false},
        {"ABC.7z\\..\\x", false},
        {"ABC/../x", false},
        {"ABCG.7z", false},
        {"ABC.7z.exe", false},
    };
    for (const auto& [hash, ok] : hashes) {
        TDownloadPackage p;
        p.PackageHash = hash;
        p.PackageName = hash;
        net::TDownloadRequest request;
        EXPECT_EQ(net::BuildDownloadRequest(p, request), ok) << hash;
    }

    TDownloadPackage p;
    p.PackageHash = "ABCDEF.7z";
    p.PackageName = "a b/../%.7z";
    net::TDownloadRequest request;
    ASSERT_TRUE(net::BuildDownloadRequest(p, request));
    EXPECT_EQ(request.Host, "127.0.0.1:9");
    EXPECT_EQ(
        request.Path.rfind("/downloads/a%20b%2F..%2F%25.7z?partner=Vandrel&version=5.0.319&nocache=", 0), 0u)
        << request.Path;
    p.IsNewSystem = true;
    p.DriverID = 1234;
    ASSERT_TRUE(net::BuildDownloadRequest(p, request));
    EXPECT_EQ(request.Path.rfind("/downloads/1234/vandrel/?partner=Vandrel&version=5.0.319&nocache=", 0), 0u)
        << request.Path;
    ::unsetenv("VANDREL_SERVER");
}

// SHA-256 when the server sent one, else the package hash (SHA-1 for new-system packages, MD5 for the
// others); no digest at all is a failure, and a mismatch deletes the file.
TEST(DownloadDigest, ChecksTheStrongestDigestAndRefusesNone) {
    testsupport::TempMachine machine;
    AssignFolders();
    StartLogger(Folders().Work);
    const std::string file = "C:\\dl\\pkg";
    ASSERT_TRUE(platform::ForceDirectories("C:\\dl"));
    const std::string body = PatternBytes(5000);
    struct Case {
        const char* name;
        std::string md5, sha256;
        bool newSystem, pass;
    } cases[] = {
        {"sha256 good", "", Sha256(body), true, true},
        {"sha256 good, upper case", "", base::AsciiUpper(Sha256(body)), true, true},
        {"sha256 wins over a good md5", base::Sha1Hex(body, true), Sha256(body + "x"), true, false},
        {"sha1 of a new-system package", base::Sha1Hex(body, true), "", true, true},
        {"sha1 in lower case is not the same text", base::Sha1Hex(body, false), "", true, false},
        {"md5 of an older package", base::Md5Hex(body), "", false, true},
        {"md5 wrong", base::Md5Hex(body + "x"), "", false, false},
        {"no digest", "", "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(platform::WriteFileBytes(file, body));
        TDownloadPackage p;
        p.PackageHash = "pkg";
        p.MD5 = c.md5;
        p.Sha256 = c.sha256;
        p.IsNewSystem = c.newSystem;
        EXPECT_EQ(net::CheckMD5(p, file), c.pass);
        EXPECT_EQ(platform::FileExists(file), c.pass) << "a refused file is deleted";
    }
    EXPECT_TRUE(testsupport::Logged("No digest"));
}

// Five packages, three slots: two wait as queued (no progress, no slot) until slots free, then all come
// down; the slot counter returns to 0.
TEST_F(DownloadTest, FivePackagesThreeSlotsTwoQueued) {
    TDownloadSlots::SetMaxDownloads(3);
    std::vector<TDownloadPackage> packages;
    for (int id = 1; id <= 5; ++id)
        packages.push_back(Stage(id, Mode::Gated));
    Observer o[5];
    for (int i = 0; i < 5; ++i)
        Start(packages[i], o[i]);
    ASSERT_TRUE(WaitGated(3));
    // Let the queued threads ask for a slot a few times.
    RunUntil([] { return false; }, 1);
    EXPECT_EQ(TDownloadSlots::ActiveDownloads(), 3);
    int holding = 0;
    for (auto& x : o)
        holding += x.thread->AllowWork() ? 1 : 0;
    EXPECT_EQ(holding, 3);
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(waiting_, 3) << "only slot holders may reach the server";
    }
    Open();
    ASSERT_TRUE(RunUntil([&] {
        for (auto& x : o)
            if (!x.Ended())
                return false;
        return true;
    }));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(o[i].events, std::vector<std::string>{"success"}) << i;
        EXPECT_FALSE(o[i].sawSlotless) << i;
        EXPECT_EQ(o[i].captions.front(), "Preparing");
        EXPECT_EQ(Bytes(FileOf(packages[i])), Server(i + 1).body) << i;
        // The status file's day of the download.
        base::IniFile status;
        ASSERT_TRUE(status.LoadFromBytes(Bytes(Folders().Work + packages[i].PackageHash + ".status")));
        EXPECT_EQ(status.ReadInteger("Settings", "Downloaded", 0),
                  static_cast<int64_t>(base::DateOf(platform::Now())));
    }
    EXPECT_EQ(TDownloadSlots::ActiveDownloads(), 0);
}

// Every outcome gives its slot back exactly once, also when outcomes of different kinds run side by
// side; a 404 of one request does not touch the others (each judges its own status).
TEST_F(DownloadTest, MixedOutcomesGiveEverySlotBack) {
    platform::ScopedFakeClock clock; // the retry pauses
    TDownloadSlots::SetMaxDownloads(2);
    const TDownloadPackage good = Stage(1, Mode::Good), missing = Stage(2, Mode::NotFound),
                           wrong = Stage(3, Mode::Wrong), good2 = Stage(4, Mode::Good);
    TDownloadPackage noDigest = Stage(5, Mode::Good);
    noDigest.MD5.clear();
    noDigest.Sha256.clear();
    Observer o[5];
    const TDownloadPackage* all[] = {&good, &missing, &wrong, &good2, &noDigest};
    for (int i = 0; i < 5; ++i)
        Start(*all[i], o[i]);
    ASSERT_TRUE(RunUntil([&] {
        for (auto& x : o)
            if (!x.Ended())
                return false;
        return true;
    }));
    EXPECT_EQ(o[0].events, std::vector<std::string>{"success"});
    EXPECT_EQ(o[1].events, std::vector<std::string>{"cancel:Queued"});
    EXPECT_EQ(o[2].events, std::vector<std::string>{"fail"});
    EXPECT_EQ(o[3].events, std::vector<std::string>{"success"});
    EXPECT_EQ(o[4].events, std::vector<std::string>{"fail"});
    EXPECT_EQ(Server(5).gets, 0) << "a package without a digest is not even requested";
    ASSERT_TRUE(TDownloadThread::WaitAll(10000));
    EXPECT_EQ(TDownloadSlots::ActiveDownloads(), 0);
}

// The server stops sending half-way: the next attempt asks for the rest and the file is byte-exact.
TEST_F(DownloadTest, CutDownloadResumesByteExact) {
    platform::ScopedFakeClock clock;
    const TDownloadPackage p = Stage(7, Mode::CutOnce, 3 * 1024 * 1024 + 17);
    Observer o;
    Start(p, o);
    ASSERT_TRUE(RunUntil([&] { return o.Ended(); }));
    EXPECT_EQ(o.events, std::vector<std::string>{"success"});
    const Staged st = Server(7);
    ASSERT_EQ(st.gets, 2);
    EXPECT_EQ(st.ranges[0], "");
    EXPECT_EQ(st.ranges[1], "bytes=" + std::to_string(st.body.size() / 2) + "-");
    EXPECT_EQ(Bytes(FileOf(p)), st.body);
    EXPECT_GE(clock.clock().TotalSlept(), 5000u) << "attempts are 5 s apart";
    EXPECT_TRUE(testsupport::Logged("Failed: " + p.PackageName));
}

// A server that ignores the range sends the whole body again: the file, and the digest taken while it is
// written, start over instead of counting the first half twice.
TEST_F(DownloadTest, IgnoredRangeStartsTheFileAndItsDigestOver) {
    platform::ScopedFakeClock clock;
    const TDownloadPackage p = Stage(17, Mode::CutThenWhole, 3 * 1024 * 1024 + 17);
    Observer o;
    Start(p, o);
    ASSERT_TRUE(RunUntil([&] { return o.Ended(); }));
    EXPECT_EQ(o.events, std::vector<std::string>{"success"});
    const Staged st = Server(17);
    ASSERT_EQ(st.gets, 2);
    EXPECT_EQ(st.ranges[1], "bytes=" + std::to_string(st.body.size() / 2) + "-");
    EXPECT_EQ(Bytes(FileOf(p)), st.body);
    EXPECT_TRUE(testsupport::Logged("Range ignored by the server"));
}

// A wrong digest deletes the file and tries again; three wrong ones fail; one wrong then a good one passes.
TEST_F(DownloadTest, WrongDigestRetriesThenFails) {
    platform::ScopedFakeClock clock;
    const TDownloadPackage bad = Stage(8, Mode::Wrong), once = Stage(9, Mode::WrongOnce);
    Observer ob, oo;
    Start(bad, ob);
    Start(once, oo);
    ASSERT_TRUE(RunUntil([&] { return ob.Ended() && oo.Ended(); }));
    EXPECT_EQ(ob.events, std::vector<std::string>{"fail"});
    EXPECT_EQ(Server(8).gets, 3);
    EXPECT_FALSE(platform::FileExists(FileOf(bad)));
    EXPECT_TRUE(testsupport::Logged("MD5 fail: " + bad.Sha256));
    EXPECT_EQ(oo.events, std::vector<std::string>{"success"});
    EXPECT_EQ(Server(9).gets, 2);
    EXPECT_EQ(Bytes(FileOf(once)), Server(9).body);
}

// A 404 removes the query-cache files of the package's devices and sets PackageNotFound; the first such
// package goes back to ready ("Queued"), a later one after the page's notice counts as a failure.
TEST_F(DownloadTest, NotFoundPurgesCacheOnce) {
    TDownloadPackage p = Stage(11, Mode::NotFound);
    const std::string os = GetOSKey(false);
    const std::string cache = Folders().Work + "Cache\\";
    p.DeviceIDs = {"1" + std::string(40, 'A'), "0" + std::string(40, 'B'), "..\\..\\x"};
    const std::string other = cache + "0" + std::string(40, 'C') + "_" + os + ".ini";
    for (const std::string& f :
         {cache + p.DeviceIDs[0] + "_" + os + ".ini", cache + p.DeviceIDs[1] + "_" + os + ".ini", other})
        ASSERT_TRUE(platform::WriteFileBytes(f, "[Driver]\r\nresult=success\r\n"));
    Observer first;
    Start(p, first);
    ASSERT_TRUE(RunUntil([&] { return first.Ended(); }));
    EXPECT_EQ(first.events, std::vector<std::string>{"cancel:Queued"});
    EXPECT_TRUE(TDownloadSlots::PackageNotFound());
    EXPECT_FALSE(platform::FileExists(cache + p.DeviceIDs[0] + "_" + os + ".ini"));
    EXPECT_FALSE(platform::FileExists(cache + p.DeviceIDs[1] + "_" + os + ".ini"));
    EXPECT_TRUE(platform::FileExists(other)) << "other devices keep their answers";
    EXPECT_EQ(Server(11).gets, 1) << "404 is final, no retry";
    EXPECT_TRUE(testsupport::Logged("404 issue: /downloads/11/vandrel/"));

    // The page gave its notice (and cleared the flag for the next batch).
    TDownloadSlots::SetNotFoundNoticeGiven(true);
    TDownloadSlots::SetPackageNotFound(false);
    Observer second;
    Start(p, second);
    ASSERT_TRUE(RunUntil([&] { return second.Ended(); }));
    EXPECT_EQ(second.events, std::vector<std::string>{"fail"});
    EXPECT_FALSE(TDownloadSlots::PackageNotFound());
}

// Terminating a running download keeps its partial file (resumed next time) and reports cancel; a
// terminated queued thread ends without taking a slot or reporting.
TEST_F(DownloadTest, CancelKeepsPartialFile) {
    TDownloadSlots::SetMaxDownloads(1);
    const TDownloadPackage slow = Stage(12, Mode::Trickle, 4 * 1024 * 1024), queued = Stage(13, Mode::Good);
    Observer os, oq;
    Start(slow, os);
    ASSERT_TRUE(RunUntil([&] { return os.lastPosition > 100000; }));
    Start(queued, oq);
    RunUntil([] { return false; }, 1);
    EXPECT_FALSE(oq.thread->AllowWork());
    oq.thread->Terminate();
    os.thread->Terminate();
    ASSERT_TRUE(RunUntil([&] { return os.Ended(); }));
    EXPECT_EQ(os.events, std::vector<std::string>{"cancel:Queued"});
    ASSERT_TRUE(TDownloadThread::WaitAll(10000));
    loop_.ProcessPending();
    EXPECT_TRUE(oq.events.empty()) << "the item itself goes back to ready";
    EXPECT_EQ(Server(13).gets, 0);
    const std::string partial = Bytes(FileOf(slow) + ".downloading");
    EXPECT_GT(partial.size(), 0u);
    EXPECT_EQ(partial, Server(12).body.substr(0, partial.size()));
    EXPECT_FALSE(platform::FileExists(FileOf(slow)));
    EXPECT_TRUE(testsupport::Logged("Cancelled: " + slow.PackageName));

    // The next download of the package resumes the kept bytes.
    {
        std::lock_guard lock(mutex_);
        staged_[12].mode = Mode::Good;
    }
    Observer again;
    Start(slow, again);
    ASSERT_TRUE(RunUntil([&] { return again.Ended(); }));
    EXPECT_EQ(again.events, std::vector<std::string>{"success"});
    EXPECT_EQ(Server(12).ranges.back(), "bytes=" + std::to_string(partial.size()) + "-");
    EXPECT_EQ(Bytes(FileOf(slow)), Server(12).body);
}

// The setting nDownloads replaces the default of three slots when it is there.
TEST_F(DownloadTest, SlotsComeFromTheSetting) {
    TDownloadSlots::LoadSettings();
    EXPECT_EQ(TDownloadSlots::MaxDownloads(), 3);
    ASSERT_TRUE(RegWriteInteger(platform::HKey::CurrentUser, kSettingsKey, kValueDownloads, 5));
    TDownloadSlots::LoadSettings();
    EXPECT_EQ(TDownloadSlots::MaxDownloads(), 5);
}

// Against vandrel-server with the demo catalog: packages by driver id come down whole, checked against
// the SHA-256 the driver query answers.
TEST_F(DownloadTest, DemoCatalogPackagesFromTheReferenceServer) {
    const std::string catalog = testsupport::DemoCatalog();
    ASSERT_FALSE(catalog.empty()) << "the demo catalog could not be built";
    testsupport::ServerProcess server;
    ASSERT_TRUE(server.Start(catalog));
    ::setenv("VANDREL_SERVER", server.Url().c_str(), 1);

    std::vector<TDownloadPackage> packages;
    std::vector<std::string> files, queries;
    for (const testsupport::CatalogPackage& c : testsupport::SmallestCatalogPackages(catalog, 5)) {
        TDownloadPackage p;
        p.DriverID = c.driverId;
        p.IsNewSystem = true;
        p.PackageHash = c.hash + ".7z";
        p.PackageName = p.PackageHash;
        p.ServerSize = c.size;
        files.push_back(c.file);
        queries.push_back(c.query);
        packages.push_back(p);
    }
    ASSERT_EQ(packages.size(), 5u);

    // The digests as the server's driver query gives them to the scan.
    for (size_t i = 0; i < packages.size(); ++i) {
        std::vector<std::string> answer;
        ASSERT_TRUE(XInternet::LoadInternetPage(server.Url() + queries[i], answer, {}, 15000)) << queries[i];
        for (const std::string& line : answer)
            if (line.rfind("sha256=", 0) == 0)
                packages[i].Sha256 = line.substr(7);
        EXPECT_EQ(packages[i].Sha256, Sha256(HostBytes(files[i]))) << queries[i];
    }
    Observer o[5];
    for (size_t i = 0; i < 5; ++i)
        Start(packages[i], o[i]);
    ASSERT_TRUE(RunUntil([&] {
        for (auto& x : o)
            if (!x.Ended())
                return false;
        return true;
    }));
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(o[i].events, std::vector<std::string>{"success"}) << packages[i].PackageHash;
        EXPECT_EQ(Bytes(FileOf(packages[i])), HostBytes(files[i]));
    }
    ::setenv("VANDREL_SERVER", server_.Url().c_str(), 1);
}

} // namespace
