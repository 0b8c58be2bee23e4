// vandrel-cli update-db [--json]: brings the driver database of the work folder up to date from the
// configured update server (VANDREL_SERVER or the Servers settings) and prints its date and row count.
#include "cli/Command.h"
#include "cli/DatabaseUpdate.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "net/CoreUpdater.h"
#include "net/Servers.h"
#include "platform/Files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Only the final statuses are recorded by name; a value outside the switch gives an empty string.
const char* StatusName(TBaseUpdaterStatus s) {
    switch (s) {
    case TBaseUpdaterStatus::buDownloading:
        return "downloading";
    case TBaseUpdaterStatus::buExtracting:
        return "extracting";
    case TBaseUpdaterStatus::buCanceled:
        return "canceled";
    case TBaseUpdaterStatus::buFailed:
        return "failed";
    case TBaseUpdaterStatus::buFinished:
        return "finished";
    }
    return "";
}

// Bytes to MiB with one decimal: 5767168 bytes give "5.5".
std::string Mib(int64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

// The first matching case wins: extracting, then waiting for another program's update, then
// download with known total (percent in 64 bits), then bytes only, then the connecting text with
// the server's URL.
void DrawProgress(cliutil::ProgressLine& progress, TBaseUpdaterStatus status, int current, int total,
                  const std::string& connecting) {
    if (status == TBaseUpdaterStatus::buExtracting)
        progress.Update("extracting and indexing", -1, "", "");
    else if (IsWaitingForOtherUpdate())
        progress.Update("waiting for another program's update", -1, "", "");
    else if (total > 0)
        progress.Update("downloading", static_cast<int>(static_cast<int64_t>(current) * 100 / total),
                        Mib(current) + "/" + Mib(total) + " MiB", "");
    else if (current > 0)
        progress.Update("downloading", -1, Mib(current) + " MiB", "");
    else
        progress.Update(connecting, -1, "", net::ServerUrl(net::TServerRole::srUpdate));
}

} // namespace

// Runs an update and waits for its end. The callback and the retry observer may be called from the
// update's thread while this frame waits, so all shared locals are guarded by mutex. ended, set
// under the lock, is what the final wait checks.
TDatabaseUpdateRun RunDatabaseUpdate(cliutil::ProgressLine& progress,
                                     const std::atomic<bool>* cancelRequested) {
    TDatabaseUpdateRun run;
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    std::vector<std::string> finals;
    std::string connecting = "connecting";
    if (progress.Active()) {
        progress.Update("checking for a newer database", -1, "", net::ServerUrl(net::TServerRole::srUpdate));
        // The observer is installed only with an active progress line; its text is kept in
        // connecting so later download reports without bytes show the attempt number.
        SetUpdateRetryObserver([&](int attempt, int attempts) {
            std::lock_guard<std::mutex> lock(mutex);
            connecting =
                "connecting (attempt " + std::to_string(attempt) + "/" + std::to_string(attempts) + ")";
            progress.Update(connecting, -1, "", net::ServerUrl(net::TServerRole::srUpdate));
        });
    }
    auto callback = [&](TBaseUpdaterStatus status, int current, int total, bool& cancel) {
        // cancel is set before the lock is taken, so a cancel request is passed on even on a
        // drawing report.
        if (cancelRequested != nullptr && cancelRequested->load())
            cancel = true;
        std::lock_guard<std::mutex> lock(mutex);
        if (status == TBaseUpdaterStatus::buDownloading || status == TBaseUpdaterStatus::buExtracting) {
            DrawProgress(progress, status, current, total, connecting);
            return;
        }
        // Every final report is kept in order; callers read the last one as the outcome.
        finals.push_back(StatusName(status));
        // A cancel is followed by the final report; the end is the second one then.
        if (status != TBaseUpdaterStatus::buCanceled || finals.size() > 1)
            ended = true;
        done.notify_all();
    };
    bool exists = false;
    // When no update starts, nothing is waited for and finals stays empty.
    run.started = UpdateDriverBases(exists, callback);
    if (run.started) {
        // Waits up to a day for the update thread, then up to 5 seconds more for the final report
        // to set ended.
        WaitForUpdateThread(24u * 3600 * 1000);
        std::unique_lock<std::mutex> lock(mutex);
        done.wait_for(lock, std::chrono::seconds(5), [&] { return ended; });
    }
    // Cleared because the observer refers to this frame's locals, which end on return.
    SetUpdateRetryObserver(nullptr);
    progress.Finish();
    run.finals = finals;
    run.problem = LastUpdateProblem();
    run.doneElsewhere = LastUpdateDoneElsewhere();
    return run;
}

