// reg: query, add, delete, export and import registry keys with the syntax and output of Windows' reg.exe.

#include "tools/Command.h"
#include "tools/RegFile.h"

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/sim/Host.h"
#include "platform/sim/Machine.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>

namespace tools {

namespace {

using namespace platform;

// Printed by Fail for ERROR_FILE_NOT_FOUND. It also covers a value that exists but is filtered out
// by /t in DoQuery, so a missing key and an unmatched value look the same to the user.
constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";
// Ends with its own newline, so the callers print it with "%s" and add nothing.
constexpr const char* kDone = "The operation completed successfully.\n";

// ---- help ----

const char* const kRegHelp = "REG Operation [Parameter List]\n\n"
                             "  Operation  QUERY | ADD | DELETE | EXPORT | IMPORT\n\n"
                             "Exit code: 0 on success, 1 on failure.\n"
                             "For the parameters of one operation: REG Operation /?\n";

// Printed by PrintVerbHelp for every operation except import, which takes a file instead of a key.
const char* const kKeyHelp = "  KeyName  ROOTKEY\\SubKey\n"
                             "           ROOTKEY: HKLM | HKCU | HKCR | HKU (or HKEY_LOCAL_MACHINE, ...)\n";

// Appended to every operation's help, since all five accept /reg:32 and /reg:64.
const char* const kViewHelp = "  /reg:32  use the 32-bit view of the registry\n"
                              "  /reg:64  use the 64-bit view of the registry\n";

// One help entry per operation. FindVerb matches `verb` against the lowercased operation, so it
// must stay lowercase.
struct VerbHelp {
    const char* verb;
    const char* synopsis;
    const char* details;
    const char* example;
};

// Also serves as the list of known operations: Reg rejects any operation that is not found here,
// before Switches is consulted.
const VerbHelp kVerbs[] = {
    {"query",
     "REG QUERY KeyName [/v [ValueName] | /ve] [/s]\n"
     "          [/f Data [/k] [/d] [/c] [/e]] [/t Type] [/z] [/se Separator] [/reg:32 | /reg:64]\n",
     "  /v       query one value; without a name only together with /f: search value names only\n"
     "  /ve      query the default value (Default)\n"
     "  /s       every sub-key and value below the key as well\n"
     "  /f       search for Data (\"*\" for everything) in key names, value names and data\n"
     "  /k       search key names only\n"
     "  /d       search data only\n"
     "  /c       the search is case sensitive\n"
     "  /e       only exact matches\n"
     "  /t       only values of this type: REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD,\n"
     "           REG_BINARY, REG_NONE (several with commas)\n"
     "  /z       show the number of each type as well\n"
     "  /se      separator (one character) between REG_MULTI_SZ items, \\0 by default\n",
     "  REG QUERY HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion /v ProductName\n"},
    {"add",
     "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f] [/reg:32 | /reg:64]\n",
     "  /v       name of the value to add\n"
     "  /ve      add the default value (Default)\n"
     "  /t       type: REG_SZ (default), REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY,\n"
     "           REG_NONE\n"
     "  /s       separator between REG_MULTI_SZ items in Data, \\0 by default\n"
     "  /d       the data: numbers in decimal or 0x hex, REG_BINARY as hex digits\n"
     "  /f       overwrite an existing value without asking\n",
     "  REG ADD HKCU\\Software\\Vendor /v Level /t REG_DWORD /d 3 /f\n"},
    {"delete", "REG DELETE KeyName [/v ValueName | /ve | /va] [/f] [/reg:32 | /reg:64]\n",
     "  /v       delete this value\n"
     "  /ve      delete the default value (Default)\n"
     "  /va      delete every value of the key\n"
     "  /f       delete without asking\n"
     "  Without /v, /ve or /va the key and everything below it is deleted.\n",
     "  REG DELETE HKCU\\Software\\Vendor /v Level /f\n"},
    {"export", "REG EXPORT KeyName FileName [/y] [/reg:32 | /reg:64]\n",
     "  FileName the .reg file to write (Windows Registry Editor Version 5.00, UTF-16); a path with a\n"
     "           drive letter is inside the machine, any other path on this computer\n"
     "  /y       overwrite an existing file without asking\n",
     "  REG EXPORT HKCU\\Software\\Vendor vendor.reg /y\n"},
    {"import", "REG IMPORT FileName [/reg:32 | /reg:64]\n",
     "  FileName the .reg file to read: \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\";\n"
     "           [-Key] deletes a key, \"Name\"=- a value\n",
     "  REG IMPORT vendor.reg\n"},
};

// Exact, case-sensitive compare; Reg lowercases the operation first, so "QUERY" and "Query" both
// find "query".
const VerbHelp* FindVerb(const std::string& verb) {
    for (const auto& v : kVerbs)
        if (verb == v.verb)
            return &v;
    // Null tells Reg the operation is unknown.
    return nullptr;
}

// Prints the synopsis, then the key help (unless the operation is import), then the details, the
// view switches and the example, in that order.
void PrintVerbHelp(const VerbHelp& v) {
    // strcmp returns nonzero for every verb but "import", which selects kKeyHelp.
    std::printf("\n%s\n%s%s%s\nExample:\n%s", v.synopsis, std::strcmp(v.verb, "import") ? kKeyHelp : "",
                v.details, kViewHelp, v.example);
}

// ---- errors ----

int Syntax(const std::string& verb, const std::string& why) {
    // With an empty verb the hint reads "REG /?"; with "add" it reads "REG ADD /?".
    std::fprintf(stderr, "ERROR: Invalid syntax. %s\nType \"REG %s/?\" for usage.\n", why.c_str(),
                 verb.empty() ? "" : (base::AsciiUpper(verb) + " ").c_str());
    // Each error helper returns 1, so callers can return its result directly as the exit code.
    return 1;
}

// Used both for a key path that ParseKeyPath rejects and for a bare root key given to add or
// delete.
int InvalidKey(const std::string& verb, const std::string& key) {
    std::fprintf(stderr, "ERROR: Invalid key name. (%s)\nType \"REG %s /?\" for usage.\n", key.c_str(),
                 base::AsciiUpper(verb).c_str());
    return 1;
}

// Maps a registry status code to the message reg.exe shows. Any code other than not-found or
// access-denied gets the system text plus the number.
int Fail(uint32_t code, const std::string& key) {
    // Not-found carries no key name, which matches kNotFound.
    if (code == ERROR_FILE_NOT_FOUND) {
        std::fprintf(stderr, "%s\n", kNotFound);
    } else if (code == ERROR_ACCESS_DENIED) {
        std::fprintf(stderr, "ERROR: Access is denied. (%s)\n", key.c_str());
    } else {
        std::fprintf(stderr, "ERROR: %s (%s, error %u)\n", SystemErrorMessage(code).c_str(), key.c_str(),
                     code);
    }
    // Every failure ends with exit code 1, whatever the registry code was.
    return 1;
}

// Asks on stdout and reads one line from stdin; only "y" or "yes", in any case and with
// surrounding blanks, counts as consent.
bool Confirm(const std::string& question) {
    std::printf("%s (Yes/No)? ", question.c_str());
    // Flushed because the prompt has no newline and must appear before getline blocks.
    std::fflush(stdout);
    std::string answer;
    // End of input or a read error counts as "No", so a run without a terminal cancels instead of
    // hanging.
    if (!std::getline(std::cin, answer))
        return false;
    // Trimmed and lowercased, so " YES " is accepted.
    answer = base::AsciiLower(base::Trim(answer));
    return answer == "y" || answer == "yes";
}

// Shared by every prompt that is declined; cancelling is a failure with exit code 1.
int Canceled() {
    std::printf("The operation was canceled by the user.\n");
    return 1;
}

// ---- arguments ----

struct RegArgs {
    // Lowercased operation name, which selects the switch table and the handler.
    std::string op;
    // ParseArgs fills this; import needs one entry and export two, and query, add and delete need
    // one.
    std::vector<std::string> positional; // key, file
    // Set by /v NAME, and by /ve when no /v name was given. An empty string means the default
    // value.
    std::optional<std::string> value;    // /v NAME, or "" for /ve
    // Only query sets this, for a bare /v; ParseArgs clears it again when /ve is also present.
    bool valueSwitch = false;            // /v without a name (search value names)
    // Only delete sets this; it conflicts with /v and /ve.
    bool allValues = false;              // /va
    // /s means recursion only for query; for add the same letter is the separator.
    bool recurse = false;                // /s (query)
    // /f is a plain flag only for add and delete; for query it carries the search data in `find`.
    bool force = false;                  // /f (add, delete)
    // Skips the overwrite prompt in DoExport.
    bool overwrite = false;              // /y (export)
    // Presence turns DoQuery into a search.
    std::optional<std::string> find;     // /f DATA (query)
    // /k, /d, /c and /e are only valid with /f, which ParseArgs checks; /z sets verbose.
    bool keysOnly = false, dataOnly = false, caseSensitive = false, exact = false, verbose = false;
    // The /t text is kept raw and parsed later; DoQuery accepts a comma list, DoAdd a single name.
    std::optional<std::string> type, data;
    // Holds /se for query or /s for add; both handlers fall back to the literal two characters
    // "\0".
    std::optional<std::string> separator;
    // Zero means no view switch. Otherwise it holds a WOW64 flag that is ORed into every access
    // mask.
    uint32_t view = 0;
};

// The switches each operation takes; "=" marks a switch with an argument.
const std::set<std::string>& Switches(const std::string& op) {
    // "/f" and "/s" mean different things per operation: query takes /f with data and /s as a
    // flag, add takes /s with data and /f as a flag.
    static const std::map<std::string, std::set<std::string>> kSwitches = {
        {"query",
         {"/v", "/ve", "/s", "/f=", "/k", "/d", "/c", "/e", "/t=", "/z", "/se=", "/reg:32", "/reg:64"}},
        {"add", {"/v=", "/ve", "/t=", "/s=", "/d=", "/f", "/reg:32", "/reg:64"}},
        {"delete", {"/v=", "/ve", "/va", "/f", "/reg:32", "/reg:64"}},
        {"export", {"/y", "/reg:32", "/reg:64"}},
        {"import", {"/reg:32", "/reg:64"}},
    };
    // at() would throw for an unknown operation. Reg calls ParseArgs only after FindVerb has
    // accepted the operation, and every verb there has an entry here.
    return kSwitches.at(op);
}

// Normalizes "-V" and "/V" to "/v" so the tables only hold lowercase, slash-prefixed names.
// Anything shorter than two characters or not starting with '/' or '-' yields "".
std::string SwitchName(const std::string& arg) {
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-'))
        return {};
    return "/" + base::AsciiLower(arg.substr(1));
}

// Matches a switch with or without an argument. ParseArgs uses it to decide whether the word after
// a query /v is a value name.
bool IsSwitch(const std::string& op, const std::string& arg) {
    std::string s = SwitchName(arg);
    const auto& known = Switches(op);
    return !s.empty() && (known.count(s) || known.count(s + "="));
}

// Host paths start with "/" as switches do: "/tmp/x.reg", "/x.reg" or an existing "/data" are files.
bool LooksLikeSwitch(const std::string& arg) {
    // Example: "/q" is treated as a switch unless a file "/q" exists on the host; "/tmp/x.reg" and
    // "/x.reg" fail the find_first_of test and are kept as paths.
    struct stat st {};
    return arg.size() > 1 && arg[0] == '/' && arg.find_first_of("/.", 1) == std::string::npos &&
           ::stat(arg.c_str(), &st) != 0;
}

// Fills `a` from the arguments after the operation; returns 0, or the exit code of a syntax error.
int ParseArgs(const Args& args, RegArgs& a) {
    // Arguments start at index 1 because args[0] is the operation itself.
    const auto& known = Switches(a.op);
    // Records normalized names so a switch given twice, even as "/v" and "-V", is caught.
    std::set<std::string> seen;
    // The number of positional words allowed: the key, or the file for import, or the key and the
    // file for export.
    size_t positional = a.op == "import" ? 1 : a.op == "export" ? 2 : 1;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string s = SwitchName(args[i]);
        // Looked up with the "=" suffix, because the table marks switches that take an argument
        // that way.
        bool takesArg = known.count(s + "=") > 0;
        // Anything that is not a known switch of this operation becomes a positional, while slots
        // remain and it does not look like a switch. Otherwise it is an error.
        if (!known.count(s) && !takesArg) {
            // Example for export: "HKCU\\X" and "out.reg" fill both slots; a third word, or a
            // "/bogus" that no file backs, is rejected.
            if (a.positional.size() < positional && !LooksLikeSwitch(args[i])) {
                a.positional.push_back(args[i]);
                continue;
            }
            // A switch of a different operation (say /va with query) lands here, as does an extra
            // word.
            return Syntax(a.op, "Unexpected argument \"" + args[i] + "\".");
        }
        // seen stores the name without "=", so the check catches any repeated switch, with or
        // without an argument.
        if (!seen.insert(s).second)
            return Syntax(a.op, "The switch " + s + " is given twice.");
        // Computed before the argument is taken, so for query /v it still refers to the word that
        // follows the switch.
        bool next = i + 1 < args.size();
        std::string arg;
        if (takesArg) {
            if (!next)
                return Syntax(a.op, "The switch " + s + " needs a value.");
            // The argument is taken verbatim, so "/d /x" stores "/x" as data.
            arg = args[++i];
        }
        // Query /v never has "/v=" in its table, so takesArg is false and the optional name is
        // read here instead.
        if (s == "/v" && a.op == "query") {
            // reg.exe's optional argument: a following word that is no switch is the name.
            if (next && !IsSwitch(a.op, args[i + 1]))
                a.value = args[++i];
            else
                a.valueSwitch = true;
        } else if (s == "/v")
            a.value = arg;
        else if (s == "/ve")
            a.value = a.value.value_or("");
        else if (s == "/va")
            a.allValues = true;
        else if (s == "/f" && a.op == "query")
            a.find = arg;
        else if (s == "/f")
            a.force = true;
        else if (s == "/y")
            a.overwrite = true;
        else if (s == "/s" && a.op == "query")
            a.recurse = true;
        else if (s == "/s" || s == "/se")
            a.separator = arg;
        else if (s == "/t")
            a.type = arg;
        else if (s == "/d" && a.op == "query")
            a.dataOnly = true;
        else if (s == "/d")
            a.data = arg;
        else if (s == "/k")
            a.keysOnly = true;
        else if (s == "/c")
            a.caseSensitive = true;
        else if (s == "/e")
            a.exact = true;
        else if (s == "/z")
            a.verbose = true;
        else if (s == "/reg:32" || s == "/reg:64") {
            // The seen set cannot catch this case, because /reg:32 and /reg:64 are different
            // names.
            if (a.view)
                return Syntax(a.op, "/reg:32 and /reg:64 exclude each other.");
            // The WOW64 flags are nonzero, so a set view always tests true above.
            a.view = s == "/reg:32" ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
        }
    }
    // The message is about the file when import lacks its one word, or when export has a key but
    // no file.
    if (a.positional.size() < positional)
        return Syntax(a.op, a.positional.empty() && a.op != "import" ? "No key name given."
                                                                     : "No file name given.");
    // Switches that exclude each other or need another.
    bool ve = seen.count("/ve") > 0;
    // "/v /ve" in query means the default value: /ve already set value to "", and the bare-/v flag
    // is dropped.
    if (a.valueSwitch && ve)
        a.valueSwitch = false; // "/v /ve": the default value
    else if ((seen.count("/v") && ve) || (a.allValues && (seen.count("/v") || ve)))
        return Syntax(a.op, "Give only one of /v, /ve and /va.");
    // These rules only apply to query; the switch tables already keep /k, /d, /c, /e and /se away
    // from the other operations.
    if (a.op == "query") {
        // A bare /v only narrows a search to value names, so without /f it names nothing.
        if (a.valueSwitch && !a.find)
            return Syntax(a.op, "/v needs a value name unless /f is given.");
        // /d reaches this check only for query, where it is the data-only search flag.
        if (!a.find && (a.keysOnly || a.dataOnly || a.caseSensitive || a.exact))
            return Syntax(a.op, "/k, /d, /c and /e go with /f.");
        // Counted in UTF-16 code units: "," or "|" passes; "ab" or "\0" typed literally fails.
        if (a.separator && base::Utf8ToUtf16(*a.separator).size() != 1)
            return Syntax(a.op, "The separator of /se is one character.");
    }
    return 0;
}

// A file named with a drive letter lives in the machine; any other name is a path on this computer.
std::string HostFile(const std::string& name) {
    // Example: "C:\\out.reg" and "\\out.reg" go through ToHostPath; "out.reg" and "/tmp/out.reg"
    // are used as given.
    bool windows =
        (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) ||
        name.starts_with("\\");
    // Names without a drive or a leading backslash are returned unchanged, relative to the host's
    // working directory.
    return windows ? ToHostPath(name) : name;
}

// ---- values ----

std::string HexBytes(const std::string& data) {
    // Example: the bytes 0x0A 0xFF give "0AFF". Used for binary data and for numbers whose size
    // does not fit their type.
    return base::AsciiUpper(base::ToHex(data.data(), data.size()));
}

// Gives the text reg.exe shows for a value. The search in DoQuery also matches against this text,
// so data search sees "0x1f" rather than the raw bytes.
std::string FormatData(const RegValue& v, const std::string& separator) {
    // 32 bytes fit "0x" plus 16 hex digits and the terminator, the longest output below.
    char buf[32];
    switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return v.AsString();
    case REG_MULTI_SZ:
        // Items are joined with the /se separator, default "\0", so "a" and "b" print as "a\0b".
        return base::Join(v.AsMultiString(), separator);
    case REG_DWORD:
        // A DWORD of the wrong length is shown as hex bytes rather than read as a number.
        if (v.data.size() != 4)
            return HexBytes(v.data);
        // Lowercase hex with no padding: 3 prints as "0x3", 255 as "0xff".
        std::snprintf(buf, sizeof buf, "0x%x", v.AsDword());
        return buf;
    case REG_QWORD:
        if (v.data.size() != 8)
            return HexBytes(v.data);
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v.AsQword()));
        return buf;
    // REG_BINARY, REG_NONE and any other type print as uppercase hex bytes.
    default:
        return HexBytes(v.data);
    }
}

