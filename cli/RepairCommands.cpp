// vandrel-cli repair [--check] [--inf FILE] [--json]: the Windows fix-up an installation runs (services,
// the device-installation policy, and with --inf the system INF files that INF includes), shown before
// it runs (--check: only shown). vandrel-cli restore-points [--create] [--json]: the System Restore
// points, when the newest was made, and whether the once-a-day rule lets an installation make one.

#include "base/DateTime.h"
#include "cli/Command.h"
#include "cliutil/Terminal.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "install/RestorePoint.h"
#include "install/repair/WindowsRepair.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/SystemRestore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

// The action text is not compared, so an item whose suggested action changes between two plans
// still counts as the same problem.
bool SameItem(const install::TRepairItem& a, const install::TRepairItem& b) {
    return a.area == b.area && a.name == b.name && a.problem == b.problem;
}

// The Windows checks come first, then, only when an INF path is given, the system INF files it
// includes, planned for the bitness IsWow64 reports.
std::vector<install::TRepairItem> Plan(const std::string& inf) {
    std::vector<install::TRepairItem> plan = install::PlanWindowsRepair();
    if (!inf.empty()) {
        const auto infs = install::PlanSystemInfFiles(inf, IsWow64());
        plan.insert(plan.end(), infs.begin(), infs.end());
    }
    return plan;
}

// Tables here never use wide mode; they are fitted to the width of standard output.
void PrintTable(const std::vector<std::vector<std::string>>& cells,
                std::vector<cliutil::TableColumn> columns) {
    for (const std::string& line : cliutil::RenderTable(
             columns, cells, static_cast<size_t>(cliutil::TerminalWidth(STDOUT_FILENO)), false))
        std::cout << line << "\n";
}

// Sets up parameters, folders and the log, validates --inf, plans, and repairs unless check. It
// then re-plans and compares to tell fixed from left. The exit code is kOk only when no planned
// problem is left.
int RunRepair(bool check, const std::string& inf, bool json) {
    LoadParams();
    AssignFolders();
    InitParams();
    StartLogger(Folders().Work);
    // Only the shape is checked: at least three characters with ':' and '\' at positions 1 and 2.
    // "C:\a.inf" passes; "/tmp/a.inf" or "C:a.inf" end with a usage error.
    if (!inf.empty() && (inf.size() < 3 || inf[1] != ':' || inf[2] != '\\'))
        return CliFail(json, cliutil::kUsage, "--inf wants a Windows path of the machine (C:\\...): " + inf);
    // The existence check runs after the shape check, so a malformed path is reported as usage,
    // not as a missing file.
    if (!inf.empty() && !platform::FileExists(inf))
        return CliFail(json, cliutil::kFailed, "no such file: " + inf);

    // This first plan drives all output; a problem that shows up only in the plan after the repair
    // is not reported.
    const std::vector<install::TRepairItem> before = Plan(inf);
    // In check mode nothing is marked fixed and left stays the full count, so --check returns
    // kProblems whenever something is found.
    std::vector<bool> fixed(before.size(), false);
    size_t left = before.size();
    if (!check) {
        install::CheckAndFixWindows();
        if (!inf.empty())
            install::RestoreSystemInfFiles(inf, IsWow64());
        // A before item counts as fixed when no item of the second plan matches it: 3 problems
        // with 1 still planned afterwards give fixed 2, left 1.
        const std::vector<install::TRepairItem> after = Plan(inf);
        left = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            fixed[i] = std::none_of(after.begin(), after.end(),
                                    [&](const install::TRepairItem& a) { return SameItem(a, before[i]); });
            left += fixed[i] ? 0 : 1;
        }
    }
    // Asked in both modes, so --check also reports a pending restart.
    const bool restart = install::RestartRequiredAnyway();
    // Logs are saved before anything is printed.
    XLog::SaveAllLogs(true);

    // "fixed" is before.size() - left, which is 0 in check mode.
    if (json) {
        Json out;
        out["summary"] = {{"check", check},
                          {"file", inf},
                          {"problems", before.size()},
                          {"fixed", before.size() - left},
                          {"restartRequired", restart}};
        out["problems"] = Json::array();
        for (size_t i = 0; i < before.size(); ++i)
            out["problems"].push_back({{"area", before[i].area},
                                       {"name", before[i].name},
                                       {"problem", before[i].problem},
                                       {"action", before[i].action},
                                       {"fixed", static_cast<bool>(fixed[i])}});
        cliutil::PrintJson(out.dump(2));
    } else {
        std::vector<std::vector<std::string>> cells;
        for (size_t i = 0; i < before.size(); ++i) {
            std::vector<std::string> row = {before[i].area, before[i].name, before[i].problem,
                                            before[i].action};
            // The RESULT column exists only when a repair ran; the headers below follow the same
            // rule.
            if (!check)
                row.push_back(fixed[i] ? "fixed" : "left");
            cells.push_back(row);
        }
        std::vector<cliutil::TableColumn> columns = {
            {"AREA", 4}, {"NAME", 8}, {"PROBLEM", 8}, {"ACTION", 10}};
        if (!check)
            columns.push_back({"RESULT", 5});
        // The table is skipped when there is nothing to show, but a summary line is always
        // printed.
        if (!cells.empty())
            PrintTable(cells, columns);
        if (before.empty())
            std::cout << "Nothing to repair\n";
        else if (check)
            std::cout << before.size() << " problems found; vandrel-cli repair fixes what it can\n";
        else
            std::cout << before.size() - left << " of " << before.size() << " problems fixed\n";
        if (restart)
            std::cout << "Windows must restart before drivers can be installed\n";
    }
    return left == 0 ? cliutil::kOk : cliutil::kProblems;
}

