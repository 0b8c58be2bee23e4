#include "ui/MainForm.h"

#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "core/Texts.h"
#include "net/CoreUpdater.h"
#include "platform/Ipc.h"
#include "scan/Core.h"
#include "ui/CacheCleanerPage.h"
#include "ui/Dialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QSessionManager>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

QString Text(std::string_view section, std::string_view ident, std::string_view def) {
    return QString::fromStdString(GetText(section, ident, def));
}

} // namespace

TForm1a::TForm1a(QWidget* parent)
    : QMainWindow(parent), bridge_(std::string(kMainCaption), std::string(kMainClass), false) {
    setObjectName("Form1a");
    QApplication::setApplicationName(QString::fromStdString(std::string(kProductTitle)));
    setWindowTitle(QString::fromStdString(std::string(kMainCaption)));
    connect(&bridge_, &TWindowBridge::messageArrived, this,
            [this](uint32_t message, quint64 wParam, qint64) { OnMessage(message, wParam); });

    core_.Create();

    pages_ = new QStackedWidget(this);
    pages_->addWidget(CreateStartPage());
    auto* cleaner = new TCacheCleanerPage(pages_);
    pages_->addWidget(cleaner);
    connect(cleaner, &TCacheCleanerPage::blockNavigation, this, [this](bool blocked) {
        scanButton_->setEnabled(!blocked);
        cacheButton_->setEnabled(!blocked);
    });
    setCentralWidget(pages_);
    resize(800, 560);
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
    for (int waited = 0; waited < 30000 && (IsUpdating() || matching::IsGenerateInProgress()); waited += 20) {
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
    title->setFont(font);
    status_ = new QLabel(page);
    status_->setObjectName("Status");
    const TSettings& s = core_.Settings();
    status_->setText(s.ScanExecuted ? Text("Form1a", "LastScan", "Last scan: ") +
                                          QString::fromStdString(FormatProgramDate(true, s.LastScan))
                                    : Text("Form1a", "NoScan", "Your PC has not been scanned yet."));
    scanButton_ = new QPushButton(Text("Form1a", "StartScan", "Start Scan"), page);
    scanButton_->setObjectName("StartScan");
    connect(scanButton_, &QPushButton::clicked, this, [this] { StartScan(); });
    layout->addStretch();
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(status_, 0, Qt::AlignHCenter);
    layout->addWidget(scanButton_, 0, Qt::AlignHCenter);
    cacheButton_ = new QPushButton(Text("Cache", "Caption", "Driver Cache Cleaner"), page);
    cacheButton_->setObjectName("CacheCleaner");
    connect(cacheButton_, &QPushButton::clicked, this, [this] {
        auto* cleaner = pages_->findChild<TCacheCleanerPage*>();
        pages_->setCurrentWidget(cleaner);
        cleaner->StartScan();
    });
    layout->addWidget(cacheButton_, 0, Qt::AlignHCenter);
    layout->addStretch();
    return page;
}

void TForm1a::showEvent(QShowEvent* event) {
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

void TForm1a::closeEvent(QCloseEvent* event) {
    core_.CloseQuery(AskYesNo, Form3b() && Form3b()->isVisible());
    event->accept();
}

void TForm1a::BringToFront() {
    show();
    if (isMinimized())
        showNormal();
    // Topmost for a moment, then not: the way to get in front of another program's window.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    show();
    raise();
    activateWindow();
}

void TForm1a::OnMessage(uint32_t message, quint64 wParam) {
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
    if (startedUp_)
        return;
    startedUp_ = true;
    const bool scanNow = core_.StartUp();
    pages_->setCurrentIndex(0);
    BringToFront();
    if (scanNow)
        StartScan();
    emit startUpDone();
}

void TForm1a::StartScan() {
    if (scanning_ || IsUpdating() || matching::IsGenerateInProgress())
        return;
    scanning_ = true;
    scanButton_->setEnabled(false);
    status_->setText(Text("Form1a", "Updating", "Checking the driver database..."));
    QPointer<TForm1a> self(this);
    std::shared_ptr<std::atomic<bool>> closing = closing_;
    bool exists = false;
    const bool updating =
        UpdateDriverBases(exists, [self, closing](TBaseUpdaterStatus status, int, int, bool& cancel) {
            if (closing->load()) {
                cancel = true;
                return;
            }
            if (status == TBaseUpdaterStatus::buDownloading || status == TBaseUpdaterStatus::buExtracting ||
                status == TBaseUpdaterStatus::buCanceled)
                return;
            // A failed update still scans with the database that is there. Started once this callback has
            // returned, so the updater is not counted as running any more.
            QTimer::singleShot(0, self.data(), [self] {
                if (self)
                    self->RunMatching();
            });
        });
    if (!updating)
        RunMatching();
}

void TForm1a::RunMatching() {
    if (closing_->load())
        return;
    if (matching::IsGenerateInProgress()) { // started elsewhere: it would never report to us
        ScanEnded(Text("Form1a", "ScanRunning", "A scan is already running."));
        return;
    }
    status_->setText(Text("Form1a", "Scanning", "Scanning..."));
    QPointer<TForm1a> self(this);
    std::shared_ptr<std::atomic<bool>> closing = closing_;
    matching::GetDriverResult(0, [self, closing](TDriverResultStatus status, const std::string&, int32_t,
                                                 int32_t found, int32_t total, bool& cancel) {
        if (closing->load() || !self) {
            cancel = true;
            return;
        }
        switch (status) {
        case TDriverResultStatus::drStarted:
            return;
        case TDriverResultStatus::drScanning:
            self->status_->setText(
                Text("Form1a", "ScanProgress", "Found %1 outdated drivers out of %2 devices")
                    .arg(found)
                    .arg(total));
            return;
        case TDriverResultStatus::drFinished:
            self->ScanEnded(Text("Form1a", "ScanFinished",
                                 "Scan finished: %1 outdated driver(s) found among "
                                 "%2 devices.")
                                .arg(found)
                                .arg(total));
            return;
        case TDriverResultStatus::drCancelled:
            self->ScanEnded(Text("Form1a", "ScanCancelled", "The scan was cancelled."));
            return;
        case TDriverResultStatus::drFailed:
            self->ScanEnded(Text("Form1a", "ScanFailed", "The scan failed."));
            return;
        }
    });
}

void TForm1a::ScanEnded(const QString& text) {
    status_->setText(text);
    scanButton_->setEnabled(true);
    scanning_ = false;
    emit scanDone();
}
