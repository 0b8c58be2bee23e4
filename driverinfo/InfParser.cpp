#include "driverinfo/InfParser.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "driverinfo/Vendors.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/System.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace driverinfo {

const std::vector<std::string> kOsKeys32 = {"10_32", "81_32", "8_32", "7_32", "6_32", "5_32"};
const std::vector<std::string> kOsKeys64 = {"10_64", "81_64", "8_64", "7_64", "6_64", "5_64"};
const std::vector<std::string> kWin10Keys32 = {"105_32", "104_32", "103_32", "102_32", "101_32"};
const std::vector<std::string> kWin10Keys64 = {"105_64", "104_64", "103_64", "102_64", "101_64"};
const std::vector<std::string> kAllOsKeys32 = {"105_32", "104_32", "103_32", "102_32", "101_32", "10_32",
                                               "81_32",  "8_32",   "7_32",   "6_32",   "5_32",   "4_32"};
const std::vector<std::string> kAllOsKeys64 = {"105_64", "104_64", "103_64", "102_64", "101_64", "10_64",
                                               "81_64",  "8_64",   "7_64",   "6_64",   "5_64"};

std::vector<std::string> DefaultOsKeys() {
    std::vector<std::string> keys = kOsKeys32;
    keys.insert(keys.end(), kOsKeys64.begin(), kOsKeys64.end());
    return keys;
}

namespace {

// Self-referring [Strings] entries would otherwise recurse without end; the substitution budget also
// stops entries that double at every level (a=%b%%b%, b=%c%%c%, ...) from exploding.
constexpr int kMaxExpandDepth = 16;
constexpr int kMaxSubstitutions = 4096;

bool Contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}
bool Contains(std::string_view s, char c) {
    return s.find(c) != std::string_view::npos;
}
bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool EndsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Has(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string ExpandImpl(std::string_view value, const base::IniFile& inf, int depth, int& budget) {
    // A semicolon inside double quotes is text, not a comment.
    bool inQuotes = false;
    size_t cut = value.size();
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '"')
            inQuotes = !inQuotes;
        else if (value[i] == ';' && !inQuotes) {
            cut = i;
            break;
        }
    }
    std::string s = base::Trim(value.substr(0, cut));
    if (!s.empty() && s.front() == '"' && s.back() == '"')
        s = s.size() >= 2 ? base::Trim(std::string_view(s).substr(1, s.size() - 2)) : std::string();
    s = base::Trim(s);

    size_t right = std::string::npos;
    for (size_t i = s.size(); i-- > 0;) {
        if (s[i] != '%')
            continue;
        if (right == std::string::npos) {
            right = i;
            continue;
        }
        std::string token = s.substr(i + 1, right - i - 1);
        if (depth < kMaxExpandDepth && budget > 0) {
            std::string v = base::Trim(inf.ReadString("Strings", token, ""));
            if (!v.empty()) {
                --budget;
                s.erase(i, right - i + 1);
                s.insert(i, ExpandImpl(v, inf, depth + 1, budget));
            }
        }
        right = std::string::npos;
    }
    return s;
}

bool ParseInt32(std::string_view text, long long& out) {
    std::string t = base::Trim(text);
    if (t.empty())
        return false;
    size_t i = 0;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        i = 1;
    }
    if (i >= t.size())
        return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            return false;
        v = v * 10 + (t[i] - '0');
        if (v > 2147483648LL)
            return false;
    }
    v = neg ? -v : v;
    if (v > 2147483647LL)
        return false;
    out = v;
    return true;
}

// "mm/dd/yyyy" with "/" separators; one-digit fields and two-digit years are accepted.
bool ParseMdy(std::string_view text, base::TDateTime& out) {
    std::vector<std::string> parts = base::Split(base::Trim(text), '/');
    if (parts.size() != 3)
        return false;
    long long m = 0, d = 0, y = 0;
    for (auto& p : parts)
        p = base::Trim(p);
    if (!ParseInt32(parts[0], m) || !ParseInt32(parts[1], d) || !ParseInt32(parts[2], y))
        return false;
    if (parts[2].size() <= 2 && y >= 0 && y < 100)
        y += y < 50 ? 2000 : 1900;
    if (!base::IsValidDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)))
        return false;
    out = base::EncodeDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
    return true;
}

std::string FormatMdy(base::TDateTime dt) {
    return base::FormatDateTime("mm-dd-yyyy", dt);
}

std::string ReadOrEmpty(const base::IniFile& inf, std::string_view section, std::string_view key) {
    return inf.ReadString(section, key, "");
}

// Splits "key=value" at the first "="; false when there is none.
bool SplitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    key = line.substr(0, eq);
    value = line.substr(eq + 1);
    return true;
}

std::string LowerFileName(const std::string& path) {
    return base::ToLower(platform::ExtractFileName(path));
}

void LogError(std::string_view func, std::string_view mess, std::string_view params = {}, uint32_t code = 0) {
    XLog::Error(func, mess, params, code);
}

// ---- ParseInfFile -------------------------------------------------------------------------------

const char* const kKnownBuildDecorations[] = {
    "10.0...14310", "10.0.1..14310", "10.0...14393", "10.0..14393",  "10.0...15000",
    "10.0...15063", "10.0...16000",  "10.0...16170", "10.0...16209", "10.0...16225",
    "10.0...16273", "10.0...16278",  "10.0...16299", "10.0...17134", "10.0...18362",
};

bool IsKnownBuildDecoration(std::string_view d) {
    std::string_view rest;
    if (StartsWith(d, "ntx86."))
        rest = d.substr(6);
    else if (StartsWith(d, "ntamd64."))
        rest = d.substr(8);
    else
        return false;
    for (const char* k : kKnownBuildDecorations)
        if (rest == k)
            return true;
    return false;
}

struct InstallChoice {
    std::string suffix; // appended to the model line's own spelling: ".ntamd64", ".NT" or nothing
    bool hasDriverVer = false;
    std::string version, date; // from the section's own DriverVer
    bool hasCopyInf = false;
};

