#include "net/Statistics.h"

#include "base/Text.h"
#include "core/CoreInit.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "net/DriverQuery.h"
#include "net/HttpEngine.h"
#include "net/Internet.h"
#include "net/Servers.h"
#include "platform/Clock.h"
#include "platform/Files.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kPingConnectTimeoutMs = 10000;
constexpr uint32_t kPingTimeoutMs = 30000;
constexpr double kLogUploadDays = 30;

std::mutex g_probeMutex;
std::function<bool()> g_virtualMachineProbe;

std::mutex g_pingMutex;
std::condition_variable g_pingCv;
int g_pingsRunning = 0;

bool IsVirtualMachine() {
    {
        std::lock_guard<std::mutex> lock(g_probeMutex);
        if (g_virtualMachineProbe)
            return g_virtualMachineProbe();
    }
    return net::IsVirtualMachine();
}

bool IsLocalHost(const std::string& hostAndPort) {
    std::string host = hostAndPort.substr(0, hostAndPort.rfind(':'));
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
}

// The connected state: an interface besides loopback, or a server on this machine.
bool IsConnected(const std::string& serverHost) {
    if (IsLocalHost(serverHost))
        return true;
    std::vector<std::string> addresses;
    if (!XInternet::GetIpAddresses(addresses))
        return false;
    for (const std::string& a : addresses)
        if (a.rfind("127.", 0) != 0 && a != "0.0.0.0")
            return true;
    return false;
}

// A plain GET without the proxy settings; true when the server answered below 400.
bool PlainGet(const std::string& url) {
    net::HttpRequest request;
    request.url = url;
    request.agent = "Mozilla/3.0 (compatible; Indy Library)";
    request.proxy.mode = net::HttpProxy::Mode::Direct;
    request.followRedirects = false;
    request.connectMs = kPingConnectTimeoutMs;
    request.totalMs = kPingTimeoutMs;
    const net::HttpResponse r = net::HttpPerform(request);
    return r.result == net::HttpResult::Ok && r.status > 0 && r.status < 400;
}

std::string PingIdentifier() {
    for (std::string_view name : {std::string_view("AdsName"), kValueBuildID, kValueUpgradeID}) {
        std::string v = RegReadString(kSettingsRoot, kSettingsKey, name);
        if (!v.empty())
            return v;
    }
    return "Unknown";
}

} // namespace

std::string InstallPingUrl() {
    std::string base = net::ServerUrl(net::TServerRole::srStatistics);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const std::string buildDate = std::string(kBuildStamp.substr(0, 10));
    return base + "/si?p=" + XInternet::EncodeQueryValue(PingIdentifier()) +
           "&b=" + "&c=" + XInternet::EncodeQueryValue(buildDate);
}

bool SendInstallPing() {
    try {
        if (RegReadBool(kSettingsRoot, kSettingsKey, kValueInstallStat, false) || IsVirtualMachine())
            return false;
        if (!IsConnected(net::ServerAddress(net::TServerRole::srStatistics).Host))
            return false;
        const std::string url = InstallPingUrl();
        {
            std::lock_guard<std::mutex> lock(g_pingMutex);
            ++g_pingsRunning;
        }
        std::thread([url] {
            try {
                if (PlainGet(url))
                    RegWriteBool(kSettingsRoot, kSettingsKey, kValueInstallStat, true);
            } catch (...) {
                // tried again at the next start
            }
            std::lock_guard<std::mutex> lock(g_pingMutex);
            --g_pingsRunning;
            g_pingCv.notify_all();
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

bool WaitForInstallPing(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(g_pingMutex);
    return g_pingCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_pingsRunning == 0; });
}

bool TestServer(std::string& errorText) {
    errorText.clear();
    try {
        std::string base = net::ServerUrl(net::TServerRole::srUpdate);
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        std::vector<std::string> page;
        bool fetched = XInternet::LoadInternetPage(base + "/test/", page, {}, 5000);
        std::string text = base::Trim(base::Join(page, "\r\n"));
        if (fetched && text == "passed")
            return true;
        errorText = text;
        if (errorText.empty() && XInternet::LastHttpCode() == 503)
            errorText = "503";
        return false;
    } catch (...) {
        return false;
    }
}

void SendLogArchive(const std::string& archiveName, bool logsOnly) {
    try {
        // The age counts from when this build was made.
        if (std::floor(platform::NowUtc() - GetBuildTimeUtc()) >= kLogUploadDays)
            return;
        const std::string archive = CreateReportArchive(Folders().Work, archiveName, logsOnly);
        if (archive.empty() || !platform::FileExists(archive))
            return;
        if (!platform::FileExists(kDeveloperMarkerFile)) {
            std::string answer;
            XInternet::UploadFile(net::ServerUrl(net::TServerRole::srLogUpload), {"engine=11"}, archive,
                                  answer, false);
        }
        XFile::SafeDeleteFile(archive);
    } catch (...) {
        // nothing is reported; the upload is not repeated
    }
}

bool StatisticsFromVirtualMachine() {
    return IsVirtualMachine();
}

void SetVirtualMachineProbe(std::function<bool()> probe) {
    std::lock_guard<std::mutex> lock(g_probeMutex);
    g_virtualMachineProbe = std::move(probe);
}
