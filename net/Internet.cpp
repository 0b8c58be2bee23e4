/*
 * Carries the program's HTTP traffic over the engine of net/HttpEngine.h: pages loaded into
 * memory, resumable file downloads and multipart uploads. A GET goes from LoadInternetPage or
 * LoadInternetFile to LoadInternetData, which reruns the request against fallback addresses when
 * the host name does not resolve, and then to RunRequest. RunRequest makes one engine call per try
 * through a Transfer, whose callbacks feed a Sink (memory or partial file) and decide when to
 * stop. Run-wide atomics hold the time-out switch and balance, the system-proxy switch, the top
 * upload bandwidth and the speed limit. Proxy and CA bundle share one mutex and are copied into
 * each request as it is built, so a change applies from the next request on; each thread keeps its
 * own last HTTP code and error text.
 */
#include "net/Internet.h"

#include "base/Base64.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "net/HttpEngine.h"
#include "net/Servers.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Network.h"
#include "platform/System.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// ---- Run-wide state -------------------------------------------------------------------------------------

std::atomic<bool> g_timeoutsOn{false};
// Rises by one on each request that finally timed out and falls on each answered one. Once it
// reaches kTimeoutsSwitchBalance, RequestTimeouts turns g_timeoutsOn on for the rest of the run.
// It may go negative, so a long run of good answers delays the switch.
std::atomic<int> g_timeoutBalance{0};
// True while requests without an explicit proxy use the system proxy. A 407 from that proxy sets
// it to false once, and from then on such requests go direct.
std::atomic<bool> g_usePreconfig{true};
// Highest upload speed measured in the run, in bytes per second. Only RaiseTopBandwidth changes
// it, and only upwards.
std::atomic<int64_t> g_topBandwidth{0};
// Upload throttle in bytes per second, 0 while there is none. It is set at most once per run, by
// CheckSpeedLimit, and read on every upload progress callback.
std::atomic<int64_t> g_uploadSpeedLimit{0};
// Makes that single setting of the limit exclusive: only the thread that swaps it from false to
// true computes the limit.
std::atomic<bool> g_speedLimitSet{false};
// Set through SetTerminating; it ends the wait before an upload's second try early.
std::atomic<bool> g_terminating{false};

// Every reader copies these under the lock, so a request never sees half of a settings change.
std::mutex g_configMutex; // guards the proxy and the CA bundle, which the settings page may change
TProxySettings g_proxy;
std::string g_caBundle;

// Together with the two values below it caches the address text for log lines. The text is built
// on the first GetIpAddresses() call and kept for the run, even when the table could not be read.
std::mutex g_ipMutex;
bool g_ipTextDone = false;
std::string g_ipText;

// Status of the calling thread's last request: one download never sees another's 404 or 503.
thread_local int t_lastHttpCode = -1;
// Text of the thread's last failure, read by LastError; RunRequest clears it at the start of every
// run.
thread_local std::string t_lastError;

// Host and path as logged: a server-made path is cut, not copied whole into every line.
constexpr size_t kMaxLoggedWhere = 512;

// Caps of one GET. LoadInternetData hands the same Limits to every run, fallbacks included, so the
// deadline is absolute and covers all tries.
struct Limits {
    int64_t maxBytes = 0; // 0: none
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Pages get the fixed page cap and a deadline counted from this call, not from each try.
Limits PageLimits() {
    return {kMaxPageBytes, std::chrono::steady_clock::now() + std::chrono::milliseconds(kPageDeadlineMs)};
}

// A file's cap is its expected size when that is known, never above kMaxFileBytes. For example,
// size 5000 gives 5000, and size 0 gives kMaxFileBytes.
Limits FileLimits(int64_t size) {
    return {size > 0 ? std::min(size, kMaxFileBytes) : kMaxFileBytes,
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kFileDeadlineMs)};
}

// Builds the text LastError reports after a failed write, and a full disk gets a short text of its
// own.
std::string WriteErrorText(uint32_t error) {
    return error == platform::ERROR_DISK_FULL || error == 39 /* ERROR_HANDLE_DISK_FULL */
               ? "disk full"
               : "cannot write the file (" + platform::SystemErrorMessage(error) + ")";
}

// While explicit time-outs are off the engine waits as long as the system's own defaults.
constexpr uint32_t kDefaultConnectTimeoutMs = 60000;
constexpr uint32_t kDefaultStallTimeoutMs = 60000;
// Time-out balance at which explicit time-outs switch on.
constexpr int kTimeoutsSwitchBalance = 3;
// Receive buffer the engine is asked to use for a GET, in bytes.
constexpr size_t kReceiveBuffer = 128 * 1024;
// Least interval in milliseconds between two copies of a memory body to its partial file.
constexpr uint64_t kMirrorIntervalMs = 15000;
// UseMemory thresholds: a body under 10 MiB always goes to memory and one over 300 MiB always to a
// file. In between, memory is used only when three times the size is available.
constexpr int64_t kMemoryBelow = 10485760; // 10 MiB
constexpr int64_t kFileAbove = 314572800;  // 300 MiB
// Two days in 100 ns file-time units: 2 × 24 × 3600 × 10,000,000.
constexpr uint64_t kTwoDaysFileTime = 2ull * 24 * 3600 * 10000000ull;
// Bytes an upload must pass before its speed is taken as the top bandwidth and the speed limit is
// set.
constexpr int64_t kUploadThrottleFrom = 3145728; // 3 MiB
// The lower threshold used when an upload ends: its final speed may raise the top bandwidth from
// 512 KiB on.
constexpr int64_t kUploadTopFromAtEnd = 524288;  // 512 KiB
// Least speed limit: no limit goes below 100 KiB per second.
constexpr int64_t kUploadLimitFloor = 102400;

// Context names passed to the logger as the first argument.
const char* const kCtxData = "XInternet.LoadInternetData";
const char* const kCtxFile = "XInternet.LoadInternetFile";
const char* const kCtxStreamFile = "XInternet.LoadInternetFile.CreateStreamFile";
const char* const kCtxUpload = "XInternet.UploadFile";

std::string Num(int64_t v) {
    return std::to_string(v);
}

// Keeps a trimmed port of one to five digits and otherwise gives "8080". For example, " 3128 "
// gives "3128", while "abc" and "123456" both give "8080".
std::string ProxyPort(const std::string& port) {
    std::string p = base::Trim(port);
    bool numeric = !p.empty() && p.size() <= 5 &&
                   std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    return numeric ? p : "8080";
}

// The no-proxy list of the system configuration, plus the loopback names Windows never sends to a proxy.
std::string NoProxyList() {
    std::string list;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            list = v;
            break;
        }
    }
    if (!list.empty())
        list += ",";
    return list + "localhost,127.0.0.1,::1";
}

