#pragma once
// FILE arguments of the commands: a path of the machine ("C:\...", "\\server\share") or of the host.

#include <cstdint>
#include <string>

bool IsWindowsPathArg(const std::string& path);
// The whole file; false with "cannot read PATH: reason" in error (also when it is larger than maxBytes).
bool ReadArgFile(const std::string& path, std::string& bytes, std::string& error,
                 uint64_t maxBytes = UINT64_MAX);
