// Cost of one transform call for a 20-item measurement, including the
// JSON-to-Lua conversion of info and data and the Lua-to-JSON conversion of
// both results.
#include "linkvane/pipeline/LuaState.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using namespace veltra::qevo;

namespace {

nlohmann::json twentyItems() {
    nlohmann::json data = nlohmann::json::object();
    for (int i = 0; i < 14; ++i) {
        data[fmt::format("Value{}", i)] = 20.5 + i;
    }
    for (int i = 0; i < 4; ++i) {
        data[fmt::format("Switch{}", i)] = i % 2 == 0;
    }
    data["Status"] = "OK";
    data["Counter"] = 12345;
    return data;
}

void runTransform(benchmark::State& run, const char* script) {
    std::string error;
    auto state = LuaState::create(script, {}, error);
    if (!state) {
        run.SkipWithError(error.c_str());
        return;
    }
    const TransformCallInfo info{"master1port2", "master1", 2, true, 310, 1234, "1.1", 0, std::nullopt};
    const auto data = twentyItems();
    for (auto _ : run) {
        auto results = state->callTransform(info, data);
        benchmark::DoNotOptimize(results);
    }
}

// Returns the data unchanged: conversion cost plus one call.
void BM_TransformPassThrough20Items(benchmark::State& run) {
    runTransform(run, "function transform(info, data) return data end");
}

// Touches every item and returns units as well.
void BM_TransformScale20ItemsWithUnits(benchmark::State& run) {
    runTransform(run,
                 "function transform(info, data)\n"
                 "  local out, units = {}, {}\n"
                 "  for k, v in pairs(data) do\n"
                 "    if type(v) == 'number' then out[k] = v * 1.8 + 32; units[k] = 'degF' else out[k] = v end\n"
                 "  end\n"
                 "  return out, units\n"
                 "end");
}

}  // namespace

BENCHMARK(BM_TransformPassThrough20Items)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransformScale20ItemsWithUnits)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
