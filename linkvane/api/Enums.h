/*
 * Defines the API's enumerations and, for each, the table of names that the JSON mapping uses. The
 * two halves are joined by position alone: an entry's number is its index in the names array.
 * Entries and names must therefore be added, removed or moved together; the compiler doesn't
 * notice when they drift apart.
 */
#pragma once

// The enumerations of the REST API. In JSON an entry is always its name,
// never its number; the value of an entry is its position.

#include "common/http/Json.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace veltra::qevo {

// A C++ identifier can't begin with a digit, so the digit stands last here and first in the JSON
// name: ONLY_ONCE_0 is "0_ONLY_ONCE".
enum class MqttQos : std::int32_t { ONLY_ONCE_0, AT_LEAST_ONCE_1, EXACTLY_ONCE_2 };
enum class DataFormat : std::int32_t { byteArray, iodd };
enum class PDDirection : std::int32_t { getData, setData, getSetData };
enum class PDUnit : std::int32_t { ms };
enum class MqttConnectionStatus : std::int32_t {
    CLIENT_INACTIVE,
    CONNECTION_ACCEPTED,
    UNACCEPTABLE_PROTOCOL_VERSION,
    IDENTIFIER_REJECTED,
    SERVER_UNAVAILABLE,
    BAD_USERNAME_OR_PASSWORD,
    NOT_AUTHORIZED
};
enum class PortStatusInfo : std::int32_t {
    COMMUNICATION_LOST,
    DEACTIVATED,
    INCORRECT_DEVICE,
    DEVICE_STARTING,
    DEVICE_ONLINE,
    DIGITAL_INPUT_CQ,
    DIGITAL_OUTPUT_CQ,
    NOT_AUTHORIZED
};
enum class PortMode : std::int32_t { DEACTIVATED, IOLINK_MANUAL, IOLINK_AUTOSTART, DIGITAL_INPUT, DIGITAL_OUTPUT };
enum class ValidationAndBackup : std::int32_t {
    NO_DEVICE_CHECK,
    TYPE_COMPATIBLE_DEVICE_V1_0,
    TYPE_COMPATIBLE_DEVICE_V1_1,
    TYPE_COMPATIBLE_DEVICE_V1_1_BACKUP_AND_RESTORE,
    TYPE_COMPATIBLE_DEVICE_V1_1_RESTORE
};
enum class IQConfiguration : std::int32_t {
    NOT_SUPPORTED,
    DIGITAL_INPUT,
    DIGITAL_OUTPUT,
    ANALOG_INPUT,
    ANALOG_OUTPUT,
    POWER_2
};
enum class IOLinkRevision : std::int32_t { V1_0, V1_1 };
enum class DiagPortType : std::int32_t { ETH, IOL, RFID, POWER, DIO, AIO };

}  // namespace veltra::qevo

// Specializes http::EnumTraits for one enumeration. #Type turns the name into text, and to_array
// takes the array's length from the number of names given. It is used at global scope, after the
// namespace is closed, because a specialization must stand in a namespace that encloses the
// template.
#define LV_API_ENUM(Type, ...)                                                              \
    template <>                                                                             \
    struct http::EnumTraits<veltra::qevo::Type> {                                           \
        static constexpr std::string_view typeName = #Type;                                 \
        static constexpr std::array names = std::to_array<std::string_view>({__VA_ARGS__}); \
    }

LV_API_ENUM(MqttQos, "0_ONLY_ONCE", "1_AT_LEAST_ONCE", "2_EXACTLY_ONCE");
LV_API_ENUM(DataFormat, "byteArray", "iodd");
LV_API_ENUM(PDDirection, "getData", "setData", "getSetData");
LV_API_ENUM(PDUnit, "ms");
LV_API_ENUM(MqttConnectionStatus, "CLIENT_INACTIVE", "CONNECTION_ACCEPTED", "UNACCEPTABLE_PROTOCOL_VERSION",
            "IDENTIFIER_REJECTED", "SERVER_UNAVAILABLE", "BAD_USERNAME_OR_PASSWORD", "NOT_AUTHORIZED");
// The names have a slash where the entries can't: DIGITAL_INPUT_CQ is entry 5, counted from 0, and
// names[5] is "DIGITAL_INPUT_C/Q".
LV_API_ENUM(PortStatusInfo, "COMMUNICATION_LOST", "DEACTIVATED", "INCORRECT_DEVICE", "DEVICE_STARTING",
            "DEVICE_ONLINE", "DIGITAL_INPUT_C/Q", "DIGITAL_OUTPUT_C/Q", "NOT_AUTHORIZED");
LV_API_ENUM(PortMode, "DEACTIVATED", "IOLINK_MANUAL", "IOLINK_AUTOSTART", "DIGITAL_INPUT", "DIGITAL_OUTPUT");
LV_API_ENUM(ValidationAndBackup, "NO_DEVICE_CHECK", "TYPE_COMPATIBLE_DEVICE_V1.0", "TYPE_COMPATIBLE_DEVICE_V1.1",
            "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE", "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE");
LV_API_ENUM(IQConfiguration, "NOT_SUPPORTED", "DIGITAL_INPUT", "DIGITAL_OUTPUT", "ANALOG_INPUT", "ANALOG_OUTPUT",
            "POWER_2");
// IoddController accepts exactly these two texts as a revision and turns stored revisions into
// entries by name, so a new revision must be added there as well.
LV_API_ENUM(IOLinkRevision, "1.0", "1.1");
LV_API_ENUM(DiagPortType, "ETH", "IOL", "RFID", "POWER", "DIO", "AIO");

#undef LV_API_ENUM
