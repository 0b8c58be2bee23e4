#pragma once
// Symbolic names of the error codes an installation meets (device installer, Windows Update, services),
// for logs, status files and the installation report.

#include <cstdint>
#include <string>

namespace install {

// The code's name; any other code as eight upper-case hexadecimal digits.
std::string GetInstallErrorName(uint32_t code);

} // namespace install
