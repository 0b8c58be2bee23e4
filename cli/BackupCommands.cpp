// vandrel-cli backup [--devices ID...] [--description TEXT] [--json]: saves the installed drivers (all that
// can be saved, or those of the given devices) as a new backup set, with a progress line per driver.
// vandrel-cli backups [--json]: the sets of the backup folder, newest first, damaged ones marked.
// vandrel-cli backups delete SET: deletes a set.
// vandrel-cli backups show SET [--json] [--wide]: the drivers a set holds, with the device keys restore
// takes. vandrel-cli restore SET [--devices ID...] [--force] [--json]: puts drivers of a set back through the
// installation pipeline; a set whose files no longer match its manifest needs --force.
// Ctrl-C cancels between drivers; what was done stays consistent.
#include "backup/Backup.h"
#include "base/DateTime.h"
#include "base/Text.h"
#include "cli/Command.h"
#include "cli/Interrupt.h"
#include "cliutil/Terminal.h"
#include "core/DeviceName.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "driverinfo/DeviceInstallReaders.h"
#include "platform/Clock.h"
#include "platform/Files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using backup::TBackupItem;

// Every Run function calls this first; AssignFolders must come before StartLogger because the log
// goes into Folders().Work.
void StartRun() {
    LoadParams();
    AssignFolders();
    StartLogger(Folders().Work);
    // Restores install in this process when the stub is not needed.
    driverinfo::UseForDeviceInstaller();
}

// The logs are written out before the command returns its exit code.
int Finish(int code) {
    // Hands the code back unchanged, so a call can wrap any exit code, including the one CliFail
    // returns.
    XLog::SaveAllLogs(true);
    return code;
}

// Zero means no date and yields an empty string, so JSON gets "" instead of a formatted zero date.
std::string IsoDay(base::TDateTime date) {
    return date == 0 ? std::string() : FormatProgramDate(true, date);
}

// The set's local creation time as UTC.
std::string IsoTime(base::TDateTime local) {
    if (local == 0)
        return {};
    // Now() minus NowUtc() is the machine's present offset from UTC, and taking it off the local
    // time gives UTC: 17:03 local at an offset of +2 hours prints 15:03Z. The offset used is
    // today's, not the one in force when the set was made.
    return base::FormatDateTime("yyyy-mm-ddThh:nn:ssZ", local - (platform::Now() - platform::NowUtc()));
}

const char* ManifestWord(backup::TManifestState state) {
    switch (state) {
    case backup::TManifestState::msValid:
        return "valid";
    case backup::TManifestState::msMissing:
        return "missing";
    case backup::TManifestState::msDamaged:
        return "damaged";
    }
    // Reached only for a value outside the three cases, which then prints as an empty word.
    return "";
}

std::string SetName(const std::string& saveLocation) {
    // The set's name is the last part of its folder path; the trailing backslash is removed first,
    // as otherwise the last part would be empty: "...\12-14-2026 5-03-07 PM\" gives "12-14-2026
    // 5-03-07 PM".
    return platform::ExtractFileName(platform::ExcludeTrailingBackslash(saveLocation));
}

bool IsFinal(TDriverResultStatus s) {
    // The statuses that end a job; RunJob stores such a status and quits its loop.
    return s == TDriverResultStatus::drFinished || s == TDriverResultStatus::drCancelled ||
           s == TDriverResultStatus::drFailed;
}

