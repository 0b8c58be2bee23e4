// The database updater against an update server inside the test: the update information rules, the
// decision sequence of UpdateDriverBases and the worker's endings (success, MD5 mismatches, cancel,
// refused archives, an exception) with the previous database put back.

#include "base/Hash.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "core/Archive.h"
#include "core/CoreInit.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "net/CoreUpdater.h"
#include "net/Internet.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Process.h"
#include "platform/sim/Host.h"
#include "tests/net/TestHttpServer.h"
#include "tests/platform/conformance/Conformance.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nettest::TestHttpServer;

// A driver database file with the given rows and settings (Windows path).
void MakeDriverDb(const std::string& winPath, int rows, const std::string& date, const std::string& os) {
    std::string error;
    EXPECT_TRUE(testsupport::WriteDriverDatabase(platform::ToHostPath(winPath), rows, date, os, error))
        << error;
}

struct Report {
    TBaseUpdaterStatus status;
    int current, total;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        XInternet::ResetStateForTesting();
        ResetUpdaterForTesting();
        AssignFolders();
        StartLogger(Folders().Work);
        work_ = Folders().Work;
        osKey_ = GetOSKey(false);
        now_ = platform::Now();

        ASSERT_TRUE(platform::ForceDirectories("C:\\src"));
        // The archive the server offers: a fresh database two months newer than the old one.
        MakeDriverDb("C:\\src\\Drivers_new.db", 20000, FormatProgramDate(true, now_ - 1), osKey_);
        ASSERT_TRUE(ZipFile("C:\\src\\Drivers_new.db", "C:\\src\\Drivers.7z", false));
        ASSERT_TRUE(platform::ReadFileBytes("C:\\src\\Drivers.7z", archive_));
        md5_ = GetMd5OfFile("C:\\src\\Drivers.7z");
        serverDate_ = FormatProgramDate(true, now_ - 1);

        auto& s = server_.http();
        s.Get("/" + osKey_ + ".json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++infoRequests_;
            res.set_content(InfoText(), "application/json");
        });
        s.Get("/databases/Drivers.7z", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++archiveRequests_;
            query_ = req.params;
            if (archiveStatus_ != 200) {
                res.status = archiveStatus_;
                return;
            }
            if (!gated_) {
                res.set_content(archive_, "application/x-7z-compressed");
                return;
            }
            // The first half at once, the rest once the test opens the gate: an update caught mid-download.
            res.set_content_provider(
                archive_.size(), "application/x-7z-compressed",
                [this, body = archive_](size_t offset, size_t length, httplib::DataSink& sink) {
                    const size_t half = body.size() / 2;
                    if (offset >= half) {
                        std::unique_lock<std::mutex> lock(gateMutex_);
                        gateCv_.wait(lock, [this] { return gateOpen_; });
                    } else {
                        length = std::min(length, half - offset);
                        halfSent_ = true;
                    }
                    return sink.write(body.data() + offset, length);
                });
        });
        ASSERT_TRUE(server_.Start());
        ::setenv("VANDREL_SERVER", server_.Url().c_str(), 1);
    }
    void TearDown() override {
        OpenGate();
        EXPECT_TRUE(WaitForUpdateThread(30000));
        ::unsetenv("VANDREL_SERVER");
        server_.Stop();
        XLog::SaveAllLogs(true);
    }

    std::string InfoText() {
        if (!info_.empty())
            return info_;
        return "{\"ok\":1,\"date\":\"" + serverDate_ + "\",\"size\":" + std::to_string(archive_.size()) +
               ",\"file_hash\":\"" + md5_ +
               "\",\"url\":\"http:\\/\\/elsewhere.example\\/databases\\/Drivers.7z\"" +
               (sha256_.empty() ? std::string() : ",\"sha256\":\"" + sha256_ + "\"") + "}";
    }

    // Runs UpdateDriverBases; when it started the worker, waits for it and returns every report.
    bool Run(bool& exists, std::vector<Report>& reports, const TBaseUpdaterCallback& extra = {}) {
        auto callback = [&](TBaseUpdaterStatus st, int cur, int total, bool& cancel) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reports.push_back({st, cur, total});
            }
            if (extra)
                extra(st, cur, total, cancel);
        };
        bool started = UpdateDriverBases(exists, callback);
        EXPECT_TRUE(WaitForUpdateThread(60000));
        return started;
    }

    static std::vector<TBaseUpdaterStatus> Finals(const std::vector<Report>& reports) {
        std::vector<TBaseUpdaterStatus> out;
        for (const Report& r : reports)
            if (r.status == TBaseUpdaterStatus::buCanceled || r.status == TBaseUpdaterStatus::buFailed ||
                r.status == TBaseUpdaterStatus::buFinished)
                out.push_back(r.status);
        return out;
    }

    void InstallOldDatabase(double ageDays, int rows = 20000, const std::string& os = {}) {
        MakeDriverDb(Db(), rows, FormatProgramDate(true, now_ - ageDays), os.empty() ? osKey_ : os);
    }
    void SetLastUpdate(double daysAgo) {
        base::IniFile ini(work_ + "settings.ini");
        ini.WriteString("general", "LastUpdate", FormatProgramDate(true, now_ - daysAgo));
        ASSERT_TRUE(TryUpdateIniFile(ini));
    }
    std::string Db() const { return work_ + "Drivers_new.db"; }
    std::string Partial() const { return work_ + "Drivers.7z.downloading"; }
    void OpenGate() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        gateOpen_ = true;
        gateCv_.notify_all();
    }

    testsupport::TempMachine machine_;
    TestHttpServer server_;
    std::mutex mutex_;
    std::string work_, osKey_, archive_, md5_, sha256_, serverDate_, info_;
    double now_ = 0;
    int infoRequests_ = 0, archiveRequests_ = 0, archiveStatus_ = 200;
    httplib::Params query_;
    bool gated_ = false;
    std::atomic<bool> halfSent_{false};
    std::mutex gateMutex_;
    std::condition_variable gateCv_;
    bool gateOpen_ = false;
};

