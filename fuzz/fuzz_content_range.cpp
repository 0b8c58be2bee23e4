// Content-Range values of a resumed download: what the server claims decides where bytes are appended.
#include "net/Internet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int64_t first = 0, last = 0, total = 0;
    if (!net::ParseContentRange(text, first, last, total)) {
        if (first != -1 || last != -1 || total != -1)
            std::abort();
        return 0;
    }
    if ((first < 0) != (last < 0) || first > last || total < -1 || (first < 0 && total < 0))
        std::abort();
    if (total >= 0 && last >= total)
        std::abort();
    // What was read writes back to the same values.
    const std::string again =
        "bytes " + (first < 0 ? std::string("*") : std::to_string(first) + "-" + std::to_string(last)) + "/" +
        (total < 0 ? std::string("*") : std::to_string(total));
    int64_t f = 0, l = 0, t = 0;
    if (!net::ParseContentRange(again, f, l, t) || f != first || l != last || t != total)
        std::abort();
    return 0;
}
