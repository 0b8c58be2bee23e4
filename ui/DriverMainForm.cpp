/*
 * Hosts the driver program's main pages as tsCount sheets in a QStackedWidget, indexed by
 * TTabSheet. Some sheets are built here, and others come from TfrmResult, TfrmHistory and
 * TBackupPages. InitAndScanResultFrame may update the driver base through UpdaterCallback, then
 * StartScan forwards scan reports to the result frame. A missing base leads to a disk-space check
 * or a server test on its own thread, which ends on the no-internet sheet. Close buttons go to the
 * page recorded in nextTab_, successNextTab_ or noInetNextTab_. The closing_ flag and QPointer
 * captures stop late callbacks from acting on a page being destroyed.
 */
#include "ui/DriverMainForm.h"

#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/ProcessUtils.h"
#include "core/Texts.h"
#include "install/repair/WindowsRepair.h"
#include "net/Servers.h"
#include "net/Statistics.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "scan/Core.h"
#include "ui/BackupPages.h"
#include "ui/Dialogs.h"
#include "ui/GuiUtils.h"
#include "ui/HistoryFrame.h"
#include "ui/ResultFrame.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <atomic>

namespace {

// Two InitAndScanResultFrame calls less than 2000 ms apart are treated as one; the second is
// rejected.
constexpr uint64_t kScanDebounceMs = 2000;
// Below this free space in the work folder, NoDatabaseAvailable reports a disk problem instead of
// testing the server.
constexpr uint64_t kMinFreeSpace = 52428800; // 50 MiB

// These names must follow TTabSheet order. The static_assert checks only the count, not the order.
const char* const kSheetNames[] = {"tsWait",           "tsResult",       "tsSuccess", "tsFailedInstall",
                                   "tsHistory",        "tsHistoryEmpty", "tsUpdate",  "tsScanning",
                                   "tsBrokenHardware", "tsBackupEmpty",  "tsBackup",  "tsBackupSelect",
                                   "tsNoInet"};
static_assert(std::size(kSheetNames) == TfrmMain::tsCount);

// Centred, wrapping label. pointDelta is added to the inherited size and may be negative; the wait
// commentary line uses -1.
QLabel* Line(QWidget* parent, const char* name, int pointDelta = 0, bool bold = false) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() + pointDelta);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

} // namespace

QString LangText(std::string_view section, std::string_view ident, std::string_view def) {
    return QString::fromStdString(GetText(section, ident, def));
}

// The server test on a thread of its own; its answer comes back to the page through the event loop.
class TfrmMain::TServerTest {
public:
    // TestServer runs on the worker thread. Its outcome is posted to the application object's
    // thread with a queued call, and the QPointer there turns into null if the page has been
    // destroyed.
    TServerTest(TfrmMain* page, bool isDB) {
        QPointer<TfrmMain> target(page);
        thread_ = std::thread([target, isDB] {
            std::string error;
            const bool passed = TestServer(error);
            QMetaObject::invokeMethod(
                qApp,
                [target, isDB, passed, error] {
                    if (!target)
                        return;
                    target->serverTest_.reset(); // joins: the thread has nothing left to do
                    // serverTest_ is released before this check, so even a closing page joins the
                    // finished thread.
                    if (target->closing_)
                        return;
                    // A passing test still shows the no-internet sheet, but with an empty error
                    // the detail lines stay hidden.
                    target->ShowNoInet(isDB, passed ? std::string() : error);
                    emit target->serverTestDone();
                },
                Qt::QueuedConnection);
        });
    }
    // Destroying a TServerTest blocks until TestServer returns.
    ~TServerTest() {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};

// Any value outside 0..tsCount-1, tsNone included, yields "tsNone".
const char* TfrmMain::SheetName(TTabSheet sheet) {
    return sheet >= 0 && sheet < tsCount ? kSheetNames[sheet] : "tsNone";
}

// Every sheets_ slot must be filled before the loop below, which dereferences all tsCount entries.
// Insertion order makes the stack index equal the TTabSheet value. The page opens on tsResult.
TfrmMain::TfrmMain(TDriverPagesHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName("frmMain");
    pages_ = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pages_);

