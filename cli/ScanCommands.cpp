// vandrel-cli scan [--json] [--time-to-show S]: brings the driver database up to date when needed, scans
// the machine (inventory and matching) with a live progress line, and prints the packages to offer.
// vandrel-cli list [--history|--downloaded] [--json]: the same lists from the work folder's files,
// without scanning. Ctrl-C cancels a running scan through its callback; the files stay consistent.
#include "cli/Command.h"
#include "cli/DatabaseUpdate.h"
#include "cli/Interrupt.h"
#include "cli/PackageList.h"
#include "cliutil/Terminal.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "net/DriverQuery.h"
#include "net/Servers.h"
#include "platform/Files.h"
#include "scan/Core.h"
#include "scan/CoreDriverList.h"
#include "scan/Counters.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Common set-up of scan and list: parameters, folders, the log in the work folder, and the network
// transport settings.
void StartRun() {
    LoadParams();
    AssignFolders();
    StartLogger(Folders().Work);
    net::ApplyTransportSettings();
}

struct ScanOptions {
    int timeToShow = 0;
    bool json = false, wide = false;
};

// Runs the database update first, then the matching scan on an event loop, then prints the result
// list. An interrupt during the update ends with kCancelled before any scan.
int RunScan(const ScanOptions& o) {
    StartRun();
    if (!CheckServerConfigured(o.json))
        return cliutil::kUsage;
    // The progress line is off in JSON mode, so standard output carries only the JSON.
    cliutil::ProgressLine progress(!o.json);
    cli::InterruptGuard guard;
    std::atomic<bool>& interrupted = cli::InterruptFlag();

    TDatabaseUpdateRun update = RunDatabaseUpdate(progress, &interrupted);
    if (interrupted.load()) {
        int code = CliFail(o.json, cliutil::kCancelled, "cancelled");
        XLog::SaveAllLogs(true);
        return code;
    }
    // The update counts as failed when it reported a problem text, or when it started and its last
    // final report was missing or was not "finished".
    const bool updateFailed =
        !update.problem.empty() ||
        (update.started && (update.finals.empty() || update.finals.back() != "finished"));
    if (updateFailed)
        std::fprintf(stderr,
                     "vandrel-cli: warning: the driver database could not be updated from %s: %s; scanning "
                     "with what is there\n",
                     net::ServerUrl(net::TServerRole::srUpdate).c_str(),
                     update.problem.empty() ? "see the log" : update.problem.c_str());
    // Reset here so the warning after the scan covers only this scan's queries, not the update's.
    net::ResetDriverQueryStats();

    TEventLoop loop;
    TDriverResultStatus final = TDriverResultStatus::drStarted;
    int32_t found = 0, total = 0;
    // The callback turns the interrupt flag into cancel, keeps the latest counts, and quits the
    // loop on any of the three final statuses.
    matching::GetDriverResult(o.timeToShow, [&](TDriverResultStatus status, const std::string& name,
                                                int32_t current, int32_t foundDevices, int32_t totalDevices,
                                                bool& cancel) {
        if (interrupted.load())
            cancel = true;
        found = foundDevices;
        total = totalDevices;
        ShowMatchingProgress(progress, "scanning", status, name, current, foundDevices, totalDevices);
        if (status == TDriverResultStatus::drFinished || status == TDriverResultStatus::drCancelled ||
            status == TDriverResultStatus::drFailed) {
            final = status;
            loop.Quit();
        }
    });
    // Run is skipped when the final status already arrived during GetDriverResult, since its Quit
    // came before there was a loop to end.
    if (final == TDriverResultStatus::drStarted)
        loop.Run();
    // Waits at most 60 seconds for the scan threads before the list is read.
    matching::WaitForScanThreads(60000);
    progress.Finish();

    int code = 0;
    const std::string logPath = platform::PathForUser(XLog::GetLogName());
    if (final == TDriverResultStatus::drFinished) {
        if (!o.json)
            std::printf("Scan finished: %d outdated driver(s) found among %d devices.\n", found, total);
        // The result list is read from the work folder after the scan wrote it.
        matching::TDriversList& list = matching::GetDriverResultList(true, Folders().Work);
        // The same summary the main window writes, so both front ends agree.
        matching::WriteScanCounters(found, static_cast<int32_t>(list.Count()), total);
        PrintList(list, o.json, o.wide, {{"result", "finished"}, {"devices", total}, {"outdated", found}});
        // Done, but not to be taken for "nothing to update" when answers were missing.
        if (WarnAboutFailedDriverQueries(logPath))
            code = cliutil::kProblems;
        // The list is still printed on a failed update, but the exit code tells that it came from
        // the old database.
        if (updateFailed)
            code = cliutil::kProblems;
    } else if (final == TDriverResultStatus::drCancelled) {
        code = CliFail(o.json, cliutil::kCancelled, "scan cancelled");
    } else {
        code = CliFail(o.json, cliutil::kFailed, "the scan failed (log: " + logPath + ")");
    }
    XLog::SaveAllLogs(true);
    return code;
}

struct ListOptions {
    bool history = false, downloaded = false, json = false, wide = false;
};

int RunList(const ListOptions& o) {
    StartRun();
    // The summary's "list" names the source; --history and --downloaded exclude each other at
    // parse time.
    const char* which = o.history ? "history" : o.downloaded ? "downloaded" : "result";
    if (o.history) {
        PrintList(matching::GetDriverHistoryList(true, Folders().Work), o.json, o.wide, {{"list", which}});
    } else if (o.downloaded) {
        // The downloaded list is built fresh from the download files in the work folder and sorted
        // before printing.
        matching::TDriversList list;
        list.ScanPreFiles(Folders().Work, matching::TDriverListType::ltDownload);
        list.Sort();
        PrintList(list, o.json, o.wide, {{"list", which}});
    } else {
        PrintList(matching::GetDriverResultList(true, Folders().Work), o.json, o.wide, {{"list", which}});
    }
    XLog::SaveAllLogs(true);
    return cliutil::kOk;
}

CliCommand
    scanReg({"scan"}, "update the driver database when due, scan the machine and print the packages to offer",
            "vandrel-cli --machine demo-machine --server http://127.0.0.1:8080 scan", [](CLI::App& cmd) {
                auto o = std::make_shared<ScanOptions>();
                cliutil::AddJsonFlag(cmd, o->json);
                cmd.add_flag("--wide", o->wide, "every column, none shortened to the terminal's width");
                // Accepts whole seconds from 0 to 86400.
                cmd.add_option("--time-to-show", o->timeToShow, "seconds to keep the previous result")
                    ->type_name("SECONDS")
                    ->check(cliutil::WholeNumber(0, 86400));
                return [o] { return RunScan(*o); };
            });
CliCommand
    listReg({"list"}, "print the last scan result, the download history or the downloaded packages",
            "vandrel-cli list --history", [](CLI::App& cmd) {
                auto o = std::make_shared<ListOptions>();
                auto history = cmd.add_flag("--history", o->history, "the download history");
                cmd.add_flag("--downloaded", o->downloaded, "the downloaded packages")->excludes(history);
                cliutil::AddJsonFlag(cmd, o->json);
                cmd.add_flag("--wide", o->wide, "every column, none shortened to the terminal's width");
                return [o] { return RunList(*o); };
            });

} // namespace
