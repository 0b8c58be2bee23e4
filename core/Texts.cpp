#include "core/Texts.h"

#include "base/IniFile.h"
#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <atomic>
#include <exception>
#include <memory>

namespace {

struct Language {
    int code;
    const char* file;
    const char* iso;
};

constexpr Language kLanguages[] = {
    {1, "English.ini", "en"},  {2, "French.ini", "fr"},     {3, "German.ini", "de"},
    {4, "Spanish.ini", "es"},  {5, "Italian.ini", "it"},    {6, "Portuguese.ini", "pt"},
    {7, "Danish.ini", "da"},   {8, "Dutch.ini", "nl"},      {9, "Swedish.ini", "sv"},
    {10, "Polish.ini", "pl"},  {11, "Russian.ini", "ru"},   {12, "Brazilian.ini", "pt-br"},
    {13, "Finnish.ini", "fi"}, {14, "Norwegian.ini", "no"}, {20, "Japanese.ini", "ja"},
    {21, "Chinese.ini", "zh"}, {22, "Czech.ini", "cs"},     {23, "Arabic.ini", "ar"},
};

const Language* FindLanguage(int code) {
    for (const Language& l : kLanguages)
        if (l.code == code)
            return &l;
    return nullptr;
}

// Replaced as a whole on reload, so a reader keeps a consistent file for the duration of its lookup.
std::atomic<std::shared_ptr<const base::IniFile>> g_texts;
std::atomic<int> g_languageCode{1};

bool StartsWithWebScheme(std::string_view url) {
    return base::StartsWithNoCase(url, "http://") || base::StartsWithNoCase(url, "https://");
}

} // namespace

std::string GetText(std::string_view section, std::string_view ident, std::string_view def) {
    std::shared_ptr<const base::IniFile> texts = g_texts.load(std::memory_order_acquire);
    return texts ? texts->ReadString(section, ident, def) : std::string(def);
}

std::string LanguageFileName(int code) {
    const Language* l = FindLanguage(code);
    return l ? l->file : "English.ini";
}

int NormalizeLanguageCode(int code) {
    return FindLanguage(code) ? code : 1;
}

std::string LangToIso639(int code) {
    if (const Language* l = FindLanguage(code))
        return l->iso;
    XLog::Error("LangToIso639", "Unknown language", std::to_string(code), 0);
    return "en";
}

int LanguageCode() {
    return g_languageCode.load(std::memory_order_relaxed);
}

bool LoadLanguageFile(const std::string& programFolder, int languageSetting, std::string* failedPath) {
    const int code = NormalizeLanguageCode(languageSetting);
    g_languageCode.store(code, std::memory_order_relaxed);
    // The program folder ends with a backslash already; the doubled separator is harmless.
    const std::string path = programFolder + "\\" + LanguageFileName(code);
    auto texts = std::make_shared<base::IniFile>(path);
    bool ok = true;
    try {
        if (platform::FileExists(path)) {
            std::string bytes;
            if (!TryLoadMemoryStream(bytes, path)) {
                ok = false;
            } else if (!texts->LoadFromBytes(bytes, base::TextEncoding::Utf8)) {
                // Translators often save as ANSI; a mark or the system code page decides then.
                texts->LoadFromBytes(bytes, base::TextEncoding::Auto);
            }
        } else if (platform::DirectoryExists(path)) {
            platform::SetLastError(platform::ERROR_ACCESS_DENIED);
            ok = false;
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        platform::LastErrorKeeper keep;
        texts = std::make_shared<base::IniFile>(path);
        if (failedPath)
            *failedPath = path;
    }
    g_texts.store(std::move(texts), std::memory_order_release);
    return ok;
}

std::string PrepareLink(std::string_view url) {
    if (url.empty())
        return {};
    std::string link(url);
    if (base::AsciiUpper(link).find("[ISO639]") != std::string::npos)
        link = base::ReplaceAllNoCase(link, "[ISO639]", LangToIso639(LanguageCode()));
    link = base::Trim(link);
    if (!StartsWithWebScheme(link))
        return {};
    return link;
}

bool OpenLink(std::string_view url) {
    try {
        if (url.empty())
            return false;
        std::string link = PrepareLink(url);
        if (link.empty()) {
            // A link from a language file or the server must never start a program or open a file.
            XLog::Error("OpenLink", "Not a web address", url, 0);
            return false;
        }
        if (!platform::ShellExecute("open", link, "", "", true)) {
            XLog::Error("OpenLink", "ShellExecute fail", link, platform::GetLastError());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        XLog::Error("OpenLink", std::string("Common error: ") + e.what(), url);
        return false;
    }
}

std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(format.size());
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        const char f = i + 1 < format.size() ? format[i + 1] : '\0';
        if (c == '%' && f == '%') {
            out += '%';
            ++i;
        } else if (c == '%' && (f == 'd' || f == 's') && next != args.end()) {
            out += *next++;
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string FormatXXYY(std::string_view format, std::string_view xx, std::string_view yy) {
    std::string out;
    out.reserve(format.size());
    for (size_t i = 0; i < format.size(); ++i) {
        const std::string_view rest = format.substr(i);
        if (rest.starts_with("XX")) {
            out += xx;
            ++i;
        } else if (rest.starts_with("YY")) {
            out += yy;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}
