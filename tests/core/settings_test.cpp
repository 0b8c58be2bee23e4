// The typed registry helpers, the first-run defaults, reading the settings with their missing-value
// defaults, and the protected proxy password.

#include "base/Text.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "core/Registry.h"
#include "core/Settings.h"
#include "core/Texts.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using platform::HKey;
using platform::RegKey;
using platform::RegValue;

constexpr std::string_view kTestKey = "SOFTWARE\\VandrelTest";

void PutRaw(std::string_view name, const RegValue& value, std::string_view key = kTestKey) {
    RegKey k;
    ASSERT_EQ(RegKey::Create(HKey::CurrentUser, key, platform::KEY_ALL_ACCESS, k), platform::ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue(name, value), platform::ERROR_SUCCESS);
}

RegValue GetRaw(std::string_view name, std::string_view key = kSettingsKey) {
    RegKey k;
    RegValue v;
    if (RegKey::Open(HKey::CurrentUser, key, platform::KEY_READ, k) == platform::ERROR_SUCCESS)
        k.QueryValue(name, v);
    return v;
}

RegValue DoubleBinary(double d) {
    char b[8];
    std::memcpy(b, &d, 8);
    return RegValue::Binary(std::string_view(b, 8));
}

class RegistryHelpers : public ::testing::Test {
protected:
    testsupport::TempMachine machine_;
};

TEST_F(RegistryHelpers, ReadersApplyTheTypingRules) {
    PutRaw("sz", RegValue::Sz("  padded text \t"));
    PutRaw("expand", RegValue::ExpandSz(" %SystemRoot%\\inf "));
    PutRaw("multi", RegValue::MultiSz({"a", "b"}));
    PutRaw("dword5", RegValue::Dword(5));
    PutRaw("dword2", RegValue::Dword(2));
    PutRaw("dword0", RegValue::Dword(0));
    PutRaw("dwordMax", RegValue::Dword(0xFFFFFFFFu));
    PutRaw("qword", RegValue::Qword(7));
    PutRaw("numberText", RegValue::Sz("5"));
    PutRaw("date", DoubleBinary(43640.5625));
    PutRaw("short", RegValue::Binary("\x01\x02\x03\x04"));
    PutRaw("nan", DoubleBinary(std::numeric_limits<double>::quiet_NaN()));

    auto str = [](std::string_view n) { return RegReadString(HKey::CurrentUser, kTestKey, n); };
    EXPECT_EQ(str("sz"), "padded text");
    EXPECT_EQ(str("expand"), "%SystemRoot%\\inf"); // never expanded
    EXPECT_EQ(str("multi"), "");
    EXPECT_EQ(str("dword5"), "");
    EXPECT_EQ(str("missing"), "");

    auto integer = [](std::string_view n) { return RegReadInteger(HKey::CurrentUser, kTestKey, n); };
    EXPECT_EQ(integer("dword5"), 5);
    EXPECT_EQ(integer("dwordMax"), -1);
    EXPECT_EQ(integer("numberText"), 0);
    EXPECT_EQ(integer("qword"), 0);
    EXPECT_EQ(integer("missing"), 0);

    auto boolean = [](std::string_view n, bool def) {
        return RegReadBool(HKey::CurrentUser, kTestKey, n, def);
    };
    EXPECT_TRUE(boolean("dword2", false));
    EXPECT_TRUE(boolean("dwordMax", false));
    EXPECT_FALSE(boolean("dword0", true));
    EXPECT_TRUE(boolean("missing", true));
    EXPECT_FALSE(boolean("missing", false));
    EXPECT_TRUE(boolean("numberText", true));

    auto date = [](std::string_view n) { return RegReadDateTime(HKey::CurrentUser, kTestKey, n); };
    EXPECT_EQ(date("date"), 43640.5625);
    EXPECT_EQ(date("short"), 0);
    EXPECT_EQ(date("nan"), 0);
    EXPECT_EQ(date("sz"), 0);
    EXPECT_EQ(date("missing"), 0);

    // A key that does not exist gives every neutral value.
    EXPECT_EQ(RegReadString(HKey::CurrentUser, "SOFTWARE\\Nowhere", "x"), "");
    EXPECT_EQ(RegReadInteger(HKey::CurrentUser, "SOFTWARE\\Nowhere", "x"), 0);
    EXPECT_TRUE(RegReadBool(HKey::CurrentUser, "SOFTWARE\\Nowhere", "x", true));
    EXPECT_EQ(RegReadDateTime(HKey::CurrentUser, "SOFTWARE\\Nowhere", "x"), 0);
    EXPECT_FALSE(RegValueExists(HKey::CurrentUser, "SOFTWARE\\Nowhere", "x"));
    EXPECT_FALSE(RegDeleteValue(HKey::CurrentUser, "SOFTWARE\\Nowhere", "x"));
}

