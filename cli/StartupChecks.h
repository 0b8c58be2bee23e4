#pragma once
// The main program's start-up checks for the commands that install or report installations, and the
// wait for the report uploads before such a command ends.

#include <string>
#include <vector>

namespace cli {

struct TStartupChecks {
    // Packages whose check after a reboot ran now (file names, as the ".status" files name them).
    std::vector<std::string> checkedAfterReboot;
    // Installations that never finished and were reported now (their marker names).
    std::vector<std::string> unfinished;
};

// A setup log level left raised by a run that died is put back; installations that waited for a reboot
// are verified when the machine has restarted since; unfinished installations are reported; pending
// reports are sent again (on workers: see FinishReportUploads).
TStartupChecks RunStartupChecks();

// Lets the report uploads that are on their way end (up to timeoutMs); an upload that failed does not
// wait for its second try but stays pending for the next start.
void FinishReportUploads(unsigned timeoutMs = 30000);

} // namespace cli