TEST(UpdateInfo, TextRules) {
    TUpdateInfo info;
    ASSERT_TRUE(ParseUpdateInfo("{\"ok\":1,\"date\":\"2024-05-06\",\"size\": 1234 ,\"file_hash\":\"abc\","
                                "\"url\":\"http:\\/\\/h.example\\/db\\/10_64\\/Drivers.7z\"}",
                                info));
    EXPECT_EQ(info.Date, "2024-05-06");
    EXPECT_TRUE(info.HasSize);
    EXPECT_EQ(info.Size, 1234);
    EXPECT_EQ(info.FileHash, "abc");
    EXPECT_EQ(info.Url, "http://h.example/db/10_64/Drivers.7z");
    EXPECT_EQ(info.Path, "/db/10_64/Drivers.7z");
    EXPECT_EQ(info.Sha256, "");

    // The SHA-256 of newer servers follows "url"; a malformed one counts as none.
    const std::string sha(64, 'a');
    ASSERT_TRUE(
        ParseUpdateInfo("{\"ok\":1,\"date\":\"2024-05-06\",\"size\":1,\"file_hash\":\"abc\",\"url\":\"x\","
                        "\"sha256\":\"" +
                            sha + "\"}",
                        info));
    EXPECT_EQ(info.Sha256, sha);
    EXPECT_EQ(info.FileHash, "abc");
    ASSERT_TRUE(ParseUpdateInfo(
        "{\"ok\":1,\"date\":\"2024-05-06\",\"url\":\"x\",\"sha256\":\"" + sha.substr(1) + "g\"}", info));
    EXPECT_EQ(info.Sha256, "");

    ASSERT_TRUE(ParseUpdateInfo("{\"ok\":1,\"date\":\"2024-05-06\",\"size\":\"x\"}", info));
    EXPECT_TRUE(info.HasSize);
    EXPECT_EQ(info.Size, 0);
    ASSERT_TRUE(ParseUpdateInfo("{\"ok\":1,\"date\":\"2024-05-06\"}", info));
    EXPECT_FALSE(info.HasSize);
    EXPECT_EQ(info.FileHash, "");

    for (const char* bad : {"{\"ok\": 1,\"date\":\"2024-05-06\"}", "{\"ok\":1, \"date\":\"2024-05-06\"}",
                            "{\"ok\":0,\"date\":\"2024-05-06\"}", "{\"date\":\"2024-05-06\",\"ok\":1}", ""})
        EXPECT_FALSE(ParseUpdateInfo(bad, info)) << bad;
}

