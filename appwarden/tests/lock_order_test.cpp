/*
 * Runs four threads for three seconds on one set of card service, engine switch and store, each
 * thread entering through a different public call. What they check is loose, because the
 * interleaving is not fixed: formats succeed, and a passphrase read is empty or one that was set.
 * A deadlock would show as a join that never returns.
 */
#include "appwarden/Api.h"
#include "appwarden/tests/FakeRoot.h"
#include "appwarden/JsonFileDb.h"
#include "services/skeleton/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace appwarden::test {
namespace {

// Format, engine switch, card events and store reads from several threads at
// once: the locks are always taken SD card, then engine switch, then store, so
// this neither deadlocks nor races (the binary also runs under ThreadSanitizer).
TEST(LockOrder, FormatEngineSwitchEventsAndStoreReadsRunSideBySide) {
    CardRig rig;
    rig.root.insertCard();
    auto& sdcard = rig.sdcard;
    auto& docker = rig.docker;
    auto& db = rig.db;

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::atomic<int> formats{0}, switches{0}, reads{0}, infos{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
            // Cycles through three passphrases with one common beginning, which is what the
            // reading thread checks for.
            EXPECT_FALSE(sdcard.Format("passphrase number " + std::to_string(i % 3)));
            ++formats;
        }
    });
    threads.emplace_back([&] {
        for (bool on = true; std::chrono::steady_clock::now() < until; on = !on) {
            // The result is not checked, since a format running at the same time may use the
            // engine as well.
            docker.SetEnabledEndpoint(on);
            docker.IsDaemonRunning();
            ++switches;
        }
    });
    threads.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
            sdcard.GetInfo();
            sdcard.UdevEventHandler({BlockDeviceAction::Add, "/dev/mmcblk1", "mmcblk1", "block", "disk"});
            ++infos;
        }
    });
    threads.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
            const std::string passphrase = sdcard.GetPassphrase();
            EXPECT_TRUE(passphrase.empty() || passphrase.rfind("passphrase number", 0) == 0) << passphrase;
            EXPECT_EQ(db.GetPassphraseHash().size(), 64u);
            db.GetDockerEnabled();
            ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto& t : threads) t.join();
    // Each counter rises only after a full pass of its loop, so these show that every thread got
    // through at least once.
    EXPECT_GT(formats.load(), 0);
    EXPECT_GT(switches.load(), 0);
    EXPECT_GT(infos.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace appwarden::test
