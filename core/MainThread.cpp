#include "core/MainThread.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

namespace {

std::mutex g_syncMutex;
TMainThread::TSynchronizer g_synchronizer;
std::thread::id g_mainThread;
// Without a synchronizer, workers take turns so that callbacks never run at the same time.
std::mutex g_directMutex;
std::atomic<bool> g_terminating{false};

} // namespace

void TMainThread::SetSynchronizer(TSynchronizer synchronizer, std::thread::id mainThread) {
    std::lock_guard<std::mutex> lock(g_syncMutex);
    g_synchronizer = std::move(synchronizer);
    g_mainThread = g_synchronizer ? mainThread : std::thread::id();
}

bool TMainThread::IsMainThread() {
    std::lock_guard<std::mutex> lock(g_syncMutex);
    return g_synchronizer && g_mainThread == std::this_thread::get_id();
}

void TMainThread::Synchronize(const std::function<void()>& fn) {
    TSynchronizer sync;
    bool onMain = false;
    {
        std::lock_guard<std::mutex> lock(g_syncMutex);
        sync = g_synchronizer;
        onMain = g_mainThread == std::this_thread::get_id();
    }
    if (!sync) {
        std::lock_guard<std::mutex> lock(g_directMutex);
        fn();
        return;
    }
    if (onMain) {
        fn();
        return;
    }
    sync(fn);
}

void TMainThread::SetTerminating(bool terminating) {
    g_terminating.store(terminating);
}

bool TMainThread::Terminating() {
    return g_terminating.load();
}

TEventLoop::TEventLoop() : owner_(std::this_thread::get_id()) {
    TMainThread::SetSynchronizer(
        [this](const std::function<void()>& fn) {
            // Blocks the worker until the loop has run the call; an exception travels back to it.
            struct Call {
                std::mutex m;
                std::condition_variable cv;
                bool done = false;
                std::exception_ptr error;
            };
            auto call = std::make_shared<Call>();
            Post([call, &fn] {
                try {
                    fn();
                } catch (...) {
                    call->error = std::current_exception();
                }
                std::lock_guard<std::mutex> lock(call->m);
                call->done = true;
                call->cv.notify_all();
            });
            std::unique_lock<std::mutex> lock(call->m);
            call->cv.wait(lock, [&] { return call->done; });
            if (call->error)
                std::rethrow_exception(call->error);
        },
        owner_);
}

TEventLoop::~TEventLoop() {
    TMainThread::SetSynchronizer({});
    // Workers still waiting would hang; run what they queued.
    ProcessPending();
}

void TEventLoop::Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
}

void TEventLoop::ProcessPending() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty())
                return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
    }
}

bool TEventLoop::Run(unsigned timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            auto ready = [&] { return quit_ || !queue_.empty(); };
            if (timeoutMs == 0) {
                cv_.wait(lock, ready);
            } else if (!cv_.wait_until(lock, deadline, ready)) {
                return false;
            }
            if (queue_.empty()) {
                quit_ = false;
                return true;
            }
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
    }
}

void TEventLoop::Quit() {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    cv_.notify_all();
}
