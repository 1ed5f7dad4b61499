/*
 * Holds the endpoint paths as compile-time constants, so that controllers register routes without
 * spelling them out. A name in braces is a placeholder, and the handlers fetch its value by that
 * same name through pathInt32 or pathString; renaming one here means renaming it in the handlers
 * as well.
 */
#pragma once

// The endpoint paths, stored without leading or trailing slash; the router
// accepts them with any runs of slashes around the segments.

#include <string_view>

namespace veltra::qevo::paths {

// QevoResponseInterceptor spells this path out itself, with a leading slash. Changing it only here
// would leave the new path answering 403 to requests without a role.
inline constexpr std::string_view kGatewayIdentification = "qevo/v1/gateway/identification";
inline constexpr std::string_view kGatewayCapabilities = "qevo/v1/gateway/capabilities";
// Registered for both GET and POST; the master is chosen by the "masterNumber" query, not by a
// path segment.
inline constexpr std::string_view kMqttDataRate = "qevo/v1/mqtt/datarate";
inline constexpr std::string_view kMqttTopics = "qevo/v1/mqtt/topics";
inline constexpr std::string_view kPorts = "qevo/v1/masters/{masterNumber}/ports";
inline constexpr std::string_view kPortConfiguration = "qevo/v1/masters/{masterNumber}/ports/{portNumber}/configuration";
inline constexpr std::string_view kPortDataStorage = "qevo/v1/masters/{masterNumber}/ports/{portNumber}/datastorage";
inline constexpr std::string_view kIodds = "qevo/v1/iodds";
inline constexpr std::string_view kIoddFile = "qevo/v1/iodds/file";
inline constexpr std::string_view kIoddFileMulti = "qevo/v1/iodds/file/multi";
inline constexpr std::string_view kEip = "qevo/v1/eip";
inline constexpr std::string_view kDataSelector = "qevo/v1/dataselector/{deviceAlias}";
inline constexpr std::string_view kScripting = "internal/qevo/v2/scripting";
// Serves GET for the script's information and DELETE for its removal; the script text has its own
// path below.
inline constexpr std::string_view kScript = "internal/qevo/v2/scripting/{deviceAlias}";
inline constexpr std::string_view kScriptContent = "internal/qevo/v2/scripting/{deviceAlias}/content";
// Posting needs the extra appId segment, while reading the content uses the path without it.
inline constexpr std::string_view kScriptPost = "internal/qevo/v2/scripting/{deviceAlias}/content/{appId}";
inline constexpr std::string_view kMasters = "qevo/v1/masters";
inline constexpr std::string_view kDevices = "qevo/v1/devices";
inline constexpr std::string_view kDeviceIdentification = "qevo/v1/devices/{deviceAlias}/identification";
inline constexpr std::string_view kProcessDataValue = "qevo/v1/devices/{deviceAlias}/processdata/value";
inline constexpr std::string_view kParameters = "qevo/v1/devices/{deviceAlias}/parameters";
inline constexpr std::string_view kParameterValue = "qevo/v1/devices/{deviceAlias}/parameters/{index}/value";
inline constexpr std::string_view kParameterSubindices = "qevo/v1/devices/{deviceAlias}/parameters/{index}/subindices";
inline constexpr std::string_view kParameterSubindexValue =
    "qevo/v1/devices/{deviceAlias}/parameters/{index}/subindices/{subindex}/value";

}  // namespace veltra::qevo::paths
