#pragma once
// The HTTP engine under XInternet and the statistics pings: one request, its bytes handed to callbacks.
// libcurl on Linux (HttpEngine.cpp), WinINet on Windows (HttpEngine_win32.cpp). Policy (retries, resume,
// limits, what an answer means) stays with the callers; the engine only says how a request ended.
// Each thread keeps its own connections between requests.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class File;
}

namespace net {

enum class HttpResult {
    Ok,
    TimedOut,         // connect time-out, or no byte for the stall time, or past the total time
    CannotConnect,    // refused or unreachable
    NameNotResolved,  // the host name
    ProxyNotResolved, // the proxy's name
    TooManyRedirects,
    ConnectionBroken, // the server closed or reset the connection before the answer was complete
    Aborted,          // a callback said stop
    Failed,           // anything else; HttpResponse::message says what
};

struct HttpProxy {
    enum class Mode { System, Direct, Explicit } mode = Mode::System;
    std::string address; // Explicit: "host:port"
    std::string login, password;
    std::string noProxy; // System: hosts that never go through the proxy, comma-separated
};

// A multipart form field: in-memory data, or the bytes of an open file sent as fileName.
struct HttpFormPart {
    std::string name;
    std::string data;
    std::string fileName;
    platform::File* file = nullptr;
};

struct HttpRequest {
    std::string url; // "http(s)://host[:port]/path"
    std::string agent;
    uint32_t connectMs = 60000;
    uint32_t stallMs = 60000; // no byte for this long ends the request (TimedOut)
    uint32_t totalMs = 0;     // 0: no limit on the whole request
    int64_t rangeFrom = 0;    // above 0: only the bytes from there on
    bool head = false;
    bool followRedirects = true;
    // Where the connection goes in place of the host's resolved address ("address" or "address:port", an
    // IPv6 address in brackets); the request keeps the host name. Empty: the name.
    std::string connectTo;
    HttpProxy proxy;
    std::string caBundle;                  // PEM certificates trusted in place of the system store
    std::vector<std::string> extraHeaders; // "Name: value"
    std::vector<HttpFormPart> form;        // not empty: a multipart POST
    size_t receiveBuffer = 0;              // 0: the engine's own

    // Each header line of each response (status lines included, redirects too).
    std::function<void(std::string_view line)> onHeader;
    // Before the first body byte of the final response: its status and announced length (-1: none).
    // False aborts the request.
    std::function<bool(long status, int64_t contentLength)> onResponse;
    std::function<bool(const char* data, size_t size)> onBody; // false aborts
    // Now and then while the request runs: bytes received, bytes to send and sent. False aborts.
    std::function<bool(int64_t received, int64_t sendTotal, int64_t sent)> onProgress;
};

struct HttpResponse {
    HttpResult result = HttpResult::Failed;
    long status = 0;            // of the final response; 0 when none came
    long connectStatus = 0;     // of a proxy's answer to CONNECT, 0 when none
    int64_t contentLength = -1; // announced by the final response
    std::string message;        // the engine's words for the result
};

HttpResponse HttpPerform(const HttpRequest& request);

} // namespace net
