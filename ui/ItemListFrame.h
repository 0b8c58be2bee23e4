#pragma once
// TItemListFrame: what the scan result list and the download history share. A bold heading, a scroll box
// with one item per package of a driver list (the last package of the list on top) and the selected item.
//
// Threads: GUI thread only.

#include "ui/ResultItemWidget.h"

#include <QWidget>

#include <functional>
#include <initializer_list>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;
class TfrmMain;

namespace matching {
class TDriversList;
}

class TItemListFrame : public QWidget, public TItemList {
    Q_OBJECT
public:
    ~TItemListFrame() override;

    // Sets the heading's font, once.
    void Init();
    void UpdateZebra();

    // TItemList
    TfrmMain& Pages() override { return pages_; }
    void ItemSelected(TResultItemWidget& item) override;

    // In list order; the screen shows them reversed.
    const std::vector<TResultItemWidget*>& Items() const { return items_; }
    TResultItemWidget* Selected() const { return selected_; }

    bool IsInit = false;

protected:
    // Creates the heading label ("Attention") first, so it leads the focus chain as before.
    TItemListFrame(TfrmMain& pages, QWidget* parent);

    // The scroll area holding the items; the caller places it.
    QScrollArea* MakeItemScroll();
    // Before the list the items show is rebuilt: they point into it.
    void ClearItems();
    // After ClearItems: one item per package of list; prepare runs on each new item before its first state.
    // Logs every item and the totals. Returns the number of devices of the list.
    int AddItems(matching::TDriversList& list, const std::function<void(TResultItemWidget&)>& prepare);
    // Keyboard order follows the screen: before, the items from the top, then after in turn.
    void ChainTabOrder(QWidget* before, std::initializer_list<QWidget*> after);
    // The selection changed to Selected().
    virtual void SelectionChanged() = 0;

    TfrmMain& pages_;
    std::vector<TResultItemWidget*> items_;
    TResultItemWidget* selected_ = nullptr;
    QLabel* lblAttention_ = nullptr;
    QWidget* itemBox_ = nullptr;
    QVBoxLayout* itemLayout_ = nullptr;
};
