// vandrel-cli inf parse|files|params FILE and vandrel-cli vendor NAME.
// FILE is a Windows path of the machine ("C:\...") or a path of the host; host files are read here and
// handed to the parser as loaded INI objects, so no machine is needed for them.
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "cli/Command.h"
#include "driverinfo/InfParser.h"
#include "driverinfo/Vendors.h"
#include "platform/Errors.h"
#include "platform/Files.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
    base::DecodeText(bytes, base::TextEncoding::Auto, text);
    inf.SetFileName(path);
    // A driver INF is text with sections; binary data or a sectionless file is something else.
    if (text.find('\0') != std::string::npos || !inf.LoadFromBytes(bytes) || inf.ReadSections().empty()) {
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

int RunInfParse(const std::vector<std::string>& raw) {
    CliArgs a = ParseCliArgs(raw, {"--os"});
    if (!OneFile(a, "inf parse FILE [--os KEY[,KEY...]] [--json]"))
        return 2;
    base::IniFile inf;
    if (!LoadInf(a.positional[0], inf))
        return 1;
    std::vector<std::string> keys = CommaList(a.Get("--os"));
    std::vector<driverinfo::TDriver> rows;
    if (!driverinfo::ParseInfFile(inf, a.positional[0], keys, rows)) {
        std::fprintf(stderr, "vandrel-cli: %s could not be parsed\n", a.positional[0].c_str());
        return 1;
    }
    if (a.json()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& r : rows)
            out.push_back({{"os", r.OS},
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
                           {"hasCopyInf", r.HasCopyInf}});
        std::cout << out.dump(2) << "\n";
        return 0;
    }
    for (const auto& r : rows)
        std::printf("%-7s %-50s %-16s %s  %s  [%s]\n", r.OS.c_str(), r.HID.c_str(), r.Version.c_str(),
                    r.Date.c_str(), r.Description.c_str(), r.SectionWindows.c_str());
    return 0;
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

CliCommand regParse({"inf", "parse"}, "FILE [--os KEY[,KEY...]] [--json]",
                    "hardware IDs, versions and dates an INF installs, per OS key", RunInfParse);
CliCommand regFiles({"inf", "files"}, "FILE --sections A[,B...] [--x64] [--all-sources] [--json]",
                    "files an INF's install sections copy, with their package paths", RunInfFiles);
CliCommand regParams({"inf", "params"}, "FILE --section S [--json]",
                     "class, provider, version and date of an install section", RunInfParams);
CliCommand regVendor({"vendor"}, "NAME [--json]", "canonical vendor name and vendor token", RunVendor);

} // namespace