bool CheckServerConfigured(bool json) {
    if (net::ServerConfigured(net::TServerRole::srUpdate))
        return true;
    CliFail(json, cliutil::kUsage,
            "no update server configured: pass --server URL or set VANDREL_SERVER (or UpdateServer under "
            "HKLM\\SOFTWARE\\Vandrel\\Servers on the machine)");
    return false;
}

namespace {

// Validates the server set-up, runs the update, reads the database's date and row count, and
// classifies the outcome. The date and count are shown on failure too.
int RunUpdateDb(bool json) {
    LoadParams();
    AssignFolders();
    StartLogger(Folders().Work);
    net::ApplyTransportSettings();
    if (!CheckServerConfigured(json))
        return cliutil::kUsage;
    cliutil::ProgressLine progress(!json);

    TDatabaseUpdateRun run = RunDatabaseUpdate(progress, nullptr);
    // It waited for another program's update and then found nothing to fetch: no update ran here.
    const bool started = run.started && !run.doneElsewhere;
    const std::vector<std::string>& finals = run.finals;
    const std::string path = Folders().Work + std::string(kDriversDb);
    const base::TDateTime date = GetDatabaseDate(path);
    const int64_t rows = GetDatabaseRowCount(path);
    // A failed update that put the old database back reports "finished" to the GUI; here it is a failure.
    std::string result = !started ? "current" : finals.empty() ? "failed" : finals.back();
    // A reported problem overrides the final word: canceled stays canceled, anything else becomes
    // failed.
    if (!run.problem.empty())
        result = result == "canceled" ? "canceled" : "failed";
    // Success needs a readable database (negative rows mean none, as the message wording shows)
    // and a result of current or finished.
    const bool ok = rows >= 0 && (result == "current" || result == "finished");
    // Failures map to kCancelled for a cancel and kFailed otherwise.
    const int code = ok ? cliutil::kOk : result == "canceled" ? cliutil::kCancelled : cliutil::kFailed;
    std::string message;
    if (!ok) {
        message = "the driver database could not be brought up to date: " +
                  (!run.problem.empty() ? run.problem : std::string("no database")) +
                  (rows >= 0 ? "; the previous database was kept" : "; there is no database") +
                  " (log: " + platform::PathForUser(XLog::GetLogName()) + ")";
    }

    if (!ok) {
        // What is there now still matters: the previous database, kept.
        if (!json) {
            std::printf("server:   %s\n", net::ServerUrl(net::TServerRole::srUpdate).c_str());
            std::printf("update:   %s\n", result.c_str());
            if (rows >= 0) {
                std::printf("database: %s\n", path.c_str());
                std::printf("date:     %s\n", date > 0 ? FormatProgramDate(true, date).c_str() : "unknown");
                std::printf("rows:     %lld\n", static_cast<long long>(rows));
            } else {
                std::printf("database: none\n");
            }
        }
        int rc = CliFail(json, code, message);
        XLog::SaveAllLogs(true);
        return rc;
    }
    if (json) {
        nlohmann::ordered_json j;
        j["server"] = net::ServerUrl(net::TServerRole::srUpdate);
        j["updated"] = started;
        j["result"] = result;
        j["database"] = {
            {"path", path}, {"date", date > 0 ? FormatProgramDate(true, date) : ""}, {"rows", rows}};
        cliutil::PrintJson(j.dump(2));
    } else {
        std::printf("server:   %s\n", net::ServerUrl(net::TServerRole::srUpdate).c_str());
        // When no update ran here, the line says why nothing was fetched instead of the result
        // word.
        std::printf("update:   %s\n", started             ? result.c_str()
                                      : run.doneElsewhere ? "not needed (waited for another program's update)"
                                                          : "not needed");
        std::printf("database: %s\n", path.c_str());
        std::printf("date:     %s\n", date > 0 ? FormatProgramDate(true, date).c_str() : "unknown");
        std::printf("rows:     %lld\n", static_cast<long long>(rows));
    }
    XLog::SaveAllLogs(true);
    return cliutil::kOk;
}

// The flag lives in a shared_ptr so the runner returned to the parser still reads the parsed
// value.
CliCommand reg({"update-db"},
               "update the driver database from the configured server; prints its date and row count",
               "vandrel-cli --server http://127.0.0.1:8080 update-db", [](CLI::App& cmd) {
                   auto json = std::make_shared<bool>(false);
                   cliutil::AddJsonFlag(cmd, *json);
                   return [json] { return RunUpdateDb(*json); };
               });

} // namespace
