#pragma once
// Where the program's servers are. Every address is a setting: the built-in default, overridden by the
// value of the same name under HKLM, then HKCU, SOFTWARE\Vandrel\Servers; the environment variable
// VANDREL_SERVER (one base URL, e.g. "http://127.0.0.1:8080") overrides the four server roles at once,
// for tests and the demo.
//
//   value           role                          default
//   UpdateServer    database information/archive  http://update.vandrel.example
//   DownloadHost    package downloads             http://download.vandrel.example
//   StatisticsUrl   install ping base URL         http://stat.vandrel.example
//   LogUploadUrl    log-archive upload endpoint   http://update.vandrel.example/upload/logs
//   PingHost1/2, PingAddress1/2   hosts probed by ping and the addresses they must answer from
//   CaFile          PEM bundle (Windows path) trusted for https in place of the system store
//   FallbackAddress1, FallbackAddress1b   numeric addresses of the update server      192.0.2.10, .11
//   FallbackAddress2                      numeric address of the download server      192.0.2.20
//                   ("address" or "address:port"; without a port the request's own port is kept)
//
// Settings are read at each call (a registry read), so a changed value applies to the next request.

#include <string>
#include <string_view>
#include <vector>

namespace net {

enum class TServerRole { srUpdate, srDownload, srStatistics, srLogUpload };

// A base URL split the way the transport takes it: "http(s)://" + Host + BasePath + path.
struct TServerAddress {
    bool Secure = false;
    std::string Host;     // "name" or "name:port"
    std::string BasePath; // "" or "/prefix" (no trailing slash)
};

// The effective base URL of a role (log upload: the whole endpoint URL).
std::string ServerUrl(TServerRole role);
TServerAddress ServerAddress(TServerRole role);
// True when VANDREL_SERVER or a setting names the role's server, false when only the built-in default does.
bool ServerConfigured(TServerRole role);
// Splits "http(s)://host[:port][/path]"; a text without a scheme counts as a plain-HTTP host.
TServerAddress SplitServerUrl(const std::string& url);

// PingHost1 / PingHost2 and the addresses they must answer from (n = 1 or 2).
std::string PingHostSetting(int n);
std::string PingAddressSetting(int n);

// The name of a "host[:port]" text without its port (IPv6 brackets kept).
std::string HostName(std::string_view host);
// The addresses to try in turn when the name of host cannot be resolved: the update server's two, or the
// download server's one; empty for any other host. When both roles share a host, the update server's.
std::vector<std::string> FallbackAddresses(std::string_view host);

// The CaFile setting (empty when none).
std::string CaFileSetting();
// Hands the transport the proxy settings and the CA bundle of the settings; call once at start and after
// the settings change.
void ApplyTransportSettings();

} // namespace net
