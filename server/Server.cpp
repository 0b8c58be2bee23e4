/*
 * Serves a file catalog over HTTP through libmicrohttpd. GET and HEAD requests get test and ping
 * answers, database metadata as JSON, catalog files with byte ranges, and per-device driver
 * answers. POST requests store install reports and log uploads after multipart parsing and a
 * per-address and disk write quota. Start opens the catalog and log, seeds the quota with bytes
 * already stored, binds its own socket and hands it to the daemon; Run blocks until Stop, then
 * Shutdown joins the reaper thread and stops the daemon. Connection records come from the
 * library's connection notifications and sit in a set that the reaper scans to cut connections
 * past their header or body deadline.
 */
#include "server/Server.h"

#include "base/ReportCodec.h"
#include "server/HttpInput.h"
#include "server/Pack.h"

#include "base/Text.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <shared_mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace server {

namespace {

// Monotonic milliseconds from steady_clock, so connection ages are not moved by wall-clock
// changes.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Rounds milliseconds up to whole seconds for the library's time-outs, never below 1: 1500 ms
// gives (1500+999)/1000 = 2, and 0 or a negative value gives 1.
unsigned Seconds(int ms) {
    return static_cast<unsigned>(std::max(1, (ms + 999) / 1000));
}

// One accepted connection, watched for the deadlines the library has no notion of: it only knows
// inactivity, which a client sending a byte now and then never reaches.
struct Connection {
    // Header covers the wait for a request's headers, from accept or from the end of the previous
    // request; Body covers a POST body arriving; Answer covers producing the reply. The reaper
    // times out only Header and Body.
    enum Phase { Header, Body, Answer };
    // The socket descriptor as reported by the library, or -1 when it gave none.
    int fd = -1;
    // Atomic because request threads write it while the reaper reads it.
    std::atomic<int> phase{Header};
    // When the current phase began; the reaper measures a deadline from here.
    std::atomic<int64_t> sinceMs{0};
    bool cut = false;      // guarded by the tracker's lock
    bool longWait = false; // the inactivity time-out was raised for this request (its thread only)
};

// A POST on its way in.
struct Upload {
    // The POST body gathered chunk by chunk; OnRequest keeps it within maxUpload.
    std::string body;
    // Set once a reply has been queued (a 413 or the final Post), after which further chunks are
    // dropped.
    bool answered = false;
};

// A catalog file opened once for all answers: a whole-file answer is reused, ranges share its descriptor.
struct OpenFile {
    // Stays -1 for small files, whose bytes are read into memory and whose descriptor is closed at
    // once.
    int fd = -1;
    uint64_t size = 0;
    // The 200 response for the whole file, queued again for every full request of a cached file
    // and destroyed in ~Impl.
    MHD_Response* whole = nullptr;
    std::shared_ptr<std::string> bytes; // small files: the whole answer goes out in one write
};
// Cap on cached entries; past it each request builds an uncached entry that is released after its
// answer.
constexpr size_t kMaxOpenFiles = 4096;
// 64 KiB: files up to this size are held in memory, and larger ones are sent from their descriptor
// and get the longer send time-out.
constexpr uint64_t kSmallFile = 64u << 10;

// Its address marks a request that has no Upload, so OnRequest and OnCompleted can tell it from a
// heap Upload; it is never deleted.
Upload kNoBody; // the request context of GET and HEAD

// Budgets of the unauthenticated writes: per client address and UTC day, and in total on disk.
class WriteQuota {
public:
    // QuotaRefused maps ClientFull to 429 and DiskFull to 507.
    enum Verdict { Ok, ClientFull, DiskFull };
    // Every charge is raised to this value, so a 10-byte ping still costs 512 bytes.
    static constexpr uint64_t kMinCharge = 512; // a row and its bookkeeping
    // Upper bound on the number of addresses tracked at once.
    static constexpr size_t kMaxClients = 100000;

