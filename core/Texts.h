#pragma once
// Localised texts: every visible text is looked up, at the moment it is shown, in one language file
// (an INI file in the program folder) by section and ident, with the English text of the caller as the
// fallback. The language is chosen once per process from the setting Language.
//
// The language file is loaded on the main thread before other threads start (AssignFolders); GetText is
// safe for any number of concurrent readers, also while a reload replaces the file.

#include <initializer_list>
#include <string>
#include <string_view>

// The text of the ident, or def when the file, the section or the ident is missing. An ident present
// with an empty text gives the empty text.
std::string GetText(std::string_view section, std::string_view ident, std::string_view def);

// Fills a format text that may come from a language file. Such texts are never handed to printf-style
// functions: here each "%d" and "%s" takes the next argument in order and "%%" gives one "%"; any other
// "%" sequence, and a placeholder beyond the last argument, stays as it is written.
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args);
// Every "XX" becomes xx and every "YY" becomes yy, in one pass (a value holding "YY" stays).
std::string FormatXXYY(std::string_view format, std::string_view xx, std::string_view yy);

// The language file of a code ("French.ini" for 2); codes 15 to 19 and unknown codes give "English.ini".
std::string LanguageFileName(int code);
// The code the process uses for a setting value: itself for a known language, otherwise 1 (English).
int NormalizeLanguageCode(int code);
// ISO 639 code for links ("pt-br" for 12); an unknown code logs an error and gives "en".
std::string LangToIso639(int code);

// The language code of this process (1 until a language file is chosen).
int LanguageCode();

// Chooses the file for the setting value `languageSetting`, sets the process's language code and loads
// programFolder + "\" + file name: strict UTF-8 first, then by byte-order mark or the ANSI code page.
// A missing file leaves an empty text set (every text falls back to its default). Returns false, with
// the full path in failedPath, only when the file exists but cannot be read after the retries; the
// texts are then empty too.
bool LoadLanguageFile(const std::string& programFolder, int languageSetting,
                      std::string* failedPath = nullptr);

// Opens a web address in the user's default browser. "[ISO639]" in any letter case becomes the language
// code of this process. Only http:// and https:// addresses are handed to the shell; anything else
// (a program, a file, another scheme) is refused and logged. Returns whether the shell took it.
bool OpenLink(std::string_view url);
// The address OpenLink would hand to the shell, or empty when it would refuse it.
std::string PrepareLink(std::string_view url);
