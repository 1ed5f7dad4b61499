#include "linkvane/api/DevicesService.h"

#include "linkvane/api/IoddService.h"
#include "linkvane/api/tests/FakeMasters.h"
#include "common/fs/ReadFile.h"
#include "common/testing/TempDir.h"
#include "linkvane/iodd/IoddStore.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

using namespace apitest;

// gtest builds a new fixture for every test, so the counters and lists in the fakes start fresh.
// The two fakes stay declared above the service because its initializer copies their pointers, and
// members are built in declaration order.
struct ServiceFixture : ::testing::Test {
    std::shared_ptr<FakeMasters> masters = std::make_shared<FakeMasters>();
    std::shared_ptr<FakeIoddParameters> iodds = std::make_shared<FakeIoddParameters>();
    DevicesService service{masters, iodds};
};

TEST_F(ServiceFixture, NegativeNumbersAndUnknownMastersAreRefusedWithoutForwarding) {
    auto host = masters->add(1, {1, 2, 3, 4});
    host->pin2[1] = true;
    host->modes[1] = {12, 0x10};
    bool pin = false;
    std::uint8_t cq = 0, iq = 0;
    // The 9 is a marker: a refused read that cleared or filled the vector would change it.
    std::vector<std::uint8_t> bytes{9};
    // One pair has a bad master and the other a bad port on master 1, which exists, so each number
    // has to be checked by itself.
    for (auto [master, port] : {std::pair{-1, 1}, std::pair{1, -1}}) {
        EXPECT_FALSE(service.readPin2(master, port, pin));
        EXPECT_FALSE(service.writePin4(master, port, true));
        EXPECT_FALSE(service.getPortModes(master, port, cq, iq));
        EXPECT_FALSE(service.setProcessData(master, port, {1}, true));
        EXPECT_FALSE(service.readRawParameter(master, port, 16, 0, bytes));
        EXPECT_EQ(bytes, std::vector<std::uint8_t>{9});  // left as it was
        EXPECT_EQ(service.getDevice(master, port).vendorId, 0);
        EXPECT_EQ(service.getProcessData(master, port).output, std::vector<std::uint8_t>(32, 0));
        EXPECT_TRUE(service.getParameters(master, port, "").empty());
    }
    // Must stand before the calls below: their numbers are not negative, so they may look a master
    // up. Zero here shows that the sign check comes ahead of any lookup.
    EXPECT_EQ(masters->lookups, 0);
    EXPECT_FALSE(service.readPin2(7, 1, pin));
    EXPECT_FALSE(service.setInterval(7, 1000));
    EXPECT_EQ(service.getInterval(7), std::make_pair(std::int64_t{0}, false));
    // The counterpart to the refusals: with valid numbers the same call succeeds and delivers the
    // pin set at the top.
    EXPECT_TRUE(service.readPin2(1, 1, pin));
    EXPECT_TRUE(pin);
}

TEST_F(ServiceFixture, AtMostOneAddressedMasterPublishesFasterThan500Ms) {
    masters->add(1, {1, 2, 3, 4}, "", 100);  // the on-board master has no address and never restricts
    masters->add(2, {0}, "10.0.0.2", 200);
    masters->add(3, {0}, "10.0.0.3", 1000);
    // Master 2 already publishes at 200 ms, so 300 ms here would make a second addressed master
    // faster than 500 ms.
    EXPECT_FALSE(service.setInterval(3, 300));
    EXPECT_EQ(masters->masters[3]->info.interval, 1000);
    EXPECT_FALSE(service.setInterval(3, 499));
    // 500 is the first value that does not count as fast: 499 was refused just above.
    EXPECT_TRUE(service.setInterval(3, 500));
    // The second value tells whether another addressed master holds the one fast place. Master 2
    // at 200 ms restricts master 3, while master 3 at 500 ms does not restrict master 2.
    EXPECT_EQ(service.getInterval(3), std::make_pair(std::int64_t{500}, true));
    EXPECT_EQ(service.getInterval(2), std::make_pair(std::int64_t{200}, false));
    EXPECT_TRUE(service.setInterval(2, 100));  // only itself is fast
    EXPECT_FALSE(service.setInterval(1, 1000));  // master 1's interval is the configuration's
    EXPECT_EQ(service.getInterval(1), std::make_pair(std::int64_t{0}, true));
}

TEST_F(ServiceFixture, RemovesOnlyAddressedEtherNetIpMasters) {
    // Master 1 has an address here, so its refusal below cannot be put down to a missing one.
    masters->add(1, {1, 2, 3, 4}, "10.0.0.1");
    masters->add(2, {0}, "10.0.0.2");
    EXPECT_FALSE(service.removeEipMaster(""));
    EXPECT_FALSE(service.removeEipMaster("10.0.0.1"));
    EXPECT_FALSE(service.removeEipMaster("10.0.0.9"));
    // The trailing blank makes this a different address: the text is compared as it stands,
    // without trimming.
    EXPECT_FALSE(service.removeEipMaster("10.0.0.2 "));
    EXPECT_EQ(masters->removed, std::vector<std::int32_t>{});
    EXPECT_TRUE(service.removeEipMaster("10.0.0.2"));
    EXPECT_EQ(masters->removed, std::vector<std::int32_t>{2});
}