    // Called from Start before the daemon runs; diskUsed is what is already stored, so the disk
    // budget carries over restarts.
    void Setup(const ServerOptions& o, uint64_t diskUsed) {
        perClientBytes_ = o.clientQuotaBytes;
        perClientWrites_ = o.clientQuotaWrites;
        diskBytes_ = o.diskQuotaBytes;
        diskUsed_ = diskUsed;
    }
    // The day is Unix seconds / 86400, a UTC day number. Each address's counters restart on its
    // first charge of a new day. The client limits are checked before the disk limit, and nothing
    // is counted on a refusal. Example: with perClientWrites 100, the 101st write of the day from
    // one address gets ClientFull.
    Verdict Charge(const std::string& peer, uint64_t bytes) {
        bytes = std::max(bytes, kMinCharge);
        std::lock_guard lock(lock_);
        int64_t day = static_cast<int64_t>(std::time(nullptr) / 86400);
        // The map is full and this address is new: entries from earlier days are dropped first to
        // make room.
        if (clients_.size() >= kMaxClients && !clients_.count(peer))
            std::erase_if(clients_, [day](const auto& kv) { return kv.second.day != day; });
        // Still full with only today's addresses, so a new address is refused rather than letting
        // the map grow.
        if (clients_.size() >= kMaxClients && !clients_.count(peer))
            return ClientFull;
        // operator[] creates a Use with day -1, which the next check resets to today.
        Use& u = clients_[peer];
        if (u.day != day)
            u = Use{day, 0, 0};
        // With a limit of 0, every write is refused, since 0 + 1 > 0.
        if (u.writes + 1 > perClientWrites_ || u.bytes + bytes > perClientBytes_)
            return ClientFull;
        // Checked after the client limits, so a DiskFull refusal leaves the client's counters
        // untouched.
        if (diskUsed_ + bytes > diskBytes_)
            return DiskFull;
        ++u.writes;
        u.bytes += bytes;
        diskUsed_ += bytes;
        return Ok;
    }
    // A write that was charged but not stored gives its bytes back to the disk budget only: the client's
    // attempt still counts.
    void Refund(uint64_t bytes) {
        // Rounds the same way as Charge and stops at zero, so diskUsed_ cannot wrap around;
        // Refund(0) gives back 512.
        std::lock_guard lock(lock_);
        diskUsed_ -= std::min(diskUsed_, std::max(bytes, kMinCharge));
    }

private:
    // day starts at -1, which never equals a real day, so the first Charge resets the entry.
    struct Use {
        int64_t day = -1;
        uint64_t bytes = 0, writes = 0;
    };
    std::mutex lock_;
    std::unordered_map<std::string, Use> clients_;
    // All zero until Setup, and zero limits refuse every charge.
    uint64_t perClientBytes_ = 0, perClientWrites_ = 0, diskBytes_ = 0, diskUsed_ = 0;
};

// Sums the sizes of regular files below dir. A missing folder gives 0, because the constructor
// sets ec and the loop never runs; iteration stops at the first error while stepping.
uint64_t FolderBytes(const std::string& dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code sec;
        if (it->is_regular_file(sec))
            total += it->file_size(sec);
    }
    return total;
}

// Numeric text of the client's IPv4 or IPv6 address, or an empty string for other families or when
// the library gives no address. It keys the write quota and appears in the log.
std::string PeerAddress(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char host[INET6_ADDRSTRLEN] = {};
    if (info && info->client_addr) {
        if (info->client_addr->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, host,
                        sizeof host);
        else if (info->client_addr->sa_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(info->client_addr)->sin6_addr, host,
                        sizeof host);
    }
    return host;
}

// An empty view when the header is missing, so callers cannot tell a missing header from an empty
// one. The view points into the library's memory for this request.
std::string_view Header(MHD_Connection* c, const char* name) {
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v ? std::string_view(v) : std::string_view();
}

// MUST_COPY lets callers pass temporaries, since the library keeps its own copy of the text.
MHD_Response* TextResponse(std::string_view body) {
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
    return r;
}

// "/a/b/c" after prefix "/a/" -> {"b", "c"}; trailing slash kept as an empty last part.
std::vector<std::string_view> Split(std::string_view rest) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // When no slash follows, slash - start is huge, and substr clamps it to the end; an empty rest
    // yields one empty part, and "a//b" yields an empty middle part.
    for (;;) {
        size_t slash = rest.find('/', start);
        parts.push_back(rest.substr(start, slash - start));
        if (slash == std::string_view::npos)
            return parts;
        start = slash + 1;
    }
}