struct ParseContext {
    const base::IniFile& inf;
    const std::string& path;
    std::vector<TDriver>& rows;
    std::unordered_map<std::string, size_t> rowByKey; // OS key + HID -> newest row
    std::string defaultDriverVer;                     // [Version] DriverVer
    std::string className;
    // A models section reads the same for every OS key of one platform, so it is read once per
    // platform and only stamped per key: most files are asked for a dozen keys or more.
    std::unordered_map<std::string, std::vector<TDriver>> modelsCache;
    // Install section of a model line per platform; many lines share one.
    std::unordered_map<std::string, std::optional<InstallChoice>> installCache;
    // GetSectionForOS per OS key and decoration list; manufacturer lines mostly repeat one list.
    std::unordered_map<std::string, std::string> sectionCache;
};

// The install section a model line uses on a platform: decorated, ".NT", or plain; null when none exists.
const InstallChoice* ChooseModelInstall(ParseContext& ctx, const std::string& installSection,
                                        const std::string& platformName) {
    auto [it, inserted] = ctx.installCache.try_emplace(base::AsciiLower(installSection) + "|" + platformName);
    if (!inserted)
        return it->second ? &*it->second : nullptr;
    const base::IniFile& inf = ctx.inf;
    std::string suffix = "." + platformName;
    if (!inf.SectionExists(installSection + suffix)) {
        suffix = ".NT";
        if (!inf.SectionExists(installSection + suffix)) {
            suffix.clear();
            if (!inf.SectionExists(installSection))
                return nullptr;
        }
    }
    const std::string chosen = installSection + suffix;
    InstallChoice c;
    std::string ownDriverVer = ReadOrEmpty(inf, chosen, "DriverVer");
    c.hasDriverVer = !ownDriverVer.empty();
    if (c.hasDriverVer)
        ParseDriverVer(ownDriverVer, inf, c.version, c.date);
    c.hasCopyInf = inf.ValueExists(chosen, "CopyInf");
    c.suffix = std::move(suffix);
    it->second = std::move(c);
    return &*it->second;
}

// The rows a models section gives on one platform, without the per-key fields.
const std::vector<TDriver>& ReadModels(ParseContext& ctx, const std::string& modelSection, bool is64) {
    std::string cacheKey = base::AsciiLower(modelSection) + (is64 ? "|64" : "|32");
    auto cached = ctx.modelsCache.find(cacheKey);
    if (cached != ctx.modelsCache.end())
        return cached->second;
    std::vector<TDriver>& out = ctx.modelsCache[cacheKey];

    const base::IniFile& inf = ctx.inf;
    std::vector<std::string> lines = inf.ReadSectionValues(modelSection);
    if (lines.empty())
        LogError("ParseInfSection", "Empty section", platform::ExtractFileName(ctx.path));

    std::string defVersion, defDate;
    std::string modelDriverVer = ReadOrEmpty(inf, modelSection, "DriverVer");
    ParseDriverVer(modelDriverVer.empty() ? ctx.defaultDriverVer : modelDriverVer, inf, defVersion, defDate);
    const std::string platformName = is64 ? "ntamd64" : "ntx86";

    for (const std::string& line : lines) {
        std::string_view keyPart, valuePart;
        if (!SplitKeyValue(line, keyPart, valuePart))
            continue;
        std::string description = base::ReplaceAll(ExpandInfValue(keyPart, inf), "\"", "");
        description = base::ReplaceAll(description, "\xC3\xA2\xE2\x82\xAC\xE2\x80\x9C", "\xE2\x80\x93");
        if (description.empty())
            continue;
        std::vector<std::string> fields = base::Split(ExpandInfValue(base::Trim(valuePart), inf), ',');
        if (fields.size() < 2)
            continue;
        std::string installSection = base::Trim(fields[0]);
        const InstallChoice* choice = ChooseModelInstall(ctx, installSection, platformName);
        if (!choice)
            continue;
        std::string version = choice->hasDriverVer ? choice->version : defVersion;
        std::string date = choice->hasDriverVer ? choice->date : defDate;

        std::string hid = base::ToUpper(ExpandInfValue(fields[1], inf));
        if (hid.empty())
            continue;

        TDriver row;
        row.ClassName = ctx.className;
        row.InstallSection = installSection;
        row.HasCopyInf = choice->hasCopyInf;
        // The choice is shared by lines that differ only in letter case; each row keeps its own spelling.
        row.SectionWindows = row.InstallSection + choice->suffix;
        row.ModelSection = modelSection;
        row.HID = std::move(hid);
        row.Description = std::move(description);
        row.Version = std::move(version);
        row.Date = std::move(date);
        out.push_back(std::move(row));
    }
    return out;
}

void ParseInfSection(ParseContext& ctx, const std::string& manufacturer, const std::string& provider,
                     const std::string& decorator, const std::string& modelSection,
                     const std::string& osKey) {
    for (const TDriver& model : ReadModels(ctx, modelSection, Contains(osKey, "_64"))) {
        std::string rowKey = osKey + model.HID;
        auto it = ctx.rowByKey.find(rowKey);
        if (it != ctx.rowByKey.end() && ctx.rows[it->second].Decorator != decorator) {
            TDriver& old = ctx.rows[it->second];
            std::string best = GetSectionForOS(osKey, "," + decorator + ",," + old.Decorator + ",", false);
            if (best == old.Decorator)
                continue;
            if (best == decorator)
                old.Delete = true;
            else
                LogError("ParseInfSection", "No decorator", rowKey);
        }
        TDriver row = model;
        row.ModelSection = modelSection; // the cache is shared by spellings that differ in case
        row.Provider = provider;
        row.Manufacturer = manufacturer;
        row.OS = osKey;
        row.Decorator = decorator;
        ctx.rows.push_back(std::move(row));
        ctx.rowByKey[rowKey] = ctx.rows.size() - 1;
    }
}