// Runs one job to its final status, drawing the progress line; Ctrl-C answers Cancel.
TDriverResultStatus RunJob(const std::function<void(TGetDriverResultCallback)>& start,
                           const std::string& phase, cliutil::ProgressLine& progress) {
    // Read on every callback: once Ctrl-C has set it, each later callback answers cancel, so the
    // job stops at its next report rather than at once.
    std::atomic<bool>& interrupted = cli::InterruptFlag();
    TEventLoop loop;
    // drStarted stands for "no final status yet" and is returned as is if the job never reports
    // one.
    TDriverResultStatus final = TDriverResultStatus::drStarted;
    start([&](TDriverResultStatus status, const std::string& name, int32_t current, int32_t, int32_t total,
              bool& cancel) {
        if (interrupted.load())
            cancel = true;
        // Only scanning reports with a positive total draw, which keeps the division away from
        // zero. The product is taken in 64 bits so current * 100 cannot overflow an int32; 7 of 20
        // gives 35.
        if (status == TDriverResultStatus::drScanning && total > 0)
            progress.Update(phase, static_cast<int>(int64_t{current} * 100 / total),
                            std::to_string(current) + "/" + std::to_string(total), name);
        if (IsFinal(status)) {
            final = status;
            loop.Quit();
        }
    });
    // The callback may already have delivered a final status while start ran, so Quit came before
    // Run and the loop is skipped. It is also skipped when no generation is in progress, since
    // nothing would then quit it.
    if (final == TDriverResultStatus::drStarted && backup::IsGenerateInProgress())
        loop.Run();
    // Runs on every path, also after a cancel or when the loop was skipped, before the progress
    // line is closed.
    backup::WaitForBackupThreads(60000);
    progress.Finish();
    return final;
}

// Whether the item is one of the devices the user named (instance ID or DeviceID, any letter case).
bool Named(const TBackupItem& item, const std::vector<std::string>& devices, std::set<std::string>& matched) {
    // A name matches by instance ID or DeviceID, in any letter case. The matching name is recorded
    // in lower case so Unmatched can tell which names hit nothing; one name may match several
    // items.
    for (const std::string& d : devices)
        if (base::EqualsNoCase(d, item.EnumKey) || base::EqualsNoCase(d, item.DeviceID)) {
            matched.insert(base::AsciiLower(d));
            return true;
        }
    return false;
}

std::string Unmatched(const std::vector<std::string>& devices, const std::set<std::string>& matched) {
    // Returns the first name nothing matched, compared in lower case as Named stored it; empty
    // when every name matched or none was given.
    for (const std::string& d : devices)
        if (!matched.count(base::AsciiLower(d)))
            return d;
    return {};
}

struct TChoice {
    std::vector<const TBackupItem*> chosen;
    // kOk while error is empty; otherwise kUsage for a wrong name or kFailed when nothing is left
    // to choose.
    int code = cliutil::kOk;
    std::string error; // for the user; empty when chosen holds something
};

// Selects the valid items the user named, or without names those the default takes.
TChoice Choose(backup::TBackup& b, const std::vector<std::string>& devices,
               bool (*byDefault)(const TBackupItem&), const std::string& unusable, const std::string& unknown,
               const std::string& none) {
    TChoice c;
    std::set<std::string> matched;
    for (const auto& item : b.Items) {
        const bool named = !devices.empty() && Named(*item, devices, matched);
        // Selected is rewritten on every item of the set, so a flag from an earlier pass cannot
        // linger, and an item that is not Valid is never selected. Without names the default
        // predicate decides; with names only the named items count.
        item->Selected = item->Valid && (devices.empty() ? byDefault(*item) : named);
        // Naming an unusable driver stops the choice at once with a usage error such as "the
        // driver of X cannot be backed up (Class)"; chosen may already hold earlier items, but
        // callers stop on the error.
        if (named && !item->Valid) {
            c.code = cliutil::kUsage;
            c.error = "the driver of " + (item->EnumKey.empty() ? item->DeviceID : item->EnumKey) + " " +
                      unusable + " (" + item->ClassName + ")";
            return c;
        }
        if (item->Selected)
            c.chosen.push_back(item.get());
    }
    // Unknown names are checked before emptiness, so a mistyped name gives kUsage even when
    // nothing else was chosen; only when all names matched does an empty choice give kFailed.
    if (std::string missing = Unmatched(devices, matched); !missing.empty()) {
        c.code = cliutil::kUsage;
        c.error = unknown + missing;
    } else if (c.chosen.empty()) {
        c.code = cliutil::kFailed;
        c.error = none;
    }
    return c;
}

