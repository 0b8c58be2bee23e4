#pragma once
// Driver.ResultItem, the widget half: one package of the result or history list as a panel (caption, "by"
// and company, class, the status labels of which at most one of the first six shows, the device list that
// expands, FixIt / Install / Cancel / Delete, the download bar, check box, highlight and zebra colour).
// The state rules and the download thread are the Qt-free matching::TResultItem it wraps; the item runs
// its package's installation and answers the installation's callbacks.
//
// Threads: GUI thread only; the download and install workers reach it through TMainThread::Synchronize.

#include "install/InstallState.h"
#include "scan/ResultItem.h"

#include <QFrame>
#include <QPointer>

#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class TfrmMain;
class TResultItemWidget;

// What an item needs of the list that holds it (the result frame or the history frame).
class TItemList {
public:
    virtual ~TItemList() = default;
    virtual TfrmMain& Pages() = 0;
    virtual bool IsHistory() const = 0;
    virtual void ItemSelected(TResultItemWidget& item) = 0;
    virtual void UpdateMainButtons() = 0;
    // After an installation changed an item: the history's description, else UpdateMainButtons.
    virtual void RefreshAfterInstall() = 0;
    // A download of the batch failed (DownloadFailed + 1).
    virtual void CountDownloadFailed() = 0;
    // The user cancelled an item that was still downloading.
    virtual void ItemDownloadCancelled() = 0;
    // The item's Delete button.
    virtual void DeleteItem(TResultItemWidget& item) = 0;
};

class TResultItemWidget : public QFrame, private matching::TResultPage {
    Q_OBJECT
public:
    // package: owned by the list of the frame, which outlives the item.
    TResultItemWidget(QWidget* parent, TItemList& list, matching::TDriverPackageEntry& package, bool oddItem,
                      bool showFixItButton, bool allowCollaps, bool isHistoryItem);
    ~TResultItemWidget() override;

    matching::TDriverPackageEntry& DriverPackage() const { return core_.DriverPackage(); }
    matching::TResultItem& Core() { return core_; }
    matching::TResultItemState CurrentState() const { return core_.CurrentState(); }
    void UpdateState(matching::TResultItemState state);
    bool IsHistoryItem() const { return isHistoryItem_; }

    bool Checked() const { return checked_; }
    void SetChecked(bool checked);
    bool AllowInstallButton() const { return allowInstallButton_; }
    // Hides or shows the install buttons of every item in the container (downloads running).
    static void UpdateInstallButton(QWidget* container, bool show);

    void Select(bool anyway);
    void DeSelect();
    bool IsHighlight() const { return isHighlight_; }
    void SetOddItem(bool odd);
    bool Expanded() const { return expanded_; }
    void SetExpanded(bool expanded);

    void FixItClick();
    // ask: the question first (a click); Cancel All cancels without asking.
    void CancelClick(bool ask = true);
    void InstallClick();

    // The installation callback of this item's package.
    void InstallCallback(install::TInstallStatus status, int64_t current, int64_t total, bool& cancel);

    // The labels and buttons, by name, for tests: "fail", "finished", "reboot", "missing", "disconnected",
    // "downloaded", "wait".
    QLabel* StatusLabel(const char* name) const;
    QPushButton* FixItButton() const { return btnFixIt_; }
    QPushButton* InstallButton() const { return btnInstall_; }
    QPushButton* CancelButton() const { return btnCancel_; }
    QPushButton* DeleteButton() const { return btnDelete_; }
    QProgressBar* ProgressBar() const { return prgDownload_; }
    QString CaptionText() const;
    // The item's own tab stops after the item itself, in screen order.
    std::vector<QWidget*> OwnTabStops() const;

signals:
    void checkedChanged(bool checked);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // matching::TResultPage
    void ItemStateChanged(matching::TResultItem& item) override;
    void ItemProgress(matching::TResultItem& item) override;
    void DownloadFailed(matching::TResultItem& item) override;
    void UpdateMainButtons() override;

    void Refresh();
    void RefreshProgress();
    void UpdateStatusVisibility();
    void UpdateColors();
    void UpdateExpandText();
    bool Closing() const;

    TItemList& list_;
    matching::TResultItem core_;
    QCheckBox* chkSelect_ = nullptr;
    QLabel* logo_ = nullptr;
    QLabel* lblCaption_ = nullptr;
    QLabel* lblBy_ = nullptr;
    QLabel* lblCompanyCaption_ = nullptr;
    QLabel* lblDevClass_ = nullptr;
    QLabel* lblStatusFail_ = nullptr;
    QLabel* lblStatusWait_ = nullptr;
    QLabel* lblStatusFinished_ = nullptr;
    QLabel* lblStatusReboot_ = nullptr;
    QLabel* lblStatusDisconnected_ = nullptr;
    QLabel* lblStatusMissing_ = nullptr;
    QLabel* lblStatusDownloaded_ = nullptr;
    QPushButton* lblExpand_ = nullptr; // "Show all / Hide all %d devices"
    QPushButton* btnFixIt_ = nullptr;
    QPushButton* btnInstall_ = nullptr;
    QPushButton* btnCancel_ = nullptr;
    QPushButton* btnDelete_ = nullptr;
    QProgressBar* prgDownload_ = nullptr;
    QTreeWidget* lvDevices_ = nullptr;

    bool isExpandable_ = false;
    bool expanded_ = false;
    bool driverWasEarlierPending_ = false;
    bool showFixItButton_;
    bool allowCollaps_;
    bool allowInstallButton_ = true;
    bool installButtonsHidden_ = false; // downloads running
    bool checked_ = false;
    bool isHighlight_ = false;
    bool isHistoryItem_;
    bool isOddItem_;
    bool isNetworkCancelled_ = false;
};
