/*
 * Plain data holders that carry values between the controllers and the JSON text of requests and
 * answers. Each struct pairs its members with a static fields() template that hands every member,
 * with its JSON name, to a visitor, so the mapping needs no other knowledge of the struct. A
 * controller fills the members it knows and passes the struct, or a list of them, on to be
 * written; members it doesn't touch stay null. Some structs nest others, and for those the mapping
 * goes through the inner struct's own fields(). Nothing here checks values or ties one member to
 * another.
 */
#pragma once

// The bodies of the REST API. Every field is nullable and starts null; the
// JSON mapping (common/http/Json.h) writes fields in declaration order and
// leaves null ones out.

#include "common/http/Json.h"
#include "linkvane/api/Enums.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::qevo {

using http::Nullable;

// The body of every error answer.
struct ErrorDto {
    static constexpr std::string_view typeName = "ErrorDto";
    // This is the API's own code and not the HTTP status: an answer built with code 306 has status
    // 400 and carries 306 here.
    Nullable<std::int32_t> code;
    Nullable<std::string> message;

    // Self is a template parameter so that one function serves both directions: with a const
    // object the visitor can read the members, with a mutable one it can also assign them. The
    // pattern repeats in every struct below. A new member must be added to fields() too, at the
    // same place as in the declaration, or the JSON mapping will not see it.
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        // The string is the name seen by API clients and isn't tied to the member's name by the
        // compiler. Renaming the member alone leaves the JSON as it was; changing the string
        // changes the API.
        visit("code", self.code);
        visit("message", self.message);
    }
};

// A period with its unit.
struct IntervalDto {
    static constexpr std::string_view typeName = "IntervalDto";
    // The number means nothing without the unit beside it. In milliseconds, the largest 32-bit
    // value, 4294967295, is a little under 50 days.
    Nullable<std::uint32_t> value;
    // PDUnit has the single entry ms at present. Value and unit are separately nullable, so code
    // that reads an interval has to check both.
    Nullable<PDUnit> unit;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("value", self.value);
        visit("unit", self.unit);
    }
};

// Identity of the gateway itself.
struct GatewayIdDto {
    static constexpr std::string_view typeName = "GatewayIdDto";
    // GatewayService fills this from the identity file's key "macAddress1", so the name in the
    // file and the name in the API differ.
    Nullable<std::string> macAddress;
    Nullable<std::string> serialNumber;
    Nullable<std::string> productId;
    Nullable<std::string> vendorName;
    Nullable<std::string> productName;
    Nullable<std::string> hardwareRevision;
    Nullable<std::string> firmwareRevision;
    Nullable<std::string> productInstanceUri;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("macAddress", self.macAddress);
        visit("serialNumber", self.serialNumber);
        visit("productId", self.productId);
        visit("vendorName", self.vendorName);
        visit("productName", self.productName);
        visit("hardwareRevision", self.hardwareRevision);
        visit("firmwareRevision", self.firmwareRevision);
        visit("productInstanceUri", self.productInstanceUri);
    }
};

// GatewayController sets both flags on every answer, so an unsupported feature would appear as
// false and not as a missing field.
struct GatewayCapabilitiesDto {
    static constexpr std::string_view typeName = "GatewayCapabilitiesDto";
    Nullable<bool> ioddSupported;
    Nullable<bool> mqttSupported;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("ioddSupported", self.ioddSupported);
        visit("mqttSupported", self.mqttSupported);
    }
};

// One IO-Link master.
struct MasterInfoDto {
    static constexpr std::string_view typeName = "MasterInfoDto";
    Nullable<std::uint32_t> masterNumber;
    Nullable<std::uint32_t> numberOfPorts;
    Nullable<std::string> productId;
    Nullable<std::string> ipAddress;
    Nullable<std::string> productName;
    Nullable<std::string> firmwareRevision;
    Nullable<bool> connected;
    // This is a nested object: when it is null the whole "interval" entry is left out, not just
    // its number.
    Nullable<IntervalDto> interval;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("masterNumber", self.masterNumber);
        visit("numberOfPorts", self.numberOfPorts);
        visit("productId", self.productId);
        visit("ipAddress", self.ipAddress);
        visit("productName", self.productName);
        visit("firmwareRevision", self.firmwareRevision);
        visit("connected", self.connected);
        visit("interval", self.interval);
    }
};

