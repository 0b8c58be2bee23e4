// The update information line as the update server sends it: read as text, never trusted.
#include "net/CoreUpdater.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TUpdateInfo info;
    if (!ParseUpdateInfo(text, info)) {
        if (text.find("\"ok\":1,\"date\":\"") != std::string::npos)
            std::abort();
        return 0;
    }
    if (info.Date.size() > 10 || info.Size < 0 || (!info.HasSize && info.Size != 0))
        std::abort();
    // The path is what the client asks the configured server for: never a host of the sender's choice.
    if (!info.Path.empty() && info.Path.front() != '/')
        std::abort();
    if (info.Path.size() > info.Url.size() || info.FileHash.size() > text.size())
        std::abort();
    return 0;
}
