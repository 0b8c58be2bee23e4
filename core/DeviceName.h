#pragma once
// Device names as people read them.

#include <string>
#include <string_view>

// The text of an indirect string, the form Windows keeps some device descriptions in
// ("@oem12.inf,%iTGLGT2%;Intel(R) Iris(R) Xe Graphics" gives "Intel(R) Iris(R) Xe Graphics"); any other
// name as it is.
std::string ReadableDeviceName(std::string_view raw);