// One port of one master with the device found there.
struct DeviceDto {
    static constexpr std::string_view typeName = "DeviceDto";
    // Signed here, while MasterInfoDto holds its masterNumber unsigned; comparing the two directly
    // mixes signedness, where a negative number would turn into a very large one.
    Nullable<std::int32_t> masterNumber;
    Nullable<std::int32_t> portNumber;
    Nullable<std::string> deviceAlias;
    // 16 bits, so at most 65535. The IODD queries check against this same limit before they narrow
    // a number to a vendor id.
    Nullable<std::uint16_t> vendorId;
    // IO-Link device ids are 24 bits wide, so the 32-bit field holds any of them.
    Nullable<std::uint32_t> deviceId;
    // Written as the names "1.0" or "1.1", as given by the enumeration's name table.
    Nullable<IOLinkRevision> ioLinkRevision;
    Nullable<bool> ioddAvailable;
    Nullable<std::string> vendorName;
    Nullable<std::string> vendorText;
    Nullable<std::string> productName;
    Nullable<std::string> productId;
    Nullable<std::string> productText;
    Nullable<std::string> serialNumber;
    Nullable<std::string> hardwareRevision;
    Nullable<std::string> firmwareRevision;
    Nullable<std::string> applicationSpecificTag;
    Nullable<std::string> locationTag;
    Nullable<std::string> functionTag;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("masterNumber", self.masterNumber);
        visit("portNumber", self.portNumber);
        visit("deviceAlias", self.deviceAlias);
        visit("vendorId", self.vendorId);
        visit("deviceId", self.deviceId);
        visit("ioLinkRevision", self.ioLinkRevision);
        visit("ioddAvailable", self.ioddAvailable);
        visit("vendorName", self.vendorName);
        visit("vendorText", self.vendorText);
        visit("productName", self.productName);
        visit("productId", self.productId);
        visit("productText", self.productText);
        visit("serialNumber", self.serialNumber);
        visit("hardwareRevision", self.hardwareRevision);
        visit("firmwareRevision", self.firmwareRevision);
        visit("applicationSpecificTag", self.applicationSpecificTag);
        visit("locationTag", self.locationTag);
        visit("functionTag", self.functionTag);
    }
};

// The identification part of DeviceDto on its own: the same fourteen fields in the same order,
// without master number, port number, alias and ioddAvailable. A change to one of the shared
// fields normally belongs in both structs, since neither is built from the other.
struct DeviceIdentificationDto {
    static constexpr std::string_view typeName = "DeviceIdentificationDto";
    Nullable<std::uint16_t> vendorId;
    Nullable<std::uint32_t> deviceId;
    Nullable<IOLinkRevision> ioLinkRevision;
    Nullable<std::string> vendorName;
    Nullable<std::string> vendorText;
    Nullable<std::string> productName;
    Nullable<std::string> productId;
    Nullable<std::string> productText;
    Nullable<std::string> serialNumber;
    Nullable<std::string> hardwareRevision;
    Nullable<std::string> firmwareRevision;
    Nullable<std::string> applicationSpecificTag;
    Nullable<std::string> locationTag;
    Nullable<std::string> functionTag;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("vendorId", self.vendorId);
        visit("deviceId", self.deviceId);
        visit("ioLinkRevision", self.ioLinkRevision);
        visit("vendorName", self.vendorName);
        visit("vendorText", self.vendorText);
        visit("productName", self.productName);
        visit("productId", self.productId);
        visit("productText", self.productText);
        visit("serialNumber", self.serialNumber);
        visit("hardwareRevision", self.hardwareRevision);
        visit("firmwareRevision", self.firmwareRevision);
        visit("applicationSpecificTag", self.applicationSpecificTag);
        visit("locationTag", self.locationTag);
        visit("functionTag", self.functionTag);
    }
};