TEST_F(UpdaterTest, MissingDatabaseIsFetchedEvenAfterARecentCheck) {
    SetLastUpdate(1);
    bool exists = true;
    std::vector<Report> reports;
    ASSERT_TRUE(Run(exists, reports));
    EXPECT_FALSE(exists);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().status, TBaseUpdaterStatus::buDownloading);
    EXPECT_EQ(Finals(reports), std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFinished});
    bool sawBytes = false, sawExtracting = false;
    for (const Report& r : reports) {
        sawBytes |= r.status == TBaseUpdaterStatus::buDownloading &&
                    r.current == static_cast<int>(archive_.size()) &&
                    r.total == static_cast<int>(archive_.size());
        sawExtracting |= r.status == TBaseUpdaterStatus::buExtracting;
    }
    EXPECT_TRUE(sawBytes);
    EXPECT_TRUE(sawExtracting);

    EXPECT_TRUE(platform::FileExists(Db()));
    EXPECT_EQ(GetDatabaseDate(Db()), ParseProgramDate(serverDate_, true));
    EXPECT_EQ(RegReadDateTime(kSettingsRoot, kSettingsKey, kValueDatabaseDate), GetDatabaseDate(Db()));
    EXPECT_FALSE(platform::FileExists(work_ + "Drivers.7z"));
    EXPECT_FALSE(platform::FileExists(Db() + ".prev"));
    EXPECT_TRUE(QuickCheckDatabaseNew());
    EXPECT_FALSE(IsUpdating());
    EXPECT_EQ(query_.find("partner")->second, std::string(kAdsName));
    EXPECT_EQ(query_.find("version")->second, std::string(kProgramVersion));
    EXPECT_TRUE(query_.count("nocache"));

    // Once an update ran, a present database is not examined again in this run.
    reports.clear();
    EXPECT_FALSE(Run(exists, reports));
    EXPECT_TRUE(exists);
    EXPECT_TRUE(reports.empty());
}

// Which present databases cause a server request and an update.
TEST_F(UpdaterTest, DecisionSequenceForAPresentDatabase) {
    struct Case {
        const char* name;
        double ageDays;
        double lastCheckDaysAgo; // < 0: never checked
        double serverAgeDays;
        int rows;
        bool otherOs;
        int infoRequests;
        bool started;
    } cases[] = {
        {"young database: no request", 5, -1, 0, 20000, false, 0, false},
        {"checked 8 days ago: no request", 40, 8, 0, 20000, false, 0, false},
        {"server 1 day newer", 40, 9.5, 39, 20000, false, 1, false},
        {"server 2 days newer", 40, -1, 38, 20000, false, 1, true},
        {"19999 rows: the worker asks", 5, -1, 0, 19999, false, 1, true},
        {"other bitness: the worker asks", 5, -1, 0, 20000, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetUpdaterForTesting();
        platform::DeleteFile(work_ + "settings.ini");
        if (c.lastCheckDaysAgo >= 0)
            SetLastUpdate(c.lastCheckDaysAgo);
        std::string os = osKey_;
        if (c.otherOs)
            os = osKey_.substr(0, osKey_.size() - 2) + (osKey_.ends_with("64") ? "32" : "64");
        InstallOldDatabase(c.ageDays, c.rows, os);
        serverDate_ = FormatProgramDate(true, now_ - c.serverAgeDays);
        infoRequests_ = 0;
        bool exists = false;
        std::vector<Report> reports;
        EXPECT_EQ(Run(exists, reports), c.started);
        EXPECT_EQ(infoRequests_, c.infoRequests); // the worker reuses the information it was given
        if (c.started) {
            EXPECT_EQ(Finals(reports), std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFinished});
        } else {
            EXPECT_TRUE(exists);
            EXPECT_TRUE(reports.empty());
            EXPECT_TRUE(platform::FileExists(Db()));
        }
        if (c.infoRequests > 0) {
            std::unique_ptr<base::IniFile> ini;
            ASSERT_TRUE(TryOpenIniFile(ini, work_ + "settings.ini"));
            EXPECT_EQ(ini->ReadString("general", "LastUpdate", ""), FormatProgramDate(true, now_));
        }
    }
}

