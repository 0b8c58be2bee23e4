// vandrel-cli inf parse|files|params FILE and vandrel-cli vendor NAME.
// FILE is a Windows path of the machine ("C:\...") or a path of the host; host files are read here and
// handed to the parser as loaded INI objects, so no machine is needed for them.
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/Text.h"
#include "cli/ArgFiles.h"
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
#include <memory>
#include <set>
#include <sstream>

namespace {

// Loads FILE as an INF; false with the reason.
bool LoadInf(const std::string& path, base::IniFile& inf, std::string& error) {
    std::string bytes;
    if (!ReadArgFile(path, bytes, error))
        return false;
    std::string text;
    base::DecodeText(bytes, driverinfo::kInfEncoding, text);
    inf.SetFileName(path);
    // A driver INF is text with sections; binary data or a sectionless file is something else.
    if (text.find('\0') != std::string::npos || !inf.LoadFromBytes(bytes, driverinfo::kInfEncoding) ||
        inf.ReadSections().empty()) {
        error = path + " is not an INF file";
        return false;
    }
    return true;
}

// Loads FILE as an INF, or reports why (JSON error object with --json) and returns false.
bool LoadInf(const std::string& path, base::IniFile& inf, bool json) {
    std::string error;
    if (LoadInf(path, inf, error))
        return true;
    CliFail(json, cliutil::kFailed, error);
    return false;
}

std::vector<std::string> CommaList(const std::string& s) {
    std::vector<std::string> out;
    for (const std::string& item : base::Split(s, ','))
        if (std::string t = base::Trim(item); !t.empty())
            out.push_back(t);
    return out;
}

bool KnownOsKey(const std::string& key) {
    for (const auto* list : {&driverinfo::kAllOsKeys32, &driverinfo::kAllOsKeys64, &driverinfo::kWin10Keys32,
                             &driverinfo::kWin10Keys64})
        if (std::find(list->begin(), list->end(), key) != list->end())
            return true;
    return false;
}

// Install sections that model lines name but the file lacks, plain or decorated: the parser leaves their
// hardware IDs out without a word.
std::vector<std::string> MissingInstallSections(const base::IniFile& inf) {
    std::set<std::string> sections;
    for (const std::string& s : inf.ReadSections())
        sections.insert(base::AsciiLower(s));
    auto exists = [&](const std::string& name) {
        const std::string lower = base::AsciiLower(name);
        if (sections.count(lower))
            return true;
        auto next = sections.lower_bound(lower + ".");
        return next != sections.end() && next->starts_with(lower + ".");
    };
    auto valueOf = [](const std::string& line) {
        size_t eq = line.find('=');
        return eq == std::string::npos ? line : line.substr(eq + 1);
    };
    std::vector<std::string> missing;
    std::set<std::string> seen;
    for (const std::string& maker : inf.ReadSectionValues("Manufacturer")) {
        std::vector<std::string> fields = base::Split(valueOf(maker), ',');
        if (fields.empty())
            continue;
        const std::string models = base::Trim(fields[0]);
        std::vector<std::string> modelSections{models};
        for (size_t i = 1; i < fields.size(); ++i)
            if (std::string d = base::Trim(fields[i]); !d.empty())
                modelSections.push_back(models + "." + d);
        for (const std::string& section : modelSections)
            for (const std::string& line : inf.ReadSectionValues(section)) {
                std::string install = base::Trim(base::Split(valueOf(line), ',').front());
                if (install.empty() || install.front() == '%' || exists(install) ||
                    !seen.insert(base::AsciiLower(install)).second)
                    continue;
                missing.push_back(install);
            }
    }
    return missing;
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

bool IsInfName(std::string_view name) {
    return base::EndsWithNoCase(name, ".inf");
}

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

struct InfOptions {
    std::vector<std::string> files; // inf parse: files and folders
    std::string file, os, sections, section;
    bool x64 = false, allSources = false, json = false;
};

int RunInfParse(const InfOptions& o) {
    std::vector<std::string> keys = CommaList(o.os);
    for (const std::string& key : keys)
        if (!KnownOsKey(key))
            return CliFail(o.json, cliutil::kUsage,
                           "unknown OS key \"" + key + "\" for --os (such as 10_64, 7_32, 105_64)");
    std::vector<std::string> files;
    bool anyFolder = false;
    for (const std::string& p : o.files) {
        std::vector<std::string> expanded = ExpandInfArg(p);
        anyFolder |= expanded.size() != 1 || expanded[0] != p;
        files.insert(files.end(), expanded.begin(), expanded.end());
    }
    // One file keeps the output it always had; several print one object per file, row by row.
    const bool single = o.files.size() == 1 && !anyFolder;
    int code = cliutil::kOk;
    std::vector<driverinfo::TDriver> rows;
    for (const std::string& path : files) {
        base::IniFile inf;
        std::string error;
        bool ok = LoadInf(path, inf, error);
        if (ok && !driverinfo::ParseInfFile(inf, path, keys, rows)) {
            error = path + " could not be parsed";
            ok = false;
        }
        if (!ok) {
            if (single)
                return CliFail(o.json, cliutil::kFailed, error);
            code = cliutil::kFailed;
            std::fprintf(stderr, "vandrel-cli: %s\n", error.c_str());
            if (o.json)
                std::cout << nlohmann::json{{"file", path}, {"error", error}}.dump() << "\n";
            continue;
        }
        const std::vector<std::string> missing = MissingInstallSections(inf);
        if (!missing.empty() && code == cliutil::kOk)
            code = cliutil::kProblems;
        for (const std::string& section : missing)
            std::fprintf(stderr, "vandrel-cli: %s has no install section [%s]\n", path.c_str(),
                         section.c_str());
        if (single && o.json)
            StreamRowsIndented(rows);
        else if (o.json)
            StreamFileObject(path, rows);
        else {
            if (!single)
                std::printf("== %s\n", path.c_str());
            PrintRowsTable(rows);
        }
        std::cout.flush();
        std::fflush(stdout);
    }
    return code;
}

int RunInfFiles(const InfOptions& o) {
    if (!o.allSources && o.sections.empty())
        return CliFail(o.json, cliutil::kUsage, "inf files needs --sections or --all-sources");
    base::IniFile inf;
    if (!LoadInf(o.file, inf, o.json))
        return cliutil::kFailed;
    for (const std::string& section : CommaList(o.sections))
        if (!inf.SectionExists(section))
            return CliFail(o.json, cliutil::kUsage, o.file + " has no section [" + section + "]");
    auto files = driverinfo::GetInfFiles(inf, o.file, o.sections, o.x64, o.allSources);
    if (o.json) {
        nlohmann::ordered_json out;
        out["summary"] = {{"file", o.file}, {"count", files.size()}};
        out["files"] = nlohmann::ordered_json::array();
        for (const auto& f : files)
            out["files"].push_back({{"source", f.Source}, {"destination", f.Destination}});
        cliutil::PrintJson(out.dump(2));
        return cliutil::kOk;
    }
    for (const auto& f : files)
        std::printf("%s%s%s\n", f.Source.c_str(), f.Destination.empty() ? "" : " -> ", f.Destination.c_str());
    return cliutil::kOk;
}

int RunInfParams(const InfOptions& o) {
    base::IniFile inf;
    if (!LoadInf(o.file, inf, o.json))
        return cliutil::kFailed;
    if (!inf.SectionExists(o.section))
        return CliFail(o.json, cliutil::kUsage, o.file + " has no section [" + o.section + "]");
    base::TDateTime date = 0;
    std::string provider, className, version;
    bool ok = driverinfo::ExtractParamsFromInf(inf, o.file, o.section, date, provider, className, version);
    // Day 1 and day 2 are the routine's "no date" and "bad date" marks.
    std::string dateText = date > 2 ? base::FormatDateTime("yyyy-mm-dd", date) : "";
    if (!ok)
        return CliFail(o.json, cliutil::kFailed,
                       o.file + " lacks a valid class, provider, version or date in [" + o.section + "]");
    if (o.json) {
        nlohmann::ordered_json out = {{"file", o.file},         {"section", o.section},
                                      {"className", className}, {"provider", provider},
                                      {"version", version},     {"date", dateText}};
        cliutil::PrintJson(out.dump(2));
    } else {
        std::printf("Class:    %s\nProvider: %s\nVersion:  %s\nDate:     %s\n", className.c_str(),
                    provider.c_str(), version.c_str(), dateText.c_str());
    }
    return cliutil::kOk;
}

int RunVendor(const std::vector<std::string>& words, bool json) {
    std::string name;
    for (const std::string& p : words)
        name += (name.empty() ? "" : " ") + p;
    std::string canonical = driverinfo::CanonicalVendorName(name);
    std::string token = driverinfo::VendorToken(name);
    if (json) {
        nlohmann::ordered_json out = {{"name", name}, {"canonical", canonical}, {"token", token}};
        cliutil::PrintJson(out.dump(2));
    } else {
        std::printf("Canonical: %s\nToken:     %s\n", canonical.c_str(), token.c_str());
    }
    return cliutil::kOk;
}

CLI::Option* AddFile(CLI::App& cmd, std::string& file) {
    return cmd.add_option("FILE", file, "INF file: a path of the machine (C:\\...) or of this host")
        ->required()
        ->type_name("");
}

CliCommand regParse({"inf", "parse"}, "hardware IDs, versions and dates an INF installs, per OS key",
                    "vandrel-cli inf parse oem1.inf --os 10_64,7_32 --json", [](CLI::App& cmd) {
                        auto o = std::make_shared<InfOptions>();
                        cmd.add_option(
                               "FILE", o->files,
                               "INF files or folders of them: paths of the machine (C:\\...) or of this host")
                            ->required()
                            ->type_name("");
                        cmd.add_option("--os", o->os, "OS keys to parse for (default: this machine's)")
                            ->type_name("KEY[,KEY...]");
                        cliutil::AddJsonFlag(cmd, o->json);
                        return [o] { return RunInfParse(*o); };
                    });
CliCommand regFiles({"inf", "files"}, "files an INF's install sections copy, with their package paths",
                    "vandrel-cli inf files oem1.inf --sections Install.NTamd64 --x64", [](CLI::App& cmd) {
                        auto o = std::make_shared<InfOptions>();
                        AddFile(cmd, o->file);
                        cmd.add_option("--sections", o->sections, "install sections")->type_name("A[,B...]");
                        cmd.add_flag("--x64", o->x64, "resolve paths as on 64-bit Windows");
                        cmd.add_flag("--all-sources", o->allSources, "every file of the source disks");
                        cliutil::AddJsonFlag(cmd, o->json);
                        return [o] { return RunInfFiles(*o); };
                    });
CliCommand
    regParams({"inf", "params"}, "class, provider, version and date of an install section",
              "vandrel-cli inf params oem1.inf --section Install.NT", [](CLI::App& cmd) {
                  auto o = std::make_shared<InfOptions>();
                  AddFile(cmd, o->file);
                  cmd.add_option("--section", o->section, "install section")->required()->type_name("S");
                  cliutil::AddJsonFlag(cmd, o->json);
                  return [o] { return RunInfParams(*o); };
              });
CliCommand regVendor(
    {"vendor"}, "canonical vendor name and vendor token", "vandrel-cli vendor \"Intel Corp.\"",
    [](CLI::App& cmd) {
        auto words = std::make_shared<std::vector<std::string>>();
        auto json = std::make_shared<bool>(false);
        cmd.add_option("NAME", *words, "vendor name (several words are joined)")->required()->type_name("");
        cliutil::AddJsonFlag(cmd, *json);
        return [words, json] { return RunVendor(*words, *json); };
    });

} // namespace
