/*
 * Answers the HTTP endpoints for masters, devices, process data and parameters, turning path,
 * query and body into calls on devicesService and its results into DTOs. Handlers that work on one
 * device first resolve its alias to a master and port number and answer 304 when that fails. A
 * POST body is read to its end before the first write, so a malformed one reaches no device. The
 * service reports failure as false or an empty value without a cause, so the handlers choose the
 * error number by the step that failed.
 */
#include "linkvane/api/DevicesController.h"

#include "common/http/Binding.h"
#include "common/text/QuotedText.h"
#include "linkvane/api/ControllerSupport.h"
#include "linkvane/core/config/DeviceAlias.h"
#include "linkvane/api/Dtos.h"
#include "linkvane/api/ErrorTable.h"
#include "linkvane/api/Paths.h"
#include "linkvane/core/events/Events.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace veltra::qevo {

namespace {

// Port modes as getPortModes reports them. In getProcessDataValue a match files the pin level
// under getData, any other mode under setData.
constexpr std::uint8_t kCqDigitalInput = 3;
constexpr std::uint8_t kIqDigitalInput = 0x10;

// Only the exact text "1.1" gives V1_1; an empty or unknown revision falls back to V1_0.
IOLinkRevision revisionOf(const DeviceRecord& record) {
    return record.ioLinkRevision == "1.1" ? IOLinkRevision::V1_1 : IOLinkRevision::V1_0;
}

// The identification of a device, shared by the device list and the identification endpoint.
template <class Dto>
void fillIdentification(Dto& dto, const DeviceRecord& record) {
    // Filled for both DeviceDto and DeviceIdentificationDto, so a member assigned here must exist
    // in both and shows up in both answers.
    dto.vendorId = record.vendorId;
    dto.deviceId = record.deviceId;
    dto.ioLinkRevision = revisionOf(record);
    dto.vendorName = record.vendorName;
    dto.vendorText = record.vendorText;
    dto.productName = record.productName;
    dto.productId = record.productId;
    dto.productText = record.productText;
    dto.serialNumber = record.serialNumber;
    dto.hardwareRevision = record.hardwareRevision;
    dto.firmwareRevision = record.firmwareRevision;
    dto.applicationSpecificTag = record.applicationSpecificTag;
    dto.locationTag = record.locationTag;
    dto.functionTag = record.functionTag;
}

// Elements of an http::List can be null, but those made here all hold a value; no bytes give an
// empty list, not a null one.
http::List<std::uint8_t> byteList(const std::vector<std::uint8_t>& bytes) {
    return http::List<std::uint8_t>(bytes.begin(), bytes.end());
}

// The bytes of a list read from a body; a null element is refused.
std::vector<std::uint8_t> bytesOf(const http::List<std::uint8_t>& list, const std::string& nullElementMessage) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(list.size());
    for (const auto& element : list) {
        // A null cannot just be skipped: dropping it from [1, null, 3] would move the 3 to the
        // second byte of the data.
        if (!element) {
            throw std::runtime_error(nullElementMessage);
        }
        bytes.push_back(*element);
    }
    return bytes;
}

// A process-data write names only members the body can carry, and asks for
// something to be written: a body that would change nothing (an empty object,
// a member misspelled or put at the wrong level, an ioLink without its valid
// flag or its bytes) is refused rather than answered as if it were done.
void checkProcessDataWrite(std::string_view body) {
    // With exceptions switched off, malformed text yields a discarded value, which is neither null
    // nor an object; it leaves through the return below and fromJson then reports it.
    const auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_null()) {
        throw std::runtime_error("the body is null");
    }
    if (!document.is_object()) {
        return;  // the reader tells what is wrong with it
    }
    // Names are compared exactly and on one level only, so "cqvalue" is refused, and so is a
    // "valid" placed beside ioLink instead of inside it.
    const auto onlyMembers = [](const nlohmann::json& object, std::initializer_list<const char*> names,
                                const char* where) {
        for (const auto& [key, value] : object.items()) {
            if (std::none_of(names.begin(), names.end(), [&](const char* name) { return key == name; })) {
                throw std::runtime_error(fmt::format("{} has no member {}", where, text::quoted(key)));
            }
        }
    };
    onlyMembers(document, {"ioLink", "cqValue", "iqValue"}, "the body");
    // A member set to null counts as absent, so {"iqValue": null} passes the name check but is
    // refused by the last check of this function.
    const auto given = [&](const nlohmann::json& object, const char* name) {
        const auto found = object.find(name);
        return found != object.end() && !found->is_null();
    };
    if (given(document, "ioLink")) {
        const auto& ioLink = document.at("ioLink");
        if (ioLink.is_object()) {
            onlyMembers(ioLink, {"valid", "value"}, "ioLink");
            // The comparison is true when exactly one of the two is there: {"valid": true} alone
            // gives true != false and is refused.
            if (given(ioLink, "valid") != given(ioLink, "value")) {
                throw std::runtime_error("ioLink needs both value and valid");
            }
        }
    }
    if (!given(document, "ioLink") && !given(document, "cqValue") && !given(document, "iqValue")) {
        throw std::runtime_error("the body asks for nothing to be written (ioLink, cqValue or iqValue)");
    }
}

}  // namespace

