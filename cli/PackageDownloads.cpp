/*
 * Picks driver packages by hash or name and downloads them, reporting an outcome per package.
 * DownloadPackages wraps each package in a TResultItem tied to a CliPage, whose overrides receive
 * state, progress and failure notices and redraw a block of progress lines on standard error. An
 * event loop is pumped in 100 ms steps until no download thread runs and no item is still
 * downloading. Ctrl-C becomes a cancel of the running items.
 */
#include "cli/PackageDownloads.h"

#include "base/Text.h"
#include "cliutil/Terminal.h"
#include "core/FileUtils.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "net/Download.h"
#include "platform/Files.h"
#include "scan/ResultItem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>

#include <unistd.h>

namespace cli {

namespace {

using matching::TResultItem;
using matching::TResultItemState;

// Bytes as mebibytes with one decimal: 1572864 gives "1.5".
std::string Mib(int64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

// The page of the CLI: counts failures and redraws the progress lines of the running downloads.
class CliPage : public matching::TResultPage {
public:
    // Drawing happens only when asked for and when standard error is a terminal, so redirected
    // output gets no escape codes.
    explicit CliPage(bool draw) : draw_(draw && ::isatty(STDERR_FILENO) == 1) {}
    ~CliPage() override { Erase(); }

    std::vector<std::unique_ptr<TResultItem>> items;
    // Items whose download failed; DownloadPackages uses this set to tell "failed" from
    // "notfound".
    std::set<const TResultItem*> failed;

    void ItemStateChanged(TResultItem&) override { Draw(false); }
    void ItemProgress(TResultItem&) override { Draw(false); }
    void DownloadFailed(TResultItem& item) override { failed.insert(&item); }
    // A forced redraw, unlike the throttled ones for state and progress changes.
    void UpdateMainButtons() override { Draw(true); }

    // One line per download that holds a slot, then one for those that wait.
    void Draw(bool force) {
        if (!draw_)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Unforced redraws are throttled to one per 100 ms.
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
            // A downloading item without a thread, or whose thread may not work yet, is waiting
            // for a slot and is only counted.
            if (!thread || !thread->AllowWork()) {
                ++queued;
                continue;
            }
            const int64_t pos = item->ProgressPosition(), total = item->ProgressTotal();
            // -1 marks an unknown total. For example, 5242880 of 10485760 bytes gives 50 and
            // "5.0/10.0 MiB".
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
        // Moves the cursor back over the lines drawn last time, clears and rewrites each line,
        // then clears whatever remains below, so a shrinking list leaves no stale lines.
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
    // A carriage return, then the cursor moved up by the number of lines last drawn.
    std::string Up() const { return drawn_ > 0 ? "\r\x1b[" + std::to_string(drawn_) + "A" : "\r"; }

    bool draw_;
    size_t drawn_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace

bool PackageMatches(const matching::TDriverPackageEntry& p, const std::string& word) {
    return base::EqualsNoCase(word, p.PackageHash()) || base::EqualsNoCase(word, p.PackageName());
}

std::vector<matching::TDriverPackageEntry*> PackagesOf(std::initializer_list<matching::TDriversList*> lists) {
    std::vector<matching::TDriverPackageEntry*> packages;
    // The pointers stay owned by the lists, so the result is usable only while those lists hold
    // their entries.
    for (matching::TDriversList* list : lists)
        for (const auto& p : *list)
            packages.push_back(p.get());
    return packages;
}

std::vector<matching::TDriverPackageEntry*>
ChoosePackages(const std::vector<matching::TDriverPackageEntry*>& candidates,
               const std::vector<std::string>& words, std::string& unknown) {
    std::vector<matching::TDriverPackageEntry*> chosen;
    // Skips a package already chosen, whether it is the same pointer or has an equal hash.
    auto add = [&](matching::TDriverPackageEntry* p) {
        for (const matching::TDriverPackageEntry* c : chosen)
            if (c == p || c->PackageHash() == p->PackageHash())
                return;
        chosen.push_back(p);
    };
    for (const std::string& word : words) {
        auto it =
            std::find_if(candidates.begin(), candidates.end(),
                         [&](const matching::TDriverPackageEntry* p) { return PackageMatches(*p, word); });
        // One unknown word empties the whole choice and names that word in unknown.
        if (it == candidates.end()) {
            unknown = word;
            return {};
        }
        add(*it);
    }
    // With no words, every candidate is chosen, still one per hash.
    if (words.empty())
        for (matching::TDriverPackageEntry* p : candidates)
            add(p);
    return chosen;
}

TDownloadBatch DownloadPackages(const std::vector<matching::TDriverPackageEntry*>& packages, bool draw,
                                const std::atomic<bool>& interrupted) {
    TDownloadBatch batch;
    TEventLoop loop;
    CliPage page(draw);
    std::vector<bool> already;
    for (matching::TDriverPackageEntry* p : packages) {
        page.items.push_back(std::make_unique<TResultItem>(page, *p));
        // riAuto settles each item's starting state. Any state other than riReady afterwards marks
        // the package as already present.
        page.items.back()->UpdateState(TResultItemState::riAuto);
        already.push_back(page.items.back()->CurrentState() != TResultItemState::riReady);
    }

    for (auto& item : page.items)
        item->UpdateState(TResultItemState::riDownloading);
    page.Draw(true);
    for (;;) {
        loop.Run(100);
        // Cancels only once: the first loop step that sees the flag cancels every item still
        // downloading.
        if (interrupted.load() && !batch.cancelled) {
            batch.cancelled = true;
            for (auto& item : page.items)
                if (item->CurrentState() == TResultItemState::riDownloading)
                    item->Cancel();
        }
        // The loop ends only when no download thread runs and no item is still downloading, so the
        // final states read below are settled.
        bool busy = net::TDownloadThread::Running() > 0;
        for (auto& item : page.items)
            busy = busy || item->CurrentState() == TResultItemState::riDownloading;
        if (!busy)
            break;
        page.Draw(false);
    }
    // Handles any events still queued after the last step, before the states are read.
    loop.ProcessPending();
    page.Erase();

    for (size_t i = 0; i < page.items.size(); ++i) {
        TResultItem& item = *page.items[i];
        TPackageDownload d;
        d.package = &item.DriverPackage();
        const std::string path = Folders().Download + d.package->PackageHash();
        // Both riReadyInstall and riPending count as success.
        const bool ok = item.CurrentState() == TResultItemState::riReadyInstall ||
                        item.CurrentState() == TResultItemState::riPending;
        if (ok)
            d.result = already[i] ? "present" : "downloaded";
        else if (batch.cancelled)
            d.result = "cancelled";
        else if (page.failed.count(&item) == 0)
            d.result = "notfound"; // without Ctrl-C only a 404 ends a download as cancelled
        else
            d.result = "failed";
        batch.downloaded += ok ? 1 : 0;
        // Cancelled items do not count as failures.
        batch.failed += ok || batch.cancelled ? 0 : 1;
        if (ok) {
            d.path = path;
            d.size = GetFileSize64(path);
        } else {
            // Failed or cancelled items report the size of their partial .downloading file, with
            // negative sizes clamped to 0.
            d.partial = std::max<int64_t>(0, GetFileSize64(path + ".downloading"));
        }
        batch.items.push_back(std::move(d));
    }
    page.items.clear();
    return batch;
}

} // namespace cli
