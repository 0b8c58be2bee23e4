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
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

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

// One line redrawn in place: a bar when the size is known, else the bytes so far.
void DrawProgress(TBaseUpdaterStatus status, int current, int total) {
    if (status == TBaseUpdaterStatus::buExtracting) {
        std::fprintf(stderr, "\r%-60s", "extracting and indexing...");
    } else if (total > 0) {
        constexpr int kWidth = 30;
        int filled = static_cast<int>(static_cast<int64_t>(current) * kWidth / total);
        std::string bar(static_cast<size_t>(std::clamp(filled, 0, kWidth)), '#');
        bar.resize(kWidth, '-');
        std::fprintf(stderr, "\rdownloading [%s] %3d%% %.1f/%.1f MiB", bar.c_str(),
                     static_cast<int>(static_cast<int64_t>(current) * 100 / total), current / 1048576.0,
                     total / 1048576.0);
    } else {
        std::fprintf(stderr, "\rdownloading %.1f MiB", current / 1048576.0);
    }
    std::fflush(stderr);
}

} // namespace

TDatabaseUpdateRun RunDatabaseUpdate(bool bar, const std::atomic<bool>* cancelRequested) {
    TDatabaseUpdateRun run;
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    std::vector<std::string> finals;
    auto callback = [&](TBaseUpdaterStatus status, int current, int total, bool& cancel) {
        if (cancelRequested != nullptr && cancelRequested->load())
            cancel = true;
        std::lock_guard<std::mutex> lock(mutex);
        if (status == TBaseUpdaterStatus::buDownloading || status == TBaseUpdaterStatus::buExtracting) {
            if (bar)
                DrawProgress(status, current, total);
            return;
        }
        finals.push_back(StatusName(status));
        // A cancel is followed by the final report; the end is the second one then.
        if (status != TBaseUpdaterStatus::buCanceled || finals.size() > 1)
            ended = true;
        done.notify_all();
    };
    bool exists = false;
    run.started = UpdateDriverBases(exists, callback);
    if (run.started) {
        WaitForUpdateThread(24u * 3600 * 1000);
        std::unique_lock<std::mutex> lock(mutex);
        done.wait_for(lock, std::chrono::seconds(5), [&] { return ended; });
        if (bar)
            std::fprintf(stderr, "\n");
    }
    run.finals = finals;
    run.problem = LastUpdateProblem();
    return run;
}

namespace {

int RunUpdateDb(const std::vector<std::string>& raw) {
    CliArgs a = ParseCliArgs(raw, {});
    if (!a.positional.empty()) {
        std::fprintf(stderr, "usage: vandrel-cli update-db [--json]\n");
        return 2;
    }
    LoadParams();
    AssignFolders();
    StartLogger(Folders().Work);
    net::ApplyTransportSettings();
    const bool bar = !a.json() && ::isatty(STDERR_FILENO) != 0;

    TDatabaseUpdateRun run = RunDatabaseUpdate(bar, nullptr);
    const bool started = run.started;
    const std::vector<std::string>& finals = run.finals;
    const std::string path = Folders().Work + std::string(kDriversDb);
    const base::TDateTime date = GetDatabaseDate(path);
    const int64_t rows = GetDatabaseRowCount(path);
    // A failed update that put the old database back reports "finished" to the GUI; here it is a failure.
    std::string result = !started ? "current" : finals.empty() ? "failed" : finals.back();
    if (!run.problem.empty())
        result = result == "canceled" ? "canceled" : "failed";
    const bool ok = rows >= 0 && (result == "current" || result == "finished");
    const int code = ok ? 0 : result == "canceled" ? 130 : 1;
    std::string message;
    if (!ok) {
        message = "the driver database could not be brought up to date: " +
                  (!run.problem.empty() ? run.problem : std::string("no database")) +
                  (rows >= 0 ? "; the previous database was kept" : "; there is no database") +
                  " (log: " + platform::PathForUser(XLog::GetLogName()) + ")";
    }

    if (a.json()) {
        nlohmann::json j;
        if (!ok) {
            j["error"] = {{"code", code}, {"message", message}};
        } else {
            j["server"] = net::ServerUrl(net::TServerRole::srUpdate);
            j["started"] = started;
            j["result"] = result;
            j["reports"] = finals;
            j["database"] = path;
            j["exists"] = rows >= 0;
            j["date"] = date > 0 ? FormatProgramDate(true, date) : "";
            j["rows"] = rows < 0 ? 0 : rows;
        }
        std::cout << j.dump(2) << "\n";
    } else {
        std::printf("server:   %s\n", net::ServerUrl(net::TServerRole::srUpdate).c_str());
        std::printf("update:   %s\n", !ok ? result.c_str() : started ? result.c_str() : "not needed");
        if (rows >= 0) {
            std::printf("database: %s\n", path.c_str());
            std::printf("date:     %s\n", date > 0 ? FormatProgramDate(true, date).c_str() : "unknown");
            std::printf("rows:     %lld\n", static_cast<long long>(rows));
        } else {
            std::printf("database: none\n");
        }
    }
    if (!ok)
        std::fprintf(stderr, "vandrel-cli: %s\n", message.c_str());
    XLog::SaveAllLogs(true);
    return code;
}

CliCommand reg({"update-db"}, "[--json]",
               "update the driver database from the configured server; prints its date and row count",
               RunUpdateDb);

} // namespace
