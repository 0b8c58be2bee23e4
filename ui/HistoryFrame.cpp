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

enum { kDownloaded, kInstalled, kPending };

} // namespace

TfrmHistory::TfrmHistory(TfrmMain& pages, QWidget* parent) : QWidget(parent), pages_(pages) {
    setObjectName("frmHistory");
    lblAttention_ = new QLabel(LangText("Engine", "DriverHistory", "Download history"), this);
    lblAttention_->setObjectName("Attention");

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    itemBox_ = new QWidget(scroll);
    itemLayout_ = new QVBoxLayout(itemBox_);
    itemLayout_->setContentsMargins(0, 0, 0, 0);
    itemLayout_->setSpacing(0);
    itemLayout_->addStretch();
    scroll->setWidget(itemBox_);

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
    btnInstall_->setVisible(false);
}

TfrmHistory::~TfrmHistory() {
    ClearItems();
}

void TfrmHistory::Init() {
    if (IsInit)
        return;
    IsInit = true;
    QFont font = lblAttention_->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 5);
    lblAttention_->setFont(font);
}

void TfrmHistory::ClearItems() {
    selected_ = nullptr;
    for (TResultItemWidget* item : items_)
        delete item;
    items_.clear();
}

bool TfrmHistory::Fill(bool scan) {
    XLog::Info("TfrmHistory.Fill", "begin");
    Init();
    ClearItems();
    matching::TDriversList& list = matching::GetDriverHistoryList(true, Folders().Work);
    (void)scan;
    const int count = static_cast<int>(list.Count());
    int devices = 0, newSystem = 0;
    for (int i = 0; i < count; ++i) {
        matching::TDriverPackageEntry& p = list[static_cast<size_t>(i)];
        auto* item = new TResultItemWidget(itemBox_, *this, p, (count - i) % 2 == 1, false, true, true);
        itemLayout_->insertWidget(0, item);
        items_.push_back(item);
        item->UpdateState(S::riAuto);
        devices += static_cast<int>(p.DeviceList().size());
        for (const auto& d : p.DeviceList())
            newSystem += d->IsNewSystem() ? 1 : 0;
        XLog::Info(std::string("Added old item (") + (p.IsConnected() ? "+" : "-") +
                   std::to_string(p.DeviceList().size()) + "): " + p.Caption());
    }
    QWidget* previous = lblAttention_;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        setTabOrder(previous, *it);
        previous = *it;
    }
    setTabOrder(previous, btnInstall_);
    setTabOrder(btnInstall_, btnDelete_);
    if (count == 0)
        XLog::Info("nothing to fill");
    else
        XLog::Info("Total drivers=" + std::to_string(devices) + ", Total packages=" + std::to_string(count) +
                   ", Total new=" + std::to_string(newSystem) + " (" +
                   std::to_string(devices > 0 ? newSystem * 100 / devices : 0) + "%)");
    if (!items_.empty())
        items_.back()->Select(true); // the top one
    UpdateDescription();
    return count > 0;
}

std::vector<TResultItemWidget*> TfrmHistory::VisibleItems() const {
    std::vector<TResultItemWidget*> out;
    for (TResultItemWidget* item : items_)
        if (!item->isHidden())
            out.push_back(item);
    return out;
}

void TfrmHistory::ItemSelected(TResultItemWidget& item) {
    if (selected_ && selected_ != &item)
        selected_->DeSelect();
    selected_ = &item;
    UpdateDescription();
}

QString TfrmHistory::StatusText() const {
    for (int i = 0; i < 3; ++i)
        if (panels_[i]->isVisibleTo(this))
            return statuses_[i]->text();
    return {};
}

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

void TfrmHistory::DeleteItem(TResultItemWidget& item) {
    item.Select(true);
    DeleteClick();
}

void TfrmHistory::DeleteClick() {
    if (!selected_ || selected_->isHidden()) {
        ShowInformation(GetText("Panel4", "SelectDriver", "Please select a driver!"));
        return;
    }
    if (AskYesNo(GetText("Panel4", "DeleteQuestion", "Are you sure you wish to delete driver?"), "") !=
        TDialogAnswer::daYes)
        return;
    install::DeletePackage(selected_->DriverPackage().PackageHash());
    selected_->setVisible(false);
    selected_->DeSelect();
    selected_ = nullptr;
    const std::vector<TResultItemWidget*> visible = VisibleItems();
    if (visible.empty()) {
        pages_.ChangeActivePage(TfrmMain::tsHistoryEmpty);
    } else {
        visible.back()->Select(true);
        UpdateDescription();
    }
    UpdateZebra();
}

void TfrmHistory::InstallClick() {
    if (!selected_) {
        ShowInformation(GetText("Panel4", "SelectDriver", "Please select a driver!"));
        return;
    }
    selected_->InstallClick();
}

void TfrmHistory::UpdateZebra() {
    bool odd = true;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if ((*it)->isHidden())
            continue;
        (*it)->SetOddItem(odd);
        odd = !odd;
    }
}
