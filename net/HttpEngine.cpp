/*
 * Runs one HTTP request through libcurl. HttpPerform leases an easy handle, which is this thread's
 * reusable handle or a private one when that handle is already in use. It sets every option from
 * the HttpRequest and passes a per-call record to the header, body and progress callbacks. It then
 * performs the transfer synchronously and maps the libcurl code to an HttpResult. The header lists
 * and mime parts live in RAII holders on HttpPerform's stack and are freed after the transfer. A
 * shared handle is reset when its lease ends, so the next request starts from default options.
 */
#include "net/HttpEngine.h"

#include "platform/Files.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace net {

namespace {

// Passed as the redirect limit; going past it ends in TooManyRedirects.
constexpr long kMaxRedirects = 10;

// call_once makes the first concurrent callers wait for a single curl_global_init.
void EnsureCurlInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread keeps that thread's connections alive between requests. A request made from
// inside a callback of the same thread gets a handle of its own.
struct ThreadHandle {
    CURL* handle = nullptr;
    // True while a HandleLease uses handle; a nested request on the same thread then gets its own
    // handle.
    bool busy = false;
    // Runs at thread exit and frees that thread's handle and its connections.
    ~ThreadHandle() {
        if (handle != nullptr)
            curl_easy_cleanup(handle);
    }
};
thread_local ThreadHandle t_handle;

class HandleLease {
public:
    // A free thread handle is created or reset, which clears the previous request's options while
    // its connections stay open. If the handle is busy or could not be created, the lease makes a
    // handle it owns. That handle may be null, which HttpPerform reports as "out of memory".
    HandleLease() {
        EnsureCurlInit();
        if (!t_handle.busy) {
            if (t_handle.handle == nullptr)
                t_handle.handle = curl_easy_init();
            else
                curl_easy_reset(t_handle.handle);
            if (t_handle.handle != nullptr) {
                t_handle.busy = true;
                handle_ = t_handle.handle;
                shared_ = true;
                return;
            }
        }
        handle_ = curl_easy_init();
    }
    ~HandleLease() {
        if (shared_) {
            curl_easy_reset(handle_); // drops pointers into this request's lists
            t_handle.busy = false;
        } else if (handle_ != nullptr) {
            curl_easy_cleanup(handle_);
        }
    }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;
    CURL* get() const { return handle_; }

private:
    CURL* handle_ = nullptr;
    bool shared_ = false;
};

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    // curl_slist_append returns null on failure. Keeping the old list then drops only that line
    // and keeps the earlier ones.
    void Add(const std::string& line) {
        if (curl_slist* l = curl_slist_append(list, line.c_str()))
            list = l;
    }
};

struct Mime {
    curl_mime* mime = nullptr;
    ~Mime() { curl_mime_free(mime); }
};

// User data for all callbacks. started records whether the first body chunk has arrived.
struct Call {
    const HttpRequest* request = nullptr;
    CURL* handle = nullptr;
    bool started = false;
};

size_t OnHeader(char* buffer, size_t size, size_t count, void* user) {
    auto* c = static_cast<Call*>(user);
    if (c->request->onHeader)
        c->request->onHeader(std::string_view(buffer, size * count));
    // Returning the full size lets libcurl go on with the transfer.
    return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* c = static_cast<Call*>(user);
    const size_t n = size * count;
    // onResponse runs once, before the first body bytes, with the status and the announced length
    // (-1 when unknown). A response without body bytes never reaches it. Returning 0 makes libcurl
    // stop with CURLE_WRITE_ERROR, which ResultOf reports as Aborted.
    if (!c->started) {
        c->started = true;
        if (c->request->onResponse) {
            long code = 0;
            curl_off_t announced = -1;
            curl_easy_getinfo(c->handle, CURLINFO_RESPONSE_CODE, &code);
            curl_easy_getinfo(c->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (!c->request->onResponse(code, announced))
                return 0;
        }
    }
    if (c->request->onBody && !c->request->onBody(data, n))
        return 0;
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* c = static_cast<Call*>(user);
    // Any nonzero return aborts the transfer (CURLE_ABORTED_BY_CALLBACK, reported as Aborted). The
    // total download size is not passed on.
    return c->request->onProgress(dlnow, ultotal, ulnow) ? 0 : 1;
}

size_t ReadFile(char* buffer, size_t size, size_t count, void* user) {
    int64_t n = static_cast<platform::File*>(user)->Read(buffer, size * count);
    // A negative read aborts the upload; 0 tells libcurl the file has ended.
    return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

int SeekFile(void* user, curl_off_t offset, int origin) {
    // Maps the SEEK_ origin constants to platform::File's 0, 1 and 2.
    return static_cast<platform::File*>(user)->Seek(offset, origin == SEEK_SET   ? 0
                                                            : origin == SEEK_CUR ? 1
                                                                                 : 2)
               ? CURL_SEEKFUNC_OK
               : CURL_SEEKFUNC_FAIL;
}

// "address[:port]" -> libcurl's connect-to entry "name::address:port" (no port: the request's own).
std::string ConnectToEntry(const std::string& url, const std::string& target) {
    CURLU* u = curl_url();
    std::string host;
    char* h = nullptr;
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
        host = h;
        curl_free(h);
    }
    curl_url_cleanup(u);
    std::string address(target), port;
    // Example: target "mirror:8443" with URL host "name" gives "name::mirror:8443". A bracketed
    // IPv6 address keeps its brackets and splits its port after "]". A bare address with several
    // colons is bracketed and gets no port.
    if (!address.empty() && address.front() == '[') {
        size_t close = address.find(']');
        if (close != std::string::npos && close + 1 < address.size() && address[close + 1] == ':') {
            port = address.substr(close + 2);
            address.resize(close + 1);
        }
    } else if (std::count(address.begin(), address.end(), ':') == 1) {
        size_t colon = address.find(':');
        port = address.substr(colon + 1);
        address.resize(colon);
    } else if (address.find(':') != std::string::npos) {
        address = "[" + address + "]";
    }
    return host + "::" + address + ":" + port;
}

HttpResult ResultOf(CURLcode rc) {
    switch (rc) {
    case CURLE_OK:
        return HttpResult::Ok;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpResult::TimedOut;
    case CURLE_COULDNT_CONNECT:
        return HttpResult::CannotConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
        return HttpResult::NameNotResolved;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpResult::ProxyNotResolved;
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpResult::TooManyRedirects;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return HttpResult::ConnectionBroken;
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
        return HttpResult::Aborted;
    default:
        return HttpResult::Failed;
    }
}

} // namespace