void DevicesController::addEndpoints(http::Router& router) {
    using http::bind::pathInt32;
    using http::bind::pathString;
    // The handlers capture this, so the controller must outlive the router's use of them.
    router.add("GET", paths::kMasters, "getMasters", [this](http::Request&) { return getMasters(); });
    router.add("GET", paths::kDevices, "getDevices", [this](http::Request&) { return getDevices(); });
    router.add("GET", paths::kDeviceIdentification, "getDevicesIdentification", [this](http::Request& request) {
        return getDevicesIdentification(pathString(request, "deviceAlias"));
    });
    router.add("GET", paths::kProcessDataValue, "getProcessDataValue", [this](http::Request& request) {
        return getProcessDataValue(pathString(request, "deviceAlias"), request);
    });
    router.add("POST", paths::kProcessDataValue, "postProcessDataValue", [this](http::Request& request) {
        return postProcessDataValue(pathString(request, "deviceAlias"), request);
    }, http::kJsonBody);
    router.add("GET", paths::kParameters, "getParameters", [this](http::Request& request) {
        return getParameters(pathString(request, "deviceAlias"), request);
    });
    router.add("GET", paths::kParameterValue, "getParameterIndex", [this](http::Request& request) {
        const auto& alias = pathString(request, "deviceAlias");
        // The path without a subindex means subindex 0, so both parameter paths share
        // getParameterValue, and likewise postParameterValue.
        return getParameterValue(alias, pathInt32(request, "index"), 0, request);
    });
    router.add("POST", paths::kParameterValue, "postParameterIndex", [this](http::Request& request) {
        const auto& alias = pathString(request, "deviceAlias");
        return postParameterValue("postParameterIndex", alias, pathInt32(request, "index"), 0, request.body);
    }, http::kJsonBody);
    // Makes no service call; the answer is 103 once both path values have been read.
    router.add("GET", paths::kParameterSubindices, "getParameterSubindices", [](http::Request& request) {
        pathString(request, "deviceAlias");
        pathString(request, "index");
        return createErrorResponse(103);
    });
    router.add("GET", paths::kParameterSubindexValue, "getParameterIndexSubindex", [this](http::Request& request) {
        const auto& alias = pathString(request, "deviceAlias");
        // The index gets its own statement because C++ leaves the order of argument evaluation
        // open; this way it is read before the subindex.
        auto index = pathInt32(request, "index");
        return getParameterValue(alias, index, pathInt32(request, "subindex"), request);
    });
    router.add("POST", paths::kParameterSubindexValue, "postParameterIndexSubindex", [this](http::Request& request) {
        const auto& alias = pathString(request, "deviceAlias");
        auto index = pathInt32(request, "index");
        return postParameterValue("postParameterIndexSubindex", alias, index, pathInt32(request, "subindex"),
                                  request.body);
    }, http::kJsonBody);
}

http::Response DevicesController::getMasters() {
    std::vector<MasterInfoDto> list;
    for (const auto& info : devicesService->getMasterInfos()) {
        // Without the cut, padding behind the terminator would go into the JSON: the four bytes A,
        // B, 0, 0 come out as "AB".
        auto text = [](const std::string& s) { return std::string(s.c_str()); };  // up to the first zero byte
        MasterInfoDto dto;
        dto.masterNumber = static_cast<std::uint32_t>(info.masterNumber);
        dto.numberOfPorts = static_cast<std::uint32_t>(info.numberOfPorts);
        dto.productId = text(info.productId);
        dto.ipAddress = text(info.ipAddress);
        dto.productName = text(info.productName);
        dto.firmwareRevision = text(info.firmwareRevision);
        dto.connected = info.connected;
        dto.interval = IntervalDto{static_cast<std::uint32_t>(info.interval), PDUnit::ms};
        list.push_back(std::move(dto));
    }
    return jsonAnswer(list);
}

http::Response DevicesController::getDevices() {
    std::vector<DeviceDto> list;
    for (const auto& record : devicesService->getDevices()) {
        DeviceDto dto;
        dto.masterNumber = record.masterNumber;
        dto.portNumber = record.portNumber;
        dto.deviceAlias = formatDeviceAlias(record.masterNumber, record.portNumber);
        // A record without a present device stays in the list with its numbers and alias only, so
        // clients can still see the port.
        if (isPresentDevice(record)) {
            // The list carries the same identification, tags included, as the device's own endpoint.
            fillIdentification(dto, record);
            dto.ioddAvailable = record.ioddAvailable;
        }
        list.push_back(std::move(dto));
    }
    return jsonAnswer(list);
}

