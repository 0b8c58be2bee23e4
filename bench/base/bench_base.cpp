#include "base/Hash.h"
#include "base/IniFile.h"
#include "base/Text.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// About 1 MB shaped like a large driver INF: many model sections, long string tables, comments.
const std::string& InfText() {
    static const std::string text = [] {
        std::string t = "; generated\r\n[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n"
                        "DriverVer=06/21/2006,10.0.0.1\r\n\r\n[Manufacturer]\r\n%Mfg%=Models,NTamd64\r\n";
        int n = 0;
        while (t.size() < 1'000'000) {
            const std::string id = std::to_string(n++);
            t += "\r\n[Models.NTamd64." + id + "]\r\n";
            for (int k = 0; k < 8; ++k)
                t += "%Dev" + id + "_" + std::to_string(k) + "% = Install_" + id + ", PCI\\VEN_8086&DEV_" +
                     std::to_string(1000 + k) + "&SUBSYS_" + id + "\r\n";
            t += "; per-model comment\r\n[Install_" + id + ".CopyFiles]\r\ndriver" + id + ".sys,,,0x4000\r\n";
            t += "[Strings]\r\nDev" + id + " = \"Network Adapter " + id + " (caf\xC3\xA9)\"\r\n";
        }
        return t;
    }();
    return text;
}

void BM_IniParse1MB(benchmark::State& state) {
    const std::string& text = InfText();
    for (auto _ : state) {
        base::IniFile ini;
        ini.SetText(text);
        benchmark::DoNotOptimize(ini);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IniParse1MB)->Unit(benchmark::kMillisecond);

void BM_IniLoadUtf16_1MB(benchmark::State& state) {
    const std::string bytes = base::EncodeText(InfText(), base::TextEncoding::Utf16Le);
    for (auto _ : state) {
        base::IniFile ini;
        benchmark::DoNotOptimize(ini.LoadFromBytes(bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_IniLoadUtf16_1MB)->Unit(benchmark::kMillisecond);

void BM_IniReadString(benchmark::State& state) {
    base::IniFile ini;
    ini.SetText(InfText());
    const std::string keys[] = {"signature", "DEV100_3", "Dev2000_0", "missing"};
    size_t i = 0;
    for (auto _ : state) {
        const std::string& key = keys[i++ % 4];
        benchmark::DoNotOptimize(ini.ReadString(key == "signature" ? "VERSION" : "strings", key, ""));
    }
}
BENCHMARK(BM_IniReadString);

void BM_IniGetText(benchmark::State& state) {
    base::IniFile ini;
    ini.SetText(InfText());
    for (auto _ : state)
        benchmark::DoNotOptimize(ini.GetText());
}
BENCHMARK(BM_IniGetText)->Unit(benchmark::kMillisecond);

void BM_Hash(benchmark::State& state, base::HashKind kind) {
    const std::string data(static_cast<size_t>(state.range(0)), '\x5A');
    for (auto _ : state) {
        base::Hasher h(kind);
        h.Update(data);
        benchmark::DoNotOptimize(h.Final());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK_CAPTURE(BM_Hash, Md5, base::HashKind::Md5)->Arg(64)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Hash, Sha1, base::HashKind::Sha1)->Arg(64)->Arg(1 << 20);

} // namespace
