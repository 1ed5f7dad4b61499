#include "linkvane/api/MqttController.h"

#include "common/http/Binding.h"
#include "common/text/QuotedText.h"
#include "linkvane/api/ControllerSupport.h"
#include "linkvane/api/ErrorTable.h"
#include "linkvane/api/Paths.h"
#include "linkvane/core/config/Configuration.h"

#include <spdlog/spdlog.h>


namespace veltra::qevo {

void MqttController::addEndpoints(http::Router& router) {
    router.add("GET", paths::kMqttTopics, "getTopics", [](http::Request&) { return createErrorResponse(103); });
    router.add("POST", paths::kMqttDataRate, "postDataRate", [this](http::Request& request) {
        return postDataRate(request, http::bind::bodyDto<MqttDataRateDto>(request, "mqttDataRateDto"));
    }, http::kJsonBody);
    router.add("GET", paths::kMqttDataRate, "getDataRate", [this](http::Request& request) {
        return getDataRate(request);
    });
}

std::optional<std::int32_t> MqttController::masterNumberOf(const http::Request& request) {
    auto text = request.queryValue("masterNumber");
    if (!text) {
        return 1;
    }
    // The whole value must be the number: "2abc" must not address master 2.
    return http::bind::parseInt32(*text);
}

http::Response MqttController::getDataRate(const http::Request& request) {
    auto master = masterNumberOf(request);
    if (!master) {
        return createErrorResponse(302);
    }
    MqttDataRateDto dto;
    if (*master == 1) {
        dto.interval = IntervalDto{static_cast<std::uint32_t>(Configuration::getInstance().getMqttInterval()), PDUnit::ms};
        dto.restricted = false;
    } else {
        auto [interval, restricted] = devicesService->getInterval(*master);
        // An interval of 0 counts as no such master and becomes error 302, so a client never sees
        // 0 as a data rate.
        if (interval == 0) {
            return createErrorResponse(302);
        }
        dto.interval = IntervalDto{static_cast<std::uint32_t>(interval), PDUnit::ms};
        dto.restricted = restricted;
    }
    return jsonAnswer(dto);
}

http::Response MqttController::postDataRate(const http::Request& request, const MqttDataRateDto& body) {
    spdlog::info("POST mqtt datarate = '{}'", text::forLog(http::toJsonWithNulls(body)));
    auto master = masterNumberOf(request);
    if (!master) {
        return createErrorResponse(302);
    }
    // The order matters: each test guards the dereference that follows it. Only milliseconds are
    // accepted, so no unit is ever converted.
    if (!body.interval || !body.interval->value || !body.interval->unit || *body.interval->unit != PDUnit::ms) {
        return createErrorResponse(701);
    }
    std::uint32_t value = *body.interval->value;
    // One unsigned comparison checks both ends of 20 to 60000. 20 gives 0 and 60000 gives 59980,
    // which pass; 60001 gives 59981 and fails; 19 wraps round to 4294967295 and fails too.
    if (value - 20u > 59980u) {
        return createErrorResponse(103);
    }
    if (*master == 1) {
        // The lock spans reading the old value, setting, saving and undoing. Without it, a failed
        // save could put back a value that another request had replaced in the meantime.
        std::lock_guard lock(configurationMutex);
        Configuration& configuration = Configuration::getInstance();
        std::int64_t previous = configuration.getMqttInterval();
        configuration.setMqttInterval(value);
        spdlog::info("Set interval to {}", configuration.getMqttInterval());
        if (!configuration.save()) {
            // An interval that is not in config.json must not stay in force.
            configuration.setMqttInterval(previous);
            return createErrorResponse(101);
        }
    } else if (!devicesService->setInterval(*master, value)) {
        return createErrorResponse(103);
    }
    return http::Response::noContent();
}

}  // namespace veltra::qevo
