// vandrel-cli clean-cache [--dry-run]: the driver cache cleaner without its window.
#include "cli/Command.h"
#include "cliutil/Terminal.h"
#include "core/CacheCleaner.h"
#include "core/FileUtils.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <iostream>
#include <memory>
#include <set>

namespace {

std::string FileCount(size_t n) {
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

struct Options {
    bool json = false;
    bool dryRun = false;
    bool wide = false;
};

int RunCleanCache(const Options& o) {
    TDriverCacheCleaner cleaner;
    cleaner.Scan();
    const auto& found = cleaner.Files();
    TCacheCleanResult result;
    if (!o.dryRun && !found.empty())
        result = TDriverCacheCleaner::Clean(found, 0);
    else
        result.totalCleaned = TDriverCacheCleaner::StoredCleanedSize();
    std::set<std::string> failed;
    for (const auto& f : result.failed)
        failed.insert(f.path);
    if (!o.dryRun && !found.empty() && !result.storedTotalWritten)
        return CliFail(o.json, cliutil::kFailed, "cannot write the cleaned total to the settings");

    if (o.json) {
        nlohmann::ordered_json out;
        out["summary"] = {{"dryRun", o.dryRun},
                          {"found", found.size()},
                          {"size", cleaner.TotalSize()},
                          {"deleted", result.deleted.size()},
                          {"failed", result.failed.size()},
                          {"cleaned", result.cleanedSize},
                          {"totalCleaned", result.totalCleaned},
                          {"truncated", cleaner.Truncated()}};
        out["files"] = nlohmann::ordered_json::array();
        for (const auto& f : found)
            out["files"].push_back(
                {{"path", f.path}, {"size", f.size}, {"deleted", !o.dryRun && !failed.count(f.path)}});
        cliutil::PrintJson(out.dump(2));
    } else if (found.empty()) {
        std::cout << "There are no old driver cache files to clean at this time.\n";
    } else {
        std::vector<std::vector<std::string>> cells;
        for (const auto& f : found)
            cells.push_back({f.path, FormatSize(false, static_cast<int64_t>(f.size)),
                             o.dryRun               ? "found"
                             : failed.count(f.path) ? "kept (cannot delete)"
                                                    : "deleted"});
        for (const std::string& line :
             cliutil::RenderTable({{"FILE", 40}, {"SIZE", 8}, {"STATE", 7}}, cells,
                                  static_cast<size_t>(cliutil::TerminalWidth(STDOUT_FILENO)), o.wide))
            std::cout << line << "\n";
        if (o.dryRun)
            std::cout << FileCount(found.size()) << " of driver cache, "
                      << FormatSize(false, static_cast<int64_t>(cleaner.TotalSize()))
                      << ", can be cleaned.\n";
        else
            std::cout << FormatSize(false, static_cast<int64_t>(result.cleanedSize))
                      << " of driver cache cleaned (" << FileCount(result.deleted.size()) << ", "
                      << result.failed.size() << " kept); total cleaned to date: "
                      << FormatSize(false, static_cast<int64_t>(result.totalCleaned)) << ".\n";
    }
    return result.failed.empty() ? cliutil::kOk : cliutil::kProblems;
}

CliCommand reg({"clean-cache"},
               "delete what vendors' driver installers left in C:\\HP, AMD, Intel and NVIDIA",
               "vandrel-cli clean-cache --dry-run", [](CLI::App& cmd) {
                   auto o = std::make_shared<Options>();
                   cliutil::AddJsonFlag(cmd, o->json);
                   cmd.add_flag("--dry-run", o->dryRun, "list the files without deleting them");
                   cmd.add_flag("--wide", o->wide, "do not shorten columns to the terminal's width");
                   return [o] { return RunCleanCache(*o); };
               });

} // namespace