// Drops the Windows 10 rows of a hardware ID that a newer build section no longer lists.
void PruneByRelease(std::vector<TDriver>& rows, size_t first, const std::string& bitness,
                    const std::vector<std::string>& releaseKeys) {
    const std::string generic = "10" + bitness;
    std::unordered_map<std::string, std::set<std::string>> osByHid;
    // Every row of a hardware ID, whatever its OS: a build section that leaves out many IDs must not
    // make each of them walk all rows.
    std::unordered_map<std::string, std::vector<size_t>> rowsByHid;
    std::set<std::string> allOs;
    for (size_t i = first; i < rows.size(); ++i) {
        const TDriver& r = rows[i];
        rowsByHid[r.HID].push_back(i);
        if (r.Delete || !StartsWith(r.OS, "10") || !EndsWith(r.OS, bitness))
            continue;
        osByHid[r.HID].insert(r.OS);
        allOs.insert(r.OS);
    }
    for (const auto& [hid, osSet] : osByHid) {
        for (size_t u = 0; u < releaseKeys.size(); ++u) {
            if (!allOs.count(releaseKeys[u]) || osSet.count(releaseKeys[u]))
                continue;
            for (size_t i : rowsByHid[hid]) {
                TDriver& r = rows[i];
                bool olderOrSame = std::find(releaseKeys.begin() + static_cast<long>(u), releaseKeys.end(),
                                             r.OS) != releaseKeys.end();
                if (olderOrSame || r.OS == generic)
                    r.Delete = true;
            }
            break; // the newest missing release already took every older one with it
        }
    }
}

bool ParseInfFileImpl(const base::IniFile& inf, const std::string& infPath,
                      const std::vector<std::string>& keysIn, std::vector<TDriver>& rows) {
    const std::vector<std::string> osKeys = keysIn.empty() ? DefaultOsKeys() : keysIn;
    ParseContext ctx{inf,
                     infPath,
                     rows,
                     {},
                     ReadOrEmpty(inf, "Version", "DriverVer"),
                     NormalizeClassName(ExpandInfValue(ReadOrEmpty(inf, "Version", "Class"), inf)),
                     {},
                     {},
                     {}};
    const std::string provider = ExpandInfValue(ReadOrEmpty(inf, "Version", "Provider"), inf);
    bool anyKeysAdded = false;

    for (std::string line : inf.ReadSectionValues("Manufacturer")) {
        if (!Contains(line, '=')) {
            std::string name = ExpandInfValue(line, inf);
            if (name.empty() || !inf.SectionExists(name))
                continue;
            line = name + "=" + name;
        }
        std::string_view keyPart, valuePart;
        SplitKeyValue(line, keyPart, valuePart);
        std::string manufacturer = ExpandInfValue(keyPart, inf);
        if (manufacturer.empty())
            continue;
        std::vector<std::string> fields = base::Split(ExpandInfValue(base::Trim(valuePart), inf), ',');
        if (fields.empty())
            continue;
        std::string baseName = ExpandInfValue(fields[0], inf);

        bool x86Generic = false, x64Generic = false, x86Build = false, x64Build = false, buildMissing = false;
        std::string decorations;
        std::unordered_set<std::string> seenDecorations;
        for (size_t i = 1; i < fields.size(); ++i) {
            std::string d = base::AsciiLower(base::Trim(fields[i]));
            // Each decoration counts once, however often a (hostile) line repeats it.
            if (d.empty() || !seenDecorations.insert(d).second)
                continue;
            const bool x86 = StartsWith(d, "ntx86.10.0"), x64 = StartsWith(d, "ntamd64.10.0");
            if (d.size() < 18) {
                x86Generic |= x86;
                x64Generic |= x64;
            } else if (x86 || x64) {
                x86Build |= x86;
                x64Build |= x64;
                if (!IsKnownBuildDecoration(d))
                    LogError("ParseInfFile", "Unknown win10 decorator: " + d, infPath);
                if (!inf.SectionExists(baseName + "." + d))
                    buildMissing = true;
            }
            decorations += "," + d + ",";
        }

        std::vector<std::string> keys = osKeys;
        bool added32 = false, added64 = false;
        if (buildMissing) {
            std::erase_if(keys, [](const std::string& k) { return StartsWith(k, "10"); });
            if (keys.empty())
                continue;
        } else {
            auto addReleases = [&](const std::vector<std::string>& releases, std::string_view bitness) {
                bool hasTen = std::any_of(osKeys.begin(), osKeys.end(), [&](const std::string& k) {
                    return StartsWith(k, "10") && EndsWith(k, bitness);
                });
                if (!hasTen)
                    return false;
                bool added = false;
                for (const std::string& r : releases)
                    if (!Has(osKeys, r)) {
                        keys.push_back(r);
                        added = true;
                    }
                return added;
            };
            if (x86Generic && x86Build)
                added32 = addReleases(kWin10Keys32, "_32");
            if (x64Generic && x64Build)
                added64 = addReleases(kWin10Keys64, "_64");
            anyKeysAdded |= added32 || added64;
        }

        const size_t firstRow = rows.size();
        for (const auto* list : {&kAllOsKeys64, &kAllOsKeys32}) {
            for (const std::string& key : keys) {
                if (!Has(*list, key))
                    continue;
                auto [hit, fresh] = ctx.sectionCache.try_emplace(key + "|" + decorations);
                if (fresh)
                    hit->second = GetSectionForOS(key, decorations, false);
                const std::string& decorator = hit->second;
                std::string models;
                if (!decorator.empty()) {
                    models = baseName + "." + decorator;
                } else {
                    if (Contains(key, "_64") || (key.size() == 6 && StartsWith(key, "10")))
                        continue;
                    models = baseName;
                }
                if (inf.SectionExists(models))
                    ParseInfSection(ctx, manufacturer, provider, decorator, models, key);
            }
        }
        if (x64Generic && x64Build && added64)
            PruneByRelease(rows, firstRow, "_64", kWin10Keys64);
        if (x86Generic && x86Build && added32)
            PruneByRelease(rows, firstRow, "_32", kWin10Keys32);
    }

    if (anyKeysAdded)
        for (TDriver& r : rows)
            if (!Has(osKeys, r.OS))
                r.Delete = true;
    std::erase_if(rows, [](const TDriver& r) { return r.Delete; });
    return true;
}

