/*
 * Builds the main window: a navigation bar on the left and, on the right, a stacked widget of
 * pages (start page, driver pages, options, cache cleaner). Window messages arrive through the
 * bridge and go to TMainFormCore. Navigation, the start page's scan button and the driver pages'
 * host callbacks all lead to StartScan, BlockInterface/UnblockInterface and ScanEnded, which share
 * the scanning_ and blocked_ flags, so the scan button comes back only when neither is set.
 * Start-up work runs once: the first show posts kMsgStartUp, and OnStartUp runs when the core
 * answers maStartUp. Destruction sets the shared closing flag and keeps serving events while
 * background work is still running.
 */
#include "ui/MainForm.h"

#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/Settings.h"
#include "core/Texts.h"
#include "install/Pipeline.h"
#include "net/CoreUpdater.h"
#include "net/Download.h"
#include "platform/Ipc.h"
#include "scan/Core.h"
#include "ui/CacheCleanerPage.h"
#include "ui/Dialogs.h"
#include "ui/GuiUtils.h"
#include "ui/OptionsPage.h"
#include "ui/ResultFrame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSessionManager>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Looks up the translated text for section and ident, with def as the fallback, and converts it
// for Qt widgets.
QString Text(std::string_view section, std::string_view ident, std::string_view def) {
    return QString::fromStdString(GetText(section, ident, def));
}

} // namespace

TForm1a::TForm1a(QWidget* parent)
    : QMainWindow(parent), bridge_(std::string(kMainCaption), std::string(kMainClass), false) {
    setObjectName("Form1a");
    QApplication::setApplicationName(QString::fromStdString(std::string(kProductTitle)));
    setWindowTitle(QString::fromStdString(std::string(kMainCaption)));
    // OnMessage uses only the message and its wParam; the signal's last argument is dropped.
    connect(&bridge_, &TWindowBridge::messageArrived, this,
            [this](uint32_t message, quint64 wParam, qint64) { OnMessage(message, wParam); });

    // The core exists before any page is built. Its Destroy comes last in the destructor, after
    // the wait loop.
    core_.Create();

    pages_ = new QStackedWidget(this);
    pages_->setObjectName("Pages");
    // The start page is added first, so index 0 is the page that ShowStartPanel and OnStartUp
    // select with setCurrentIndex(0).
    pages_->addWidget(CreateStartPage());
    // The driver pages get this window as their TDriverPagesHost. Their scan and download
    // callbacks reach back through BlockInterface, ScanEnded and the other overrides.
    frmMain_ = new TfrmMain(*this, pages_);
    pages_->addWidget(frmMain_);
    options_ = new TOptionsPage(pages_);
    pages_->addWidget(options_);
    cleaner_ = new TCacheCleanerPage(pages_);
    pages_->addWidget(cleaner_);
    // While it works, the cache cleaner blocks and unblocks the navigation through the same calls
    // the driver pages use.
    connect(cleaner_, &TCacheCleanerPage::blockNavigation, this, [this](bool blocked) {
        if (blocked)
            BlockInterface();
        else
            UnblockInterface();
    });
    auto* central = new QWidget(this);
    auto* layout = new QHBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(CreateNavigation());
    // With stretch factor 1 the pages take all the width the navigation bar leaves.
    layout->addWidget(pages_, 1);
    setCentralWidget(central);
    setMinimumSize(640, 420);
    resize(900, 600);
    // Paired with FreeSharedDialogs in the destructor, which runs only after the wait loop there.
    CreateSharedDialogs();

    // Logs reach the disk at least once a minute, until the run's stop flag is set.
    logSaveTimer_.setInterval(kLogSaveIntervalMs);
    connect(&logSaveTimer_, &QTimer::timeout, this, [this] {
        if (GetLoggerStopFlag())
            logSaveTimer_.stop();
        else
            XLog::SaveAllLogs(false);
    });
    logSaveTimer_.start();

    // Windows asks running programs before the session ends; Qt's session manager is that question here.
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { core_.QueryEndSession(); });
}

