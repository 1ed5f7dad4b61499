/*
 * Tests the EtherNet/IP endpoints of EipScannerController by calling its handlers directly, with
 * no HTTP server running. A request carries masterIp, the controller checks it and asks the
 * devices service, and the verdict comes back as a status with an error code in the JSON body.
 * Both services are fakes holding plain lists, which the tests fill beforehand and inspect
 * afterwards. Connecting changes the fake's master list, so the order of calls within a test
 * matters.
 */
#include "linkvane/api/EipScannerController.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace veltra::qevo;

namespace {

class FakeScannerService : public EipScannerService {
public:
    std::vector<DiscoveredMaster> scanForMasters() override { return found; }
    std::vector<DiscoveredMaster> found;
};

// The base gets null pointers, so only the methods overridden here are meant to be called: they
// work on the vectors below and need neither dependency.
class FakeDevicesService : public DevicesService {
public:
    FakeDevicesService() : DevicesService(nullptr, nullptr) {}
    std::vector<MasterInfo> getMasterInfos() override { return masters; }
    AddResult addEipMasterWithinLimit(std::int32_t type, const std::string& ip, std::size_t limit) override {
        // Noted before any verdict, so the list counts attempts that reached the service,
        // including refused ones.
        added.push_back(ip);
        EXPECT_EQ(type, 2);
        // The list includes the on-board master, so a limit of 5 leaves room for five more: 1 to 5
        // listed entries pass and 6 do not. This comes before the duplicate check, so a repeated
        // address on a full list reports the limit.
        if (masters.size() > limit) {
            return AddResult::LimitReached;
        }
        for (const auto& m : masters) {
            if (m.ipAddress == ip) {
                return AddResult::Refused;
            }
        }
        MasterInfo info;
        info.masterNumber = static_cast<std::int32_t>(masters.size() + 1);
        info.ipAddress = ip;
        masters.push_back(info);
        return AddResult::Added;
    }
    bool removeEipMaster(const std::string& ip) override {
        removed.push_back(ip);
        // erase_if returns how many entries went, so an unknown address gives false. The number
        // condition keeps master 1 from being removed even if its address matched.
        return std::erase_if(masters, [&](const MasterInfo& m) { return m.ipAddress == ip && m.masterNumber > 1; }) > 0;
    }
    std::vector<MasterInfo> masters{MasterInfo{}};  // the on-board master, no address
    std::vector<std::string> added;
    std::vector<std::string> removed;
};

// An absent value leaves the key out of the query altogether, which is a different case from an
// empty masterIp.
http::Request withMasterIp(std::optional<std::string> value) {
    http::Request request;
    if (value) {
        request.query.emplace("masterIp", *value);
    }
    return request;
}

// The controller shares both fakes with the test, so a list changed through the fixture is seen by
// the next request. The members are already built when the constructor body hands them over.
struct Fixture {
    Fixture() {
        controller.setDevicesService(devices);
        controller.setScannerService(scanner);
    }
    std::shared_ptr<FakeDevicesService> devices = std::make_shared<FakeDevicesService>();
    std::shared_ptr<FakeScannerService> scanner = std::make_shared<FakeScannerService>();
    EipScannerController controller;
};

// A body that is not JSON or has no code throws, so the test fails instead of comparing a default
// number.
int codeOf(const http::Response& response) { return nlohmann::json::parse(response.body).at("code").get<int>(); }

}  // namespace

TEST(EipEndpoints, AddressCheckAcceptsOnlyPlainDottedQuads) {
    for (const char* good : {"10.0.0.1", "255.255.255.255", "0.0.0.0", "192.168.100.9"}) {
        EXPECT_TRUE(EipScannerController::masterIpOf(withMasterIp(good))) << good;
    }
    // Covers a leading zero, a part above 255, too few and too many parts, blanks at either end,
    // empty text and letters.
    for (const char* bad : {"10.0.0.01", "256.1.1.1", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "1.2.3.4 ", "", "a.b.c.d"}) {
        EXPECT_FALSE(EipScannerController::masterIpOf(withMasterIp(bad))) << bad;
    }
    EXPECT_FALSE(EipScannerController::masterIpOf(withMasterIp(std::nullopt)));
}

TEST(EipEndpoints, ConnectAndDisconnectAnswerByTheDeviceManagersVerdict) {
    Fixture f;
    auto answer = f.controller.connectEipMaster(withMasterIp("10.0.0.7"));
    EXPECT_EQ(answer.status, 204);
    EXPECT_TRUE(answer.body.empty());
    answer = f.controller.connectEipMaster(withMasterIp("10.0.0.7"));  // already a master
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(codeOf(answer), 306);
    answer = f.controller.connectEipMaster(withMasterIp("10.0.0.07"));
    EXPECT_EQ(codeOf(answer), 306);
    // Three connects were made but two arrived: the first and its repeat. The one with the leading
    // zero was stopped in the controller, though it answers with the same code 306 as the repeat.
    EXPECT_EQ(f.devices->added.size(), 2u);  // the refused address never reached the service

    // Well formed but not connected, so this 400 comes from the service returning false, while the
    // last one below comes from the missing parameter.
    EXPECT_EQ(f.controller.disconnectEipMaster(withMasterIp("10.0.0.8")).status, 400);
    EXPECT_EQ(f.controller.disconnectEipMaster(withMasterIp("10.0.0.7")).status, 204);
    EXPECT_EQ(f.controller.disconnectEipMaster(withMasterIp(std::nullopt)).status, 400);
}

TEST(EipEndpoints, AtMostFiveEipMasters) {
    Fixture f;
    // Leaves five entries listed: the on-board master and four added ones.
    for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(f.controller.connectEipMaster(withMasterIp("10.0.0." + std::to_string(i))).status, 204);
    }
    EXPECT_EQ(f.controller.connectEipMaster(withMasterIp("10.0.0.5")).status, 204);  // 5 listed before
    const auto answer = f.controller.connectEipMaster(withMasterIp("10.0.0.6"));  // 6 listed
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(codeOf(answer), 103);
}

TEST(EipEndpoints, ScanListsEveryAnswerWithItsConnectedFlag) {
    Fixture f;
    MasterInfo second;
    second.masterNumber = 2;
    second.ipAddress = "10.0.0.2";
    f.devices->masters.push_back(second);
    const auto discovered = [](std::string name, std::string revision, std::string ip, bool supported) {
        DiscoveredMaster master;
        master.productName = std::move(name);
        master.revision = std::move(revision);
        master.ipAddress = std::move(ip);
        master.supported = supported;
        return master;
    };
    const auto connected = discovered("Master A", "1.4", "10.0.0.2", true);
    const auto other = discovered("Other", "3.0", "10.0.0.3", false);
    f.scanner->found = {connected, other};
    const auto answer = f.controller.getEipInfos(http::Request{});
    EXPECT_EQ(answer.status, 200);
    // Compared as text, so key order and the absence of blanks count too. The supported flag is
    // passed on from the scan and is independent of connected.
    EXPECT_EQ(answer.body,
              R"([{"supported":true,"connected":true,"productId":"Master A","ipAddress":"10.0.0.2","firmwareRevision":"1.4"},)"
              R"({"supported":false,"connected":false,"productId":"Other","ipAddress":"10.0.0.3","firmwareRevision":"3.0"}])");
    f.scanner->found.clear();
    EXPECT_EQ(f.controller.getEipInfos(http::Request{}).body, "[]");
}