// Holds the /z and /se settings so every value line in one query is formatted the same way.
struct Printer {
    bool verbose = false;
    // The two characters backslash and zero, reg.exe's default separator, not a NUL byte.
    std::string separator = "\\0";

    // Prints one indented line: name, type and data, each separated by four spaces.
    void Value(const std::string& name, const RegValue& v) const {
        // With /z, REG_DWORD prints as "REG_DWORD (4)".
        std::string type = RegTypeName(v.type);
        if (verbose)
            type += " (" + std::to_string(v.type) + ")";
        // An empty name is the default value and is shown as "(Default)".
        std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), type.c_str(),
                    FormatData(v, separator).c_str());
    }
};

// Types named by /t (several may be given with commas).
bool ParseTypes(const std::string& list, std::set<uint32_t>& types) {
    // Each part is trimmed, so "REG_SZ, REG_DWORD" works; one bad name fails the whole list.
    for (const auto& part : base::Split(list, ',')) {
        uint32_t t = 0;
        if (!RegTypeFromName(base::Trim(part), t))
            return false;
        types.insert(t);
    }
    // An empty list adds nothing and still returns true; DoQuery then treats the filter as absent.
    return true;
}

// Visits a key and every key below it, parents first, sub-keys in name order (no recursion: the depth
// of a tree is not ours to choose).
template <class Fn> void Walk(RegKey top, const std::string& topName, uint32_t view, Fn&& visit) {
    // Each entry owns its open key until it is visited, so the stack holds at most the open
    // siblings along one path.
    struct Item {
        RegKey key;
        std::string name;
    };
    std::vector<Item> stack;
    stack.push_back({std::move(top), topName});
    while (!stack.empty()) {
        // LIFO order: a key's children are visited before its later siblings, which gives
        // depth-first order with parents first.
        Item item = std::move(stack.back());
        stack.pop_back();
        // A false return from visit stops the whole walk, not just the branch; DoExport relies on
        // this.
        if (!visit(item.key, item.name))
            return;
        auto children = item.key.SubKeyNames();
        // Pushed in reverse so they come off the stack in the order SubKeyNames returned them.
        for (auto c = children.rbegin(); c != children.rend(); ++c) {
            RegKey sub;
            // Sub-keys that cannot be opened are skipped silently. The view flag is passed on so
            // the walk stays in one registry view.
            if (item.key.OpenSubKey(*c, KEY_READ | view, sub) == ERROR_SUCCESS)
                stack.push_back({std::move(sub), item.name + "\\" + *c});
        }
    }
}