// LastUpdate counts only an update that finished or a server that had nothing newer: a failed download
// leaves it alone, so the next run asks again instead of waiting nine days.
TEST_F(UpdaterTest, AFailedUpdateIsNotCountedAsACheck) {
    InstallOldDatabase(40);
    SetLastUpdate(30);
    archiveStatus_ = 404;
    bool exists = false;
    std::vector<Report> reports;
    ASSERT_TRUE(Run(exists, reports));
    EXPECT_EQ(Finals(reports), std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFinished});
    EXPECT_NE(LastUpdateProblem().find("HTTP 404"), std::string::npos) << LastUpdateProblem();
    std::unique_ptr<base::IniFile> ini;
    ASSERT_TRUE(TryOpenIniFile(ini, work_ + "settings.ini"));
    EXPECT_EQ(ini->ReadString("general", "LastUpdate", ""), FormatProgramDate(true, now_ - 30));

    ResetUpdaterForTesting();
    infoRequests_ = 0;
    reports.clear();
    EXPECT_TRUE(Run(exists, reports));
    EXPECT_EQ(infoRequests_, 1);
}

TEST_F(UpdaterTest, CancelBeforeTheStartLeavesEverything) {
    InstallOldDatabase(5, 19999);
    bool exists = false;
    std::vector<Report> reports;
    EXPECT_FALSE(Run(exists, reports, [](TBaseUpdaterStatus, int, int, bool& cancel) { cancel = true; }));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, TBaseUpdaterStatus::buDownloading);
    EXPECT_EQ(reports[1].status, TBaseUpdaterStatus::buCanceled);
    EXPECT_FALSE(IsUpdating());
    EXPECT_EQ(archiveRequests_, 0);
}

// A wrong digest: three downloads, then the previous database comes back and the caller hears buFinished;
// without a previous database the end is buFailed.
TEST_F(UpdaterTest, DigestMismatchThreeTimesRestoresThePreviousDatabase) {
    md5_ = std::string(32, '0');
    InstallOldDatabase(40);
    std::string before;
    ASSERT_TRUE(platform::ReadFileBytes(Db(), before));
    bool exists = false;
    std::vector<Report> reports;
    ASSERT_TRUE(Run(exists, reports));
    EXPECT_EQ(archiveRequests_, 3);
    EXPECT_EQ(Finals(reports), std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFinished});
    std::string after;
    ASSERT_TRUE(platform::ReadFileBytes(Db(), after));
    EXPECT_TRUE(after == before);
    EXPECT_FALSE(platform::FileExists(Db() + ".prev"));
    EXPECT_FALSE(platform::FileExists(work_ + "Drivers.7z"));

    ResetUpdaterForTesting();
    platform::DeleteFile(Db());
    reports.clear();
    ASSERT_TRUE(Run(exists, reports));
    EXPECT_EQ(Finals(reports), std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFailed});
    EXPECT_FALSE(platform::FileExists(Db()));
}

// The server's SHA-256 is checked in place of the MD5: a wrong one refuses an archive whose MD5 is right,
// a right one passes.
TEST_F(UpdaterTest, Sha256IsCheckedWhenTheServerSendsIt) {
    sha256_ = std::string(64, '0');
    InstallOldDatabase(40);
    bool exists = false;
    std::vector<Report> reports;
    ASSERT_TRUE(Run(exists, reports));
    EXPECT_EQ(archiveRequests_, 3);
    EXPECT_NE(LastUpdateProblem(), "");
    EXPECT_GT(GetDatabaseDate(Db()), 0);
    EXPECT_LT(GetDatabaseDate(Db()), ParseProgramDate(serverDate_, true)) << "the previous database stays";

    ResetUpdaterForTesting();
    base::Hasher h(base::HashKind::Sha256);
    h.Update(archive_);
    sha256_ = base::AsciiUpper(h.FinalHex(false));
    md5_ = std::string(32, '0'); // ignored beside the SHA-256
    archiveRequests_ = 0;
    reports.clear();
    InstallOldDatabase(40);
    ASSERT_TRUE(Run(exists, reports));
    EXPECT_EQ(archiveRequests_, 1);
    EXPECT_EQ(LastUpdateProblem(), "");
    EXPECT_EQ(GetDatabaseDate(Db()), ParseProgramDate(serverDate_, true));
}

