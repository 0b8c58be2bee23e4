// Catalog decoding and signer extraction over every catalog of the shared corpus.
#include "driverinfo/Catalog.h"
#include "driverinfo/Signatures.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& CorpusCatalogs() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        const char* env = std::getenv("VANDREL_CORPORA");
        std::filesystem::path root = env ? env : VANDREL_CORPORA_DIR;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::string ext = it->path().extension().string();
            for (char& c : ext)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (ext != ".cat" || !it->is_regular_file())
                continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            out.push_back(ss.str());
        }
        return out;
    }();
    return files;
}

void Run(benchmark::State& state, void (*fn)(const std::string&)) {
    const auto& files = CorpusCatalogs();
    if (files.empty()) {
        state.SkipWithError("no corpus");
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& f : files) {
            fn(f);
            bytes += static_cast<int64_t>(f.size());
        }
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

void BM_DecodeCatalog(benchmark::State& state) {
    Run(state, [](const std::string& f) {
        driverinfo::CatalogInfo info;
        benchmark::DoNotOptimize(driverinfo::DecodeCatalog(f, info));
    });
}
BENCHMARK(BM_DecodeCatalog)->Unit(benchmark::kMillisecond);

void BM_CatalogDump(benchmark::State& state) {
    Run(state, [](const std::string& f) { benchmark::DoNotOptimize(driverinfo::ParseCatBytes(f)); });
}
BENCHMARK(BM_CatalogDump)->Unit(benchmark::kMillisecond);

void BM_CatalogSigners(benchmark::State& state) {
    Run(state,
        [](const std::string& f) { benchmark::DoNotOptimize(driverinfo::GetSignaturesInfoFromBytes(f)); });
}
BENCHMARK(BM_CatalogSigners)->Unit(benchmark::kMillisecond);

} // namespace
