#pragma once
// The packages of a result list as scan, list and match print them: a table shaped to the terminal, or
// the JSON of docs/json.md ("summary" and "packages").

#include "cliutil/Terminal.h"
#include "scan/CoreDriverList.h"
#include "scan/DriverResult.h"

#include <nlohmann/json.hpp>

#include <string>

// summary: the command's own fields; "packages" (the count) is added. serverSizes: show the size the
// server announced even when the package lies in the download folder.
void PrintList(matching::TDriversList& list, bool json, bool wide, nlohmann::ordered_json summary,
               bool serverSizes = false);

// The warning that a finished result may miss drivers because server queries failed; true when it was
// given.
bool WarnAboutFailedDriverQueries(const std::string& logPath);

// The progress line of a matching run (scan, match) for one report of its callback.
void ShowMatchingProgress(cliutil::ProgressLine& progress, const char* phase, TDriverResultStatus status,
                          const std::string& deviceName, int32_t current, int32_t found, int32_t total);
