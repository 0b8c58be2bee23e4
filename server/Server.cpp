#include "server/Server.h"

#include "server/ReportCodec.h"

#include "base/Text.h"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <regex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

// A read-only mapping of one catalog file for the time of one answer (range requests read from it
// without seeking or extra buffers).
struct MappedFile {
    int fd = -1;
    const char* data = nullptr;
    size_t size = 0;
    explicit MappedFile(const std::string& path) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            Close();
            return;
        }
        size = static_cast<size_t>(st.st_size);
        if (size > 0) {
            void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) {
                Close();
                return;
            }
            ::madvise(p, size, MADV_SEQUENTIAL);
            data = static_cast<const char*>(p);
        }
    }
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    bool Ok() const { return fd >= 0; }
    void Close() {
        if (data)
            ::munmap(const_cast<char*>(data), size);
        if (fd >= 0)
            ::close(fd);
        data = nullptr;
        fd = -1;
    }
};

// The accepted socket of a request, found by its two ends: the library does not hand it to handlers,
// and large files should go out with sendfile as a static file server sends them. -1 when not found.
int FindConnectionSocket(const std::string& peerAddr, int peerPort, int localPort) {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return -1;
    int found = -1;
    while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        struct stat st {};
        if (fd <= 2 || fd == ::dirfd(d) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage local {}, peer {};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        char host[INET6_ADDRSTRLEN] = {};
        int lport = 0, pport = 0;
        if (peer.ss_family == AF_INET) {
            auto* p = reinterpret_cast<sockaddr_in*>(&peer);
            ::inet_ntop(AF_INET, &p->sin_addr, host, sizeof host);
            pport = ntohs(p->sin_port);
            lport = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
            ::inet_ntop(AF_INET6, &p->sin6_addr, host, sizeof host);
            pport = ntohs(p->sin6_port);
            lport = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        }
        if (pport == peerPort && lport == localPort && peerAddr == host) {
            found = fd;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Sends [offset, offset + length) of the file straight from the page cache. False on any failure.
bool SendFileRange(int sock, int fd, size_t offset, size_t length) {
    off_t off = static_cast<off_t>(offset);
    while (length > 0) {
        ssize_t n = ::sendfile(sock, fd, &off, std::min(length, size_t{1} << 30));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{sock, POLLOUT, 0};
            if (::poll(&p, 1, 30000) <= 0)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool AllOf(const std::string& s, const char* allowed, size_t maxLen) {
    if (s.empty() || s.size() > maxLen)
        return false;
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(allowed, c) != nullptr;
    });
}

bool IsPrintable(const std::string& s, size_t maxLen) {
    return s.size() <= maxLen &&
           std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 32 && c != 127; });
}

void Text(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "text/plain; charset=utf-8");
}

} // namespace

struct Server::Impl {
    Catalog catalog;
    ServerOptions options;
    std::unique_ptr<httplib::Server> http;
    int port = 0;
    std::mutex logLock;
    FILE* log = nullptr;

    ~Impl() {
        if (log)
            std::fclose(log);
    }

