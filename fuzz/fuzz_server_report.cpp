// The server's reading of a statistics record: decoding, fields and checks on arbitrary bytes. A record
// that decodes must survive encoding again unchanged.
#include "server/ReportCodec.h"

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
    if (!server::DecodeReport(bytes, record))
        return 0;
    std::map<std::string, std::string> fields;
    std::string why;
    if (server::ParseReportRecord(record, fields))
        (void)server::IsValidReportRecord(fields, why);
    // Encoding trims the record first: only a trimmed one can come back unchanged.
    std::string again;
    if (!record.empty() && record == base::Trim(record) &&
        (!server::DecodeReport(server::EncodeReport(record), again) || again != record))
        std::abort();
    return 0;
}