TEST_F(UpdaterTest, CancelDuringTheDownloadKeepsThePartialAndRestores) {
    // An archive of several receive buffers, so the cancel comes before its end.
    archive_ = nettest::PatternBytes(2 * 1024 * 1024);
    md5_ = GetMd5OfText(archive_);
    InstallOldDatabase(40, 19999);
    bool exists = false;
    std::vector<Report> reports;
    ASSERT_TRUE(Run(exists, reports, [](TBaseUpdaterStatus st, int cur, int, bool& cancel) {
        cancel = st == TBaseUpdaterStatus::buDownloading && cur > 0;
    }));
    EXPECT_EQ(Finals(reports), (std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buCanceled,
                                                                TBaseUpdaterStatus::buFinished}));
    EXPECT_EQ(archiveRequests_, 1);
    EXPECT_TRUE(platform::FileExists(Db()));
    EXPECT_FALSE(platform::FileExists(Db() + ".prev"));
    int64_t partial = platform::GetFileSize(work_ + "Drivers.7z.downloading");
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, static_cast<int64_t>(archive_.size()));
}

TEST_F(UpdaterTest, ArchivesThatCannotBeTrustedAreRefused) {
    // No digest.
    info_ = "{\"ok\":1,\"date\":\"" + serverDate_ + "\",\"size\":" + std::to_string(archive_.size()) +
            ",\"url\":\"http:\\/\\/x\\/databases\\/Drivers.7z\"}";
    bool exists = false;
    std::vector<Report> reports;
    ASSERT_TRUE(Run(exists, reports));
    EXPECT_EQ(Finals(reports), std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFailed});
    EXPECT_EQ(archiveRequests_, 0);

    // An entry besides the database: nothing of the archive is written.
    info_.clear();
    ASSERT_TRUE(platform::WriteFileBytes("C:\\src\\evil.txt", "x"));
    ASSERT_TRUE(ZipFile(std::vector<std::string>{"C:\\src\\Drivers_new.db", "C:\\src\\evil.txt"},
                        "C:\\src\\two.7z", false));
    ASSERT_TRUE(platform::ReadFileBytes("C:\\src\\two.7z", archive_));
    md5_ = GetMd5OfFile("C:\\src\\two.7z");
    ResetUpdaterForTesting();
    reports.clear();
    ASSERT_TRUE(Run(exists, reports));
    EXPECT_EQ(Finals(reports), std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFailed});
    EXPECT_FALSE(platform::FileExists(work_ + "evil.txt"));
    EXPECT_FALSE(platform::FileExists(Db()));

    // Blank after "ok": the information is invalid.
    info_ = "{\"ok\": 1,\"date\":\"" + serverDate_ + "\",\"file_hash\":\"" + md5_ + "\"}";
    ResetUpdaterForTesting();
    reports.clear();
    ASSERT_TRUE(Run(exists, reports));
    EXPECT_EQ(Finals(reports), std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFailed});
}

// A callback that throws in the middle of the update: the previous database comes back and buFailed ends it.
TEST_F(UpdaterTest, ExceptionInTheWorkerRestoresAndReportsFailure) {
    InstallOldDatabase(40);
    std::string before;
    ASSERT_TRUE(platform::ReadFileBytes(Db(), before));
    bool exists = false;
    std::vector<Report> reports;
    ASSERT_TRUE(Run(exists, reports, [](TBaseUpdaterStatus st, int, int, bool&) {
        if (st == TBaseUpdaterStatus::buExtracting)
            throw std::runtime_error("boom");
    }));
    EXPECT_EQ(Finals(reports), std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFailed});
    std::string after;
    ASSERT_TRUE(platform::ReadFileBytes(Db(), after));
    EXPECT_TRUE(after == before);
    EXPECT_FALSE(IsUpdating());
}