// ordered_json keeps the keys in this order in the output; "connected" is the inverse of
// IsDisconnected and "date" is empty for an unset date.
nlohmann::ordered_json ItemJson(const TBackupItem& item) {
    nlohmann::ordered_json j;
    j["name"] = ReadableDeviceName(item.Description);
    j["instanceId"] = item.EnumKey;
    j["deviceId"] = item.DeviceID;
    j["className"] = item.ClassRaw;
    j["classDescription"] = item.ClassName;
    j["vendor"] = item.Vendor;
    j["version"] = item.Version;
    j["date"] = IsoDay(item.Date);
    j["system"] = item.IsSystem;
    j["connected"] = !item.IsDisconnected;
    return j;
}

// The last column is yes or no from done, under the given header; the table takes the terminal's
// width, and false is the position where --wide is passed elsewhere, so long cells may be
// shortened.
void PrintItems(const std::vector<const TBackupItem*>& items, const char* doneHeader,
                bool (*done)(const TBackupItem&)) {
    std::vector<std::vector<std::string>> rows;
    for (const TBackupItem* i : items)
        rows.push_back(
            {ReadableDeviceName(i->Description), i->Version, IsoDay(i->Date), done(*i) ? "yes" : "no"});
    std::vector<cliutil::TableColumn> columns{{"DEVICE", 16}, {"VERSION", 10}, {"DATE", 10}, {doneHeader, 3}};
    for (const std::string& line : cliutil::RenderTable(
             columns, rows, static_cast<size_t>(cliutil::TerminalWidth(STDOUT_FILENO)), false))
        std::printf("%s\n", line.c_str());
}

// ---- backup ----------------------------------------------------------------------------------------------

struct BackupOptions {
    std::vector<std::string> devices;
    std::string description;
    bool json = false;
};

int RunBackup(const BackupOptions& o) {
    // The command runs four steps in order: list what can be backed up, choose from that list,
    // back up, then total the result.
    StartRun();
    cliutil::ProgressLine progress(!o.json);
    cli::InterruptGuard guard;

    // GetBackupableItems already has the start signature and is passed as it is.
    TDriverResultStatus listed = RunJob(backup::GetBackupableItems, "listing drivers", progress);
    if (listed == TDriverResultStatus::drCancelled)
        return Finish(CliFail(o.json, cliutil::kCancelled, "cancelled"));
    // The list is taken from the backup module after the job; a job that did not finish or left no
    // list fails with the log's path.
    backup::TBackup* list = backup::CurrentBackupList();
    if (listed != TDriverResultStatus::drFinished || !list)
        return Finish(CliFail(
            o.json, cliutil::kFailed,
            "the drivers could not be listed (log: " + platform::PathForUser(XLog::GetLogName()) + ")"));

    // Every valid item passes this default, so without --devices the whole valid list is chosen.
    TChoice choice = Choose(
        *list, o.devices, [](const TBackupItem&) { return true; }, "cannot be backed up", "no device ",
        "no driver on this machine can be backed up");
    if (!choice.error.empty())
        return Finish(CliFail(o.json, choice.code, choice.error));
    const std::vector<const TBackupItem*>& chosen = choice.chosen;

    // The job receives only the description; chosen is used afterwards to count and print the
    // result.
    TDriverResultStatus done =
        RunJob([&](TGetDriverResultCallback cb) { backup::StartBackupDrivers(o.description, std::move(cb)); },
               "backing up", progress);
    if (done == TDriverResultStatus::drCancelled)
        return Finish(CliFail(o.json, cliutil::kCancelled, "cancelled; no set was kept"));
    // An empty location is taken as failure even when the job reports finished.
    const std::string location = backup::LastBackupLocation();
    if (done != TDriverResultStatus::drFinished || location.empty())
        return Finish(
            CliFail(o.json, cliutil::kFailed,
                    "no driver could be backed up (log: " + platform::PathForUser(XLog::GetLogName()) + ")"));
    // Counts the chosen items whose Backuped flag is set; "failed" below is the rest, so 10 chosen
    // and 9 saved gives 1.
    const size_t saved = std::count_if(chosen.begin(), chosen.end(), [](auto* i) { return i->Backuped; });
    // The size comes from the set list, matched by location in any letter case; 0 when the new set
    // is not in that list.
    const int64_t size = [&] {
        for (const backup::TBackupBasic& b : backup::GetBackups())
            if (base::EqualsNoCase(b.SaveLocation, location))
                return b.Size;
        return int64_t{0};
    }();
    if (o.json) {
        nlohmann::ordered_json out;
        out["summary"] = {{"result", "finished"},
                          {"set", SetName(location)},
                          {"path", platform::PathForUser(location)},
                          {"drivers", chosen.size()},
                          {"backedUp", saved},
                          {"failed", chosen.size() - saved},
                          {"size", size}};
        out["drivers"] = nlohmann::ordered_json::array();
        for (const TBackupItem* i : chosen) {
            nlohmann::ordered_json j = ItemJson(*i);
            j["backedUp"] = i->Backuped;
            out["drivers"].push_back(j);
        }
        cliutil::PrintJson(out.dump(2));
    } else {
        PrintItems(chosen, "SAVED", [](const TBackupItem& i) { return i.Backuped; });
        std::printf("Backup set %s: %zu of %zu driver(s), %s\n", SetName(location).c_str(), saved,
                    chosen.size(), FormatSize(false, size).c_str());
    }
    // Partial success is kProblems: 9 of 10 saved does not give kOk.
    return Finish(saved == chosen.size() ? cliutil::kOk : cliutil::kProblems);
}

