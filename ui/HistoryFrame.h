#pragma once
// Driver.HistoryFrame: TfrmHistory, the download history: one item per downloaded package, "Delete" and
// "Install" for the selected one, and its description (name, download date, status).
//
// Threads: GUI thread only.

#include "ui/ResultItemWidget.h"

#include <QWidget>

#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;
class TfrmMain;

class TfrmHistory : public QWidget, public TItemList {
    Q_OBJECT
public:
    TfrmHistory(TfrmMain& pages, QWidget* parent = nullptr);
    ~TfrmHistory() override;

    void Init();
    // Rebuilds every item from the history list; false when it is empty.
    bool Fill(bool scan);
    void UpdateDescription();
    void DeleteClick();
    void InstallClick();
    // Visible items, in list order.
    std::vector<TResultItemWidget*> VisibleItems() const;

    // TItemList
    TfrmMain& Pages() override { return pages_; }
    bool IsHistory() const override { return true; }
    void ItemSelected(TResultItemWidget& item) override;
    void UpdateMainButtons() override {}
    void RefreshAfterInstall() override { UpdateDescription(); }
    void CountDownloadFailed() override {}
    void ItemDownloadCancelled() override {}
    void DeleteItem(TResultItemWidget& item) override;

    const std::vector<TResultItemWidget*>& Items() const { return items_; }
    TResultItemWidget* Selected() const { return selected_; }
    QPushButton* DeleteButton() const { return btnDelete_; }
    QPushButton* InstallButton() const { return btnInstall_; }
    // The status text of the description shown.
    QString StatusText() const;

    bool IsInit = false;

private:
    void ClearItems();
    void UpdateZebra();

    TfrmMain& pages_;
    std::vector<TResultItemWidget*> items_;
    TResultItemWidget* selected_ = nullptr;
    QLabel* lblAttention_ = nullptr;
    QWidget* itemBox_ = nullptr;
    QVBoxLayout* itemLayout_ = nullptr;
    QPushButton* btnDelete_ = nullptr;
    QPushButton* btnInstall_ = nullptr;
    QWidget* panels_[3] = {}; // downloaded, installed, pending
    QLabel* names_[3] = {};
    QLabel* dates_[3] = {};
    QLabel* statuses_[3] = {};
};
