/*
 * Answers the server's driver query for one device key. AskServerAboutDriver checks the key, tries
 * the per-device cache file through ReadCachedAnswer, and otherwise loads the update server's
 * reply. ParseDriverAnswer turns that reply into an ini object, and the same lines are saved back
 * to the cache behind a Fetched line. Requests that reach the server path are counted in a
 * statistics record under a mutex; cache hits are not counted. IsSupportedOS reads the Windows
 * version, and IsVirtualMachine reads the BIOS registry values once per process and keeps the
 * answer in an atomic.
 */
#include "net/DriverQuery.h"

#include "base/DateTime.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "net/Internet.h"
#include "net/Servers.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/System.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

namespace net {

namespace {

constexpr std::string_view kCtxAsk = "AskServerAboutDriver";
// Passed to LoadInternetPage as the time-out of the whole query.
constexpr uint32_t kQueryTimeOutMs = 15000;
// An answer is fresh while fewer than 13 whole hours have passed since it was fetched (see
// IsFresh).
constexpr int64_t kCacheHours = 13;
// A misbehaving server must not flood the log with its whole body.
constexpr size_t kMaxLoggedReply = 4096;
// Must yield the 19-character layout that ParseFetched reads back; otherwise every cached answer
// would count as stale.
constexpr const char* kFetchedFormat = "yyyy-mm-ddThh:nn:ss";
// An answer is a handful of "key=value" lines; more is not an answer (and would fill "Cache\").
constexpr size_t kMaxAnswerLines = 64;
// Counted as each line plus 2 bytes for the CRLF that ParseDriverAnswer adds.
constexpr size_t kMaxAnswerBytes = 16384;

// Written by CountQuery and read by DriverQueryStats, both under this mutex.
std::mutex g_statsMutex;
TDriverQueryStats g_stats;

// Every call raises Asked. Only a failure raises Failed and replaces LastError, so a later success
// keeps the previous error text.
void CountQuery(bool failed, const std::string& why) {
    std::lock_guard<std::mutex> lock(g_statsMutex);
    ++g_stats.Asked;
    if (failed) {
        ++g_stats.Failed;
        g_stats.LastError = why;
    }
}

// The key names a cache file and a URL path segment: "0" or "1" and a SHA-1 in hex, nothing else.
bool IsValidDeviceKey(std::string_view key) {
    // Example: "1" followed by 40 hex digits is 41 characters and passes. isxdigit accepts both
    // letter cases. Separators and dots are rejected, so the key cannot leave the cache folder or
    // split the URL path.
    if (key.size() != 41 || (key[0] != '0' && key[0] != '1'))
        return false;
    for (char c : key.substr(1))
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Only the three known result words pass. A rejected value is logged cut to 100 characters.
bool IsValidReply(const base::IniFile& ini) {
    std::string result = ini.ReadString("Driver", "result", "");
    if (result == "success" || result == "nothing" || result == "notfound")
        return true;
    XLog::Error("AskServerAboutDriver.IsValid", "Wrong result: " + result.substr(0, 100));
    return false;
}

// Strict "yyyy-mm-ddThh:nn:ss"; anything else is unreadable.
bool ParseFetched(std::string_view text, base::TDateTime& out) {
    // The separators are checked at fixed positions first. Then each field is read digit by digit,
    // so a sign, a space or a short field fails. A value that TryEncodeDateTime cannot encode also
    // counts as unreadable.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':')
        return false;
    auto number = [&](size_t pos, size_t len, int& value) {
        value = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    base::CivilTime c;
    if (!number(0, 4, c.year) || !number(5, 2, c.month) || !number(8, 2, c.day) || !number(11, 2, c.hour) ||
        !number(14, 2, c.minute) || !number(17, 2, c.second))
        return false;
    auto dt = base::TryEncodeDateTime(c);
    if (!dt)
        return false;
    out = *dt;
    return true;
}

// Whole hours between two date-times, as HoursBetween counts them (order does not matter).
int64_t WholeHoursBetween(base::TDateTime a, base::TDateTime b) {
    // TDateTime differences are in days, so multiplying by 86,400,000 gives milliseconds. These
    // are rounded, then integer-divided by 3,600,000, which truncates: 12 h 59 min gives 12
    // (fresh) and 13 h 0 min gives 13 (stale). A Fetched time in the future counts by its distance
    // from now.
    const double ms = std::fabs(a - b) * 86400000.0;
    return static_cast<int64_t>(std::llround(ms)) / 3600000;
}

bool IsFresh(const base::IniFile& ini, base::TDateTime now) {
    base::TDateTime fetched = 0;
    // A missing or malformed Fetched value makes the answer stale, so it is fetched again.
    if (!ParseFetched(ini.ReadString("Driver", "Fetched", ""), fetched))
        return false;
    return WholeHoursBetween(now, fetched) < kCacheHours;
}

std::string LogExcerpt(std::string_view text) {
    return std::string(text.substr(0, kMaxLoggedReply));
}

// Lowercases the text, turns every non-alphanumeric character into a space and pads both ends.
// Example: "VMware, Inc." becomes " vmware  inc  ", where " vmware " matches as a whole word but
// "vm" would not.
std::string LowerWords(std::string_view s) {
    std::string out = " ";
    for (char c : base::AsciiLower(s))
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : ' ';
    return out + " ";
}

// A two-word name such as "virtual platform" matches only when exactly one separator stood between
// the words.
bool ContainsWord(const std::string& words, std::string_view word) {
    return words.find(" " + std::string(word) + " ") != std::string::npos;
}

bool DetectVirtualMachine() {
    constexpr std::string_view kBios = "HARDWARE\\DESCRIPTION\\System\\BIOS";
    const std::string manufacturer =
        LowerWords(RegReadString(platform::HKey::LocalMachine, kBios, "SystemManufacturer"));
    const std::string product =
        LowerWords(RegReadString(platform::HKey::LocalMachine, kBios, "SystemProductName"));
    const std::string vendor = LowerWords(RegReadString(platform::HKey::LocalMachine, kBios, "BIOSVendor"));
    // Names the common hypervisors put into the firmware tables of their guests.
    static constexpr std::string_view kNames[] = {
        "vmware",           "virtualbox", "innotek",   "qemu",  "kvm",  "bochs",
        "seabios",          "xen",        "parallels", "bhyve", "domu", "openstack",
        "virtual platform",
    };
    // All three BIOS values are tested against every name; the first hit decides.
    for (const std::string* value : {&manufacturer, &product, &vendor})
        for (std::string_view name : kNames)
            if (ContainsWord(*value, name))
                return true;
    // Hyper-V: the maker is Microsoft and the product says so.
    return ContainsWord(manufacturer, "microsoft corporation") && ContainsWord(product, "virtual machine");
}

// -1 unknown, else 0/1. Two threads computing it at once reach the same answer.
std::atomic<int> g_virtualMachine{-1};

} // namespace

std::unique_ptr<base::IniFile> AskServerAboutDriver(const std::string& deviceKey) {
    // Uses the current OS key and the work folder's "Cache\" subfolder.
    return AskServerAboutDriver(deviceKey, GetOSKey(false), Folders().Work + "Cache\\");
}

std::unique_ptr<base::IniFile> AskServerAboutDriver(const std::string& deviceKey, const std::string& osKey,
                                                    const std::string& cacheFolder) {
    try {
        if (!IsValidDeviceKey(deviceKey)) {
            XLog::Error(kCtxAsk, "Wrong device key", deviceKey.substr(0, 100));
            return nullptr;
        }
        // A folder that cannot be created is only logged. The cache read then misses and the later
        // save just logs its failure, so the query still runs.
        if (!platform::DirectoryExists(cacheFolder) && !platform::ForceDirectories(cacheFolder))
            XLog::Error(kCtxAsk, "ForceDirectories failed", cacheFolder, platform::GetLastError());
        const std::string cacheFile = cacheFolder + deviceKey + "_" + osKey + ".ini";

        // A cache hit returns before any request and is not counted.
        if (auto cached = ReadCachedAnswer(cacheFile, platform::Now()))
            return cached;

        const TServerAddress server = ServerAddress(TServerRole::srUpdate);
        const std::string url = std::string(server.Secure ? "https://" : "http://") + server.Host +
                                server.BasePath + "/check-current/" + deviceKey + "/" + osKey;
        std::vector<std::string> reply;
        if (!XInternet::LoadInternetPage(url, reply, {}, kQueryTimeOutMs)) {
            XLog::Error(kCtxAsk, "LoadInternetPage failed", url);
            // The failure reason is the internet layer's last error, or "empty answer" when it has
            // none.
            CountQuery(true, XInternet::LastError().empty() ? "empty answer" : XInternet::LastError());
            return nullptr;
        }
        auto ini = ParseDriverAnswer(reply, base::FormatDateTime(kFetchedFormat, platform::Now()), cacheFile);
        if (!ini) {
            CountQuery(true, "invalid answer");
            return nullptr;
        }
        CountQuery(false, {});
        // The cache file gets the same [Driver] header and Fetched line as the parsed text, so
        // ReadCachedAnswer can judge its age. A failed save is logged, and the answer is still
        // returned.
        std::vector<std::string> lines;
        lines.reserve(reply.size() + 2);
        lines.push_back("[Driver]");
        lines.push_back("Fetched=" + ini->ReadString("Driver", "Fetched", ""));
        lines.insert(lines.end(), reply.begin(), reply.end());
        if (!TrySaveStringList(lines, cacheFile, base::TextEncoding::Utf8))
            XLog::Error(kCtxAsk, "TrySaveStringList failed", cacheFile, platform::GetLastError());
        return ini;
    } catch (const std::exception& e) {
        // The logged key is cut to 100 characters, as on the invalid-key path.
        XLog::Error(kCtxAsk, std::string("Common error: ") + e.what(), deviceKey.substr(0, 100));
        return nullptr;
    }
}

std::unique_ptr<base::IniFile> ParseDriverAnswer(const std::vector<std::string>& reply,
                                                 const std::string& fetched, const std::string& cacheFile) {
    // Example: 65 short lines are refused by the line limit even though they are far below 16384
    // bytes.
    size_t bytes = 0;
    for (const std::string& line : reply)
        bytes += line.size() + 2;
    if (reply.size() > kMaxAnswerLines || bytes > kMaxAnswerBytes) {
        XLog::Error(kCtxAsk, "Answer too large",
                    std::to_string(reply.size()) + " lines, " + std::to_string(bytes) + " bytes");
        return nullptr;
    }
    std::string text = "[Driver]\r\nFetched=" + fetched + "\r\n";
    for (const std::string& line : reply)
        text += line + "\r\n";
    auto ini = std::make_unique<base::IniFile>(cacheFile);
    ini->SetText(text);
    if (!IsValidReply(*ini)) {
        XLog::Error(kCtxAsk, "Wrong result", LogExcerpt(text));
        return nullptr;
    }
    return ini;
}

std::unique_ptr<base::IniFile> ReadCachedAnswer(const std::string& cacheFile, base::TDateTime now) {
    // A cache file larger than any answer was not written by us: fetched again, then overwritten.
    if (!platform::FileExists(cacheFile) ||
        platform::GetFileSize(cacheFile) > static_cast<int64_t>(kMaxAnswerBytes) + 64)
        return nullptr;
    std::unique_ptr<base::IniFile> cached;
    // The null check on cached is kept even though TryOpenIniFile reported success.
    if (TryOpenIniFile(cached, cacheFile, base::TextEncoding::Utf8) && cached && IsValidReply(*cached) &&
        IsFresh(*cached, now))
        return cached;
    return nullptr;
}

TDriverQueryStats DriverQueryStats() {
    // Returns a copy, so the caller reads it without holding the lock.
    std::lock_guard<std::mutex> lock(g_statsMutex);
    return g_stats;
}

void ResetDriverQueryStats() {
    std::lock_guard<std::mutex> lock(g_statsMutex);
    g_stats = {};
}

bool IsSupportedOS() {
    constexpr std::string_view kCtx = "IsSupportedOS";
    platform::OsVersion version;
    uint8_t productType = 0;
    // When the version call fails, the values from OsMajor, OsMinor and OsBuild are used and the
    // product-type test is skipped, so a server edition is refused only when the call succeeds.
    if (!platform::GetVersionExInfo(version, productType)) {
        XLog::Error(kCtx, "GetVersionEx fail", "", platform::GetLastError());
        version = {OsMajor(), OsMinor(), OsBuild()};
    } else if (productType != platform::kVerNtWorkstation) {
        XLog::Info("wProductType=" + std::to_string(productType));
        return false;
    }
    // Refuses only 64-bit systems: 5.x and 6.0 fail, and 6.1 or later passes. 32-bit systems pass
    // at any version.
    if (platform::IsOs64Bit() && (version.major < 6 || (version.major == 6 && version.minor < 1))) {
        XLog::Info("XP or Vista 64 bit");
        return false;
    }
    return true;
}

bool IsVirtualMachine() {
    // Two threads may both detect at the same time; they store the same value. An exception counts
    // as "not a virtual machine", and that answer is kept for the process.
    int known = g_virtualMachine.load();
    if (known < 0) {
        bool detected = false;
        try {
            detected = DetectVirtualMachine();
        } catch (const std::exception& e) {
            XLog::Error("IsVirtualMachine", std::string("Common error: ") + e.what());
        }
        known = detected ? 1 : 0;
        g_virtualMachine.store(known);
    }
    return known == 1;
}

void ResetVirtualMachineForTesting() {
    g_virtualMachine.store(-1);
}

} // namespace net
