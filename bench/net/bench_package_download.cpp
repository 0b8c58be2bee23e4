// Downloads driver packages through TDownloadThread (slots, digest check, status file) from a server on
// a temporary machine and prints one line: files, bytes, seconds, MiB/s. The time runs from the start
// of the threads to the last success report, the digest check included.
// Usage: bench_package_download SERVER_URL DRIVER_ID SHA256 SIZE [PARALLEL]
//   (the same package PARALLEL times at once, each under its own file name)

#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "net/Download.h"
#include "net/Internet.h"
#include "platform/Files.h"
#include "tests/support/TempMachine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Counter : net::TDownloadObserver {
    int* done;
    int* ok;
    explicit Counter(int* d, int* o) : done(d), ok(o) {}
    void DownloadProgress(const std::string&, int64_t, int64_t) override {}
    void DownloadSucceeded() override {
        ++*done;
        ++*ok;
    }
    void DownloadFailed() override { ++*done; }
    void DownloadCancelled(const std::string&) override { ++*done; }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_package_download SERVER_URL DRIVER_ID SHA256 SIZE [PARALLEL]\n");
        return 2;
    }
    ::setenv("VANDREL_SERVER", argv[1], 1);
    const int parallel = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
    testsupport::TempMachine machine;
    AssignFolders();
    platform::ForceDirectories(Folders().Download);
    net::TDownloadSlots::SetMaxDownloads(parallel);

    TEventLoop loop;
    int done = 0, ok = 0;
    std::vector<std::unique_ptr<Counter>> observers;
    std::vector<std::shared_ptr<net::TDownloadThread>> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < parallel; ++i) {
        net::TDownloadPackage p;
        p.IsNewSystem = true;
        p.DriverID = std::atoi(argv[2]);
        p.Sha256 = argv[3];
        p.ServerSize = std::atoll(argv[4]);
        p.PackageHash = "B" + std::to_string(i) + ".7z";
        p.PackageName = p.PackageHash;
        observers.push_back(std::make_unique<Counter>(&done, &ok));
        threads.push_back(net::TDownloadThread::Start(p, observers.back().get()));
    }
    while (done < parallel)
        loop.Run(5);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    net::TDownloadThread::WaitAll(10000);
    const double bytes = static_cast<double>(std::atoll(argv[4])) * ok;
    std::printf("files=%d bytes=%.0f seconds=%.3f mibps=%.1f\n", ok, bytes, seconds,
                bytes / 1048576.0 / seconds);
    return ok == parallel ? 0 : 1;
}
