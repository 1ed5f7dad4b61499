#include "linkvane/api/EipScannerController.h"

#include "common/text/QuotedText.h"
#include "linkvane/api/ControllerSupport.h"
#include "linkvane/api/Dtos.h"
#include "linkvane/api/ErrorTable.h"
#include "linkvane/api/Paths.h"

#include <algorithm>
#include <spdlog/spdlog.h>

namespace veltra::qevo {

namespace {

// Counting the on-board master: at most five EtherNet/IP masters at a time.
constexpr std::size_t kMaxListedMasters = 5;
constexpr std::int32_t kEipMasterType = 2;
// How long a connect waits for the new master's identity: a live adapter
// answers within milliseconds; one that does not answer in time stays added.
constexpr std::chrono::milliseconds kFirstLookLimit{3000};

}  // namespace

// Only the scanner exists at first; devicesService stays null until it is set. Until then a
// listing shows every master as not connected, and the other two requests answer 306.
EipScannerController::EipScannerController() : scannerService(std::make_shared<EipScannerService>()) {}

void EipScannerController::addEndpoints(http::Router& router) {
    router.add("GET", paths::kEip, "getEipInfos", [this](http::Request& request) { return getEipInfos(request); });
    router.add("POST", paths::kEip, "connectEipMaster",
               [this](http::Request& request) { return connectEipMaster(request); }, http::kJsonBody);
    router.add("DELETE", paths::kEip, "disconnectEipMaster",
               [this](http::Request& request) { return disconnectEipMaster(request); }, http::kJsonBody);
}

namespace {

// Four numbers 0..255 joined by points, each without leading zeros or signs.
bool isDottedQuad(const std::string& text) {
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part takes all the remaining text. For "1.2.3.4.5" that is "4.5", which the
        // digit check refuses because of the point.
        const std::size_t end = part < 3 ? text.find('.', start) : text.size();
        if (end == std::string::npos) {
            return false;
        }
        const std::string number = text.substr(start, end - start);
        // The order matters: stoi runs last, on one to three digits, so it can neither throw nor
        // overflow. "0" passes, "01" fails for its leading zero and "256" for its value.
        if (number.empty() || number.size() > 3 || (number.size() > 1 && number[0] == '0') ||
            !std::all_of(number.begin(), number.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(number) > 255) {
            return false;
        }
        // After "1.2.3." this equals the text's length; substr then gives an empty string, which
        // is refused as the fourth part.
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> EipScannerController::masterIpOf(const http::Request& request) {
    auto value = request.queryValue("masterIp");
    if (!value || value->empty() || !isDottedQuad(*value)) {
        return std::nullopt;
    }
    return value;
}

http::Response EipScannerController::getEipInfos(const http::Request&) {
    const auto found = scannerService->scanForMasters();
    const auto masters = devicesService ? devicesService->getMasterInfos() : std::vector<MasterInfo>{};
    std::vector<EipScannerDto> answer;
    for (const auto& master : found) {
        EipScannerDto dto;
        dto.supported = master.supported;
        // The comparison is by exact text, so both sides must spell the address alike.
        dto.connected = std::any_of(masters.begin(), masters.end(),
                                    [&](const MasterInfo& info) { return info.ipAddress == master.ipAddress; });
        dto.productId = master.productName;
        dto.ipAddress = master.ipAddress;
        dto.firmwareRevision = master.revision;
        answer.push_back(std::move(dto));
    }
    return jsonAnswer(answer);
}

http::Response EipScannerController::connectEipMaster(const http::Request& request) {
    const auto address = masterIpOf(request);
    if (!address || !devicesService) {
        return createErrorResponse(306);
    }
    spdlog::info("connectEipMaster with IP: {}", text::forLog(*address));
    switch (devicesService->addEipMasterWithinLimit(kEipMasterType, *address, kMaxListedMasters)) {
        case DevicesService::AddResult::LimitReached:
            spdlog::warn("There are already 5 EIP masters connected. Cannot add any more!");
            return createErrorResponse(103);
        case DevicesService::AddResult::Refused:
            return createErrorResponse(306);
        case DevicesService::AddResult::Added:
            break;
    }
    // An adapter that answers but is no IO-Link master this gateway can serve
    // is refused with the reason, rather than accepted and dropped unseen.
    if (const auto reason = devicesService->refuseUnservableMaster(*address, kFirstLookLimit); !reason.empty()) {
        spdlog::warn("connectEipMaster refused {}: {}", text::forLog(*address), reason);
        return createErrorResponseWithMessage(306, "Query parameter value invalid: " + reason);
    }
    return http::Response::noContent();
}

http::Response EipScannerController::disconnectEipMaster(const http::Request& request) {
    const auto address = masterIpOf(request);
    if (!address || !devicesService) {
        return createErrorResponse(306);
    }
    spdlog::info("disconnectEipMaster with IP: {}", text::forLog(*address));
    if (!devicesService->removeEipMaster(*address)) {
        return createErrorResponse(306);
    }
    return http::Response::noContent();
}

}  // namespace veltra::qevo
