#pragma once
// Driver.ResultItem without its widgets: one package of the result or history list with its state machine.
// The item owns the package's download thread: it starts one when it enters riDownloading and stops it
// when it goes back to riReady. The page that shows the items (the GUI's result page, the CLI) hears
// every change through TResultPage.
//
// Threads: everything here runs on the interface thread; the download thread reaches the item through
// TMainThread::Synchronize only.

#include "net/Download.h"
#include "scan/CoreDriverList.h"

#include <cstdint>
#include <memory>
#include <string>

namespace matching {

// riAuto is never stored: it asks the item to derive its state.
enum class TResultItemState {
    riNone,
    riAuto,
    riReady,
    riDownloading,
    riReadyInstall,
    riPending,
    riError,
    riFinished,
    riMissing,
    riRebootRequired
};
// "Ready", "Downloading", "ReadyInstall", ... (for printing).
const char* ResultItemStateText(TResultItemState state);

class TResultItem;

// What a page hears from its items. The GUI pages and the CLI implement it.
class TResultPage {
public:
    virtual ~TResultPage() = default;
    // The item's state changed (its buttons and labels follow the state).
    virtual void ItemStateChanged(TResultItem& item) = 0;
    // The item's progress bar changed (caption, position, maximum).
    virtual void ItemProgress(TResultItem& item) = 0;
    // A download of the batch failed: the page's DownloadFailed counter.
    virtual void DownloadFailed(TResultItem& item) = 0;
    virtual void UpdateMainButtons() = 0;
};

class TResultItem : public net::TDownloadObserver {
public:
    // package: owned by the result list, which outlives the item.
    TResultItem(TResultPage& page, TDriverPackageEntry& package, bool isHistoryItem = false,
                bool allowInstallButton = true);
    ~TResultItem() override;
    TResultItem(const TResultItem&) = delete;
    TResultItem& operator=(const TResultItem&) = delete;

    TDriverPackageEntry& DriverPackage() const { return package_; }
    TResultItemState CurrentState() const { return state_; }
    // The state rules: riAuto derives the state; riReady stops a download; riDownloading is taken only
    // from riReady and starts the download thread.
    void UpdateState(TResultItemState newState);
    bool IsDownloading() const { return isDownloading_; }
    bool IsHistoryItem() const { return isHistoryItem_; }

    // The user's cancel of this item's download (after the question). A download that holds a slot says
    // "Waiting" until its thread reports; a queued one goes back to riReady at once.
    void Cancel();

    // The progress bar.
    const std::string& ProgressCaption() const { return caption_; }
    int64_t ProgressPosition() const { return position_; }
    int64_t ProgressTotal() const { return total_; }
    bool ProgressVisible() const { return state_ == TResultItemState::riDownloading; }
    bool CancelVisible() const { return state_ == TResultItemState::riDownloading && cancelVisible_; }
    bool InstallVisible() const;
    // The running download, or null.
    const std::shared_ptr<net::TDownloadThread>& DownloadThread() const { return thread_; }

    // net::TDownloadObserver
    void DownloadProgress(const std::string& caption, int64_t position, int64_t total) override;
    void DownloadSucceeded() override;
    void DownloadFailed() override;
    void DownloadCancelled(const std::string& caption) override;

private:
    void StopDownload();
    void SetProgress(const std::string& caption, int64_t position, int64_t total);

    TResultPage& page_;
    TDriverPackageEntry& package_;
    bool isHistoryItem_;
    bool allowInstallButton_;
    TResultItemState state_ = TResultItemState::riNone;
    bool isDownloading_ = false;
    bool cancelVisible_ = true;
    std::string caption_;
    int64_t position_ = 0, total_ = 0;
    std::shared_ptr<net::TDownloadThread> thread_;
};

// What a download needs of a package.
net::TDownloadPackage MakeDownloadPackage(const TDriverPackageEntry& package);

} // namespace matching