// rfind gives npos when there is no backslash, and npos + 1 wraps to 0, so "HKLM" comes back
// whole; "HKLM\\A\\B" gives "B".
std::string LastName(const std::string& fullName) {
    return fullName.substr(fullName.rfind('\\') + 1);
}

// ---- query ----

// /f: what to look in and how to compare.
struct Search {
    std::string pattern;
    // All three places are searched by default; DoQuery narrows them when /k, /d or /v are given.
    bool keys = true, names = true, data = true, caseSensitive = false, exact = false;

    // "*" matches everything, even with /e. Otherwise /e compares the whole text and the default
    // is a substring test, either case-sensitive or not.
    bool Matches(const std::string& text) const {
        if (pattern == "*")
            return true;
        if (exact)
            return caseSensitive ? text == pattern : base::EqualsNoCase(text, pattern);
        return caseSensitive ? text.find(pattern) != std::string::npos
                             : base::FindNoCase(text, pattern) != std::string::npos;
    }
};

// Three modes: a search with a match count; a single value; or a listing of values, then sub-key
// names (or the full tree with /s).
int DoQuery(const RegArgs& a, HKey root, const std::string& sub, const std::string& fullName) {
    // An empty set means no /t filter, as typeOk shows.
    std::set<uint32_t> types;
    if (a.type && !ParseTypes(*a.type, types))
        return Syntax(a.op, "Invalid type \"" + *a.type + "\".");
    RegKey key;
    uint32_t rc = RegKey::Open(root, sub, KEY_READ | a.view, key);
    if (rc != ERROR_SUCCESS)
        return Fail(rc, fullName);
    Printer print{a.verbose, a.separator.value_or("\\0")};
    auto typeOk = [&](const RegValue& v) { return types.empty() || types.count(v.type) > 0; };

    // /s with /v NAME also takes the search path: it has to find the named value in every key
    // below, and it reports a count.
    if (a.find || (a.recurse && a.value)) {
        // A search: every key and value that matches, then their count.
        Search s;
        if (a.find) {
            s.pattern = *a.find;
            s.caseSensitive = a.caseSensitive;
            s.exact = a.exact;
            // If any of /k, /d or /v is given, only those places are searched. For example, "/f x
            // /k" searches key names alone.
            if (a.keysOnly || a.dataOnly || a.valueSwitch) {
                s.keys = a.keysOnly;
                s.data = a.dataOnly;
                s.names = a.valueSwitch;
            }
        }
        int matches = 0;
        std::printf("\n");
        auto visit = [&](const RegKey& k, const std::string& name) {
            // The starting key itself never counts as a key match; only keys below it are matched,
            // by their last name part.
            bool keyMatch = a.find && s.keys && name != fullName && s.Matches(LastName(name));
            std::vector<std::pair<std::string, RegValue>> found;
            std::string valueName;
            RegValue v;
            for (uint32_t i = 0; k.EnumValue(i, valueName, &v) == ERROR_SUCCESS; ++i) {
                // With /v NAME, only values whose name equals it (ignoring case) are considered,
                // and /t filters further.
                if (!typeOk(v) || (a.value && !base::EqualsNoCase(valueName, *a.value)))
                    continue;
                // Without /f (the /s /v case) every value that passes the filters counts as a hit.
                bool hit = !a.find || (s.names && s.Matches(valueName)) ||
                           (s.data && s.Matches(FormatData(v, print.separator)));
                if (hit)
                    found.emplace_back(valueName, v);
            }
            // A key's name is printed only if it matched or holds a hit; its values follow, then a
            // blank line.
            if (keyMatch || !found.empty())
                std::printf("%s\n", name.c_str());
            for (const auto& [n, value] : found)
                print.Value(n, value);
            if (!found.empty())
                std::printf("\n");
            // Each value hit counts once and a matching key name once more. For example, 2 values
            // plus the key name give 3.
            matches += static_cast<int>(found.size()) + (keyMatch ? 1 : 0);
            // Always true, so a search walks the whole tree.
            return true;
        };
        if (a.recurse) {
            // The key is moved into Walk; key is not used again on this path.
            Walk(std::move(key), fullName, a.view, visit);
        } else {
            // Without /s the key's own values and the names of its direct sub-keys.
            visit(key, fullName);
            // Without /s, child keys are matched by name here, because visit only sees the
            // starting key.
            if (a.find && s.keys)
                for (const auto& child : key.SubKeyNames())
                    if (s.Matches(child)) {
                        std::printf("%s\\%s\n", fullName.c_str(), child.c_str());
                        ++matches;
                    }
        }
        std::printf("End of search: %d match(es) found.\n", matches);
        // Reg.exe's convention: a search with no hits exits with 1.
        return matches ? 0 : 1;
    }

    // A single named value (or /ve) without /s and without a search.
    if (a.value) {
        RegValue v;
        rc = key.QueryValue(*a.value, v);
        // An empty name with not-found means the default value was never set; that is not an
        // error.
        if (rc == ERROR_FILE_NOT_FOUND && a.value->empty()) {
            // reg.exe shows an unset default value instead of failing.
            std::printf("\n%s\n    (Default)    REG_SZ    (value not set)\n\n", fullName.c_str());
            return 0;
        }
        if (rc != ERROR_SUCCESS)
            return Fail(rc, fullName);
        // A value that exists but fails the /t filter is reported as not found.
        if (!typeOk(v))
            return Fail(ERROR_FILE_NOT_FOUND, fullName);
        std::printf("\n%s\n", fullName.c_str());
        print.Value(*a.value, v);
        std::printf("\n");
        return 0;
    }

    // Prints the key name once, just before the first value that passes the filter, and returns
    // whether it was printed. A key whose values are all filtered out prints nothing.
    auto printValues = [&](const RegKey& k, const std::string& name, bool header) {
        std::string valueName;
        RegValue v;
        for (uint32_t i = 0; k.EnumValue(i, valueName, &v) == ERROR_SUCCESS; ++i) {
            if (!typeOk(v))
                continue;
            if (!header)
                std::printf("\n%s\n", name.c_str());
            header = true;
            print.Value(valueName, v);
        }
        return header;
    };
    // With /s every key is listed, including keys without matching values, which still get their
    // name line.
    if (a.recurse) {
        Walk(std::move(key), fullName, a.view, [&](const RegKey& k, const std::string& name) {
            // A key with no printable values still gets its name on a line of its own.
            if (!printValues(k, name, false))
                std::printf("\n%s\n", name.c_str());
            return true;
        });
        std::printf("\n");
        return 0;
    }
    // Without /s: the key's values, then the full name of each direct sub-key, without recursing.
    printValues(key, fullName, false);
    std::printf("\n");
    for (const auto& child : key.SubKeyNames())
        std::printf("%s\\%s\n", fullName.c_str(), child.c_str());
    return 0;
}