// ---- GetInfFiles ------------------------------------------------------------------------------

struct SourceTables {
    std::unordered_map<std::string, std::string> files; // lower-cased file name -> "disk[,subdir...]"
    std::unordered_map<std::string, std::string> disks; // lower-cased disk id -> path
};

// Platform-specific section first, then the generic one for names it does not define.
template <typename Fn>
void ReadLayered(const base::IniFile& inf, const std::string& generic, bool is64, Fn&& add) {
    for (const std::string& section : {generic + (is64 ? ".amd64" : ".x86"), generic})
        for (const std::string& line : inf.ReadSectionValues(section))
            add(line);
}

SourceTables ReadSourceTables(const base::IniFile& inf, bool is64) {
    SourceTables t;
    ReadLayered(inf, "SourceDisksFiles", is64, [&](const std::string& line) {
        std::string e = ExpandInfValue(line, inf);
        std::string_view k, v;
        std::string name, value;
        if (SplitKeyValue(e, k, v)) {
            name = base::Trim(k);
            value = base::Trim(v);
        } else {
            name = base::Trim(e);
        }
        if (!name.empty() && name.front() == '"')
            name = ExpandInfValue(name, inf);
        t.files.try_emplace(base::ToLower(name), value);
    });
    ReadLayered(inf, "SourceDisksNames", is64, [&](const std::string& line) {
        std::string e = ExpandInfValue(line, inf);
        std::string_view k, v;
        if (!SplitKeyValue(e, k, v))
            return;
        std::vector<std::string> fields = base::Split(v, ',');
        std::string path;
        if (fields.size() >= 4) {
            path = ExpandInfValue(fields[3], inf);
            if (StartsWith(path, ".\\"))
                path.erase(0, 2);
            else if (StartsWith(path, "\\"))
                path.erase(0, 1);
        }
        t.disks.try_emplace(base::ToLower(base::Trim(k)), path);
    });
    return t;
}

std::string ResolveSourcePath(const base::IniFile& inf, const SourceTables& t, const std::string& name) {
    auto it = t.files.find(base::ToLower(name));
    if (it == t.files.end())
        return name;
    std::vector<std::string> fields = base::Split(it->second, ',');
    std::string disk = fields.empty() ? std::string() : base::Trim(fields[0]);
    if (disk.empty())
        return name;
    std::string sub = fields.size() >= 2 ? ExpandInfValue(fields[1], inf) : std::string();
    if (sub == "\\.")
        sub.clear();
    if (StartsWith(sub, ".\\"))
        sub.erase(0, 2);
    std::string path;
    auto d = t.disks.find(base::ToLower(disk));
    if (d != t.disks.end() && !d->second.empty())
        path = d->second + "\\";
    if (!sub.empty())
        path += sub + "\\";
    path += name;
    while (Contains(path, "\\\\"))
        path = base::ReplaceAll(path, "\\\\", "\\");
    if (StartsWith(path, ".\\"))
        path.erase(0, 2);
    if (StartsWith(path, "\\"))
        path.erase(0, 1);
    return path;
}

std::vector<std::string> CollectNeededSections(const base::IniFile& inf,
                                               const std::vector<std::string>& starts) {
    std::vector<std::string> collected;
    std::unordered_set<std::string> seen;
    for (const std::string& start : starts) {
        // Depth-first in file order without recursion: a long Needs chain cannot exhaust the stack.
        std::vector<std::string> stack{start};
        while (!stack.empty()) {
            std::string s = base::Trim(stack.back());
            stack.pop_back();
            if (s.empty() || !inf.SectionExists(s) || !seen.insert(base::ToLower(s)).second)
                continue;
            collected.push_back(s);
            std::vector<std::string> needs;
            for (const std::string& line : inf.ReadSectionValues(s)) {
                std::string_view k, v;
                if (SplitKeyValue(line, k, v) && base::EqualsNoCase(base::Trim(k), "needs"))
                    for (const std::string& n : base::Split(v, ','))
                        needs.push_back(n);
            }
            stack.insert(stack.end(), needs.rbegin(), needs.rend());
        }
    }
    return collected;
}

std::vector<TDriverFile> GetInfFilesImpl(const base::IniFile& inf, const std::string& infPath,
                                         std::string_view installSections, bool is64, bool allSourceFiles) {
    std::vector<TDriverFile> files;
    std::unordered_set<std::string> seenSources;
    const std::string ownName = LowerFileName(infPath);
    auto add = [&](std::string source, std::string destination) {
        std::string lower = base::ToLower(source);
        if (lower == ownName || !seenSources.insert(lower).second)
            return;
        files.push_back({std::move(source), std::move(destination)});
    };
    SourceTables tables = ReadSourceTables(inf, is64);

    if (allSourceFiles) {
        ReadLayered(inf, "SourceDisksFiles", is64, [&](const std::string& line) {
            std::string_view k, v;
            std::string name = SplitKeyValue(line, k, v) ? std::string(k) : line;
            name = ExpandInfValue(base::Trim(name), inf);
            if (!name.empty())
                add(ResolveSourcePath(inf, tables, name), "");
        });
        return files;
    }

    std::vector<std::string> starts = base::Split(installSections, ',');
    if (is64) {
        starts.insert(starts.end(), {"ClassInstall32.ntamd64", "ClassInstall32.ntamd64.Services"});
    } else {
        starts.insert(starts.end(), {"ClassInstall32.ntx86", "ClassInstall32.ntx86.Services",
                                     "ClassInstall32.nt", "ClassInstall32.nt.Services"});
    }
    starts.insert(starts.end(), {"ClassInstall32", "ClassInstall32.Services"});

    std::vector<std::string> copyValues;
    std::unordered_set<std::string> seenCopy;
    for (const std::string& s : CollectNeededSections(inf, starts)) {
        for (const std::string& section : {s, s + ".CoInstallers"})
            for (const std::string& line : inf.ReadSectionValues(section)) {
                std::string_view k, v;
                if (!SplitKeyValue(line, k, v) || base::AsciiLower(base::Trim(k)) != "copyfiles")
                    continue;
                std::string value = ExpandInfValue(v, inf);
                if (seenCopy.insert(value).second)
                    copyValues.push_back(std::move(value));
            }
    }

    std::unordered_set<std::string> seenItems;
    for (const std::string& value : copyValues) {
        for (std::string item : base::Split(value, ',')) {
            item = base::Trim(item);
            if (item.empty() || !seenItems.insert(base::ToLower(item)).second)
                continue;
            if (item[0] == '@') {
                std::string dest = base::ReplaceAll(item.substr(1), "\\\\", "\\");
                add(ResolveSourcePath(inf, tables, dest), dest);
                continue;
            }
            for (const std::string& line : inf.ReadSectionValues(item)) {
                std::vector<std::string> f = base::Split(ExpandInfValue(line, inf), ',');
                if (f.empty() || base::Trim(f[0]).empty())
                    continue;
                std::string dest = base::ReplaceAll(base::Trim(f[0]), "\\\\", "\\");
                std::string src = f.size() >= 2 ? base::Trim(f[1]) : std::string();
                add(ResolveSourcePath(inf, tables, src.empty() ? dest : src), dest);
            }
        }
    }
    return files;
}

