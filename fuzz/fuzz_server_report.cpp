// The server's reading of a statistics record: decoding, fields and checks on arbitrary bytes. A record
// that decodes must survive encoding again unchanged.
#include "base/ReportCodec.h"

#include "base/Text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string record;
    if (!base::DecodeReport(bytes, record))
        return 0;
    std::map<std::string, std::string> fields;
    std::string why;
    if (base::ParseReportRecord(record, fields))
        (void)base::IsValidReportRecord(fields, why);
    // Encoding trims the record first: only a trimmed one can come back unchanged.
    std::string again;
    if (!record.empty() && record == base::Trim(record) &&
        (!base::DecodeReport(base::EncodeReport(record), again) || again != record))
        std::abort();
    return 0;
}
