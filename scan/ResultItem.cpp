#include "scan/ResultItem.h"

#include "core/Logger.h"
#include "core/Params.h"
#include "core/Texts.h"
#include "platform/Files.h"

namespace matching {

const char* ResultItemStateText(TResultItemState state) {
    switch (state) {
    case TResultItemState::riNone:
        return "None";
    case TResultItemState::riAuto:
        return "Auto";
    case TResultItemState::riReady:
        return "Ready";
    case TResultItemState::riDownloading:
        return "Downloading";
    case TResultItemState::riReadyInstall:
        return "ReadyInstall";
    case TResultItemState::riPending:
        return "Pending";
    case TResultItemState::riError:
        return "Error";
    case TResultItemState::riFinished:
        return "Finished";
    case TResultItemState::riMissing:
        return "Missing";
    case TResultItemState::riRebootRequired:
        return "RebootRequired";
    }
    return "None";
}

net::TDownloadPackage MakeDownloadPackage(const TDriverPackageEntry& package) {
    net::TDownloadPackage p;
    p.PackageName = package.PackageName();
    p.PackageHash = package.PackageHash();
    p.MD5 = package.MD5();
    p.Sha256 = package.Sha256();
    p.IsNewSystem = package.IsNewSystem();
    p.DriverID = package.DriverID();
    p.ServerSize = package.ServerSize();
    for (const auto& device : package.DeviceList())
        if (!device->DeviceID().empty())
            p.DeviceIDs.push_back(device->DeviceID());
    return p;
}

TResultItem::TResultItem(TResultPage& page, TDriverPackageEntry& package, bool isHistoryItem,
                         bool allowInstallButton)
    : page_(page), package_(package), isHistoryItem_(isHistoryItem), allowInstallButton_(allowInstallButton) {
}

TResultItem::~TResultItem() {
    if (thread_) {
        thread_->Detach();
        thread_->Terminate();
    }
}

bool TResultItem::InstallVisible() const {
    return !isHistoryItem_ && allowInstallButton_ && state_ == TResultItemState::riReadyInstall;
}

void TResultItem::StopDownload() {
    isDownloading_ = false;
    if (thread_) {
        XLog::Info("Stop downloading: " + package_.PackageHash());
        thread_->Terminate();
    }
}

void TResultItem::UpdateState(TResultItemState newState) {
    const TResultItemState old = state_;
    switch (newState) {
    case TResultItemState::riAuto: {
        if (state_ == TResultItemState::riError || state_ == TResultItemState::riFinished)
            return;
        TResultItemState derived = TResultItemState::riReady;
        if (isDownloading_)
            derived = TResultItemState::riDownloading;
        else if (platform::FileExists(Folders().Download + package_.PackageHash()))
            derived = package_.IsPending() ? TResultItemState::riPending : TResultItemState::riReadyInstall;
        if (isHistoryItem_ && package_.DeviceStatus() == TDeviceStatus::dsInstalled)
            derived = TResultItemState::riFinished;
        if (package_.DeviceStatus() == TDeviceStatus::dsCheckAfterRestart)
            derived = TResultItemState::riRebootRequired;
        state_ = derived;
        break;
    }
    case TResultItemState::riReady:
        if (state_ == TResultItemState::riReadyInstall)
            return;
        if (isDownloading_) {
            StopDownload();
            caption_ = GetText("Engine", "StatusQueued", "Queued");
        }
        state_ = TResultItemState::riReady;
        break;
    case TResultItemState::riDownloading:
        if (state_ != TResultItemState::riReady)
            return;
        isDownloading_ = true;
        state_ = TResultItemState::riDownloading;
        break;
    default:
        if (isDownloading_ && newState != TResultItemState::riDownloading)
            isDownloading_ = false;
        state_ = newState;
        break;
    }

    if (state_ == TResultItemState::riDownloading && old != TResultItemState::riDownloading) {
        XLog::Info("Starting download: " + package_.PackageName());
        cancelVisible_ = true;
        if (thread_)
            thread_->Detach(); // an earlier, cancelled download must not report into this one
        thread_ = net::TDownloadThread::Start(MakeDownloadPackage(package_), this);
    }
    if (state_ != old)
        page_.ItemStateChanged(*this);
}

void TResultItem::Cancel() {
    if (isHistoryItem_)
        return;
    XLog::Info("TResultItem.CancelClick");
    if (thread_ && isDownloading_) {
        XLog::Info("Stop downloading: " + package_.PackageHash());
        thread_->Terminate();
        if (thread_->AllowWork()) {
            // The thread's own cancel report sets riReady.
            SetProgress(GetText("Engine", "StatusWaiting", "Waiting"), position_, total_);
            cancelVisible_ = false;
            page_.ItemStateChanged(*this);
            return;
        }
    }
    UpdateState(TResultItemState::riReady);
    page_.UpdateMainButtons();
}

void TResultItem::SetProgress(const std::string& caption, int64_t position, int64_t total) {
    caption_ = caption;
    position_ = position;
    total_ = total;
    page_.ItemProgress(*this);
}

void TResultItem::DownloadProgress(const std::string& caption, int64_t position, int64_t total) {
    SetProgress(caption, position, total);
}

void TResultItem::DownloadSucceeded() {
    UpdateState(TResultItemState::riReadyInstall);
    page_.UpdateMainButtons();
}

void TResultItem::DownloadFailed() {
    UpdateState(TResultItemState::riReady);
    page_.DownloadFailed(*this);
    page_.UpdateMainButtons();
}

void TResultItem::DownloadCancelled(const std::string& caption) {
    SetProgress(caption, position_, total_);
    UpdateState(TResultItemState::riReady);
    page_.UpdateMainButtons();
}

} // namespace matching
