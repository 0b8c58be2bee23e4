#pragma once
// The built-in demo catalog: real INF packages for the demo laptop's devices (newer drivers for a good
// share of them, some older or equal ones, an ignore mark, a condition driver, an EXE and an MSI
// installer), run-time installers, and generated packages for the PCI and USB IDs of hwdata's lists so
// every client database stands for real hardware.

#include "server/Catalog.h"

#include <functional>
#include <string>

namespace server {

struct DemoOptions {
    std::string outDir;
    bool withHwdata = true;                      // off: only the demo machine's packages (small, fast)
    std::string hwdataDir = "/usr/share/hwdata"; // pci.ids and usb.ids
    std::string buildDate;                       // empty: today
    std::function<void(const std::string&)> progress;
};

// Writes the demo packages into a staging folder next to outDir and builds the catalog from them.
bool BuildDemoCatalog(const DemoOptions& options, std::string& error, BuildSummary* summary = nullptr);

// Writes only the demo package sources (package folders, ignore.txt, redis/, known-devices.ini) into
// dir; tests use it to exercise `catalog build` on realistic input.
bool WriteDemoSources(const DemoOptions& options, const std::string& dir, std::string& error);

} // namespace server
