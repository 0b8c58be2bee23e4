// vandrel-cli download [PACKAGE...|--all] [--json]: downloads the packages of the last scan into the
// download folder, at most nDownloads at once (one progress line each on a terminal, the rest queued),
// resuming partial files, and prints where each file is. Ctrl-C cancels and keeps the partial files.
#include "base/Text.h"
#include "cli/Command.h"
#include "cli/DatabaseUpdate.h"
#include "cli/Interrupt.h"
#include "cliutil/Terminal.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "net/Download.h"
#include "net/Servers.h"
#include "platform/Files.h"
#include "scan/CoreDriverList.h"
#include "scan/ResultItem.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using matching::TResultItem;
using matching::TResultItemState;

std::string Mib(int64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

// The page of the CLI: counts failures and redraws the progress lines of the running downloads.
class CliPage : public matching::TResultPage {
public:
    explicit CliPage(bool draw) : draw_(draw && ::isatty(STDERR_FILENO) == 1) {}
    ~CliPage() override { Erase(); }

    std::vector<std::unique_ptr<TResultItem>> items;
    std::set<const TResultItem*> failed;

    void ItemStateChanged(TResultItem&) override { Draw(false); }
    void ItemProgress(TResultItem&) override { Draw(false); }
    void DownloadFailed(TResultItem& item) override { failed.insert(&item); }
    void UpdateMainButtons() override { Draw(true); }

    // One line per download that holds a slot, then one for those that wait.
    void Draw(bool force) {
        if (!draw_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        const int width = cliutil::TerminalWidth(STDERR_FILENO);
        std::vector<std::string> lines;
        int queued = 0;
        for (const auto& item : items) {
            if (item->CurrentState() != TResultItemState::riDownloading)
                continue;
            const auto& thread = item->DownloadThread();
            if (!thread || !thread->AllowWork()) {
                ++queued;
                continue;
            }
            const int64_t pos = item->ProgressPosition(), total = item->ProgressTotal();
            const int percent = total > 0 ? static_cast<int>(pos * 100 / total) : -1;
            const std::string counts =
                total > 0 ? Mib(pos) + "/" + Mib(total) + " MiB" : item->ProgressCaption();
            lines.push_back(cliutil::ProgressLine::Compose(item->DriverPackage().PackageHash().substr(0, 12),
                                                           percent, counts, item->DriverPackage().Caption(),
                                                           width));
        }
        if (queued > 0)
            lines.push_back(
                cliutil::Truncate("queued: " + std::to_string(queued) + " package(s)", width - 1));
        std::string out = Up();
        for (const std::string& line : lines)
            out += "\x1b[2K" + line + "\n";
        out += "\x1b[J";
        drawn_ = lines.size();
        std::fputs(out.c_str(), stderr);
        std::fflush(stderr);
    }
    void Erase() {
        if (!draw_ || drawn_ == 0)
            return;
        std::fputs((Up() + "\x1b[J").c_str(), stderr);
        std::fflush(stderr);
        drawn_ = 0;
    }

private:
    std::string Up() const { return drawn_ > 0 ? "\r\x1b[" + std::to_string(drawn_) + "A" : "\r"; }

    bool draw_;
    size_t drawn_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

struct DownloadOptions {
    std::vector<std::string> packages;
    bool all = false, json = false;
};

bool Matches(const matching::TDriverPackageEntry& p, const std::string& word) {
    return base::EqualsNoCase(word, p.PackageHash()) || base::EqualsNoCase(word, p.PackageName());
}

int RunDownload(const DownloadOptions& o) {
    LoadParams();
    AssignFolders();
    StartLogger(Folders().Work);
    net::ApplyTransportSettings();
    if (!CheckServerConfigured(o.json))
        return cliutil::kUsage;
    net::TDownloadSlots::LoadSettings();

    matching::TDriversList& list = matching::GetDriverResultList(true, Folders().Work);
    std::vector<matching::TDriverPackageEntry*> chosen;
    for (const std::string& word : o.packages) {
        matching::TDriverPackageEntry* found = nullptr;
        for (const auto& p : list)
            if (Matches(*p, word))
                found = p.get();
        if (!found)
            return CliFail(o.json, cliutil::kUsage,
                           "no package '" + word + "' in the last scan result (see `vandrel-cli list`)");
        chosen.push_back(found);
    }
    if (o.packages.empty())
        for (const auto& p : list)
            chosen.push_back(p.get());
    if (chosen.empty()) {
        int rc = CliFail(o.json, cliutil::kFailed, "nothing to download: the last scan offered no packages");
        XLog::SaveAllLogs(true);
        return rc;
    }

    TEventLoop loop;
    CliPage page(!o.json);
    std::vector<bool> already;
    for (matching::TDriverPackageEntry* p : chosen) {
        page.items.push_back(std::make_unique<TResultItem>(page, *p));
        page.items.back()->UpdateState(TResultItemState::riAuto);
        already.push_back(page.items.back()->CurrentState() != TResultItemState::riReady);
    }

    cli::InterruptGuard guard;
    std::atomic<bool>& interrupted = cli::InterruptFlag();
    bool cancelled = false;
    for (auto& item : page.items)
        item->UpdateState(TResultItemState::riDownloading);
    page.Draw(true);
    for (;;) {
        loop.Run(100);
        if (interrupted.load() && !cancelled) {
            cancelled = true;
            for (auto& item : page.items)
                if (item->CurrentState() == TResultItemState::riDownloading)
                    item->Cancel();
        }
        bool busy = net::TDownloadThread::Running() > 0;
        for (auto& item : page.items)
            busy = busy || item->CurrentState() == TResultItemState::riDownloading;
        if (!busy)
            break;
        page.Draw(false);
    }
    loop.ProcessPending();
    page.Erase();

    int downloaded = 0, failures = 0;
    nlohmann::ordered_json packages = nlohmann::ordered_json::array();
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < page.items.size(); ++i) {
        TResultItem& item = *page.items[i];
        matching::TDriverPackageEntry& p = item.DriverPackage();
        const std::string path = Folders().Download + p.PackageHash();
        const bool ok = item.CurrentState() == TResultItemState::riReadyInstall ||
                        item.CurrentState() == TResultItemState::riPending;
        std::string result;
        if (ok)
            result = already[i] ? "present" : "downloaded";
        else if (cancelled)
            result = "cancelled";
        else if (page.failed.count(&item) == 0)
            result = "notfound"; // without Ctrl-C only a 404 ends a download as cancelled
        else
            result = "failed";
        downloaded += ok ? 1 : 0;
        failures += ok || cancelled ? 0 : 1;
        const int64_t size = ok ? GetFileSize64(path) : 0;
        const int64_t partial = ok ? 0 : std::max<int64_t>(0, GetFileSize64(path + ".downloading"));
        nlohmann::ordered_json j;
        j["name"] = p.Caption();
        j["package"] = p.PackageName();
        j["result"] = result;
        j["path"] = ok ? platform::PathForUser(path) : "";
        j["size"] = size;
        j["partial"] = partial;
        packages.push_back(j);
        rows.push_back({result, ok ? platform::PathForUser(path) : p.PackageName(),
                        ok ? std::to_string(size) : (partial > 0 ? std::to_string(partial) + " kept" : ""),
                        p.Caption()});
    }

    const std::string outcome = cancelled ? "cancelled" : failures == 0 ? "finished" : "failed";
    if (o.json) {
        nlohmann::ordered_json j;
        j["summary"] = {{"server", net::ServerUrl(net::TServerRole::srUpdate)},
                        {"result", outcome},
                        {"path", platform::PathForUser(Folders().Download)},
                        {"packages", page.items.size()},
                        {"downloaded", downloaded},
                        {"failed", failures}};
        j["packages"] = packages;
        cliutil::PrintJson(j.dump(2));
    } else {
        // The paths are what the user came for: never shortened.
        for (const std::string& line :
             cliutil::RenderTable({{"RESULT"}, {"FILE"}, {"SIZE", 0, true}, {"PACKAGE"}}, rows, 0, true))
            std::printf("%s\n", line.c_str());
        std::printf("%d of %zu package(s) downloaded\n", downloaded, page.items.size());
    }
    page.items.clear();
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