// The length bounds include zero: Digits("", 0, 256) is true, so an empty nocache value passes.
bool Digits(std::string_view s, size_t minLen, size_t maxLen) {
    return s.size() >= minLen && s.size() <= maxLen &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "10_64", "5_32": one to three digits, "_", 32 or 64.
bool OsKeyShape(std::string_view s) {
    size_t u = s.find('_');
    // Only the first '_' splits, so "10_6_4" fails because "6_4" is neither 32 nor 64.
    return u != std::string_view::npos && Digits(s.substr(0, u), 1, 3) &&
           (s.substr(u + 1) == "32" || s.substr(u + 1) == "64");
}

// Accepts "VS" + version + "x" + bits + ".exe". For "VS140x64.exe", mid is "140x64", v is "140"
// and bits is "64". The length check of 10 keeps s.size() - 6 from wrapping.
bool RedisName(std::string_view s) {
    if (s.size() < 10 || s.substr(0, 2) != "VS" || s.substr(s.size() - 4) != ".exe")
        return false;
    std::string_view mid = s.substr(2, s.size() - 6); // "140x64"
    size_t x = mid.find('x');
    if (x == std::string_view::npos)
        return false;
    std::string_view v = mid.substr(0, x), bits = mid.substr(x + 1);
    static const char* versions[] = {"80", "90", "100", "110", "120", "140"};
    return std::any_of(std::begin(versions), std::end(versions), [&](const char* k) { return v == k; }) &&
           (bits == "64" || bits == "86");
}

// 40 hex digits of either case followed by ".7z", 43 characters in all; Get upper-cases the hex
// before the catalog lookup.
bool PackageName(std::string_view s) {
    return s.size() == 43 && s.substr(40) == ".7z" && std::all_of(s.begin(), s.begin() + 40, [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

} // namespace

// State shared by all of the daemon's pool threads and the reaper; each mutable map has its own
// lock.
struct Server::Impl {
    Catalog catalog;
    ServerOptions options;
    MHD_Daemon* daemon = nullptr;
    int listenFd = -1;
    int port = 0;
    std::mutex logLock;
    FILE* log = nullptr;
    WriteQuota quota;
    std::string tlsKeyPem, tlsCertPem;

    // Hits take the shared lock only; inserting a new entry takes the unique lock in Open.
    std::shared_mutex filesLock;
    std::unordered_map<std::string, OpenFile> files;

    // Driver answers do not change while the server runs; the cache starts over when full.
    static constexpr size_t kMaxAnswers = 100000;
    std::shared_mutex answersLock;
    std::unordered_map<std::string, std::string> answers;

    // Looks up "key/os" under the shared lock and asks the catalog outside any lock, so two
    // threads missing at once may both compute the answer. Empty answers are not cached, so a
    // catalog failure is retried on the next request. A full cache is emptied before the insert.
    std::string DriverAnswer(const std::string& key, const std::string& os) {
        std::string id = key + "/" + os;
        {
            std::shared_lock lock(answersLock);
            auto it = answers.find(id);
            if (it != answers.end())
                return it->second;
        }
        std::string answer = catalog.DriverAnswer(key, os);
        if (!answer.empty()) {
            std::unique_lock lock(answersLock);
            if (answers.size() >= kMaxAnswers)
                answers.clear();
            answers.emplace(std::move(id), answer);
        }
        return answer;
    }

    // Guards the connections set and each Connection's cut flag.
    std::mutex connLock;
    std::unordered_set<Connection*> connections;
    // Started in StartDaemon only after the daemon is up, and joined in Shutdown.
    std::thread reaper;
    std::mutex runLock;
    std::condition_variable runCv;
    // Set under runLock by Stop or Shutdown; it ends both Run's wait and the reaper's loop.
    bool stopping = false;

    // Shutdown first, so no thread is still queuing the cached responses when they are destroyed
    // here.
    ~Impl() {
        Shutdown();
        for (auto& [name, f] : files)
            if (f.whole)
                MHD_destroy_response(f.whole);
        if (log)
            std::fclose(log);
    }

    // Can run twice, from Run and from the destructor: the second call finds the reaper not
    // joinable and daemon and listenFd already cleared. The reaper is joined before the daemon
    // stops, and listenFd is closed here only if the daemon never took it over.
    void Shutdown() {
        {
            std::lock_guard lock(runLock);
            stopping = true;
        }
        runCv.notify_all();
        if (reaper.joinable())
            reaper.join();
        if (daemon)
            MHD_stop_daemon(daemon);
        daemon = nullptr;
        if (listenFd >= 0)
            ::close(listenFd);
        listenFd = -1;
    }

    // Ends connections past their header or body deadline. shutdown() leaves the descriptor to the
    // library, which sees end of input and closes it; the lock keeps a closed one from being touched.
    void Reap() {
        std::unique_lock run(runLock);
        // The predicate ends the loop once stopping is set; otherwise it scans every 200 ms, so a
        // deadline may be enforced up to about 200 ms late.
        while (!runCv.wait_for(run, std::chrono::milliseconds(200), [this] { return stopping; })) {
            int64_t now = NowMs();
            std::lock_guard lock(connLock);
            for (Connection* c : connections) {
                int phase = c->phase.load(std::memory_order_relaxed);
                int64_t age = now - c->sinceMs.load(std::memory_order_relaxed);
                // Example: with headerTimeoutMs 10000, a connection in the Header phase for 10,300
                // ms is cut. The Answer phase is never cut here, so a slow download is bounded
                // only by the library's own time-out.
                bool late = (phase == Connection::Header && age > options.headerTimeoutMs) ||
                            (phase == Connection::Body && age > options.bodyTimeoutMs);
                // cut makes shutdown() happen once per connection, even though the connection
                // stays in the set until the library closes it.
                if (late && !c->cut) {
                    c->cut = true;
                    ::shutdown(c->fd, SHUT_RDWR);
                }
            }
        }
    }

    // STARTED creates the Connection and stores it as the socket context, where ConnectionOf finds
    // it. CLOSED removes it from the set under connLock before deleting it, so the reaper never
    // reads a freed record.
    static void OnConnection(void* cls, MHD_Connection* c, void** socketContext,
                             MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* conn = new Connection;
            const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            conn->fd = info ? info->connect_fd : -1;
            // The header deadline starts at accept, and phase is already Header by default.
            conn->sinceMs = NowMs();
            *socketContext = conn;
            std::lock_guard lock(self->connLock);
            self->connections.insert(conn);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socketContext) {
            auto* conn = static_cast<Connection*>(*socketContext);
            {
                std::lock_guard lock(self->connLock);
                self->connections.erase(conn);
            }
            delete conn;
            *socketContext = nullptr;
        }
    }

    // Null when the library gives no context; SetPhase and AllowLongWait then do nothing.
    static Connection* ConnectionOf(MHD_Connection* c) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    // A slow reader of a large answer or a slow sender of a body gets more than the keep-alive idle time
    // between two packets.
    void AllowLongWait(MHD_Connection* c) {
        // longWait makes the time-out be raised once per request; OnCompleted lowers it again.
        if (Connection* conn = ConnectionOf(c); conn && !conn->longWait) {
            conn->longWait = true;
            MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, Seconds(options.sendTimeoutMs));
        }
    }

    // Restarts the deadline clock along with the new phase.
    static void SetPhase(MHD_Connection* c, Connection::Phase phase) {
        if (Connection* conn = ConnectionOf(c)) {
            conn->sinceMs.store(NowMs(), std::memory_order_relaxed);
            conn->phase.store(phase, std::memory_order_relaxed);
        }
    }

    // Frees the request's Upload, and puts the connection back into the Header phase so that the
    // next keep-alive request's header deadline starts now. The idle time-out is restored only
    // after a request completes normally.
    static void OnCompleted(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode code) {
        auto* self = static_cast<Impl*>(cls);
        // *context may be null when the first call already answered (431, 405 or 413); deleting
        // null does nothing.
        if (*context != &kNoBody)
            delete static_cast<Upload*>(*context);
        *context = nullptr;
        SetPhase(c, Connection::Header);
        Connection* conn = ConnectionOf(c);
        if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && conn && conn->longWait) {
            conn->longWait = false;
            MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, Seconds(self->options.idleTimeoutMs));
        }
    }

    // Queues and releases the answer, with its access-log line.
    MHD_Result Send(MHD_Connection* c, const char* method, const char* url, unsigned status, MHD_Response* r,
                    uint64_t length) {
        // The library holds its own reference to a queued response, so r may be destroyed at once;
        // callers must not use r after Send. The logged length is the one passed in, not the bytes
        // actually sent.
        MHD_Result ok = MHD_queue_response(c, status, r);
        MHD_destroy_response(r);
        Log(c, method, url, status, length);
        return ok;
    }
    void Log(MHD_Connection* c, const char* method, const char* url, unsigned status, uint64_t length) {
        if (!log)
            return;
        // The library hands over the path alone; the query is put back (decoded) so the log shows what
        // was asked.
        std::string target = url;
        std::string query;
        MHD_get_connection_values(
            c, MHD_GET_ARGUMENT_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
                auto* q = static_cast<std::string*>(cls);
                // Stops the walk once more than 512 characters have been gathered, which bounds
                // the work for long queries.
                if (q->size() > 512)
                    return MHD_NO;
                *q += (q->empty() ? "" : "&") + std::string(key) + (value ? "=" + std::string(value) : "");
                return MHD_YES;
            },
            &query);
        if (!query.empty())
            target += "?" + query;
        // One line per answer: UTC time, peer, the quoted method and target cut by LogSafe, the
        // status and the length.
        std::string line = UtcNow() + " " + PeerAddress(c) + " \"" + LogSafe(method, 16) + " " +
                           LogSafe(target, 512) + "\" " + std::to_string(status) + " " +
                           std::to_string(length) + "\n";
        // Pool threads share one FILE, so writes are serialized and flushed line by line.
        std::lock_guard lock(logLock);
        std::fputs(line.c_str(), log);
        std::fflush(log);
    }
    MHD_Result SendText(MHD_Connection* c, const char* method, const char* url, unsigned status,
                        std::string_view body) {
        return Send(c, method, url, status, TextResponse(body), body.size());
    }

    // The address quotas are counted for: behind the trusted front, the one it passes on.
    std::string ClientAddress(MHD_Connection* c) const {
        std::string peer = PeerAddress(c);
        if (options.trustedProxy.empty() || peer != options.trustedProxy)
            return peer;
        // The forwarded address is used only when it parses as an IPv4 or IPv6 literal; in6_addr
        // is large enough for either form. Anything else falls back to the proxy's own address.
        std::string real(Header(c, "X-Real-IP"));
        in6_addr parsed{};
        bool ok = ::inet_pton(AF_INET, real.c_str(), &parsed) == 1 ||
                  ::inet_pton(AF_INET6, real.c_str(), &parsed) == 1;
        return ok ? real : peer;
    }

    // The download query of the client (?partner=&version=&nocache=): checked, otherwise unused.
    static MHD_Result CheckArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
        // Sets ok to false on the first bad argument, and returning MHD_NO stops the walk there.
        // nocache may be empty or digits only, and keys and values must pass IsPrintable within 64
        // and 256.
        bool& ok = *static_cast<bool*>(cls);
        std::string_view k = key ? key : "", v = value ? value : "";
        if (!IsPrintable(k, 64) || !IsPrintable(v, 256) || (k == "nocache" && !Digits(v, 0, 256)) ||
            (k == "version" && !v.empty() && !AllOf(v, ".", 32)))
            ok = false;
        return ok ? MHD_YES : MHD_NO;
    }
    // A request without a query passes.
    static bool QueryOk(MHD_Connection* c) {
        bool ok = true;
        MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &CheckArgument, &ok);
        return ok;
    }

    // The catalog file opened once; nullptr when it cannot be opened.
    const OpenFile* Open(const std::string& relative, const char* contentType, OpenFile& uncached) {
        {
            // Fast path: a cached entry is returned under the shared lock only.
            std::shared_lock lock(filesLock);
            auto it = files.find(relative);
            if (it != files.end())
                return &it->second;
        }
        // Opened without any lock held, so two threads may open the same file; the slower one
        // drops its copy below.
        int fd = ::open(catalog.HostPath(relative).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            return nullptr;
        }
        OpenFile f;
        f.fd = fd;
        f.size = static_cast<uint64_t>(st.st_size);
        // Small files are read whole and their descriptor is closed; a short read returns nullptr,
        // as for a missing file.
        if (f.size <= kSmallFile) {
            f.bytes = std::make_shared<std::string>(f.size, '\0');
            bool read = ::pread(fd, f.bytes->data(), f.size, 0) == static_cast<ssize_t>(f.size);
            ::close(fd);
            f.fd = -1;
            if (!read)
                return nullptr;
        }
        // A buffer-backed response uses the given memory mode; an fd-backed one takes over the
        // descriptor, which is closed here if the response cannot be created.
        auto whole = [&](MHD_ResponseMemoryMode mode) {
            MHD_Response* r = f.bytes ? MHD_create_response_from_buffer(f.size, f.bytes->data(), mode)
                                      : MHD_create_response_from_fd64(f.size, f.fd); // owns fd from here on
            if (r) {
                MHD_add_response_header(r, "Content-Type", contentType);
                MHD_add_response_header(r, "Accept-Ranges", "bytes");
            } else if (f.fd >= 0) {
                ::close(f.fd);
            }
            return r;
        };
        std::unique_lock lock(filesLock);
        auto it = files.find(relative);
        // Only a new name under the cap is cached; a duplicate or an overflow builds a copy that
        // this request alone uses.
        bool cache = it == files.end() && files.size() < kMaxOpenFiles;
        // An answer that outlives this call must own its bytes unless the cache keeps them.
        f.whole = whole(cache ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
        if (!f.whole)
            return nullptr;
        // Destroying the slower thread's response also releases its descriptor or its copied
        // bytes.
        if (it != files.end()) { // another thread was quicker
            MHD_destroy_response(f.whole);
            return &it->second;
        }
        // The caller's uncached entry receives the copy, and the caller must destroy
        // uncached.whole after answering.
        if (!cache) {
            uncached = f;
            return &uncached;
        }
        // The PERSISTENT buffer points into f.bytes; the shared_ptr copied into the map keeps that
        // same string alive as long as the entry.
        return &files.emplace(relative, f).first->second;
    }

    // Every path either queues the cached whole response without destroying it, so it can be
    // reused, or destroys the uncached one exactly once.
    MHD_Result ServeFile(MHD_Connection* c, const char* method, const char* url, const std::string& relative,
                         const char* contentType) {
        OpenFile uncached;
        const OpenFile* f = Open(relative, contentType, uncached);
        if (!f)
            return SendText(c, method, url, 404, "not found\n");
        if (f->size > kSmallFile)
            AllowLongWait(c);
        uint64_t first = 0, length = 0;
        // The Range header decides between the whole file, a 416, and a 206 of length bytes
        // starting at first.
        RangeAnswer range = ReadRange(Header(c, MHD_HTTP_HEADER_RANGE), f->size, first, length);
        if (range == RangeAnswer::Whole) {
            // An uncached whole response goes through Send, which destroys it after queueing.
            if (f == &uncached)
                return Send(c, method, url, 200, f->whole, f->size);
            // A cached whole response is queued but kept for later requests, so it is logged here
            // without Send.
            MHD_Result ok = MHD_queue_response(c, 200, f->whole);
            Log(c, method, url, 200, f->size);
            return ok;
        }
        std::string sizeText = std::to_string(f->size);
        MHD_Response* r;
        unsigned status;
        if (range == RangeAnswer::Unsatisfiable) {
            r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(r, "Content-Range", ("bytes */" + sizeText).c_str());
            status = 416;
            length = 0;
        } else {
            // dup gives the range response its own descriptor to close, leaving the cached
            // descriptor open. Example: size 1000, first 100 and length 50 give "bytes
            // 100-149/1000".
            int fd = f->bytes ? -1 : ::dup(f->fd);
            if (f->bytes)
                r = MHD_create_response_from_buffer(length, f->bytes->data() + first, MHD_RESPMEM_MUST_COPY);
            else
                r = fd < 0 ? nullptr : MHD_create_response_from_fd_at_offset64(length, fd, first);
            if (!r) {
                if (fd >= 0)
                    ::close(fd);
                if (f == &uncached)
                    MHD_destroy_response(uncached.whole);
                // 503 when no range response can be built; the duplicate descriptor and any
                // uncached response are released first.
                return SendText(c, method, url, 503, "busy\n");
            }
            MHD_add_response_header(r, "Content-Type", contentType);
            std::string cr =
                "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" + sizeText;
            MHD_add_response_header(r, "Content-Range", cr.c_str());
            status = 206;
        }
        MHD_add_response_header(r, "Accept-Ranges", "bytes");
        if (f == &uncached)
            MHD_destroy_response(uncached.whole);
        return Send(c, method, url, status, r, length);
    }

    MHD_Result Get(MHD_Connection* c, const char* method, const char* url) {
        std::string_view path = url;
        auto text = [&](unsigned status, std::string_view body) {
            return SendText(c, method, url, status, body);
        };
        if (path == "/test" || path == "/test/")
            return text(200, "passed");
        // Ping: p is required, b and c are optional; the charge is their total length, raised to
        // at least 512.
        if (path == "/si") {
            auto arg = [&](const char* k) {
                const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, k);
                return std::string(v ? v : "");
            };
            std::string p = arg("p"), b = arg("b"), d = arg("c");
            if (p.empty() || !IsPrintable(p, 256) || !IsPrintable(b, 256) || !IsPrintable(d, 64))
                return text(400, "bad ping\n");
            std::string peer = ClientAddress(c);
            if (MHD_Result r; QuotaRefused(c, method, url, peer, p.size() + b.size() + d.size(), r))
                return r;
            // A failed store gives 512 bytes back to the disk budget, while the address's count of
            // writes is kept.
            if (!catalog.AddPing(p, b, d, peer)) {
                quota.Refund(0);
                return text(503, "not stored\n");
            }
            return text(200, "ok\n");
        }
        // "/10_64.json" has size 11, and substr(1, 5) yields "10_64".
        if (path.size() > 6 && path.front() == '/' && path.substr(path.size() - 5) == ".json" &&
            OsKeyShape(path.substr(1, path.size() - 6))) {
            std::string os(path.substr(1, path.size() - 6));
            // Only OS keys that GenerationKey returns unchanged are looked up; others get 404.
            const FileInfo* db = GenerationKey(os) == os ? catalog.Database(os) : nullptr;
            if (!db)
                return text(404, "unknown OS key\n");
            std::string host(Header(c, MHD_HTTP_HEADER_HOST));
            // The client's Host header forms the download URL unless it fails the AllOf check,
            // which falls back to the configured host and the bound port.
            if (!AllOf(host, ".-:[]", 255))
                host = options.host + ":" + std::to_string(port);
            // One line, keys in the order the client's text search relies on.
            std::string body = "{\"ok\":1,\"date\":\"" + db->date +
                               "\",\"size\":" + std::to_string(db->size) + ",\"file_hash\":\"" + db->md5 +
                               "\",\"url\":\"http:\\/\\/" + host + "\\/" +
                               base::ReplaceAll(db->file, "/", "\\/") + "\"}";
            MHD_Response* r =
                MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
            MHD_add_response_header(r, "Content-Type", "application/json");
            return Send(c, method, url, 200, r, body.size());
        }
        if (path.rfind("/databases/", 0) == 0) {
            // "/databases/10_64/Drivers.7z" splits into {"10_64", "Drivers.7z"}; the query is
            // checked before the 404 for an unknown key.
            auto parts = Split(path.substr(11));
            if (parts.size() == 2 && !parts[0].empty() && parts[1] == "Drivers.7z") {
                std::string os(parts[0]);
                const FileInfo* db = GenerationKey(os) == os ? catalog.Database(os) : nullptr;
                if (!QueryOk(c))
                    return text(400, "bad query\n");
                if (!db)
                    return text(404, "unknown OS key\n");
                return ServeFile(c, method, url, db->file, "application/x-7z-compressed");
            }
        } else if (path.rfind("/downloads/", 0) == 0) {
            auto parts = Split(path.substr(11));
            if (parts.size() == 1) {
                if (!PackageName(parts[0]) || !QueryOk(c))
                    return text(400, "bad package name\n");
                const PackageInfo* p =
                    catalog.PackageByHash(base::AsciiUpper(std::string(parts[0].substr(0, 40))));
                if (!p)
                    return text(404, "no such package\n");
                return ServeFile(c, method, url, p->file, "application/x-7z-compressed");
            }
            // "/downloads/<id>/<name>", optionally with a trailing slash. The id has at most 9
            // digits, so stoll cannot overflow; the name is checked but takes no part in the
            // lookup.
            if ((parts.size() == 2 || (parts.size() == 3 && parts[2].empty())) && Digits(parts[0], 1, 9)) {
                std::string_view segment = parts[1];
                if (!AllOf(segment, "._-", 64) || segment == "." || segment == ".." || !QueryOk(c))
                    return text(400, "bad request\n");
                const PackageInfo* p = catalog.PackageById(std::stoll(std::string(parts[0])));
                if (!p)
                    return text(404, "no such driver\n");
                return ServeFile(c, method, url, p->file, "application/x-7z-compressed");
            }
        } else if (path.rfind("/redis/", 0) == 0) {
            auto parts = Split(path.substr(7));
            if (parts.size() == 1) {
                if (!RedisName(parts[0]) || !QueryOk(c))
                    return text(400, "bad installer name\n");
                const FileInfo* r = catalog.Redis(std::string(parts[0]));
                if (!r)
                    return text(404, "no such installer\n");
                return ServeFile(c, method, url, r->file, "application/octet-stream");
            }
        } else if (path.rfind("/check-current/", 0) == 0) {
            auto parts = Split(path.substr(15));
            if (parts.size() == 2) {
                std::string key(parts[0]);
                // A 41-character key keeps its first character and upper-cases the other 40 before
                // IsDeviceKey checks it.
                if (key.size() == 41)
                    key = key.substr(0, 1) + base::AsciiUpper(key.substr(1));
                if (!IsDeviceKey(key))
                    return text(400, "bad device key\n");
                std::string gen = GenerationKey(parts[1]);
                if (gen.empty())
                    return text(404, "unknown OS key\n");
                std::string answer = DriverAnswer(key, gen);
                if (answer.empty())
                    return text(503, "catalog unavailable\n");
                // An empty answer is taken as a catalog failure, which gives 503 rather than 404.
                return text(200, answer);
            }
        }
        return text(404, "404\n");
    }

    // Returns true when a 429 or 507 has been queued into result. False means the bytes were
    // charged, and the caller must Refund them if the store fails.
    bool QuotaRefused(MHD_Connection* c, const char* method, const char* url, const std::string& peer,
                      uint64_t bytes, MHD_Result& result) {
        switch (quota.Charge(peer, bytes)) {
        case WriteQuota::Ok:
            return false;
        case WriteQuota::ClientFull:
            result = SendText(c, method, url, 429, "quota of this address used up\n");
            return true;
        case WriteQuota::DiskFull:
            result = SendText(c, method, url, 507, "storage quota reached\n");
            return true;
        }
        return false;
    }

    MHD_Result Post(MHD_Connection* c, const char* method, const char* url, const std::string& body) {
        std::string_view path = url;
        auto text = [&](unsigned status, std::string_view b) { return SendText(c, method, url, status, b); };
        // The body is parsed as multipart once; when parsing fails, form is false and every route
        // answers 400.
        std::vector<FormPart> parts;
        std::string why;
        bool form = ReadMultipart(Header(c, MHD_HTTP_HEADER_CONTENT_TYPE), body, parts, why);
        std::string peer = ClientAddress(c);
        if (path == "/stat/install" || path == "/stat/install_ex") {
            const FormPart* data = form ? FindPart(parts, "data") : nullptr;
            if (!data)
                return text(400, "malformed report\n");
            StoredReport r;
            // The text after "/stat/", which is "install" or "install_ex".
            r.kind = std::string(path.substr(6));
            r.peer = peer;
            // The data part must decode, parse and validate; why carries the validator's reason
            // into the 400 text.
            if (!base::DecodeReport(data->content, r.record) ||
                !base::ParseReportRecord(r.record, r.fields) || !base::IsValidReportRecord(r.fields, why))
                return text(400, "malformed report" + (why.empty() ? "" : ": " + why) + "\n");
            // The File part is optional; without a filename it is stored as report.7z.
            if (const FormPart* f = FindPart(parts, "File")) {
                r.attachmentName = f->filename.empty() ? "report.7z" : f->filename;
                r.attachment = f->content;
            }
            // Charged on the decoded record plus the attachment, not on the raw multipart body.
            uint64_t bytes = r.record.size() + r.attachment.size();
            if (MHD_Result res; QuotaRefused(c, method, url, peer, bytes, res))
                return res;
            std::string error;
            // A result of 0 means nothing was stored, so the charged bytes go back to the disk
            // budget.
            if (catalog.AddReport(r, error) == 0) {
                quota.Refund(bytes);
                return text(503, "not stored\n");
            }
            return text(200, "success");
        }
        if (path == "/upload/logs") {
            const FormPart* f = form ? FindPart(parts, "File") : nullptr;
            const FormPart* e = form ? FindPart(parts, "engine") : nullptr;
            if (!f || !e)
                return text(400, "malformed upload\n");
            // The engine field is trimmed and must pass AllOf within 10 characters before anything
            // is charged.
            std::string engine = base::Trim(std::string(e->content));
            if (!AllOf(engine, "", 10))
                return text(400, "malformed upload\n");
            if (MHD_Result res; QuotaRefused(c, method, url, peer, f->content.size(), res))
                return res;
            std::string error;
            if (catalog.AddUpload(engine, f->filename.empty() ? "logs.zip" : f->filename,
                                  std::string(f->content), peer, error) == 0) {
                quota.Refund(f->content.size());
                return text(503, "not stored\n");
            }
            return text(200, "success");
        }
        return text(404, "404\n");
    }

    // The first call comes with complete headers and no Upload: it checks the header limits,
    // answers 405 or 413 at once, or installs a context. Later calls bring body chunks, which must
    // be consumed by zeroing *dataSize, and a final call with no data, where GET and POST are
    // answered.
    static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char*, const char* data, size_t* dataSize, void** context) {
        auto* self = static_cast<Impl*>(cls);
        const ServerOptions& o = self->options;
        auto* upload = static_cast<Upload*>(*context);
        if (!upload) {
            // Headers complete: the library bounds their bytes by its memory pool; their count here.
            size_t count = static_cast<size_t>(
                std::max(0, MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr)));
            const MHD_ConnectionInfo* hs =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
            // count is the number of headers, and header_size their total bytes.
            if (count > o.maxHeaderCount || (hs && hs->header_size > o.maxHeaderBytes))
                return self->SendText(c, method, url, 431, "request headers too large\n");
            // Answers wait for the second call: one queued on the first closes the connection, as the
            // library cannot yet know that no body follows.
            if (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0) {
                // The answer phase starts here, so a GET waiting for its second call is not cut by
                // the reaper.
                SetPhase(c, Connection::Answer);
                *context = &kNoBody;
                return MHD_YES;
            }
            // Any method other than GET, HEAD or POST is refused at once with 405.
            if (std::strcmp(method, "POST") != 0)
                return self->SendText(c, method, url, 405, "405\n");
            std::string_view length = Header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
            // A Content-Length over 18 digits is refused without parsing, which keeps strtoull
            // below overflow, since 18 digits stay under 2^64. A missing length is checked chunk
            // by chunk below.
            if (!length.empty() &&
                (length.size() > 18 || std::strtoull(std::string(length).c_str(), nullptr, 10) > o.maxUpload))
                return self->SendText(c, method, url, 413, "request too large\n");
            SetPhase(c, Connection::Body);
            // The body may trickle in, so the longer send time-out applies from here.
            self->AllowLongWait(c);
            *context = new Upload;
            return MHD_YES;
        }
        // Any body sent with a GET or HEAD is consumed and discarded; the answer comes on the
        // empty call.
        if (upload == &kNoBody) {
            if (*dataSize > 0) { // a body nobody asked for
                *dataSize = 0;
                return MHD_YES;
            }
            return self->Get(c, method, url);
        }
        if (upload->answered) { // the rest of a refused body
            *dataSize = 0;
            return MHD_YES;
        }
        if (*dataSize > 0) {
            // Example: with maxUpload 1,000,000 and 999,000 bytes already held, a 2,000-byte chunk
            // gets 413, and the buffer is freed while the rest of the body is dropped.
            if (upload->body.size() + *dataSize > o.maxUpload) {
                upload->answered = true;
                upload->body.clear();
                upload->body.shrink_to_fit();
                *dataSize = 0;
                return self->SendText(c, method, url, 413, "request too large\n");
            }
            upload->body.append(data, *dataSize);
            *dataSize = 0;
            return MHD_YES;
        }
        // The empty call marks the end of the body; answered keeps any later call from answering
        // twice.
        SetPhase(c, Connection::Answer);
        upload->answered = true;
        return self->Post(c, method, url, upload->body);
    }

    // A listening socket of our own: the port is known before the first request, a port in use is an
    // error (no SO_REUSEPORT), and the backlog matches a static file server's.
    bool Listen(std::string& error) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        std::string portText = std::to_string(options.port);
        const std::string where = options.host + ":" + portText;
        if (int rc = ::getaddrinfo(options.host.empty() ? nullptr : options.host.c_str(), portText.c_str(),
                                   &hints, &found);
            rc != 0) {
            error = "cannot listen on " + where + ": " + ::gai_strerror(rc);
            return false;
        }
        int err = 0;
        // Tries each resolved address in turn until one binds and listens, keeping the last errno
        // for the error text.
        for (addrinfo* a = found; a && listenFd < 0; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0) {
                err = errno;
                continue;
            }
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
                err = errno;
                ::close(fd);
                continue;
            }
            listenFd = fd;
        }
        ::freeaddrinfo(found);
        if (listenFd < 0) {
            error = "cannot listen on " + where + ": " + std::strerror(err);
            return false;
        }
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &len);
        // Read back after binding, so port 0 in the options reports the port the system chose.
        port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        return true;
    }

    bool StartDaemon(std::string& error) {
        unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO;
        // Either the certificate or the key turns TLS on, and then both files must be readable.
        bool tls = !options.tlsCert.empty() || !options.tlsKey.empty();
        if (tls) {
            if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES ||
                !ReadWholeFile(options.tlsCert, tlsCertPem) || !ReadWholeFile(options.tlsKey, tlsKeyPem)) {
                error = "TLS certificate or key cannot be used";
                return false;
            }
            flags |= MHD_USE_TLS;
        }
        std::vector<MHD_OptionItem> opts = {
            {MHD_OPTION_LISTEN_SOCKET, listenFd, nullptr},
            {MHD_OPTION_THREAD_POOL_SIZE, std::max(1, options.threads), nullptr},
            {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(options.maxConnections), nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(Seconds(options.idleTimeoutMs)), nullptr},
            // Request line, headers and the read buffer share this pool: too many or too long headers
            // get 431 instead of growing the server. Above 32 KiB the library maps each pool on its
            // own, which costs a new connection five times as much.
            {MHD_OPTION_CONNECTION_MEMORY_LIMIT,
             static_cast<intptr_t>(std::min<size_t>(options.maxHeaderBytes * 2, 32u << 10)), nullptr},
            {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), this},
            {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), this},
        };
        if (tls) {
            // The library is handed pointers into tlsKeyPem and tlsCertPem, which stay alive as
            // members for the daemon's lifetime.
            opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, tlsKeyPem.data()});
            opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, tlsCertPem.data()});
        }
        opts.push_back({MHD_OPTION_END, 0, nullptr});
        daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_ARRAY, opts.data(),
                                  MHD_OPTION_END);
        if (!daemon) {
            error = tls ? "TLS certificate or key cannot be used" : "cannot start the HTTP service";
            return false;
        }
        // From here the daemon owns the socket, so Shutdown must not close it again.
        listenFd = -1; // the daemon closes it
        // The reaper starts only once the daemon runs, so Shutdown joins it only after a
        // successful start.
        reaper = std::thread([this] { Reap(); });
        return true;
    }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

