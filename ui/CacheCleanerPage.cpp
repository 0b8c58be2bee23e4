/*
 * Runs a driver cache scan and cleanup as a four-sheet stacked page whose indexes follow TSheet.
 * StartScan shows the scanning sheet and starts a timer. The first tick runs the whole scan
 * through cleaner_, and later ticks only move the progress bar until kTicks or a cancel. OnTick
 * then fills the checked list or shows the "nothing to clean" message. Clean deletes the checked
 * rows' files and shows the success or failed sheet. Both paths emit blockNavigation(true) first
 * and blockNavigation(false) when they finish.
 */
#include "ui/CacheCleanerPage.h"

#include "core/FileUtils.h"
#include "core/Texts.h"
#include "ui/Dialogs.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// The scanning sheet lasts kTicks × kTickMs = 60 × 100 ms, about six seconds, unless a cancel ends
// it sooner; kTicks is also the progress bar's maximum.
constexpr int kTicks = 60;
constexpr int kTickMs = 100;

QString Tr(std::string_view section, std::string_view ident, std::string_view def) {
    return QString::fromStdString(GetText(section, ident, def));
}

// Narrows the unsigned byte count to the signed type that FormatSize takes, and passes false as
// its first argument unchanged.
QString Size(uint64_t bytes) {
    return QString::fromStdString(FormatSize(false, static_cast<int64_t>(bytes)));
}

// pointDelta is added to the label's inherited point size, so a 9 pt default font with pointDelta
// 6 gives 15 pt.
QLabel* WrappedLabel(const QString& text, QWidget* parent, int pointDelta = 0, bool bold = false) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont f = label->font();
    f.setPointSize(f.pointSize() + pointDelta);
    f.setBold(bold);
    label->setFont(f);
    return label;
}

} // namespace

// The sheets are added in TSheet order (scanning 0, result 1, success 2, failed 3), because
// Sheet() casts the current index and the code switches sheets by enum value. Reordering these
// calls would break both. The timer is only connected here; StartScan starts it.
TCacheCleanerPage::TCacheCleanerPage(QWidget* parent) : QWidget(parent) {
    setObjectName("CacheCleanerPage");
    sheets_ = new QStackedWidget(this);
    sheets_->addWidget(CreateScanningSheet());
    sheets_->addWidget(CreateResultSheet());
    // successText_ and failedText_ are passed by reference and get their labels assigned inside
    // CreateMessageSheet; until then they are null.
    sheets_->addWidget(CreateMessageSheet(successText_, "SuccessSheet"));
    sheets_->addWidget(CreateMessageSheet(failedText_, "FailedSheet"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(sheets_);
    timer_.setInterval(kTickMs);
    connect(&timer_, &QTimer::timeout, this, [this] { OnTick(); });
}

QWidget* TCacheCleanerPage::CreateScanningSheet() {
    auto* sheet = new QWidget(this);
    sheet->setObjectName("ScanningSheet");
    auto* v = new QVBoxLayout(sheet);
    v->addWidget(
        WrappedLabel(Tr("Cache", "ScanCaption", "Scanning for Driver Cache files..."), sheet, 6, true));
    v->addWidget(WrappedLabel(
        Tr("Cache", "ScanSubCaption", "Free up disk space by removing driver cache files"), sheet, 1));
    progress_ = new QProgressBar(sheet);
    progress_->setObjectName("Progress");
    progress_->setRange(0, kTicks);
    progress_->setTextVisible(false);
    v->addWidget(progress_);
    v->addSpacing(12);
    v->addWidget(WrappedLabel(Tr("Cache", "Description1", "What is Driver Cache?"), sheet, 2, true));
    v->addWidget(WrappedLabel(
        Tr("Cache", "Description2",
           "When you install a device driver on your computer, files are placed in a temporary directory "
           "referred to as the driver cache. Once the driver has been successfully installed there is no "
           "reason to keep these cache files."),
        sheet));
    v->addWidget(WrappedLabel(Tr("Cache", "Description3",
                                 "Removing unnecessary cache files helps you reclaim valuable disk space."),
                              sheet));
    v->addStretch();
    auto* cancel = new QPushButton(Tr("Buttons", "Cancel", "Cancel"), sheet);
    cancel->setObjectName("CancelScan");
    cancel->setFlat(true);
    // Any answer other than daNo sets the flag, so daFailed also cancels when no dialog can be
    // shown. The flag is read by the predicate given to Scan and by the next tick.
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (AskYesNo(GetText("Buttons", "Question", "Are you sure you wish to stop this scan?"),
                     GetText("Buttons", "Confirmation", "Confirmation")) != TDialogAnswer::daNo)
            cancelRequested_ = true;
    });
    v->addWidget(cancel, 0, Qt::AlignRight);
    return sheet;
}

