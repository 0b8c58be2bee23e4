/*
 * Builds the download-history page on top of TItemListFrame: a title, the scrolling item list,
 * three description panels (downloaded, installed, pending), and the Install and Delete buttons.
 * Fill rebuilds the items from the driver history list and selects the top one. Every selection
 * change comes back through SelectionChanged to UpdateDescription, which shows at most one panel.
 * Deleting removes the package and hides its item, then selects the topmost remaining visible item
 * or switches the main pages to the empty-history sheet.
 */
#include "ui/HistoryFrame.h"

#include "base/DateTime.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Texts.h"
#include "install/Pipeline.h"
#include "platform/Files.h"
#include "scan/CoreDriverList.h"
#include "ui/Dialogs.h"
#include "ui/DriverMainForm.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using S = matching::TResultItemState;

namespace {

// Panel indexes; the status texts and panel names below are listed in this same order.
enum { kDownloaded, kInstalled, kPending };

} // namespace

TfrmHistory::TfrmHistory(TfrmMain& pages, QWidget* parent) : TItemListFrame(pages, parent) {
    setObjectName("frmHistory");
    lblAttention_->setText(LangText("Engine", "DriverHistory", "Download history"));
    QScrollArea* scroll = MakeItemScroll();

    // Each panel's status text is fixed here; later only its name and date labels change.
    const QString statusTexts[3] = {
        LangText("Panel4", "StatusDownloaded", "This driver has not yet been installed"),
        LangText("Panel4", "StatusSuccess", "Successfully installed"),
        LangText(
            "Panel4", "StatusPending",
            "There was a problem installing this driver. Future scans will search for a better solution.")};
    const char* panelNames[3] = {"DownloadedPanel", "InstalledPanel", "PendingPanel"};
    auto* details = new QVBoxLayout;
    for (int i = 0; i < 3; ++i) {
        panels_[i] = new QWidget(this);
        panels_[i]->setObjectName(panelNames[i]);
        auto* grid = new QGridLayout(panels_[i]);
        grid->setContentsMargins(4, 4, 4, 4);
        grid->addWidget(new QLabel(LangText("Panel4", "DriverName", "Driver name") + ":", panels_[i]), 0, 0);
        grid->addWidget(new QLabel(LangText("Panel4", "DriverDownloaded", "Download date") + ":", panels_[i]),
                        1, 0);
        grid->addWidget(new QLabel(LangText("Panel4", "DriverStatus", "Driver status") + ":", panels_[i]), 2,
                        0);
        names_[i] = new QLabel(panels_[i]);
        names_[i]->setWordWrap(true);
        dates_[i] = new QLabel(panels_[i]);
        statuses_[i] = new QLabel(statusTexts[i], panels_[i]);
        statuses_[i]->setObjectName("Status");
        statuses_[i]->setWordWrap(true);
        grid->addWidget(names_[i], 0, 1);
        grid->addWidget(dates_[i], 1, 1);
        grid->addWidget(statuses_[i], 2, 1);
        grid->setColumnStretch(1, 1);
        panels_[i]->setVisible(false);
        details->addWidget(panels_[i]);
    }

    btnDelete_ = new QPushButton(LangText("Panel4", "Delete", "Delete"), this);
    btnDelete_->setObjectName("HistoryDelete");
    connect(btnDelete_, &QPushButton::clicked, this, [this] { DeleteClick(); });
    btnInstall_ = new QPushButton(LangText("Panel4", "Install", "Install"), this);
    btnInstall_->setObjectName("HistoryInstall");
    connect(btnInstall_, &QPushButton::clicked, this, [this] { InstallClick(); });
    auto* buttons = new QHBoxLayout;
    buttons->addLayout(details, 1);
    buttons->addWidget(btnInstall_, 0, Qt::AlignBottom);
    buttons->addWidget(btnDelete_, 0, Qt::AlignBottom);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->addWidget(lblAttention_);
    layout->addWidget(scroll, 1);
    layout->addLayout(buttons);
    // Hidden until UpdateDescription finds a selected item that can be installed.
    btnInstall_->setVisible(false);
}