// Settings every request shares: agent, keep-alive headers, proxy, certificates, time-outs.
net::HttpRequest BaseRequest(const std::string& agent, uint32_t connectMs, uint32_t stallMs) {
    // Every request of this file starts here, so headers, proxy and bundle are the same for pages,
    // downloads, HEADs and uploads.
    net::HttpRequest r;
    r.agent = agent;
    r.extraHeaders = {"Pragma: no-cache", "Accept: */*", "Connection: Keep-Alive",
                      "Proxy-Connection: Keep-Alive"};
    TProxySettings proxy;
    {
        std::lock_guard<std::mutex> lock(g_configMutex);
        proxy = g_proxy;
        r.caBundle = g_caBundle;
    }
    // The order is: an explicit proxy when it is switched on and its address is not blank, else
    // the system proxy while g_usePreconfig holds, else direct. UseProxy with a blank address
    // therefore falls through to the second or third case.
    if (proxy.UseProxy && !base::Trim(proxy.Address).empty()) {
        r.proxy.mode = net::HttpProxy::Mode::Explicit;
        r.proxy.address = base::Trim(proxy.Address) + ":" + ProxyPort(proxy.Port);
        r.proxy.login = proxy.Login;
        r.proxy.password = proxy.Password;
    } else if (g_usePreconfig.load()) {
        r.proxy.mode = net::HttpProxy::Mode::System;
        r.proxy.noProxy = NoProxyList();
    } else {
        r.proxy.mode = net::HttpProxy::Mode::Direct;
    }
    r.connectMs = connectMs;
    r.stallMs = stallMs;
    return r;
}

// Explicit time-outs of a request: the caller's own value once the run switched them on.
void RequestTimeouts(uint32_t requestTimeOut, uint32_t& connectMs, uint32_t& stallMs) {
    // The compare-exchange lets exactly one thread turn the switch on and log it, even when
    // several reach the threshold at once.
    if (!g_timeoutsOn.load() && g_timeoutBalance.load() >= kTimeoutsSwitchBalance) {
        bool expected = false;
        if (g_timeoutsOn.compare_exchange_strong(expected, true))
            XLog::Info("Switch to Timeouts");
    }
    // A request timeout of 0 keeps the defaults even after the switch. For example, with the
    // switch on, 15000 gives 15 s for connecting and for stalls.
    if (g_timeoutsOn.load() && requestTimeOut > 0) {
        connectMs = requestTimeOut;
        stallMs = requestTimeOut;
    } else {
        connectMs = kDefaultConnectTimeoutMs;
        stallMs = kDefaultStallTimeoutMs;
    }
}

// ---- Where a body goes ----------------------------------------------------------------------------------

class Sink {
public:
    // Contract of a sink: Size is the byte count held, Reset empties it to zero, and Append adds
    // bytes, returning false when a write fails.
    virtual ~Sink() = default;
    virtual int64_t Size() const = 0;
    virtual bool Reset() = 0;
    virtual bool Append(const char* data, size_t size) = 0;
    // Copies a memory body to its partial file (now, or when the interval passed).
    virtual void Mirror(bool /*force*/) {}
};

// Holds the body in a string. When mirrorPath is set, the body is also copied now and then to the
// partial file, so a later call can resume.
class MemorySink : public Sink {
public:
    std::string data;
    std::string mirrorPath; // empty: no partial file
    uint64_t lastSaving = 0;

    int64_t Size() const override { return static_cast<int64_t>(data.size()); }
    bool Reset() override {
        data.clear();
        return true;
    }
    bool Append(const char* p, size_t n) override {
        data.append(p, n);
        Mirror(false);
        return true;
    }
    // Rewrites the whole file each time, at most once per 15 s unless forced. For example, with
    // lastSaving at 10000 an unforced call at 20000 is skipped (10000 ≤ 15000), and one at 25001
    // writes.
    void Mirror(bool force) override {
        if (mirrorPath.empty())
            return;
        uint64_t now = platform::GetTickCount64();
        if (!force && now - lastSaving <= kMirrorIntervalMs)
            return;
        lastSaving = now;
        if (!platform::WriteFileBytes(mirrorPath, data))
            XLog::Error("TIdHTTP.WorkCallback", "Cannot save partial file", mirrorPath,
                        platform::GetLastError());
    }
};

// Writes the body straight into the open partial file and can pass every byte to a body observer
// as well.
class FileSink : public Sink {
public:
    platform::File file;

    // Positions at the end of the opened file; the size is then counted here, not asked per write.
    void Attach() {
        // The size is taken once here, so it must be called again whenever the file is reopened.
        file.Seek(0, 2);
        size_ = std::max<int64_t>(0, file.Size());
    }
    // Gives the observer what the file already holds, then every appended byte.
    bool Observe(TBodyObserver* observer) {
        // The observer is restarted and then replays the bytes already held in 1 MiB chunks; 2.5
        // MiB is fed as 1, 1 and 0.5 MiB. It fails on a short read, and it leaves the file
        // positioned at its end for the appends that follow.
        body_ = observer;
        body_->Restart();
        if (size_ == 0)
            return true;
        if (!file.Seek(0, 0))
            return false;
        std::vector<char> buffer(1 << 20);
        int64_t left = size_;
        while (left > 0) {
            const int64_t got =
                file.Read(buffer.data(), static_cast<size_t>(std::min<int64_t>(left, 1 << 20)));
            if (got <= 0)
                return false;
            body_->Update(buffer.data(), static_cast<size_t>(got));
            left -= got;
        }
        return file.Seek(0, 2);
    }
    int64_t Size() const override { return size_; }
    // Truncates the file to zero and restarts the observer, so the observer's view matches the
    // file again.
    bool Reset() override {
        if (!file.Seek(0, 0) || !file.SetEndOfFile())
            return false;
        size_ = 0;
        if (body_)
            body_->Restart();
        return true;
    }
    // The observer sees only bytes that were really written.
    bool Append(const char* p, size_t n) override {
        if (!file.Write(p, n))
            return false;
        size_ += static_cast<int64_t>(n);
        if (body_)
            body_->Update(p, n);
        return true;
    }

private:
    int64_t size_ = 0;
    TBodyObserver* body_ = nullptr;
};

// ---- One GET ---------------------------------------------------------------------------------------------

struct Transfer {
    // Per-try state shared by the engine's callbacks. Its flags record why a try stopped, and
    // RunRequest reads them in a fixed order.
    uint32_t stallMs = 0;
    std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
    // Received count at the last change, compared on each progress call to find a stall.
    int64_t lastNow = 0;
    bool stalled = false;
    Sink* sink = nullptr;
    const TDownloadStatusUpdater* updater = nullptr;
    // Expected body size, 0 when unknown; Body refuses to grow the sink beyond it.
    int64_t expected = 0;
    // Bytes held when the try began, which is also the offset of the Range request.
    int64_t rangeStart = 0;
    bool started = false;
    bool cancelled = false;
    bool httpError = false;
    bool wrongRange = false;
    bool tooLarge = false;
    bool overCap = false;
    bool overDeadline = false;
    int64_t maxBytes = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool writeFailed = false;
    std::string contentRange; // of the last response

    // Every status line clears the stored range, so after a redirect or interim response only the
    // final response's Content-Range remains.
    void Header(std::string_view line) {
        if (line.rfind("HTTP/", 0) == 0)
            contentRange.clear();
        else if (base::StartsWithNoCase(line, "Content-Range:"))
            contentRange = base::Trim(line.substr(14));
    }