QWidget* TCacheCleanerPage::CreateResultSheet() {
    auto* sheet = new QWidget(this);
    sheet->setObjectName("ResultSheet");
    auto* v = new QVBoxLayout(sheet);
    heading_ = WrappedLabel("", sheet, 4, true);
    heading_->setObjectName("Heading");
    v->addWidget(heading_);
    list_ = new QListWidget(sheet);
    list_->setObjectName("Files");
    // Stretch factor 1 gives the file list all spare height.
    v->addWidget(list_, 1);
    auto* row = new QHBoxLayout;
    auto* checkAll = new QPushButton(Tr("Buttons", "CheckAll", "Check all"), sheet);
    auto* uncheckAll = new QPushButton(Tr("Buttons", "UncheckAll", "Uncheck all"), sheet);
    connect(checkAll, &QPushButton::clicked, this, [this] { SetAllChecked(true); });
    connect(uncheckAll, &QPushButton::clicked, this, [this] { SetAllChecked(false); });
    row->addWidget(checkAll);
    row->addWidget(uncheckAll);
    // Wraps in a small window instead of pushing Fix Now out of it.
    QLabel* clickToFix =
        WrappedLabel(Tr("Panel2", "ClickToFix", "Select Fix Now to remove all selected cache files"), sheet);
    clickToFix->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(clickToFix, 1);
    auto* fix = new QPushButton(Tr("Panel2", "FixNow", "Fix Now"), sheet);
    fix->setObjectName("FixNow");
    fix->setDefault(true);
    connect(fix, &QPushButton::clicked, this, [this] { Clean(); });
    row->addWidget(fix);
    v->addLayout(row);
    return sheet;
}

// Stores the created label through the reference parameter. The stretches above and below centre
// it vertically.
QWidget* TCacheCleanerPage::CreateMessageSheet(QLabel*& text, const char* objectName) {
    auto* sheet = new QWidget(this);
    sheet->setObjectName(objectName);
    auto* v = new QVBoxLayout(sheet);
    text = WrappedLabel("", sheet, 3);
    text->setObjectName("Message");
    text->setAlignment(Qt::AlignCenter);
    v->addStretch();
    v->addWidget(text);
    v->addStretch();
    return sheet;
}

TCacheCleanerPage::TSheet TCacheCleanerPage::Sheet() const {
    return static_cast<TSheet>(sheets_->currentIndex());
}

// Resets the tick count, the cancel flag and the bar before the timer starts, so a second scan
// starts from zero.
void TCacheCleanerPage::StartScan() {
    emit blockNavigation(true);
    cancelRequested_ = false;
    ticks_ = 0;
    progress_->setValue(0);
    sheets_->setCurrentIndex(csScanning);
    timer_.start();
}

