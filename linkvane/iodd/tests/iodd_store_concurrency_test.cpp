// Gatherer threads look IODDs up while REST threads upload and remove them.
// Run under ThreadSanitizer in CI (label tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "linkvane/iodd/IoddStore.h"
#include "linkvane/iodd/tests/StoreTestSupport.h"

namespace {
using Iodd::IoddStore;

// Six readers, one uploader and one remover work on the same six devices through one store. A
// lookup may miss, but a hit must be the right device and an upload must succeed.
TEST(IoddStoreConcurrency, LookupsUploadsAndRemovalsRaceWithoutHarm) {
    veltra::testing::TempDir temp;
    IoddStore store(temp.path() / "iodds");
    // The level is global to the process, so it is put back after the threads have ended.
    spdlog::level::level_enum previousLevel = spdlog::get_level();
    spdlog::set_level(spdlog::level::off);  // thousands of info lines would only slow the race down

    constexpr unsigned kDevices = 6;
    std::vector<std::string> texts;
    for (unsigned d = 1; d <= kDevices; ++d) {
        texts.push_back(ioddtest::ioddText(310, d, "1.1"));
        ASSERT_EQ(store.uploadIodd(texts.back()), IoddStore::kUploadStored);
    }

    std::atomic<bool> stop{false};
    // The threads only count; the expectations are checked after the join.
    std::atomic<long> hits{0}, wrongIdentity{0}, uploadsFailed{0};
    std::vector<std::thread> threads;
    for (int g = 0; g < 6; ++g) {
        threads.emplace_back([&, g] {
            unsigned d = 1 + g % kDevices;
            while (!stop) {
                // The revision byte holds major and minor in its two halves: 0x11 is 1.1. Null is
                // a normal answer here, as the device may just have been removed.
                auto iodd = store.getIodd(310, d, 0x11);
                if (iodd) {
                    ++hits;
                    // Read the shared model as a gatherer would, while others drop it.
                    if (iodd->deviceId != d || iodd->processData.at(0).inItems.size() != 1) ++wrongIdentity;
                }
                d = 1 + d % kDevices;
            }
        });
    }
    threads.emplace_back([&] {
        unsigned d = 1;
        while (!stop) {
            if (store.uploadIodd(texts[d - 1]) != IoddStore::kUploadStored) ++uploadsFailed;
            d = 1 + d % kDevices;
        }
    });
    threads.emplace_back([&] {
        unsigned d = 1;
        while (!stop) {
            store.removeIoddFile(310, d, "1.1");
            store.scanStore();
            store.readIoddFile(310, d, "1.1");
            // From 1 this gives 1 + 3 % 6 = 4, then 1 + 6 % 6 = 1, so devices 1 and 4 are the ones
            // removed.
            d = 1 + (d + 2) % kDevices;
        }
    });

    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    // The threads use locals by reference and must end before these go out of scope.
    for (auto& t : threads) t.join();
    spdlog::set_level(previousLevel);

    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(wrongIdentity.load(), 0);
    EXPECT_EQ(uploadsFailed.load(), 0);
    EXPECT_LE(store.cachedCount(), IoddStore::kCacheLimit);
}

}  // namespace