TEST_F(ServiceFixture, MasterLimitHoldsForConnectsAtTheSameTime) {
    masters->add(1, {1, 2, 3, 4});
    std::vector<std::thread> threads;
    std::atomic<int> added{0}, limited{0};
    // With master 1 present, adding is allowed while 1 to 5 masters are listed, so five of the
    // twelve threads succeed and seven meet the limit. Counting and adding have to be one step, or
    // two threads could both see 5 and both add.
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&, i] {
            // The conditional yields one of the two atomics itself, which is then incremented. The
            // addresses all differ, so no thread should get Refused, which would be counted as
            // limited.
            auto result = service.addEipMasterWithinLimit(2, "10.0.1." + std::to_string(i), 5);
            (result == DevicesService::AddResult::Added ? added : limited)++;
        });
    }
    // The threads use the counters and the fake by reference, so all must have ended before the
    // results are read.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(added, 5);
    EXPECT_EQ(limited, 7);
    EXPECT_EQ(masters->masters.size(), 6u);
    // Six masters are below the limit of 9, so only the repeated address can cause this refusal.
    EXPECT_EQ(service.addEipMasterWithinLimit(2, masters->masters[2]->info.ipAddress, 9),
              DevicesService::AddResult::Refused);
}

TEST_F(ServiceFixture, ParameterReadsAndListsFollowTheDeviceAndItsIodd) {
    auto host = masters->add(1, {1, 2, 3, 4});
    // The key is port, index, subindex. An empty value counts as a failed read, yet the output is
    // emptied, unlike the refusals for negative numbers, which leave it untouched.
    host->parameters[{1, 16, 0}] = {};
    std::vector<std::uint8_t> bytes{7};
    EXPECT_FALSE(service.readRawParameter(1, 1, 16, 0, bytes));  // zero bytes read
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(service.readRawParameter(1, 1, -1, 0, bytes));
    host->parameters[{1, 16, 0}] = {65, 66};
    EXPECT_TRUE(service.readRawParameter(1, 1, 16, 0, bytes));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{65, 66}));

    // The last number is the access code: 1 becomes ro, 2 wo, 3 rw, and 0 unknown.
    iodds->parameters = {{"Name", 16, 0, 1}, {"Tag", 24, 0, 3}, {"Cmd", 2, 0, 2}, {"Odd", 3, 1, 0}};
    host->devices[1] = presentDevice();
    // The upper-case filter does not narrow the list: all four entries come back, whereas
    // lower-case rw below leaves just Tag.
    auto all = service.getParameters(1, 1, "RO");
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].accessRight, "ro");
    EXPECT_EQ(all[1].accessRight, "rw");
    EXPECT_EQ(all[2].accessRight, "wo");
    EXPECT_EQ(all[3].accessRight, "unknown");
    EXPECT_EQ(all[3].subIndex, 1);
    auto rw = service.getParameters(1, 1, "rw");
    ASSERT_EQ(rw.size(), 1u);
    EXPECT_EQ(rw[0].parameterName, "Tag");

    // Remembered so that the end of the test can show that a device without a product name, or
    // without an available IODD, gets an empty list without the parameter source being asked.
    int calls = iodds->calls;
    host->devices[2] = presentDevice();
    host->devices[2].productName.clear();
    host->devices[3] = presentDevice();
    host->devices[3].ioddAvailable = false;
    EXPECT_TRUE(service.getParameters(1, 2, "").empty());
    EXPECT_TRUE(service.getParameters(1, 3, "").empty());
    EXPECT_EQ(iodds->calls, calls);
}

TEST(IoddStoreParameterList, ADeviceVariableAtAStandardIndexIsListedAloneUnderItsOwnName) {
    veltra::testing::TempDir dir;
    Iodd::IoddStore store(dir / "iodds");
    const auto text = fsutil::readWholeFile(std::filesystem::path(LV_SOURCE_DIR) /
                                            "linkvane/iodd/tests/fixtures/device-variable-at-standard-index.xml");
    ASSERT_TRUE(text);
    ASSERT_EQ(store.uploadIodd(*text), Iodd::IoddStore::kUploadStored);
    IoddStoreParameters parameters(&store);
    std::vector<std::string> at21And25;
    std::map<std::pair<std::uint16_t, std::uint16_t>, int> seen;
    for (const IoddParameter& p : parameters.listParameters(310, 4713, "1.1", 0)) {
        ++seen[{p.index, p.subindex}];
        if (p.index == 21 || p.index == 25) {
            at21And25.push_back(std::to_string(p.index) + "/" + std::to_string(p.subindex) + " " + p.name);
        }
    }
    EXPECT_EQ(at21And25, (std::vector<std::string>{"21/0 Serial number", "25/1 Limits", "25/2 Limits"}));
    for (const auto& [key, times] : seen) {
        EXPECT_EQ(times, 1) << key.first << "/" << key.second;
    }
}

}  // namespace