    result_ = new TfrmResult(*this);
    history_ = new TfrmHistory(*this);
    sheets_[tsWait] = MakeWaitSheet();
    sheets_[tsResult] = result_;
    // The OK button closes to successNextTab_, or to tsResult when none was given.
    sheets_[tsSuccess] = MakeMessageSheet(
        successText_, LangText("Buttons", "OK", "OK"),
        [this] {
            host_.UnblockInterface();
            CloseToNext(successNextTab_ == tsNone ? tsResult : successNextTab_);
        },
        "Success");
    sheets_[tsFailedInstall] = MakeMessageSheet(
        failedText_, LangText("Buttons", "Close", "Close"),
        [this] {
            host_.UnblockInterface();
            CloseToNext(nextTab_ == tsNone ? tsResult : nextTab_);
        },
        "FailedInstall");
    sheets_[tsHistory] = history_;
    sheets_[tsHistoryEmpty] = MakeHistoryEmptySheet();
    sheets_[tsUpdate] = MakeUpdateSheet();
    sheets_[tsScanning] = MakeScanningSheet();
    sheets_[tsBrokenHardware] = MakeBrokenHardwareSheet();
    backup_ = new TBackupPages(*this);
    sheets_[tsBackupEmpty] = backup_->EmptySheet();
    sheets_[tsBackup] = backup_->SetsSheet();
    sheets_[tsBackupSelect] = backup_->SelectSheet();
    sheets_[tsNoInet] = MakeNoInetSheet();
    for (int i = 0; i < tsCount; ++i) {
        sheets_[i]->setObjectName(kSheetNames[i]);
        pages_->addWidget(sheets_[i]);
    }
    pages_->setCurrentWidget(sheets_[tsResult]);
}

// closing_ is set before the server thread is joined, so late callbacks that check it do nothing.
TfrmMain::~TfrmMain() {
    closing_ = true;
    serverTest_.reset();
}

QWidget* TfrmMain::Sheet(TTabSheet sheet) const {
    return sheet >= 0 && sheet < tsCount ? sheets_[sheet] : nullptr;
}

// Linear search; returns tsNone when the current widget is none of the sheets.
TfrmMain::TTabSheet TfrmMain::ActivePage() const {
    for (int i = 0; i < tsCount; ++i)
        if (pages_->currentWidget() == sheets_[i])
            return static_cast<TTabSheet>(i);
    return tsNone;
}

QLabel* TfrmMain::WaitLine(int n) const {
    return n >= 0 && n < 4 ? waitLines_[n] : nullptr;
}

QWidget* TfrmMain::MakeWaitSheet() {
    auto* sheet = new QWidget(this);
    auto* l = new QVBoxLayout(sheet);
    l->addStretch();
    const char* names[] = {"WaitMain", "WaitSecond", "WaitThird", "WaitCommentary"};
    for (int i = 0; i < 4; ++i) {
        waitLines_[i] = Line(sheet, names[i], i == 0 ? 6 : (i == 3 ? -1 : 1), i == 0);
        l->addWidget(waitLines_[i]);
    }
    waitBar_ = new QProgressBar(sheet);
    waitBar_->setObjectName("WaitBar");
    waitBar_->setTextVisible(false);
    l->addWidget(waitBar_);
    waitCancel_ = MakeLinkButton(sheet, LangText("Buttons", "Cancel", "Cancel"), "WaitCancel");
    connect(waitCancel_, &QPushButton::clicked, this, [this] { CancelLinkClick(); });
    l->addWidget(waitCancel_, 0, Qt::AlignHCenter);
    l->addStretch();
    l->setContentsMargins(100, 20, 100, 20);
    return sheet;
}

QWidget* TfrmMain::MakeUpdateSheet() {
    auto* sheet = new QWidget(this);
    auto* l = new QVBoxLayout(sheet);
    l->addStretch();
    const char* names[] = {"UpdateMain", "UpdateSecond", "UpdateThird"};
    for (int i = 0; i < 3; ++i) {
        updateLines_[i] = Line(sheet, names[i], i == 0 ? 6 : 1, i == 0);
        l->addWidget(updateLines_[i]);
    }
    updateBar_ = new QProgressBar(sheet);
    updateBar_->setObjectName("UpdateBar");
    l->addWidget(updateBar_);
    auto* cancel = MakeLinkButton(sheet, LangText("Buttons", "Cancel", "Cancel"), "UpdateCancel");
    connect(cancel, &QPushButton::clicked, this, [this] { CancelLinkClick(); });
    l->addWidget(cancel, 0, Qt::AlignHCenter);
    l->addStretch();
    l->setContentsMargins(60, 20, 60, 20);
    return sheet;
}

