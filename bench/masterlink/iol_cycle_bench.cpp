// One iol_cycle with full queues: every pool buffer holds a request, so the cycle
// dispatches, builds a full frame and parses the answers of the one before.

#include "linkvane/core/masterlink/MasterLink.h"

#include "common/coprocessor/tests/ReadyHardware.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// Echoes the toggle, reports every port idle-ready and answers with zeros.
class LoopbackBus final : public hw::testing::ReadyHardware {
public:
    int transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t length) override {
        std::memset(in, 0, length);
        for (int i = 0; i < 4; ++i) in[i] = static_cast<std::uint8_t>((out[0] & 0x80) | 0x10);  // new input
        return static_cast<int>(length);
    }
};

void fillQueues() {
    // Identity requests (9 answer bytes each) on all ports until the pool is empty.
    for (std::uint8_t i = 0; iol_read_identity(i % 4) == IOL_OK; ++i) {
    }
}

void BM_IolCycleWithFullQueues(benchmark::State& state) {
    iol_set_hardware(std::make_shared<LoopbackBus>());
    iol_set_hooks(IolHooks{});
    iol_init();
    IolMessage start;
    start.code = 0;
    start.payload[0] = 4;
    iol_dispatch_answer(&start);  // all ports idle
    iol_set_pd_lengths(0, 32, 32);
    iol_cycle();
    const std::uint8_t output[32] = {1, 2, 3};
    for (auto _ : state) {
        fillQueues();
        iol_write_pd(0, 32, output, true);
        iol_cycle();
    }
    iol_set_hardware(nullptr);
}
BENCHMARK(BM_IolCycleWithFullQueues);

}  // namespace

BENCHMARK_MAIN();