// IO-Link process data of one direction, as answered.
struct PdIoLinkDto {
    static constexpr std::string_view typeName = "PdIoLinkDto";
    // Kept apart from the bytes, so data can be given together with the statement that it is not
    // valid. Null is a third state: nothing was said about validity.
    Nullable<bool> valid;
    // One list element for each byte, so an element can only hold 0 to 255.
    Nullable<http::List<std::uint8_t>> value;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("valid", self.valid);
        visit("value", self.value);
    }
};

// One direction of a port's data.
struct ProcessDataValueDto {
    static constexpr std::string_view typeName = "ProcessDataValueDto";
    Nullable<PdIoLinkDto> ioLink;
    // A null level and a false one are different answers: null leaves the field out, false is
    // written.
    Nullable<bool> cqValue;
    Nullable<bool> iqValue;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("ioLink", self.ioLink);
        visit("cqValue", self.cqValue);
        visit("iqValue", self.iqValue);
    }
};

// The answer to a process-data read.
struct DeviceProcessDataValueGetDto {
    static constexpr std::string_view typeName = "DeviceProcessDataValueGetDto";
    Nullable<std::string> ts;
    // Both directions use the same struct, so only the field name tells getData from setData.
    // Either can be null without the other.
    Nullable<ProcessDataValueDto> getData;
    Nullable<ProcessDataValueDto> setData;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("ts", self.ts);
        visit("getData", self.getData);
        visit("setData", self.setData);
    }
};

// The counterpart of PdIoLinkDto for writing. The fields are the same today, but being a type of
// its own it can change without altering what a read answers.
struct SetPdIoLinkDto {
    static constexpr std::string_view typeName = "SetPdIoLinkDto";
    Nullable<bool> valid;
    Nullable<http::List<std::uint8_t>> value;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("valid", self.valid);
        visit("value", self.value);
    }
};

// The body of a process-data write; a null part is not written.
struct SetProcessDataValueDto {
    static constexpr std::string_view typeName = "SetProcessDataValueDto";
    Nullable<SetPdIoLinkDto> ioLink;
    // False is a level to write, while null asks for nothing. Code that handles the body must
    // therefore test for null before it looks at the value; treating null as false would switch an
    // output nobody mentioned.
    Nullable<bool> cqValue;
    Nullable<bool> iqValue;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("ioLink", self.ioLink);
        visit("cqValue", self.cqValue);
        visit("iqValue", self.iqValue);
    }
};

// Describes a parameter without its content; the raw bytes travel in DeviceByteArrayValueDto.
struct DeviceParameterItem {
    static constexpr std::string_view typeName = "DeviceParameterItem";
    // IO-Link parameter indexes run up to 65535 and subindexes up to 255, so both fit the signed
    // 32-bit fields. The types themselves don't enforce those ranges.
    Nullable<std::int32_t> index;
    Nullable<std::int32_t> subIndex;
    Nullable<std::string> accessRight;
    Nullable<std::string> parameterName;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("index", self.index);
        visit("subIndex", self.subIndex);
        visit("accessRight", self.accessRight);
        visit("parameterName", self.parameterName);
    }
};

// Raw parameter content, read and written.
struct DeviceByteArrayValueDto {
    static constexpr std::string_view typeName = "DeviceByteArrayValueDto";
    // Null and an empty list are not the same: null means no value was given, an empty list is a
    // value of zero bytes.
    Nullable<http::List<std::uint8_t>> value;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("value", self.value);
    }
};

