/*
 * Shows the scan result: one checkable item per driver package, a detail line for the selected
 * item, the totals and a hint, and the Select All, Deselect All, Cancel All and Fix Now controls.
 * Callback receives the scan's progress and final status, drives the wait page and, at the end,
 * rebuilds the list with Fill. UpdaterCallback does the same for the database update. Fix Now
 * starts a download batch by setting CurrentStage, DownloadTotal and DownloadFailed and moving the
 * checked ready items to downloading. Each later UpdateMainButtons counts the item states and lets
 * DecideMainButtons choose the buttons, the next stage and any follow-up action.
 */
#include "ui/ResultFrame.h"

#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/Texts.h"
#include "net/Download.h"
#include "net/Internet.h"
#include "scan/CoreDriverList.h"
#include "scan/Counters.h"
#include "ui/Dialogs.h"
#include "ui/DriverMainForm.h"
#include "ui/GuiUtils.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>

using matching::TfrmResultCurrentStage;
using matching::TResultItemState;
using S = matching::TResultItemState;

namespace {

constexpr uint64_t kSpareSpace = 52428800; // 50 MiB beyond the packages

} // namespace

TfrmResult::TfrmResult(TfrmMain& pages, QWidget* parent) : TItemListFrame(pages, parent) {
    setObjectName("frmResult");
    auto* top = new QHBoxLayout;
    // lblAttention_ comes from the base class, which created it first for the focus chain; it is
    // only placed in this row.
    lblAttention_->setWordWrap(true);
    lnkSelectAll_ = MakeLinkButton(this, LangText("Panel2", "SelectAll", "Select All"), "SelectAll");
    lnkDeselectAll_ = MakeLinkButton(this, LangText("Panel2", "DeselectAll", "Deselect All"), "DeselectAll");
    connect(lnkSelectAll_, &QPushButton::clicked, this, [this] { SelectAll(); });
    connect(lnkDeselectAll_, &QPushButton::clicked, this, [this] { DeselectAll(); });
    top->addWidget(lblAttention_, 1);
    top->addWidget(lnkSelectAll_);
    top->addWidget(lnkDeselectAll_);

    scroll_ = MakeItemScroll();
    scroll_->setObjectName("Items");

    detailPanel_ = new QWidget(this);
    detailPanel_->setObjectName("Details");
    auto* detail = new QHBoxLayout(detailPanel_);
    detail->setContentsMargins(4, 2, 4, 2);
    lblDetail_ = new QLabel(detailPanel_);
    lblDetail_->setObjectName("DetailText");
    lblDetail_->setWordWrap(true);
    detail->addWidget(lblDetail_);
    detailPanel_->setVisible(false);

    hintPanel_ = new QWidget(this);
    auto* hint = new QVBoxLayout(hintPanel_);
    hint->setContentsMargins(0, 0, 0, 0);
    lblTotal_ = new QLabel(hintPanel_);
    lblTotal_->setObjectName("Total");
    lblTotal_->setWordWrap(true);
    lblHint_ = new QLabel(hintPanel_);
    lblHint_->setObjectName("Hint");
    lblHint_->setWordWrap(true);
    lblHint_->setStyleSheet("color: #555;");
    hint->addWidget(lblTotal_);
    hint->addWidget(lblHint_);

    btnCancelAll_ = new QPushButton(LangText("Buttons", "CancelAll", "Cancel All"), this);
    btnCancelAll_->setObjectName("CancelAll");
    connect(btnCancelAll_, &QPushButton::clicked, this, [this] { CancelAllClick(); });
    btnFixAll_ = new QPushButton(LangText("Buttons", "FixNow", "Fix Now"), this);
    btnFixAll_->setObjectName("FixNow");
    connect(btnFixAll_, &QPushButton::clicked, this, [this] { FixNowClick(); });
    btnFixAll_->setMinimumSize(140, 36);
    // The "FixNow" look: white text on the product's green.
    btnFixAll_->setStyleSheet(
        "QPushButton { background: #2E8B57; color: white; font-weight: bold; border-radius: "
        "4px; padding: 6px 18px; } QPushButton:focus { border: 2px solid #174D2F; }");
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(hintPanel_, 1);
    bottom->addWidget(btnCancelAll_);
    bottom->addWidget(btnFixAll_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->addLayout(top);
    layout->addWidget(scroll_, 1);
    layout->addWidget(detailPanel_);
    layout->addLayout(bottom);

    // All four controls start hidden. They appear only when a later UpdateMainButtons call gets
    // ChangeButtons from DecideMainButtons.
    setTabOrder(lnkSelectAll_, lnkDeselectAll_);
    btnCancelAll_->setVisible(false);
    btnFixAll_->setVisible(false);
    lnkSelectAll_->setVisible(false);
    lnkDeselectAll_->setVisible(false);
}

void TfrmResult::SetTotalText(const QString& text) {
    lblTotal_->setText(text);
    QFont font = lblTotal_->font();
    // Long texts get a fixed small size: 78 characters or more give 9 points. Shorter texts get
    // the application font plus 1, so with a 9-point application font a 40-character text gets 10
    // points.
    font.setPointSize(text.size() > 77 ? 9 : QApplication::font().pointSize() + 1);
    lblTotal_->setFont(font);
}

void TfrmResult::SetAttentionText(const QString& text) {
    lblAttention_->setText(text);
    QFont font = lblAttention_->font();
    // Same rule as the total: more than 67 characters gives 13 points, anything shorter gets the
    // application font plus 5.
    font.setPointSize(text.size() > 67 ? 13 : QApplication::font().pointSize() + 5);
    lblAttention_->setFont(font);
}

void TfrmResult::Fill(bool scan) {
    XLog::Info("TfrmResult.Fill", "begin");
    // Init only sets the heading font the first time. ClearItems must come before the list is
    // fetched again, because the old items point into it.
    Init();
    ClearItems();
    const int devices =
        AddItems(matching::GetDriverResultList(scan, Folders().Work), [this](TResultItemWidget& item) {
            // An item starts checked only when its package reports IsConnected. Every check change
            // then recomputes the main buttons.
            item.SetChecked(item.DriverPackage().IsConnected());
            connect(&item, &TResultItemWidget::checkedChanged, this, [this](bool) { UpdateMainButtons(); });
        });
    // Tab order runs from Deselect All through the items from the top, then Cancel All and Fix
    // Now.
    ChainTabOrder(lnkDeselectAll_, {btnCancelAll_, btnFixAll_});
    SetAttentionText(QString::number(devices) + " " +
                     LangText("Panel2", "UpdatesFound", "new driver updates found!"));
    UpdateZebra();
    UpdateMainButtons();
}

void TfrmResult::LoadSettings() {
    // Exceptions from reloading the proxy and slot settings are logged and not passed on, so Fix
    // Now continues.
    try {
        XInternet::LoadProxySettings();
        net::TDownloadSlots::LoadSettings();
    } catch (const std::exception& e) {
        XLog::Error("TfrmResult.LoadSettings", std::string("Common error: ") + e.what());
    }
}

void TfrmResult::SelectAll() {
    // Select All skips packages that are not connected, matching the initial checks in Fill;
    // Deselect All clears every item.
    for (TResultItemWidget* item : items_)
        if (item->DriverPackage().IsConnected())
            item->SetChecked(true);
    UpdateMainButtons();
}

void TfrmResult::DeselectAll() {
    for (TResultItemWidget* item : items_)
        item->SetChecked(false);
    UpdateMainButtons();
}

void TfrmResult::ShowDetails(TResultItemWidget* item) {
    // Hidden when nothing is selected or the package has no devices; otherwise only the first
    // device's name and old version are shown.
    if (!item || item->DriverPackage().DeviceList().empty()) {
        detailPanel_->setVisible(false);
        return;
    }
    const matching::TDriverPackageEntry& p = item->DriverPackage();
    const matching::TDeviceEntry& d = *p.DeviceList().front();
    // Every part is HTML-escaped because the label renders the <b> markup as rich text.
    lblDetail_->setText(QStringLiteral("<b>%1</b>&nbsp;&nbsp; %2 %3 (%4) &nbsp;&nbsp; %5 %6 (%7)")
                            .arg(QString::fromStdString(d.Name()).toHtmlEscaped(),
                                 LangText("Engine", "LatestVersion", "Latest version:").toHtmlEscaped(),
                                 QString::fromStdString(p.VersionNew()).toHtmlEscaped(),
                                 QString::fromStdString(p.DateNew()).toHtmlEscaped(),
                                 LangText("Engine", "CurrentVersion", "Current version:").toHtmlEscaped(),
                                 QString::fromStdString(d.VersionPrev()).toHtmlEscaped(),
                                 QString::fromStdString(d.DatePrev()).toHtmlEscaped()));
    detailPanel_->setVisible(true);
}

void TfrmResult::UpdateMainButtons() {
    matching::TMainButtonsInput in;
    // Only two states are counted. For example, three ready items with two checked, plus one
    // downloading item, give CheckedReady 2, UncheckedReady 1 and Downloading 1.
    for (TResultItemWidget* item : items_) {
        const S state = item->CurrentState();
        if (state == S::riReady)
            (item->Checked() ? in.CheckedReady : in.UncheckedReady)++;
        else if (state == S::riDownloading)
            ++in.Downloading;
    }
    in.Stage = CurrentStage;
    in.DownloadFailed = DownloadFailed;
    in.DownloadTotal = DownloadTotal;
    in.PackageNotFound = net::TDownloadSlots::PackageNotFound();
    in.NotFoundNoticeGiven = net::TDownloadSlots::NotFoundNoticeGiven();
    const matching::TMainButtons out = matching::DecideMainButtons(in);

    if (out.Downloading) {
        lblHint_->setText(LangText("Engine", "HintDownloading",
                                   "Please wait while selected drivers are being downloaded..."));
        TResultItemWidget::UpdateInstallButton(itemBox_, false);
    } else {
        lblHint_->setText(
            LangText("Welcome", "Reason2",
                     "Updated drivers can improve performance, security and stability of your devices"));
        TResultItemWidget::UpdateInstallButton(itemBox_, true);
        // The interface is unblocked on every call that finds no download running.
        pages_.Host().UnblockInterface();
    }
    CurrentStage = out.Stage;
    // DecideMainButtons' decision on the not-found notice is written back to the download slots,
    // which keep it between calls.
    net::TDownloadSlots::SetNotFoundNoticeGiven(out.NotFoundNoticeGiven);
    if (out.ChangeButtons) {
        btnCancelAll_->setVisible(out.CancelAll);
        btnFixAll_->setVisible(out.FixNow);
        lnkSelectAll_->setVisible(out.SelectLinks);
        lnkDeselectAll_->setVisible(out.SelectLinks);
    }
    const int failed = DownloadFailed;
    // DownloadFailed is cleared only when the decision asks for it.
    if (out.ResetDownloadFailed)
        DownloadFailed = 0;
    // The attention label leaves room for the big button beside it.
    lblAttention_->setContentsMargins(0, 0, btnFixAll_->isVisible() || btnCancelAll_->isVisible() ? 85 : 0,
                                      0);
    emit mainButtonsUpdated();

    // Actions run after mainButtonsUpdated, so listeners have already seen the new buttons.
    switch (out.Action) {
    case matching::TMainButtonsAction::maNone:
        break;
    case matching::TMainButtonsAction::maRescan:
        // The rescan is deferred by the host, because it rebuilds the list this loop is still
        // walking.
        pages_.Host().StartScanFromScanTab();
        break;
    case matching::TMainButtonsAction::maFailedSome:
        (void)failed;
        ShowInformation(
            GetText("Engine", "FailedSome",
                    "Some drivers failed to download.   Please check your Internet connection and try "
                    "again."));
        break;
    case matching::TMainButtonsAction::maNoInternet:
        pages_.TestServerAndShowNoInet(false);
        break;
    case matching::TMainButtonsAction::maShowDownloaded: {
        int devices = 0, packages = 0;
        // Ready items are hidden and the others counted. For example, with 5 packages of which 2
        // are still ready and 3 hold 2, 1 and 1 devices, the total reads 4 drivers in 3 packages.
        for (TResultItemWidget* item : items_) {
            if (item->CurrentState() == S::riReady) {
                item->setVisible(false);
                continue;
            }
            devices += static_cast<int>(item->DriverPackage().DeviceList().size());
            ++packages;
        }
        UpdateZebra();
        SetTotalText(QString::fromStdString(
            FormatText(GetText("Engine", "ScanResultDownloaded",
                               "%d new drivers in %d driver packages downloaded for your computer"),
                       {std::to_string(devices), std::to_string(packages)})));
        if (LanguageCode() == 1)
            SetAttentionText(QString::number(devices) + " " +
                             LangText("Panel2", "UpdatesDownloaded", "new driver updates downloaded!"));
        break;
    }
    }
}

void TfrmResult::FixNowClick() {
    XLog::Info("TfrmResult.btnFixAllClick");
    net::TDownloadSlots::SetPackageNotFound(false);
    int packages = 0, devices = 0;
    uint64_t size = 0;
    // Only checked items in riReady count. A negative ServerSize counts as 0 in the size sum.
    for (TResultItemWidget* item : items_)
        if (item->Checked() && item->CurrentState() == S::riReady) {
            ++packages;
            devices += static_cast<int>(item->DriverPackage().DeviceList().size());
            size += static_cast<uint64_t>(std::max<int64_t>(0, item->DriverPackage().ServerSize()));
        }
    if (packages == 0) {
        ShowInformation(GetText("Panel4", "SelectDriver", "Please select a driver!"));
        return;
    }
    // The free space must cover the packages' total size plus kSpareSpace. For example, 120 MiB of
    // packages need 170 MiB free in the download folder.
    if (GetDiskFreeSpace(Folders().Download) < size + kSpareSpace) {
        ShowInformation(GetText("Engine", "FailSpace",
                                "Unfortunately, your computer does not have enough available disk space to "
                                "complete this operation.  Please free up some disk space and try again."));
        return;
    }
    // Exactly one device uses the fixed sentence; any other count fills XX with the devices and YY
    // with the packages.
    const std::string question =
        devices == 1
            ? GetText("Update", "Message6a",
                      "You have selected 1 driver which is contained in 1 driver package. Click OK to "
                      "download.")
            : FormatXXYY(GetText("Update", "Message6b",
                                 "You have selected XX drivers which are contained in YY driver packages. "
                                 "Click OK to download."),
                         std::to_string(devices), std::to_string(packages));
    if (AskYesNo(question, "") != TDialogAnswer::daYes)
        return;
    // The selection and detail line are dropped before the batch starts.
    if (selected_) {
        selected_->DeSelect();
        selected_ = nullptr;
        detailPanel_->setVisible(false);
    }
    hintPanel_->setVisible(true);
    // The batch begins only now: a refused Fix Now must not end a batch that never ran (the next
    // UpdateMainButtons would take it as downloaded and hide every item).
    CurrentStage = TfrmResultCurrentStage::csDownloading;
    DownloadFailed = 0;
    DownloadTotal = packages;
    // The interface stays blocked until an UpdateMainButtons call finds no download running. The
    // proxy and slot settings are re-read before any item starts.
    pages_.Host().BlockInterface();
    LoadSettings();
    for (TResultItemWidget* item : items_)
        if (item->Checked() && item->CurrentState() == S::riReady)
            item->UpdateState(S::riDownloading);
    // With items now downloading, this call shows the downloading hint and the batch's buttons.
    UpdateMainButtons();
}

void TfrmResult::CancelAllClick() {
    if (AskYesNo(GetText("Update", "Message1b", "Are you sure you want to cancel updating your drivers?"),
                 "") != TDialogAnswer::daYes)
        return;
    XLog::Info("TfrmResult.btnCancelAllClick");
    // Set before the items change, so the UpdateMainButtons call at the end sees the cancelled
    // stage.
    CurrentStage = TfrmResultCurrentStage::csDownloadCancelled;
    for (TResultItemWidget* item : items_) {
        // Items without a visible progress bar go back to ready. Items with a visible cancel
        // button are cancelled through that button's handler.
        if (item->ProgressBar()->isHidden())
            item->UpdateState(S::riReady);
        else if (item->CancelButton()->isVisible())
            item->CancelClick(false);
    }
    UpdateMainButtons();
    // Cancel All is hidden after the update, whatever the decision set.
    btnCancelAll_->setVisible(false);
}

void TfrmResult::Callback(TDriverResultStatus status, const std::string& deviceName, int32_t currentDevice,
                          int32_t foundDevices, int32_t totalDevices, bool& cancel) {
    // Cancels before touching any widget while the window or the main thread is going away.
    if (pages_.Closing() || TMainThread::Terminating()) {
        cancel = true;
        return;
    }
    // Shared by drFinished and by a cancelled scan that still left results. The total pairs the
    // scan's foundDevices with the package count of the rebuilt list.
    auto finished = [&] {
        pages_.Host().UnblockInterface();
        Fill(true);
        CurrentStage = TfrmResultCurrentStage::csInitial;
        const int packages = static_cast<int>(items_.size());
        SetTotalText(QString::fromStdString(FormatText(
            GetText("Engine", "ScanResult", "%d new drivers in %d driver packages found for your computer"),
            {std::to_string(foundDevices), std::to_string(packages)})));
        matching::WriteScanCounters(foundDevices, packages, totalDevices);
        // An empty list means nothing to update: the message is shown and the start page returns.
        if (items_.empty()) {
            ShowInformation(GetText("Panel2", "NoNewDrivers",
                                    "There are no new driver updates for your system at this time."));
            XLog::Info("Up to date form");
            pages_.Host().ShowStartPanel();
        } else {
            pages_.ChangeActivePage(TfrmMain::tsResult);
            // The list is what comes next: keys go to its top item.
            items_.back()->setFocus(Qt::OtherFocusReason);
            pages_.Host().ResultsShown();
            XLog::Info("drFinished success");
        }
        XLog::SaveAllLogs(false);
        // ScanEnded comes last, after the settings counters are written, so the start status it
        // refreshes shows this scan.
        pages_.Host().ScanEnded();
    };
    switch (status) {
    case TDriverResultStatus::drStarted:
        // Only drStarted blocks the interface. Every final status unblocks it, directly or through
        // finished.
        pages_.Host().BlockInterface();
        pages_.UpdateWaitScanningStatus(
            LangText("Panel2", "SearchingUpdates", "Searching for driver updates"),
            LangText("Engine", "SubStatusPreparing", "Preparing"), QString(), true, false, 0, 0);
        break;
    case TDriverResultStatus::drScanning:
        pages_.UpdateWaitScanningStatus(
            LangText("Panel2", "SearchingUpdates", "Searching for driver updates"),
            LangText("Engine", "SubStatusScanning", "Scanning"),
            QString::fromStdString(
                FormatText(GetText("Engine", "ScanProgress", "Found %d outdated drivers out of %d devices"),
                           {std::to_string(foundDevices), std::to_string(currentDevice)})),
            true, false, currentDevice, totalDevices);
        pages_.AddScannedDevice(QString::fromStdString(deviceName));
        // Checked on each scanned device: the user's cancel answer or closing the window stops the
        // scan.
        cancel = pages_.CancelAnswer() || pages_.Closing();
        break;
    case TDriverResultStatus::drFinished:
        finished();
        break;
    case TDriverResultStatus::drCancelled:
        // A cancelled scan that already produced results shows them as on finish; otherwise it
        // returns to the start page.
        if (!matching::GetDriverResultList(true, Folders().Work).Empty()) {
            finished();
        } else {
            pages_.Host().UnblockInterface();
            pages_.Host().ShowStartPanel();
            pages_.Host().ScanEnded();
        }
        break;
    case TDriverResultStatus::drFailed:
        // On failure the message comes first, then the interface is unblocked and the start page
        // shown.
        ShowInformation(GetText("Update", "Message4", "Error or process interrupted by user!"));
        pages_.Host().UnblockInterface();
        pages_.Host().ShowStartPanel();
        pages_.Host().ScanEnded();
        break;
    }
}

void TfrmResult::UpdaterCallback(TBaseUpdaterStatus status, int current, int total, bool& cancel) {
    switch (status) {
    case TBaseUpdaterStatus::buDownloading:
        // Only the first report, with current and total both 0, blocks the interface; later
        // reports just update the progress.
        if (current == 0 && total == 0)
            pages_.Host().BlockInterface();
        pages_.UpdateWaitUpdateStatus(LangText("Engine", "StatusUpdate", "Database updating"),
                                      LangText("Engine", "SubStatusPreparing", "Preparing"), QString(), true,
                                      false, current, total);
        // Cancel is asked on each download and extract report, from the user's answer or closing.
        cancel = pages_.CancelAnswer() || pages_.Closing();
        break;
    case TBaseUpdaterStatus::buExtracting:
        pages_.UpdateWaitUpdateStatus(LangText("Engine", "StatusUpdate", "Database updating"),
                                      LangText("Engine", "SubStatusExtracting", "Extracting"), QString(),
                                      true, true, 0, 0);
        cancel = pages_.CancelAnswer() || pages_.Closing();
        break;
    case TBaseUpdaterStatus::buCanceled:
        pages_.Host().UnblockInterface();
        pages_.Host().ShowStartPanel();
        pages_.Host().ScanEnded();
        break;
    case TBaseUpdaterStatus::buFailed:
        // A failed update leaves the scan unstarted and hands over to NoDatabaseAvailable.
        pages_.NoDatabaseAvailable();
        break;
    case TBaseUpdaterStatus::buFinished:
        break; // the page starts the scan
    }
}
