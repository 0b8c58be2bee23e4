#pragma once
// TForm1a, the main window ("Form1a", caption "Vandrel"): its creation, first show, WM_USER+1 start-up,
// the hand-over messages, session end, close query and destruction, around TMainFormCore. Beside its
// navigation it carries the start page, the driver pages (TfrmMain), the options page and the cache
// cleaner, and lends the driver pages what they need of a main window (TDriverPagesHost).

#include "core/MainFormCore.h"
#include "ui/DriverMainForm.h"
#include "ui/WindowBridge.h"

#include <QMainWindow>
#include <QTimer>

#include <atomic>
#include <memory>

class QLabel;
class QPushButton;
class QStackedWidget;
class TCacheCleanerPage;
class TOptionsPage;

class TForm1a : public QMainWindow, public TDriverPagesHost {
    Q_OBJECT
public:
    explicit TForm1a(QWidget* parent = nullptr);
    ~TForm1a() override;

    TMainFormCore& Core() { return core_; }
    uint64_t Handle() const { return bridge_.Handle(); }
    // Whether the WM_USER+1 start-up work has run.
    bool StartedUp() const { return startedUp_; }
    // Shown, restored, raised and made the active window.
    void BringToFront();
    // "Start Scan": the driver pages take over (database check and update, the scan, the result list).
    // Ignored while one runs.
    void StartScan();
    bool Scanning() const { return scanning_; }
    TfrmMain* DriverPages() const { return frmMain_; }
    TOptionsPage* Options() const { return options_; }
    // The navigation: start page, driver pages (result or history), options, cache cleaner.
    enum TNavigation { nvStart, nvScan, nvHistory, nvBackup, nvOptions, nvCache, nvCount };
    void Navigate(TNavigation where);
    QPushButton* NavigationButton(TNavigation where) const { return nav_[where]; }
    bool Blocked() const { return blocked_; }
    bool ResultsWereShown() const { return resultsShown_; }

    // TDriverPagesHost
    void BlockInterface() override;
    void UnblockInterface() override;
    void ShowStartPanel() override;
    void StartScanFromScanTab() override;
    void OpenInternetSettings() override;
    void ResultsShown() override { resultsShown_ = true; }
    void ScanEnded() override;

signals:
    void startUpDone();
    // The scan started by StartScan reported its final status.
    void scanDone();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OnMessage(uint32_t message, quint64 wParam);
    void OnStartUp();
    QWidget* CreateStartPage();
    QWidget* CreateNavigation();
    void UpdateStartStatus();
    // The current page's first tab stop, else the navigation's button for it, when the focus got lost.
    void KeepFocusUsable();

    TMainFormCore core_;
    TWindowBridge bridge_;
    QTimer logSaveTimer_;
    QStackedWidget* pages_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* scanButton_ = nullptr;
    QPushButton* cacheButton_ = nullptr;
    QPushButton* nav_[nvCount] = {};
    TNavigation lastNav_ = nvStart;
    TfrmMain* frmMain_ = nullptr;
    TOptionsPage* options_ = nullptr;
    TCacheCleanerPage* cleaner_ = nullptr;
    bool blocked_ = false;
    bool resultsShown_ = false;
    bool firstShown_ = false;
    bool startedUp_ = false;
    bool scanning_ = false;
    // Set when the window goes away: the workers' next callback cancels them.
    std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};
