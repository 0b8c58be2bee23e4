#pragma once
// TMainThread: the one seam through which workers hand a call to the interface thread and wait for it.
// The GUI installs a blocking queued call; the CLI and tests run a TEventLoop on their main thread.
// Without any synchronizer the call runs on the worker itself (one call at a time), which keeps library
// code usable from plain programs.
//
// Threads: Synchronize may be called from any thread; calls made on the interface thread itself run at
// once (no self-deadlock). The terminating flag is process-wide.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TMainThread {
public:
    using TSynchronizer = std::function<void(const std::function<void()>&)>;

    // Installs (or, with an empty function, removes) the synchronizer; mainThread is the thread it serves.
    static void SetSynchronizer(TSynchronizer synchronizer,
                                std::thread::id mainThread = std::this_thread::get_id());
    // Runs fn on the interface thread and returns when it has run. Exceptions of fn reach the caller.
    static void Synchronize(const std::function<void()>& fn);
    static bool IsMainThread();

    // The application is closing: workers stop at their next check and report no progress any more.
    static void SetTerminating(bool terminating);
    static bool Terminating();
};

// A small event loop for programs without Qt: workers' Synchronize calls are queued here and run by Run
// on the thread that owns the loop. While it exists, the loop is the synchronizer.
class TEventLoop {
public:
    TEventLoop();
    ~TEventLoop();
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;

    // Queues fn to run on the loop's thread (returns at once).
    void Post(std::function<void()> fn);
    // Runs queued calls until Quit. Returns false when timeoutMs (0: none) passed first.
    bool Run(unsigned timeoutMs = 0);
    // Runs what is queued now and returns.
    void ProcessPending();
    // Ends Run once the call that asked for it has returned (callable from any thread).
    void Quit();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    std::thread::id owner_;
};