// ---- add ----

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out) {
    // Leading and trailing blanks are trimmed, so " 42 " is accepted.
    std::string t = base::Trim(text);
    // Signs are refused because strtoull would accept "-1" and wrap it around.
    if (t.empty() || t[0] == '-' || t[0] == '+')
        return false;
    // errno is reset so that an overflow set by strtoull (ERANGE) can be detected afterwards.
    errno = 0;
    char* end = nullptr;
    // "0x" alone does not count as hex; it is read as decimal, stops at 'x' and fails the end
    // check.
    bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    unsigned long long v = std::strtoull(hex ? t.c_str() + 2 : t.c_str(), &end, hex ? 16 : 10);
    // This rejects overflow, trailing junk, and any value above max. For example, "0x1F" gives 31,
    // while "4294967296" fails the DWORD limit of 0xFFFFFFFF.
    if (errno || *end || v > max)
        return false;
    out = v;
    return true;
}

// Turns hex digits into bytes. An odd count is padded with a leading zero, so "ABC" gives 0x0A
// 0xBC; empty text gives no bytes and succeeds.
bool ParseHex(const std::string& text, std::string& out) {
    std::string t = text.size() % 2 ? "0" + text : text;
    out.clear();
    for (size_t i = 0; i < t.size(); i += 2) {
        auto nib = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        int hi = nib(t[i]), lo = nib(t[i + 1]);
        // Any non-hex character, including a space or "0x", rejects the whole string.
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// Builds the value from /t, /d and /s first, so bad data fails before the key is created. It then
// creates or opens the key and writes the value, asking first if the value exists and /f was not
// given.
int DoAdd(const RegArgs& a, HKey root, const std::string& sub, const std::string& fullName) {
    uint32_t type = REG_SZ;
    if (a.type && !RegTypeFromName(*a.type, type)) {
        std::fprintf(stderr,
                     "ERROR: Invalid type \"%s\" for %s (use REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ, "
                     "REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE).\n",
                     a.type->c_str(), fullName.c_str());
        return 1;
    }
    // Without /v, /ve, /t or /d, name stays empty and only the key is created.
    std::optional<std::string> name = a.value;
    if (!name && (a.type || a.data))
        name = std::string(); // data without a name sets the default value
    RegValue v;
    // A missing /d gives empty data: "" for strings, 0 for numbers, no bytes for binary, and no
    // items for REG_MULTI_SZ.
    std::string data = a.data.value_or("");
    std::string separator = a.separator.value_or("\\0");
    auto badData = [&] {
        std::fprintf(stderr, "ERROR: Invalid data \"%s\" for %s in %s.\n", data.c_str(), RegTypeName(type),
                     fullName.c_str());
        return 1;
    };
    uint64_t n = 0;
    switch (type) {
    case REG_SZ:
        v = RegValue::Sz(data);
        break;
    case REG_EXPAND_SZ:
        v = RegValue::ExpandSz(data);
        break;
    case REG_DWORD:
        // An empty /d leaves n at 0, so "/t REG_DWORD" alone stores 0.
        if (!data.empty() && !ParseNumber(data, 0xFFFFFFFFull, n))
            return badData();
        v = RegValue::Dword(static_cast<uint32_t>(n));
        break;
    case REG_QWORD:
        // ~0ull is 2^64-1, so any unsigned 64-bit number passes; ParseNumber still catches
        // overflow beyond that.
        if (!data.empty() && !ParseNumber(data, ~0ull, n))
            return badData();
        v = RegValue::Qword(n);
        break;
    case REG_MULTI_SZ: {
        // An empty separator would make find() match at position 0 forever, so it is rejected
        // here.
        if (separator.empty())
            return Syntax(a.op, "The separator of /s is empty.");
        std::vector<std::string> items;
        if (!data.empty()) {
            std::string rest = data;
            // Splits on the whole separator string. With the default, "a\0b" typed literally gives
            // the items "a" and "b".
            for (size_t pos; (pos = rest.find(separator)) != std::string::npos;
                 rest.erase(0, pos + separator.size()))
                items.push_back(rest.substr(0, pos));
            items.push_back(rest);
        }
        // "a\0\0b" yields an empty middle item and is refused; empty data gives an empty list
        // instead.
        for (const auto& item : items)
            if (item.empty() && items.size() > 1)
                return badData(); // an empty item would end the list, as reg.exe refuses it
        v = RegValue::MultiSz(items);
        break;
    }
    // REG_BINARY, REG_NONE and any other type name RegTypeFromName accepts: the data is hex bytes,
    // and the requested type is set on them.
    default: {
        std::string bytes;
        if (!ParseHex(data, bytes))
            return badData();
        v = RegValue::Binary(bytes);
        v.type = type;
        break;
    }
    }
    RegKey key;
    // Create opens an existing key or makes it, so adding to an existing key only touches the
    // value.
    uint32_t rc = RegKey::Create(root, sub, KEY_READ | KEY_WRITE | a.view, key);
    if (rc != ERROR_SUCCESS)
        return Fail(rc, fullName);
    if (name) {
        RegValue old;
        // Only an existing value triggers the prompt; a new value is written without asking.
        if (!a.force && key.QueryValue(*name, old) == ERROR_SUCCESS &&
            !Confirm("Value " + (name->empty() ? std::string("(Default)") : *name) + " exists, overwrite"))
            return Canceled();
        rc = key.SetValue(*name, v);
        if (rc != ERROR_SUCCESS)
            return Fail(rc, fullName);
    }
    // Reported even when only the key was created and no value was written.
    std::printf("%s", kDone);
    return 0;
}

// ---- delete ----

int DoDelete(const RegArgs& a, HKey root, const std::string& sub, const std::string& fullName) {
    // Without /v, /ve or /va the whole key and its subtree are removed.
    if (!a.value && !a.allValues) {
        RegKey probe;
        // The key is opened first so a missing key fails before the user is asked to confirm.
        uint32_t rc = RegKey::Open(root, sub, KEY_READ | a.view, probe);
        if (rc != ERROR_SUCCESS)
            return Fail(rc, fullName);
        if (!a.force && !Confirm("Permanently delete the registry key " + fullName))
            return Canceled();
        // The view flag is passed through so the tree is deleted in the same view that was probed.
        rc = RegKey::DeleteTree(root, sub, a.view);
        if (rc != ERROR_SUCCESS)
            return Fail(rc, fullName);
        std::printf("%s", kDone);
        return 0;
    }
    // A value deletion needs write access to the key.
    RegKey key;
    uint32_t rc = RegKey::Open(root, sub, KEY_READ | KEY_WRITE | a.view, key);
    if (rc != ERROR_SUCCESS)
        return Fail(rc, fullName);
    if (a.value) {
        RegValue old;
        // Checked before asking, so a missing value fails without a prompt.
        if ((rc = key.QueryValue(*a.value, old)) != ERROR_SUCCESS)
            return Fail(rc, fullName);
        if (!a.force && !Confirm("Delete the registry value " + (a.value->empty() ? "(Default)" : *a.value)))
            return Canceled();
        if ((rc = key.DeleteValue(*a.value)) != ERROR_SUCCESS)
            return Fail(rc, fullName);
    } else {
        if (!a.force && !Confirm("Delete all values under the registry key " + fullName))
            return Canceled();
        // Deletes the names one by one and stops at the first failure; the values deleted before
        // it stay deleted.
        for (const auto& name : key.ValueNames())
            if ((rc = key.DeleteValue(name)) != ERROR_SUCCESS)
                return Fail(rc, fullName);
    }
    std::printf("%s", kDone);
    return 0;
}

// ---- export / import ----

int DoExport(const RegArgs& a, HKey root, const std::string& sub, const std::string& fullName) {
    // The source key is opened before the file is touched, so a missing key leaves any existing
    // file alone.
    RegKey key;
    uint32_t rc = RegKey::Open(root, sub, KEY_READ | a.view, key);
    if (rc != ERROR_SUCCESS)
        return Fail(rc, fullName);
    // The shown name is used in prompts and errors; the host path is used for file access.
    std::string file = HostFile(a.positional[1]);
    struct stat st {};
    // Any existing path, not only a regular file, triggers the prompt unless /y is given.
    if (!a.overwrite && ::stat(file.c_str(), &st) == 0 &&
        !Confirm("File " + a.positional[1] + " already exists. Overwrite"))
        return Canceled();
    // The whole export is built in memory first, so a failing walk leaves no partial file behind.
    RegFileWriter writer;
    std::string unwritable;
    // Same depth-first order as query /s: each key header comes before its values and sub-keys.
    Walk(std::move(key), fullName, a.view, [&](const RegKey& k, const std::string& name) {
        writer.Key(name);
        std::string valueName;
        RegValue v;
        for (uint32_t i = 0; k.EnumValue(i, valueName, &v) == ERROR_SUCCESS; ++i)
            if (!writer.Value(valueName, v)) {
                unwritable = name;
                return false;
            }
        return true;
    });
    if (!unwritable.empty()) {
        std::fprintf(stderr,
                     "ERROR: A value name in %s has a line break, which a registration file cannot hold.\n",
                     unwritable.c_str());
        return 1;
    }
    // Truncates any existing file; it is only opened after the export succeeded in memory.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string bytes = writer.Bytes();
    // Open, write and flush failures all end up here, with errno's text.
    if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
        std::fprintf(stderr, "ERROR: Cannot write %s: %s\n", a.positional[1].c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("%s", kDone);
    return 0;
}

// Reads and parses the whole file before changing anything, then applies the entries in order. A
// registry error stops at that entry, and the earlier entries stay applied.
int DoImport(const RegArgs& a) {
    const std::string& shown = a.positional[0];
    std::string file = HostFile(shown);
    RegFileLimits limits;
    struct stat st {};
    // stat follows the host path; a missing file gets errno's text, and a directory or device gets
    // "not a regular file".
    bool found = ::stat(file.c_str(), &st) == 0;
    if (!found || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "ERROR: Cannot open %s: %s\n", shown.c_str(),
                     found ? "not a regular file" : std::strerror(errno));
        return 1;
    }
    // Refused before reading, so a huge file costs nothing.
    if (static_cast<uint64_t>(st.st_size) > limits.maxFileBytes) {
        std::fprintf(stderr,
                     "ERROR: %s is larger than %llu MiB, the most reg import takes; nothing was imported.\n",
                     shown.c_str(), static_cast<unsigned long long>(limits.maxFileBytes >> 20));
        return 1;
    }
    std::ifstream in(file, std::ios::binary);
    // Sized from stat and then trimmed to what was actually read, in case the file shrank in
    // between.
    std::string content(static_cast<size_t>(st.st_size), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<size_t>(in.gcount()));
    std::vector<RegFileEntry> entries;
    std::string error;
    // A failed read reports errno; a parse error reports the parser's message; in both cases
    // nothing was written.
    if (!in || !ParseRegFile(content, entries, error, limits)) {
        std::fprintf(stderr, "ERROR: %s: %s; nothing was imported.\n", shown.c_str(),
                     in ? error.c_str() : std::strerror(errno));
        return 1;
    }
    // The key that the following value and value-delete entries apply to, reopened at each Key
    // entry.
    RegKey key;
    std::string keyName;
    for (const auto& e : entries) {
        uint32_t rc = ERROR_SUCCESS;
        // Used in the error message; value entries replace it with the name of their current key.
        std::string name = std::string(HKeyName(e.root)) + (e.subKey.empty() ? "" : "\\" + e.subKey);
        switch (e.kind) {
        case RegFileEntry::Key:
            keyName = name;
            // The previous key is closed before the next one is created.
            key.Close();
            rc = RegKey::Create(e.root, e.subKey, KEY_READ | KEY_WRITE | a.view, key);
            break;
        case RegFileEntry::DeleteKey:
            key.Close();
            rc = RegKey::DeleteTree(e.root, e.subKey, a.view);
            // Deleting a key or value that is already absent counts as success, so a file can be
            // imported again.
            if (rc == ERROR_FILE_NOT_FOUND)
                rc = ERROR_SUCCESS;
            break;
        case RegFileEntry::Value:
            rc = key.SetValue(e.name, e.value);
            name = keyName;
            break;
        case RegFileEntry::DeleteValue:
            rc = key.DeleteValue(e.name);
            if (rc == ERROR_FILE_NOT_FOUND)
                rc = ERROR_SUCCESS;
            name = keyName;
            break;
        }
        if (rc != ERROR_SUCCESS) {
            // e.line points the user at the entry in the file that failed.
            std::fprintf(stderr, "ERROR: Error accessing the registry: %s line %zu (%s): %s\n", shown.c_str(),
                         e.line, name.c_str(), SystemErrorMessage(rc).c_str());
            return 1;
        }
    }
    std::printf("%s", kDone);
    return 0;
}

// Checks for help first, then the operation, then the switches. The machine is opened only after
// the syntax and the key path have been checked, so usage errors never need it.
int Reg(const Args& args) {
    // Accepts reg.exe's "/?" and "-?" as well as "--help" and "-h".
    auto isHelp = [](const std::string& s) { return s == "/?" || s == "-?" || s == "--help" || s == "-h"; };
    if (args.empty())
        return Syntax("", "No operation given.");
    if (isHelp(args[0])) {
        std::printf("%s", kRegHelp);
        return 0;
    }
    RegArgs a;
    a.op = base::AsciiLower(args[0]);
    const VerbHelp* verb = FindVerb(a.op);
    if (!verb)
        return Syntax("", "Unknown operation \"" + args[0] + "\" (QUERY, ADD, DELETE, EXPORT or IMPORT).");
    // Help anywhere after the operation wins over every other argument, so "reg add x /? /bad"
    // still prints help.
    for (size_t i = 1; i < args.size(); ++i)
        if (isHelp(args[i])) {
            PrintVerbHelp(*verb);
            return 0;
        }
    // A nonzero result is the exit code of a syntax error that has already been printed.
    if (int rc = ParseArgs(args, a))
        return rc;
    if (a.op == "import")
        return OpenMachine() ? DoImport(a) : 3;
    HKey root;
    std::string sub;
    // After ParseArgs, positional holds at least one entry for every operation.
    const std::string& keyArg = a.positional[0];
    if (!ParseKeyPath(keyArg, root, sub))
        return InvalidKey(a.op, keyArg);
    // A root key holds no values and cannot be created or deleted.
    if (sub.empty() && (a.op == "add" || a.op == "delete"))
        return InvalidKey(a.op, keyArg);
    if (!OpenMachine())
        return 3;
    // The root's name plus the sub-key, e.g. the root's name and "Software\\Vendor" joined by a
    // backslash; this is the name shown in output and errors.
    std::string fullName = std::string(HKeyName(root)) + (sub.empty() ? "" : "\\" + sub);
    if (a.op == "query")
        return DoQuery(a, root, sub, fullName);
    if (a.op == "add")
        return DoAdd(a, root, sub, fullName);
    if (a.op == "export")
        return DoExport(a, root, sub, fullName);
    // delete is the only operation left, since FindVerb accepted the name and the others returned
    // above.
    return DoDelete(a, root, sub, fullName);
}

// A static object at namespace scope; the second and third texts are the tool's usage line and
// description.
ToolCommand reg("reg", "query|add|delete|export|import KEY|FILE ... (reg /? and reg query /? for details)",
                "reads and changes the registry like reg.exe", Reg);

} // namespace

} // namespace tools
