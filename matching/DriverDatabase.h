#pragma once
// Driver.Database: the local driver database "Drivers_new.db" of the work folder (an index of device keys
// and driver dates). Only its index creation lives here so far.

#include <string>

namespace matching {

// Creates the index "hardid_index" on drivers(device) when missing. False when the file does not exist,
// cannot be opened or indexed, or when another call is in progress (a second caller does not wait).
// fileName: a Windows path; empty means the work folder's "Drivers_new.db".
bool CreateBaseIndexesNew(const std::string& fileName = {});

} // namespace matching
