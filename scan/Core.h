#pragma once
// Driver.Core: the scan thread. GetDriverResult, called on the interface thread, runs the device inventory
// and then the matching on a background thread; one scan at a time. Every callback reaches the caller on
// the interface thread (TMainThread::Synchronize) while the scan thread waits, so the caller needs no
// locking and its Cancel answer reaches the scan before it goes on. Every scan the caller hears of ends
// with exactly one final status (drFinished, drCancelled or drFailed).

#include "scan/DriverResult.h"

namespace matching {

// Starts a scan. A request while a scan runs is only logged ("IsGenerateInProgress"). The callback gets
// drStarted at once on the calling thread; setting Cancel there gives drCancelled and starts nothing.
void GetDriverResult(int timeToShow, TGetDriverResultCallback callback);

// True from the start of a scan until the interface thread has seen its final status.
bool IsGenerateInProgress();

// Waits until no scan thread runs any more (tests, program end). False on time-out.
bool WaitForScanThreads(unsigned timeoutMs);

} // namespace matching
