// The engine's bus handlers run on a gatherer's thread. A failure inside one
// (here: memory running out) must cost that event only: it is logged, the
// gatherer's thread goes on and the engine keeps working.

#include "linkvane/pipeline/ScriptingEngine.h"
#include "linkvane/pipeline/tests/PipelineTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

// The next allocation on the arming thread fails once.
thread_local bool failNextAllocation = false;
thread_local bool allocationFailed = false;

void* allocate(std::size_t size) {
    if (failNextAllocation) {
        failNextAllocation = false;
        allocationFailed = true;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

}  // namespace

// Replaced as a set, so that what they hand out is always given back the same way.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace veltra::qevo;
using veltra::qevo::testing::Collector;
using veltra::qevo::testing::TempDir;

// Short names and no units: the bus copies these events without allocating, so
// the failing allocation is the handler's own.
ConditionEvent condition(std::int32_t port) { return ConditionEvent{"master1", port, 0, 310, 1234, "1.1", 5, nullptr}; }
ConnectivityEvent connectivity(std::int32_t port, std::int32_t state) {
    return ConnectivityEvent{"master1", port, state, 310, 1234, "1.1", 0, 6};
}

template <typename Event>
void fireWithFailingAllocation(dp::event_bus& bus, const Event& event) {
    allocationFailed = false;
    failNextAllocation = true;
    EXPECT_NO_THROW(bus.fire_event(event));
    failNextAllocation = false;
    EXPECT_TRUE(allocationFailed) << "the handler allocated nothing, so nothing was tested";
}

TEST(ScriptingEngineHandlerFailure, ExceptionInConnectivityOrConditionHandlerDoesNotEndTheGathererThread) {
    TempDir dir;
    auto bus = std::make_shared<dp::event_bus>();
    ScriptingEngine engine{bus, dir.path()};
    Collector<TransformedConditionEvent> reports{*bus};

    fireWithFailingAllocation(*bus, connectivity(1, kConnected));
    fireWithFailingAllocation(*bus, connectivity(2, 1));
    fireWithFailingAllocation(*bus, condition(3));

    // The engine goes on: the next condition event is reported as usual.
    bus->fire_event(condition(4));
    engine.applyScriptUpdates();
    engine.processEvents();
    const auto seen = reports.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].port, 4);
}

}  // namespace
