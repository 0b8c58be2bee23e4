// vandrel-cli download [PACKAGE...|--all] [--json]: downloads the packages of the last scan into the
// download folder, at most nDownloads at once (one progress line each on a terminal, the rest queued),
// resuming partial files, and prints where each file is. Ctrl-C cancels and keeps the partial files.
#include "cli/Command.h"
#include "cli/DatabaseUpdate.h"
#include "cli/Interrupt.h"
#include "cli/PackageDownloads.h"
#include "cliutil/Terminal.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "net/Download.h"
#include "net/Servers.h"
#include "platform/Files.h"
#include "scan/CoreDriverList.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct DownloadOptions {
    std::vector<std::string> packages;
    bool all = false, json = false;
};

int RunDownload(const DownloadOptions& o) {
    LoadParams();
    AssignFolders();
    StartLogger(Folders().Work);
    net::ApplyTransportSettings();
    if (!CheckServerConfigured(o.json))
        return cliutil::kUsage;
    net::TDownloadSlots::LoadSettings();

    matching::TDriversList& list = matching::GetDriverResultList(true, Folders().Work);
    std::string unknown;
    std::vector<matching::TDriverPackageEntry*> chosen =
        cli::ChoosePackages(cli::PackagesOf({&list}), o.packages, unknown);
    if (!unknown.empty())
        return CliFail(o.json, cliutil::kUsage,
                       "no package '" + unknown + "' in the last scan result (see `vandrel-cli list`)");
    if (chosen.empty()) {
        int rc = CliFail(o.json, cliutil::kFailed, "nothing to download: the last scan offered no packages");
        XLog::SaveAllLogs(true);
        return rc;
    }

    cli::InterruptGuard guard;
    const cli::TDownloadBatch batch = cli::DownloadPackages(chosen, !o.json, cli::InterruptFlag());
    const bool cancelled = batch.cancelled;
    const int downloaded = batch.downloaded, failures = batch.failed;

    nlohmann::ordered_json packages = nlohmann::ordered_json::array();
    std::vector<std::vector<std::string>> rows;
    for (const cli::TPackageDownload& d : batch.items) {
        matching::TDriverPackageEntry& p = *d.package;
        const bool ok = d.Ok();
        nlohmann::ordered_json j;
        j["name"] = p.Caption();
        j["package"] = p.PackageName();
        j["result"] = d.result;
        j["path"] = ok ? platform::PathForUser(d.path) : "";
        j["size"] = d.size;
        j["partial"] = d.partial;
        packages.push_back(j);
        rows.push_back(
            {d.result, ok ? platform::PathForUser(d.path) : p.PackageName(),
             ok ? std::to_string(d.size) : (d.partial > 0 ? std::to_string(d.partial) + " kept" : ""),
             p.Caption()});
    }

    const std::string outcome = cancelled ? "cancelled" : failures == 0 ? "finished" : "failed";
    if (o.json) {
        nlohmann::ordered_json j;
        j["summary"] = {{"server", net::ServerUrl(net::TServerRole::srUpdate)},
                        {"result", outcome},
                        {"path", platform::PathForUser(Folders().Download)},
                        {"packages", batch.items.size()},
                        {"downloaded", downloaded},
                        {"failed", failures}};
        j["packages"] = packages;
        cliutil::PrintJson(j.dump(2));
    } else {
        // The paths are what the user came for: never shortened.
        for (const std::string& line :
             cliutil::RenderTable({{"RESULT"}, {"FILE"}, {"SIZE", 0, true}, {"PACKAGE"}}, rows, 0, true))
            std::printf("%s\n", line.c_str());
        std::printf("%d of %zu package(s) downloaded\n", downloaded, batch.items.size());
    }
    XLog::SaveAllLogs(true);
    if (cancelled) {
        if (!o.json)
            std::fprintf(stderr, "vandrel-cli: cancelled; partial files are kept and resumed next time\n");
        return cliutil::kCancelled;
    }
    if (failures > 0 && !o.json) {
        std::fprintf(stderr, "vandrel-cli: %d package(s) could not be downloaded (log: %s)\n", failures,
                     platform::PathForUser(XLog::GetLogName()).c_str());
        if (net::TDownloadSlots::PackageNotFound())
            std::fprintf(stderr, "vandrel-cli: the server no longer has some packages; run `vandrel-cli "
                                 "scan` again\n");
    }
    return failures == 0 ? cliutil::kOk : downloaded > 0 ? cliutil::kProblems : cliutil::kFailed;
}

CliCommand reg({"download"},
               "download the packages of the last scan (all, or those named by package or hash); prints "
               "where each file is",
               "vandrel-cli --server http://127.0.0.1:8080 download --all", [](CLI::App& cmd) {
                   auto o = std::make_shared<DownloadOptions>();
                   auto* all =
                       cmd.add_flag("--all", o->all, "every package the last scan offered (the default)");
                   cmd.add_option("PACKAGE", o->packages, "package file name or hash from `vandrel-cli list`")
                       ->excludes(all);
                   cliutil::AddJsonFlag(cmd, o->json);
                   return [o] { return RunDownload(*o); };
               });

} // namespace
