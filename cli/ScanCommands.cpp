// vandrel-cli scan [--json] [--time-to-show S]: brings the driver database up to date when needed, scans
// the machine (inventory and matching) with a live progress line, and prints the packages to offer.
// vandrel-cli list [--history|--downloaded] [--json]: the same lists from the work folder's files,
// without scanning. Ctrl-C cancels a running scan through its callback; the files stay consistent.
#include "cli/Command.h"
#include "cli/DatabaseUpdate.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "net/DriverQuery.h"
#include "net/Servers.h"
#include "platform/Files.h"
#include "scan/Core.h"
#include "scan/CoreDriverList.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int) {
    g_interrupted.store(true);
}

// Ctrl-C asks for a cancel instead of killing the process, for as long as the object lives.
class InterruptGuard {
public:
    InterruptGuard() {
        struct sigaction sa {};
        sa.sa_handler = OnInterrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_);
    }
    ~InterruptGuard() { sigaction(SIGINT, &old_, nullptr); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction old_ {};
};

const char* StatusWord(matching::TDeviceStatus s) {
    switch (s) {
    case matching::TDeviceStatus::dsNew:
        return "new";
    case matching::TDeviceStatus::dsDownloaded:
        return "downloaded";
    case matching::TDeviceStatus::dsPending:
        return "pending";
    case matching::TDeviceStatus::dsInstalled:
        return "installed";
    case matching::TDeviceStatus::dsMissing:
        return "missing";
    case matching::TDeviceStatus::dsCheckAfterRestart:
        return "check after restart";
    }
    return "";
}

std::string Fit(const std::string& text, size_t width) {
    if (text.size() <= width)
        return text + std::string(width - text.size(), ' ');
    return text.substr(0, width - 1) + "~";
}

// The size to show: the downloaded file's, else what the server announced.
int64_t ShownSize(matching::TDriverPackageEntry& p) {
    const int64_t local = p.FileSize();
    return local > 1 ? local : static_cast<int64_t>(p.ServerSize());
}

nlohmann::json PackageJson(matching::TDriverPackageEntry& p) {
    nlohmann::json j;
    j["caption"] = p.Caption();
    j["vendor"] = p.Vendor();
    j["version"] = p.VersionNew();
    j["date"] = p.DateNew();
    j["package"] = p.PackageName();
    j["hash"] = p.MD5();
    j["status"] = StatusWord(p.DeviceStatus());
    j["size"] = ShownSize(p);
    j["driverId"] = p.DriverID();
    j["connected"] = p.IsConnected();
    j["present"] = p.IsPresent();
    j["sortPriority"] = p.SortPriority();
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& d : p.DeviceList()) {
        nlohmann::json dj;
        dj["name"] = d->Name();
        dj["class"] = d->DevClass();
        dj["installedVersion"] = d->VersionPrev();
        dj["installedDate"] = d->DatePrev();
        dj["connected"] = d->IsConnected();
        dj["deviceKey"] = d->DeviceID();
        devices.push_back(dj);
    }
    j["devices"] = devices;
    return j;
}

// Shown as the driver pages show them: each package above those of higher sort priority, so video
// drivers stand on top and packages no longer present at the bottom.
void PrintList(matching::TDriversList& list, bool json) {
    if (json) {
        nlohmann::json packages = nlohmann::json::array();
        for (size_t i = list.Count(); i-- > 0;)
            packages.push_back(PackageJson(list.Item(i)));
        std::cout << packages.dump(2) << "\n";
        return;
    }
    if (list.Count() == 0) {
        std::printf("No driver packages to show.\n");
        return;
    }
    std::printf("%-44s %-12s %-16s %-12s %-11s %-9s %s\n", "PACKAGE", "VENDOR", "VERSION", "DATE", "STATUS",
                "SIZE", "DEVICES");
    for (size_t i = list.Count(); i-- > 0;) {
        auto& p = list.Item(i);
        std::string devices;
        for (const auto& d : p.DeviceList())
            devices += (devices.empty() ? "" : "; ") + d->Name();
        std::printf("%s %s %s %s %s %s %s\n", Fit(p.Caption(), 44).c_str(), Fit(p.Vendor(), 12).c_str(),
                    Fit(p.VersionNew(), 16).c_str(), Fit(p.DateNew(), 12).c_str(),
                    Fit(StatusWord(p.DeviceStatus()), 11).c_str(), Fit(FormatSize(false, ShownSize(p)), 9).c_str(),
                    devices.c_str());
    }
    std::printf("%zu package(s)\n", list.Count());
}

void StartRun() {
    LoadParams();
    AssignFolders();
    StartLogger(Folders().Work);
    net::ApplyTransportSettings();
}

