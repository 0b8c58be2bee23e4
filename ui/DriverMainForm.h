#pragma once
// Driver.MainForm: TfrmMain, the page control of the driver pages (wait, update, scanning, result,
// success, failed install, history, empty history, broken hardware, no internet, and the backup sheets),
// and the driver workflow that starts at "Start Scan": database check and update, the scan, the result.
// The main window hosts it and lends it what TDriverPagesHost names.
//
// Threads: GUI thread only. The updater, scan, download and install workers reach it through
// TMainThread::Synchronize; the server test runs on a thread of its own and reports back queued, so the
// window never waits on the network.

#include "core/CoreInit.h"
#include "net/CoreUpdater.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTextBrowser;
class TBackupPages;
class TfrmHistory;
class TfrmResult;

// What the pages need of the main window.
class TDriverPagesHost {
public:
    virtual ~TDriverPagesHost() = default;
    // Disables / re-enables the window's navigation while work runs.
    virtual void BlockInterface() = 0;
    virtual void UnblockInterface() = 0;
    // The window's start page.
    virtual void ShowStartPanel() = 0;
    // The scan tab, and a new scan started there.
    virtual void StartScanFromScanTab() = 0;
    // The settings at their internet section.
    virtual void OpenInternetSettings() = 0;
    // A scan's results were shown.
    virtual void ResultsShown() = 0;
    // The backup pages' work (scan, backup, restore) has ended.
    virtual void ScanEnded() {}
};

enum class TCurrentMode { cmDriverScanning, cmDriverInstalling, cmBackupScanning, cmBackup, cmRestore };

// Localised text as Qt text.
QString LangText(std::string_view section, std::string_view ident, std::string_view def);

class TfrmMain : public QWidget {
    Q_OBJECT
public:
    enum TTabSheet {
        tsNone = -1,
        tsWait,
        tsResult,
        tsSuccess,
        tsFailedInstall,
        tsHistory,
        tsHistoryEmpty,
        tsUpdate,
        tsScanning,
        tsBrokenHardware,
        tsBackupEmpty,
        tsBackup,
        tsBackupSelect,
        tsNoInet,
        tsCount
    };

    TfrmMain(TDriverPagesHost& host, QWidget* parent = nullptr);
    ~TfrmMain() override;

    TDriverPagesHost& Host() { return host_; }
    TfrmResult* Result() const { return result_; }
    TfrmHistory* History() const { return history_; }
    QWidget* Sheet(TTabSheet sheet) const;
    TTabSheet ActivePage() const;
    TTabSheet NextTab() const { return nextTab_; }
    TCurrentMode CurrentMode() const { return currentMode_; }
    // Sheet names for tests and screenshots ("tsResult", ...).
    static const char* SheetName(TTabSheet sheet);

    // Start Scan: the database check (and update), then the scan. A start within 2000 ms of the last
    // one is ignored ("Scan just started"): false then.
    bool InitAndScanResultFrame(int timeToShow);
    // The backup sets, or the empty backup sheet.
    void ShowBackups();
    TBackupPages* Backups() const { return backup_; }
    // The history sheet, or the empty-history sheet when nothing was downloaded.
    void ShowHistory();

    void ChangeActivePage(TTabSheet page, TTabSheet nextPage = tsNone);
    void UpdateWaitStatus(const QString& status, const QString& second, const QString& third, bool showCancel,
                          bool showVaryProgress, TCurrentMode mode, int64_t current, int64_t total,
                          const QString& commentary = {});
    void UpdateWaitUpdateStatus(const QString& status, const QString& second, const QString& third,
                                bool showCancel, bool showVaryProgress, int64_t current, int64_t total);
    void UpdateWaitScanningStatus(const QString& status, const QString& second, const QString& third,
                                  bool showCancel, bool showVaryProgress, int64_t current, int64_t total);
    // The scanning page's list of devices passing by.
    void AddScannedDevice(const QString& name);
    void ShowSuccess(const QString& text, TTabSheet nextTab);
    void ShowFailedInstall(const QString& text, TTabSheet nextTab);
    void ShowBrokenHardware(TTabSheet nextTab);
    // isDB: the database could not be fetched (else the drivers). inetError: the server test's text;
    // when not empty it is shown with the address of the test page.
    void ShowNoInet(bool isDB, const std::string& inetError, TTabSheet nextTab = tsNone);
    // Runs the server test off this thread and shows the no-internet page with its outcome.
    void TestServerAndShowNoInet(bool isDB);
    // The free-space check and the server test of a missing database (no update possible); the scan
    // that asked for it has ended.
    void NoDatabaseAvailable();

