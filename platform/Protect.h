#pragma once
// Secrets kept for the current user only, as CryptProtectData/CryptUnprotectData (DPAPI) give them:
// the blob can be stored anywhere (the registry) and only the same user of the same machine turns it
// back into the plain bytes. Any change to a blob makes UnprotectData fail; it never returns altered
// plain text. Both set the thread's last error on failure (ERROR_INVALID_DATA for a damaged or foreign
// blob, ERROR_ACCESS_DENIED when the user's key cannot be used).
//
// The simulated backend encrypts with AES-256-GCM under a per-user random key kept in the machine's
// keys/ folder, readable only by its owner. The Windows backend's blob is DPAPI's followed by a SHA-256 of
// it, since DPAPI does not check every byte of its blob on every system (Wine).

#include <string>
#include <string_view>

namespace platform {

bool ProtectData(std::string_view plain, std::string& blob);
bool UnprotectData(std::string_view blob, std::string& plain);

} // namespace platform
