// What the monitors make of a change: list differences, exclusions, update and housekeeping filters,
// the names of removed programs and browser extensions, and "Monitor.log".

#include "core/Registry.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "scheduler/monitors/ExtensionNames.h"
#include "scheduler/monitors/MonitorLog.h"
#include "scheduler/monitors/MonitorRules.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::HKey;

void Write(const std::string& path, const std::string& text) {
    // Parent folders are made first. Inside a void helper an ASSERT returns only from the helper,
    // not from the calling test.
    ASSERT_TRUE(platform::ForceDirectories(platform::ExtractFilePath(path))) << path;
    ASSERT_TRUE(platform::WriteFileBytes(path, text)) << path;
}

std::vector<std::string> Lines(const std::string& path) {
    std::string text;
    EXPECT_TRUE(platform::ReadFileBytes(path, text)) << path;
    // Lines splits on CRLF. A final CRLF adds no empty line, because the loop stops once start
    // reaches the end, and a lone LF stays inside its line.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

TEST(ListChange, LastNewAndLastMissingNameWithoutRegardToCase) {
    struct Case {
        std::vector<std::string> known, now;
        std::string added, removed;
    } cases[] = {
        {{"A", "B"}, {"A", "B"}, "", ""},  {{"A"}, {"A", "B", "C"}, "C", ""},
        {{"A", "B", "C"}, {"B"}, "", "C"}, {{"App"}, {"APP"}, "", ""},
        {{"Old"}, {"New"}, "New", "Old"},  {{}, {}, "", ""},
    };
    for (const Case& c : cases) {
        TListChange change = CompareLists(c.known, c.now);
        EXPECT_EQ(change.added, c.added);
        EXPECT_EQ(change.removed, c.removed);
    }
}

TEST(Filters, UpdatesHousekeepingAndUninstallNames) {
    struct Update {
        const char *type, *name;
        bool update;
    } updates[] = {
        {"", "Paint Studio", false},           {"Hotfix", "Paint Studio", true},
        {"Security Update", "X", true},        {"", "Security Update for Windows (KB4012212)", true},
        {"", "Update for Office", true},       {"", "Updater Pro", false},
        {"", "Backup (Kbytes edition)", true},
    };
    for (const Update& u : updates)
        EXPECT_EQ(IsUpdateEntry(u.type, u.name), u.update) << u.type << " / " << u.name;

    // These names match whole and without case, so "STAGED" and "trash" are housekeeping.
    // "TempHelper" is not, which shows the match is not a prefix match.
    for (const char* skip : {"Temp", "STAGED", "Default", "trash", "safe-passwords"})
        EXPECT_TRUE(IsExtensionHousekeeping(skip)) << skip;
    for (const char* keep : {"TempHelper", "aapocclcgogkmnckokdopfmhonfmgoek", "ublock@example.org.xpi"})
        EXPECT_FALSE(IsExtensionHousekeeping(keep)) << keep;
    EXPECT_TRUE(IsIgnoredIeExtension("My Safe-Passwords Toolbar"));

    struct Shown {
        const char *name, *shown;
    } shown[] = {
        {"Paint Studio_is1", "Paint Studio"},
        {"Paint Studio 2.1, Acme Corp", "Paint Studio 2.1"},
        {" {90150000-0011-0000-0000-0000000FF1CE} ", "{90150000-0011-0000-0000-0000000FF1CE}"},
        {"a,b,c_is1", "a,b"},
    };
    for (const Shown& s : shown)
        EXPECT_EQ(UninstallDisplayName(s.name), s.shown) << s.name;
}

TEST(Exclusions, KeysOfOptFrMatchAnywhereButEmptyKeysNever) {
    testsupport::TempMachine machine("minimal");
    const std::string folder = "C:\\Prog\\";
    EXPECT_FALSE(TExclusionList::Load(folder).Excludes("anything")) << "no SList.txt";
    // In [OptFr], "steam" and the key of "OneDrive=" are exclusion keys. The "=" line and the
    // blank line give empty keys, and Excludes("") must stay false.
    Write(folder + "SList.txt", "[Other]\r\nPaint=1\r\n[OptFr]\r\nsteam\r\n=\r\n  \r\nOneDrive=\r\n");
    const TExclusionList list = TExclusionList::Load(folder);
    // Keys match anywhere in a name and ignore case: "steam" matches "Steam Client" and "OneDrive"
    // matches "ONEDRIVE".
    EXPECT_TRUE(list.Excludes("Steam Client Bootstrapper"));
    EXPECT_TRUE(list.Excludes("Microsoft ONEDRIVE setup"));
    EXPECT_FALSE(list.Excludes("Paint Studio")) << "only section OptFr counts";
    EXPECT_FALSE(list.Excludes("")) << "an empty key must not exclude everything";
}

TEST(RemovedProgramName, FirstSectionWhoseRegKeyContainsTheSubKey) {
    testsupport::TempMachine machine("minimal");
    const std::string backup = "C:\\Backup\\";
    // With no Programs.ini the subkey itself is the name.
    EXPECT_EQ(RemovedProgramName(backup, "PaintStudio_is1"), "PaintStudio_is1") << "no Programs.ini";
    Write(backup + "Programs.ini", "[Photo Viewer]\r\nRegKey=HKLM\\...\\Uninstall\\Viewer\r\n"
                                   "[Paint Studio 2]\r\nRegKey=HKLM\\...\\Uninstall\\paintstudio_IS1\r\n"
                                   "[Paint Studio 3]\r\nRegKey=HKLM\\...\\Uninstall\\PaintStudio_is1\r\n");
    // The match ignores case, so the earlier section "Paint Studio 2", with "paintstudio_IS1",
    // wins over the exact-case "Paint Studio 3".
    EXPECT_EQ(RemovedProgramName(backup, "PaintStudio_is1"), "Paint Studio 2");
    EXPECT_EQ(RemovedProgramName(backup, "{GUID-1}"), "{GUID-1}");
}

TEST(MonitorLog, NewestFirstAndOnlyTheNewest500) {
    testsupport::TempMachine machine("minimal");
    const std::string folder = "C:\\Log\\";
    ASSERT_TRUE(platform::ForceDirectories(folder));
    std::string old;
    // The log already holds 500 lines, so adding one must drop one.
    for (int i = 0; i < 500; ++i)
        old += "1/1/2026#1:00:00 AM#1#old" + std::to_string(i) + "\r\n";
    Write(folder + "Monitor.log", old);

    ASSERT_TRUE(AddMonitorLogLine(folder, TFindingKind::fkNewProgram, "Paint\r\nStudio"));
    std::vector<std::string> lines = Lines(folder + "Monitor.log");
    ASSERT_EQ(lines.size(), 500u);
    // The new line goes first, "old0" moves to index 1, and "old499", the last line, is dropped.
    EXPECT_EQ(lines[1], "1/1/2026#1:00:00 AM#1#old0");
    EXPECT_EQ(lines[499], "1/1/2026#1:00:00 AM#1#old498") << "the oldest line went";
    // date#time#kind#name, one line even for a name with line breaks.
    std::vector<std::string> parts;
    size_t start = 0, hash;
    while ((hash = lines[0].find('#', start)) != std::string::npos) {
        parts.push_back(lines[0].substr(start, hash - start));
        start = hash + 1;
    }
    parts.push_back(lines[0].substr(start));
    ASSERT_EQ(parts.size(), 4u) << lines[0];
    EXPECT_EQ(parts[2], "3");
    // The CR and LF inside the name each become a space, so the name stays on one line as "Paint
    // Studio".
    EXPECT_EQ(parts[3], "Paint  Studio");
    EXPECT_NE(parts[1].find(':'), std::string::npos) << parts[1];

    // The time is a day number whose fraction gives the time of day: 0.25 of a day is 6:00:00 AM.
    // Kind 8 stands for a removed program, as 3 stands for a new one above.
    EXPECT_EQ(MonitorLogLine(46000.25, TFindingKind::fkRemovedProgram, "X"), "12/9/2025#6:00:00 AM#8#X");
}

TEST(ExtensionNames, InternetExplorerLookupOrder) {
    testsupport::TempMachine machine("minimal");
    const std::string ext = "SOFTWARE\\Microsoft\\Internet Explorer\\Extensions\\";
    const HKey lm = HKey::LocalMachine;
    // With nothing known, the trimmed id itself is the name.
    EXPECT_EQ(IeExtensionName(" {AAA} ", 0), "{AAA}") << "nothing known: the id itself";

    // Each later write adds a source that wins over all earlier ones. The order is the Approved
    // shell extension name, then the class under HKCR, then the class named by the extension's
    // CLSID value, and last ButtonText.
    RegWriteString(lm, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved", "{AAA}",
                   "Approved Name");
    EXPECT_EQ(IeExtensionName("{AAA}", 0), "Approved Name");
    RegWriteString(HKey::ClassesRoot, "CLSID\\{AAA}", "", "Root Class");
    EXPECT_EQ(IeExtensionName("{AAA}", 0), "Root Class");
    RegWriteString(lm, ext + "{AAA}", "CLSID", "{CCC}");
    RegWriteString(lm, "SOFTWARE\\Classes\\CLSID\\{CCC}", "", "Class Of CLSID");
    EXPECT_EQ(IeExtensionName("{AAA}", 0), "Class Of CLSID");
    RegWriteString(lm, ext + "{AAA}", "ButtonText", "Shopping Helper");
    EXPECT_EQ(IeExtensionName("{AAA}", 0), "Shopping Helper");
}

TEST(ExtensionNames, ChromeManifestWithLocalisedName) {
    testsupport::TempMachine machine("minimal");
    const std::string exts = "C:\\Chrome\\Extensions\\";
    // The manifest sits in a version folder under the id folder, and the name is read from it.
    Write(exts + "plain\\1.0_0\\manifest.json", R"({"name": "Page Translator", "version": "1.0"})");
    EXPECT_EQ(ChromeExtensionName(exts, "plain"), "Page Translator") << "found in the version folder";

    Write(exts + "loc\\2.1_0\\manifest.json", R"({"name": "__MSG_appName__", "default_locale": "en"})");
    // "__MSG_appName__" is looked up in the default locale's messages.json. The key matches
    // "APPNAME" without regard to case.
    Write(exts + "loc\\2.1_0\\_locales\\en\\messages.json", R"({"APPNAME": {"message": "Coupon Finder"}})");
    EXPECT_EQ(ChromeExtensionName(exts, "loc"), "Coupon Finder");

    Write(exts + "bad\\1.0\\manifest.json", "{\"name\": ");
    EXPECT_EQ(ChromeExtensionName(exts, "bad"), "bad") << "broken JSON: the id";
    // Here the manifest sits directly in the id folder and nests 100000 levels deep. The id must
    // still come back as the name.
    Write(exts + "deep\\manifest.json", std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_EQ(ChromeExtensionName(exts, "deep"), "deep");
    // A default_locale that climbs out of _locales with ".." gives the id, not a message from
    // elsewhere.
    Write(exts + "esc\\manifest.json", R"({"name": "__MSG_x__", "default_locale": "..\\..\\loc"})");
    EXPECT_EQ(ChromeExtensionName(exts, "esc"), "esc") << "the locale never leaves _locales";
    EXPECT_EQ(ChromeExtensionName(exts, "missing"), "missing");
}

TEST(ExtensionNames, FirefoxAddonListByIdWithoutXpi) {
    testsupport::TempMachine machine("minimal");
    const std::string profile = "C:\\Firefox\\abc.default\\";
    // With no extensions.json the name is the id with ".xpi" removed.
    EXPECT_EQ(FirefoxExtensionName(profile, "x@y.xpi"), "x@y") << "no extensions.json";
    Write(profile + "extensions.json",
          R"({"schemaVersion": 31, "addons": [
                {"id": "other@example.org", "defaultLocale": {"name": "Other"}},
                {"id": "ublock@example.org", "defaultLocale": {"name": "Ad Blocker"}},
                {"id": "old@example.org", "name": "Old Style"}]})");
    // The add-on is found by its id without ".xpi", and named by defaultLocale.name.
    EXPECT_EQ(FirefoxExtensionName(profile, "ublock@example.org.xpi"), "Ad Blocker");
    // The id matches without regard to case, and an add-on without defaultLocale falls back to its
    // top-level "name".
    EXPECT_EQ(FirefoxExtensionName(profile, "OLD@example.org"), "Old Style");
    EXPECT_EQ(FirefoxExtensionName(profile, "unknown@example.org"), "unknown@example.org");
}

} // namespace