// ---- backups ---------------------------------------------------------------------------------------------

int RunBackups(bool json) {
    StartRun();
    // The sets are printed in the order GetBackups returns them, in both output forms.
    const std::vector<backup::TBackupBasic> sets = backup::GetBackups();
    if (json) {
        nlohmann::ordered_json out;
        out["summary"] = {{"path", platform::PathForUser(Folders().Backup)}, {"sets", sets.size()}};
        out["sets"] = nlohmann::ordered_json::array();
        // "damaged" is true for a missing manifest as well as for a damaged one.
        for (const backup::TBackupBasic& b : sets)
            out["sets"].push_back({{"name", SetName(b.SaveLocation)},
                                   {"created", IsoTime(b.Date)},
                                   {"description", b.UserDescription},
                                   {"os", b.OS},
                                   {"osBuild", b.OsBuild},
                                   {"drivers", b.Count},
                                   {"size", b.Size},
                                   {"manifest", ManifestWord(b.Manifest)},
                                   {"damaged", b.Manifest != backup::TManifestState::msValid},
                                   {"path", platform::PathForUser(b.SaveLocation)}});
        cliutil::PrintJson(out.dump(2));
    } else if (sets.empty()) {
        std::printf("No backup sets in %s\n", platform::PathForUser(Folders().Backup).c_str());
    } else {
        std::vector<std::vector<std::string>> rows;
        // The DAMAGED cell stays blank for a valid manifest and otherwise holds "missing" or
        // "damaged".
        for (const backup::TBackupBasic& b : sets)
            rows.push_back({SetName(b.SaveLocation), base::FormatDateTime("yyyy-mm-dd hh:nn", b.Date), b.OS,
                            std::to_string(b.Count), FormatSize(false, b.Size),
                            b.Manifest == backup::TManifestState::msValid ? "" : ManifestWord(b.Manifest),
                            b.UserDescription});
        // The set's name is what restore and delete take: the note gives way first.
        std::vector<cliutil::TableColumn> columns{{"SET", 22},          {"CREATED", 16},   {"OS", 6},
                                                  {"DRIVERS", 7, true}, {"SIZE", 7, true}, {"DAMAGED", 7},
                                                  {"DESCRIPTION", 4}};
        for (const std::string& line : cliutil::RenderTable(
                 columns, rows, static_cast<size_t>(cliutil::TerminalWidth(STDOUT_FILENO)), false))
            std::printf("%s\n", line.c_str());
        std::printf("%zu set(s)\n", sets.size());
    }
    // Same effect as Finish(kOk); a listing always exits with kOk, also when there are no sets.
    XLog::SaveAllLogs(true);
    return cliutil::kOk;
}