    // The process-wide page state.
    bool CancelAnswer() const { return cancelAnswer_; }
    void SetCancelAnswer(bool value) { cancelAnswer_ = value; }
    bool Closing() const { return closing_; }
    void SetClosing(bool value) { closing_ = value; }
    // The wait pages' cancel link: the question of the current mode.
    void CancelLinkClick();
    // A server test is running.
    bool ServerTestRunning() const { return static_cast<bool>(serverTest_); }
    // Tests: the debounce starts afresh.
    void ForgetLastStart() {
        lastStart_ = 0;
        hasStarted_ = false;
    }

    // Start page and wait sheet labels for tests.
    QLabel* WaitLine(int n) const;
    QLabel* NoInetFirstLine() const { return noInetFirst_; }
    QTextBrowser* NoInetBrowser() const { return browser_; }
    QLabel* SuccessText() const { return successText_; }
    QLabel* FailedText() const { return failedText_; }
    QListWidget* ScannedDevices() const { return scanList_; }

signals:
    // The page shown changed.
    void pageChanged(int sheet);
    // The server test of a failed batch or a missing database has been answered.
    void serverTestDone();

private:
    void StartScan();
    void UpdaterCallback(TBaseUpdaterStatus status, int current, int total, bool& cancel);
    QWidget* MakeWaitSheet();
    QWidget* MakeUpdateSheet();
    QWidget* MakeScanningSheet();
    QWidget* MakeMessageSheet(QLabel*& text, const QString& button, std::function<void()> onClick,
                              const char* name);
    QWidget* MakeBrokenHardwareSheet();
    QWidget* MakeNoInetSheet();
    QWidget* MakeHistoryEmptySheet();
    void ShowProgress(QProgressBar* bar, bool showVary, int64_t current, int64_t total);
    void CloseToNext(TTabSheet fallback);

    TDriverPagesHost& host_;
    QStackedWidget* pages_ = nullptr;
    QWidget* sheets_[tsCount] = {};
    TfrmResult* result_ = nullptr;
    TfrmHistory* history_ = nullptr;
    TBackupPages* backup_ = nullptr;
    bool resultFormCreated_ = false;
    bool updaterCancelled_ = false;

    TTabSheet successNextTab_ = tsNone, noInetNextTab_ = tsNone, nextTab_ = tsNone;
    TCurrentMode currentMode_ = TCurrentMode::cmDriverScanning;
    bool cancelAnswer_ = false;
    bool closing_ = false;
    uint64_t lastStart_ = 0;
    bool hasStarted_ = false;

    // wait sheet
    QLabel* waitLines_[4] = {}; // main, second, third, commentary
    QProgressBar* waitBar_ = nullptr;
    QPushButton* waitCancel_ = nullptr;
    // update sheet
    QLabel* updateLines_[3] = {};
    QProgressBar* updateBar_ = nullptr;
    // scanning sheet
    QLabel* scanLines_[3] = {};
    QProgressBar* scanBar_ = nullptr;
    QPushButton* scanCancel_ = nullptr;
    QListWidget* scanList_ = nullptr;
    // message sheets
    QLabel* successText_ = nullptr;
    QLabel* failedText_ = nullptr;
    QLabel* brokenText_ = nullptr;
    QLabel* historyEmptyText_ = nullptr;
    QLabel* noInetFirst_ = nullptr;
    QLabel* noInetInfo_ = nullptr;
    QTextBrowser* browser_ = nullptr;

    class TServerTest;
    std::unique_ptr<TServerTest> serverTest_;
};