QWidget* TfrmMain::MakeScanningSheet() {
    auto* sheet = new QWidget(this);
    auto* l = new QVBoxLayout(sheet);
    const char* names[] = {"ScanMain", "ScanSecond", "ScanThird"};
    for (int i = 0; i < 3; ++i) {
        scanLines_[i] = Line(sheet, names[i], i == 0 ? 6 : 1, i == 0);
        l->addWidget(scanLines_[i]);
    }
    scanBar_ = new QProgressBar(sheet);
    scanBar_->setObjectName("ScanBar");
    l->addWidget(scanBar_);
    scanList_ = new QListWidget(sheet);
    scanList_->setObjectName("ScannedDevices");
    scanList_->setFocusPolicy(Qt::NoFocus);
    l->addWidget(scanList_, 1);
    scanCancel_ = MakeLinkButton(sheet, LangText("Buttons", "Cancel", "Cancel"), "ScanCancel");
    connect(scanCancel_, &QPushButton::clicked, this, [this] { CancelLinkClick(); });
    l->addWidget(scanCancel_, 0, Qt::AlignHCenter);
    l->setContentsMargins(40, 20, 40, 12);
    return sheet;
}

QWidget* TfrmMain::MakeMessageSheet(QLabel*& text, const QString& button, std::function<void()> onClick,
                                    const char* name) {
    auto* sheet = new QWidget(this);
    auto* l = new QVBoxLayout(sheet);
    text = Line(sheet, name, 3, true);
    auto* b = new QPushButton(button, sheet);
    b->setObjectName(QString(name) + "Button");
    b->setMinimumWidth(120);
    // The handler is moved into the connection, so each message sheet owns its own close action.
    connect(b, &QPushButton::clicked, this, std::move(onClick));
    l->addStretch();
    l->addWidget(text);
    l->addSpacing(16);
    l->addWidget(b, 0, Qt::AlignHCenter);
    l->addStretch();
    l->setContentsMargins(60, 20, 60, 20);
    return sheet;
}

QWidget* TfrmMain::MakeBrokenHardwareSheet() {
    auto* sheet = new QWidget(this);
    auto* l = new QVBoxLayout(sheet);
    brokenText_ = Line(sheet, "BrokenText", 3, true);
    brokenText_->setText(LangText("Engine", "BrokenHardware",
                                  "The new driver was installed, but a device stopped working with it. "
                                  "Uninstalling the device and restarting your PC lets Windows set it up "
                                  "again."));
    auto* uninstall = new QPushButton(LangText("Engine", "UninstallRestart", "Uninstall and restart"), sheet);
    uninstall->setObjectName("UninstallRestart");
    // The reboot follows only when UninstallBrokenDevices reports success.
    connect(uninstall, &QPushButton::clicked, this, [] {
        if (install::UninstallBrokenDevices())
            RebootSystem();
    });
    auto* close = new QPushButton(LangText("Buttons", "Close", "Close"), sheet);
    close->setObjectName("BrokenClose");
    connect(close, &QPushButton::clicked, this, [this] {
        host_.UnblockInterface();
        CloseToNext(nextTab_ == tsNone ? tsResult : nextTab_);
    });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(uninstall);
    buttons->addWidget(close);
    buttons->addStretch();
    l->addStretch();
    l->addWidget(brokenText_);
    l->addSpacing(16);
    l->addLayout(buttons);
    l->addStretch();
    l->setContentsMargins(60, 20, 60, 20);
    return sheet;
}