int RunDeleteBackup(const std::string& name) {
    StartRun();
    // An empty folder means the name resolves to no set, which is a usage error.
    const std::string folder = backup::ResolveBackupFolder(name);
    if (folder.empty())
        return CliFail(false, cliutil::kUsage, "no backup set " + name);
    backup::DeleteBackup(folder);
    XLog::SaveAllLogs(true);
    // Success is judged by whether the folder is gone after DeleteBackup, not by anything that
    // call returns.
    if (platform::DirectoryExists(folder))
        return CliFail(false, cliutil::kFailed,
                       "the set " + name +
                           " could not be deleted; it is marked and goes at the next listing");
    std::printf("Deleted backup set %s\n", SetName(folder).c_str());
    return cliutil::kOk;
}

// ---- restore ---------------------------------------------------------------------------------------------

// Reads the set's list of drivers into the current backup set; an exit code other than kOk when it cannot.
int ReadSet(const std::string& folder, const std::string& name, bool json, cliutil::ProgressLine& progress,
            backup::TBackup*& set) {
    // A cancel gives kCancelled before the set is looked at; otherwise the set comes from the
    // backup module, and a job that did not finish or left no set gives kFailed. set is assigned
    // on every path past the cancel, also on failure.
    TDriverResultStatus loaded =
        RunJob([&](TGetDriverResultCallback cb) { backup::StartGetBackup(folder, std::move(cb)); },
               "reading set", progress);
    if (loaded == TDriverResultStatus::drCancelled)
        return CliFail(json, cliutil::kCancelled, "cancelled");
    set = backup::CurrentBackupSet();
    if (loaded != TDriverResultStatus::drFinished || !set)
        return CliFail(json, cliutil::kFailed,
                       "the set " + name +
                           " cannot be read (log: " + platform::PathForUser(XLog::GetLogName()) + ")");
    return cliutil::kOk;
}

int RunShowBackup(const std::string& name, bool json, bool wide) {
    StartRun();
    cliutil::ProgressLine progress(!json);
    cli::InterruptGuard guard;
    const std::string folder = backup::ResolveBackupFolder(name);
    if (folder.empty())
        return Finish(CliFail(json, cliutil::kUsage, "no backup set " + name));
    std::string why;
    // show checks the manifest but never refuses a damaged set; the state and the reason in why
    // only go into the output.
    const backup::TManifestState manifest = backup::CheckBackupManifest(folder, &why);
    backup::TBackup* set = nullptr;
    if (int code = ReadSet(folder, name, json, progress, set); code != cliutil::kOk)
        return Finish(code);
    progress.Finish();
    if (json) {
        nlohmann::ordered_json out;
        out["summary"] = {{"set", SetName(folder)},
                          {"description", set->UserDescription},
                          {"drivers", set->Items.size()},
                          {"manifest", ManifestWord(manifest)},
                          {"damaged", manifest != backup::TManifestState::msValid}};
        out["drivers"] = nlohmann::ordered_json::array();
        for (const auto& item : set->Items) {
            nlohmann::ordered_json j = ItemJson(*item);
            // instanceId is dropped here; deviceId, the key the table also shows, stays.
            j.erase("instanceId");
            // Mirrors Valid, which Choose requires before it selects an item for restore.
            j["restorable"] = item->Valid;
            out["drivers"].push_back(j);
        }
        cliutil::PrintJson(out.dump(2));
    } else {
        std::vector<std::vector<std::string>> rows;
        size_t keyWidth = 0;
        for (const auto& i : set->Items) {
            rows.push_back({ReadableDeviceName(i->Description), i->Version, i->IsDisconnected ? "no" : "yes",
                            i->Valid ? "yes" : "no", i->DeviceID});
            // keyWidth ends as the longest DeviceID, 0 for an empty set, and is the width asked
            // for the key column.
            keyWidth = std::max(keyWidth, i->DeviceID.size());
        }
        // The key is what restore --devices takes: the other columns give way first, and the dates are
        // left to --json, so that a key fits whole on 80 columns.
        std::vector<cliutil::TableColumn> columns{
            {"DEVICE", 8}, {"VERSION", 7}, {"CONNECTED", 3}, {"RESTORABLE", 3}, {"DEVICE KEY", keyWidth}};
        for (const std::string& line : cliutil::RenderTable(
                 columns, rows, static_cast<size_t>(cliutil::TerminalWidth(STDOUT_FILENO)), wide))
            std::printf("%s\n", line.c_str());
        // For a set that is not valid the line ends in "; damaged: reason" or "; missing: reason".
        // The temporary string behind c_str() lives to the end of the printf statement, so the
        // pointer stays valid through the call.
        std::printf("%zu driver(s) in %s%s\n", set->Items.size(), SetName(folder).c_str(),
                    manifest == backup::TManifestState::msValid
                        ? ""
                        : ("; " + std::string(ManifestWord(manifest)) + ": " + why).c_str());
    }
    return Finish(cliutil::kOk);
}