TForm1a::~TForm1a() {
    logSaveTimer_.stop();
    // The workers hand their callbacks to this thread: keep serving them until they have ended.
    closing_->store(true);
    // The scan and updater callbacks check the driver pages' Closing() and set cancel, so this is
    // set before the wait loop starts.
    frmMain_->SetClosing(true);
    // Polls in 20 ms steps for at most 30000 ms. For example, a download still running keeps the
    // loop going until Running() drops to 0 or 1500 rounds have passed. After that, the dialogs
    // and the core are torn down either way.
    for (int waited = 0;
         waited < 30000 && (IsUpdating() || matching::IsGenerateInProgress() ||
                            install::InstallInProgress() || net::TDownloadThread::Running() > 0);
         waited += 20) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        WaitForUpdateThread(0);
        matching::WaitForScanThreads(0);
    }
    FreeSharedDialogs();
    core_.Destroy();
}

QWidget* TForm1a::CreateStartPage() {
    auto* page = new QWidget(this);
    page->setObjectName("StartPage");
    auto* layout = new QVBoxLayout(page);
    auto* title = new QLabel(Text("Form1a", "Welcome", "Keep your drivers up to date"), page);
    QFont font = title->font();
    font.setPointSize(font.pointSize() + 6);
    font.setBold(true);
    title->setFont(font);
    auto* reason =
        new QLabel(Text("Welcome", "Reason2",
                        "Updated drivers can improve performance, security and stability of your devices"),
                   page);
    reason->setWordWrap(true);
    reason->setAlignment(Qt::AlignHCenter);
    // status_ must exist before UpdateStartStatus fills it two steps below.
    status_ = new QLabel(page);
    status_->setObjectName("Status");
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignHCenter);
    UpdateStartStatus();
    scanButton_ = new QPushButton(Text("Buttons", "StartScan", "Start Scan"), page);
    scanButton_->setObjectName("StartScan");
    scanButton_->setMinimumSize(180, 44);
    scanButton_->setStyleSheet("QPushButton { background: #2E8B57; color: white; font-weight: bold; "
                               "border-radius: 4px; padding: 8px 24px; } QPushButton:disabled { background: "
                               "#9DB8A8; } QPushButton:focus { border: 2px solid #174D2F; }");
    // The click goes through StartScan, so it is ignored while a scan, a database update or a
    // generation runs.
    connect(scanButton_, &QPushButton::clicked, this, [this] { StartScan(); });
    // The stretches above and below keep the block of title, text, status and button vertically
    // centred.
    layout->addStretch();
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(reason);
    layout->addSpacing(12);
    layout->addWidget(status_);
    layout->addSpacing(12);
    layout->addWidget(scanButton_, 0, Qt::AlignHCenter);
    layout->addStretch();
    layout->setContentsMargins(24, 12, 24, 12);
    return page;
}

QWidget* TForm1a::CreateNavigation() {
    auto* bar = new QWidget(this);
    bar->setObjectName("Navigation");
    bar->setAutoFillBackground(true);
    QPalette pal = bar->palette();
    pal.setColor(QPalette::Window, QColor(0x24, 0x3B, 0x55));
    bar->setPalette(pal);
    auto* layout = new QVBoxLayout(bar);
    layout->setContentsMargins(8, 12, 8, 12);
    // texts and names are indexed by TNavigation, so their order must follow the enum. Entry i
    // becomes nav_[i], and its click calls Navigate(i).
    const QString texts[nvCount] = {Text("Form1a", "NavHome", "Home"),
                                    Text("Form1a", "NavScan", "Scan results"),
                                    Text("Engine", "DriverHistory", "Download history"),
                                    Text("Form1a", "NavBackup", "Backup"),
                                    Text("Form1a", "NavOptions", "Settings"),
                                    Text("Cache", "Caption", "Driver Cache Cleaner")};
    const char* names[nvCount] = {"NavHome",   "NavScan",    "NavHistory",
                                  "NavBackup", "NavOptions", "CacheCleaner"};
    for (int i = 0; i < nvCount; ++i) {
        nav_[i] = new QPushButton(texts[i], bar);
        nav_[i]->setObjectName(names[i]);
        nav_[i]->setMinimumHeight(34);
        nav_[i]->setStyleSheet(
            "QPushButton { color: white; background: transparent; text-align: left; padding: "
            "6px 10px; border: none; } QPushButton:focus, QPushButton:hover { background: "
            "#35557A; } QPushButton:disabled { color: #8795A6; }");
        const auto where = static_cast<TNavigation>(i);
        connect(nav_[i], &QPushButton::clicked, this, [this, where] { Navigate(where); });
        layout->addWidget(nav_[i]);
    }
    // cacheButton_ is the same button as nav_[nvCache], not another widget.
    cacheButton_ = nav_[nvCache];
    layout->addStretch();
    bar->setMinimumWidth(170);
    return bar;
}

