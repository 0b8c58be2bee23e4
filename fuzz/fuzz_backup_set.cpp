// A backup set copied in from elsewhere: its "params.ini" (read by the list of sets and by the restore's
// set reader) and its "manifest.sha256". The first byte picks the file; the rest is its content. Runs on
// a minimal simulated machine of its own.
#include "backup/Backup.h"
#include "core/Params.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/sim/Machine.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

std::string g_set;
// The file helpers pause between their retries; a fake clock makes the pauses instant.
platform::FakeClock g_clock;

void Put(const std::string& name, std::string_view text) {
    if (!platform::WriteFileBytes(g_set + name, text))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/vandrel-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        std::abort();
    std::string error;
    const std::string folder = std::string(tmpl) + "/m";
    if (!platform::Machine::Create(folder, "minimal", error) ||
        !platform::Machine::UseFolder(folder, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
    platform::SetClockForTesting(&g_clock);
    AssignFolders();
    g_set = Folders().Backup + "fuzzed\\";
    if (!platform::ForceDirectories(g_set))
        std::abort();
    Put("0" + std::string(40, 'A') + ".zip", "zip");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        Put("params.ini", text);
        (void)backup::GetBackups();
        if (std::unique_ptr<backup::TBackup> set = backup::GetBackup(g_set, {}))
            for (const auto& item : set->Items)
                if (!backup::IsValidDeviceID(item->DeviceID))
                    std::abort(); // an item must never name a path
    } else {
        Put("params.ini", "[General]\r\nTotal=0\r\n");
        Put("manifest.sha256", text);
        std::string why;
        (void)backup::CheckBackupManifest(g_set, &why);
    }
    return 0;
}