    // The download query of the client (?partner=&version=&nocache=): checked, otherwise unused.
    bool QueryOk(const httplib::Request& req) const {
        for (const auto& [k, v] : req.params) {
            if (!IsPrintable(k, 64) || !IsPrintable(v, 256))
                return false;
            if (k == "nocache" && !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            if (k == "version" && !v.empty() && !AllOf(v, ".", 32))
                return false;
        }
        return true;
    }

    void ServeFile(const httplib::Request& req, httplib::Response& res, const std::string& relative,
                   const char* contentType) {
        auto file = std::make_shared<MappedFile>(catalog.HostPath(relative));
        if (!file->Ok())
            return Text(res, 404, "not found\n");
        res.set_header("Accept-Ranges", "bytes");
        const auto size = static_cast<ssize_t>(file->size);
        if (!req.ranges.empty()) {
            // The library trusts the range ends; clamp them here and refuse what lies past the end,
            // so a resumed download of a complete file gets 416 as the client expects.
            auto& ranges = const_cast<httplib::Request&>(req).ranges;
            for (auto& r : ranges) {
                bool bad = (r.first < 0 && r.second <= 0) || r.first >= size || (r.second >= 0 && r.second < r.first);
                if (bad) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(size));
                    return;
                }
                if (r.first < 0 && r.second > size)
                    r.second = size; // a suffix longer than the file is the whole file
                else if (r.first >= 0 && r.second >= size)
                    r.second = size - 1;
            }
        }
        if (file->size == 0) {
            res.set_content("", contentType);
            return;
        }
        // Large single-part answers over plain HTTP go out with sendfile. The library cannot count
        // bytes it did not write, so the provider then reports failure, which only ends the
        // connection after the complete answer; small answers keep the connection alive.
        bool direct = options.tlsCert.empty() && req.ranges.size() <= 1 && req.method == "GET" &&
                      file->size >= (size_t{1} << 20);
        std::string peer = req.remote_addr;
        int peerPort = req.remote_port, localPort = port;
        res.set_content_provider(
            file->size, contentType,
            [file, direct, peer, peerPort, localPort](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= file->size)
                    return false;
                length = std::min(length, file->size - offset);
                if (direct && length >= (size_t{1} << 20)) {
                    int sock = FindConnectionSocket(peer, peerPort, localPort);
                    if (sock >= 0) {
                        SendFileRange(sock, file->fd, offset, length);
                        return false;
                    }
                }
                return sink.write(file->data + offset, std::min(length, size_t{4} << 20));
            });
    }

    void Routes() {
        auto& s = *http;
        s.Get(R"(/([0-9]{1,3}_(?:32|64))\.json)", [this](const httplib::Request& req, httplib::Response& res) {
            std::string os = req.matches[1];
            const FileInfo* db = GenerationKey(os) == os ? catalog.Database(os) : nullptr;
            if (!db)
                return Text(res, 404, "unknown OS key\n");
            std::string host = req.get_header_value("Host");
            if (!AllOf(host, ".-:[]", 255))
                host = options.host + ":" + std::to_string(port);
            // One line, keys in the order the client's text search relies on.
            std::string body = "{\"ok\":1,\"date\":\"" + db->date + "\",\"size\":" + std::to_string(db->size) +
                               ",\"file_hash\":\"" + db->md5 + "\",\"url\":\"http:\\/\\/" + host + "\\/" +
                               base::ReplaceAll(db->file, "/", "\\/") + "\"}";
            res.set_content(body, "application/json");
        });
        s.Get(R"(/databases/([^/]+)/Drivers\.7z)", [this](const httplib::Request& req, httplib::Response& res) {
            std::string os = req.matches[1];
            const FileInfo* db = GenerationKey(os) == os ? catalog.Database(os) : nullptr;
            if (!QueryOk(req))
                return Text(res, 400, "bad query\n");
            if (!db)
                return Text(res, 404, "unknown OS key\n");
            ServeFile(req, res, db->file, "application/x-7z-compressed");
        });
        s.Get(R"(/downloads/([0-9]{1,9})/([^/]*)/?)", [this](const httplib::Request& req, httplib::Response& res) {
            std::string segment = req.matches[2];
            if (!AllOf(segment, "._-", 64) || segment == "." || segment == ".." || !QueryOk(req))
                return Text(res, 400, "bad request\n");
            const PackageInfo* p = catalog.PackageById(std::stoll(req.matches[1].str()));
            if (!p)
                return Text(res, 404, "no such driver\n");
            ServeFile(req, res, p->file, "application/x-7z-compressed");
        });
        s.Get(R"(/downloads/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
            static const std::regex name(R"(([0-9A-Fa-f]{40})\.7z)");
            std::smatch m;
            std::string file = req.matches[1];
            if (!std::regex_match(file, m, name) || !QueryOk(req))
                return Text(res, 400, "bad package name\n");
            const PackageInfo* p = catalog.PackageByHash(base::AsciiUpper(m[1].str()));
            if (!p)
                return Text(res, 404, "no such package\n");
            ServeFile(req, res, p->file, "application/x-7z-compressed");
        });
        s.Get(R"(/redis/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
            static const std::regex name(R"(VS(80|90|100|110|120|140)x(64|86)\.exe)");
            std::string file = req.matches[1];
            if (!std::regex_match(file, name) || !QueryOk(req))
                return Text(res, 400, "bad installer name\n");
            const FileInfo* r = catalog.Redis(file);
            if (!r)
                return Text(res, 404, "no such installer\n");
            ServeFile(req, res, r->file, "application/octet-stream");
        });
        s.Get(R"(/check-current/([^/]*)/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string key = req.matches[1], os = req.matches[2];
            if (key.size() == 41)
                key = key.substr(0, 1) + base::AsciiUpper(key.substr(1));
            if (!IsDeviceKey(key))
                return Text(res, 400, "bad device key\n");
            std::string gen = GenerationKey(os);
            if (gen.empty())
                return Text(res, 404, "unknown OS key\n");
            std::string answer = catalog.DriverAnswer(key, gen);
            if (answer.empty())
                return Text(res, 503, "catalog unavailable\n");
            Text(res, 200, answer);
        });
        s.Get("/si", [this](const httplib::Request& req, httplib::Response& res) {
            std::string p = req.get_param_value("p"), b = req.get_param_value("b"), c = req.get_param_value("c");
            if (p.empty() || !IsPrintable(p, 256) || !IsPrintable(b, 256) || !IsPrintable(c, 64))
                return Text(res, 400, "bad ping\n");
            if (!catalog.AddPing(p, b, c, req.remote_addr))
                return Text(res, 503, "not stored\n");
            Text(res, 200, "ok\n");
        });
        s.Get(R"(/test/?)", [](const httplib::Request&, httplib::Response& res) { Text(res, 200, "passed"); });
        for (const char* kind : {"install", "install_ex"}) {
            s.Post(std::string("/stat/") + kind, [this, kind](const httplib::Request& req, httplib::Response& res) {
                if (!req.is_multipart_form_data() || !req.has_file("data"))
                    return Text(res, 400, "malformed report\n");
                StoredReport r;
                r.kind = kind;
                r.peer = req.remote_addr;
                std::string why;
                if (!DecodeReport(req.get_file_value("data").content, r.record) ||
                    !ParseReportRecord(r.record, r.fields) || !IsValidReportRecord(r.fields, why))
                    return Text(res, 400, "malformed report" + (why.empty() ? "" : ": " + why) + "\n");
                if (req.has_file("File")) {
                    const auto& f = req.get_file_value("File");
                    r.attachmentName = f.filename.empty() ? "report.7z" : f.filename;
                    r.attachment = f.content;
                }
                std::string error;
                if (catalog.AddReport(r, error) == 0)
                    return Text(res, 503, "not stored\n");
                Text(res, 200, "success");
            });
        }
        s.Post("/upload/logs", [this](const httplib::Request& req, httplib::Response& res) {
            if (!req.is_multipart_form_data() || !req.has_file("File") || !req.has_file("engine"))
                return Text(res, 400, "malformed upload\n");
            std::string engine = base::Trim(req.get_file_value("engine").content);
            if (!AllOf(engine, "", 10))
                return Text(res, 400, "malformed upload\n");
            const auto& f = req.get_file_value("File");
            std::string error;
            if (catalog.AddUpload(engine, f.filename.empty() ? "logs.zip" : f.filename, f.content, req.remote_addr,
                                  error) == 0)
                return Text(res, 503, "not stored\n");
            Text(res, 200, "success");
        });
        s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty() && res.status >= 400 && res.status != 416)
                Text(res, res.status, std::to_string(res.status) + "\n");
        });
        if (log) {
            s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
                std::lock_guard lock(logLock);
                std::fprintf(log, "%s %s \"%s %s\" %d %s\n", UtcNow().c_str(), req.remote_addr.c_str(),
                             req.method.c_str(), req.target.c_str(), res.status,
                             res.get_header_value("Content-Length").c_str());
                std::fflush(log);
            });
        }
    }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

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
    if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
        if (!tls->is_valid()) {
            error = "TLS certificate or key cannot be used";
            return false;
        }
        impl_->http = std::move(tls);
    } else {
        impl_->http = std::make_unique<httplib::Server>();
    }
    auto& s = *impl_->http;
    s.new_task_queue = [] { return new httplib::ThreadPool(16); };
    s.set_keep_alive_max_count(10000);
    // Headers and body go out in separate writes: without this, Nagle and delayed ACKs add 40 ms.
    s.set_tcp_nodelay(true);
    s.set_payload_max_length(options.maxUpload);
    impl_->Routes();
    if (options.port == 0) {
        impl_->port = s.bind_to_any_port(options.host);
    } else {
        impl_->port = s.bind_to_port(options.host, options.port) ? options.port : -1;
    }
    if (impl_->port <= 0) {
        error = "cannot listen on " + options.host + ":" + std::to_string(options.port);
        return false;
    }
    return true;
}

int Server::Port() const {
    return impl_->port;
}

bool Server::Run() {
    return impl_->http && impl_->http->listen_after_bind();
}

void Server::Stop() {
    if (impl_->http)
        impl_->http->stop();
}

Catalog& Server::GetCatalog() {
    return impl_->catalog;
}

} // namespace server
