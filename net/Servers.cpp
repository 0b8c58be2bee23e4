#include "net/Servers.h"

#include "base/Text.h"
#include "core/CoreInit.h"
#include "core/Registry.h"
#include "net/Internet.h"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace net {

namespace {

constexpr std::string_view kDefaultUpdate = "http://update.vandrel.example";
constexpr std::string_view kDefaultDownload = "http://download.vandrel.example";
constexpr std::string_view kDefaultStatistics = "http://stat.vandrel.example";
constexpr std::string_view kDefaultLogUpload = "http://update.vandrel.example/upload/logs";
constexpr std::string_view kLogUploadPath = "/upload/logs";
// Documentation addresses (RFC 5737): a real installation sets its own.
constexpr std::string_view kDefaultFallback1 = "192.0.2.10";
constexpr std::string_view kDefaultFallback1b = "192.0.2.11";
constexpr std::string_view kDefaultFallback2 = "192.0.2.20";

std::string Setting(std::string_view name, std::string_view def) {
    std::string value = RegReadString(platform::HKey::CurrentUser, kServersKey, name);
    if (value.empty())
        value = RegReadString(platform::HKey::LocalMachine, kServersKey, name);
    return value.empty() ? std::string(def) : value;
}

// The one base URL of the test or demo environment, without trailing slashes.
std::string EnvironmentBase() {
    const char* v = std::getenv("VANDREL_SERVER");
    std::string base = v != nullptr ? base::Trim(v) : std::string();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

} // namespace

std::string ServerUrl(TServerRole role) {
    std::string env = EnvironmentBase();
    switch (role) {
    case TServerRole::srUpdate:
        return env.empty() ? Setting("UpdateServer", kDefaultUpdate) : env;
    case TServerRole::srDownload:
        return env.empty() ? Setting("DownloadHost", kDefaultDownload) : env;
    case TServerRole::srStatistics:
        return env.empty() ? Setting("StatisticsUrl", kDefaultStatistics) : env;
    case TServerRole::srLogUpload:
        return env.empty() ? Setting("LogUploadUrl", kDefaultLogUpload) : env + std::string(kLogUploadPath);
    }
    return {};
}

bool ServerConfigured(TServerRole role) {
    if (!EnvironmentBase().empty())
        return true;
    const char* name = role == TServerRole::srUpdate       ? "UpdateServer"
                       : role == TServerRole::srDownload   ? "DownloadHost"
                       : role == TServerRole::srStatistics ? "StatisticsUrl"
                                                           : "LogUploadUrl";
    return !Setting(name, "").empty();
}

TServerAddress SplitServerUrl(const std::string& url) {
    TServerAddress a;
    std::string_view rest = url;
    size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
        a.Secure = base::EqualsNoCase(rest.substr(0, scheme), "https");
        rest.remove_prefix(scheme + 3);
    }
    size_t slash = rest.find('/');
    a.Host = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) {
        a.BasePath = std::string(rest.substr(slash));
        while (!a.BasePath.empty() && a.BasePath.back() == '/')
            a.BasePath.pop_back();
    }
    return a;
}

TServerAddress ServerAddress(TServerRole role) {
    return SplitServerUrl(ServerUrl(role));
}

std::string PingHostSetting(int n) {
    return Setting("PingHost" + std::to_string(n), kDefaultPingHost);
}

std::string PingAddressSetting(int n) {
    return Setting("PingAddress" + std::to_string(n), kDefaultPingAddress);
}

std::string HostName(std::string_view host) {
    std::string h = base::Trim(host);
    if (!h.empty() && h.front() == '[') {
        size_t close = h.find(']');
        return close == std::string::npos ? h : h.substr(0, close + 1);
    }
    return h.substr(0, h.find(':'));
}

std::vector<std::string> FallbackAddresses(std::string_view host) {
    const std::string name = HostName(host);
    if (name.empty())
        return {};
    std::vector<std::string> out;
    auto add = [&out](std::string_view valueName, std::string_view def) {
        std::string a = base::Trim(Setting(valueName, def));
        if (!a.empty())
            out.push_back(a);
    };
    if (base::EqualsNoCase(name, HostName(ServerAddress(TServerRole::srUpdate).Host))) {
        add("FallbackAddress1", kDefaultFallback1);
        add("FallbackAddress1b", kDefaultFallback1b);
    } else if (base::EqualsNoCase(name, HostName(ServerAddress(TServerRole::srDownload).Host))) {
        add("FallbackAddress2", kDefaultFallback2);
    }
    return out;
}

std::string CaFileSetting() {
    return Setting("CaFile", "");
}

void ApplyTransportSettings() {
    XInternet::LoadProxySettings();
    std::string ca = CaFileSetting();
    if (ca.empty() || !XInternet::LoadCaFile(ca))
        XInternet::SetCaBundle({});
}

} // namespace net
