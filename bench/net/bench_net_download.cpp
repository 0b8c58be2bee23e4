// Downloads one URL path N times at once through XInternet::LoadInternetFile (file mode: no expected
// size) on a temporary machine and prints one line: files, bytes, seconds, MiB/s, peak memory in KiB.
// Usage: bench_net_download HOST:PORT PATH [PARALLEL]

#include "core/Logger.h"
#include "net/Internet.h"
#include "platform/Files.h"
#include "tests/support/TempMachine.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_net_download HOST:PORT PATH [PARALLEL]\n");
        return 2;
    }
    const std::string host = argv[1], path = argv[2];
    const int parallel = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    testsupport::TempMachine machine;
    platform::ForceDirectories("C:\\bench");

    std::atomic<int> ok{0};
    std::atomic<int64_t> bytes{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i) {
        threads.emplace_back([&, i] {
            const std::string save = "C:\\bench\\file" + std::to_string(i) + ".bin";
            if (XInternet::LoadInternetFile(kAgentUpdater, host, path, save, false, {}, 60000, 0, false)) {
                ++ok;
                bytes += platform::GetFileSize(save);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("files=%d bytes=%lld seconds=%.3f mibps=%.1f peak_kib=%ld\n", ok.load(),
                static_cast<long long>(bytes.load()), seconds, bytes.load() / 1048576.0 / seconds,
                usage.ru_maxrss);
    return ok.load() == parallel ? 0 : 1;
}
