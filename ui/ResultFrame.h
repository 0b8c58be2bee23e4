#pragma once
// Driver.ResultFrame: TfrmResult, the scan result list on the result sheet. Holds one item per package
// (the last package of the list on top), the select links, "Cancell All", "Fix Now", the hint and total
// labels and the detail panel of the selected device; answers the scan and database-update callbacks
// and runs the download batch.
//
// Threads: GUI thread only.

#include "net/CoreUpdater.h"
#include "scan/DriverResult.h"
#include "scan/ResultPage.h"
#include "ui/ItemListFrame.h"

#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class TfrmMain;

class TfrmResult : public TItemListFrame {
    Q_OBJECT
public:
    TfrmResult(TfrmMain& pages, QWidget* parent = nullptr);

    // Rebuilds every item from the result list (scan: the list comes from a new scan).
    void Fill(bool scan);
    // The proxy values and nDownloads from the settings into the transport and the download slots.
    void LoadSettings();
    void SelectAll();
    void DeselectAll();
    void FixNowClick();
    void CancelAllClick();

    // The scan callback (Part of the scan protocol) and the database updater's.
    void Callback(TDriverResultStatus status, const std::string& deviceName, int32_t currentDevice,
                  int32_t foundDevices, int32_t totalDevices, bool& cancel);
    void UpdaterCallback(TBaseUpdaterStatus status, int current, int total, bool& cancel);

    // TItemList
    bool IsHistory() const override { return false; }
    void UpdateMainButtons() override;
    void RefreshAfterInstall() override { UpdateMainButtons(); }
    void CountDownloadFailed() override { ++DownloadFailed; }
    void ItemDownloadCancelled() override {
        CurrentStage = matching::TfrmResultCurrentStage::csDownloadCancelled;
    }
    void DeleteItem(TResultItemWidget&) override {}

    QLabel* AttentionLabel() const { return lblAttention_; }
    QLabel* TotalLabel() const { return lblTotal_; }
    QLabel* HintLabel() const { return lblHint_; }
    QPushButton* FixNowButton() const { return btnFixAll_; }
    QPushButton* CancelAllButton() const { return btnCancelAll_; }

    matching::TfrmResultCurrentStage CurrentStage = matching::TfrmResultCurrentStage::csInitial;
    int DownloadFailed = 0;
    int DownloadTotal = 0;
    int TimeToShow = 0;

signals:
    // UpdateMainButtons ran (tests follow the batch through it).
    void mainButtonsUpdated();

private:
    void SelectionChanged() override { ShowDetails(selected_); }
    void ShowDetails(TResultItemWidget* item);
    void SetTotalText(const QString& text);
    void SetAttentionText(const QString& text);

    QPushButton* lnkSelectAll_ = nullptr;
    QPushButton* lnkDeselectAll_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QPushButton* btnCancelAll_ = nullptr;
    QPushButton* btnFixAll_ = nullptr;
    QWidget* hintPanel_ = nullptr;
    QLabel* lblTotal_ = nullptr;
    QLabel* lblHint_ = nullptr;
    QWidget* detailPanel_ = nullptr;
    QLabel* lblDetail_ = nullptr;
};