struct RestoreOptions {
    std::string set;
    std::vector<std::string> devices;
    bool force = false, json = false;
};

int RunRestore(const RestoreOptions& o) {
    StartRun();
    cliutil::ProgressLine progress(!o.json);
    cli::InterruptGuard guard;
    const std::string folder = backup::ResolveBackupFolder(o.set);
    if (folder.empty())
        return Finish(CliFail(o.json, cliutil::kUsage, "no backup set " + o.set));
    std::string why;
    // A manifest that is missing or damaged blocks the restore unless --force is given; force is
    // also handed to RestoreBackup below.
    if (backup::CheckBackupManifest(folder, &why) != backup::TManifestState::msValid && !o.force)
        return Finish(CliFail(o.json, cliutil::kFailed,
                              "the set " + o.set + " is damaged (" + why + "); --force restores it anyway"));

    backup::TBackup* set = nullptr;
    if (int code = ReadSet(folder, o.set, o.json, progress, set); code != cliutil::kOk)
        return Finish(code);

    // Without --devices: what is connected now; the set names its devices by their device keys.
    TChoice choice = Choose(
        *set, o.devices, [](const TBackupItem& i) { return !i.IsDisconnected; }, "cannot be restored here",
        "the set holds no driver for ", "the set holds no driver that can be restored here");
    if (!choice.error.empty())
        return Finish(CliFail(o.json, choice.code, choice.error));
    const std::vector<const TBackupItem*>& chosen = choice.chosen;

    TDriverResultStatus done =
        RunJob([&](TGetDriverResultCallback cb) { backup::RestoreBackup(std::move(cb), o.force); },
               "restoring", progress);
    // Counted before the status checks, so a cancelled restore can still report how many drivers
    // went back before it stopped.
    const size_t restored = std::count_if(chosen.begin(), chosen.end(), [](auto* i) { return i->Restored; });
    if (done == TDriverResultStatus::drCancelled)
        return Finish(CliFail(o.json, cliutil::kCancelled,
                              "cancelled after " + std::to_string(restored) + " restored driver(s)"));
    if (done != TDriverResultStatus::drFinished)
        return Finish(CliFail(o.json, cliutil::kFailed,
                              "the restore failed (log: " + platform::PathForUser(XLog::GetLogName()) + ")"));
    if (o.json) {
        nlohmann::ordered_json out;
        // "finished" means at least one driver was restored, even when others failed.
        out["summary"] = {{"result", restored > 0 ? "finished" : "failed"},
                          {"set", SetName(folder)},
                          {"drivers", chosen.size()},
                          {"restored", restored},
                          {"failed", chosen.size() - restored},
                          {"restartNeeded", backup::RestartNeeded()}};
        out["drivers"] = nlohmann::ordered_json::array();
        for (const TBackupItem* i : chosen) {
            nlohmann::ordered_json j = ItemJson(*i);
            j.erase("instanceId");
            j["restored"] = i->Restored;
            out["drivers"].push_back(j);
        }
        cliutil::PrintJson(out.dump(2));
    } else {
        PrintItems(chosen, "RESTORED", [](const TBackupItem& i) { return i.Restored; });
        std::printf("Restored %zu of %zu driver(s) from %s%s\n", restored, chosen.size(),
                    SetName(folder).c_str(), backup::RestartNeeded() ? "; restart Windows to finish" : "");
    }
    // Nothing restored is kFailed. With --json the output above already tells the result, so only
    // the code is returned; in text mode CliFail also prints the message and its code is returned.
    if (restored == 0)
        return Finish(
            o.json
                ? cliutil::kFailed
                : CliFail(false, cliutil::kFailed,
                          "no driver was restored (log: " + platform::PathForUser(XLog::GetLogName()) + ")"));
    // All restored gives kOk and some gives kProblems, so 3 of 4 is kProblems.
    return Finish(restored == chosen.size() ? cliutil::kOk : cliutil::kProblems);
}

