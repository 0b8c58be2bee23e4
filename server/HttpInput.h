#pragma once
// Readers of what a request brings: its byte range, its multipart form and the values of its paths and
// queries. They are pure functions over the received bytes, so the fuzzers drive them directly.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace server {

enum class RangeAnswer {
    Whole,        // no usable Range: 200 with the whole file (also for several ranges)
    Part,         // 206 with [first, first + length)
    Unsatisfiable // 416
};
// One "bytes=" range of a file of the given size. A syntactically wrong header is ignored, as HTTP asks.
RangeAnswer ReadRange(std::string_view header, uint64_t size, uint64_t& first, uint64_t& length);

struct FormPart {
    std::string name, filename;
    bool hasFilename = false;
    std::string_view content; // into the body given to ReadMultipart
};
// Limits of a form: the client sends two or three parts with one or two header lines each.
inline constexpr size_t kMaxFormParts = 16;
inline constexpr size_t kMaxPartHeaderBytes = 4096;
// A multipart/form-data body; false with a reason for anything malformed, over the limits, or with a NUL
// or control byte in a part's name or file name.
bool ReadMultipart(std::string_view contentType, std::string_view body, std::vector<FormPart>& parts,
                   std::string& why);
const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name);

// Letters and digits plus the given characters, 1 to maxLen long.
bool AllOf(std::string_view s, const char* allowed, size_t maxLen);
// No control bytes (NUL included), at most maxLen long.
bool IsPrintable(std::string_view s, size_t maxLen);
// A value fit for a log line: control bytes and non-ASCII shown as "?", cut at maxLen.
std::string LogSafe(std::string_view s, size_t maxLen);

} // namespace server
