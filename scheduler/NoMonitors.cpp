// A scheduler built without the change monitors.

#include "scheduler/Scheduler.h"

std::unique_ptr<TSchedulerMonitors> CreateSchedulerMonitors(TScheduler&) {
    return nullptr;
}