// The settings of one port. All are nullable, so code that takes this struct can tell a setting
// that was not given from one given as zero, false or an empty string.
struct PortConfigurationDto {
    static constexpr std::string_view typeName = "PortConfigurationDto";
    Nullable<PortMode> mode;
    // The JSON names have a dot where the entries have an underscore: TYPE_COMPATIBLE_DEVICE_V1_0
    // is "TYPE_COMPATIBLE_DEVICE_V1.0" for a client.
    Nullable<ValidationAndBackup> validationAndBackup;
    // A period with its unit, not a bare number: ten milliseconds is value 10 with unit "ms".
    Nullable<IntervalDto> cycleTime;
    Nullable<std::uint16_t> vendorId;
    Nullable<std::uint32_t> deviceId;
    Nullable<IQConfiguration> iqConfiguration;
    Nullable<std::string> deviceAlias;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("mode", self.mode);
        visit("validationAndBackup", self.validationAndBackup);
        visit("cycleTime", self.cycleTime);
        visit("vendorId", self.vendorId);
        visit("deviceId", self.deviceId);
        visit("iqConfiguration", self.iqConfiguration);
        visit("deviceAlias", self.deviceAlias);
    }
};

// Uses IntervalDto for the period, so a rate is given as the time between two messages, not as
// messages per time: a larger number means slower.
struct MqttDataRateDto {
    static constexpr std::string_view typeName = "MqttDataRateDto";
    Nullable<IntervalDto> interval;
    Nullable<bool> restricted;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("interval", self.interval);
        visit("restricted", self.restricted);
    }
};

// Identifies one IODD by vendor, device and IO-Link revision. IoddController's list answer sets
// just these three, so version and releaseDate stay null and don't appear there.
struct IoddIdentificationDto {
    static constexpr std::string_view typeName = "IoddIdentificationDto";
    Nullable<std::uint16_t> vendorId;
    Nullable<std::uint32_t> deviceId;
    Nullable<std::string> version;
    Nullable<std::string> releaseDate;
    Nullable<IOLinkRevision> ioLinkRevision;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("vendorId", self.vendorId);
        visit("deviceId", self.deviceId);
        visit("version", self.version);
        visit("releaseDate", self.releaseDate);
        visit("ioLinkRevision", self.ioLinkRevision);
    }
};

// Pairs an id with an on/off state. A null enabled is neither on nor off and has to be handled as
// its own case.
struct DataSelectorItemDto {
    static constexpr std::string_view typeName = "DataSelectorItemDto";
    Nullable<std::string> id;
    Nullable<bool> enabled;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("id", self.id);
        visit("enabled", self.enabled);
    }
};

// Two lists of the same item type, so the compiler can't notice if they are swapped; the field
// names alone keep them apart. An empty list is still written, a null one is left out.
struct DataSelectorsDto {
    static constexpr std::string_view typeName = "DataSelectorsDto";
    Nullable<http::List<DataSelectorItemDto>> pdValues;
    Nullable<http::List<DataSelectorItemDto>> boolFlags;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("pdValues", self.pdValues);
        visit("boolFlags", self.boolFlags);
    }
};

// The two flags answer different questions: a script may be not disabled and still not running,
// because no worker could be started for it. Don't derive one from the other.
struct ScriptInfoDto {
    static constexpr std::string_view typeName = "ScriptInfoDto";
    Nullable<std::string> deviceAlias;
    Nullable<std::string> appName;
    Nullable<std::uint32_t> scriptSize;
    Nullable<bool> disabled;  // true when the script was disabled after repeated failures
    Nullable<bool> running;   // false while no worker can be started for the script

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("deviceAlias", self.deviceAlias);
        visit("appName", self.appName);
        visit("scriptSize", self.scriptSize);
        visit("disabled", self.disabled);
        visit("running", self.running);
    }
};

struct EipScannerDto {
    static constexpr std::string_view typeName = "EipScannerDto";
    Nullable<bool> supported;
    // Not part of the scan result: EipScannerController works it out by looking for the address
    // among the masters the gateway already has.
    Nullable<bool> connected;
    Nullable<std::string> productId;
    // The same text that the connect and disconnect requests expect in their masterIp query.
    Nullable<std::string> ipAddress;
    Nullable<std::string> firmwareRevision;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
        visit("supported", self.supported);
        visit("connected", self.connected);
        visit("productId", self.productId);
        visit("ipAddress", self.ipAddress);
        visit("firmwareRevision", self.firmwareRevision);
    }
};

}  // namespace veltra::qevo