// Opens the catalog, then the append-mode log, then seeds the quota. The disk already used is the
// sizes of the reports and uploads folders plus 512 bytes per stored ping row, with a negative
// count taken as 0. Listening and starting the daemon come last, and any failure leaves its reason
// in error.
bool Server::Start(const std::string& catalogDir, const ServerOptions& options, std::string& error) {
    impl_->options = options;
    if (!impl_->catalog.Open(catalogDir, error))
        return false;
    if (!options.logFile.empty()) {
        impl_->log = std::fopen(options.logFile.c_str(), "a");
        if (!impl_->log) {
            error = options.logFile + ": cannot open for writing";
            return false;
        }
    }
    const Catalog& c = impl_->catalog;
    impl_->quota.Setup(options,
                       FolderBytes(c.HostPath("reports")) + FolderBytes(c.HostPath("uploads")) +
                           static_cast<uint64_t>(std::max<int64_t>(0, impl_->catalog.CountRows("pings"))) *
                               WriteQuota::kMinCharge);
    return impl_->Listen(error) && impl_->StartDaemon(error);
}

// 0 until Listen succeeds; afterwards the port actually bound.
int Server::Port() const {
    return impl_->port;
}

// Returns false at once if Start did not bring up the daemon; otherwise it blocks until Stop, then
// shuts the server down in this thread.
bool Server::Run() {
    if (!impl_->daemon)
        return false;
    {
        std::unique_lock lock(impl_->runLock);
        impl_->runCv.wait(lock, [this] { return impl_->stopping; });
    }
    impl_->Shutdown();
    return true;
}

// Only sets the flag and wakes the waiters; Run or the destructor does the actual shutdown.
void Server::Stop() {
    {
        std::lock_guard lock(impl_->runLock);
        impl_->stopping = true;
    }
    impl_->runCv.notify_all();
}

Catalog& Server::GetCatalog() {
    return impl_->catalog;
}

} // namespace server
