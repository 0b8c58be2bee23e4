#pragma once
// Brings the driver database up to date when the updater's rules say so, waiting for the worker's end;
// shared by update-db and scan.

#include <atomic>
#include <string>
#include <vector>

struct TDatabaseUpdateRun {
    bool started = false;            // an update ran
    std::vector<std::string> finals; // its final reports: "finished", "failed", "canceled"...
    std::string problem;             // why no new database came (also when the check for one failed)
};

// bar: draw the download progress on standard error. cancelRequested (may be null) cancels the download.
TDatabaseUpdateRun RunDatabaseUpdate(bool bar, const std::atomic<bool>* cancelRequested);
