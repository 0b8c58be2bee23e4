/*
 * Performs one HTTP request through WinINet and reports how it ended. The URL is split into host,
 * port and path, then a session, a connection and a request handle are opened in that order; each
 * sits in a unique_ptr, so every early return closes what was opened. Extra headers, a Host header
 * when connectTo is set, a Range header and the multipart boundary go on in one call, and a form
 * body is streamed piece by piece. After sending, the status, Content-Length and raw headers are
 * read. The body loop then feeds the callbacks and checks the total time, and WinINet error codes
 * are mapped to HttpResult and message text.
 */
#include "net/HttpEngine.h"

#include "platform/Files.h"

#include <windows.h>

#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace net {

namespace {

// Read buffer when the request sets none, and also the largest chunk written or read from a file
// while sending a form.
constexpr DWORD kReceiveBuffer = 64 * 1024;

// Deleter that lets unique_ptr close a WinINet handle once its owner leaves scope.
struct InternetClose {
    void operator()(void* h) const { InternetCloseHandle(h); }
};
using InternetPtr = std::unique_ptr<void, InternetClose>;

// Pieces of a request URL; hostHeader keeps the text as written, e.g. "[::1]:8080", while host is
// "::1" and port 8080.
struct UrlParts {
    bool secure = false;
    std::string host; // without brackets
    INTERNET_PORT port = 0;
    std::string hostHeader; // as the URL wrote it, port included
    std::string path;
};

// "address[:port]", an IPv6 address in brackets; no port: the default.
bool SplitHostPort(const std::string& text, std::string& host, INTERNET_PORT& port,
                   INTERNET_PORT defaultPort) {
    // Worked cases: "[::1]:8080" finds ']' at 4 and ':' after it, giving host "::1" and port 8080;
    // "name:81" has one colon and splits there; a bare "fe80::1" has two colons, so it stays whole
    // and gets the default port.
    std::string portText;
    host = text;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        // After the closing bracket only ":port" may follow; "[::1]" alone keeps the default port.
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                return false;
            portText = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (const size_t colon = host.find(':');
               colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        portText = host.substr(colon + 1);
        host.resize(colon);
    }
    port = defaultPort;
    if (!portText.empty()) {
        // More than five digits is rejected before the loop, so value tops out at 99999 and cannot
        // overflow.
        if (portText.size() > 5)
            return false;
        unsigned value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        // Leading zeros pass ("00080" gives 80), but port 0 and anything above 65535 fail.
        if (value == 0 || value > 65535)
            return false;
        port = static_cast<INTERNET_PORT>(value);
    }
    // An empty host fails, as in ":80" or "[]:80".
    return !host.empty();
}

bool SplitUrl(const std::string& url, UrlParts& out) {
    std::string rest;
    if (url.compare(0, 7, "http://") == 0) {
        rest = url.substr(7);
    } else if (url.compare(0, 8, "https://") == 0) {
        out.secure = true;
        rest = url.substr(8);
    } else {
        return false;
    }
    // With no slash the whole rest is the authority and the path is "/"; a query string stays
    // inside path.
    const size_t slash = rest.find('/');
    out.hostHeader = rest.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : rest.substr(slash);
    return SplitHostPort(out.hostHeader, out.host, out.port,
                         out.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
}

// Looks in wininet.dll's message table first, then the system's. Trailing CR, LF, spaces and
// periods are trimmed and the code is added in parentheses; when neither lookup finds text, the
// result is "WinINet error N".
std::string ErrorText(DWORD error) {
    char buffer[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleA("wininet.dll"), error, 0, buffer, sizeof buffer, nullptr);
    if (n == 0)
        n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                           buffer, sizeof buffer, nullptr);
    std::string text(buffer, n);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "WinINet error " + std::to_string(error)
                        : text + " (" + std::to_string(error) + ")";
}

// A name failure counts as the proxy's only in Explicit mode; System mode always reports it as the
// host's.
HttpResult ResultOf(DWORD error, bool throughProxy) {
    switch (error) {
    case ERROR_INTERNET_TIMEOUT:
        return HttpResult::TimedOut;
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
        return throughProxy ? HttpResult::ProxyNotResolved : HttpResult::NameNotResolved;
    case ERROR_INTERNET_CANNOT_CONNECT:
        return HttpResult::CannotConnect;
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET:
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
        return HttpResult::ConnectionBroken;
    case ERROR_HTTP_REDIRECT_FAILED:
        return HttpResult::TooManyRedirects;
    case ERROR_INTERNET_OPERATION_CANCELLED:
        return HttpResult::Aborted;
    default:
        return HttpResult::Failed;
    }
}

// out is taken by value, so the status and length already read survive; callers pass
// GetLastError() straight after the failing call.
HttpResponse Fail(HttpResponse out, DWORD error, bool throughProxy) {
    out.result = ResultOf(error, throughProxy);
    out.message = ErrorText(error);
    return out;
}

HttpResponse Aborted(HttpResponse out) {
    out.result = HttpResult::Aborted;
    out.message = "aborted by the caller";
    return out;
}

// WinINet takes these time-outs as a DWORD in milliseconds; the result of the set is not checked.
void SetTimeout(void* handle, DWORD option, uint32_t ms) {
    DWORD value = ms;
    InternetSetOptionA(handle, option, &value, sizeof value);
}

// The multipart body: fields in memory, a file part streamed from its file between its head and tail.
struct FormBody {
    std::string boundary;
    struct Piece {
        std::string bytes;
        platform::File* file = nullptr;
        int64_t size = 0;
    };
    // A file piece has empty bytes and a size; every other piece carries its bytes and size 0.
    std::vector<Piece> pieces;
    // The byte count of all pieces, announced as the body length before any byte is written.
    int64_t total = 0;

