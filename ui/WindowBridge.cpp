#include "ui/WindowBridge.h"

#include "core/Logger.h"
#include "platform/Errors.h"

TWindowBridge::TWindowBridge(const std::string& caption, const std::string& className, bool visible,
                             QObject* parent)
    : QObject(parent), window_(platform::Window::Create(caption, className, visible)) {
    if (!window_) {
        XLog::Error("TWindowBridge.Create", "CreateWindow fail", caption, platform::GetLastError());
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(window_->NotifyFd(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
}

TWindowBridge::~TWindowBridge() {
    // The notifier must let go of the descriptor before the window closes it.
    notifier_.reset();
}

void TWindowBridge::SetVisible(bool visible) {
    if (window_)
        window_->SetVisible(visible);
}

void TWindowBridge::SetRect(const platform::Rect& rect) {
    if (window_)
        window_->SetRect(rect);
}

bool TWindowBridge::Post(uint32_t message, uint64_t wParam, int64_t lParam) {
    return window_ && platform::PostMessage(window_->Handle(), message, wParam, lParam);
}

void TWindowBridge::Drain() {
    if (!window_)
        return;
    for (const platform::WindowMessage& m : window_->TakeMessages())
        emit messageArrived(m.message, m.wParam, m.lParam);
}
