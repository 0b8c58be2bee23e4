#pragma once
// The driver cache cleaner's page: scanning, result (checked list), success and failed sheets over
// TDriverCacheCleaner. The scanning sheet stays up for 60 ticks whatever the walk took, so the page
// never flickers past; the walk itself runs at the first tick on the GUI thread.

#include "core/CacheCleaner.h"

#include <QTimer>
#include <QWidget>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;

class TCacheCleanerPage : public QWidget {
    Q_OBJECT
public:
    enum TSheet { csScanning = 0, csResult = 1, csSuccess = 2, csFailed = 3 };

    explicit TCacheCleanerPage(QWidget* parent = nullptr);

    void StartScan();
    // "Fix Now": deletes the checked rows.
    void Clean();
    void SetAllChecked(bool checked);
    TSheet Sheet() const;
    QListWidget* List() const { return list_; }
    const TCacheCleanResult& LastResult() const { return lastResult_; }
    // Tests shorten the 100 ms ticks.
    void SetTickIntervalForTesting(int ms) { timer_.setInterval(ms); }

signals:
    // The main window disables its navigation while the page works.
    void blockNavigation(bool blocked);
    void scanFinished();
    void cleanFinished();

private:
    void OnTick();
    QWidget* CreateScanningSheet();
    QWidget* CreateResultSheet();
    QWidget* CreateMessageSheet(QLabel*& text, const char* objectName);

    TDriverCacheCleaner cleaner_;
    TCacheCleanResult lastResult_;
    QTimer timer_;
    int ticks_ = 0;
    bool cancelRequested_ = false;
    QStackedWidget* sheets_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* heading_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* successText_ = nullptr;
    QLabel* failedText_ = nullptr;
};
