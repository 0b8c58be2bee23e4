#pragma once
// Driver.HistoryFrame: TfrmHistory, the download history: one item per downloaded package, "Delete" and
// "Install" for the selected one, and its description (name, download date, status).
//
// Threads: GUI thread only.

#include "ui/ItemListFrame.h"

#include <vector>

class QLabel;
class QPushButton;
class TfrmMain;

class TfrmHistory : public TItemListFrame {
    Q_OBJECT
public:
    TfrmHistory(TfrmMain& pages, QWidget* parent = nullptr);

    // Rebuilds every item from the history list; false when it is empty.
    bool Fill(bool scan);
    void UpdateDescription();
    void DeleteClick();
    void InstallClick();
    // Visible items, in list order.
    std::vector<TResultItemWidget*> VisibleItems() const;

    // TItemList
    bool IsHistory() const override { return true; }
    void UpdateMainButtons() override {}
    void RefreshAfterInstall() override { UpdateDescription(); }
    void CountDownloadFailed() override {}
    void ItemDownloadCancelled() override {}
    void DeleteItem(TResultItemWidget& item) override;

    QPushButton* DeleteButton() const { return btnDelete_; }
    QPushButton* InstallButton() const { return btnInstall_; }
    // The status text of the description shown.
    QString StatusText() const;

private:
    void SelectionChanged() override { UpdateDescription(); }

    QPushButton* btnDelete_ = nullptr;
    QPushButton* btnInstall_ = nullptr;
    QWidget* panels_[3] = {}; // downloaded, installed, pending
    QLabel* names_[3] = {};
    QLabel* dates_[3] = {};
    QLabel* statuses_[3] = {};
};
