// Logger, hashing and extraction speed on a temporary machine.
//   XLog.Info from 4 threads (with and without a thread forcing saves at the same time);
//   MD5 and SHA-1 of a 256 MiB file; extraction of a 7z archive made by 7zz, with the peak memory.
// VANDREL_BENCH_DATA may name a host folder holding data.bin and data.7z (bench/core_compare.sh makes
// them so the reference tools read the very same files); without it the files are made here.
#include "core/Archive.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "platform/sim/Host.h"
#include "tests/support/TempMachine.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <thread>

namespace {

testsupport::TempMachine* gMachine = nullptr;

// Windows path of the folder with data.bin (and data.7z when 7zz made one).
std::string DataFolder() {
    static std::string folder = [] {
        std::string host = platform::ToHostPath("C:\\benchdata");
        if (const char* given = std::getenv("VANDREL_BENCH_DATA")) {
            std::filesystem::create_directory_symlink(given, host);
            return std::string("C:\\benchdata\\");
        }
        std::filesystem::create_directories(host);
        std::string data(256u << 20, '\0');
        std::mt19937_64 rng(42);
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(&data[i], &v, 8);
        }
        platform::WriteFileBytes("C:\\benchdata\\data.bin", data);
        std::string cmd = "cd '" + host +
                          "' && head -c 100M data.bin > part && 7zz a -t7z -mx5 data.7z part "
                          ">/dev/null 2>&1 && rm part";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "7zz not available: no extraction benchmark\n");
        return std::string("C:\\benchdata\\");
    }();
    return folder;
}

void StartBenchLogger() {
    if (!IsLoggerRunning())
        StartLogger(platform::GetShellFolder(platform::Csidl::AppData) + "\\Vandrel");
}

void BM_XLogInfo(benchmark::State& state) {
    if (state.thread_index() == 0)
        StartBenchLogger();
    char message[64];
    int64_t i = 0;
    for (auto _ : state) {
        std::snprintf(message, sizeof message, "Scan step %d.%lld done", state.thread_index(),
                      static_cast<long long>(i++));
        XLog::Info(message, "C:\\Users\\User\\Documents\\file.txt");
    }
}
BENCHMARK(BM_XLogInfo)->Threads(4)->Iterations(50000)->Repetitions(5)->ReportAggregatesOnly(true);

// The same while another thread forces disk writes without pause: callers must not feel them.
void BM_XLogInfoWhileSaving(benchmark::State& state) {
    static std::atomic<bool> stop{false};
    static std::thread saver;
    if (state.thread_index() == 0) {
        StartBenchLogger();
        stop = false;
        saver = std::thread([] {
            while (!stop)
                XLog::SaveAllLogs(false);
        });
    }
    char message[64];
    int64_t i = 0;
    for (auto _ : state) {
        std::snprintf(message, sizeof message, "Saving step %d.%lld done", state.thread_index(),
                      static_cast<long long>(i++));
        XLog::Info(message);
    }
    if (state.thread_index() == 0) {
        stop = true;
        saver.join();
    }
}
BENCHMARK(BM_XLogInfoWhileSaving)->Threads(4)->Iterations(50000)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Md5File(benchmark::State& state) {
    std::string file = DataFolder() + "data.bin";
    for (auto _ : state)
        benchmark::DoNotOptimize(GetMd5OfFile(file));
    state.SetBytesProcessed(state.iterations() * GetFileSize64(file));
}
BENCHMARK(BM_Md5File)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sha1File(benchmark::State& state) {
    std::string file = DataFolder() + "data.bin";
    for (auto _ : state)
        benchmark::DoNotOptimize(GetFileHash(file));
    state.SetBytesProcessed(state.iterations() * GetFileSize64(file));
}
BENCHMARK(BM_Sha1File)->Unit(benchmark::kMillisecond)->Iterations(3);

long PeakRssKiB() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void BM_Extract7z(benchmark::State& state) {
    std::string archive = DataFolder() + "data.7z";
    if (!platform::FileExists(archive)) {
        state.SkipWithError("no data.7z");
        return;
    }
    // UnZipFile's settle pause after an extraction is not extraction work.
    platform::ScopedFakeClock clock;
    long before = PeakRssKiB();
    for (auto _ : state) {
        if (!UnZipFile(archive, "C:\\benchout"))
            state.SkipWithError("extraction failed");
        state.PauseTiming();
        DeleteFolder("C:\\benchout");
        state.ResumeTiming();
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
    state.SetBytesProcessed(state.iterations() * (100ll << 20));
}
BENCHMARK(BM_Extract7z)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    testsupport::TempMachine machine;
    gMachine = &machine;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    XLog::SaveAllLogs(true);
    return 0;
}
