// ParseInfFile over every INF of the shared corpus against merely reading and decoding the same files,
// and the per-call cost of the vendor normalisations.
#include "base/IniFile.h"
#include "driverinfo/InfParser.h"
#include "driverinfo/Vendors.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Corpus {
    std::vector<std::string> files; // raw bytes of every INF
    size_t bytes = 0;
};

const Corpus& InfCorpus() {
    static const Corpus corpus = [] {
        Corpus c;
        const char* env = std::getenv("VANDREL_CORPORA");
        fs::path dir = env && *env ? fs::path(env) : fs::path(VANDREL_CORPORA_DIR);
        if (!fs::exists(dir))
            return c;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            std::string ext = e.path().extension().string();
            for (char& ch : ext)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (!e.is_regular_file() || (ext != ".inf" && ext != ".inx"))
                continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            c.bytes += s.str().size();
            c.files.push_back(s.str());
        }
        return c;
    }();
    return corpus;
}

std::vector<std::string> AllKeys() {
    std::vector<std::string> keys = driverinfo::kAllOsKeys32;
    keys.insert(keys.end(), driverinfo::kAllOsKeys64.begin(), driverinfo::kAllOsKeys64.end());
    return keys;
}

void SetCounters(benchmark::State& state, const Corpus& c) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * c.files.size()),
                                                   benchmark::Counter::kIsRate);
}

// The baseline: decoding the bytes into the INI object, as every parse must.
void BM_InfReadAndDecode(benchmark::State& state) {
    const Corpus& c = InfCorpus();
    if (c.files.empty()) {
        state.SkipWithError("corpus not found");
        return;
    }
    for (auto _ : state) {
        for (const std::string& bytes : c.files) {
            base::IniFile inf;
            inf.LoadFromBytes(bytes);
            benchmark::DoNotOptimize(inf);
        }
    }
    SetCounters(state, c);
}
BENCHMARK(BM_InfReadAndDecode)->Unit(benchmark::kMillisecond);

void BM_ParseInfFileAllKeys(benchmark::State& state) {
    const Corpus& c = InfCorpus();
    if (c.files.empty()) {
        state.SkipWithError("corpus not found");
        return;
    }
    const std::vector<std::string> keys = AllKeys();
    std::vector<driverinfo::TDriver> rows;
    for (auto _ : state) {
        for (const std::string& bytes : c.files) {
            base::IniFile inf;
            inf.LoadFromBytes(bytes);
            driverinfo::ParseInfFile(inf, "bench.inf", keys, rows);
            benchmark::DoNotOptimize(rows.data());
        }
    }
    SetCounters(state, c);
}
BENCHMARK(BM_ParseInfFileAllKeys)->Unit(benchmark::kMillisecond);

const char* const kVendorNames[] = {
    "Intel Corporation",
    "Realtek Semiconductor Corp.",
    "Hewlett Packard Enterprise",
    "(Standard system devices)",
    "Advanced Micro Devices, Inc.",
    "Kestrel Ltd.",
    "NVIDIA",
    "Корпорация Intel",
    "Qualcomm Atheros Communications",
    "Some Unknown Maker Co., Ltd.",
};

void BM_CanonicalVendorName(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            driverinfo::CanonicalVendorName(kVendorNames[i++ % std::size(kVendorNames)]));
}
BENCHMARK(BM_CanonicalVendorName)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_VendorToken(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(driverinfo::VendorToken(kVendorNames[i++ % std::size(kVendorNames)]));
}
BENCHMARK(BM_VendorToken)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
