/*
 * Checks the waits of BusPacing against a table, with pauses of 50 us before a transfer and 10 us
 * after one. Each case plays its steps on a fresh bus whose clock is a plain variable, so no real
 * time passes and the waits can be compared exactly. Idle time counts toward a gap, and only the
 * remainder may be slept.
 */
#include "common/coprocessor/BusPacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using hw::BusPacing;
using Clock = BusPacing::Clock;

enum class Access { Transfer, Other };

struct Step {
    std::chrono::microseconds idleBefore;  // time the caller spends before the access
    Access access;
    std::chrono::microseconds expectedWait;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

// A clock that only moves when the caller idles or the pacing sleeps, so every wait is exact.
class PacedBus {
public:
    void run(const Step& step) {
        now += step.idleBefore;
        const auto before = now;
        if (step.access == Access::Transfer) {
            pacing.beforeTransfer();
            now += 1ms;  // the transfer itself
            pacing.afterTransfer();
            // The transfer's own 1 ms is taken out, which leaves only what the pacing slept before
            // and after it.
            waited = std::chrono::duration_cast<std::chrono::microseconds>(now - 1ms - before);
        } else {
            {
                // The wait is read while the access is still held; the inner scope then ends the
                // access before the next step.
                hw::PacedAccess paced(pacing);
                waited = std::chrono::duration_cast<std::chrono::microseconds>(now - before);
            }
        }
    }

    // Declared before pacing, whose clock callback reads it.
    Clock::time_point now{1h};
    std::chrono::microseconds waited{};
    BusPacing pacing{50us, 10us, [this] { return now; }, [this](Clock::time_point due) { now = due; }};
};

TEST(BusPacing, KeepsTheQuietGapsBetweenAccessesAndSleepsOnlyWhatIsLeftOfThem) {
    // Two transfers in a row need 10 + 50 = 60 us between them, so 25 us of idling leaves 35 us to
    // sleep. The first transfer is measured from the creation of the pacing: without idling it
    // waits 50 us, after 100 us not at all.
    const std::vector<Case> cases = {
        {"first transfer keeps the pause before it", {{0us, Access::Transfer, 50us}}},
        {"back-to-back transfers keep both pauses between them",
         {{100us, Access::Transfer, 0us}, {0us, Access::Transfer, 60us}}},
        {"a cycle wait longer than both pauses leaves nothing to sleep",
         {{100us, Access::Transfer, 0us}, {2000us, Access::Transfer, 0us}, {2000us, Access::Transfer, 0us}}},
        {"only the rest of the gap is slept", {{100us, Access::Transfer, 0us}, {25us, Access::Transfer, 35us}}},
        {"a line change right after a transfer waits the pause after it",
         {{100us, Access::Transfer, 0us}, {0us, Access::Other, 10us}}},
        {"a transfer right after a line change waits the pause before it",
         {{100us, Access::Other, 0us}, {0us, Access::Transfer, 50us}}},
        {"both rules at once",
         {{100us, Access::Transfer, 0us}, {4us, Access::Other, 6us}, {20us, Access::Transfer, 30us}}},
    };
    for (const auto& c : cases) {
        PacedBus bus;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            bus.run(c.steps[i]);
            EXPECT_EQ(bus.waited.count(), c.steps[i].expectedWait.count()) << c.name << ", step " << i;
        }
    }
}

}  // namespace