    // The final response's head, before its first body byte.
    bool Response(long code, int64_t announced) {
        // Marks that a response arrived, which lets RunRequest tell a read time-out from a send
        // time-out.
        started = true;
        if (code >= 400) {
            httpError = true; // an error page is never taken for the body
            return false;
        }
        // For 206 the cap counts the resumed bytes too. With rangeStart 500, announced 600 and a
        // cap of 1000, the total 1100 > 1000 sets overCap. For 200 only the announced size counts.
        if (maxBytes > 0 && announced > 0 && (code == 206 ? rangeStart : 0) + announced > maxBytes) {
            overCap = true;
            return false;
        }
        if (rangeStart > 0) {
            int64_t first = -1, last = -1, total = -1;
            net::ParseContentRange(contentRange, first, last, total);
            // A resumed 206 must start exactly at the held offset. With 500 held, "bytes
            // 500-999/1000" passes, while "bytes 0-999/1000" sets wrongRange.
            if (code == 206 && first != rangeStart) {
                wrongRange = true;
                return false;
            }
            if (code != 206) {
                // The server sent the whole body: start over instead of appending after a wrong offset.
                XLog::Info("Range ignored by the server, restarting from zero, Data.Size=" + Num(rangeStart));
                if (!sink->Reset()) {
                    writeFailed = true;
                    return false;
                }
            }
        }
        return true;
    }

    bool Body(const char* data, size_t n) {
        // With expected 1000 and 900 held, a chunk of 200 gives 1100 > 1000, so the try stops as
        // tooLarge instead of writing past the announced size.
        if (expected > 0 && sink->Size() + static_cast<int64_t>(n) > expected) {
            tooLarge = true;
            return false;
        }
        if (maxBytes > 0 && sink->Size() + static_cast<int64_t>(n) > maxBytes) {
            overCap = true;
            return false;
        }
        if (!sink->Append(data, n)) {
            writeFailed = true;
            return false;
        }
        // The updater is called after each chunk that was written; false stops the transfer as
        // cancelled.
        if (updater != nullptr && *updater && !(*updater)(sink->Size(), expected)) {
            cancelled = true;
            return false;
        }
        return true;
    }

    // A read time-out: no byte for the request's time-out (the engine's own low-speed check averages over
    // seconds and misses a short stall). Real time, not the program's clock, which tests may stop.
    bool Progress(int64_t received) {
        // The deadline is checked before the stall test, so a steady trickle of bytes still ends
        // when the deadline passes.
        auto now = std::chrono::steady_clock::now();
        // A trickle of bytes never stalls; the total deadline ends it.
        if (now > deadline) {
            overDeadline = true;
            return false;
        }
        if (received != lastNow) {
            lastNow = received;
            lastData = now;
            return true;
        }
        // With stallMs 20000, a received count that stays unchanged for more than 20 s ends the
        // try as stalled. RunRequest then treats it as a time-out.
        if (now - lastData > std::chrono::milliseconds(stallMs)) {
            stalled = true;
            return false;
        }
        return true;
    }
};

std::string RequestUrl(bool secure, std::string_view host, std::string_view path) {
    return std::string(secure ? "https://" : "http://") + std::string(host) +
           base::ReplaceAll(path, " ", "%20");
}

std::string IpText() {
    return XInternet::GetIpAddresses();
}

// HEAD of a download URL: its Content-Length, 0 when not known.
int64_t HeadSize(const std::string& url, const std::string& agent, uint32_t requestTimeOut,
                 const std::string& connectTo) {
    // Asks for the size with the same proxy and time-out rules as a GET. A time-out raises the
    // balance and an answer lowers it.
    uint32_t connectMs = 0, stallMs = 0;
    RequestTimeouts(requestTimeOut, connectMs, stallMs);
    net::HttpRequest request = BaseRequest(agent, connectMs, stallMs);
    request.url = url;
    request.head = true;
    request.totalMs = kPageDeadlineMs;
    request.connectTo = connectTo;
    const net::HttpResponse r = net::HttpPerform(request);
    const std::string balance = ", IndyTimeout" + Num(g_timeoutBalance.load());
    if (r.result == net::HttpResult::TimedOut) {
        g_timeoutBalance.fetch_add(1);
        XLog::Error("XInternet.LoadInternetDataIndy", "Timeout: " + r.message + balance);
        return 0;
    }
    if (r.result != net::HttpResult::Ok) {
        XLog::Error("XInternet.LoadInternetDataIndy", "Head common error: " + r.message + balance);
        return 0;
    }
    g_timeoutBalance.fetch_sub(1);
    // A status of 400 or more is recorded as the thread's last code. The GET that follows resets
    // it and may overwrite it.
    if (r.status != 200) {
        if (r.status >= 400)
            t_lastHttpCode = static_cast<int>(r.status);
        XLog::Error("XInternet.LoadInternetDataIndy", "Head ResponseCore=" + Num(r.status));
        return 0;
    }
    return r.contentLength > 0 ? r.contentLength : 0;
}

