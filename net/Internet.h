#pragma once
// Common.Internet: every HTTP exchange of the program with its servers goes through XInternet. One
// engine (net/HttpEngine.h: libcurl, WinINet on Windows) serves plain and secure requests alike (certificates
// are verified against the system store, or against the CA bundle of the "CaFile" server setting for a
// private server). When the host name of one of the program's servers cannot be resolved, the request goes to
// that server's fallback addresses (net/Servers.h) under the same name.
//
// Threads: download, update, upload and report threads call it at the same time. Each call has its own
// request state; the status of a request (LastHttpCode) belongs to the calling thread only. Each thread
// keeps its own connection cache, so requests of one thread to the same server reuse the connection.
// The few run-wide switches (explicit time-outs, the preconfigured proxy, the upload limit) move one way
// within a run and are atomics.
//
// Nothing here throws; failures are logged (contexts "XInternet.*") and reported by false or empty results.
// Paths handed in (SavePath, upload files) are Windows paths.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Progress of a transfer: bytes held so far (including bytes kept from an earlier interrupted transfer)
// and the expected size (0 when unknown). Returning false cancels the transfer. An empty function is never
// called.
using TDownloadStatusUpdater = std::function<bool(int64_t position, int64_t total)>;

// The proxy the transport uses (settings UseProxy, ProxyAddress, ProxyPort, ProxyLogin, ProxyPassword).
struct TProxySettings {
    bool UseProxy = false;
    std::string Address, Port, Login, Password;
};

// Limits on what a server may send: a larger body fails the request.
// Pages and answers (update information: one line; a driver answer: a few INI lines) stay far below this.
inline constexpr int64_t kMaxPageBytes = 1 << 20;
// Files: above every driver package and database archive the servers hold.
inline constexpr int64_t kMaxFileBytes = int64_t{4} << 30;
// A page or answer must be complete within this, however slowly its bytes trickle in.
inline constexpr uint32_t kPageDeadlineMs = 20000;
// A file's total limit besides its inactivity time-out: 3 hours carry 4 GiB at 400 KiB/s.
inline constexpr uint32_t kFileDeadlineMs = 3u * 3600 * 1000;

namespace net {
// "bytes 100-199/200" -> 100, 199, 200; "bytes */200" -> -1, -1, 200; total -1 for "/*". False (all -1)
// for anything else, or for a range that does not fit (first > last, last >= total).
bool ParseContentRange(std::string_view text, int64_t& first, int64_t& last, int64_t& total);
} // namespace net

inline constexpr std::string_view kAgentUpdater = "Tolvera (compatible; Indy Library)";
inline constexpr std::string_view kAgentPage = "Mozilla/5.0 (compatible; Indy Library)";
inline constexpr std::string_view kAgentUpload = "Mozilla/5.0 (Windows NT 10.0; WOW64; Indy Library)";

// Told the bytes of a file download in order; Restart when the file starts over from its first byte.
class TBodyObserver {
public:
    virtual ~TBodyObserver() = default;
    virtual void Restart() = 0;
    virtual void Update(const char* data, size_t size) = 0;
};

class XInternet {
public:
    // GET of host + path ("http(s)://" + host + path; host may carry ":port") into memory; on success Page
    // receives the body decoded as UTF-8, split into lines. True when Page has at least one line.
    // size: expected body size, 0 when unknown.
    static bool LoadInternetPage(std::string_view agent, std::string_view host, std::string_view path,
                                 std::vector<std::string>& page, bool secure,
                                 const TDownloadStatusUpdater& statusUpdater, uint32_t requestTimeOut,
                                 int64_t size = 0);
    // The same for a whole URL: secure for "https://", host up to the next "/", path at most 1000 chars.
    static bool LoadInternetPage(std::string_view url, std::vector<std::string>& page,
                                 const TDownloadStatusUpdater& statusUpdater, uint32_t requestTimeOut);

    // Downloads to savePath through the partial file savePath + ".downloading", resuming what an earlier
    // call left there (within 2 days). True only when the complete file stands at savePath.
    // size: expected size (0: unknown; a download URL then asks the server with HEAD).
    // body: sees every byte of the file as it is written (what a resumed partial file held first), so a
    // large file needs no second pass for its digest; with it the body always goes straight to the file.
    static bool LoadInternetFile(std::string_view agent, std::string_view host, std::string_view path,
                                 const std::string& savePath, bool secure,
                                 const TDownloadStatusUpdater& statusUpdater, uint32_t requestTimeOut,
                                 int64_t size, bool asMemoryStream, TBodyObserver* body = nullptr);

    // Multipart POST of the name=value lines of params (the fields "Description", "HIDs" and "CIDs" go as
    // "base64:" + Base64 without "="), and of the file as the field "File" when filePath is not empty.
    // serverResult: the trimmed response body. A failed first try is repeated once after 60 s (300 s after
    // HTTP 503), cut short when the program terminates. Callers pass secondTry = false.
    static bool UploadFile(const std::string& url, const std::vector<std::string>& params,
                           const std::string& filePath, std::string& serverResult, bool secondTry = false);

    // The replying address of a host in dotted decimal form, or empty.
    static std::string PingHost(const std::string& host);
    // Every address of the machine's interfaces (no duplicates); false when the table cannot be read.
    static bool GetIpAddresses(std::vector<std::string>& ipList);
    // Computed once per run: the addresses except 127.0.0.1, 0.0.0.0 and "192.*", each followed by a blank.
    static std::string GetIpAddresses();

    // The HTTP status of interest of the calling thread's last request: -1 at its start, then the error
    // status the server answered (404, 503, 407...).
    static int LastHttpCode();
    // Why the calling thread's last request failed, in words for the user ("name not resolved: host",
    // "connection refused", "HTTP 404", "answer larger than 1048576 bytes", "disk full"...); empty after a
    // success.
    static std::string LastError();

    // Proxy settings; LoadProxySettings reads them from the user's settings (the password unprotected).
    static void SetProxy(const TProxySettings& proxy);
    static TProxySettings GetProxy();
    static void LoadProxySettings();
    // PEM certificates trusted for secure requests in place of the system store; empty: the system store.
    static void SetCaBundle(std::string pem);
    // Reads the CA bundle from a Windows path; false (and the system store stays) when it cannot be read.
    static bool LoadCaFile(const std::string& path);

    // Set when the program terminates: waits of the transport (upload retry) end early.
    static void SetTerminating(bool terminating);
    static bool Terminating();

    // Helpers shared with the callers.
    // The lower-cased path contains ".zip", ".7z", ".exe" or ".msi", or begins with "/download".
    static bool IsDownloadUrl(std::string_view path);
    // Percent-encoding of a query value (everything except A-Z a-z 0-9 - . _ ~).
    static std::string EncodeQueryValue(std::string_view value);

    // The run-wide time-out switch: on after a net balance of three time-outs, never off again.
    static bool TimeoutsOn();
    static int TimeoutBalance();
    static bool UsePreconfig();
    // Upload throttling state (bytes per second); 0 while unset.
    static int64_t TopBandwidth();
    static int64_t UploadSpeedLimit();
    // Tests: back to the start of a run (switches, balance, upload limit, IP text, proxy, CA bundle), with
    // the time-out switch and balance given.
    static void ResetStateForTesting(bool timeoutsOn = false, int timeoutBalance = 0);
    // Tests: the upload throttling decision for a measured top bandwidth (CheckSpeedLimit's tiers).
    static int64_t SpeedLimitFor(int64_t topBandwidth);
};
