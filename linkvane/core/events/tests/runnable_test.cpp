/*
 * Exercises the start, join and restart cycle of a worker thread through a small subclass whose
 * body counts its passes. The tests watch the atomic counter or the running flag from outside to
 * learn how far the thread has come. Each started Looper is joined before it leaves scope, because
 * its body uses subclass members.
 */
#include "linkvane/core/events/Runnable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace veltra::qevo;
using namespace std::chrono_literals;

namespace {

class Looper : public Runnable {
public:
    std::atomic<int> passes{0};
    // Not atomic, so set it before start.
    bool endByItself = false;
    bool stopFlagSeenAfterJoin() const { return stopRequested.load(); }

protected:
    void run() override {
        while (!stopRequested) {
            ++passes;
            if (endByItself) {
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST(Runnable, JoinWithoutStartReturnsAndClearsTheFlag) {
    Looper looper;
    looper.join();
    EXPECT_FALSE(looper.isRunning());
    EXPECT_FALSE(looper.stopFlagSeenAfterJoin());
}

TEST(Runnable, StartJoinStartAgainRunsTwice) {
    Looper looper;
    looper.start();
    EXPECT_TRUE(looper.isRunning());
    while (looper.passes == 0) {
        std::this_thread::sleep_for(1ms);
    }
    looper.join();
    EXPECT_FALSE(looper.isRunning());
    // A restart does not reset the counter, so this total, read after the join, is the mark the
    // second run must pass.
    const int first = looper.passes;
    EXPECT_GT(first, 0);
    looper.start();
    while (looper.passes == first) {
        std::this_thread::sleep_for(1ms);
    }
    looper.join();
    EXPECT_FALSE(looper.isRunning());
}

TEST(Runnable, BodyThatEndsByItselfClearsRunningBeforeJoin) {
    Looper looper;
    looper.endByItself = true;
    looper.start();
    // Bounded to 1000 sleeps of 1 ms, so a flag that never falls fails the test instead of hanging
    // it.
    for (int i = 0; i < 1000 && looper.isRunning(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(looper.isRunning());
    looper.join();
}

TEST(Runnable, ThreadIdNumberIsStablePerThreadAndDistinctAcrossThreads) {
    const auto here = threadIdAsNumber();
    EXPECT_EQ(here, threadIdAsNumber());
    std::uint64_t there = here;
    std::thread other([&] { there = threadIdAsNumber(); });
    other.join();
    EXPECT_NE(here, there);
}

}  // namespace
