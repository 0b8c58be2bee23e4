/*
 * Builds the notification center and the monitor set lazily, on the first ApplySwitches or
 * CheckCache, and keeps at most one notification window open. Monitor threads reach the GUI thread
 * only through context.post, which queues closures onto this QObject. context.report forwards
 * findings to the center unless the scheduler is closing. Show and FormFinished together manage
 * form_, and StopAll clears the scheduler's notification-busy flag when it discards an open
 * window.
 */
#include "scheduler/monitors/MonitorHost.h"

#include "core/Logger.h"
#include "core/Params.h"
#include "platform/Registry.h"

#include <QMetaObject>
#include <QPointer>

TMonitorHost::TMonitorHost(TScheduler& scheduler) : scheduler_(scheduler) {}

TMonitorHost::~TMonitorHost() {
    StopAll();
}

void TMonitorHost::Ensure() {
    // Both objects are built together and only once; later calls return at once.
    if (center_)
        return;
    TNotifyActions actions;
    actions.startMain = [this](TMainSwitch s) { scheduler_.StartMainProgram(s); };

    TNotificationCenter::THooks hooks;
    // Show returns false and destroys the new form when another window is still open, so the
    // center learns the finding was not shown.
    hooks.show = [this, actions](const TFinding& f) { return Show(CreateFindingForm(f, actions)); };
    hooks.showCache = [this, actions](const std::string& size) {
        return Show(CreateCacheForm(size, actions));
    };
    hooks.busy = [this] { return scheduler_.NotificationBusy(); };
    hooks.setBusy = [this](bool busy) { scheduler_.SetNotificationBusy(busy); };
    center_ = std::make_unique<TNotificationCenter>(scheduler_.Paths().LogFolder, std::move(hooks));

    TMonitorContext context;
    QPointer<TMonitorHost> self(this);
    // Queued to this object: a finding that arrives after the host is gone is dropped with it.
    context.post = [self](std::function<void()> fn) {
        if (self)
            QMetaObject::invokeMethod(self.data(), std::move(fn), Qt::QueuedConnection);
    };
    context.report = [this](const TFinding& f) {
        if (!scheduler_.Closing())
            center_->Report(f);
    };
    context.mainProgramRunning = [] { return TScheduler::MainProgramRunning(); };
    context.programFolder = Folders().Program;
    context.backupFolder = Folders().Backup;
    // The 64-bit registry view is requested only when running under WOW64; otherwise the default
    // view is used.
    context.viewFlags = IsWow64() ? platform::KEY_WOW64_64KEY : 0;
    monitors_ = std::make_unique<TMonitorSet>(std::move(context), scheduler_.Paths());
}

void TMonitorHost::ApplySwitches() {
    if (scheduler_.Closing())
        return;
    Ensure();
    monitors_->Apply(TNotifierSwitches::Read());
}

void TMonitorHost::CheckCache() {
    if (scheduler_.Closing())
        return;
    Ensure();
    center_->CheckCaches(scheduler_.Paths(), TScheduler::MainProgramRunning());
}

void TMonitorHost::StopAll() {
    if (monitors_)
        monitors_->StopAll();
    if (form_) {
        // Disconnecting first keeps the window's finished signal from reaching FormFinished while
        // the window is being destroyed by reset.
        form_->disconnect(this);
        form_.reset();
        scheduler_.SetNotificationBusy(false);
    }
}

bool TMonitorHost::Show(std::unique_ptr<TNotifyForm> form) {
    // A null form, or a second form while one is open, is refused; the refused form is destroyed
    // when the argument goes out of scope.
    if (!form || form_)
        return false;
    form_ = std::move(form);
    connect(form_.get(), &TNotifyForm::finished, this, [this] { FormFinished(); });
    form_->Present();
    emit formShown(form_.get());
    return true;
}

void TMonitorHost::FormFinished() {
    // center_ is set here, because forms are only shown through the hooks of the center that
    // Ensure created.
    center_->SetBusy(false);
    // The window is still inside its own signal: it goes once that has returned.
    if (form_)
        form_.release()->deleteLater();
}

std::unique_ptr<TSchedulerMonitors> CreateSchedulerMonitors(TScheduler& scheduler) {
    return std::make_unique<TMonitorHost>(scheduler);
}