// One run of the engine: GET host + path into the sink, resuming what it holds. True when the sink holds
// the whole body (the expected size when known, else at least one byte). connectTo: a fallback address of
// the host, empty for the host's own name. unresolved: set when the name could not be resolved.
bool RunRequest(const std::string& agent, std::string_view host, std::string_view path, bool secure,
                const TDownloadStatusUpdater& updater, Sink& sink, int64_t size, uint32_t requestTimeOut,
                const Limits& limits, const std::string& connectTo, bool& unresolved) {
    // A new run clears the thread's status, so codes and errors seen later belong to this request
    // only.
    unresolved = false;
    t_lastHttpCode = -1;
    t_lastError.clear();
    // Cut to kMaxLoggedWhere characters.
    const std::string where = (std::string(host) + std::string(path)).substr(0, kMaxLoggedWhere);
    auto fail = [](std::string why) {
        t_lastError = std::move(why);
        return false;
    };
    const std::string url = RequestUrl(secure, host, path);
    int64_t expected = size;
    // A HEAD is made only for download-like paths whose size the caller did not give.
    if (expected == 0 && XInternet::IsDownloadUrl(path))
        expected = HeadSize(url, agent, requestTimeOut, connectTo);

    // Each kind of retry happens at most once per run. A continue starts the loop again from the
    // sink's current size.
    bool retriedTimeout = false, retriedConnect = false, retriedRange = false;
    for (;;) {
        int64_t held = sink.Size();
        if (expected > 0 && held == expected) {
            XLog::Info("Already downloaded: " + where);
            return true;
        }
        // With expected 0 any bytes held count as more than expected and are dropped, so resuming
        // needs a known size. For example, 300 held against 1000 expected resumes at 300, while
        // 1200 held against 1000 starts from zero.
        if (held > expected && !sink.Reset()) {
            XLog::Error(kCtxData, "Cannot empty the stream", where);
            return fail(WriteErrorText(platform::GetLastError()));
        }
        held = sink.Size();
        if (held > 0)
            XLog::Info("Continue previous downloading, Data.Size=" + Num(held));
        // The updater is asked before each try with the current counts, so a caller can cancel
        // before any bytes move.
        if (updater && !updater(held, expected)) {
            XLog::Info("Cancelled 1: " + where);
            return fail("cancelled");
        }

        uint32_t connectMs = 0, stallMs = 0;
        RequestTimeouts(requestTimeOut, connectMs, stallMs);
        Transfer t;
        t.sink = &sink;
        t.updater = &updater;
        t.expected = expected;
        t.rangeStart = held;
        t.maxBytes = limits.maxBytes;
        t.deadline = limits.deadline;
        t.stallMs = stallMs;
        net::HttpRequest request = BaseRequest(agent, connectMs, stallMs);
        request.url = url;
        request.connectTo = connectTo;
        request.rangeFrom = held;
        request.receiveBuffer = kReceiveBuffer;
        request.onHeader = [&t](std::string_view line) { t.Header(line); };
        request.onResponse = [&t](long code, int64_t announced) { return t.Response(code, announced); };
        request.onBody = [&t](const char* data, size_t n) { return t.Body(data, n); };
        request.onProgress = [&t](int64_t received, int64_t, int64_t) { return t.Progress(received); };
        const net::HttpResponse response = net::HttpPerform(request);
        net::HttpResult rc = response.result;
        // A stall the Transfer detected is handled like the engine's own time-out.
        if (t.stalled)
            rc = net::HttpResult::TimedOut;

        const long code = response.status, connectCode = response.connectStatus;
        held = sink.Size();

        // Cancel, cap and deadline are checked before any status code, so they win even when the
        // response was an error page.
        if (t.cancelled) {
            sink.Mirror(true);
            XLog::Info("Cancelled 2: " + where);
            XLog::SaveAllLogs(false);
            return fail("cancelled");
        }
        if (t.overCap) {
            XLog::Error(kCtxData, "Answer too large: " + where, "limit " + Num(limits.maxBytes));
            // An oversized answer is discarded, so the next call starts from zero instead of
            // resuming it.
            if (!sink.Reset())
                XLog::Error(kCtxData, "Cannot empty the stream", where);
            return fail("answer larger than " + Num(limits.maxBytes) + " bytes");
        }
        if (t.overDeadline) {
            sink.Mirror(true);
            XLog::Error(kCtxData, "Deadline passed: " + where, "Data.Size=" + Num(held));
            return fail("not complete within the deadline (server too slow)");
        }
        if (code == 407 || connectCode == 407) {
            t_lastHttpCode = 407;
            bool useProxy = XInternet::GetProxy().UseProxy;
            // The system's proxy wants credentials we do not have: go direct from now on. The switch moves
            // once per run, so this reruns at most once.
            if (!useProxy && g_usePreconfig.exchange(false)) {
                XLog::Info("407: disabling preconfig");
                return RunRequest(agent, host, path, secure, updater, sink, size, requestTimeOut, limits,
                                  connectTo, unresolved);
            }
            XLog::Error(kCtxData, "Status code fail 407 Proxy Authentication Required: " + where + ": 407");
            return fail("HTTP 407 (proxy authentication required)");
        }
        if (code == 416) {
            int64_t first = -1, last = -1, total = -1;
            net::ParseContentRange(t.contentRange, first, last, total);
            if (held > 0 && (held == expected || (expected == 0 && total == held))) {
                XLog::Info("Already downloaded: " + where);
                return true;
            }
            // Any other 416 with bytes held drops them once and asks again from zero.
            if (!retriedRange && held > 0) {
                retriedRange = true;
                XLog::Info("Wrong range, starting from zero: " + where + ", Data.Size=" + Num(held));
                sink.Reset();
                continue;
            }
            t_lastHttpCode = 416;
            XLog::Error(kCtxData, "Code 416 fail: " + where);
            return fail("HTTP 416");
        }
        if (code >= 400) {
            t_lastHttpCode = static_cast<int>(code);
            XLog::Error(kCtxData, "Code " + Num(code) + " fail: " + where);
            return fail("HTTP " + Num(code));
        }
        // A mismatched 206 also gets one try from zero, sharing the single range retry with the
        // 416 case.
        if (t.wrongRange) {
            if (!retriedRange) {
                retriedRange = true;
                XLog::Info("Wrong range, starting from zero: " + where + ", Data.Size=" + Num(held));
                sink.Reset();
                continue;
            }
            XLog::Error(kCtxData, "Wrong range: " + where, "Content-Range=" + t.contentRange.substr(0, 100));
            return fail("the server answered a wrong range");
        }
        if (t.writeFailed) {
            const uint32_t error = platform::GetLastError();
            XLog::Error(kCtxData, "Stream write fail", where + ", Data.Size=" + Num(held), error);
            return fail(WriteErrorText(error));
        }
        // The first time-out is retried after 300 ms. started tells whether the response had begun
        // (a read time-out) or not (a send time-out).
        if (rc == net::HttpResult::TimedOut) {
            if (!retriedTimeout) {
                retriedTimeout = true;
                platform::Sleep(300);
                if (t.started)
                    XLog::Info("InternetReadFile timeout first, Data.Size=" + Num(held) + ", IP:" + IpText());
                else
                    XLog::Info("HttpSendRequest timeout");
                continue;
            }
            // A second time-out raises the balance and copies what arrived, so a later call can
            // resume it.
            g_timeoutBalance.fetch_add(1);
            sink.Mirror(true);
            if (t.started)
                XLog::Info("InternetReadFile timeout final: " + where + ", DataSize=" + Num(expected) +
                           ", Data.Size=" + Num(held) + ", IP:" + IpText() +
                           ", WinInetTimeout=" + Num(g_timeoutBalance.load()));
            else
                XLog::Info("HttpSendRequest timeout: " + where + ", IP:" + IpText());
            return fail(t.started ? "timed out (no data for " + Num(stallMs / 1000) + " s)" : "timed out");
        }
        if (rc == net::HttpResult::CannotConnect) {
            if (!retriedConnect) {
                retriedConnect = true;
                XLog::Info("HttpSendRequest cannot connect");
                platform::Sleep(300);
                continue;
            }
            XLog::Info("HttpSendRequest fail 1: " + where + ", IP:" + IpText() +
                       ", ERROR_INTERNET_CANNOT_CONNECT");
            return fail("connection refused: " + std::string(host).substr(0, 200));
        }
        // Only a host name that cannot be resolved sets unresolved. A proxy that cannot be
        // resolved fails without trying fallback addresses.
        if (rc == net::HttpResult::NameNotResolved || rc == net::HttpResult::ProxyNotResolved) {
            unresolved = rc == net::HttpResult::NameNotResolved;
            XLog::Info("HttpSendRequest fail 1: " + where + ", IP:" + IpText() +
                       ", ERROR_INTERNET_NAME_NOT_RESOLVED");
            return fail("name not resolved: " + net::HostName(host).substr(0, 200));
        }
        // tooLarge is left out here, so it reaches the completion check below and gets that
        // message.
        if (rc != net::HttpResult::Ok && !t.tooLarge) {
            sink.Mirror(true);
            if (t.started)
                XLog::Error(kCtxData, "InternetReadFile fail",
                            response.message + ", DataSize=" + Num(expected) + ", Data.Size=" + Num(held) +
                                ", IP:" + IpText() + ", WinInetTimeout=" + Num(g_timeoutBalance.load()));
            else
                XLog::Info("HttpSendRequest fail 2: " + where + ", IP:" + IpText() + ", " + response.message);
            XLog::SaveAllLogs(false);
            if (rc == net::HttpResult::TooManyRedirects)
                return fail("redirect loop");
            if (rc == net::HttpResult::ConnectionBroken)
                return fail("connection broken by the server");
            return fail(response.message);
        }
        g_timeoutBalance.fetch_sub(1); // the request was answered
        // A status other than 200 or 206 that got this far is recorded and logged but does not
        // fail by itself; the size check decides.
        if (code != 200 && code != 206) {
            t_lastHttpCode = static_cast<int>(code);
            XLog::Error(kCtxData, "Status code fail: " + where + ": " + Num(code));
        }
        g_timeoutBalance.fetch_sub(1); // the read loop completed
        // A known size must be met exactly, and an unknown one needs at least one byte. For
        // example, 999 of 1000 fails with "the answer is incomplete".
        bool ok = !t.tooLarge && (expected > 0 ? held == expected : held > 0);
        if (ok) {
            XLog::Info("Success: " + where + ", DataSize=" + Num(expected) +
                       ", WinInetTimeout=" + Num(g_timeoutBalance.load()));
        } else {
            XLog::Error(kCtxData, "Fail",
                        "DataSize=" + Num(expected) + " Data.Size=" + Num(held) +
                            (t.tooLarge ? " (more data)" : "") +
                            ", WinInetTimeout=" + Num(g_timeoutBalance.load()) + " " + where);
            XLog::SaveAllLogs(false);
            t_lastError = t.tooLarge ? "the server sent more than announced" : "the answer is incomplete";
        }
        return ok;
    }
}