// stoll reads a leading number, so "12abc" gives 12; an empty or non-numeric text, or one out of
// range, gives 0.
int64_t Integer(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return 0;
    }
}

// "yyyy-mm-ddThh:mm:ssZ" of a WMI date-time text, when it is one.
std::optional<std::string> IsoUtc(const std::string& wmi) {
    // Needs 14 leading digits in yyyymmddhhmmss order; characters after the fourteenth are
    // ignored.
    if (wmi.size() < 14 ||
        !std::all_of(wmi.begin(), wmi.begin() + 14, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    base::CivilTime c;
    auto num = [&](size_t pos, size_t len) { return std::stoi(wmi.substr(pos, len)); };
    c.year = num(0, 4), c.month = num(4, 2), c.day = num(6, 2);
    c.hour = num(8, 2), c.minute = num(10, 2), c.second = num(12, 2);
    // Fields that TryEncodeDateTime does not accept give nullopt, which the callers show as null
    // or as the raw text marked unreadable.
    if (!base::TryEncodeDateTime(c))
        return std::nullopt;
    return wmi.substr(0, 4) + "-" + wmi.substr(4, 2) + "-" + wmi.substr(6, 2) + "T" + wmi.substr(8, 2) + ":" +
           wmi.substr(10, 2) + ":" + wmi.substr(12, 2) + "Z";
}

// Creation is tried only when allowed and before the listing, so a point made now is part of the
// list and of LastRestorePointTime.
int RunRestorePoints(bool create, bool json) {
    LoadParams();
    AssignFolders();
    StartLogger(Folders().Work);
    bool created = false, attempted = false;
    const bool allowed = install::AllowCreateRestorePoint();
    if (create && allowed) {
        attempted = true;
        created = install::CreateRestorePoint();
    }
    platform::WmiTable table;
    std::string error;
    // A failed query ends with kFailed even when a point was just created.
    if (!platform::WmiQuery("root\\default", "SELECT * FROM SystemRestore", table, error))
        return CliFail(json, cliutil::kFailed, "cannot list the restore points: " + error);
    const base::TDateTime last = install::LastRestorePointTime();
    XLog::SaveAllLogs(true);

    // Row 0 holds the headers; index 0 doubles as "not found", and cell turns it into an empty
    // string, so the search starts at column 1.
    auto column = [&](const char* name) {
        for (size_t c = 1; !table.empty() && c < table[0].size(); ++c)
            if (table[0][c] == name)
                return c;
        return size_t(0);
    };
    const size_t timeCol = column("CreationTime"), descCol = column("Description"),
                 typeCol = column("RestorePointType"), eventCol = column("EventType"),
                 seqCol = column("SequenceNumber");
    auto cell = [](const std::vector<std::string>& row, size_t c) {
        return c && c < row.size() ? row[c] : "";
    };
    // last of 0 means no usable point. Otherwise the local-minus-UTC offset is subtracted: 14:00
    // local with an offset of two hours becomes 12:00Z.
    const std::string lastText =
        last == 0
            ? ""
            : base::FormatDateTime("yyyy-mm-ddThh:nn:ssZ", last - (platform::Now() - platform::NowUtc()));

    if (json) {
        Json out;
        // The header row is not counted.
        out["summary"] = {{"restorePoints", table.empty() ? 0 : table.size() - 1},
                          {"lastRestorePoint", lastText},
                          {"allowed", allowed},
                          {"created", created}};
        out["restorePoints"] = Json::array();
        for (size_t r = 1; r < table.size(); ++r) {
            const auto iso = IsoUtc(cell(table[r], timeCol));
            out["restorePoints"].push_back({{"sequenceNumber", Integer(cell(table[r], seqCol))},
                                            {"creationTime", iso ? Json(*iso) : Json(nullptr)},
                                            {"description", cell(table[r], descCol)},
                                            {"restorePointType", Integer(cell(table[r], typeCol))},
                                            {"eventType", Integer(cell(table[r], eventCol))}});
        }
        cliutil::PrintJson(out.dump(2));
    } else {
        std::vector<std::vector<std::string>> cells;
        for (size_t r = 1; r < table.size(); ++r) {
            const auto iso = IsoUtc(cell(table[r], timeCol));
            cells.push_back({cell(table[r], seqCol), iso ? *iso : cell(table[r], timeCol) + " (unreadable)",
                             cell(table[r], typeCol), cell(table[r], descCol)});
        }
        if (!cells.empty())
            PrintTable(cells,
                       {{"SEQ", 3, true}, {"CREATED (UTC)", 20}, {"TYPE", 4, true}, {"DESCRIPTION", 11}});
        std::cout << cells.size()
                  << " restore points; newest usable: " << (lastText.empty() ? "none" : lastText) << "\n";
        if (create && !allowed)
            std::cout << "No restore point made: the newest is less than a day old\n";
        else if (attempted)
            std::cout << (created ? "Restore point made\n" : "");
        else
            std::cout << (allowed ? "An installation would make a restore point now\n"
                                  : "An installation would make no restore point now (one a day)\n");
    }
    // Only a creation that was attempted and failed is an error; a refusal by the once-a-day rule
    // still returns kOk.
    if (attempted && !created)
        return CliFail(json, cliutil::kFailed, "System Restore refused the restore point (switched off?)");
    return cliutil::kOk;
}

// The options live in shared_ptrs because the CLI parser writes through the bound references after
// this lambda returns, and the returned runner reads them later.
CliCommand repairCmd({"repair"},
                     "repair the Windows settings that keep drivers from installing (--check: only show)",
                     "vandrel-cli repair --check --inf C:\\Drivers\\net\\net.inf", [](CLI::App& cmd) {
                         auto check = std::make_shared<bool>(false);
                         auto json = std::make_shared<bool>(false);
                         auto inf = std::make_shared<std::string>();
                         cmd.add_flag("--check", *check, "show what would be repaired, change nothing");
                         cmd.add_option("--inf", *inf,
                                        "also the system INF files this INF includes (Windows path)")
                             ->type_name("FILE");
                         cliutil::AddJsonFlag(cmd, *json);
                         return [check, inf, json] { return RunRepair(*check, *inf, *json); };
                     });

CliCommand restoreCmd({"restore-points"},
                      "list System Restore points (--create: make one, at most one a day)",
                      "vandrel-cli restore-points --create", [](CLI::App& cmd) {
                          auto create = std::make_shared<bool>(false);
                          auto json = std::make_shared<bool>(false);
                          cmd.add_flag("--create", *create,
                                       "make a restore point unless one is less than a day old");
                          cliutil::AddJsonFlag(cmd, *json);
                          return [create, json] { return RunRestorePoints(*create, *json); };
                      });

} // namespace