// Reads the saved settings on every call, so the text follows the last stored scan. For example,
// OutdatedDrivers 7, OutdatedPackages 3 and TotalDrivers 40 fill the three %d in that order, below
// the date line.
void TForm1a::UpdateStartStatus() {
    const TSettings s = LoadSettings();
    // Before the first scan only the "not scanned" sentence is shown; the date and counts are
    // skipped.
    if (!s.ScanExecuted) {
        status_->setText(Text("Form1a", "NoScan", "Your PC has not been scanned yet."));
        return;
    }
    status_->setText(
        Text("Form1a", "LastScan", "Last scan: ") +
        QString::fromStdString(FormatProgramDate(true, s.LastScan)) + "\n" +
        QString::fromStdString(
            FormatText(GetText("Form1a", "LastScanCounts", "%d outdated drivers in %d packages, %d devices"),
                       {std::to_string(s.OutdatedDrivers), std::to_string(s.OutdatedPackages),
                        std::to_string(s.TotalDrivers)})));
}

void TForm1a::Navigate(TNavigation where) {
    // While blocked, every navigation is ignored, and so is the lastNav_ update. Focus recovery
    // keeps pointing at the page that was active before the block.
    if (blocked_)
        return;
    lastNav_ = where;
    switch (where) {
    case nvStart:
        ShowStartPanel();
        break;
    case nvScan:
        pages_->setCurrentWidget(frmMain_);
        // An empty result list starts a scan; otherwise the existing results are shown again
        // without rescanning.
        if (frmMain_->Result()->Items().empty())
            StartScan();
        else
            frmMain_->ChangeActivePage(TfrmMain::tsResult);
        break;
    case nvHistory:
        pages_->setCurrentWidget(frmMain_);
        frmMain_->ShowHistory();
        break;
    case nvBackup:
        pages_->setCurrentWidget(frmMain_);
        frmMain_->ShowBackups();
        break;
    case nvOptions:
        // Reloaded on each visit, so unsaved edits from an earlier visit are dropped and the
        // fields show what is stored.
        options_->Load();
        pages_->setCurrentWidget(options_);
        break;
    case nvCache:
        pages_->setCurrentWidget(cleaner_);
        // The cleaner scans again on each visit to its page.
        cleaner_->StartScan();
        break;
    case nvCount:
        break;
    }
    KeepFocusUsable();
}

void TForm1a::KeepFocusUsable() {
    ::KeepFocusUsable(pages_->currentWidget(), nav_[lastNav_]);
}

void TForm1a::BlockInterface() {
    blocked_ = true;
    // Besides disabling the buttons, blocked_ makes Navigate ignore every request until
    // UnblockInterface.
    for (QPushButton* b : nav_)
        b->setEnabled(false);
    scanButton_->setEnabled(false);
}

void TForm1a::UnblockInterface() {
    blocked_ = false;
    for (QPushButton* b : nav_)
        b->setEnabled(true);
    // The scan button stays off while a scan runs, even after unblocking; ScanEnded turns it back
    // on.
    scanButton_->setEnabled(!scanning_);
    KeepFocusUsable();
}

void TForm1a::ShowStartPanel() {
    UpdateStartStatus();
    lastNav_ = nvStart;
    pages_->setCurrentIndex(0);
    KeepFocusUsable();
}

