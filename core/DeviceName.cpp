#include "core/DeviceName.h"

#include "base/Text.h"

std::string ReadableDeviceName(std::string_view raw) {
    const size_t semi = raw.find(';');
    if (raw.starts_with('@') && semi != std::string_view::npos)
        return base::Trim(std::string(raw.substr(semi + 1)));
    return std::string(raw);
}