HttpResponse HttpPerform(const HttpRequest& r) {
    HttpResponse out;
    HandleLease lease;
    CURL* h = lease.get();
    if (h == nullptr) {
        out.message = "out of memory";
        return out;
    }
    Call call;
    call.request = &r;
    call.handle = h;

    // Keeps libcurl from using signals for time-outs, which matters when several threads run
    // requests.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, r.agent.c_str());
    if (r.followRedirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    }
    // Requests and any redirect targets are limited to http and https.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    HeaderList headers;
    for (const std::string& line : r.extraHeaders)
        headers.Add(line);
    if (headers.list != nullptr)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    HeaderList connectTo;
    if (!r.connectTo.empty()) {
        connectTo.Add(ConnectToEntry(r.url, r.connectTo));
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.list);
    }
    switch (r.proxy.mode) {
    case HttpProxy::Mode::Explicit:
        curl_easy_setopt(h, CURLOPT_PROXY, r.proxy.address.c_str()); // copied by libcurl
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, r.proxy.login.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, r.proxy.password.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
        curl_easy_setopt(h, CURLOPT_NOPROXY, ""); // the configured proxy serves every host
        break;
    case HttpProxy::Mode::System:
        // The system's configuration: libcurl takes the proxy from the environment.
        curl_easy_setopt(h, CURLOPT_NOPROXY, r.proxy.noProxy.c_str());
        break;
    case HttpProxy::Mode::Direct:
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        break;
    }
    if (!r.caBundle.empty()) {
        // CURL_BLOB_COPY lets libcurl keep its own copy, so this stack struct may go away after
        // the call.
        curl_blob blob{const_cast<char*>(r.caBundle.data()), r.caBundle.size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectMs));
    // A stalled transfer (no byte for the time-out) fails with CURLE_OPERATION_TIMEDOUT.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A rate below 1 byte/s for stallMs, rounded up to whole seconds with at least 1, fails the
    // transfer. Example: 1500 ms gives 2 s, and 0 gives 1 s.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<uint32_t>(1, (r.stallMs + 999) / 1000)));
    // Without a positive totalMs, only the connect and stall limits end a slow transfer.
    if (r.totalMs > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.totalMs));
    if (r.head)
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    const std::string range = std::to_string(r.rangeFrom) + "-";
    // rangeFrom 1000 asks for "1000-", everything from byte 1000 on; 0 asks for the whole
    // resource.
    if (r.rangeFrom > 0)
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    if (r.receiveBuffer > 0)
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(r.receiveBuffer));

    Mime mime;
    if (!r.form.empty()) {
        mime.mime = curl_mime_init(h);
        for (const HttpFormPart& p : r.form) {
            curl_mimepart* part = curl_mime_addpart(mime.mime);
            curl_mime_name(part, p.name.c_str());
            // File parts are streamed through ReadFile and SeekFile with the file's size; data
            // parts are handed to curl_mime_data.
            if (p.file != nullptr) {
                curl_mime_filename(part, p.fileName.c_str());
                curl_mime_type(part, "application/octet-stream");
                curl_mime_data_cb(part, p.file->Size(), ReadFile, SeekFile, nullptr, p.file);
            } else {
                curl_mime_data(part, p.data.data(), p.data.size());
                curl_mime_encoder(part, "binary");
            }
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.mime);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
    if (r.onProgress) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    }
    // Blocks until the transfer ends. The status and length are still read on failure, so a
    // request that got no response leaves status at whatever libcurl reports (0).
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &out.connectStatus);
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    out.contentLength = length;
    out.result = ResultOf(rc);
    out.message = curl_easy_strerror(rc);
    return out;
}

} // namespace net