// The engine with the server fallbacks: when a server's host name cannot be resolved (a broken or
// poisoned DNS), the whole request runs again against the server's numeric addresses in turn; the next
// address is tried only when the previous one could not be resolved either.
bool LoadInternetData(const std::string& agent, std::string_view host, std::string_view path, bool secure,
                      const TDownloadStatusUpdater& updater, Sink& sink, int64_t size,
                      uint32_t requestTimeOut, const Limits& limits) {
    // The first run uses the host's own name, shown by the empty connectTo.
    bool unresolved = false;
    bool ok =
        RunRequest(agent, host, path, secure, updater, sink, size, requestTimeOut, limits, {}, unresolved);
    if (ok || !unresolved)
        return ok;
    // The first error is kept so the final text names the host failure first, as in "name not
    // resolved: h (fallback A: timed out)".
    const std::string firstError = t_lastError;
    for (const std::string& address : net::FallbackAddresses(host)) {
        XLog::Info("Name not resolved, fallback address: " + std::string(host) + " -> " + address);
        ok = RunRequest(agent, host, path, secure, updater, sink, size, requestTimeOut, limits, address,
                        unresolved);
        // The user learns of the name first: the fallback is ours, not theirs.
        if (!ok)
            t_lastError = firstError + " (fallback " + address + ": " + t_lastError + ")";
        // The loop stops at the first success, or at a failure that was not a name failure, since
        // the host was then reached.
        if (ok || !unresolved)
            break;
    }
    return ok;
}

// ---- Files ------------------------------------------------------------------------------------------------

bool IsOlderThanTwoDays(const std::string& path) {
    // Returns false when the file's information cannot be read or the clock is behind the file's
    // time.
    platform::FindData info;
    if (!platform::GetFileInfo(path, info))
        return false;
    uint64_t now = platform::NowFileTime();
    return now > info.lastWriteTime && now - info.lastWriteTime > kTwoDaysFileTime;
}

// OPEN_ALWAYS keeps existing content for resuming. Other handles may only read while the download
// writes.
bool OpenStreamFile(const std::string& path, platform::File& file) {
    return platform::File::Open(path, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                platform::FILE_SHARE_READ, platform::OPEN_ALWAYS, file);
}

// Opens the partial file for reading and writing, creating it; a second try after 2 s, a third after
// deleting what stands there.
bool CreateStreamFile(const std::string& path, platform::File& file) {
    if (OpenStreamFile(path, file))
        return true;
    platform::Sleep(2000);
    if (OpenStreamFile(path, file))
        return true;
    platform::Sleep(500);
    // The failed delete is logged only when the file is still there.
    if (!platform::DeleteFile(path) && platform::FileExists(path))
        XLog::Error(kCtxStreamFile, "Cannot delete 3", path, platform::GetLastError());
    return OpenStreamFile(path, file);
}

// Chooses memory or a file for a download body.
bool UseMemory(int64_t size, bool asMemoryStream) {
    if (asMemoryStream)
        return true;
    // A body of unknown size always goes to a file.
    if (size <= 0)
        return false;
    if (size < kMemoryBelow)
        return true;
    if (size > kFileAbove)
        return false;
    uint64_t available = platform::GetAvailableMemory();
    if (available == 0) {
        XLog::Error(kCtxFile, "GlobalMemoryStatusEx failed", "", platform::GetLastError());
        return false;
    }
    // For example, 100 MiB with 250 MiB available needs 300 MiB and so goes to a file.
    return static_cast<uint64_t>(size) * 3 < available;
}

// Creates the target's folder when it is missing.
bool EnsureFolder(const std::string& savePath) {
    std::string dir = platform::ExcludeTrailingBackslash(platform::ExtractFilePath(savePath));
    // A bare file name has no folder part, so there is nothing to create.
    if (dir.empty() || platform::DirectoryExists(dir))
        return true;
    if (platform::ForceDirectories(dir))
        return true;
    // After the short pause the checks run again: a file standing where the folder belongs is
    // deleted and the folder created, and a folder that appeared meanwhile counts as success.
    platform::Sleep(100);
    if (platform::FileExists(dir)) {
        platform::DeleteFile(dir);
        if (platform::ForceDirectories(dir))
            return true;
        XLog::Error(kCtxFile, "ForceDirectories fail and exist as file", dir, platform::GetLastError());
        return false;
    }
    if (platform::DirectoryExists(dir))
        return true;
    XLog::Error(kCtxFile, "ForceDirectories fail", dir, platform::GetLastError());
    return false;
}

// ---- Upload
// ------------------------------------------------------------------------------------------------

struct UploadState {
    // begun is set on the first callback with a non-zero count, and startTick is taken then, so
    // connecting time is not part of the speed.
    bool begun = false;
    uint64_t startTick = 0;
    uint64_t lastSpeedTick = 0;
    int64_t lastSpeedSize = 0;
    int64_t uploaded = 0;
    int64_t total = 0;
    int64_t speed = 0;
};

// Average since the start. For example, 2,000,000 bytes in 4000 ms give 500,000 bytes per second.
void ComputeSpeed(UploadState& s) {
    uint64_t elapsed = platform::GetTickCount64() - s.startTick;
    if (elapsed > 0)
        s.speed =
            static_cast<int64_t>(static_cast<double>(s.uploaded) * 1000.0 / static_cast<double>(elapsed));
}

// Sets the run's limit once, from the top bandwidth, as soon as an upload has passed 3 MiB.
void CheckSpeedLimit(int64_t uploaded) {
    int64_t top = g_topBandwidth.load();
    if (g_speedLimitSet.load() || uploaded <= kUploadThrottleFrom || top <= 0)
        return;
    bool expected = false;
    if (!g_speedLimitSet.compare_exchange_strong(expected, true))
        return;
    int64_t limit = XInternet::SpeedLimitFor(top);
    g_uploadSpeedLimit.store(limit);
    XLog::Info("Set upload speed: " + FormatSize(false, limit) + "/s");
}

// On a failed exchange top is reloaded, and the loop ends when another thread already stored a
// speed at least as high.
void RaiseTopBandwidth(int64_t speed) {
    int64_t top = g_topBandwidth.load();
    while (speed > top) {
        if (g_topBandwidth.compare_exchange_weak(top, speed)) {
            XLog::Info("New top bandwidth: " + FormatSize(false, speed) + "/s");
            break;
        }
    }
}