http::Response DevicesController::getDevicesIdentification(const std::string& deviceAlias) {
    auto port = aliasToPort(deviceAlias);
    if (!port) {
        return createErrorResponse(304);
    }
    DeviceRecord record = devicesService->getDevice(port->first, port->second);
    // An unknown master comes back as a default DeviceRecord and not as an error, so this test is
    // what tells a real device from none.
    if (!isPresentDevice(record)) {
        return createErrorResponse(304);
    }
    DeviceIdentificationDto dto;
    fillIdentification(dto, record);
    return jsonAnswer(dto);
}

http::Response DevicesController::getProcessDataValue(const std::string& deviceAlias, const http::Request& request) {
    // The format is checked before the alias, so a request with both wrong gets 306, not 304.
    ValueFormat format = valueFormat(request);
    if (format == ValueFormat::Invalid) {
        return createErrorResponse(306);
    }
    auto port = aliasToPort(deviceAlias);
    if (!port) {
        return createErrorResponse(304);
    }
    auto [master, portNumber] = *port;
    ProcessDataSnapshot snapshot = devicesService->getProcessData(master, portNumber);
    if (format == ValueFormat::Iodd) {
        return createErrorResponse(103);
    }
    DeviceProcessDataValueGetDto dto;
    // Both halves are made up front because the code below dereferences them without a test; they
    // stay in the answer even when nothing could be read.
    dto.getData = ProcessDataValueDto{};
    dto.setData = ProcessDataValueDto{};
    std::uint8_t cqMode = 0;
    std::uint8_t iqMode = 0;
    // Whatever a failed call left in the modes is put back to 0, which matches neither digital
    // input constant, so pin levels then go to setData.
    if (!devicesService->getPortModes(master, portNumber, cqMode, iqMode)) {
        cqMode = 0;
        iqMode = 0;
    }
    bool pin = false;
    // An iqMode of 0x10 puts the level into getData, any other mode into setData. When the read
    // fails, iqValue stays unset in both.
    if (devicesService->readPin2(master, portNumber, pin)) {
        (iqMode == kIqDigitalInput ? dto.getData : dto.setData)->iqValue = pin;
    }
    // Pin 4 is the line that carries IO-Link communication, so its level is read as cqValue only
    // when there is no process data. The snapshot's valid flag belongs to the input bytes; the
    // output bytes are reported with true.
    if (snapshot.hasData) {
        dto.ts = formatTimestamp(snapshot.timestamp);
        dto.getData->ioLink = PdIoLinkDto{snapshot.valid, byteList(snapshot.input)};
        dto.setData->ioLink = PdIoLinkDto{true, byteList(snapshot.output)};
    } else if (devicesService->readPin4(master, portNumber, pin)) {
        (cqMode == kCqDigitalInput ? dto.getData : dto.setData)->cqValue = pin;
    }
    return jsonAnswer(dto);
}

http::Response DevicesController::postProcessDataValue(const std::string& deviceAlias, const http::Request& request) {
    ValueFormat format = valueFormat(request);
    if (format == ValueFormat::Invalid) {
        return createErrorResponse(306);
    }
    auto port = aliasToPort(deviceAlias);
    if (!port) {
        return createErrorResponse(304);
    }
    if (format == ValueFormat::Iodd) {
        return createErrorResponse(103);
    }
    auto [master, portNumber] = *port;
    SetProcessDataValueDto body;
    std::vector<std::uint8_t> bytes;
    // Kept apart from bytes because an empty list is a value too: {"valid": true, "value": []}
    // still calls setProcessData, with zero bytes.
    bool writeData = false;
    try {
        // Must look at the raw text, since the DTO made from it afterwards has no place for names
        // it does not know.
        checkProcessDataWrite(request.body);
        auto read = http::fromJson<SetProcessDataValueDto>(request.body);
        if (read) {
            body = std::move(*read);
        }
        if (body.ioLink && body.ioLink->value && body.ioLink->valid) {
            bytes = bytesOf(*body.ioLink->value,
                            fmt::format("POST Processdata master: {} port: {} got a byteArray with size: {} and "
                                        "invalid content",
                                        master, portNumber, body.ioLink->value->size()));
            writeData = true;
        }
    } catch (const std::exception& e) {
        // Anything thrown while checking or reading the body ends here as 201, before the first
        // write.
        spdlog::error("POST postProcessDataValue runtime_error: {}", text::forLog(e.what()));
        return createErrorResponse(201);
    }
    if (writeData && !devicesService->setProcessData(master, portNumber, bytes, *body.ioLink->valid)) {
        return createErrorResponse(311);
    }
    // A pin that could not be driven is reported, not passed over: the
    // caller must not take the write for done.
    if (body.iqValue && !devicesService->writePin2(master, portNumber, *body.iqValue)) {
        spdlog::warn("iqValue was given but writePin2({}, {}, {}) failed!", master, portNumber, *body.iqValue);
        return createErrorResponse(501);
    }
    // Reached only when the earlier writes the body asked for went through. With ioLink, iqValue
    // and cqValue all given, a 502 therefore means the first two were accepted and stay in effect.
    if (body.cqValue && !devicesService->writePin4(master, portNumber, *body.cqValue)) {
        spdlog::warn("cqValue was given but writePin4({}, {}, {}) failed!", master, portNumber, *body.cqValue);
        return createErrorResponse(502);
    }
    return http::Response::noContent();
}

