#pragma once
// Driver.RestorePoint: the System Restore point made before the installers of a package run, at most
// one a day. The newest point comes from WMI (class SystemRestore), else from the value
// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\DriverSettings "LastRestorePoint" that this program only
// reads. Nothing here throws; no state is kept between calls.

#include "base/DateTime.h"

namespace install {

// Local date-time of the newest usable restore point; 0 when none is known.
base::TDateTime LastRestorePointTime();
// True when the newest restore point is more than one day old (or none is known).
bool AllowCreateRestorePoint();
// Opens and closes a restore point through the System Restore client; true when both calls succeeded.
bool CreateRestorePoint();

} // namespace install
