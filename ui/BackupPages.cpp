#include "ui/BackupPages.h"

#include "backup/Backup.h"
#include "core/DeviceName.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Texts.h"
#include "ui/Dialogs.h"
#include "ui/DriverMainForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel* Title(QWidget* parent, const QString& text) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 5);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

} // namespace

TBackupPages::TBackupPages(TfrmMain& pages) : QObject(&pages), pages_(pages) {
    empty_ = new QWidget;
    auto* el = new QVBoxLayout(empty_);
    auto* emptyText = Title(empty_, LangText("Backup", "NoBackups", "No driver backups were made yet."));
    emptyText->setAlignment(Qt::AlignCenter);
    el->addStretch();
    el->addWidget(emptyText);
    el->addStretch();

    sets_ = new QWidget;
    auto* sl = new QVBoxLayout(sets_);
    sl->setContentsMargins(12, 8, 12, 8);
    sl->addWidget(Title(sets_, LangText("Backup", "Sets", "Driver backups")));
    setList_ = new QListWidget(sets_);
    setList_->setObjectName("BackupSets");
    sl->addWidget(setList_, 1);
    auto* open = new QPushButton(LangText("Backup", "Restore", "Restore..."), sets_);
    open->setObjectName("BackupOpen");
    connect(open, &QPushButton::clicked, this, [this] { OpenSelectedSet(); });
    connect(setList_, &QListWidget::itemActivated, this, [this] { OpenSelectedSet(); });
    sl->addWidget(open, 0, Qt::AlignRight);

    select_ = new QWidget;
    auto* ql = new QVBoxLayout(select_);
    ql->setContentsMargins(12, 8, 12, 8);
    setTitle_ = Title(select_, QString());
    ql->addWidget(setTitle_);
    itemList_ = new QListWidget(select_);
    itemList_->setObjectName("BackupItems");
    ql->addWidget(itemList_, 1);
    auto* restore =
        new QPushButton(LangText("Backup", "RestoreSelected", "Restore selected drivers"), select_);
    restore->setObjectName("BackupRestore");
    connect(restore, &QPushButton::clicked, this, [this] { RestoreSelected(); });
    auto* back = new QPushButton(LangText("Buttons", "Back", "Back"), select_);
    back->setObjectName("BackupBack");
    connect(back, &QPushButton::clicked, this, [this] { ShowBackups(); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(back);
    buttons->addStretch();
    buttons->addWidget(restore);
    ql->addLayout(buttons);
}

void TBackupPages::ShowBackups() {
    setList_->clear();
    for (const backup::TBackupBasic& b : backup::GetBackups()) {
        QString text = QString::fromStdString(FormatProgramDateTime(true, b.Date)).trimmed();
        if (!b.UserDescription.empty())
            text += "  " + QString::fromStdString(b.UserDescription);
        text += "  (" +
                QString::fromStdString(
                    FormatText(GetText("Backup", "DriverCount", "%d drivers"), {std::to_string(b.Count)})) +
                ")";
        if (b.Manifest == backup::TManifestState::msDamaged)
            text += "  " + LangText("Backup", "Damaged", "damaged");
        auto* item = new QListWidgetItem(text, setList_);
        item->setData(Qt::UserRole, QString::fromStdString(b.SaveLocation));
    }
    if (setList_->count() > 0)
        setList_->setCurrentRow(0);
    pages_.ChangeActivePage(setList_->count() > 0 ? TfrmMain::tsBackup : TfrmMain::tsBackupEmpty);
}

void TBackupPages::OpenSelectedSet() {
    QListWidgetItem* current = setList_->currentItem();
    if (!current) {
        ShowInformation(GetText("Backup", "SelectSet", "Please select a backup!"));
        return;
    }
    std::string folder = current->data(Qt::UserRole).toString().toStdString();
    while (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    setTitle_->setText(current->text());
    QPointer<TBackupPages> self(this);
    backup::StartGetBackup(folder, [self](TDriverResultStatus s, const std::string& name, int32_t cur,
                                          int32_t, int32_t total, bool& cancel) {
        if (self)
            self->JobCallback(s, name, cur, total, cancel, false);
        else
            cancel = true;
    });
}

void TBackupPages::RestoreSelected() {
    backup::TBackup* set = backup::CurrentBackupSet();
    if (!set)
        return;
    bool any = false;
    for (int i = 0; i < itemList_->count() && i < static_cast<int>(set->Items.size()); ++i) {
        set->Items[static_cast<size_t>(i)]->Selected = itemList_->item(i)->checkState() == Qt::Checked;
        any = any || set->Items[static_cast<size_t>(i)]->Selected;
    }
    if (!any) {
        ShowInformation(GetText("Panel4", "SelectDriver", "Please select a driver!"));
        return;
    }
    QPointer<TBackupPages> self(this);
    backup::RestoreBackup([self](TDriverResultStatus s, const std::string& name, int32_t cur, int32_t,
                                 int32_t total, bool& cancel) {
        if (self)
            self->JobCallback(s, name, cur, total, cancel, true);
        else
            cancel = true;
    });
}

void TBackupPages::JobCallback(TDriverResultStatus status, const std::string& name, int32_t current,
                               int32_t total, bool& cancel, bool restoring) {
    const TCurrentMode mode = restoring ? TCurrentMode::cmRestore : TCurrentMode::cmBackupScanning;
    const QString title = restoring ? LangText("Backup", "Restoring", "Restoring drivers")
                                    : LangText("Backup", "Reading", "Reading the backup");
    switch (status) {
    case TDriverResultStatus::drStarted:
        pages_.Host().BlockInterface();
        pages_.UpdateWaitStatus(title, QString(), QString(), restoring, true, mode, 0, 0);
        break;
    case TDriverResultStatus::drScanning:
        pages_.UpdateWaitStatus(title, QString::fromStdString(name), QString(), restoring, false, mode,
                                current, total);
        cancel = pages_.CancelAnswer() || pages_.Closing();
        break;
    case TDriverResultStatus::drFinished:
    case TDriverResultStatus::drCancelled:
    case TDriverResultStatus::drFailed:
        pages_.Host().UnblockInterface();
        if (restoring) {
            ShowInformation(backup::LastRestoreSucceeded()
                                ? GetText("Backup", "Restored", "The drivers were restored.")
                                : GetText("Backup", "RestoreFailed", "No driver could be restored."));
            ShowBackups();
        } else if (backup::TBackup* set = backup::CurrentBackupSet()) {
            itemList_->clear();
            for (const auto& item : set->Items) {
                auto* row =
                    new QListWidgetItem(QString::fromStdString(ReadableDeviceName(item->Description) + "  " +
                                                               item->Version + "  (" + item->ClassName + ")"),
                                        itemList_);
                row->setFlags(item->Valid
                                  ? (Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable)
                                  : Qt::ItemIsSelectable);
                row->setCheckState(item->Valid ? Qt::Checked : Qt::Unchecked);
            }
            pages_.ChangeActivePage(TfrmMain::tsBackupSelect);
        } else {
            ShowInformation(GetText("Backup", "ReadFailed", "The backup could not be read."));
            ShowBackups();
        }
        emit jobDone();
        break;
    }
}