    void Add(std::string bytes) {
        total += static_cast<int64_t>(bytes.size());
        pieces.push_back({std::move(bytes), nullptr, 0});
    }
    // Each part becomes a head, its content and a CRLF, and a closing "--boundary--" line follows
    // the last part. For field "a" with data "x" this gives "--B\r\nContent-Disposition:
    // form-data; name=\"a\"\r\n\r\nx\r\n".
    explicit FormBody(const std::vector<HttpFormPart>& parts) {
        boundary = "----VandrelFormBoundary" + std::to_string(GetTickCount64());
        for (const HttpFormPart& p : parts) {
            std::string head =
                "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
            if (p.file != nullptr) {
                head += "; filename=\"" + p.fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
                Add(std::move(head));
                // A negative Size() counts as an empty file.
                const int64_t size = std::max<int64_t>(0, p.file->Size());
                pieces.push_back({{}, p.file, size});
                total += size;
                Add("\r\n");
            } else {
                Add(head + "\r\n\r\n" + p.data + "\r\n");
            }
        }
        Add("--" + boundary + "--\r\n");
    }
};

// Writes at most 64 KiB per call. A zero-byte write counts as failure, so the loop cannot spin. A
// false from onProgress sets ERROR_INTERNET_OPERATION_CANCELLED, which HttpPerform turns into
// Aborted rather than Failed.
bool WriteAll(void* request, const char* data, size_t size, int64_t& sent, int64_t total,
              const HttpRequest& r) {
    while (size > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, kReceiveBuffer)), written = 0;
        if (!InternetWriteFile(request, data, chunk, &written) || written == 0)
            return false;
        data += written;
        size -= written;
        sent += written;
        if (r.onProgress && !r.onProgress(0, total, sent)) {
            SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
            return false;
        }
    }
    return true;
}

// Announces form.total up front, then writes the pieces in order; any failed write or read ends
// the send with the last error set.
bool SendForm(void* request, const FormBody& form, const HttpRequest& r) {
    INTERNET_BUFFERSA buffers{};
    buffers.dwStructSize = sizeof buffers;
    buffers.dwBufferTotal = static_cast<DWORD>(form.total);
    if (!HttpSendRequestExA(request, &buffers, nullptr, 0, 0))
        return false;
    int64_t sent = 0;
    std::vector<char> chunk(kReceiveBuffer);
    for (const FormBody::Piece& piece : form.pieces) {
        if (piece.file == nullptr) {
            if (!WriteAll(request, piece.bytes.data(), piece.bytes.size(), sent, form.total, r))
                return false;
            continue;
        }
        if (!piece.file->Seek(0, 0))
            return false;
        // Reads stop at the size counted when the form was built; a read of 0 or less before then
        // fails the send.
        for (int64_t left = piece.size; left > 0;) {
            const int64_t got =
                piece.file->Read(chunk.data(), static_cast<size_t>(std::min<int64_t>(left, kReceiveBuffer)));
            if (got <= 0)
                return false;
            if (!WriteAll(request, chunk.data(), static_cast<size_t>(got), sent, form.total, r))
                return false;
            left -= got;
        }
    }
    // Ends the body and waits for the response headers.
    return HttpEndRequestA(request, nullptr, 0, 0) != FALSE;
}

