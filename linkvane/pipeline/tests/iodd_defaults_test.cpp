/*
 * Uploads an IODD read from the source tree into a store, lets a connectivity event make the
 * selector write its default selection file, then removes the IODD and has an event delete that
 * file. Store and selector work under one temporary directory, and each effect is checked as soon
 * as fire_event returns.
 */
#include "linkvane/iodd/IoddStore.h"
#include "linkvane/pipeline/DataSelector.h"
#include "linkvane/pipeline/IoddStoreSource.h"
#include "common/fs/ReadFile.h"
#include "linkvane/pipeline/tests/PipelineTestSupport.h"

#include <gtest/gtest.h>

using namespace veltra::qevo;
using veltra::qevo::testing::TempDir;

namespace {

// Default selections come from a real store holding the simulated temperature sensor's IODD.
TEST(IoddStoreDefaults, DefaultsFollowTheStoredIoddAndItsRemoval) {
    TempDir dir;
    Iodd::IoddStore store(dir.file("iodds"));
    const auto xml = fsutil::readWholeFile(std::string(LV_SOURCE_DIR) + "/sim/iodds/1234_70001_1.1/iodd.xml");
    ASSERT_TRUE(xml);
    ASSERT_EQ(store.uploadIodd(*xml), Iodd::IoddStore::kUploadStored);

    auto bus = std::make_shared<dp::event_bus>();
    DataSelector selector(bus, dir.path(), std::make_shared<IoddStoreSource>(store));
    bus->fire_event(ConnectivityEvent{"master1", 1, kConnected, 1234, 70001, "1.1", 0, 1});
    EXPECT_EQ(dir.read("master1port1.dsconf"), "1234 70001 1.1 0\n1;0;Temperature\n1;0;Status\n0;1;Alarm\n");

    // Removal has to come first, because the event names just the device and the selector's source
    // reads this same store.
    ASSERT_TRUE(store.removeIoddFile(1234, 70001, "1.1"));
    IoddEvent gone;
    gone.masterName = "master1";
    gone.port = 1;
    gone.vendorId = 1234;
    gone.deviceId = 70001;
    gone.iolRev = "1.1";
    bus->fire_event(gone);
    EXPECT_FALSE(std::filesystem::exists(dir.file("master1port1.dsconf")));
}

}  // namespace
