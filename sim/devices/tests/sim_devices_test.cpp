/*
 * Checks the simulated IO-Link devices through their public interface: process data at fixed
 * times, the echo of the master's output, ISDU reads and writes, and switchable failures. Most
 * tests share a fixture that loads the built-in device set and takes the devices on ports 1 to 3,
 * so the expected numbers depend on the content of that set. Simulation time is passed in as an
 * argument, which lets the tests compare exact bytes without waiting. The last test needs no
 * fixture: it writes broken device files and checks the reason that loading gives for each.
 */
#include "sim/devices/SimDeviceSet.h"

#include "common/testing/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

using namespace veltra::sim;

namespace {

// Holds just the characters, with no length byte and no terminator, because parameter values are
// compared byte for byte.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// GoogleTest builds a new fixture for each test, so the set is loaded again every time. `set` must
// stay declared above the three pointers, since members are initialised in declaration order and
// the pointers are looked up in it.
class DefaultDevices : public ::testing::Test {
protected:
    SimDeviceSet set = SimDeviceSet::loadDefault();
    std::shared_ptr<SimDevice> temperature = set.deviceOnPort(1);
    std::shared_ptr<SimDevice> distance = set.deviceOnPort(2);
    std::shared_ptr<SimDevice> pressure = set.deviceOnPort(3);
};

}  // namespace

TEST_F(DefaultDevices, HostThreeDifferentDevicesOnPortsOneToThree) {
    ASSERT_EQ(set.devices().size(), 3u);
    // ASSERT rather than EXPECT, because the lines below dereference these pointers.
    ASSERT_TRUE(temperature && distance && pressure);
    EXPECT_EQ(set.deviceOnPort(4), nullptr);
    EXPECT_EQ(temperature->spec().deviceId, 70001u);
    EXPECT_EQ(distance->spec().deviceId, 70002u);
    EXPECT_EQ(pressure->spec().revisionId, 0x10);
    // The built-in copy is the file in the tree.
    auto fromFile = SimDeviceSet::load(LV_SOURCE_DIR "/sim/devices/default-devices.json");
    EXPECT_EQ(fromFile.devices().size(), set.devices().size());
}

