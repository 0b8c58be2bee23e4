// Localised texts: the language table, choosing and decoding the language file, lookups with their
// English defaults, concurrent readers, and links (only web addresses reach the shell).

#include "base/Text.h"
#include "core/DeviceName.h"
#include "core/Logger.h"
#include "core/Texts.h"
#include "platform/Files.h"
#include "platform/sim/Machine.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const std::string kLangFolder = "C:\\Lang\\";

class TextsTest : public ::testing::Test {
protected:
    testsupport::TempMachine machine_;

    void SetUp() override { ASSERT_TRUE(platform::ForceDirectories(kLangFolder)); }

    static void WriteLanguageFile(const std::string& name, std::string_view bytes) {
        ASSERT_TRUE(platform::WriteFileBytes(kLangFolder + name, bytes));
    }

    // Log lines written while fn runs.
    template <class Fn> std::vector<std::string> Logged(Fn fn) {
        // A folder of its own: AssignFolders would choose the language again.
        EXPECT_TRUE(platform::ForceDirectories("C:\\Logs\\"));
        StartLogger("C:\\Logs\\");
        StartCapture();
        fn();
        std::vector<std::string> lines = StopCapture(true);
        XLog::SaveAllLogs(true);
        return lines;
    }
};

// Indirect device descriptions show their text; anything else stays as it is.
TEST(DeviceNames, IndirectDescriptionsShowTheirText) {
    const std::pair<const char*, const char*> cases[] = {
        {"@oem12.inf,%iTGLGT2%;Intel(R) Iris(R) Xe Graphics", "Intel(R) Iris(R) Xe Graphics"},
        {"@net.inf,%kestrel%; Kestrel NIC ", "Kestrel NIC"},
        {"@oem3.inf,%x%;", ""},
        {"@no text here", "@no text here"},
        {"Fan; Quiet", "Fan; Quiet"},
        {"", ""},
    };
    for (const auto& [raw, shown] : cases)
        EXPECT_EQ(ReadableDeviceName(raw), shown) << raw;
}

TEST(LanguageTable, FilesIsoCodesAndFallback) {
    struct Case {
        int code;
        const char* file;
        const char* iso;
    };
    const Case known[] = {
        {1, "English.ini", "en"},  {2, "French.ini", "fr"},     {3, "German.ini", "de"},
        {4, "Spanish.ini", "es"},  {5, "Italian.ini", "it"},    {6, "Portuguese.ini", "pt"},
        {7, "Danish.ini", "da"},   {8, "Dutch.ini", "nl"},      {9, "Swedish.ini", "sv"},
        {10, "Polish.ini", "pl"},  {11, "Russian.ini", "ru"},   {12, "Brazilian.ini", "pt-br"},
        {13, "Finnish.ini", "fi"}, {14, "Norwegian.ini", "no"}, {20, "Japanese.ini", "ja"},
        {21, "Chinese.ini", "zh"}, {22, "Czech.ini", "cs"},     {23, "Arabic.ini", "ar"},
    };
    for (const Case& c : known) {
        EXPECT_EQ(LanguageFileName(c.code), c.file);
        EXPECT_EQ(LangToIso639(c.code), c.iso);
        EXPECT_EQ(NormalizeLanguageCode(c.code), c.code);
    }
    for (int code : {0, 15, 16, 17, 18, 19, 24, -1, 1033}) {
        EXPECT_EQ(LanguageFileName(code), "English.ini") << code;
        EXPECT_EQ(NormalizeLanguageCode(code), 1) << code;
    }
}

TEST_F(TextsTest, LookupsFallBackOnlyWhenTheIdentIsMissing) {
    WriteLanguageFile("French.ini", "[Buttons]\r\nClose=Fermer\r\nEmpty=\r\nspaced =  Annuler  \r\n"
                                    "[Panel5]\r\nProxyError=Veuillez = préciser\r\n");
    ASSERT_TRUE(LoadLanguageFile(kLangFolder, 2));
    EXPECT_EQ(LanguageCode(), 2);
    EXPECT_EQ(GetText("Buttons", "Close", "Close"), "Fermer");
    EXPECT_EQ(GetText("BUTTONS", "close", "Close"), "Fermer");
    EXPECT_EQ(GetText("Buttons", "Empty", "Default"), "");
    EXPECT_EQ(GetText("Buttons", "spaced", "Cancel"), "Annuler");
    EXPECT_EQ(GetText("Panel5", "ProxyError", "x"), "Veuillez = préciser");
    EXPECT_EQ(GetText("Buttons", "Missing", "Default"), "Default");
    EXPECT_EQ(GetText("NoSection", "Close", "Close"), "Close");
}