QWidget* TfrmMain::MakeNoInetSheet() {
    auto* sheet = new QWidget(this);
    auto* l = new QVBoxLayout(sheet);
    noInetFirst_ = Line(sheet, "NoInetFirst", 3, true);
    noInetInfo_ = Line(sheet, "NoInetInfo", 0);
    noInetInfo_->setText(LangText(
        "Internet", "Info", "Here is some information which may help you understand what caused the issue:"));
    browser_ = new QTextBrowser(sheet);
    browser_->setObjectName("NoInetBrowser");
    browser_->setFocusPolicy(Qt::NoFocus); // no tab stop
    browser_->setOpenLinks(false);
    auto* proxy =
        MakeLinkButton(sheet, LangText("Internet", "ProxySettings", "proxy settings"), "ProxySettings");
    connect(proxy, &QPushButton::clicked, this, [this] { host_.OpenInternetSettings(); });
    auto* close = new QPushButton(LangText("Buttons", "Close", "Close"), sheet);
    close->setObjectName("NoInetClose");
    // With no recorded next page, closing returns to the host's start panel.
    connect(close, &QPushButton::clicked, this, [this] {
        host_.UnblockInterface();
        if (noInetNextTab_ == tsNone)
            host_.ShowStartPanel();
        else
            ChangeActivePage(noInetNextTab_);
    });
    l->addWidget(noInetFirst_);
    l->addWidget(noInetInfo_);
    l->addWidget(browser_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(proxy);
    buttons->addStretch();
    buttons->addWidget(close);
    l->addLayout(buttons);
    l->setContentsMargins(40, 20, 40, 12);
    return sheet;
}

QWidget* TfrmMain::MakeHistoryEmptySheet() {
    auto* sheet = new QWidget(this);
    auto* l = new QVBoxLayout(sheet);
    historyEmptyText_ = Line(sheet, "HistoryEmptyText", 3);
    historyEmptyText_->setText(LangText("Engine", "NothingDownloaded",
                                        "Nothing was downloaded yet. Click Start Scan button to scan"));
    auto* scan = new QPushButton(LangText("Buttons", "StartScan", "Start Scan"), sheet);
    scan->setObjectName("HistoryStartScan");
    connect(scan, &QPushButton::clicked, this, [this] { host_.StartScanFromScanTab(); });
    l->addStretch();
    l->addWidget(historyEmptyText_);
    l->addSpacing(16);
    l->addWidget(scan, 0, Qt::AlignHCenter);
    l->addStretch();
    return sheet;
}

// Out-of-range pages are ignored. Any other call overwrites nextTab_ with nextPage, including
// one-argument calls that take the default.
void TfrmMain::ChangeActivePage(TTabSheet page, TTabSheet nextPage) {
    if (page < 0 || page >= tsCount)
        return;
    nextTab_ = nextPage;
    // One repaint for the switch.
    setUpdatesEnabled(false);
    pages_->setCurrentWidget(sheets_[page]);
    setUpdatesEnabled(true);
    KeepFocusUsable(sheets_[page]);
    emit pageChanged(page);
}

// tsHistory goes through ShowHistory, so an empty history lands on tsHistoryEmpty instead.
void TfrmMain::CloseToNext(TTabSheet next) {
    if (next == tsHistory)
        ShowHistory();
    else
        ChangeActivePage(next);
}

// With a known total, the bar shows permille: 3 000 000 000 of 6 000 000 000 bytes gives 500. With
// no total, it becomes a busy indicator if showVary is set, and is hidden otherwise.
void TfrmMain::ShowProgress(QProgressBar* bar, bool showVary, int64_t current, int64_t total) {
    if (total > 0) {
        bar->setVisible(true);
        // Permille: the bar's int range would not hold large byte counts.
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(std::clamp<int64_t>(current * 1000 / total, 0, 1000)));
    } else if (showVary) {
        bar->setVisible(true);
        bar->setRange(0, 0); // the moving bar
    } else {
        bar->setVisible(false);
    }
}

// The commentary line is shown only when it has text.
void TfrmMain::UpdateWaitStatus(const QString& status, const QString& second, const QString& third,
                                bool showCancel, bool showVaryProgress, TCurrentMode mode, int64_t current,
                                int64_t total, const QString& commentary) {
    currentMode_ = mode;
    waitLines_[0]->setText(status);
    waitLines_[1]->setText(second);
    waitLines_[2]->setText(third);
    waitLines_[3]->setText(commentary);
    waitLines_[3]->setVisible(!commentary.isEmpty());
    waitCancel_->setVisible(showCancel);
    ShowProgress(waitBar_, showVaryProgress, current, total);
    // On entering the wait sheet, a stale cancel answer is cleared, and nextTab_ is passed back so
    // the switch keeps it.
    if (ActivePage() != tsWait) {
        cancelAnswer_ = false;
        ChangeActivePage(tsWait, nextTab_);
    }
}