TEST_F(UpdaterTest, GetDatabaseDateOfBrokenFiles) {
    EXPECT_EQ(GetDatabaseDate(work_ + "none.db"), 0);
    ASSERT_TRUE(platform::WriteFileBytes(work_ + "junk.db", "not a database at all, not even close"));
    EXPECT_EQ(GetDatabaseDate(work_ + "junk.db"), 0);
    MakeDriverDb(work_ + "nodate.db", 1, "2020-01-01", osKey_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(platform::ToHostPath(work_ + "nodate.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "DELETE FROM settings WHERE name='date'", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(GetDatabaseDate(work_ + "nodate.db"), 0);
    MakeDriverDb(work_ + "ok.db", 1, "2020-01-02", osKey_);
    EXPECT_EQ(GetDatabaseDate(work_ + "ok.db"), ParseProgramDate("2020-01-02", true));
}

// ---------------------------------------------------------------------------------------------------
// One update at a time on the machine: a second process (net_test_helper) updates or holds the lock.

class Helper : public conformance::Probe {
public:
    explicit Helper(const std::vector<std::string>& args) : conformance::Probe(args, "net_test_helper.exe") {}
};

// This process's update while another one runs: its reports, and how many came while it waited. The
// worker may outlive a failed test case, so what it reports to lives as long as it does.
class WaitingUpdate {
public:
    explicit WaitingUpdate(int cancelAfterWaits = 0) : state_(std::make_shared<State>()) {
        state_->cancelAfter = cancelAfterWaits;
    }
    bool Start(bool& exists) {
        return UpdateDriverBases(
            exists, [state = state_](TBaseUpdaterStatus st, int cur, int total, bool& cancel) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->reports.push_back({st, cur, total});
                if (st == TBaseUpdaterStatus::buDownloading && IsWaitingForOtherUpdate()) {
                    EXPECT_EQ(cur, 0);
                    EXPECT_EQ(total, 0);
                    ++state->waits;
                    cancel = state->cancelAfter > 0 && state->waits.load() >= state->cancelAfter;
                }
            });
    }
    // Rounds of the wait in which it could have touched the other's files.
    bool SawWaits(int count) {
        return testsupport::WaitFor([&] { return state_->waits.load() >= count; }, 30000);
    }
    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->reports;
    }

private:
    struct State {
        int cancelAfter = 0;
        std::mutex mutex;
        std::vector<Report> reports;
        std::atomic<int> waits{0};
    };
    std::shared_ptr<State> state_;
};

// The first process is caught mid-download; the second asks for an update meanwhile. It leaves the
// first's set-aside database and partial archive alone, downloads nothing, and ends with the database
// the first left.
TEST_F(UpdaterTest, AnUpdateOfAnotherProcessIsWaitedForAndItsDatabaseUsed) {
    InstallOldDatabase(40);
    std::string before;
    ASSERT_TRUE(platform::ReadFileBytes(Db(), before));
    gated_ = true;
    Helper first({"update"});
    ASSERT_EQ(first.Line(30000), "started=1");
    ASSERT_TRUE(testsupport::WaitFor([&] { return halfSent_.load(); }, 30000));
    ASSERT_FALSE(platform::FileExists(Db()));

    WaitingUpdate second;
    bool exists = true;
    ASSERT_TRUE(second.Start(exists));
    EXPECT_FALSE(exists);
    EXPECT_TRUE(second.SawWaits(3));
    EXPECT_FALSE(platform::FileExists(Db()));
    std::string prev;
    ASSERT_TRUE(platform::ReadFileBytes(Db() + ".prev", prev));
    EXPECT_TRUE(prev == before) << "the first process's previous database was touched";
    EXPECT_EQ(archiveRequests_, 1);
    EXPECT_TRUE(IsUpdating());

    OpenGate();
    EXPECT_EQ(first.Line(30000), "finished");
    EXPECT_EQ(first.Line(30000), "end");
    ASSERT_TRUE(WaitForUpdateThread(30000));
    EXPECT_EQ(Finals(second.Reports()), std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFinished});
    EXPECT_TRUE(LastUpdateDoneElsewhere());
    EXPECT_EQ(LastUpdateProblem(), "");
    EXPECT_EQ(archiveRequests_, 1);
    EXPECT_EQ(infoRequests_, 1) << "the fresh database needs no check";
    EXPECT_EQ(GetDatabaseDate(Db()), ParseProgramDate(serverDate_, true));
    EXPECT_FALSE(platform::FileExists(Db() + ".prev"));
    EXPECT_FALSE(platform::NamedMutex::Exists(std::string(kMutexDbUpdate)));
}

