// Uploads one installation report of N devices (all failed: each record carries the packed report, as a
// failed installation sends it; or all updated: records alone) to a server and prints one line: records,
// seconds, records per second. Runs on a temporary machine.
// Usage: bench_net_reports SERVER_URL [DEVICES] [failed|updated]

#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "devices/CoreDevicesHelpers.h"
#include "net/InstallReports.h"
#include "net/Statistics.h"
#include "platform/Clock.h"
#include "tests/support/TempMachine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_net_reports SERVER_URL [DEVICES] [failed|updated]\n");
        return 2;
    }
    const int devices = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    const bool failed = argc <= 3 || std::string(argv[3]) != "updated";
    ::setenv("VANDREL_SERVER", argv[1], 1);
    testsupport::TempMachine machine;
    AssignFolders();
    SetVirtualMachineProbe([] { return false; });

    // A report as an installation leaves it: per device its snapshot lines, match record and status.
    std::string text = "[Settings]\r\nVersion=9\r\nUploadStatus=Not updated\r\nGenerated=" +
                       FormatProgramDate(false, platform::Now()) +
                       "\r\nAllowUpload=1\r\nAcceptableInstallation=0\r\nUpload=1\r\nIsNewSystem=1\r\n";
    for (int n = 0; n < devices; ++n) {
        const std::string s = std::to_string(n);
        text += "\r\n[" + s + "]\r\nEnumKey=PCI\\VEN_8086&DEV_" + s +
                "\\3&11583659&0&10\r\nIsInstalled=" + (failed ? "0" : "1") +
                "\r\nIsTriedInstall=1\r\nInstallError=ERROR_TIMEOUT\r\nDeviceStatus=NNNC\r\n" +
                "InstallTime=12\r\n";
        for (int k = 0; k < 40; ++k)
            text += "Reading" + std::to_string(k) + "=value of reading " + std::to_string(k) + "\r\n";
        text += "\r\n[" + s + "-scan]\r\nDriverID=" + std::to_string(n + 1) + "\r\nDate2=01-02-2024\r\n";
    }
    const std::string path = Folders().Work + "bench_1.7z.dul";
    if (!TrySaveMemoryStream(text, path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    net::SendInstallStatistics(path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int sent = 0;
    for (int n = 0; n < devices; ++n)
        sent += devices::ReadPseudoEnumRegistryStringProperty(
                    "PCI\\VEN_8086&DEV_" + std::to_string(n) + "\\3&11583659&0&10", "NotifiedDateNew") ==
                "01-02-2024";
    std::printf("records=%d failed=%d report_bytes=%zu seconds=%.3f records_per_s=%.1f\n", sent,
                failed ? 1 : 0, text.size(), seconds, sent / seconds);
    return sent == devices ? 0 : 1;
}