// Format texts from a language file are filled by substitution only: "%n", surplus "%s" and widths stay
// text instead of reaching a printf-style function.
TEST_F(TextsTest, FormatTextsFromTheFileAreSubstitutedNotPrinted) {
    WriteLanguageFile("German.ini", "[Engine]\r\nScanResult=%d Treiber %n in %s%s%s Paketen\r\n"
                                    "[Update]\r\nMessage6b=XX von YY (XXX) %d\r\n");
    ASSERT_TRUE(LoadLanguageFile(kLangFolder, 3));
    EXPECT_EQ(FormatText(GetText("Engine", "ScanResult", ""), {"3", "2"}), "3 Treiber %n in 2%s%s Paketen");
    EXPECT_EQ(FormatXXYY(GetText("Update", "Message6b", ""), "3", "2"), "3 von 2 (3X) %d");

    struct Case {
        const char* format;
        std::initializer_list<std::string_view> args;
        const char* expected;
    } cases[] = {
        {"%d new drivers in %d packages", {"5", "2"}, "5 new drivers in 2 packages"},
        {"%s%s%s", {"a"}, "a%s%s"},
        {"%n%p%x%8.2f", {"1"}, "%n%p%x%8.2f"},
        {"100%% done %d", {"7"}, "100% done 7"},
        {"%d", {"%s"}, "%s"}, // an argument is never read as a format
        {"trailing %", {"1"}, "trailing %"},
        {"", {"1"}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatText(c.format, c.args), c.expected) << c.format;
    EXPECT_EQ(FormatXXYY("XX and YY", "YY", "XX"), "YY and XX");
}

TEST_F(TextsTest, MissingFileGivesTheDefaultsWithoutAnError) {
    std::string failed;
    std::vector<std::string> lines = Logged([&] { EXPECT_TRUE(LoadLanguageFile(kLangFolder, 3, &failed)); });
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(LanguageCode(), 3);
    EXPECT_EQ(GetText("Buttons", "Close", "Close"), "Close");
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
}

TEST_F(TextsTest, FileThatCannotBeReadIsReportedAndFallsBack) {
    ASSERT_TRUE(platform::ForceDirectories(kLangFolder + "German.ini")); // a folder where the file should be
    std::string failed;
    EXPECT_FALSE(LoadLanguageFile(kLangFolder, 3, &failed));
    EXPECT_EQ(failed, kLangFolder + "\\German.ini");
    EXPECT_EQ(GetText("Buttons", "Close", "Close"), "Close");
}

TEST_F(TextsTest, EncodingsOfLanguageFiles) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string text = "[Msg]\r\nHello=Café déjà vu\r\n";
    const Case cases[] = {
        {"utf8", text},
        {"utf8 with mark", "\xEF\xBB\xBF" + text},
        {"ansi", base::Utf8ToAnsi(text)},
        {"utf16le with mark", "\xFF\xFE" + base::Utf8ToUtf16LeBytes(text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteLanguageFile("Spanish.ini", c.bytes);
        ASSERT_TRUE(LoadLanguageFile(kLangFolder, 4));
        EXPECT_EQ(GetText("Msg", "Hello", "?"), "Café déjà vu");
    }
}

TEST_F(TextsTest, CodesOutsideTheTableUseEnglishAndCodeOne) {
    WriteLanguageFile("English.ini", "[Buttons]\r\nClose=Close it\r\n");
    for (int code : {15, 19, 0, 99}) {
        std::vector<std::string> lines = Logged([&] {
            ASSERT_TRUE(LoadLanguageFile(kLangFolder, code));
            EXPECT_EQ(LanguageCode(), 1);
            EXPECT_EQ(GetText("Buttons", "Close", "Close"), "Close it");
            EXPECT_EQ(PrepareLink("https://www.vandrel.example/?l=[ISO639]"),
                      "https://www.vandrel.example/?l=en");
        });
        for (const std::string& l : lines)
            EXPECT_EQ(l.find("ERROR"), std::string::npos) << "code " << code << ": " << l;
    }
}

TEST_F(TextsTest, BrazilianFileAndLinks) {
    WriteLanguageFile("Brazilian.ini", "[Buttons]\r\nClose=Fechar\r\n");
    ASSERT_TRUE(LoadLanguageFile(kLangFolder, 12));
    EXPECT_EQ(GetText("Buttons", "Close", "Close"), "Fechar");
    EXPECT_EQ(PrepareLink("https://www.vandrel.example/help/?lang=[ISO639]"),
              "https://www.vandrel.example/help/?lang=pt-br");
}

TEST_F(TextsTest, UnknownCodeInLinksIsLoggedAsEnglish) {
    std::string iso;
    std::vector<std::string> lines = Logged([&] { iso = LangToIso639(16); });
    EXPECT_EQ(iso, "en");
    int errors = 0;
    for (const std::string& l : lines)
        if (l.find("ERROR") != std::string::npos && l.find("LangToIso639") != std::string::npos &&
            l.find("Unknown language") != std::string::npos && l.find("16") != std::string::npos)
            ++errors;
    EXPECT_EQ(errors, 1) << ::testing::PrintToString(lines);
}

TEST_F(TextsTest, LinksTakeTheLanguageAndOnlyWebAddressesPass) {
    ASSERT_TRUE(LoadLanguageFile(kLangFolder, 2));
    struct Case {
        const char* url;
        const char* prepared;
    };
    const Case cases[] = {
        {"https://www.vandrel.example/?lang=[iso639]", "https://www.vandrel.example/?lang=fr"},
        {"http://a.example/[ISO639]/x?l=[Iso639]", "http://a.example/fr/x?l=fr"},
        {"  https://a.example/eula/  ", "https://a.example/eula/"},
        {"HTTPS://A.EXAMPLE", "HTTPS://A.EXAMPLE"},
        {"https://a.example/[ISO6390]", "https://a.example/[ISO6390]"},
        {"", ""},
        {"   ", ""},
        {"C:\\Windows\\System32\\cmd.exe", ""},
        {"file:///C:/Windows/win.ini", ""},
        {"mailto:support@vandrel.example", ""},
        {"javascript:alert(1)", ""},
        {"ftp://a.example/", ""},
        {"http:/a.example", ""},
        {"cmd.exe /c http://a.example", ""},
        {"\\\\server\\share\\setup.exe", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PrepareLink(c.url), c.prepared) << "'" << c.url << "'";
}

// The simulated shell records the addresses it opened; a refused link must not appear there.
std::vector<std::string> OpenedUrls() {
    std::vector<std::string> urls;
    sqlite3* db = nullptr;
    std::string path = platform::Machine::Current().StatePath("state.db");
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT url FROM opened_urls ORDER BY rowid", -1, &st, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                urls.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(db);
    return urls;
}

TEST_F(TextsTest, OpenLinkHandsOnlyWebAddressesToTheShell) {
    ASSERT_TRUE(LoadLanguageFile(kLangFolder, 3));
    std::vector<std::string> lines = Logged([&] {
        EXPECT_FALSE(OpenLink("C:\\Windows\\System32\\cmd.exe"));
        EXPECT_FALSE(OpenLink("file:///C:/Windows/win.ini"));
        EXPECT_FALSE(OpenLink(""));
        EXPECT_TRUE(OpenLink(" https://www.vandrel.example/support.php?lang=[ISO639] "));
    });
    EXPECT_EQ(OpenedUrls(), std::vector<std::string>{"https://www.vandrel.example/support.php?lang=de"});
    int refused = 0;
    for (const std::string& l : lines)
        refused +=
            l.find("OpenLink") != std::string::npos && l.find("Not a web address") != std::string::npos;
    EXPECT_EQ(refused, 2) << ::testing::PrintToString(lines);
}

TEST_F(TextsTest, ConcurrentReadersDuringAReload) {
    WriteLanguageFile("French.ini", "[Buttons]\r\nClose=Fermer\r\n");
    WriteLanguageFile("German.ini", "[Buttons]\r\nClose=Schließen\r\n");
    ASSERT_TRUE(LoadLanguageFile(kLangFolder, 2));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string t = GetText("Buttons", "Close", "Close");
                if (t != "Fermer" && t != "Schließen")
                    ++bad;
            }
        });
    for (int i = 0; i < 50; ++i)
        LoadLanguageFile(kLangFolder, i % 2 ? 2 : 3);
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