// The scan argument is unused. Init makes the title bold and larger once. Items are inserted at
// the top of the layout, so the last one added, items_.back(), is the topmost.
bool TfrmHistory::Fill(bool scan) {
    XLog::Info("TfrmHistory.Fill", "begin");
    Init();
    ClearItems();
    (void)scan;
    AddItems(matching::GetDriverHistoryList(true, Folders().Work), {});
    // Tab order runs from the title through the items top-down, each followed by its own buttons,
    // then Install and Delete.
    ChainTabOrder(lblAttention_, {btnInstall_, btnDelete_});
    if (!items_.empty())
        items_.back()->Select(true); // the top one
    UpdateDescription();
    return !items_.empty();
}

// items_ is in order of addition, which is bottom-up on screen, so back() is the topmost visible
// item.
std::vector<TResultItemWidget*> TfrmHistory::VisibleItems() const {
    std::vector<TResultItemWidget*> out;
    for (TResultItemWidget* item : items_)
        if (!item->isHidden())
            out.push_back(item);
    return out;
}

// isVisibleTo(this) answers correctly even while the frame itself is hidden; the result is empty
// when no panel is shown.
QString TfrmHistory::StatusText() const {
    for (int i = 0; i < 3; ++i)
        if (panels_[i]->isVisibleTo(this))
            return statuses_[i]->text();
    return {};
}

// Everything is hidden first so the previous selection's panel never lingers. Install needs a
// ready or pending state, a package that is present, and the item's own permission. Any state
// outside the three groups below leaves every panel hidden.
void TfrmHistory::UpdateDescription() {
    for (QWidget* panel : panels_)
        panel->setVisible(false);
    btnInstall_->setVisible(false);
    if (!selected_)
        return;
    const matching::TDriverPackageEntry& p = selected_->DriverPackage();
    const S state = selected_->CurrentState();
    btnInstall_->setVisible((state == S::riReadyInstall || state == S::riPending) && p.IsPresent() &&
                            selected_->AllowInstallButton());
    int panel = -1;
    if (state == S::riReadyInstall)
        panel = kDownloaded;
    else if (state == S::riFinished || state == S::riRebootRequired)
        panel = kInstalled;
    else if (state == S::riPending || state == S::riError || state == S::riMissing)
        panel = kPending;
    if (panel < 0)
        return;
    names_[panel]->setText(selected_->CaptionText());
    dates_[panel]->setText(QString::fromStdString(FormatProgramDate(false, p.Downloaded())));
    panels_[panel]->setVisible(true);
}

// Selecting first makes DeleteClick act on this item; the confirmation question is still asked.
void TfrmHistory::DeleteItem(TResultItemWidget& item) {
    item.Select(true);
    DeleteClick();
}

void TfrmHistory::DeleteClick() {
    // A hidden selected item counts as no selection.
    if (!selected_ || selected_->isHidden()) {
        ShowInformation(GetText("Panel4", "SelectDriver", "Please select a driver!"));
        return;
    }
    if (AskYesNo(GetText("Panel4", "DeleteQuestion", "Are you sure you wish to delete driver?"), "") !=
        TDialogAnswer::daYes)
        return;
    install::DeletePackage(selected_->DriverPackage().PackageHash());
    // The item is only hidden, not destroyed; it stays in items_ until the next Fill rebuilds the
    // list.
    selected_->setVisible(false);
    selected_->DeSelect();
    selected_ = nullptr;
    const std::vector<TResultItemWidget*> visible = VisibleItems();
    if (visible.empty()) {
        pages_.ChangeActivePage(TfrmMain::tsHistoryEmpty);
    } else {
        // The topmost remaining item becomes the selection.
        visible.back()->Select(true);
        UpdateDescription();
    }
    // Re-stripes the list so the shown items still alternate after the gap.
    UpdateZebra();
}

void TfrmHistory::InstallClick() {
    if (!selected_) {
        ShowInformation(GetText("Panel4", "SelectDriver", "Please select a driver!"));
        return;
    }
    selected_->InstallClick();
}