// A process that died holding the lock does not block the next update: that one recovers what the dead
// one left (the set-aside database, a half-extracted folder) and updates.
TEST_F(UpdaterTest, AKilledHoldersLeftoversAreRecoveredByTheNextUpdate) {
    InstallOldDatabase(40);
    ASSERT_TRUE(platform::MoveFile(Db(), Db() + ".prev"));
    ASSERT_TRUE(platform::ForceDirectories(work_ + "Drivers.extracting"));
    ASSERT_TRUE(platform::WriteFileBytes(work_ + "Drivers.extracting\\Drivers_ex.db", "half"));
    ASSERT_TRUE(platform::WriteFileBytes(Partial(), ""));
    Helper holder({"hold-update-lock"});
    ASSERT_EQ(holder.Line(), "held");

    WaitingUpdate second;
    bool exists = true;
    ASSERT_TRUE(second.Start(exists));
    ASSERT_TRUE(second.SawWaits(2));
    EXPECT_TRUE(platform::FileExists(Db() + ".prev"));
    EXPECT_TRUE(platform::FileExists(work_ + "Drivers.extracting\\Drivers_ex.db"));
    EXPECT_TRUE(platform::FileExists(Partial()));
    EXPECT_EQ(infoRequests_, 0);

    holder.Kill();
    ASSERT_TRUE(WaitForUpdateThread(60000));
    EXPECT_EQ(Finals(second.Reports()), std::vector<TBaseUpdaterStatus>{TBaseUpdaterStatus::buFinished});
    EXPECT_FALSE(LastUpdateDoneElsewhere());
    EXPECT_EQ(archiveRequests_, 1);
    EXPECT_EQ(GetDatabaseDate(Db()), ParseProgramDate(serverDate_, true));
    EXPECT_FALSE(platform::FileExists(Db() + ".prev"));
    EXPECT_FALSE(platform::DirectoryExists(work_ + "Drivers.extracting"));
}

// A holder that never finishes: the wait ends, by a cancel or after the limit on the fake clock, and the
// holder's files stay as they are.
TEST_F(UpdaterTest, TheWaitForAHungUpdateEnds) {
    struct Case {
        const char* name;
        bool databaseThere; // the holder has not set it aside (yet)
        int cancelAfterWaits;
        std::vector<TBaseUpdaterStatus> finals;
        const char* problem;
    } cases[] = {
        {"set aside, given up", false, 0, {TBaseUpdaterStatus::buFailed}, "no progress"},
        {"there, given up", true, 0, {TBaseUpdaterStatus::buFinished}, "no progress"},
        {"set aside, cancelled",
         false,
         3,
         {TBaseUpdaterStatus::buCanceled, TBaseUpdaterStatus::buFailed},
         "cancelled"},
    };
    Helper holder({"hold-update-lock"});
    ASSERT_EQ(holder.Line(), "held");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetUpdaterForTesting();
        platform::DeleteFile(Db());
        InstallOldDatabase(40);
        if (!c.databaseThere) {
            ASSERT_TRUE(platform::MoveFile(Db(), Db() + ".prev"));
        }
        platform::ScopedFakeClock clock(platform::NowUtc());
        WaitingUpdate second(c.cancelAfterWaits);
        bool exists = false;
        ASSERT_TRUE(second.Start(exists));
        ASSERT_TRUE(WaitForUpdateThread(60000));
        EXPECT_EQ(Finals(second.Reports()), c.finals);
        EXPECT_NE(LastUpdateProblem().find(c.problem), std::string::npos) << LastUpdateProblem();
        EXPECT_EQ(platform::FileExists(Db()), c.databaseThere);
        EXPECT_EQ(platform::FileExists(Db() + ".prev"), !c.databaseThere);
        EXPECT_FALSE(IsUpdating());
        EXPECT_EQ(infoRequests_ + archiveRequests_, 0);
        platform::DeleteFile(Db() + ".prev");
    }
    EXPECT_TRUE(platform::NamedMutex::Exists(std::string(kMutexDbUpdate))) << "only the holder's handle";
}

} // namespace