void TfrmMain::UpdateWaitUpdateStatus(const QString& status, const QString& second, const QString& third,
                                      bool showCancel, bool showVaryProgress, int64_t current,
                                      int64_t total) {
    updateLines_[0]->setText(status);
    updateLines_[1]->setText(second);
    updateLines_[2]->setText(third);
    // The update sheet's cancel button is not kept in a field, so it is found by object name.
    sheets_[tsUpdate]->findChild<QPushButton*>("UpdateCancel")->setVisible(showCancel);
    ShowProgress(updateBar_, showVaryProgress, current, total);
    if (ActivePage() != tsUpdate)
        ChangeActivePage(tsUpdate);
}

void TfrmMain::UpdateWaitScanningStatus(const QString& status, const QString& second, const QString& third,
                                        bool showCancel, bool showVaryProgress, int64_t current,
                                        int64_t total) {
    currentMode_ = TCurrentMode::cmDriverScanning;
    scanLines_[0]->setText(status);
    scanLines_[1]->setText(second);
    scanLines_[2]->setText(third);
    scanCancel_->setVisible(showCancel);
    ShowProgress(scanBar_, showVaryProgress, current, total);
    // The device list is cleared only on entering the sheet; repeated status calls keep adding to
    // it.
    if (ActivePage() != tsScanning) {
        scanList_->clear();
        ChangeActivePage(tsScanning);
    }
}

// Empty names are skipped. Once the list passes 2000 rows, the oldest rows are removed so the
// count stays at 2000.
void TfrmMain::AddScannedDevice(const QString& name) {
    if (name.isEmpty())
        return;
    scanList_->addItem(name);
    // The page shows the devices passing by; an endless list is of no use to anyone.
    while (scanList_->count() > 2000)
        delete scanList_->takeItem(0);
    scanList_->scrollToBottom();
}

// Kept apart from nextTab_, which any later ChangeActivePage overwrites.
void TfrmMain::ShowSuccess(const QString& text, TTabSheet nextTab) {
    successText_->setText(text);
    successNextTab_ = nextTab;
    ChangeActivePage(tsSuccess, nextTab);
}

void TfrmMain::ShowFailedInstall(const QString& text, TTabSheet nextTab) {
    failedText_->setText(text);
    ChangeActivePage(tsFailedInstall, nextTab);
}

void TfrmMain::ShowBrokenHardware(TTabSheet nextTab) {
    ChangeActivePage(tsBrokenHardware, nextTab);
}

// isDB chooses between the driver-base text and the driver-download text. The details area shows
// the update server's URL plus "/test/" and then the error, and only when an error is given.
void TfrmMain::ShowNoInet(bool isDB, const std::string& inetError, TTabSheet nextTab) {
    noInetFirst_->setText(
        isDB ? LangText("Internet", "MessageBase",
                        "The program cannot connect to the Internet to download the latest driver database.")
             : LangText("Internet", "MessageDrv",
                        "The program cannot connect to the Internet to download the "
                        "drivers."));
    const bool details = !inetError.empty();
    noInetInfo_->setVisible(details);
    browser_->setVisible(details);
    if (details) {
        // The server's test page, as text: what it answered instead of "passed".
        const QString url = QString::fromStdString(net::ServerUrl(net::TServerRole::srUpdate) + "/test/");
        browser_->setPlainText(url + "\n\n" + QString::fromStdString(inetError));
    }
    noInetNextTab_ = nextTab;
    ChangeActivePage(tsNoInet, nextTab);
}

// Only one test runs at a time; a call made while one runs is dropped, along with its isDB.
void TfrmMain::TestServerAndShowNoInet(bool isDB) {
    if (serverTest_)
        return;
    serverTest_ = std::make_unique<TServerTest>(this, isDB);
}

// With too little space, the page shows the message and hands control back to the host's start
// panel. Otherwise it starts the server test. In both cases ScanEnded is reported at once, not
// after the test's result.
void TfrmMain::NoDatabaseAvailable() {
    if (GetDiskFreeSpace(Folders().Work) < kMinFreeSpace) {
        ShowInformation(GetText("Engine", "FailSpace",
                                "Unfortunately, your computer does not have enough available disk space to "
                                "complete this operation.  Please free up some disk space and try again."));
        host_.UnblockInterface();
        host_.ShowStartPanel();
        host_.ScanEnded();
        return;
    }
    TestServerAndShowNoInet(true);
    host_.ScanEnded();
}