TEST_F(RegistryHelpers, WritersCreateTheKeyAndStoreTheDocumentedTypes) {
    const std::string_view key = "SOFTWARE\\VandrelNew\\Deep";
    ASSERT_TRUE(RegWriteString(HKey::CurrentUser, key, "s", "text"));
    ASSERT_TRUE(RegWriteInteger(HKey::CurrentUser, key, "i", -5));
    ASSERT_TRUE(RegWriteBool(HKey::CurrentUser, key, "b", true));
    ASSERT_TRUE(RegWriteBool(HKey::CurrentUser, key, "f", false));
    ASSERT_TRUE(RegWriteDateTime(HKey::CurrentUser, key, "d", 43640.25));

    EXPECT_EQ(GetRaw("s", key).type, platform::REG_SZ);
    EXPECT_EQ(GetRaw("s", key).AsString(), "text");
    EXPECT_EQ(GetRaw("i", key).type, platform::REG_DWORD);
    EXPECT_EQ(GetRaw("i", key).AsDword(), 0xFFFFFFFBu);
    EXPECT_EQ(GetRaw("b", key).type, platform::REG_DWORD);
    EXPECT_EQ(GetRaw("b", key).AsDword(), 1u);
    EXPECT_EQ(GetRaw("f", key).AsDword(), 0u);
    RegValue d = GetRaw("d", key);
    EXPECT_EQ(d.type, platform::REG_BINARY);
    EXPECT_EQ(d.data, DoubleBinary(43640.25).data);

    // A leading backslash names the same key.
    EXPECT_EQ(RegReadInteger(HKey::CurrentUser, "\\SOFTWARE\\VandrelNew\\Deep", "i"), -5);

    EXPECT_TRUE(RegValueExists(HKey::CurrentUser, key, "s"));
    EXPECT_TRUE(RegDeleteValue(HKey::CurrentUser, key, "s"));
    EXPECT_FALSE(RegDeleteValue(HKey::CurrentUser, key, "s"));
    EXPECT_FALSE(RegValueExists(HKey::CurrentUser, key, "s"));
}

class SettingsTest : public ::testing::Test {
protected:
    testsupport::TempMachine machine_;
    platform::ScopedFakeClock clock_{45000.75};

    std::vector<std::string> ValueNames() {
        RegKey k;
        if (RegKey::Open(HKey::CurrentUser, kSettingsKey, platform::KEY_READ, k) != platform::ERROR_SUCCESS)
            return {};
        return k.ValueNames();
    }
};

