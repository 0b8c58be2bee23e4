#pragma once
// TForm1a, the main window ("Form1a", caption "Vandrel"): its creation, first show, WM_USER+1 start-up,
// the hand-over messages, session end, close query and destruction, around TMainFormCore. Its pages
// come with the user interface; here it carries a plain start page.

#include "core/MainFormCore.h"
#include "ui/WindowBridge.h"

#include <QMainWindow>
#include <QTimer>

#include <atomic>
#include <memory>

class QLabel;
class QPushButton;
class QStackedWidget;

class TForm1a : public QMainWindow {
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
    // "Start Scan": the driver database update when due, then the scan; the start page shows the count.
    // Ignored while one runs.
    void StartScan();
    bool Scanning() const { return scanning_; }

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
    void RunMatching();
    void ScanEnded(const QString& text);
    QWidget* CreateStartPage();

    TMainFormCore core_;
    TWindowBridge bridge_;
    QTimer logSaveTimer_;
    QStackedWidget* pages_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* scanButton_ = nullptr;
    QPushButton* cacheButton_ = nullptr;
    bool firstShown_ = false;
    bool startedUp_ = false;
    bool scanning_ = false;
    // Set when the window goes away: the workers' next callback cancels them.
    std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};