// Hand-computed records: sine at its middle (t=0) and top (quarter period), counter, square.
TEST_F(DefaultDevices, ProcessDataInFollowsTheSignalsAtKnownTimes) {
    // Temperature 375 = 0x0177 (mid of -100..850), status counter 0, alarm low.
    EXPECT_EQ(temperature->processDataIn(0), (Bytes{0x01, 0x77, 0x00, 0x00}));
    // Quarter period: 850 = 0x0352; counter 5 (1 s steps); square high in its second half.
    EXPECT_EQ(temperature->processDataIn(5000), (Bytes{0x03, 0x52, 0x05, 0x01}));
    // Counter wraps after 255.
    EXPECT_EQ(temperature->processDataIn(256000)[2], 0x00);
    // Float32 pressure 5.0 bar at t=0 = 0x40A00000, valve closed, counter 0.
    EXPECT_EQ(pressure->processDataIn(0), (Bytes{0x40, 0xA0, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(DefaultDevices, OutputSignalEchoesTheMastersOutputBit) {
    EXPECT_EQ(pressure->processDataOutByteLength(), 1);
    pressure->setProcessDataOut({0x01, 0xFF});  // longer data are cut to the output length
    EXPECT_EQ(pressure->processDataOut(), (Bytes{0x01}));
    // Byte 4 follows the four Float32 bytes and carries the valve bit, which mirrors bit 0 of the
    // output. It must read 1 after output 0x01 and 0 after output 0x00.
    EXPECT_EQ(pressure->processDataIn(0)[4], 0x01);
    pressure->setProcessDataOut({0x00});
    EXPECT_EQ(pressure->processDataIn(0)[4], 0x00);
}

// The value at index 80 selects the input record: 0 gives one field in 2 bytes, 1 gives three
// fields in 4 bytes. The length and the field list must change together, since both describe the
// current layout.
TEST_F(DefaultDevices, ConditionVariableSwitchesTheLayout) {
    EXPECT_EQ(distance->processDataInByteLength(), 2);
    EXPECT_EQ(distance->fieldsAt(0).size(), 1u);
    EXPECT_TRUE(distance->writeParameter(80, 0, {0x01}).ok);
    EXPECT_EQ(distance->condition(), 1);
    EXPECT_EQ(distance->processDataInByteLength(), 4);
    EXPECT_EQ(distance->fieldsAt(0).size(), 3u);
    EXPECT_EQ(distance->readParameter(80, 0).data, (Bytes{0x01}));
    // A value without a layout is refused and changes nothing.
    auto refused = distance->writeParameter(80, 0, {0x02});
    EXPECT_FALSE(refused.ok);
    // The refusal has to come from the write, because `layoutFor` falls back to another layout for
    // a value it does not know and would hide the mistake.
    EXPECT_EQ(refused.additionalCode, isdu::kValueOutOfRange);
    EXPECT_EQ(distance->condition(), 1);
    // Restore factory settings brings the power-up condition back.
    EXPECT_TRUE(distance->writeParameter(isdu::kSystemCommand, 0, {isdu::kRestoreFactorySettings}).ok);
    EXPECT_EQ(distance->condition(), 0);
}

TEST_F(DefaultDevices, FieldReadingsGiveTheValuesADecoderMustProduce) {
    // 5000 ms is the top of the sine, so the raw value is 850 and raw × gradient + offset must
    // give 85.0. The square signal is high at that time, so the boolean field decodes to 1.
    const auto fields = temperature->fieldsAt(5000);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].name, "Temperature");
    EXPECT_DOUBLE_EQ(fields[0].raw, 850);
    EXPECT_DOUBLE_EQ(fields[0].decoded, 85.0);
    EXPECT_EQ(fields[0].unit, "°C");
    // `unitCode` is optional; an empty one compares unequal to 1001, so this also proves that it
    // is present.
    EXPECT_EQ(fields[0].unitCode, 1001);
    EXPECT_TRUE(fields[2].isBoolean);
    EXPECT_DOUBLE_EQ(fields[2].decoded, 1);
}

TEST_F(DefaultDevices, IsduReadsAnswerIdentityTextsAndDirectParameters) {
    EXPECT_EQ(temperature->readParameter(18, 0).data, text("VS-T100"));
    // Subindex 5 picks a single byte out of direct parameter page 1, while subindex 0 below
    // returns the whole page of 16 bytes.
    EXPECT_EQ(temperature->readParameter(0, 5).data, (Bytes{0x11}));
    const auto page = temperature->readParameter(0, 0).data;
    ASSERT_EQ(page.size(), 16u);
    // Ids are stored most significant byte first: 1234 is 0x04D2, so bytes 7 and 8 are 04 D2;
    // 70001 is 0x011171, so bytes 9 to 11 are 01 11 71.
    EXPECT_EQ(page[7] << 8 | page[8], 1234);
    EXPECT_EQ(page[9] << 16 | page[10] << 8 | page[11], 70001);
    // Both lengths are below `isdu::kMaxData` (232), so these long values must come back whole.
    EXPECT_EQ(pressure->readParameter(91, 0).data.size(), 139u);
    EXPECT_EQ(pressure->readParameter(92, 0).data.size(), 200u);

    struct Case { std::uint16_t index; std::uint8_t subindex; std::uint8_t additional; };
    // Three different refusals: an index the device lacks, an existing index without that
    // subindex, and the system command, which can be written but not read.
    for (const Case c : {Case{200, 0, isdu::kIndexNotAvailable}, Case{64, 3, isdu::kSubindexNotAvailable},
                         Case{isdu::kSystemCommand, 0, isdu::kAccessDenied}}) {
        auto r = temperature->readParameter(c.index, c.subindex);
        EXPECT_FALSE(r.ok) << c.index;
        EXPECT_EQ(r.errorCode, isdu::kErrorCode);
        EXPECT_EQ(r.additionalCode, c.additional) << c.index;
    }
}

TEST_F(DefaultDevices, IsduWritesCheckAccessAndLengthAndAreRecorded) {
    struct Case { std::uint16_t index; Bytes data; bool ok; std::uint8_t additional; };
    // The rows run in order against one device. Index 64 holds two bytes, so one byte is an
    // underrun and three are an overrun; 33 characters are too long for index 24. Accepted writes
    // carry additional code 0, which lets one comparison serve all rows.
    const Case cases[] = {
        {64, {0x01, 0x2C}, true, 0},
        {64, {0x01}, false, isdu::kLengthUnderrun},
        {64, {0x01, 0x02, 0x03}, false, isdu::kLengthOverrun},
        {18, text("X"), false, isdu::kAccessDenied},
        {24, text("my tag"), true, 0},
        {24, Bytes(33, 'a'), false, isdu::kLengthOverrun},
        {300, {0x00}, false, isdu::kIndexNotAvailable},
    };
    for (const auto& c : cases) {
        auto r = temperature->writeParameter(c.index, 0, c.data);
        EXPECT_EQ(r.ok, c.ok) << c.index << " size " << c.data.size();
        EXPECT_EQ(r.additionalCode, c.additional) << c.index;
    }
    // Still the value from the first row, which shows that the two refused writes after it changed
    // nothing.
    EXPECT_EQ(temperature->readParameter(64, 0).data, (Bytes{0x01, 0x2C}));
    EXPECT_EQ(temperature->readParameter(24, 0).data, text("my tag"));
    const auto writes = temperature->recordedWrites();
    // Refused writes are recorded as well, so the count equals the number of rows, and `accepted`
    // tells them apart.
    ASSERT_EQ(writes.size(), std::size(cases));
    EXPECT_TRUE(writes[0].accepted);
    EXPECT_FALSE(writes[1].accepted);
}

TEST_F(DefaultDevices, IsduBehaviourMakesRequestsFailOrGoSilent) {
    temperature->setIsduBehaviour(21, IsduBehaviour::Fail);
    EXPECT_FALSE(temperature->readParameter(21, 0).ok);
    // The setting for index 21 must not affect other indexes.
    EXPECT_TRUE(temperature->readParameter(18, 0).ok);
    temperature->setIsduBehaviour(IsduBehaviour::Silent);
    EXPECT_TRUE(temperature->readParameter(18, 0).silent);
    EXPECT_TRUE(temperature->writeParameter(64, 0, {0, 1}).silent);
    temperature->powerCycle();
    // Index 21 had a setting of its own besides the general one, so a normal answer here proves
    // that the power cycle cleared both.
    EXPECT_TRUE(temperature->readParameter(21, 0).ok);
    EXPECT_TRUE(temperature->recordedWrites().empty());
}

TEST(SimDeviceSetLoad, RefusesBrokenFilesWithAClearReason) {
    const veltra::testing::TempDir tree("simdev");
    const std::string dir = tree.string();
    // Valid on its own; the third case lists it twice, so the repeated port is its only fault.
    const std::string device =
        R"({"port":1,"name":"d","vendorId":1,"deviceId":2,"revisionId":17,"processDataIn":[]})";
    struct Case { std::string content; std::string reason; };
    // Each reason is a piece of text that the exception message must contain. In the last case the
    // field covers bits 4 to 11 (offset 4, length 8) of an 8-bit record and so reaches outside it.
    const Case cases[] = {
        {"{", "parse"},
        {R"({"nodevices":[]})", "missing \"devices\""},
        {"{\"devices\":[" + device + "," + device + "]}", "port 1 is used twice"},
        {R"({"devices":[{"port":1,"name":"d","vendorId":1,"deviceId":2,"revisionId":17,"processDataIn":[],
             "parameters":[{"index":64,"hex":"0G"}]}]})", "not hexadecimal"},
        {R"({"devices":[{"port":1,"name":"d","vendorId":1,"deviceId":2,"revisionId":17,"processDataIn":[
             {"condition":null,"bitLength":8,"fields":[{"subindex":1,"name":"x","type":"UIntegerT","bitOffset":4,
              "bitLength":8,"signal":{"kind":"counter","min":0,"max":3,"stepMs":10}}]}]}]})", "outside the record"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir + "/devices" + std::to_string(n++) + ".json";
        // The stream is a temporary, closed and flushed at the end of this statement, so the file
        // is complete before `load` reads it.
        std::ofstream(path) << c.content;
        // Only std::runtime_error is caught. The JSON library's own parse exception is not derived
        // from it, so `load` has to translate that one for the first case to pass.
        try {
            SimDeviceSet::load(path);
            ADD_FAILURE() << "accepted: " << c.content;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        std::remove(path.c_str());
    }
    EXPECT_THROW(SimDeviceSet::load(dir + "/missing.json"), std::runtime_error);
}
