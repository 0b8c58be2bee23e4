#pragma once
// The interactive session of the simulated machine, as tools and tests drive it.

namespace platform::sim {

// Records the user's last input at the given machine time (days since 1899-12-30, UTC). Until the
// first call the user counts as active right now.
bool SetLastInputUtc(double utc);

// The machine's clock runs this many days ahead of (or behind) the host's; 0 until set.
double MachineClockOffset();
// Sets the machine's clock to the given UTC date-time from now on (the tick count moves with it).
bool SetMachineClock(double utc);
// Wall clock of the machine: the host's plus the offset.
double MachineNowUtc();

} // namespace platform::sim
