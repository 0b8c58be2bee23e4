// reg: query, add and delete registry keys and values with the syntax and output of Windows' reg.exe.

#include "tools/Command.h"

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/sim/Machine.h"
#include "platform/Registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace tools {

namespace {

using namespace platform;

constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";

struct RegArgs {
    std::string op, key;
    std::optional<std::string> value; // /v NAME, or "" for /ve
    bool allValues = false;           // /va
    bool recurse = false;             // /s (query)
    bool force = false;               // /f
    std::optional<std::string> type, data;
    std::string separator = "\\0";
    uint32_t view = 0;
};

int Syntax(const std::string& why) {
    std::fprintf(stderr, "ERROR: Invalid syntax. %s\nType \"vandrel-machine reg /?\" for usage.\n",
                 why.c_str());
    return 1;
}

int Fail(uint32_t code, const std::string& key) {
    if (code == ERROR_FILE_NOT_FOUND) {
        std::fprintf(stderr, "%s\n", kNotFound);
    } else if (code == ERROR_ACCESS_DENIED) {
        std::fprintf(stderr, "ERROR: Access is denied. (%s)\n", key.c_str());
    } else {
        std::fprintf(stderr, "ERROR: %s (%s, error %u)\n", SystemErrorMessage(code).c_str(), key.c_str(),
                     code);
    }
    return 1;
}

void Usage() {
    std::printf(
        "REG QUERY KeyName [/v ValueName | /ve] [/s] [/reg:32 | /reg:64]\n"
        "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f] [/reg:32 | /reg:64]\n"
        "REG DELETE KeyName [/v ValueName | /ve | /va] [/f] [/reg:32 | /reg:64]\n\n"
        "  KeyName  ROOTKEY\\SubKey, ROOTKEY = HKLM | HKCU | HKCR | HKU (or their long names)\n"
        "  Type     REG_SZ | REG_MULTI_SZ | REG_EXPAND_SZ | REG_DWORD | REG_QWORD | REG_BINARY | REG_NONE\n");
}

bool Confirm(const std::string& question) {
    std::printf("%s (Yes/No)? ", question.c_str());
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    answer = base::AsciiLower(base::Trim(answer));
    return answer == "y" || answer == "yes";
}

std::string HexBytes(const std::string& data) {
    return base::AsciiUpper(base::ToHex(data.data(), data.size()));
}

std::string FormatData(const RegValue& v) {
    char buf[32];
    switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return v.AsString();
    case REG_MULTI_SZ:
        return base::Join(v.AsMultiString(), "\\0");
    case REG_DWORD:
        if (v.data.size() != 4)
            return HexBytes(v.data);
        std::snprintf(buf, sizeof buf, "0x%x", v.AsDword());
        return buf;
    case REG_QWORD:
        if (v.data.size() != 8)
            return HexBytes(v.data);
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v.AsQword()));
        return buf;
    default:
        return HexBytes(v.data);
    }
}