// On the first tick (ticks_ 0) the scan runs to completion inside this call. Each tick then adds
// one to ticks_. Ticks 1 to 59 return early, and tick 60 or a cancel falls through to the finish.
void TCacheCleanerPage::OnTick() {
    if (ticks_ == 0)
        cleaner_.Scan([this] { return cancelRequested_; });
    ++ticks_;
    progress_->setValue(ticks_);
    if (ticks_ < kTicks && !cancelRequested_)
        return;
    timer_.stop();
    list_->clear();
    // A cancelled scan shows the same "nothing to clean" message as an empty one, even if Scan had
    // found files.
    if (cancelRequested_ || cleaner_.Files().empty()) {
        successText_->setText(
            Tr("Cache", "NothingClean", "There are no old driver cache files to clean at this time"));
        sheets_->setCurrentIndex(csSuccess);
    } else {
        // Rows are added in Files() order and all start checked; Clean maps row i back to
        // Files()[i].
        for (const TCacheFile& f : cleaner_.Files()) {
            auto* item = new QListWidgetItem(QString::fromStdString(f.path), list_);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Checked);
        }
        QString heading = Tr("Cache", "Attention", "Attention") + "! " + " " +
                          Tr("Cache", "Found", "%s of driver cache files availabe for cleaning")
                              .replace("%s", Size(cleaner_.TotalSize()));
        heading_->setText(heading);
        QFont f = heading_->font();
        // A heading longer than 52 characters gets a fixed 13 pt font so it fits. Shorter headings
        // use the application font plus 4 points.
        f.setPointSize(heading.size() > 52 ? 13 : QApplication::font().pointSize() + 4);
        heading_->setFont(f);
        sheets_->setCurrentIndex(csResult);
    }
    emit blockNavigation(false);
    emit scanFinished();
}

void TCacheCleanerPage::SetAllChecked(bool checked) {
    for (int i = 0; i < list_->count(); ++i)
        list_->item(i)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void TCacheCleanerPage::Clean() {
    std::vector<TCacheFile> chosen;
    // Row index and file index must agree; the loop stops at the shorter of the two counts.
    for (int i = 0; i < list_->count() && i < static_cast<int>(cleaner_.Files().size()); ++i)
        if (list_->item(i)->checkState() == Qt::Checked)
            chosen.push_back(cleaner_.Files()[static_cast<size_t>(i)]);
    // With nothing checked, the page returns without blocking navigation. The hint appears only
    // when the shared Form3a exists and a person can answer it.
    if (chosen.empty()) {
        if (Form3a() && DialogsCanBeAnswered())
            Form3a()->ShowInformation(GetText("Uninstall", "Message1", "Please select item(s) to remove."));
        return;
    }
    emit blockNavigation(true);
    // A temporary top-level window. processEvents lets it paint before the blocking Clean call
    // holds the event loop.
    QLabel wait(Tr("Panel3", "PleaseWait", "Please wait") + "...", this, Qt::Dialog);
    wait.setObjectName("PleaseWait");
    wait.setMargin(20);
    wait.show();
    QApplication::processEvents();
    // Kept in lastResult_ so that LastResult() reports the latest cleanup.
    lastResult_ = TDriverCacheCleaner::Clean(chosen);
    QString cleaned = Tr("Cache", "Cleaned", "%s of driver cache successfully cleaned")
                          .replace("%s", Size(lastResult_.cleanedSize)) +
                      "\n\n" +
                      Tr("Cache", "TotalCleaned", "Total cleaned to date: %s")
                          .replace("%s", Size(lastResult_.totalCleaned));
    if (lastResult_.failed.empty()) {
        successText_->setText(cleaned);
        sheets_->setCurrentIndex(csSuccess);
    } else {
        // What stayed is named, so the user knows the space was not freed.
        QString kept = Tr("Cache", "NotCleaned", "These files could not be deleted (in use or protected):");
        // At most 10 failed paths are listed; with 12 failures, 10 paths are shown followed by a
        // "..." line.
        for (size_t i = 0; i < lastResult_.failed.size() && i < 10; ++i)
            kept += "\n" + QString::fromStdString(lastResult_.failed[i].path);
        if (lastResult_.failed.size() > 10)
            kept += "\n...";
        failedText_->setText(cleaned + "\n\n" + kept);
        sheets_->setCurrentIndex(csFailed);
    }
    wait.close();
    emit blockNavigation(false);
    emit cleanFinished();
}