// ---- GetFilesList -----------------------------------------------------------------------------

// The text from the first ";" on is dropped; one pair of enclosing quotes goes when longer than two.
std::string ReadInfString(const base::IniFile& inf, std::string_view section, std::string_view key) {
    std::string v = inf.ReadString(section, key, "");
    size_t sc = v.find(';');
    if (sc != std::string::npos)
        v.erase(sc);
    v = base::Trim(v);
    if (v.size() > 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return v;
}

std::string Unquote(std::string s) {
    s = base::Trim(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = base::Trim(std::string_view(s).substr(1, s.size() - 2));
    return s;
}

std::string LocateInf(const std::string& name) {
    if (Contains(name, '\\'))
        return name;
    std::string windows = platform::IncludeTrailingBackslash(platform::GetWindowsDirectory());
    std::string inInf = windows + "inf\\" + name;
    if (platform::FileExists(inInf))
        return inInf;
    std::string inSystem = windows + "system32\\" + name;
    if (platform::FileExists(inSystem))
        return inSystem;
    return inInf;
}

std::string DirIdFolder(const std::string& dirid, bool is64) {
    std::string windows = platform::IncludeTrailingBackslash(platform::GetWindowsDirectory());
    if (dirid == "10" || base::EqualsNoCase(dirid, "%DIRID_WINDOWS%"))
        return windows;
    long long n = 0;
    if (!ParseInt32(dirid, n))
        return {};
    switch (n) {
    case 11:
        return windows + "system32\\";
    case 12:
        return windows + "system32\\drivers\\";
    case 50:
        return windows + "system\\";
    case 30:
        return windows.substr(0, std::min<size_t>(3, windows.size()));
    default:
        break;
    }
    if (n <= 16383)
        return {};
    const int csidl = static_cast<int>(n & 0xFF);
    if (is64 && (csidl == 0x26 || csidl == 0x2B)) {
        platform::RegKey key;
        if (platform::RegKey::Open(
                platform::HKey::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                platform::KEY_READ | platform::KEY_WOW64_64KEY, key) == platform::ERROR_SUCCESS) {
            platform::RegValue v;
            if (key.QueryValue(csidl == 0x26 ? "ProgramW6432Dir" : "CommonW6432Dir", v) ==
                    platform::ERROR_SUCCESS &&
                !v.AsString().empty())
                return platform::IncludeTrailingBackslash(v.AsString());
        }
    }
    std::string folder = platform::GetShellFolder(static_cast<platform::Csidl>(csidl));
    return folder.empty() ? folder : platform::IncludeTrailingBackslash(folder);
}

std::string ChooseInstallSection(const base::IniFile& inf, const std::string& section, bool is64,
                                 const platform::OsVersion& ver) {
    const std::string mm = std::to_string(ver.major) + "." + std::to_string(ver.minor);
    auto firstExisting = [&](const std::string& base) -> std::string {
        for (const std::string& c : {base + "." + mm + ".1", base + "." + mm + ".0x01", base + "." + mm,
                                     base + "." + std::to_string(ver.major), base + "...1", base})
            if (inf.SectionExists(c))
                return c;
        return {};
    };
    const bool endsNt = base::EndsWithNoCase(section, ".nt");
    const std::string plat = is64 ? ".ntamd64" : ".ntx86";
    std::string base = section;
    if (!endsNt && !base::EndsWithNoCase(section, plat))
        base += plat;
    std::string found = firstExisting(base);
    if (found.empty() && !endsNt)
        found = firstExisting(section + ".nt");
    return found.empty() ? section : found;
}

void GetFilesListImpl(const std::string& infName, const std::string& sectionIn, std::string& error,
                      bool followIncludes, std::vector<std::string>& out,
                      std::unordered_set<std::string>& added,
                      std::set<std::pair<std::string, std::string>>& visited) {
    if (infName.empty() || sectionIn.empty())
        return;
    const std::string infPath = LocateInf(infName);
    if (!visited.insert({base::ToLower(infPath), base::ToLower(sectionIn)}).second)
        return; // Include/Needs cycles are followed once
    std::unique_ptr<base::IniFile> loaded = OpenInfFile(infPath);
    if (!loaded) {
        error = "TryOpenIniFile failed";
        LogError("GetFilesList.ParseInfFile", "TryOpenIniFile failed", infPath, platform::GetLastError());
        return;
    }
    const base::IniFile& inf = *loaded;
    const bool is64 = platform::IsOs64Bit();
    const std::string section =
        ChooseInstallSection(inf, sectionIn, is64, platform::RtlGetNtVersionNumbers());

    const std::string copyFiles = ReadInfString(inf, section, "CopyFiles");
    if (!copyFiles.empty() && inf.SectionExists("DestinationDirs")) {
        for (std::string item : base::Split(copyFiles, ',')) {
            item = base::Trim(item);
            if (item.empty())
                continue;
            std::string dest = ReadInfString(inf, "DestinationDirs", item);
            if (dest.empty())
                dest = ReadInfString(inf, "DestinationDirs", "DefaultDestDir");
            std::vector<std::string> parts = base::Split(dest, ',');
            if (parts.empty())
                continue;
            std::string dirid = base::Trim(parts[0]);
            std::string sub = parts.size() >= 2 ? Unquote(parts[1]) : std::string();
            if (dirid == "10" && base::EqualsNoCase(sub, "temp"))
                continue;
            std::string folder = DirIdFolder(dirid, is64);
            if (!sub.empty())
                folder += sub + "\\";
            if (folder.empty())
                continue;
            std::vector<std::string> names;
            ReadSectionNoKeys(infPath, item, names);
            for (const std::string& n : names) {
                std::string full = folder + ExpandInfValue(Unquote(n), inf);
                if (Contains(full, '%'))
                    full = platform::ExpandEnvironmentStrings(full);
                if (added.insert(base::ToLower(full)).second)
                    out.push_back(full);
            }
        }
    }

    if (followIncludes) {
        const std::string include = ReadInfString(inf, section, "Include");
        const std::string needs = ReadInfString(inf, section, "Needs");
        if (!include.empty() && !needs.empty())
            for (const std::string& inc : base::Split(include, ','))
                for (const std::string& need : base::Split(needs, ','))
                    if (!base::Trim(inc).empty() && !base::Trim(need).empty())
                        GetFilesListImpl(base::Trim(inc), base::Trim(need), error, true, out, added, visited);
    }
}

// ---- ExtractParamsFromInf -----------------------------------------------------------------------

std::string CleanInfValue(std::string_view value) {
    std::string v(value.substr(0, value.find(';')));
    v = base::Trim(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = base::Trim(std::string_view(v).substr(1, v.size() - 2));
    if (v.size() >= 2 && v.front() == '[' && v.back() == ']')
        v = base::Trim(std::string_view(v).substr(1, v.size() - 2));
    return base::Trim(v);
}

bool InPercents(std::string_view v) {
    return v.size() >= 2 && v.front() == '%' && v.back() == '%';
}

std::string ResolveString(const base::IniFile& inf, std::string_view v, std::string_view def) {
    return CleanInfValue(inf.ReadString("Strings", v.substr(1, v.size() - 2), def));
}

} // namespace

// ---- public routines ----------------------------------------------------------------------------

std::string ExpandInfValue(std::string_view value, const base::IniFile& inf) {
    int budget = kMaxSubstitutions;
    return ExpandImpl(value, inf, 0, budget);
}

std::string NormalizeDriverVersion(std::string_view text) {
    if (text.empty())
        return {};
    if (text.back() == '.')
        text.remove_suffix(1);
    std::string out;
    int dots = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view field = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        long long v = 0;
        if (!ParseInt32(field, v))
            v = 0;
        out += std::to_string(v);
        if (dot == std::string_view::npos)
            break;
        out += '.';
        ++dots;
        start = dot + 1;
    }
    for (; dots < 3; ++dots)
        out += ".0";
    return out;
}

std::string NormalizeClassName(std::string_view text) {
    static const std::pair<const char*, const char*> kAliases[] = {
        {"security", "SecurityDevices"},
        {"biometric", "BiometricDevice"},
        {"media center extenders", "Media Center Extender"},
        {"digital media devices", "DigitalMediaDevices"},
    };
    for (const auto& [alias, name] : kAliases)
        if (base::EqualsNoCase(text, alias))
            return name;
    return std::string(text);
}

bool OsToNumbers(std::string_view osKey, int& major, int& minor) {
    static const struct {
        const char* key;
        int major, minor;
    } kTable[] = {{"10_32", 10, 0}, {"10_64", 10, 0}, {"81_32", 6, 3}, {"81_64", 6, 3}, {"8_32", 6, 2},
                  {"8_64", 6, 2},   {"7_32", 6, 1},   {"7_64", 6, 1},  {"6_32", 6, 0},  {"6_64", 6, 0},
                  {"5_32", 5, 1},   {"5_64", 5, 2},   {"4_32", 5, 0}};
    for (const auto& e : kTable)
        if (osKey == e.key) {
            major = e.major;
            minor = e.minor;
            return true;
        }
    LogError("OsToNumbers", "Unknown OS", osKey);
    return false;
}

std::string GetSectionForOS(std::string_view osKey, std::string_view decorationList, bool allowNtFor64) {
    // ",d," occurs in the list; checked without building the wrapped text (this runs per key and line).
    auto present = [&](std::string_view d) {
        for (size_t pos = decorationList.find(d); pos != std::string_view::npos;
             pos = decorationList.find(d, pos + 1)) {
            const size_t end = pos + d.size();
            if (pos > 0 && decorationList[pos - 1] == ',' && end < decorationList.size() &&
                decorationList[end] == ',')
                return true;
        }
        return false;
    };
    const bool is64 = Contains(osKey, "_64");

    static const std::map<std::string, std::vector<std::string>, std::less<>> kReleaseBuilds = {
        {"102", {"15063", "15000"}},
        {"103", {"16299", "16000", "16170", "16209", "16273", "16225", "16278"}},
        {"104", {"17134"}},
        {"105", {"17763"}},
    };
    if (osKey == "101_32" || osKey == "101_64") {
        const std::string p = is64 ? "ntamd64" : "ntx86";
        std::string found;
        for (const std::string& d : {p + ".10.0.1..14310", p + ".10.0...14310", p + ".10.0...14393"})
            if (present(d))
                found = d; // the later one wins
        return found;
    }
    if (osKey.size() == 6 && (EndsWith(osKey, "_32") || EndsWith(osKey, "_64"))) {
        auto it = kReleaseBuilds.find(osKey.substr(0, 3));
        if (it != kReleaseBuilds.end()) {
            const std::string p = is64 ? "ntamd64" : "ntx86";
            for (const std::string& b : it->second)
                if (present(p + ".10.0..." + b))
                    return p + ".10.0..." + b;
            return {};
        }
    }

    int keyMajor = 0, keyMinor = 0;
    if (!OsToNumbers(osKey, keyMajor, keyMinor))
        return {};
    const std::string platformName = is64 ? "ntamd64" : "ntx86";

    auto probeOne = [&](const std::string& p, int a, int b, int depth) -> std::string {
        if (depth == 1 && a == 5 && b == 0)
            return {};
        const std::string ab = p + "." + std::to_string(a) + "." + std::to_string(b);
        for (const std::string& c : {ab + ".1", ab + ".0x01", ab})
            if (present(c))
                return c;
        if (depth >= 2 && present(p + "." + std::to_string(a)))
            return p + "." + std::to_string(a);
        if (depth >= 3) {
            if (present(p + "...1"))
                return p + "...1";
            if (present(p))
                return p;
        }
        return {};
    };
    auto probe = [&](int a, int b, int depth) {
        std::string r = probeOne(platformName, a, b, depth);
        if (r.empty() && (!is64 || allowNtFor64))
            r = probeOne("nt", a, b, depth);
        return r;
    };

    int a = keyMajor, b = keyMinor;
    while (true) {
        for (int m = b; m >= 0; --m)
            if (std::string r = probe(a, m, 1); !r.empty())
                return r;
        if (std::string r = probe(a, 0, 2); !r.empty())
            return r;
        if (a == 10) {
            a = 6;
            b = 4;
        } else if (a == 6) {
            a = 5;
            b = 2;
        } else if (a == 5) {
            return probe(keyMajor, keyMinor, 3);
        } else {
            LogError("GetSectionForOS", "Unknown major version", osKey);
            return {};
        }
    }
}

void ParseDriverVer(std::string_view value, const base::IniFile& inf, std::string& version,
                    std::string& date) {
    std::string_view v = value;
    if (!v.empty() && v.back() == ',')
        v.remove_suffix(1);
    std::string_view dateText = v;
    size_t comma = v.find(',');
    if (comma == std::string_view::npos) {
        version = "0.0.0.0";
    } else {
        dateText = v.substr(0, comma);
        std::string ver = ExpandInfValue(v.substr(comma + 1, 1000), inf);
        if (Contains(ver, '[') && Contains(ver, ']'))
            version = "0.0.0.0";
        else if (size_t c2 = ver.find(','); c2 != std::string::npos)
            version = NormalizeDriverVersion(ExpandInfValue(std::string_view(ver).substr(0, c2), inf));
        else
            version = NormalizeDriverVersion(ver);
    }
    std::string d = ExpandInfValue(dateText, inf);
    base::TDateTime dt = 0;
    if (!ParseMdy(d, dt)) {
        dt = 0;
        LogError("ParseInfSection", "Empty date", d);
    }
    date = FormatMdy(dt);
}

std::unique_ptr<base::IniFile> OpenInfFile(const std::string& infPath) {
    // TryOpenIniFile gives an empty object for a missing file; an INF must exist.
    std::unique_ptr<base::IniFile> inf;
    if (!platform::FileExists(infPath) || !TryOpenIniFile(inf, infPath, kInfEncoding))
        return nullptr;
    return inf;
}

bool LoadInfFile(const std::string& infPath, base::IniFile& inf) {
    std::unique_ptr<base::IniFile> loaded = OpenInfFile(infPath);
    if (!loaded)
        return false;
    inf = *loaded;
    return true;
}

bool ParseInfFile(const std::string& infPath, const std::vector<std::string>& osKeys,
                  std::vector<TDriver>& rows) {
    rows.clear();
    try {
        if (!platform::FileExists(infPath)) {
            LogError("ParseInfFile", "Ini not found", infPath, platform::ERROR_FILE_NOT_FOUND);
            return false;
        }
        std::unique_ptr<base::IniFile> inf = OpenInfFile(infPath);
        if (!inf) {
            LogError("ParseInfFile", "Cannot open inf file", infPath, platform::GetLastError());
            return false;
        }
        return ParseInfFileImpl(*inf, infPath, osKeys, rows);
    } catch (const std::exception& e) {
        rows.clear();
        LogError("ParseInfFile", std::string("Common error: ") + e.what(), infPath);
        return false;
    }
}

bool ParseInfFile(const base::IniFile& inf, const std::string& infPath,
                  const std::vector<std::string>& osKeys, std::vector<TDriver>& rows) {
    rows.clear();
    try {
        return ParseInfFileImpl(inf, infPath, osKeys, rows);
    } catch (const std::exception& e) {
        rows.clear();
        LogError("ParseInfFile", std::string("Common error: ") + e.what(), infPath);
        return false;
    }
}

std::vector<TDriverFile> GetInfFiles(const std::string& infPath, std::string_view installSections, bool is64,
                                     bool allSourceFiles) {
    std::unique_ptr<base::IniFile> inf;
    try {
        inf = OpenInfFile(infPath);
    } catch (const std::exception& e) {
        LogError("GetInfFiles", std::string("Common error: ") + e.what(), infPath);
        return {};
    }
    if (!inf) {
        LogError("GetInfFiles", "Cannot open inf file", infPath, platform::GetLastError());
        return {};
    }
    return GetInfFiles(*inf, infPath, installSections, is64, allSourceFiles);
}

std::vector<TDriverFile> GetInfFiles(const base::IniFile& inf, const std::string& infPath,
                                     std::string_view installSections, bool is64, bool allSourceFiles) {
    try {
        return GetInfFilesImpl(inf, infPath, installSections, is64, allSourceFiles);
    } catch (const std::exception& e) {
        LogError("GetInfFiles", std::string("Common error: ") + e.what(), infPath);
        return {};
    }
}

std::vector<std::string> GetFilesList(const std::string& infName, const std::string& installSection,
                                      std::string& error, bool followIncludes) {
    error.clear();
    std::vector<std::string> out;
    try {
        std::unordered_set<std::string> added;
        std::set<std::pair<std::string, std::string>> visited;
        GetFilesListImpl(infName, installSection, error, followIncludes, out, added, visited);
    } catch (const std::exception& e) {
        error = e.what();
        LogError("GetFilesList.ParseInfFile", std::string("Common error: ") + e.what(), infName);
    }
    return out;
}

void ReadSectionNoKeys(const std::string& infPath, std::string_view section,
                       std::vector<std::string>& lines) {
    try {
        std::vector<std::string> fileLines;
        if (!TryLoadStringList(fileLines, infPath, kInfEncoding)) {
            LogError("ReadSectionNoKeys", "TryOpenStringList failed", infPath, platform::GetLastError());
            return;
        }
        const std::string header = "[" + std::string(section) + "]";
        bool inSection = false;
        for (const std::string& line : fileLines) {
            if (!inSection) {
                inSection = base::EqualsNoCase(base::Trim(line), header);
                continue;
            }
            if (Contains(line, '['))
                break;
            if (!line.empty() && line[0] == ';')
                continue;
            std::string_view v = line;
            if (size_t c = v.find(','); c != std::string_view::npos)
                v = v.substr(0, c);
            else if (size_t sc = v.find(';', 2); v.size() > 2 && sc != std::string_view::npos)
                v = v.substr(0, sc);
            std::string t = base::Trim(v);
            if (!t.empty())
                lines.push_back(std::move(t));
        }
    } catch (const std::exception& e) {
        LogError("ReadSectionNoKeys", std::string("Common error: ") + e.what(), infPath);
    }
}

bool ExtractParamsFromInf(const std::string& infPath, const std::string& installSection,
                          base::TDateTime& date, std::string& provider, std::string& className,
                          std::string& version) {
    constexpr const char* kCtx = "ExtractParamsFromInf";
    date = 0;
    provider.clear();
    className.clear();
    version.clear();
    try {
        if (!platform::FileExists(infPath)) {
            LogError(kCtx, "Not exists", infPath, platform::ERROR_FILE_NOT_FOUND);
            return false;
        }
        std::unique_ptr<base::IniFile> loaded = OpenInfFile(infPath);
        if (!loaded) {
            LogError(kCtx, "TryOpenIniFile fail", infPath, platform::GetLastError());
            return false;
        }
        return ExtractParamsFromInf(*loaded, infPath, installSection, date, provider, className, version);
    } catch (const std::exception& e) {
        LogError(kCtx, std::string("Common error: ") + e.what(), infPath);
        return false;
    }
}

bool ExtractParamsFromInf(const base::IniFile& inf, const std::string& infPath,
                          const std::string& installSection, base::TDateTime& date, std::string& provider,
                          std::string& className, std::string& version) {
    constexpr const char* kCtx = "ExtractParamsFromInf";
    date = 0;
    provider.clear();
    className.clear();
    version.clear();
    try {
        bool result = true;

        className = CleanInfValue(inf.ReadString("Version", "Class", "Nothing"));
        if (className.size() < 2) {
            LogError(kCtx, "ClassName failed", infPath);
            result = false;
        }
        if (InPercents(className))
            className = ResolveString(inf, className, "109");

        provider = CleanInfValue(inf.ReadString("Version", "Provider", "Nothing"));
        if (provider.size() < 2) {
            LogError(kCtx, "Provider failed", infPath);
            result = false;
        }
        if (InPercents(provider))
            provider = ResolveString(inf, provider, "109");
        provider = CanonicalVendorName(provider);

        const bool is64 = platform::IsOs64Bit();
        const platform::OsVersion ver = platform::RtlGetNtVersionNumbers();
        const std::string plat = is64 ? "ntamd64" : "ntx86";
        const std::string& s = installSection;
        std::string driverVer;
        for (const std::string& section :
             {s + "." + plat + "." + std::to_string(ver.major) + "." + std::to_string(ver.minor),
              s + "." + plat, s + ".nt", s}) {
            std::string v = inf.ReadString(section, "DriverVer", "");
            if (Contains(v, '.')) {
                driverVer = v;
                break;
            }
        }
        if (driverVer.empty())
            driverVer = inf.ReadString("Version", "DriverVer", "456,789");
        if (std::string t = base::Trim(driverVer); InPercents(t)) {
            std::string r = inf.ReadString("Strings", std::string_view(t).substr(1, t.size() - 2), "102");
            if (!r.empty() && r != "102")
                driverVer = r;
        }
        driverVer = CleanInfValue(driverVer);
        if (!driverVer.empty() && driverVer.back() == ',')
            driverVer.pop_back();

        std::string dateText;
        const size_t comma = driverVer.find(',');
        if (comma != std::string::npos) {
            std::string v = base::Trim(std::string_view(driverVer).substr(comma + 1));
            if (Contains(v, '[') && Contains(v, ']'))
                v = "0.0.0.0";
            else if (InPercents(v))
                v = inf.ReadString("Strings", std::string_view(v).substr(1, v.size() - 2), "102");
            v = v.substr(0, v.find(','));
            version = CleanInfValue(v);
            dateText = CleanInfValue(std::string_view(driverVer).substr(0, comma));
        } else if (Contains(driverVer, '/') || Contains(driverVer, '%')) {
            dateText = driverVer;
        } else {
            version = driverVer;
        }

        date = 1;
        if (dateText.size() > 1) {
            if (InPercents(dateText))
                dateText = ResolveString(inf, dateText, "105");
            if (!ParseMdy(dateText, date))
                date = 2;
        }
        const bool badDate = date == 1 || date == 2;
        if (comma != std::string::npos) {
            if (version.empty()) {
                LogError(kCtx, "Version failed", infPath);
                result = false;
            }
            if (badDate) {
                LogError(kCtx, "Date failed", infPath);
                result = false;
            }
        } else if (version.empty() && badDate) {
            LogError(kCtx, "Version or Date failed", version + " vs " + dateText);
            result = false;
        }
        return result;
    } catch (const std::exception& e) {
        LogError(kCtx, std::string("Common error: ") + e.what(), infPath);
        return false;
    }
}

} // namespace driverinfo