void PrintValue(const std::string& name, const RegValue& v) {
    std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), RegTypeName(v.type),
                FormatData(v).c_str());
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out) {
    std::string t = base::Trim(text);
    if (t.empty() || t[0] == '-' || t[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    unsigned long long v = std::strtoull(hex ? t.c_str() + 2 : t.c_str(), &end, hex ? 16 : 10);
    if (errno || *end || v > max)
        return false;
    out = v;
    return true;
}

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
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// ---- query ----

struct Query {
    HKey root;
    uint32_t view;
    std::optional<std::string> value;
    int matches = 0;

    // Prints one key block; with /v only keys holding that value print.
    void PrintKey(const RegKey& key, const std::string& fullName, bool always) {
        if (value) {
            RegValue v;
            if (key.QueryValue(*value, v) != ERROR_SUCCESS)
                return;
            std::printf("\n%s\n", fullName.c_str());
            PrintValue(*value, v);
            ++matches;
            return;
        }
        std::string name;
        RegValue v;
        bool header = false;
        for (uint32_t i = 0; key.EnumValue(i, name, &v) == ERROR_SUCCESS; ++i) {
            if (!header)
                std::printf("\n%s\n", fullName.c_str());
            header = true;
            PrintValue(name, v);
        }
        if (!header && always)
            std::printf("\n%s\n", fullName.c_str());
    }

    void Recurse(const RegKey& key, const std::string& fullName) {
        PrintKey(key, fullName, !value);
        for (const auto& child : key.SubKeyNames()) {
            RegKey sub;
            if (key.OpenSubKey(child, KEY_READ | view, sub) == ERROR_SUCCESS)
                Recurse(sub, fullName + "\\" + child);
        }
    }
};

int DoQuery(const RegArgs& a, HKey root, const std::string& sub, const std::string& fullName) {
    RegKey key;
    uint32_t rc = RegKey::Open(root, sub, KEY_READ | a.view, key);
    if (rc != ERROR_SUCCESS)
        return Fail(rc, fullName);
    Query q{root, a.view, a.value};
    if (a.recurse) {
        q.Recurse(key, fullName);
        if (a.value) {
            std::printf("End of search: %d match(es) found.\n", q.matches);
            return q.matches ? 0 : 1;
        }
        std::printf("\n");
        return 0;
    }
    if (a.value) {
        RegValue v;
        rc = key.QueryValue(*a.value, v);
        if (rc == ERROR_FILE_NOT_FOUND && a.value->empty()) {
            // reg.exe shows an unset default value instead of failing.
            std::printf("\n%s\n    (Default)    REG_SZ    (value not set)\n\n", fullName.c_str());
            return 0;
        }
        if (rc != ERROR_SUCCESS)
            return Fail(rc, fullName);
        std::printf("\n%s\n", fullName.c_str());
        PrintValue(*a.value, v);
        std::printf("\n");
        return 0;
    }
    q.PrintKey(key, fullName, false);
    std::printf("\n");
    for (const auto& child : key.SubKeyNames())
        std::printf("%s\\%s\n", fullName.c_str(), child.c_str());
    return 0;
}

// ---- add ----

int DoAdd(const RegArgs& a, HKey root, const std::string& sub, const std::string& fullName) {
    uint32_t type = REG_SZ;
    if (a.type && !RegTypeFromName(*a.type, type)) {
        std::fprintf(stderr,
                     "ERROR: Invalid type \"%s\" for %s (use REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ, "
                     "REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE).\n",
                     a.type->c_str(), fullName.c_str());
        return 1;
    }
    std::optional<std::string> name = a.value;
    if (!name && (a.type || a.data))
        name = std::string(); // data without a name sets the default value
    RegValue v;
    std::string data = a.data.value_or("");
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
        if (!data.empty() && !ParseNumber(data, 0xFFFFFFFFull, n))
            return badData();
        v = RegValue::Dword(static_cast<uint32_t>(n));
        break;
    case REG_QWORD:
        if (!data.empty() && !ParseNumber(data, ~0ull, n))
            return badData();
        v = RegValue::Qword(n);
        break;
    case REG_MULTI_SZ: {
        std::vector<std::string> items;
        if (!data.empty()) {
            std::string rest = data;
            for (size_t pos; (pos = rest.find(a.separator)) != std::string::npos;
                 rest.erase(0, pos + a.separator.size()))
                items.push_back(rest.substr(0, pos));
            items.push_back(rest);
        }
        for (const auto& item : items)
            if (item.empty() && items.size() > 1)
                return badData(); // an empty item would end the list, as reg.exe refuses it
        v = RegValue::MultiSz(items);
        break;
    }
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
    uint32_t rc = RegKey::Create(root, sub, KEY_READ | KEY_WRITE | a.view, key);
    if (rc != ERROR_SUCCESS)
        return Fail(rc, fullName);
    if (name) {
        RegValue old;
        if (!a.force && key.QueryValue(*name, old) == ERROR_SUCCESS &&
            !Confirm("Value " + (name->empty() ? std::string("(Default)") : *name) + " exists, overwrite")) {
            std::printf("The operation was canceled by the user.\n");
            return 1;
        }
        rc = key.SetValue(*name, v);
        if (rc != ERROR_SUCCESS)
            return Fail(rc, fullName);
    }
    std::printf("The operation completed successfully.\n");
    return 0;
}

// ---- delete ----

int DoDelete(const RegArgs& a, HKey root, const std::string& sub, const std::string& fullName) {
    if (!a.value && !a.allValues) {
        if (sub.empty())
            return Syntax("The root key " + fullName + " cannot be deleted.");
        RegKey probe;
        uint32_t rc = RegKey::Open(root, sub, KEY_READ | a.view, probe);
        if (rc != ERROR_SUCCESS)
            return Fail(rc, fullName);
        if (!a.force && !Confirm("Permanently delete the registry key " + fullName)) {
            std::printf("The operation was canceled by the user.\n");
            return 1;
        }
        rc = RegKey::DeleteTree(root, sub, a.view);
        if (rc != ERROR_SUCCESS)
            return Fail(rc, fullName);
        std::printf("The operation completed successfully.\n");
        return 0;
    }
    RegKey key;
    uint32_t rc = RegKey::Open(root, sub, KEY_READ | KEY_WRITE | a.view, key);
    if (rc != ERROR_SUCCESS)
        return Fail(rc, fullName);
    if (a.value) {
        RegValue old;
        if ((rc = key.QueryValue(*a.value, old)) != ERROR_SUCCESS)
            return Fail(rc, fullName);
        if (!a.force &&
            !Confirm("Delete the registry value " + (a.value->empty() ? "(Default)" : *a.value))) {
            std::printf("The operation was canceled by the user.\n");
            return 1;
        }
        if ((rc = key.DeleteValue(*a.value)) != ERROR_SUCCESS)
            return Fail(rc, fullName);
    } else {
        if (!a.force && !Confirm("Delete all values under the registry key " + fullName)) {
            std::printf("The operation was canceled by the user.\n");
            return 1;
        }
        for (const auto& name : key.ValueNames())
            if ((rc = key.DeleteValue(name)) != ERROR_SUCCESS)
                return Fail(rc, fullName);
    }
    std::printf("The operation completed successfully.\n");
    return 0;
}

int Reg(const Args& args) {
    if (args.empty() || args[0] == "/?" || args[0] == "-?" || args[0] == "--help") {
        Usage();
        return args.empty() ? 1 : 0;
    }
    RegArgs a;
    a.op = base::AsciiLower(args[0]);
    if (a.op != "query" && a.op != "add" && a.op != "delete")
        return Syntax("Unknown operation \"" + args[0] + "\" (QUERY, ADD or DELETE).");
    if (args.size() < 2)
        return Syntax("No key name given.");
    a.key = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        std::string opt = args[i];
        if (opt.size() > 1 && opt[0] == '-')
            opt[0] = '/';
        opt = base::AsciiLower(opt);
        bool next = i + 1 < args.size();
        if (opt == "/v" && next && !a.value && !a.allValues)
            a.value = args[++i];
        else if (opt == "/ve" && !a.value && !a.allValues)
            a.value = std::string();
        else if (opt == "/va" && a.op == "delete" && !a.value)
            a.allValues = true;
        else if (opt == "/f")
            a.force = true;
        else if (opt == "/s" && a.op == "query")
            a.recurse = true;
        else if (opt == "/s" && a.op == "add" && next)
            a.separator = args[++i];
        else if (opt == "/t" && a.op == "add" && next)
            a.type = args[++i];
        else if (opt == "/d" && a.op == "add" && next)
            a.data = args[++i];
        else if (opt == "/reg:32")
            a.view = KEY_WOW64_32KEY;
        else if (opt == "/reg:64")
            a.view = KEY_WOW64_64KEY;
        else
            return Syntax("Unexpected argument \"" + args[i] + "\".");
    }
    HKey root;
    std::string sub;
    if (!ParseKeyPath(a.key, root, sub)) {
        std::fprintf(stderr, "ERROR: Invalid key name \"%s\" (it must start with HKLM, HKCU, HKCR or HKU).\n",
                     a.key.c_str());
        return 1;
    }
    if (!OpenMachine())
        return 3;
    std::string fullName = std::string(HKeyName(root)) + (sub.empty() ? "" : "\\" + sub);
    if (a.op == "query")
        return DoQuery(a, root, sub, fullName);
    if (a.op == "add")
        return DoAdd(a, root, sub, fullName);
    return DoDelete(a, root, sub, fullName);
}

ToolCommand reg("reg", "query|add|delete KEY [/v NAME | /ve] [/s] [/t TYPE] [/d DATA] [/f] [/reg:32|/reg:64]",
                "reads and changes the registry like reg.exe (reg /? for details)", Reg);

} // namespace

} // namespace tools
