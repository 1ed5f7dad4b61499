/*
 * Exercises the event bus through its public calls: delivery by exact type, a copy for each
 * handler, removal tied to the life of a registration, and firing while another thread registers.
 * Each test builds its own bus, so nothing carries over between tests. Plain locals are enough to
 * record calls in the single-threaded tests, because fire_event runs the handlers before it
 * returns.
 */
#include "common/bus/EventBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Ping {
    int value = 0;
};
struct Pong {  // same shape as Ping, but another type
    int value = 0;
};

struct Counter {
    std::atomic<int> pings{0};
    void onPing(const Ping& ping) { pings += ping.value; }
};

// Nobody hears an event that no handler of its type waits for, and the bus
// does not keep it for a handler registered later.
TEST(EventBus, EventWithoutHandlerIsDropped) {
    dp::event_bus bus;
    int pongs = 0;
    auto pong = bus.register_handler<Pong>([&](const Pong& p) { pongs += p.value; });
    bus.fire_event(Ping{1});
    EXPECT_EQ(pongs, 0);
    std::vector<int> pings;
    auto ping = bus.register_handler<Ping>([&](const Ping& p) { pings.push_back(p.value); });
    bus.fire_event(Ping{2});
    EXPECT_EQ(pings, std::vector<int>{2});
    EXPECT_EQ(pongs, 0);
}

TEST(EventBus, HandlersSeeOnlyTheirExactType) {
    dp::event_bus bus;
    Counter counter;
    int pongs = 0;
    auto ping = bus.register_handler<Ping>(&counter, &Counter::onPing);
    auto pong = bus.register_handler<Pong>([&](const Pong& p) { pongs += p.value; });
    bus.fire_event(Ping{2});
    bus.fire_event(Pong{5});
    // The two values differ, so an event delivered to the wrong handler would show: a counter that
    // heard both would read 7.
    EXPECT_EQ(counter.pings, 2);
    EXPECT_EQ(pongs, 5);
}

TEST(EventBus, EachHandlerGetsItsOwnCopy) {
    dp::event_bus bus;
    std::vector<int> seen;
    auto first = bus.register_handler<Ping>([&](Ping p) { p.value = 99; seen.push_back(p.value); });
    auto second = bus.register_handler<Ping>([&](const Ping& p) { seen.push_back(p.value); });
    bus.fire_event(Ping{3});
    ASSERT_EQ(seen.size(), 2u);
    // The sum does not depend on the order of the two handlers. If the first one's change reached
    // the second, it would be 99 + 99 = 198 instead of 102.
    EXPECT_EQ(seen[0] + seen[1], 99 + 3);
}

TEST(EventBus, DestroyedRegistrationIsNeverCalledAgain) {
    dp::event_bus bus;
    int calls = 0;
    {
        auto registration = bus.register_handler<Ping>([&](const Ping&) { ++calls; });
        bus.fire_event(Ping{});
    }
    bus.fire_event(Ping{});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bus.handler_count<Ping>(), 0u);
}

TEST(EventBus, MovedRegistrationKeepsHandlerUntilTheNewOwnerDies) {
    dp::event_bus bus;
    int calls = 0;
    std::vector<dp::handler_registration> kept;
    {
        auto registration = bus.register_handler<Ping>([&](const Ping&) { ++calls; });
        kept.push_back(std::move(registration));
        // Moving empties the source's weak pointer, so its destructor at the end of this scope
        // removes nothing; the element in kept now owns the handler.
        EXPECT_FALSE(registration.active());
    }
    bus.fire_event(Ping{});
    EXPECT_EQ(calls, 1);
    kept.clear();
    bus.fire_event(Ping{});
    EXPECT_EQ(calls, 1);
}

TEST(EventBus, RegistrationMayOutliveTheBus) {
    dp::handler_registration registration;
    {
        dp::event_bus bus;
        // The bus holds the only lasting shared pointer to its core, so the core ends with this
        // scope and the later reset finds an expired weak pointer.
        registration = bus.register_handler<Ping>([](const Ping&) {});
    }
    EXPECT_NO_THROW(registration.reset());
}

TEST(EventBus, ConcurrentFireAndRegistrationLosesNothingRegisteredBeforeTheFire) {
    dp::event_bus bus;
    std::atomic<long> before{0};
    auto early = bus.register_handler<Ping>([&](const Ping& p) { before += p.value; });

    constexpr int publishers = 4;
    constexpr int firesEach = 20000;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < publishers; ++t) {
        threads.emplace_back([&] {
            while (!go) {
            }
            for (int i = 0; i < firesEach; ++i) {
                bus.fire_event(Ping{1});
            }
        });
    }
    // How many fires meet a short-lived handler depends on timing, so this total is not checked.
    // It is atomic because publishers can run the same handler at the same time under the shared
    // lock.
    std::atomic<long> late{0};
    std::thread registrar([&] {
        while (!go) {
        }
        for (int i = 0; i < 500; ++i) {
            // Both registrations die at the end of each pass, so a pass takes the exclusive lock
            // four times, 2000 times over the loop, while the publishers fire.
            auto r = bus.register_handler<Ping>([&](const Ping& p) { late += p.value; });
            auto q = bus.register_handler<Pong>([](const Pong&) {});
        }
    });
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    registrar.join();
    // The early handler was registered before any thread started, so it must hear every fire: 4 *
    // 20000 = 80000.
    EXPECT_EQ(before, long{publishers} * firesEach);
    EXPECT_EQ(bus.handler_count<Ping>(), 1u);
    EXPECT_EQ(bus.handler_count<Pong>(), 0u);
}

}  // namespace