// Progress callback of an upload. It measures speed, may set the run's limit, and sleeps to keep
// within it.
bool UploadProgress(UploadState* s, int64_t ultotal, int64_t ulnow) {
    uint64_t now = platform::GetTickCount64();
    if (!s->begun) {
        // Callbacks made before any byte counts are known are ignored.
        if (ultotal <= 0 && ulnow <= 0)
            return true;
        s->begun = true;
        s->startTick = s->lastSpeedTick = now;
        s->lastSpeedSize = 0;
        s->total = ultotal;
    }
    s->uploaded = ulnow;
    ComputeSpeed(*s);
    if (!g_speedLimitSet.load() && s->uploaded > kUploadThrottleFrom) {
        RaiseTopBandwidth(s->speed);
        CheckSpeedLimit(s->uploaded);
    }
    int64_t limit = g_uploadSpeedLimit.load();
    // Each window is one second. With a limit of 200,000, a window begun at tick 10000, and
    // 250,000 bytes sent by tick 10400, the call sleeps 600 ms and starts a new window.
    if (limit > 0) {
        if (now - s->lastSpeedTick >= 1000) {
            s->lastSpeedTick = now;
            s->lastSpeedSize = s->uploaded;
        } else if (s->uploaded - s->lastSpeedSize > limit) {
            platform::Sleep(static_cast<uint32_t>(1000 - (now - s->lastSpeedTick)));
            s->lastSpeedTick = platform::GetTickCount64();
            s->lastSpeedSize = s->uploaded;
        }
    }
    // Returns true every time, so progress never aborts an upload.
    return true;
}

// Form fields whose values are sent base64-encoded.
bool IsBase64Field(const std::string& name) {
    return name == "Description" || name == "HIDs" || name == "CIDs";
}

} // namespace

