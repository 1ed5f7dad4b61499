/*
 * Pins down how API enumerations and DTOs turn into JSON text and back. Enum names are looked up
 * by exact text, DTO fields are optional and written only when set, and reading checks kinds and
 * ranges. Output is compared as whole strings, so a change in key order, escaping or spacing fails
 * here.
 */
#include "linkvane/api/Dtos.h"

#include <gtest/gtest.h>

namespace {

using namespace veltra::qevo;

TEST(Enumerations, NamesAreTheWireTextsAndValuesTheirPositions) {
    EXPECT_EQ(http::enumFromName<PDUnit>("ms"), PDUnit::ms);
    // The match is case-sensitive, and a position given as a digit is not taken for a name.
    for (const char* refused : {"MS", "Ms", "s", "0", ""}) {
        EXPECT_FALSE(http::enumFromName<PDUnit>(refused)) << refused;
    }
    // The same text has a different value in different enumerations: DIGITAL_INPUT is 3 as a port
    // mode but 1 as an I/Q configuration. The type must therefore be named in the lookup, and
    // inserting an enumerator would shift the values after it.
    EXPECT_EQ(static_cast<int>(*http::enumFromName<PortMode>("DIGITAL_INPUT")), 3);
    EXPECT_EQ(static_cast<int>(*http::enumFromName<IQConfiguration>("DIGITAL_INPUT")), 1);
    EXPECT_EQ(static_cast<int>(*http::enumFromName<PortMode>("DIGITAL_OUTPUT")), 4);
    EXPECT_EQ(static_cast<int>(*http::enumFromName<IQConfiguration>("DIGITAL_OUTPUT")), 2);
    EXPECT_EQ(static_cast<int>(*http::enumFromName<PortStatusInfo>("DEACTIVATED")), 1);
    EXPECT_EQ(static_cast<int>(*http::enumFromName<MqttConnectionStatus>("NOT_AUTHORIZED")), 6);
    EXPECT_EQ(static_cast<int>(*http::enumFromName<PortStatusInfo>("NOT_AUTHORIZED")), 7);
    // These texts hold a slash, a dot or a leading digit, which a C++ identifier cannot, so the
    // wire name differs from the enumerator's spelling.
    EXPECT_EQ(http::enumName(PortStatusInfo::DIGITAL_INPUT_CQ), "DIGITAL_INPUT_C/Q");
    EXPECT_EQ(http::enumName(IOLinkRevision::V1_1), "1.1");
    EXPECT_EQ(http::enumName(ValidationAndBackup::TYPE_COMPATIBLE_DEVICE_V1_0), "TYPE_COMPATIBLE_DEVICE_V1.0");
    EXPECT_EQ(http::enumName(MqttQos::ONLY_ONCE_0), "0_ONLY_ONCE");
    EXPECT_FALSE(http::enumFromName<IOLinkRevision>("1.2"));
    EXPECT_EQ(http::EnumTraits<DiagPortType>::names.size(), 6u);
    EXPECT_EQ(http::EnumTraits<MqttConnectionStatus>::typeName, "MqttConnectionStatus");
}

TEST(DtoWriter, WritesOnlyTheSetFieldsInDeclarationOrder) {
    GatewayCapabilitiesDto capabilities;
    // Set in the opposite order to the expected output, which shows that declaration order decides
    // and not the order of assignment.
    capabilities.mqttSupported = true;
    capabilities.ioddSupported = true;
    EXPECT_EQ(http::toJson(capabilities), R"({"ioddSupported":true,"mqttSupported":true})");

    DeviceDto device;
    device.deviceAlias = "master1port2";
    device.portNumber = 2;
    device.masterNumber = 1;
    EXPECT_EQ(http::toJson(device), R"({"masterNumber":1,"portNumber":2,"deviceAlias":"master1port2"})");
    device.ioLinkRevision = IOLinkRevision::V1_1;
    device.vendorName = "ACME/Zürich";
    EXPECT_EQ(http::toJson(device), R"({"masterNumber":1,"portNumber":2,"deviceAlias":"master1port2",)"
                                    R"("ioLinkRevision":"1.1","vendorName":"ACME\/Z\u00fcrich"})");

    MqttDataRateDto rate;
    rate.interval = IntervalDto{250, PDUnit::ms};
    // A field set to false is still written: what counts is whether it was set, not its value.
    rate.restricted = false;
    EXPECT_EQ(http::toJson(rate), R"({"interval":{"value":250,"unit":"ms"},"restricted":false})");

    PdIoLinkDto pd;
    pd.valid = true;
    EXPECT_EQ(http::toJson(pd), R"({"valid":true})");
    // An empty list is a set value and gives [], while the unset field just above left the key
    // out.
    pd.value = http::List<std::uint8_t>{};
    EXPECT_EQ(http::toJson(pd), R"({"valid":true,"value":[]})");
    pd.value = http::List<std::uint8_t>{1, 255};
    EXPECT_EQ(http::toJson(pd), R"({"valid":true,"value":[1,255]})");

    DataSelectorsDto selectors;
    selectors.pdValues = http::List<DataSelectorItemDto>{};
    EXPECT_EQ(http::toJson(selectors), R"({"pdValues":[]})");
    EXPECT_EQ(http::toJson(std::vector<ScriptInfoDto>{}), "[]");
}

TEST(DtoReader, ReadsDeclaredKeysAndRefusesWrongKinds) {
    // The undeclared key is skipped along with the object nested in it, and 0 and 255 are the ends
    // of the accepted byte range.
    auto bytes = http::fromJson<DeviceByteArrayValueDto>(R"({"other":{"x":1},"value":[0,16,255]})");
    ASSERT_TRUE(bytes && bytes->value);
    EXPECT_EQ(*bytes->value, (http::List<std::uint8_t>{0, 16, 255}));

    // An explicit null reads the same as a missing key: iqConfiguration and the absent cycleTime
    // both end up unset.
    auto port = http::fromJson<PortConfigurationDto>(R"({"mode":"IOLINK_MANUAL","iqConfiguration":null})");
    ASSERT_TRUE(port);
    EXPECT_EQ(port->mode, PortMode::IOLINK_MANUAL);
    EXPECT_FALSE(port->cycleTime);
    EXPECT_FALSE(port->iqConfiguration);

    // 256 and -1 lie just outside a byte and must not wrap to 0 or 255. A string is not a list,
    // and true is not a number.
    for (const char* body : {R"({"value":[256]})", R"({"value":[-1]})", R"({"value":"AB"})", R"({"value":[true]})"}) {
        EXPECT_THROW(http::fromJson<DeviceByteArrayValueDto>(body), http::JsonReadError) << body;
    }
    // Enum text must match in case and be a string, a fault inside a nested object fails the whole
    // read, and 65536 is one more than 16 bits can hold.
    for (const char* body : {R"({"mode":"iolink_manual"})", R"({"mode":1})", R"({"cycleTime":{"unit":"s"}})",
                             R"({"vendorId":65536})"}) {
        EXPECT_THROW(http::fromJson<PortConfigurationDto>(body), http::JsonReadError) << body;
    }
}

}  // namespace
