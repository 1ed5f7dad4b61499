// Cost of one transform call for a 20-item measurement, including the
// JSON-to-Lua conversion of info and data and the Lua-to-JSON conversion of
// both results: in this process, and through a script worker process as the
// engine makes it (one measurement per request, and a pass of 16 at once).
#include "linkvane/pipeline/LuaState.h"
#include "linkvane/pipeline/ScriptWorker.h"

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

constexpr const char* kScaleScript =
    "function transform(info, data)\n"
    "  local out, units = {}, {}\n"
    "  for k, v in pairs(data) do\n"
    "    if type(v) == 'number' then out[k] = v * 1.8 + 32; units[k] = 'degF' else out[k] = v end\n"
    "  end\n"
    "  return out, units\n"
    "end";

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
    runTransform(run, kScaleScript);
}

// Same calls through linkvane-script-worker; `range(0)` measurements per request.
void runThroughWorker(benchmark::State& run, const char* script) {
    std::string error;
    auto worker = ScriptWorker::spawn({defaultScriptWorkerProgram(), 128u << 20, {}, 0, nullptr}, error);
    if (!worker || !worker->load(script, std::chrono::seconds(5)).hasTransform) {
        run.SkipWithError(("no worker: " + error).c_str());
        return;
    }
    const auto items = static_cast<std::size_t>(run.range(0));
    nlohmann::json request{{"op", "call"},
                           {"info", {{"deviceAlias", "master1port2"}, {"origin", "master1"}, {"portIndex", 2},
                                     {"vendorId", 310}, {"deviceId", 1234}, {"iolRev", "1.1"}, {"condition", 0}}},
                           {"items", nlohmann::json::array()}};
    for (std::size_t i = 0; i < items; ++i) {
        request["items"].push_back({{"valid", true}, {"data", twentyItems()}});
    }
    for (auto _ : run) {
        std::size_t replies = 0;
        if (!worker->call(request, items, std::chrono::seconds(5), [&](const nlohmann::json&) { return ++replies > 0; },
                          error)) {
            run.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(replies);
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations() * items));
}

void BM_WorkerPassThrough20Items(benchmark::State& run) {
    runThroughWorker(run, "function transform(info, data) return data end");
}

void BM_WorkerScale20ItemsWithUnits(benchmark::State& run) { runThroughWorker(run, kScaleScript); }

}  // namespace

BENCHMARK(BM_TransformPassThrough20Items)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransformScale20ItemsWithUnits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkerPassThrough20Items)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkerScale20ItemsWithUnits)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
