// vandrel-cli inf parse|files|params FILE and vandrel-cli vendor NAME.
// FILE is a Windows path of the machine ("C:\...") or a path of the host; host files are read here and
// handed to the parser as loaded INI objects, so no machine is needed for them. "inf parse" also takes
// several files or folders (their .inf files, recursively), so a corpus costs one process start.
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "cli/Command.h"
#include "driverinfo/InfParser.h"
#include "driverinfo/Vendors.h"
#include "platform/Errors.h"
#include "platform/Files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

bool IsWindowsPathArg(const std::string& p) {
    return (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
            (p[2] == '\\' || p[2] == '/')) ||
           p.rfind("\\\\", 0) == 0;
}

// Loads FILE as an INF, or prints one line on stderr and returns false.
bool LoadInf(const std::string& path, base::IniFile& inf) {
    std::string bytes;
    if (IsWindowsPathArg(path)) {
        if (!platform::ReadFileBytes(path, bytes)) {
            std::fprintf(stderr, "vandrel-cli: cannot read %s: %s\n", path.c_str(),
                         platform::SystemErrorMessage(platform::GetLastError()).c_str());
            return false;
        }
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vandrel-cli: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        bytes = ss.str();
    }
    std::string text;
    base::DecodeText(bytes, driverinfo::kInfEncoding, text);
    inf.SetFileName(path);
    // A driver INF is text with sections; binary data or a sectionless file is something else.
    if (text.find('\0') != std::string::npos || !inf.LoadFromBytes(bytes, driverinfo::kInfEncoding) ||
        inf.ReadSections().empty()) {
        std::fprintf(stderr, "vandrel-cli: %s is not an INF file\n", path.c_str());
        return false;
    }
    return true;
}

bool OneFile(const CliArgs& a, const char* usage) {
    if (a.positional.size() == 1)
        return true;
    std::fprintf(stderr, "usage: vandrel-cli %s\n", usage);
    return false;
}

std::vector<std::string> CommaList(const std::string& s) {
    std::vector<std::string> out;
    for (const std::string& item : base::Split(s, ','))
        if (std::string t = base::Trim(item); !t.empty())
            out.push_back(t);
    return out;
}

nlohmann::json RowJson(const driverinfo::TDriver& r) {
    return {{"os", r.OS},
            {"hid", r.HID},
            {"description", r.Description},
            {"version", r.Version},
            {"date", r.Date},
            {"provider", r.Provider},
            {"class", r.ClassName},
            {"manufacturer", r.Manufacturer},
            {"installSection", r.InstallSection},
            {"sectionWindows", r.SectionWindows},
            {"decorator", r.Decorator},
            {"modelSection", r.ModelSection},
            {"hasCopyInf", r.HasCopyInf}};
}

// The rows as the indented array one file has always printed, written row by row: a whole JSON tree
// of a large INF costs many times the rows themselves.
void StreamRowsIndented(const std::vector<driverinfo::TDriver>& rows) {
    if (rows.empty()) {
        std::cout << "[]\n";
        return;
    }
    std::cout << "[\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        std::cout << "  " << base::ReplaceAll(RowJson(rows[i]).dump(2), "\n", "\n  ")
                  << (i + 1 < rows.size() ? ",\n" : "\n");
    }
    std::cout << "]\n";
}

// {"file":...,"rows":[...]} on one line, rows written one at a time.
void StreamFileObject(const std::string& path, const std::vector<driverinfo::TDriver>& rows) {
    std::cout << "{\"file\":" << nlohmann::json(path).dump() << ",\"rows\":[";
    for (size_t i = 0; i < rows.size(); ++i)
        std::cout << (i ? "," : "") << RowJson(rows[i]).dump();
    std::cout << "]}\n";
}

void PrintRowsTable(const std::vector<driverinfo::TDriver>& rows) {
    for (const auto& r : rows)
        std::printf("%-7s %-50s %-16s %s  %s  [%s]\n", r.OS.c_str(), r.HID.c_str(), r.Version.c_str(),
                    r.Date.c_str(), r.Description.c_str(), r.SectionWindows.c_str());
}

bool IsInfName(std::string_view name) { return base::EndsWithNoCase(name, ".inf"); }