http::Response DevicesController::getParameters(const std::string& deviceAlias, const http::Request& request) {
    auto port = aliasToPort(deviceAlias);
    if (!port) {
        return createErrorResponse(304);
    }
    auto accessRight = request.queryValue("accessRight");
    // The service maps an unknown filter to 0, which lists everything, so a typo such as "rx" has
    // to be stopped here. A missing accessRight becomes "" below and does mean all parameters.
    if (accessRight && *accessRight != "ro" && *accessRight != "wo" && *accessRight != "rw") {
        return createErrorResponse(306);
    }
    std::vector<DeviceParameterItem> list;
    // No present device, no IODD and no matching parameter all give an empty list, which is
    // answered as such and not as an error.
    for (const auto& entry : devicesService->getParameters(port->first, port->second, accessRight.value_or(""))) {
        // The order is that of DeviceParameterItem, while ParameterEntry has the name first; both
        // texts are strings, so swapping them would still compile.
        list.push_back(DeviceParameterItem{entry.index, entry.subIndex, entry.accessRight, entry.parameterName});
    }
    return jsonAnswer(list);
}

http::Response DevicesController::getParameterValue(const std::string& deviceAlias, std::int32_t index,
                                                    std::int32_t subindex, const http::Request& request) {
    ValueFormat format = valueFormat(request);
    if (format == ValueFormat::Invalid) {
        return createErrorResponse(306);
    }
    auto port = aliasToPort(deviceAlias);
    if (!port) {
        return createErrorResponse(304);
    }
    if (format == ValueFormat::Iodd) {
        return createErrorResponse(103);
    }
    std::vector<std::uint8_t> bytes;
    // The service counts a read of zero bytes as a failure, so an answer with a value holds at
    // least one byte.
    if (!devicesService->readRawParameter(port->first, port->second, index, subindex, bytes)) {
        return createErrorResponse(311);
    }
    DeviceByteArrayValueDto dto;
    dto.value = byteList(bytes);
    return jsonAnswer(dto);
}

// Serves both parameter POST endpoints; endpoint is the route's name, used in the log texts and to
// choose the log level.
http::Response DevicesController::postParameterValue(const char* endpoint, const std::string& deviceAlias,
                                                     std::int32_t index, std::int32_t subindex,
                                                     const std::string& body) {
    auto port = aliasToPort(deviceAlias);
    if (!port) {
        return createErrorResponse(304);
    }
    auto [master, portNumber] = *port;
    std::vector<std::uint8_t> bytes;
    try {
        auto dto = http::fromJson<DeviceByteArrayValueDto>(body);
        // A missing or null value is refused, but an empty array is passed on and written as zero
        // bytes.
        if (!dto || !dto->value) {
            return createErrorResponse(201);
        }
        // The string_view makes this a comparison of text; two const char* would be compared by
        // address.
        if (std::string_view(endpoint) == "postParameterIndexSubindex") {
            spdlog::info("POST {} got a byteArray with size ='{}'", endpoint, dto->value->size());
        } else {
            spdlog::debug("POST {} got a byteArray with size ='{}'", endpoint, dto->value->size());
        }
        bytes = bytesOf(*dto->value, fmt::format("POST {} master: {} port: {} got a byteArray with size: {} and "
                                                 "invalid content",
                                                 endpoint, master, portNumber, dto->value->size()));
    } catch (const std::exception& e) {
        spdlog::warn("POST {} runtime_error: {}", endpoint, text::forLog(e.what()));
        return createErrorResponse(201);
    }
    // An unknown master and a write turned down further on look the same here, as the service
    // returns a bare false.
    if (!devicesService->writeRawParameter(master, portNumber, index, subindex, bytes)) {
        return createErrorResponse(311);
    }
    return http::Response::noContent();
}

}  // namespace veltra::qevo