int RunScan(const std::vector<std::string>& raw) {
    CliArgs a = ParseCliArgs(raw, {"--time-to-show"});
    int timeToShow = 0;
    try {
        timeToShow = std::stoi(a.Get("--time-to-show", "0"));
    } catch (...) {
        timeToShow = -1;
    }
    if (!a.positional.empty() || timeToShow < 0) {
        std::fprintf(stderr, "usage: vandrel-cli scan [--json] [--time-to-show SECONDS]\n");
        return 2;
    }
    StartRun();
    const bool live = !a.json() && ::isatty(STDERR_FILENO) != 0;
    InterruptGuard guard;

    TDatabaseUpdateRun update = RunDatabaseUpdate(live, &g_interrupted);
    if (g_interrupted.load()) {
        std::fprintf(stderr, "vandrel-cli: cancelled\n");
        XLog::SaveAllLogs(true);
        return 130;
    }
    const bool updateFailed =
        !update.problem.empty() ||
        (update.started && (update.finals.empty() || update.finals.back() != "finished"));
    if (updateFailed)
        std::fprintf(stderr,
                     "vandrel-cli: warning: the driver database could not be updated from %s: %s; scanning "
                     "with what is there\n",
                     net::ServerUrl(net::TServerRole::srUpdate).c_str(),
                     update.problem.empty() ? "see the log" : update.problem.c_str());
    net::ResetDriverQueryStats();

    TEventLoop loop;
    TDriverResultStatus final = TDriverResultStatus::drStarted;
    int32_t found = 0, total = 0;
    size_t lastWidth = 0;
    matching::GetDriverResult(timeToShow, [&](TDriverResultStatus status, const std::string& name, int32_t current,
                                              int32_t foundDevices, int32_t totalDevices, bool& cancel) {
        if (g_interrupted.load())
            cancel = true;
        found = foundDevices;
        total = totalDevices;
        if (status == TDriverResultStatus::drScanning && live) {
            char counts[96];
            std::snprintf(counts, sizeof counts, "Found %d outdated drivers out of %d devices", foundDevices,
                          totalDevices);
            std::string line = std::string(counts) + (name.empty() ? "" : "  " + name);
            if (line.size() > 110)
                line = line.substr(0, 110);
            std::fprintf(stderr, "\r%s%s", line.c_str(),
                         std::string(lastWidth > line.size() ? lastWidth - line.size() : 0, ' ').c_str());
            std::fflush(stderr);
            lastWidth = line.size();
            (void)current;
        }
        if (status == TDriverResultStatus::drFinished || status == TDriverResultStatus::drCancelled ||
            status == TDriverResultStatus::drFailed) {
            final = status;
            loop.Quit();
        }
    });
    if (final == TDriverResultStatus::drStarted)
        loop.Run();
    matching::WaitForScanThreads(60000);
    if (live)
        std::fprintf(stderr, "\r%s\r", std::string(lastWidth, ' ').c_str());

    int code = 0;
    const std::string logPath = platform::PathForUser(XLog::GetLogName());
    if (final == TDriverResultStatus::drFinished) {
        if (!a.json())
            std::printf("Scan finished: %d outdated driver(s) found among %d devices.\n", found, total);
        PrintList(matching::GetDriverResultList(true, Folders().Work), a.json());
        // Done, but not to be taken for "nothing to update" when answers were missing.
        const net::TDriverQueryStats queries = net::DriverQueryStats();
        if (queries.Failed > 0) {
            std::fprintf(stderr,
                         "vandrel-cli: warning: %d of %d driver queries to the server failed (last: %s); the "
                         "result may miss drivers (log: %s)\n",
                         queries.Failed, queries.Asked, queries.LastError.c_str(), logPath.c_str());
            code = 3;
        }
        if (updateFailed)
            code = 3;
    } else if (final == TDriverResultStatus::drCancelled) {
        std::fprintf(stderr, "vandrel-cli: scan cancelled\n");
        code = 130;
    } else {
        const std::string message = "the scan failed (log: " + logPath + ")";
        if (a.json())
            std::cout << nlohmann::json{{"error", {{"code", 1}, {"message", message}}}}.dump(2) << "\n";
        std::fprintf(stderr, "vandrel-cli: %s\n", message.c_str());
        code = 1;
    }
    XLog::SaveAllLogs(true);
    return code;
}

int RunList(const std::vector<std::string>& raw) {
    CliArgs a = ParseCliArgs(raw, {});
    const bool history = a.Has("--history"), downloaded = a.Has("--downloaded");
    if (!a.positional.empty() || (history && downloaded)) {
        std::fprintf(stderr, "usage: vandrel-cli list [--history|--downloaded] [--json]\n");
        return 2;
    }
    StartRun();
    if (history) {
        PrintList(matching::GetDriverHistoryList(true, Folders().Work), a.json());
    } else if (downloaded) {
        matching::TDriversList list;
        list.ScanPreFiles(Folders().Work, matching::TDriverListType::ltDownload);
        list.Sort();
        PrintList(list, a.json());
    } else {
        PrintList(matching::GetDriverResultList(true, Folders().Work), a.json());
    }
    XLog::SaveAllLogs(true);
    return 0;
}

CliCommand scanReg({"scan"}, "[--json] [--time-to-show SECONDS]",
                   "update the driver database when due, scan the machine and print the packages to offer", RunScan);
CliCommand listReg({"list"}, "[--history|--downloaded] [--json]",
                   "print the last scan result, the download history or the downloaded packages", RunList);

} // namespace
