// Probe commands for the ProtectData tests: a second process of the same machine and user.

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Protect.h"
#include "tests/platform/Probe.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// unprotect HEXBLOB: prints "plain=HEX" or "error=CODE".
ProbeCommand unprotect("unprotect", [](const std::vector<std::string>& args) {
    if (args.size() != 1)
        return 2;
    std::string plain;
    if (!platform::UnprotectData(FromHex(args[0]), plain)) {
        std::printf("error=%u\n", platform::GetLastError());
        return 1;
    }
    std::printf("plain=%s\n", base::ToHex(plain.data(), plain.size()).c_str());
    return 0;
});

} // namespace
