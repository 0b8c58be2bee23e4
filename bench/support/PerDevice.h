#pragma once
// The counters of benchmarks whose cost grows with the devices of a machine: their number and the time
// per device (seconds; Google Benchmark prints "u" for microseconds).

#include <benchmark/benchmark.h>

#include <cstddef>

namespace benchsupport {

inline void PerDevice(benchmark::State& state, size_t devices) {
    state.counters["devices"] = static_cast<double>(devices);
    state.counters["per_device"] =
        benchmark::Counter(static_cast<double>(devices),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace benchsupport