TEST_F(SettingsTest, FirstRunWritesTheDefaultsInTheirOrder) {
    EXPECT_EQ(RegisterAppStart(true), 1);
    const std::vector<std::string> expected = {
        "Language",      "InstallationDate", "LastUpdate",        "nDownloads",        "InstallStat",
        "OnWinStartup",  "TrayNotification", "ShowRebootMessage", "ShowAlertMessages", "s_DailyMode",
        "s_DailyTime",   "s_DailyEnabled",   "s_SmartEnabled",    "s_SmartMode",       "s_SmartExec",
        "s_SmartDate",   "UseProxy",         "ProxyAddress",      "ProxyPort",         "ProxyLogin",
        "ProxyPassword", "AppStart",
    };
    EXPECT_EQ(ValueNames(), expected);

    const double now = platform::Now();
    const TSettings s = LoadSettings();
    EXPECT_EQ(s.AppStart, 1);
    EXPECT_EQ(s.Language, 1);
    EXPECT_EQ(s.InstallationDate, FormatProgramDate(false, now));
    EXPECT_EQ(s.LastUpdate, now);
    EXPECT_EQ(s.Downloads, 3);
    EXPECT_FALSE(s.InstallStat);
    EXPECT_TRUE(s.RunScanAtStartup);
    EXPECT_TRUE(s.TrayNotification);
    EXPECT_TRUE(s.ShowRebootMessage);
    EXPECT_TRUE(s.ShowAlertMessages);
    EXPECT_EQ(s.DailyScanFrequency, 0);
    EXPECT_EQ(s.DailyScanTime, now);
    EXPECT_FALSE(s.DailyScan);
    EXPECT_TRUE(s.IdleScan);
    EXPECT_EQ(s.IdleScanFrequency, 0);
    EXPECT_FALSE(RegReadBool(kSettingsRoot, kSettingsKey, kValueSmartExec, true));
    EXPECT_EQ(RegReadDateTime(kSettingsRoot, kSettingsKey, kValueSmartDate), now - 1.0);
    EXPECT_FALSE(s.UseProxy);
    EXPECT_EQ(s.ProxyAddress, "");
    EXPECT_EQ(s.ProxyPort, "");
    EXPECT_EQ(s.ProxyLogin, "");
    EXPECT_EQ(s.ProxyPassword, "");
    EXPECT_EQ(GetRaw("ProxyPassword").type, platform::REG_BINARY); // even the empty password
}

TEST_F(SettingsTest, LaterStartsOnlyCountAndKeepTheUsersChoices) {
    ASSERT_EQ(RegisterAppStart(true), 1);
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueTrayNotification, false);
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueDownloads, 5);
    clock_.clock().Advance(86400000);
    EXPECT_EQ(RegisterAppStart(true), 2);
    EXPECT_EQ(RegisterAppStart(true), 3);
    const TSettings s = LoadSettings();
    EXPECT_EQ(s.AppStart, 3);
    EXPECT_FALSE(s.TrayNotification);
    EXPECT_EQ(s.Downloads, 5);
    EXPECT_LT(s.LastUpdate, platform::Now()); // not rewritten by the later starts
}

TEST_F(SettingsTest, NonPositiveOrMistypedAppStartIsAFirstRun) {
    for (RegValue v : {RegValue::Dword(0), RegValue::Dword(0xFFFFFFFFu), RegValue::Sz("7")}) {
        PutRaw(kValueAppStart, v, kSettingsKey);
        RegWriteBool(kSettingsRoot, kSettingsKey, kValueTrayNotification, false);
        EXPECT_EQ(RegisterAppStart(true), 1);
        EXPECT_TRUE(LoadSettings().TrayNotification); // defaults written again
    }
}

TEST_F(SettingsTest, FirstRunKeepsAnExistingLanguageAndQuietsAnExistingStartupScan) {
    RegWriteInteger(kSettingsRoot, kSettingsKey, kValueLanguage, 3);
    RegWriteBool(kSettingsRoot, kSettingsKey, kValueRunScanAtStartup, true); // e.g. made by the scheduler
    RegisterAppStart(true);
    TSettings s = LoadSettings();
    EXPECT_EQ(s.Language, 3);
    EXPECT_FALSE(s.RunScanAtStartup);
    EXPECT_EQ(ValueNames().front(), "Language");
}