// The question depends on currentMode_. Installing and backup-scanning modes are logged as
// unexpected and fall back to the scan question. Only an explicit daYes sets cancelAnswer_, so
// daFailed does not cancel.
void TfrmMain::CancelLinkClick() {
    std::string question;
    switch (currentMode_) {
    case TCurrentMode::cmDriverScanning:
        question = GetText("Buttons", "Question", "Are you sure you wish to stop this scan?");
        break;
    case TCurrentMode::cmBackup:
        question = GetText("Panel3", "StopBackup", "Are you sure you wish to stop the backup?");
        break;
    case TCurrentMode::cmRestore:
        question = GetText("Messages", "StopRestore", "Are you sure you wish to stop the restoring?");
        break;
    case TCurrentMode::cmDriverInstalling:
    case TCurrentMode::cmBackupScanning:
        XLog::Error("TfrmMain.CancelLinkClick", "Unexpected mode");
        question = GetText("Buttons", "Question", "Are you sure you wish to stop this scan?");
        break;
    }
    if (AskYesNo(question, "") == TDialogAnswer::daYes)
        cancelAnswer_ = true;
}

// Debounce example: after a start at 10 000 ms, a call at 11 500 ms (1500 < 2000) returns false,
// and a call at 12 000 ms proceeds. Later runs skip the base update when Drivers_new.db is already
// in the work folder. Every call that passes the debounce returns true.
bool TfrmMain::InitAndScanResultFrame(int timeToShow) {
    const uint64_t now = platform::GetTickCount64();
    if (hasStarted_ && now - lastStart_ < kScanDebounceMs) {
        XLog::Error("TfrmMain.InitAndScanResultFrame", "Scan just started");
        return false;
    }
    hasStarted_ = true;
    lastStart_ = now;
    cancelAnswer_ = false;
    result_->TimeToShow = timeToShow;
    result_->CurrentStage = matching::TfrmResultCurrentStage::csInitial;
    if (resultFormCreated_ && platform::FileExists(Folders().Work + "Drivers_new.db")) {
        StartScan();
        return true;
    }
    resultFormCreated_ = true;
    updaterCancelled_ = false;
    bool exists = false;
    QPointer<TfrmMain> self(this);
    const bool updating =
        UpdateDriverBases(exists, [self](TBaseUpdaterStatus s, int cur, int total, bool& cancel) {
            if (!self) {
                cancel = true;
                return;
            }
            self->UpdaterCallback(s, cur, total, cancel);
        });
    // While the update runs, the scan is started later by the buFinished report. Without a base
    // and without an update, NoDatabaseAvailable decides what to show.
    if (updating)
        XLog::Info("Updating");
    else if (!exists)
        NoDatabaseAvailable();
    else
        StartScan();
    return true;
}

void TfrmMain::UpdaterCallback(TBaseUpdaterStatus status, int current, int total, bool& cancel) {
    // A cancel is final for the page: the updater's last report after it changes nothing.
    if (updaterCancelled_)
        return;
    // The cancel report itself is still forwarded to the result frame below; only the reports
    // after it are dropped.
    if (status == TBaseUpdaterStatus::buCanceled)
        updaterCancelled_ = true;
    if (status == TBaseUpdaterStatus::buFinished) {
        // The updater counts as running until this report has returned: the scan starts right after.
        QPointer<TfrmMain> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self && !self->closing_)
                    self->StartScan();
            },
            Qt::QueuedConnection);
        return;
    }
    result_->UpdaterCallback(status, current, total, cancel);
}

void TfrmMain::StartScan() {
    if (closing_)
        return;
    QPointer<TfrmMain> self(this);
    // Scan reports go straight to the result frame. If the page is destroyed mid-scan, the
    // callback asks the scan to cancel.
    matching::GetDriverResult(result_->TimeToShow,
                              [self](TDriverResultStatus status, const std::string& name, int32_t current,
                                     int32_t found, int32_t total, bool& cancel) {
                                  if (!self) {
                                      cancel = true;
                                      return;
                                  }
                                  self->result_->Callback(status, name, current, found, total, cancel);
                              });
}

void TfrmMain::ShowBackups() {
    backup_->ShowBackups();
}

void TfrmMain::ShowHistory() {
    // Fill's return value chooses between the history list and the empty-history sheet.
    if (history_->Fill(false))
        ChangeActivePage(tsHistory);
    else
        ChangeActivePage(tsHistoryEmpty);
}