// Each registration gives the command words, a summary, an example and a setup function. Setup
// binds the options into a shared_ptr and returns the runner, which captures that pointer, so the
// parsed values stay alive after setup returns and are read when the command runs.
CliCommand backupReg(
    {"backup"}, "save the installed drivers as a new backup set",
    "vandrel-cli backup --description \"before the graphics update\"", [](CLI::App& cmd) {
        auto o = std::make_shared<BackupOptions>();
        cmd.add_option("--devices", o->devices,
                       "only the drivers of these devices (instance IDs or device keys)")
            ->type_name("ID...");
        cmd.add_option("--description", o->description, "a note kept with the set")->type_name("TEXT");
        cliutil::AddJsonFlag(cmd, o->json);
        return [o] { return RunBackup(*o); };
    });

CliCommand backupsReg({"backups"}, "list the backup sets, newest first; damaged sets are marked",
                      "vandrel-cli backups --json", [](CLI::App& cmd) {
                          auto json = std::make_shared<bool>(false);
                          cliutil::AddJsonFlag(cmd, *json);
                          return [json] { return RunBackups(*json); };
                      });

// Two words register a subcommand, here "backups delete".
CliCommand
    backupsDeleteReg({"backups", "delete"}, "delete a backup set",
                     "vandrel-cli backups delete \"12-14-2026 5-03-07 PM\"", [](CLI::App& cmd) {
                         auto name = std::make_shared<std::string>();
                         cmd.add_option("SET", *name, "the set's name as `backups` lists it")->required();
                         return [name] { return RunDeleteBackup(*name); };
                     });

CliCommand
    backupsShowReg({"backups", "show"}, "list the drivers of a backup set and their device keys",
                   "vandrel-cli backups show \"12-14-2026 5-03-07 PM\"", [](CLI::App& cmd) {
                       auto name = std::make_shared<std::string>();
                       auto json = std::make_shared<bool>(false), wide = std::make_shared<bool>(false);
                       cmd.add_option("SET", *name, "the set's name as `backups` lists it")->required();
                       cliutil::AddJsonFlag(cmd, *json);
                       // Passed on as RenderTable's last argument in RunShowBackup.
                       cmd.add_flag("--wide", *wide, "every column, none shortened to the terminal's width");
                       return [name, json, wide] { return RunShowBackup(*name, *json, *wide); };
                   });

CliCommand restoreReg(
    {"restore"}, "put drivers of a backup set back",
    "vandrel-cli restore \"12-14-2026 5-03-07 PM\" --devices 0A1B...", [](CLI::App& cmd) {
        auto o = std::make_shared<RestoreOptions>();
        cmd.add_option("SET", o->set, "the set's name as `backups` lists it")->required();
        cmd.add_option("--devices", o->devices,
                       "only the drivers of these devices (device keys as `backups show` lists them)")
            ->type_name("ID...");
        cmd.add_flag("--force", o->force, "restore from a set whose manifest does not match");
        cliutil::AddJsonFlag(cmd, o->json);
        return [o] { return RunRestore(*o); };
    });

} // namespace
