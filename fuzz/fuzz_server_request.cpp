// What a request brings to the server: a multipart form (the first line is its Content-Type), a Range
// header against a few file sizes, and a log line made of it all.
#include "server/HttpInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    size_t eol = bytes.find('\n');
    std::string_view head = bytes.substr(0, eol),
                     body = eol == std::string_view::npos ? "" : bytes.substr(eol + 1);
    std::vector<server::FormPart> parts;
    std::string why;
    if (server::ReadMultipart(head, body, parts, why)) {
        if (parts.size() > server::kMaxFormParts)
            std::abort();
        for (const auto& p : parts) {
            // Every part lies inside the body, and its names carry no control byte.
            if (p.content.data() < body.data() ||
                p.content.data() + p.content.size() > body.data() + body.size() ||
                !server::IsPrintable(p.name, 1u << 20) || !server::IsPrintable(p.filename, 1u << 20))
                std::abort();
        }
    }
    for (uint64_t fileSize : {uint64_t{0}, uint64_t{1}, uint64_t{8192}, uint64_t{1} << 40}) {
        uint64_t first = 0, length = 0;
        if (server::ReadRange(head, fileSize, first, length) == server::RangeAnswer::Part &&
            (length == 0 || first >= fileSize || length > fileSize - first))
            std::abort();
    }
    std::string line = server::LogSafe(bytes, 512);
    if (line.size() > 515 || line.find_first_of("\r\n\"") != std::string::npos)
        std::abort();
    return 0;
}
