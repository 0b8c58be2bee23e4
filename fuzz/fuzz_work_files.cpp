// The work folder's hand-over files read back by the program: "Scan.ini" (turned into ".pre" and ".status"
// files), a package's ".pre" and ".status" files (read into the result list) and a "Cache\*.ini" answer.
// The first byte picks the file; the rest is its content. Runs on a minimal simulated machine of its own.
#include "core/Params.h"
#include "install/CoreInstallHelper.h"
#include "net/DriverQuery.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/sim/Machine.h"
#include "scan/CoreDriverList.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

std::string g_work;
// The file helpers pause between their retries; a fake clock makes the pauses instant.
platform::FakeClock g_clock;

void Put(const std::string& name, std::string_view text) {
    if (!platform::WriteFileBytes(g_work + name, text))
        std::abort();
}

void ClearPackageFiles() {
    for (const char* pattern : {"*.pre", "*.status"})
        for (const platform::FindData& fd : platform::FindFiles(g_work + pattern))
            platform::DeleteFile(g_work + fd.name);
}

void ReadLists() {
    for (auto type : {matching::TDriverListType::ltResult, matching::TDriverListType::ltDownload}) {
        matching::TDriversList list;
        list.ScanPreFiles(g_work, type);
        list.Sort();
        for (const auto& p : list) {
            (void)p->Caption();
            (void)p->StatCaption();
            (void)p->SortPriority();
            (void)p->IsConnected();
            (void)p->IsUnfiltered();
            for (const auto& d : p->DeviceList())
                (void)d->Name();
        }
    }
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
    g_work = Folders().Work;
    platform::ForceDirectories(g_work + "Cache");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        Put("Scan.ini", text);
        Put("DevicesPlus.ini", "");
        install::CreateInstallSnapshots();
        ReadLists();
        ClearPackageFiles();
        break;
    case 1: {
        const size_t cut = text.find('\0');
        Put("pkg_fuzz.pre", text.substr(0, cut));
        Put("pkg_fuzz.status", cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
        ReadLists();
        ClearPackageFiles();
        break;
    }
    default: {
        const std::string name = "Cache\\0" + std::string(40, 'A') + "_10_64.ini";
        Put(name, text);
        (void)net::ReadCachedAnswer(g_work + name, 45000.5);
        break;
    }
    }
    return 0;
}