// The files an argument stands for: itself, or the .inf files under a folder, sorted.
std::vector<std::string> ExpandInfArg(const std::string& arg) {
    std::vector<std::string> out;
    if (IsWindowsPathArg(arg)) {
        if (!platform::DirectoryExists(arg))
            return {arg};
        std::vector<std::string> pending{arg};
        while (!pending.empty()) {
            std::string dir = pending.back();
            pending.pop_back();
            if (!dir.empty() && dir.back() != '\\')
                dir += '\\';
            for (const platform::FindData& f : platform::FindFiles(dir + "*")) {
                if (f.attributes & platform::FILE_ATTRIBUTE_DIRECTORY)
                    pending.push_back(dir + f.name);
                else if (IsInfName(f.name))
                    out.push_back(dir + f.name);
            }
        }
    } else {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (!fs::is_directory(arg, ec))
            return {arg};
        for (fs::recursive_directory_iterator it(arg, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec) && IsInfName(it->path().filename().string()))
                out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

int RunInfParse(const std::vector<std::string>& raw) {
    CliArgs a = ParseCliArgs(raw, {"--os"});
    if (a.positional.empty()) {
        std::fprintf(stderr, "usage: vandrel-cli inf parse FILE|FOLDER... [--os KEY[,KEY...]] [--json]\n");
        return 2;
    }
    const std::vector<std::string> keys = CommaList(a.Get("--os"));
    std::vector<std::string> files;
    bool anyFolder = false;
    for (const std::string& p : a.positional) {
        std::vector<std::string> expanded = ExpandInfArg(p);
        anyFolder |= expanded.size() != 1 || expanded[0] != p;
        files.insert(files.end(), expanded.begin(), expanded.end());
    }
    const bool single = a.positional.size() == 1 && !anyFolder;
    int rc = 0;
    std::vector<driverinfo::TDriver> rows;
    for (const std::string& path : files) {
        base::IniFile inf;
        bool ok = LoadInf(path, inf);
        if (ok && !driverinfo::ParseInfFile(inf, path, keys, rows)) {
            std::fprintf(stderr, "vandrel-cli: %s could not be parsed\n", path.c_str());
            ok = false;
        }
        if (!ok) {
            rc = 1;
            if (!single && a.json())
                std::cout << nlohmann::json{{"file", path}, {"error", "not parsed"}}.dump() << "\n";
            continue;
        }
        if (single && a.json())
            StreamRowsIndented(rows);
        else if (a.json())
            StreamFileObject(path, rows);
        else {
            if (!single)
                std::printf("== %s\n", path.c_str());
            PrintRowsTable(rows);
        }
        std::cout.flush();
        std::fflush(stdout);
    }
    return rc;
}

int RunInfFiles(const std::vector<std::string>& raw) {
    CliArgs a = ParseCliArgs(raw, {"--sections"});
    const char* usage = "inf files FILE --sections A[,B...] [--x64] [--all-sources] [--json]";
    if (!OneFile(a, usage))
        return 2;
    if (!a.Has("--all-sources") && a.Get("--sections").empty()) {
        std::fprintf(stderr, "usage: vandrel-cli %s\n", usage);
        return 2;
    }
    base::IniFile inf;
    if (!LoadInf(a.positional[0], inf))
        return 1;
    auto files = driverinfo::GetInfFiles(inf, a.positional[0], a.Get("--sections"), a.Has("--x64"),
                                         a.Has("--all-sources"));
    if (a.json()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& f : files)
            out.push_back({{"source", f.Source}, {"destination", f.Destination}});
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    for (const auto& f : files)
        std::printf("%s%s%s\n", f.Source.c_str(), f.Destination.empty() ? "" : " -> ", f.Destination.c_str());
    return 0;
}

int RunInfParams(const std::vector<std::string>& raw) {
    CliArgs a = ParseCliArgs(raw, {"--section"});
    const char* usage = "inf params FILE --section S [--json]";
    if (!OneFile(a, usage) || a.Get("--section").empty()) {
        std::fprintf(stderr, "usage: vandrel-cli %s\n", usage);
        return 2;
    }
    base::IniFile inf;
    if (!LoadInf(a.positional[0], inf))
        return 1;
    base::TDateTime date = 0;
    std::string provider, className, version;
    bool ok = driverinfo::ExtractParamsFromInf(inf, a.positional[0], a.Get("--section"), date, provider, className,
                                               version);
    // Day 1 and day 2 are the routine's "no date" and "bad date" marks.
    std::string dateText = date > 2 ? base::FormatDateTime("yyyy-mm-dd", date) : "";
    if (a.json()) {
        nlohmann::json out = {{"class", className}, {"provider", provider}, {"version", version},
                              {"date", dateText},   {"complete", ok}};
        std::cout << out.dump(2) << "\n";
    } else {
        std::printf("Class:    %s\nProvider: %s\nVersion:  %s\nDate:     %s\n", className.c_str(),
                    provider.c_str(), version.c_str(), dateText.c_str());
    }
    if (!ok) {
        std::fprintf(stderr, "vandrel-cli: %s lacks a valid class, provider, version or date\n",
                     a.positional[0].c_str());
        return 1;
    }
    return 0;
}

int RunVendor(const std::vector<std::string>& raw) {
    CliArgs a = ParseCliArgs(raw, {});
    if (a.positional.empty()) {
        std::fprintf(stderr, "usage: vandrel-cli vendor NAME [--json]\n");
        return 2;
    }
    std::string name;
    for (const std::string& p : a.positional)
        name += (name.empty() ? "" : " ") + p;
    std::string canonical = driverinfo::CanonicalVendorName(name);
    std::string token = driverinfo::VendorToken(name);
    if (a.json()) {
        nlohmann::json out = {{"name", name}, {"canonical", canonical}, {"token", token}};
        std::cout << out.dump(2) << "\n";
    } else {
        std::printf("Canonical: %s\nToken:     %s\n", canonical.c_str(), token.c_str());
    }
    return 0;
}

CliCommand regParse({"inf", "parse"}, "FILE|FOLDER... [--os KEY[,KEY...]] [--json]",
                    "hardware IDs, versions and dates an INF installs, per OS key; several files or "
                    "folders give one JSON object per file",
                    RunInfParse);
CliCommand regFiles({"inf", "files"}, "FILE --sections A[,B...] [--x64] [--all-sources] [--json]",
                    "files an INF's install sections copy, with their package paths", RunInfFiles);
CliCommand regParams({"inf", "params"}, "FILE --section S [--json]",
                     "class, provider, version and date of an install section", RunInfParams);
CliCommand regVendor({"vendor"}, "NAME [--json]", "canonical vendor name and vendor token", RunVendor);

} // namespace
