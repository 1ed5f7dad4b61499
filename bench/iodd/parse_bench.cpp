// Parse throughput of the IODD reader and handler on a generated 1 MB IODD.
// `bench_iodd_parse --write-iodd FILE` writes that IODD and exits, so a
// script can time another parser on the very same bytes (compare-xmllint).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "bench/iodd/GeneratedIodd.h"
#include "linkvane/iodd/IoddParser.h"

namespace {
constexpr std::size_t kOneMegabyte = 1024 * 1024;

const std::string& generated() {
    static const std::string text = benchiodd::generateIodd(kOneMegabyte);
    return text;
}

void BM_ParseGeneratedIodd(benchmark::State& state) {
    const std::string& text = generated();
    if (!Iodd::parseIoddText(text)) {
        state.SkipWithError("the generated IODD does not parse");
        return;
    }
    for (auto _ : state) {
        auto iodd = Iodd::parseIoddText(text);
        benchmark::DoNotOptimize(iodd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(text.size()) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseGeneratedIodd)->Unit(benchmark::kMillisecond)->MinTime(2.0);
}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-iodd") == 0) {
        std::ofstream out(argv[2], std::ios::binary);
        out << generated();
        return out ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
