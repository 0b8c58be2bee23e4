/*
 * Turns a result list into either JSON or a terminal table, walking the list from its last item to
 * its first in both forms. PrintList builds one object per package through PackageJson, or one row
 * of strings. In both forms ShownSize picks between the local file size and the server's size, and
 * StatusWord turns the device status into a word. WarnAboutFailedDriverQueries reads the net
 * layer's query counters and writes a warning to standard error. ShowMatchingProgress maps one
 * report of a matching callback onto a progress line; nothing is kept between calls.
 */
#include "cli/PackageList.h"

#include "cli/IsoDate.h"
#include "cliutil/Program.h"
#include "cliutil/Terminal.h"
#include "core/FileUtils.h"
#include "net/DriverQuery.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Each listed status maps to a fixed word; a value outside the switch falls through to the empty
// string, so the JSON "status" and the STATUS column are then blank.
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

// The size to show: the downloaded file's, else what the server announced.
int64_t ShownSize(matching::TDriverPackageEntry& p, bool serverSizes) {
    // With serverSizes the local size is forced to 0 so the server's value wins; otherwise only a
    // local size above 1 byte is used, and 0 or 1 falls back to ServerSize().
    const int64_t local = serverSizes ? 0 : p.FileSize();
    return local > 1 ? local : static_cast<int64_t>(p.ServerSize());
}

// Keys come out in insertion order because ordered_json keeps it; "devices" is always an array,
// empty when DeviceList() is empty.
nlohmann::ordered_json PackageJson(matching::TDriverPackageEntry& p, bool serverSizes) {
    nlohmann::ordered_json j;
    j["name"] = p.Caption();
    j["vendor"] = p.Vendor();
    j["version"] = p.VersionNew();
    j["date"] = IsoDate(p.DateNew());
    j["package"] = p.PackageName();
    j["md5"] = p.MD5();
    j["status"] = StatusWord(p.DeviceStatus());
    j["size"] = ShownSize(p, serverSizes);
    j["driverId"] = p.DriverID();
    j["connected"] = p.IsConnected();
    j["present"] = p.IsPresent();
    j["sortPriority"] = p.SortPriority();
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto& d : p.DeviceList()) {
        nlohmann::ordered_json dj;
        dj["name"] = d->Name();
        dj["className"] = d->DevClassRaw();
        dj["classDescription"] = d->DevClass();
        dj["installedVersion"] = d->VersionPrev();
        dj["installedDate"] = IsoDate(d->DatePrev());
        dj["connected"] = d->IsConnected();
        dj["instanceId"] = d->DeviceID();
        devices.push_back(dj);
    }
    j["devices"] = devices;
    return j;
}

} // namespace

// Shown as the driver pages show them: each package above those of higher sort priority, so video
// drivers stand on top and packages no longer present at the bottom.
void PrintList(matching::TDriversList& list, bool json, bool wide, nlohmann::ordered_json summary,
               bool serverSizes) {
    // summary is a by-value copy, so adding the count does not touch the caller's object; an empty
    // list still prints a summary with 0 and an empty "packages" array.
    if (json) {
        nlohmann::ordered_json out;
        summary["packages"] = list.Count();
        out["summary"] = summary;
        out["packages"] = nlohmann::ordered_json::array();
        // Counting down with i-- > 0 avoids unsigned wrap-around: Count() of 3 visits items 2, 1,
        // 0, the order the comment above PrintList describes.
        for (size_t i = list.Count(); i-- > 0;)
            out["packages"].push_back(PackageJson(list.Item(i), serverSizes));
        cliutil::PrintJson(out.dump(2));
        return;
    }
    if (list.Count() == 0) {
        std::printf("No driver packages to show.\n");
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (size_t i = list.Count(); i-- > 0;) {
        auto& p = list.Item(i);
        const auto& devices = p.DeviceList();
        // The first device names the row, with the others counted: three devices give "Name (+2)";
        // a package without devices shows its caption.
        std::string device = devices.empty() ? p.Caption() : devices.front()->Name();
        if (devices.size() > 1)
            device += " (+" + std::to_string(devices.size() - 1) + ")";
        std::string installed = devices.empty() ? "" : devices.front()->VersionPrev();
        // Only the first device's installed version is shown; an empty one reads "none", e.g.
        // "none → 5.1".
        std::string version = (installed.empty() ? "none" : installed) + " \u2192 " + p.VersionNew();
        std::vector<std::string> row{device, version, IsoDate(p.DateNew()),
                                     FormatSize(false, ShownSize(p, serverSizes)),
                                     StatusWord(p.DeviceStatus())};
        // The four extra cells must line up with the four headers appended below when wide is set.
        if (wide) {
            std::string all;
            for (const auto& d : devices)
                all += (all.empty() ? "" : "; ") + d->Name();
            row.insert(row.end(), {p.Caption(), p.Vendor(), p.PackageName(), all});
        }
        rows.push_back(std::move(row));
    }
    // Versions are what the table is for: they give way last.
    size_t versionWidth = 0;
    // Width is measured with DisplayWidth rather than size(), because the arrow is several bytes
    // in UTF-8.
    for (const auto& row : rows)
        versionWidth = std::max(versionWidth, cliutil::DisplayWidth(row[1]));
    // The version column asks for the widest version text, capped at 32: a widest text of 40
    // columns asks for 32.
    std::vector<cliutil::TableColumn> columns{
        {"DEVICE", 12},
        {"INSTALLED \u2192 AVAILABLE", std::min<size_t>(versionWidth, 32)},
        {"DATE", 10},
        {"SIZE", 7, true},
        {"STATUS", 7}};
    if (wide)
        columns.insert(columns.end(), {{"PACKAGE"}, {"VENDOR"}, {"FILE"}, {"DEVICES"}});
    // The table is fitted to the width of standard output; wide is passed on as well.
    for (const std::string& line : cliutil::RenderTable(
             columns, rows, static_cast<size_t>(cliutil::TerminalWidth(STDOUT_FILENO)), wide))
        std::printf("%s\n", line.c_str());
    std::printf("%zu package(s)\n", list.Count());
}

// Prints nothing and returns false when no query failed; the counters cover whatever ran since
// they were last reset (RunScan resets them just before matching).
bool WarnAboutFailedDriverQueries(const std::string& logPath) {
    const net::TDriverQueryStats queries = net::DriverQueryStats();
    if (queries.Failed <= 0)
        return false;
    std::fprintf(
        stderr,
        "vandrel-cli: warning: %d of %d driver queries to the server failed (last: %s); the result may "
        "miss drivers (log: %s)\n",
        queries.Failed, queries.Asked, queries.LastError.c_str(), logPath.c_str());
    return true;
}

void ShowMatchingProgress(cliutil::ProgressLine& progress, const char* phase, TDriverResultStatus status,
                          const std::string& deviceName, int32_t current, int32_t found, int32_t total) {
    // Only drScanning reports with a positive total draw; this also keeps the division away from
    // zero. The percentage is computed in 64 bits, e.g. current 37 of total 150 gives 3700 / 150 =
    // 24.
    if (status == TDriverResultStatus::drScanning && total > 0)
        progress.Update(phase, static_cast<int>(int64_t{current} * 100 / total),
                        std::to_string(current) + "/" + std::to_string(total),
                        std::to_string(found) + " outdated" + (deviceName.empty() ? "" : ", " + deviceName));
}