TEST_F(SettingsTest, BuildWithoutStartupScanWritesItOff) {
    RegisterAppStart(false);
    EXPECT_TRUE(RegValueExists(kSettingsRoot, kSettingsKey, kValueRunScanAtStartup));
    EXPECT_FALSE(LoadSettings().RunScanAtStartup);
}

TEST_F(SettingsTest, MissingValuesReadAsTheirDefaults) {
    const TSettings s = LoadSettings(); // no key at all
    EXPECT_EQ(s.AppStart, 0);
    EXPECT_EQ(s.Language, 1);
    EXPECT_EQ(s.Downloads, 3);
    EXPECT_TRUE(s.EnableSchedules);
    EXPECT_TRUE(s.TrayNotification);
    EXPECT_FALSE(s.CloseTraysOnClose);
    EXPECT_FALSE(s.ShowAlertMessages);
    EXPECT_FALSE(s.ShowRebootMessage);
    EXPECT_FALSE(s.RunScanAtStartup);
    EXPECT_FALSE(s.IdleScan);
    EXPECT_FALSE(s.DailyScan);
    EXPECT_EQ(s.DailyScanTime, 0);
    EXPECT_FALSE(s.NewAppNotifier || s.UninstallNotifier || s.StartupNotifier || s.NewToolbarNotifier);
    EXPECT_EQ(s.RepairResult, "nothing");
    EXPECT_EQ(s.LastScan, 0);
    EXPECT_EQ(s.ProxyPassword, "");

    RegWriteString(kSettingsRoot, kSettingsKey, kValueRepairResult, "  fixed 2 services ");
    EXPECT_EQ(LoadSettings().RepairResult, "fixed 2 services");
}

TEST_F(SettingsTest, LanguageStoredAsTextReadsZeroAndSelectsEnglish) {
    PutRaw(kValueLanguage, RegValue::Sz("2"), kSettingsKey);
    EXPECT_EQ(LoadSettings().Language, 0);
    AssignFolders();
    EXPECT_EQ(LanguageCode(), 1);
}

TEST_F(SettingsTest, ProxyPasswordIsStoredProtectedAndNeverLogged) {
    AssignFolders();
    StartLogger(Folders().Work);
    StartCapture();

    ASSERT_TRUE(WriteProxyPassword("s3cret-Proxy"));
    RegValue raw = GetRaw(kValueProxyPassword);
    EXPECT_EQ(raw.type, platform::REG_BINARY);
    EXPECT_EQ(raw.data.find("s3cret-Proxy"), std::string::npos);
    EXPECT_EQ(base::Utf16LeBytesToUtf8(raw.data).find("s3cret-Proxy"), std::string::npos);
    EXPECT_EQ(ReadProxyPassword(), "s3cret-Proxy");
    EXPECT_EQ(LoadSettings().ProxyPassword, "s3cret-Proxy");

    // Left in clear by an older version: read once, then kept protected.
    PutRaw(kValueProxyPassword, RegValue::Sz(" legacy-Pass "), kSettingsKey);
    EXPECT_EQ(ReadProxyPassword(), "legacy-Pass");
    raw = GetRaw(kValueProxyPassword);
    EXPECT_EQ(raw.type, platform::REG_BINARY);
    EXPECT_EQ(base::Utf16LeBytesToUtf8(raw.data).find("legacy-Pass"), std::string::npos);
    EXPECT_EQ(ReadProxyPassword(), "legacy-Pass");

    // A damaged blob reads empty, with an error that does not show the secret.
    raw.data[raw.data.size() / 2] ^= 0x20;
    PutRaw(kValueProxyPassword, raw, kSettingsKey);
    EXPECT_EQ(ReadProxyPassword(), "");

    std::vector<std::string> lines = StopCapture(true);
    bool sawError = false;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("legacy-Pass"), std::string::npos) << line;
        sawError = sawError || line.find("UnprotectData fail") != std::string::npos;
    }
    EXPECT_TRUE(sawError) << ::testing::PrintToString(lines);
    XLog::SaveAllLogs(true);
}

} // namespace
