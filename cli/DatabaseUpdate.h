#pragma once
// Brings the driver database up to date when the updater's rules say so, waiting for the worker's end;
// shared by update-db and scan.

#include "cliutil/Terminal.h"

#include <atomic>
#include <string>
#include <vector>

struct TDatabaseUpdateRun {
    bool started = false;            // an update ran
    std::vector<std::string> finals; // its final reports: "finished", "failed", "canceled"...
    std::string problem;             // why no new database came (also when the check for one failed)
    bool doneElsewhere = false;      // it waited for another program's update and fetched nothing itself
};

// progress shows the connection, download and extraction (an inactive line shows nothing).
// cancelRequested (may be null) cancels the download.
TDatabaseUpdateRun RunDatabaseUpdate(cliutil::ProgressLine& progress,
                                     const std::atomic<bool>* cancelRequested);

// False, after saying so, when no update server is configured: the built-in names only serve installed
// copies, and trying them from here would only time out.
bool CheckServerConfigured(bool json);
