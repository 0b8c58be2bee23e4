#pragma once
// The change monitors as the scheduler drives them: the monitor groups, the reporting of their findings
// and the notification windows, behind the scheduler's TSchedulerMonitors seam. GUI thread only.

#include "scheduler/Scheduler.h"
#include "scheduler/monitors/MonitorSet.h"
#include "scheduler/monitors/NotificationCenter.h"
#include "scheduler/monitors/NotifyForms.h"

#include <QObject>

#include <memory>

class TMonitorHost : public QObject, public TSchedulerMonitors {
    Q_OBJECT
public:
    // The scheduler computes its paths in Create, after this is made: the monitors are made at the first
    // configuration load.
    explicit TMonitorHost(TScheduler& scheduler);
    ~TMonitorHost() override;

    void ApplySwitches() override;
    void CheckCache() override;
    void StopAll() override;

    // The notification window now open, else null.
    TNotifyForm* OpenForm() const { return form_.get(); }

signals:
    void formShown(TNotifyForm* form);

private:
    void Ensure();
    bool Show(std::unique_ptr<TNotifyForm> form);
    void FormFinished();

    TScheduler& scheduler_;
    std::unique_ptr<TNotificationCenter> center_;
    std::unique_ptr<TMonitorSet> monitors_;
    std::unique_ptr<TNotifyForm> form_;
};
