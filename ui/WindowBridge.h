#pragma once
// A Qt widget's Windows identity: the top-level window other processes find by caption and class, whose
// posted messages arrive in the Qt event loop through a socket notifier.

#include "platform/Ipc.h"

#include <QObject>
#include <QSocketNotifier>

#include <cstdint>
#include <memory>
#include <string>

class TWindowBridge : public QObject {
    Q_OBJECT
public:
    TWindowBridge(const std::string& caption, const std::string& className, bool visible,
                  QObject* parent = nullptr);
    ~TWindowBridge() override;

    bool IsValid() const { return window_ != nullptr; }
    uint64_t Handle() const { return window_ ? window_->Handle() : 0; }
    void SetVisible(bool visible);
    void SetRect(const platform::Rect& rect);
    // Posts a message to this window itself; it comes back through messageArrived.
    bool Post(uint32_t message, uint64_t wParam = 0, int64_t lParam = 0);

signals:
    void messageArrived(uint32_t message, quint64 wParam, qint64 lParam);

private:
    void Drain();

    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<QSocketNotifier> notifier_;
};
