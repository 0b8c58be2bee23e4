/*
 * Base frame for the item-list pages. It owns the bold title label, a scroll area of
 * TResultItemWidget items, and the single selected item. MakeItemScroll must run before AddItems,
 * which fills itemBox_ and itemLayout_. Each new item is inserted at the top of the layout, so
 * items_ holds them bottom-up on screen. For that reason ChainTabOrder and UpdateZebra walk items_
 * backwards to follow the screen top-down.
 */
#include "ui/ItemListFrame.h"

#include "core/Logger.h"
#include "scan/CoreDriverList.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <string>

TItemListFrame::TItemListFrame(TfrmMain& pages, QWidget* parent) : QWidget(parent), pages_(pages) {
    lblAttention_ = new QLabel(this);
    lblAttention_->setObjectName("Attention");
}

TItemListFrame::~TItemListFrame() {
    // ClearItems deletes each item; Qt detaches a deleted child from its parent, so the later
    // child cleanup does not delete it again.
    ClearItems();
}

void TItemListFrame::Init() {
    // The guard keeps repeated Fill calls from enlarging the title by five points each time.
    if (IsInit)
        return;
    IsInit = true;
    QFont font = lblAttention_->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 5);
    lblAttention_->setFont(font);
}

QScrollArea* TItemListFrame::MakeItemScroll() {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    itemBox_ = new QWidget(scroll);
    itemLayout_ = new QVBoxLayout(itemBox_);
    itemLayout_->setContentsMargins(0, 0, 0, 0);
    itemLayout_->setSpacing(0);
    // The stretch is added first; items inserted at index 0 stay above it, so the list packs at
    // the top.
    itemLayout_->addStretch();
    scroll->setWidget(itemBox_);
    return scroll;
}

void TItemListFrame::ClearItems() {
    // Cleared before the deletes so no pointer to a deleted item is left behind.
    selected_ = nullptr;
    for (TResultItemWidget* item : items_)
        delete item;
    items_.clear();
}

int TItemListFrame::AddItems(matching::TDriversList& list,
                             const std::function<void(TResultItemWidget&)>& prepare) {
    const bool history = IsHistory();
    const int count = static_cast<int>(list.Count());
    int devices = 0, newSystem = 0, newOld = 0;
    for (int i = 0; i < count; ++i) {
        matching::TDriverPackageEntry& p = list[static_cast<size_t>(i)];
        // Stripe example with three packages: i=0 gives 3, odd; i=1 gives 2, even; i=2 gives 1,
        // odd. The last one ends up on top, so the top item is odd, as UpdateZebra also makes it.
        auto* item = new TResultItemWidget(itemBox_, *this, p, (count - i) % 2 == 1, !history, true, history);
        itemLayout_->insertWidget(0, item);
        items_.push_back(item);
        if (prepare)
            prepare(*item);
        // The state is set after prepare, so whatever prepare changed on the item is already in
        // place.
        item->UpdateState(matching::TResultItemState::riAuto);
        const int n = static_cast<int>(p.DeviceList().size());
        devices += n;
        bool anyNew = false, anyOld = false;
        for (const auto& d : p.DeviceList()) {
            newSystem += d->IsNewSystem() ? 1 : 0;
            newOld += d->IsNewOldSystem() ? 1 : 0;
            anyNew = anyNew || (d->IsNewSystem() && !d->IsNewOldSystem());
            anyOld = anyOld || d->IsNewOldSystem();
        }
        // History items always log as old. Otherwise an item is new when any device is new to the
        // system and not new-old, and new old when any device is new-old.
        const char* kind = history  ? "Added old item ("
                           : anyNew ? "Added new item ("
                           : anyOld ? "Added new old item ("
                                    : "Added old item (";
        XLog::Info(std::string(kind) + (p.IsConnected() ? "+" : "-") + std::to_string(n) +
                   "): " + p.Caption());
    }
    if (count == 0) {
        XLog::Info("nothing to fill");
    } else {
        // Integer percent: 7 new of 20 devices gives 35; no devices gives 0 instead of dividing by
        // zero.
        const int percent = devices > 0 ? newSystem * 100 / devices : 0;
        std::string totals = "Total drivers=" + std::to_string(devices) +
                             ", Total packages=" + std::to_string(count) +
                             ", Total new=" + std::to_string(newSystem);
        if (!history)
            totals += ", Total new old=" + std::to_string(newOld);
        XLog::Info(totals + " (" + std::to_string(percent) + "%)");
    }
    return devices;
}

void TItemListFrame::ChainTabOrder(QWidget* before, std::initializer_list<QWidget*> after) {
    QWidget* previous = before;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        setTabOrder(previous, *it);
        previous = *it;
        // The item's buttons were created with it, ahead of everything chained since: they follow it.
        for (QWidget* own : (*it)->OwnTabStops()) {
            setTabOrder(previous, own);
            previous = own;
        }
    }
    for (QWidget* next : after) {
        setTabOrder(previous, next);
        previous = next;
    }
}

void TItemListFrame::ItemSelected(TResultItemWidget& item) {
    // Reselecting the current item does not deselect it; the hook still runs either way.
    if (selected_ && selected_ != &item)
        selected_->DeSelect();
    selected_ = &item;
    SelectionChanged();
}

void TItemListFrame::UpdateZebra() {
    bool odd = true;
    // Hidden items are skipped, so the stripes alternate among shown items starting with odd at
    // the top.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if ((*it)->isHidden())
            continue;
        (*it)->SetOddItem(odd);
        odd = !odd;
    }
}