// ---- Public interface
namespace net {

// Parses a Content-Range value into first, last and total, with -1 for any part not given. All
// three stay -1 when it fails.
bool ParseContentRange(std::string_view text, int64_t& first, int64_t& last, int64_t& total) {
    first = last = total = -1;
    // A decimal of at most 18 digits: no overflow, and no file is that large.
    auto number = [](std::string_view digits, int64_t& out) {
        // At most 18 digits, which keeps the value below the int64 limit.
        if (digits.empty() || digits.size() > 18)
            return false;
        out = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    std::string_view s = base::TrimView(text);
    // Accepts both "bytes " and "bytes=" after optional spaces.
    if (s.size() < 6 || !base::StartsWithNoCase(s, "bytes") || (s[5] != ' ' && s[5] != '='))
        return false;
    s = base::TrimView(s.substr(6));
    const size_t slash = s.find('/');
    if (slash == std::string_view::npos)
        return false;
    const std::string_view range = base::TrimView(s.substr(0, slash)),
                           whole = base::TrimView(s.substr(slash + 1));
    int64_t f = -1, l = -1, t = -1;
    if (whole != "*" && !number(whole, t))
        return false;
    if (range != "*") {
        const size_t dash = range.find('-');
        // The range is rejected when first is above last, or when last is not below a known total;
        // "bytes 0-1000/1000" fails.
        if (dash == std::string_view::npos || !number(range.substr(0, dash), f) ||
            !number(range.substr(dash + 1), l) || f > l || (t >= 0 && l >= t))
            return false;
    } else if (t < 0) {
        return false; // "*/*" says nothing
    }
    first = f;
    last = l;
    total = t;
    return true;
}

} // namespace net

// ---------------------------------------------------------------------------------------

bool XInternet::LoadInternetPage(std::string_view agent, std::string_view host, std::string_view path,
                                 std::vector<std::string>& page, bool secure,
                                 const TDownloadStatusUpdater& statusUpdater, uint32_t requestTimeOut,
                                 int64_t size) {
    // The page starts empty, so a failure never leaves an earlier page behind.
    page.clear();
    try {
        MemorySink sink;
        if (!LoadInternetData(std::string(agent), host, path, secure, statusUpdater, sink, size,
                              requestTimeOut, PageLimits()))
            return false;
        std::string_view text = sink.data;
        // A leading UTF-8 byte order mark is dropped, so the first line compares as plain text.
        if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
            text.remove_prefix(3);
        page = base::SplitLines(text);
        // A body that splits into no lines counts as a failure.
        return !page.empty();
    } catch (const std::exception& e) {
        page.clear();
        XLog::Error("XInternet.LoadInternetPage", std::string("Common error: ") + e.what(),
                    std::string(host) + std::string(path));
        return false;
    }
}

bool XInternet::LoadInternetPage(std::string_view url, std::vector<std::string>& page,
                                 const TDownloadStatusUpdater& statusUpdater, uint32_t requestTimeOut) {
    bool secure = base::StartsWithNoCase(url, "https://");
    std::string_view rest = url;
    size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    // Paths are cut to 1000 characters.
    if (path.size() > 1000)
        path = path.substr(0, 1000);
    return LoadInternetPage(kAgentPage, host, path, page, secure, statusUpdater, requestTimeOut, 0);
}

bool XInternet::LoadInternetFile(std::string_view agent, std::string_view host, std::string_view path,
                                 const std::string& savePath, bool secure,
                                 const TDownloadStatusUpdater& statusUpdater, uint32_t requestTimeOut,
                                 int64_t size, bool asMemoryStream, TBodyObserver* body) {
    try {
        // The body collects in savePath plus ".downloading" and replaces savePath only once it is
        // complete.
        std::string partial = savePath + ".downloading";
        if (platform::FileExists(partial) && IsOlderThanTwoDays(partial)) {
            if (!platform::DeleteFile(partial)) {
                XLog::Error(kCtxFile, "Cannot delete 2", partial, platform::GetLastError());
                // A stale partial file that cannot be deleted is left alone, and a fresh name
                // built from the tick count is used instead.
                partial =
                    savePath + "." + Num(static_cast<int64_t>(platform::GetTickCount64())) + ".downloading";
            }
        }
        if (!EnsureFolder(savePath))
            return false;

        // An observed body goes to the file: holding it in memory first costs a copy and the page faults of
        // the whole body.
        const bool memory = body == nullptr && UseMemory(size, asMemoryStream);
        std::unique_ptr<Sink> sink;
        if (memory) {
            auto m = std::make_unique<MemorySink>();
            // A memory body resumes from the partial file's content. An unreadable partial file is
            // deleted and the download starts from zero.
            if (platform::FileExists(partial)) {
                if (!platform::ReadFileBytes(partial, m->data)) {
                    XLog::Error(kCtxFile, "Cannot load", partial, platform::GetLastError());
                    m->data.clear();
                    platform::DeleteFile(partial);
                }
            }
            if (size > 0 && m->Size() > size) {
                XLog::Info("Already downloaded more data 1");
                platform::DeleteFile(partial);
                m->data.clear();
            }
            if (m->Size() > 0)
                XLog::Info("Keep downloading: " + Num(m->Size()));
            m->mirrorPath = partial;
            // The first copy to the partial file waits a full interval after this point.
            m->lastSaving = platform::GetTickCount64();
            sink = std::move(m);
        } else {
            auto f = std::make_unique<FileSink>();
            if (!CreateStreamFile(partial, f->file)) {
                XLog::Error(kCtxFile, "CreateStreamFile 1 failed", partial, platform::GetLastError());
                return false;
            }
            f->Attach();
            // A partial file larger than the expected size is deleted and reopened empty. If the
            // delete fails, it is reopened as it is, and RunRequest then drops the excess bytes.
            if (size > 0 && f->Size() > size) {
                f->file.Close();
                if (platform::DeleteFile(partial)) {
                    XLog::Info("Already downloaded more data 2");
                    if (!CreateStreamFile(partial, f->file)) {
                        XLog::Error(kCtxFile, "CreateStreamFile 2 failed", partial, platform::GetLastError());
                        return false;
                    }
                } else if (!CreateStreamFile(partial, f->file)) {
                    XLog::Error(kCtxFile, "CreateStreamFile 2 failed", partial, platform::GetLastError());
                    return false;
                }
            }
            // Attached again because the file may have been reopened above.
            f->Attach();
            if (body != nullptr && !f->Observe(body)) {
                XLog::Error(kCtxFile, "Cannot read the partial file", partial, platform::GetLastError());
                return false;
            }
            sink = std::move(f);
        }

        bool ok = false;
        // A partial file that already holds exactly the expected size is taken as complete without
        // any request.
        if (size > 0 && sink->Size() == size && platform::FileExists(partial)) {
            XLog::Info("It seems already downloaded: " + Num(size));
            ok = true;
        } else if (LoadInternetData(std::string(agent), host, path, secure, statusUpdater, *sink, size,
                                    requestTimeOut, FileLimits(size))) {
            // The size is checked again, because a successful run with an unknown size only
            // promises at least one byte.
            ok = size > 0 ? sink->Size() == size : sink->Size() > 0;
            if (!ok)
                XLog::Error(kCtxFile, "LoadInternetData success but empty result", savePath);
        } else {
            XLog::Info("LoadInternetData failed: " + std::string(host) + std::string(path));
            sink->Mirror(true); // what arrived is resumed by the next call
        }

        // Memory bodies are saved to savePath, and the partial copy is deleted only after the save
        // succeeded.
        if (memory) {
            auto* m = static_cast<MemorySink*>(sink.get());
            if (ok) {
                if (!TrySaveMemoryStream(m->data, savePath)) {
                    const uint32_t error = platform::GetLastError();
                    XLog::Error(kCtxFile, "TrySaveMemoryStream fail", savePath, error);
                    t_lastError = WriteErrorText(error);
                    ok = false;
                } else {
                    platform::DeleteFile(partial);
                }
            }
            sink.reset();
        } else {
            // The file has to be closed before it can be moved.
            sink.reset(); // closes the partial file
            if (ok) {
                // An existing target that cannot be deleted fails the call but leaves the complete
                // partial file in place.
                if (platform::FileExists(savePath) && !platform::DeleteFile(savePath)) {
                    XLog::Error(kCtxFile, "Cannot delete 4", savePath, platform::GetLastError());
                    ok = false;
                } else if (!platform::MoveFile(partial, savePath)) {
                    XLog::Error(kCtxFile, "Cannot rename", partial + " -> " + savePath,
                                platform::GetLastError());
                    // When the move fails, a copy is tried, and the partial file is deleted only
                    // once the copy succeeded.
                    if (platform::CopyFile(partial, savePath, false)) {
                        platform::DeleteFile(partial);
                    } else {
                        XLog::Error(kCtxFile, "Cannot copy", savePath, platform::GetLastError());
                        ok = false;
                    }
                }
            }
        }
        XLog::SaveAllLogs(false);
        return ok;
    } catch (const std::exception& e) {
        XLog::Error(kCtxFile, std::string("Common error: ") + e.what(), savePath);
        return false;
    }
}

// Posts params and, when a path is given, the file as the "File" field. On the first failure it
// waits and tries once more.
bool XInternet::UploadFile(const std::string& url, const std::vector<std::string>& params,
                           const std::string& filePath, std::string& serverResult, bool secondTry) {
    serverResult.clear();
    const int64_t fileSize = filePath.empty() ? 0 : std::max<int64_t>(0, platform::GetFileSize(filePath));
    const std::string sizeText = filePath.empty() ? "nofile" : FormatSize(false, fileSize);
    UploadState state;
    std::string body, rawHeaders, error;
    long code = 0;
    bool answered = false;
    try {
        // 30 s to connect, then up to an hour without progress.
        net::HttpRequest request = BaseRequest(std::string(kAgentUpload), 30000, 3600000);
        request.url = url;
        for (const std::string& line : params) {
            // "a=b" gives field a with value "b", trimmed. "a" gives a with an empty value. A line
            // with an empty name, such as "=x", is skipped.
            size_t eq = line.find('=');
            std::string name = eq == std::string::npos ? line : line.substr(0, eq);
            if (name.empty())
                continue;
            std::string value = base::Trim(eq == std::string::npos ? std::string() : line.substr(eq + 1));
            if (IsBase64Field(name)) {
                std::string encoded = base::Base64Encode(value);
                // Padding is removed after encoding, so "ab" becomes "base64:YWI".
                encoded.erase(std::remove(encoded.begin(), encoded.end(), '='), encoded.end());
                value = "base64:" + encoded;
            }
            request.form.push_back({name, value, {}, nullptr});
        }
        platform::File file;
        if (!filePath.empty()) {
            // The throw leads to the failure path below, so a file that cannot be opened is also
            // tried a second time.
            if (!platform::File::Open(filePath, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                                      platform::OPEN_EXISTING, file))
                throw std::runtime_error("Cannot open " + filePath);
            request.form.push_back({"File", {}, platform::ExtractFileName(filePath), &file});
        }
        request.onBody = [&body](const char* data, size_t n) {
            if (static_cast<int64_t>(body.size() + n) > kMaxPageBytes)
                return false; // the answer to an upload is one short line
            body.append(data, n);
            return true;
        };
        request.onHeader = [&rawHeaders](std::string_view line) { rawHeaders.append(line); };
        // The engine's sent total and sent count arrive in that order and are handed to
        // UploadProgress.
        request.onProgress = [&state](int64_t, int64_t sendTotal, int64_t sent) {
            return UploadProgress(&state, sendTotal, sent);
        };
        const net::HttpResponse response = net::HttpPerform(request);
        code = response.status;
        // Any status at all means the server answered, even if the call later failed.
        answered = code > 0;
        // End of the upload: its speed counts for the bandwidth after 512 KiB already.
        if (state.begun) {
            ComputeSpeed(state);
            if (!g_speedLimitSet.load() && state.uploaded > kUploadTopFromAtEnd)
                RaiseTopBandwidth(state.speed);
            // The limit still needs more than 3 MiB uploaded; only the top bandwidth uses the
            // lower end threshold.
            CheckSpeedLimit(state.uploaded);
        }
        // An engine failure and a status of 400 or more both go through the catch to the shared
        // failure path.
        if (response.result != net::HttpResult::Ok)
            throw std::runtime_error(response.message);
        if (code >= 400)
            throw std::runtime_error("HTTP/1.1 " + Num(code));
        serverResult = base::Trim(body);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The thread's last code is recorded only for error statuses, and only on this failure path.
    if (code >= 400)
        t_lastHttpCode = static_cast<int>(code);
    uint64_t seconds = state.begun ? (platform::GetTickCount64() - state.startTick) / 1000 : 0;
    std::string line = error + " for " + url + " with " + sizeText + " (" + Num(state.uploaded) + " " +
                       (answered ? "True" : "False") + ")" + " within " + Num(static_cast<int64_t>(seconds)) +
                       " sec  with " + FormatSize(false, state.speed) + "/s with " + base::Trim(body) +
                       " and " + base::Trim(rawHeaders);
    // True when the whole file went out before the failure. It is only logged.
    bool allSent = !filePath.empty() && state.uploaded >= fileSize && fileSize > 0;
    // The second try ends here, so there are never more than two tries.
    if (secondTry) {
        XLog::Error(kCtxUpload, "Common error on second try: " + line);
        if (allSent)
            XLog::Info("Uploaded size is equal to total 1: " + Num(fileSize));
        XLog::SaveAllLogs(false);
        return false;
    }
    XLog::Info("Common error on first try: " + line);
    if (allSent)
        XLog::Info("Uploaded size is equal to total 2: " + Num(fileSize));
    // 503 waits 300 s and anything else 60 s. The wait is checked each second, so SetTerminating
    // ends it within about a second and the call returns false.
    const int waitSeconds = code == 503 ? 300 : 60;
    for (int i = 0; i < waitSeconds && !g_terminating.load(); ++i)
        platform::Sleep(1000);
    if (g_terminating.load())
        return false;
    return UploadFile(url, params, filePath, serverResult, true);
}

// Echo request with a 3 s time-out. It returns the platform's reply text, or an empty string on
// failure after logging it.
std::string XInternet::PingHost(const std::string& host) {
    std::string reply;
    if (platform::PingHost(host, 3000, reply))
        return reply;
    uint32_t err = platform::GetLastError();
    if (err == platform::IP_REQ_TIMED_OUT)
        XLog::Error("XInternet.PingHost", "IcmpSendEcho timeout for " + host, "", err);
    else
        XLog::Error("XInternet.PingHost", "IcmpSendEcho fail", host, err);
    return {};
}

bool XInternet::GetIpAddresses(std::vector<std::string>& ipList) {
    std::vector<std::string> table;
    if (!platform::GetIpAddressTable(table))
        return false;
    // Adds the table's addresses to ipList without duplicating ones already there, keeping the
    // entries given first.
    std::set<std::string> seen(ipList.begin(), ipList.end());
    for (const std::string& a : table)
        if (seen.insert(a).second)
            ipList.push_back(a);
    return true;
}

// Built once per run under the lock. Later calls return the cached text even when the table could
// not be read the first time.
std::string XInternet::GetIpAddresses() {
    std::lock_guard<std::mutex> lock(g_ipMutex);
    if (!g_ipTextDone) {
        g_ipTextDone = true;
        std::vector<std::string> list;
        if (GetIpAddresses(list))
            for (const std::string& a : list)
                if (a != "127.0.0.1" && a != "0.0.0.0" && a.rfind("192.", 0) != 0)
                    g_ipText += a + " ";
    }
    return g_ipText;
}

// The calling thread's code from its last request, -1 when that request had none.
int XInternet::LastHttpCode() {
    return t_lastHttpCode;
}

std::string XInternet::LastError() {
    return t_lastError;
}

void XInternet::SetProxy(const TProxySettings& proxy) {
    std::lock_guard<std::mutex> lock(g_configMutex);
    g_proxy = proxy;
}

TProxySettings XInternet::GetProxy() {
    std::lock_guard<std::mutex> lock(g_configMutex);
    return g_proxy;
}

// Reads the proxy from the registry and replaces the run's proxy with it. A missing UseProxy
// counts as false.
void XInternet::LoadProxySettings() {
    TProxySettings p;
    p.UseProxy = RegReadBool(kSettingsRoot, kSettingsKey, kValueUseProxy, false);
    p.Address = RegReadString(kSettingsRoot, kSettingsKey, kValueProxyAddress);
    p.Port = RegReadString(kSettingsRoot, kSettingsKey, kValueProxyPort);
    p.Login = RegReadString(kSettingsRoot, kSettingsKey, kValueProxyLogin);
    p.Password = ReadProxyPassword();
    SetProxy(p);
}

void XInternet::SetCaBundle(std::string pem) {
    std::lock_guard<std::mutex> lock(g_configMutex);
    g_caBundle = std::move(pem);
}

// An empty CA file counts as failure, and the current bundle is then kept.
bool XInternet::LoadCaFile(const std::string& path) {
    std::string pem;
    if (!platform::ReadFileBytes(path, pem) || pem.empty()) {
        XLog::Error("XInternet.LoadCaFile", "Cannot read the CA file", path, platform::GetLastError());
        return false;
    }
    SetCaBundle(std::move(pem));
    return true;
}

// Checked by UploadFile during its wait before a second try.
void XInternet::SetTerminating(bool terminating) {
    g_terminating.store(terminating);
}

bool XInternet::Terminating() {
    return g_terminating.load();
}

// Matches the extensions anywhere in the lower-cased path, and "/download" only at its start. For
// example, "/f/SETUP.EXE?x" and "/download/1" both match.
bool XInternet::IsDownloadUrl(std::string_view path) {
    std::string p = base::AsciiLower(path);
    return p.find(".zip") != std::string::npos || p.find(".7z") != std::string::npos ||
           p.find(".exe") != std::string::npos || p.find(".msi") != std::string::npos ||
           p.rfind("/download", 0) == 0;
}

// Percent-encodes every byte except letters, digits and "-._~". "a b/" becomes "a%20b%2F", and
// each byte of a multi-byte character gets its own escape.
std::string XInternet::EncodeQueryValue(std::string_view value) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

bool XInternet::TimeoutsOn() {
    return g_timeoutsOn.load();
}

int XInternet::TimeoutBalance() {
    return g_timeoutBalance.load();
}

bool XInternet::UsePreconfig() {
    return g_usePreconfig.load();
}

int64_t XInternet::TopBandwidth() {
    return g_topBandwidth.load();
}

int64_t XInternet::UploadSpeedLimit() {
    return g_uploadSpeedLimit.load();
}

// Restores the run-wide state to the given time-out values and the defaults, including the proxy,
// the bundle and the cached address text.
void XInternet::ResetStateForTesting(bool timeoutsOn, int timeoutBalance) {
    g_timeoutsOn.store(timeoutsOn);
    g_timeoutBalance.store(timeoutBalance);
    g_usePreconfig.store(true);
    g_topBandwidth.store(0);
    g_uploadSpeedLimit.store(0);
    g_speedLimitSet.store(false);
    g_terminating.store(false);
    {
        std::lock_guard<std::mutex> lock(g_configMutex);
        g_proxy = {};
        g_caBundle.clear();
    }
    std::lock_guard<std::mutex> lock(g_ipMutex);
    g_ipTextDone = false;
    g_ipText.clear();
}

// Below 512 KiB per second the limit is half the top bandwidth, otherwise three quarters, and
// never under 100 KiB. For example, 400,000 gives 200,000, 1,000,000 gives 750,000, and 150,000
// gives 102,400 from the floor.
int64_t XInternet::SpeedLimitFor(int64_t topBandwidth) {
    int64_t limit = topBandwidth < 524288 ? topBandwidth / 2 : topBandwidth / 4 * 3;
    return std::max(limit, kUploadLimitFloor);
}
