// The IODD of every simulated device, found through a store on sim/iodds,
// decodes the bytes the simulator's device model sends into the values and
// units that model meant, in every condition and over time.

#include <gtest/gtest.h>

#include <cmath>

#include "linkvane/iodd/Decoding.h"
#include "linkvane/iodd/IoddStore.h"
#include "linkvane/iodd/StandardUnits.h"
#include "sim/devices/SimDeviceSet.h"

namespace {
using namespace Iodd;

// For each device the order matters: parameters are compared with their initial values first, and
// only then does the process data part write the condition parameter.
TEST(SimIodds, DecodeWhatEverySimulatedDeviceSendsToWhatItMeant) {
    testing::internal::CaptureStderr();
    IoddStore store(std::string(LV_SOURCE_DIR) + "/sim/iodds");
    veltra::sim::SimDeviceSet set = veltra::sim::SimDeviceSet::loadDefault();
    // An empty set would pass the whole test without a single comparison.
    ASSERT_FALSE(set.devices().empty());
    for (const auto& device : set.devices()) {
        const veltra::sim::DeviceSpec& spec = device->spec();
        SCOPED_TRACE(spec.name);
        std::shared_ptr<const Iodd_t> iodd = store.getIodd(spec.vendorId, spec.deviceId, spec.revisionId);
        // The spec holds the revision as a numeric id, not as text, so the message puts a question
        // mark in its place.
        ASSERT_TRUE(iodd) << "no IODD for " << IoddStore::makeKey(spec.vendorId, spec.deviceId, "?");

        // The identification texts and the device's own parameters decode as well.
        for (const auto& [index, text] : spec.identification) {
            // Subindex 0 addresses the parameter as a whole.
            veltra::sim::IsduResult answer = device->readParameter(static_cast<uint16_t>(index), 0);
            ASSERT_TRUE(answer.ok) << index;
            DecodedParameter p = decodeParameter(iodd, static_cast<uint16_t>(index), 0, answer.data.data(), answer.data.size());
            EXPECT_EQ(std::get<std::string>(p.value), text) << index;
        }
        for (const veltra::sim::ParameterSpec& param : spec.parameters) {
            veltra::sim::IsduResult answer = device->readParameter(param.index, param.subindex);
            ASSERT_TRUE(answer.ok) << param.index;
            std::shared_ptr<Parameter_t> described = findParameter(*iodd, param.index, param.subindex);
            ASSERT_TRUE(described) << "IODD lacks parameter " << param.index;
            // 3 stands for read and write, 1 for read only.
            EXPECT_EQ(described->accessRights, param.writable ? 3u : 1u);
            DataValue value = decodeParameterValue(*described, answer.data.data(), answer.data.size());
            if (param.isText) {
                EXPECT_EQ(std::get<std::string>(value), std::string(param.initial.begin(), param.initial.end()));
            } else if (described->type == OctetStringT) {
                EXPECT_EQ(std::get<std::vector<uint8_t>>(value), param.initial);
            } else {
                uint64_t expected = 0;
                // Builds the number with the most significant byte first: 01 F4 becomes 0x01 << 8
                // | 0xF4 = 500.
                for (uint8_t b : param.initial) expected = (expected << 8) | b;
                EXPECT_EQ(std::get<uint64_t>(value), expected) << param.index;
            }
        }
        for (const veltra::sim::ProcessDataLayout& layout : spec.processDataIn) {
            // Layouts without a condition are decoded with 0.
            uint8_t condition = 0;
            if (layout.condition) {
                ASSERT_TRUE(spec.condition);
                condition = static_cast<uint8_t>(*layout.condition);
                // The device must be switched before its data is read, so that the bytes it sends
                // belong to the condition handed to the decoder.
                ASSERT_TRUE(device->writeParameter(spec.condition->index, spec.condition->subindex, {condition}).ok);
                ConditionInfo where = getConditionInfo(iodd);
                EXPECT_TRUE(where.usable);
                EXPECT_EQ(where.index, spec.condition->index);
            }
            // Times are in milliseconds. The steps run from 0 to 24 * 1237 = 29688, which makes 25
            // samples for each layout.
            for (int64_t t = 0; t < 30000; t += 1237) {
                veltra::sim::Bytes bytes = device->processDataIn(t);
                auto [units, values] = decodeProcessData(bytes.data(), bytes.size(), iodd, condition);
                std::vector<veltra::sim::FieldReading> fields = device->fieldsAt(t);
                // Equal sizes together with the lookup of each field below show that the decoder
                // adds no values of its own.
                EXPECT_EQ(values.size(), fields.size());
                for (const veltra::sim::FieldReading& f : fields) {
                    SCOPED_TRACE(f.name + " at " + std::to_string(t) + " ms, condition " + std::to_string(condition));
                    ASSERT_TRUE(values.contains(f.name)) << values.dump();
                    if (f.isBoolean) {
                        EXPECT_EQ(values[f.name], f.decoded != 0);
                    } else {
                        // The tolerance is relative for large values and absolute for small ones:
                        // 500 allows 5e-7, while anything up to 1 allows 1e-9.
                        EXPECT_NEAR(values[f.name].get<double>(), f.decoded, 1e-9 * std::max(1.0, std::abs(f.decoded)));
                    }
                    // The unit is checked twice: as the decoder took it from the IODD, and as the
                    // standard table gives it for the device's own code. A field without a code
                    // must have no entry in the units.
                    if (f.unitCode) {
                        EXPECT_EQ(units.value(f.name, ""), f.unit);
                        EXPECT_EQ(getUnitSymbol(getStandardUnits(), static_cast<uint16_t>(*f.unitCode)), f.unit);
                    } else {
                        EXPECT_FALSE(units.contains(f.name));
                    }
                }
            }
        }
        device->powerCycle();
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
