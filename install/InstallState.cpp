#include "install/InstallState.h"

#include <memory>

namespace install {

namespace {

std::unique_ptr<TInstallWaitState>& Holder() {
    static std::unique_ptr<TInstallWaitState> state = std::make_unique<TInstallWaitState>();
    return state;
}

} // namespace

TInstallWaitState& InstallWaitState() {
    return *Holder();
}

void ResetInstallWaitState() {
    Holder() = std::make_unique<TInstallWaitState>();
}

bool ReportInstallStatus(TInstallStatus status, int64_t current, int64_t total) {
    TInstallWaitState& s = InstallWaitState();
    if (!s.InstallCallback)
        return s.InstallCancelled;
    bool cancel = false;
    s.InstallCallback(status, current, total, cancel);
    s.InstallCancelled = cancel;
    return cancel;
}

} // namespace install