void TForm1a::StartScanFromScanTab() {
    // Started once the caller (a list that is about to be rebuilt) has returned.
    QTimer::singleShot(0, this, [this] { StartScan(); });
}

// Unblocks first so the navigation works again afterwards. Navigate is bypassed, so lastNav_ is
// set here; FocusInternet does its own Load and puts focus on the proxy checkbox.
void TForm1a::OpenInternetSettings() {
    UnblockInterface();
    lastNav_ = nvOptions;
    pages_->setCurrentWidget(options_);
    options_->FocusInternet();
}

void TForm1a::showEvent(QShowEvent* event) {
    // The bridge is told about every show and hide. Only the first show runs FirstShow and posts
    // kMsgStartUp, which returns through OnMessage as maStartUp and leads to OnStartUp.
    bridge_.SetVisible(true);
    QMainWindow::showEvent(event);
    if (firstShown_)
        return;
    firstShown_ = true;
    core_.FirstShow();
    bridge_.Post(kMsgStartUp);
}

void TForm1a::hideEvent(QHideEvent* event) {
    bridge_.SetVisible(false);
    QMainWindow::hideEvent(event);
}

// The close is always accepted. The core's CloseQuery gets the yes/no dialog and whether Form3b
// exists and is visible.
void TForm1a::closeEvent(QCloseEvent* event) {
    XLog::Info("TfrmMain.FormCloseQuery", "begin");
    frmMain_->SetClosing(true);
    core_.CloseQuery(AskYesNo, Form3b() && Form3b()->isVisible());
    event->accept();
}

void TForm1a::BringToFront() {
    show();
    // A minimized window is restored first; raising and activating alone would leave it minimized.
    if (isMinimized())
        showNormal();
    // Topmost for a moment, then not: the way to get in front of another program's window.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Changing a window flag hides the window in Qt, so it is shown again after each change.
    show();
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    show();
    raise();
    activateWindow();
}

void TForm1a::OnMessage(uint32_t message, quint64 wParam) {
    // WM_CLOSE and WM_QUERYENDSESSION are handled here without asking the core. Every other
    // message goes to core_.OnMessage, and its answer picks the action.
    if (message == platform::WM_CLOSE) {
        close();
        return;
    }
    if (message == platform::WM_QUERYENDSESSION) {
        core_.QueryEndSession();
        return;
    }
    switch (core_.OnMessage(message, wParam)) {
    case TMainFormCore::TMessageAction::maStartUp:
        OnStartUp();
        break;
    case TMainFormCore::TMessageAction::maRestore:
        BringToFront();
        break;
    case TMainFormCore::TMessageAction::maClose:
        close();
        break;
    case TMainFormCore::TMessageAction::maNone:
        break;
    }
}

void TForm1a::OnStartUp() {
    // startedUp_ makes the start-up work run once, even if the start-up message arrives again.
    if (startedUp_)
        return;
    startedUp_ = true;
    // StartUp's result decides whether a scan starts right after the window is brought to the
    // front.
    const bool scanNow = core_.StartUp();
    pages_->setCurrentIndex(0);
    BringToFront();
    if (scanNow)
        StartScan();
    // Emitted when StartScan returns, so a scan it started may still be running.
    emit startUpDone();
}

void TForm1a::StartScan() {
    // scanning_ stays set until ScanEnded, which TfrmResult's scan callback calls on finish,
    // cancel and failure.
    if (scanning_ || IsUpdating() || matching::IsGenerateInProgress())
        return;
    pages_->setCurrentWidget(frmMain_);
    scanning_ = true;
    scanButton_->setEnabled(false);
    // A false return means no scan started, so the flag and the button are restored here because
    // ScanEnded will not come.
    if (!frmMain_->InitAndScanResultFrame(0)) {
        scanning_ = false;
        scanButton_->setEnabled(!blocked_);
    }
}

// The status text is refreshed from the settings the scan has just written, then focus is rescued
// before scanDone is emitted.
void TForm1a::ScanEnded() {
    scanning_ = false;
    scanButton_->setEnabled(!blocked_);
    UpdateStartStatus();
    KeepFocusUsable();
    emit scanDone();
}