// The first call only asks for the size. Any error other than ERROR_INSUFFICIENT_BUFFER, such as
// an absent header, returns false. On success the second call leaves size as the text length, so
// the resize drops the terminating NUL.
bool QueryText(void* request, DWORD what, std::string& out) {
    DWORD size = 0;
    HttpQueryInfoA(request, what, nullptr, &size, nullptr);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return false;
    out.assign(size, '\0');
    if (!HttpQueryInfoA(request, what, out.data(), &size, nullptr))
        return false;
    out.resize(size);
    return true;
}

} // namespace

HttpResponse HttpPerform(const HttpRequest& r) {
    HttpResponse out;
    UrlParts url;
    // A bad URL returns result Failed, the default of HttpResponse.
    if (!SplitUrl(r.url, url)) {
        out.message = "bad URL";
        return out;
    }
    std::string connectHost = url.host;
    INTERNET_PORT connectPort = url.port;
    // connectTo without a port keeps the URL's port, and the Host header added below keeps the
    // URL's name.
    if (!r.connectTo.empty() && !SplitHostPort(r.connectTo, connectHost, connectPort, url.port)) {
        out.message = "bad address " + r.connectTo;
        return out;
    }
    const auto start = std::chrono::steady_clock::now();
    // Checked only before each body read; connecting and sending are bounded only by the connect
    // and stall time-outs.
    auto pastTotal = [&] {
        return r.totalMs > 0 &&
               std::chrono::steady_clock::now() - start > std::chrono::milliseconds(r.totalMs);
    };

    const bool throughProxy = r.proxy.mode == HttpProxy::Mode::Explicit;
    DWORD access = throughProxy                              ? INTERNET_OPEN_TYPE_PROXY
                   : r.proxy.mode == HttpProxy::Mode::System ? INTERNET_OPEN_TYPE_PRECONFIG
                                                             : INTERNET_OPEN_TYPE_DIRECT;
    InternetPtr session(
        InternetOpenA(r.agent.c_str(), access, throughProxy ? r.proxy.address.c_str() : nullptr, nullptr, 0));
    if (!session)
        return Fail(out, GetLastError(), throughProxy);
    // Both the receive and the send time-out take stallMs, so either direction going quiet ends
    // the request.
    SetTimeout(session.get(), INTERNET_OPTION_CONNECT_TIMEOUT, r.connectMs);
    SetTimeout(session.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, r.stallMs);
    SetTimeout(session.get(), INTERNET_OPTION_SEND_TIMEOUT, r.stallMs);

    InternetPtr connection(InternetConnectA(session.get(), connectHost.c_str(), connectPort, nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection)
        return Fail(out, GetLastError(), throughProxy);

    // Bypasses the cache, keeps cookies out and suppresses any WinINet dialog.
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE |
                  INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;
    if (url.secure)
        flags |= INTERNET_FLAG_SECURE;
    if (url.secure && !r.connectTo.empty())
        flags |= INTERNET_FLAG_IGNORE_CERT_CN_INVALID; // the certificate names the host, not the address
    if (!r.followRedirects)
        flags |= INTERNET_FLAG_NO_AUTO_REDIRECT;
    const char* verb = r.head ? "HEAD" : r.form.empty() ? "GET" : "POST";
    const char* accept[] = {"*/*", nullptr};
    InternetPtr request(
        HttpOpenRequestA(connection.get(), verb, url.path.c_str(), "HTTP/1.1", nullptr, accept, flags, 0));
    if (!request)
        return Fail(out, GetLastError(), throughProxy);
    // The proxy credentials go on the request handle before it is sent.
    if (throughProxy) {
        InternetSetOptionA(request.get(), INTERNET_OPTION_PROXY_USERNAME,
                           const_cast<char*>(r.proxy.login.c_str()),
                           static_cast<DWORD>(r.proxy.login.size()));
        InternetSetOptionA(request.get(), INTERNET_OPTION_PROXY_PASSWORD,
                           const_cast<char*>(r.proxy.password.c_str()),
                           static_cast<DWORD>(r.proxy.password.size()));
    }

    // Each line ends in CRLF. All lines go in with one call, and ADD|REPLACE replaces a header of
    // the same name instead of adding a second.
    std::string headers;
    for (const std::string& line : r.extraHeaders)
        headers += line + "\r\n";
    if (!r.connectTo.empty())
        headers += "Host: " + url.hostHeader + "\r\n";
    // Open-ended range: rangeFrom 1000 gives "Range: bytes=1000-".
    if (r.rangeFrom > 0)
        headers += "Range: bytes=" + std::to_string(r.rangeFrom) + "-\r\n";
    std::unique_ptr<FormBody> form;
    if (!r.form.empty()) {
        form = std::make_unique<FormBody>(r.form);
        headers += "Content-Type: multipart/form-data; boundary=" + form->boundary + "\r\n";
    }
    if (!headers.empty() &&
        !HttpAddRequestHeadersA(request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE))
        return Fail(out, GetLastError(), throughProxy);

    const bool sent =
        form ? SendForm(request.get(), *form, r) : HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0);
    if (!sent) {
        const DWORD error = GetLastError();
        // A cancel raised by onProgress during the form upload ends as Aborted with the caller's
        // message.
        return error == ERROR_INTERNET_OPERATION_CANCELLED ? Aborted(out) : Fail(out, error, throughProxy);
    }

    // If the status cannot be read, status stays 0.
    DWORD status = 0, size = sizeof status;
    if (HttpQueryInfoA(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                       nullptr))
        out.status = static_cast<long>(status);
    std::string text;
    if (QueryText(request.get(), HTTP_QUERY_CONTENT_LENGTH, text)) {
        int64_t length = 0;
        // Only 1 to 18 digits count, and 18 nines still fit in int64_t. "1234" gives 1234, while
        // "12a" or an empty value leaves -1.
        bool digits = !text.empty() && text.size() <= 18;
        for (char c : text)
            digits = digits && c >= '0' && c <= '9';
        for (char c : text)
            length = digits ? length * 10 + (c - '0') : 0;
        if (digits)
            out.contentLength = length;
    }
    // The block is split at each CRLF, and every line is handed over with its CRLF; a trailing
    // blank line arrives as "\r\n".
    if (r.onHeader && QueryText(request.get(), HTTP_QUERY_RAW_HEADERS_CRLF, text)) {
        for (size_t pos = 0; pos < text.size();) {
            size_t end = text.find("\r\n", pos);
            end = end == std::string::npos ? text.size() : end + 2;
            r.onHeader(std::string_view(text).substr(pos, end - pos));
            pos = end;
        }
    }

    if (!r.head) {
        // The loop ends when a read returns 0 bytes.
        std::vector<char> buffer(r.receiveBuffer > 0 ? r.receiveBuffer : kReceiveBuffer);
        int64_t received = 0;
        bool started = false;
        for (;;) {
            if (pastTotal()) {
                out.result = HttpResult::TimedOut;
                out.message = "Timeout was reached";
                return out;
            }
            DWORD got = 0;
            if (!InternetReadFile(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got))
                return Fail(out, GetLastError(), throughProxy);
            if (got == 0)
                break;
            // onResponse runs just before the first body byte, so an empty body never calls it.
            if (!started) {
                started = true;
                if (r.onResponse && !r.onResponse(out.status, out.contentLength))
                    return Aborted(out);
            }
            received += got;
            if (r.onBody && !r.onBody(buffer.data(), got))
                return Aborted(out);
            // The send fields both carry the form total, because sending has finished by the time
            // the body is read.
            if (r.onProgress && !r.onProgress(received, form ? form->total : 0, form ? form->total : 0))
                return Aborted(out);
        }
        // Fewer bytes than announced means the connection broke; a 304 is exempt because it
        // carries no body.
        if (out.contentLength >= 0 && received < out.contentLength && out.status != 304) {
            out.result = HttpResult::ConnectionBroken;
            out.message = "Transferred a partial file";
            return out;
        }
    }
    out.result = HttpResult::Ok;
    out.message = "No error";
    return out;
}

} // namespace net
