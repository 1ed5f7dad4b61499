/*
 * Turns one MQTT message into zero or more points: the topic gives source, protocol, device and
 * kind, the payload gives time and values. A units message yields no points; its data is kept in
 * unitsCache, where later data messages of the same source and device find the labels for their
 * fields. Malformed payloads and node ids are counted, and reportDrops turns the counts into
 * warnings. Nothing here takes a lock, so handling and reporting must share one thread, as they do
 * in the receiver loop.
 */
#include "seriesfeed/MessageMapper.h"

#include "seriesfeed/Log.h"
#include "seriesfeed/TopicGrammar.h"
#include "seriesfeed/VeltraPayload.h"

#include <fmt/format.h>

namespace seriesfeed::services {

// All records share the time, the device as their name and the origin tag, and each has a single
// field. Item temp with value 21 and unit C gives the field "temp [C]" with 21.0; without units
// the field is plain temp.
std::vector<Measurement> MapPayloadToOutput(TimePoint time, const std::string& source, const std::string& device,
                                            const nlohmann::json& items, const nlohmann::json* units) {
    std::vector<Measurement> out;
    out.reserve(10);
    for (const auto& [name, value] : items.items()) {
        FieldValue field;
        std::string fieldName = name;
        if (value.is_number()) {
            field = value.get<double>();
            if (units && units->is_object()) {
                const auto unit = units->find(name);
                if (unit != units->end()) {
                    // A unit that is not a text is shown in its JSON form rather than dropped.
                    fieldName = fmt::format("{} [{}]", name,
                                            unit->is_string() ? unit->get_ref<const std::string&>() : unit->dump());
                }
            }
        } else if (value.is_boolean()) {
            field = value.get<bool>();
        } else {
            // Texts, nulls, arrays and objects are left out and the loop goes on. A number that
            // the payload parser replaced by null drops away here too.
            continue;
        }
        out.push_back(Measurement{time, device, {{"origin", source}}, {{std::move(fieldName), std::move(field)}}});
    }
    return out;
}

std::vector<Measurement> MessageMapper::handleMqttMessage(std::string_view topic, std::string_view payload) {
    try {
        return handle(topic, payload);
    } catch (const std::exception& error) {
        // The receiver must go on whatever one message holds.
        log::debug("message on {} skipped: {}", topic, error.what());
        failures.count(1, fmt::format("{}: {}", topic, error.what()));
        return {};
    }
}

void MessageMapper::reportDrops(bool evenIfEarly) {
    for (veltra::text::DropReport* report :
         {&notJson, &badTimestamp, &badEnvelope, &badNodeId, &badIsValid, &badItems, &hugeNumbers, &failures}) {
        evenIfEarly ? report->reportNow() : report->reportIfDue();
    }
}

std::vector<Measurement> MessageMapper::handle(std::string_view topic, std::string_view payload) {
    log::debug("got MQTT message on topic: {}", topic);
    auto info = parseTopic(topic);
    if (!info) {
        return {};
    }
    log::debug("topic-info-slice: [{} {} {} {} {}]", info->whole, info->source, info->protocol, info->device,
               info->kind);
    // Other protocols leave before the payload is parsed, so they cost no JSON work and enter no
    // drop report.
    if (info->protocol != "iolink" && info->protocol != "opcua") {
        return {};
    }
    auto parsed = parseVeltraPayload(payload);
    if (!parsed.payload) {
        log::debug("Not a valid Veltra MQTT payload ({})", parsed.error);
        veltra::text::DropReport& report = parsed.problem == PayloadProblem::Timestamp ? badTimestamp
                                           : parsed.problem == PayloadProblem::Envelope ? badEnvelope
                                                                                         : notJson;
        report.count(1, fmt::format("{}: {}", topic, parsed.error));
        return {};
    }
    // Oversized numbers do not refuse the message: it goes on with its other items, and they are
    // counted here whatever its kind.
    if (parsed.hugeNumbers > 0) {
        hugeNumbers.count(parsed.hugeNumbers, fmt::format("{}: {}", topic, parsed.firstHugeNumber));
    }
    std::string device = info->device;
    // Only opcua names are unescaped: ns%3D2 becomes ns=2. This comes before the units branch so
    // that storing and looking up units use the same form of the name.
    if (info->protocol == "opcua") {
        std::string error;
        auto unescaped = queryUnescape(device, &error);
        if (!unescaped) {
            log::debug("malformed opcua nodeid ({})", error);
            badNodeId.count(1, fmt::format("{}: {}", topic, error));
            return {};
        }
        device = std::move(*unescaped);
    }
    nlohmann::json& data = parsed.payload->data;
    if (info->kind == "units") {
        // The new object replaces the earlier units as a whole, so an item missing from it loses
        // its unit.
        unitsCache[info->source + device] = std::move(data);
        return {};
    }
    if (info->kind != "data" && info->kind != "processdata") {
        return {};
    }
    const auto isValid = data.find("isValid");
    if (isValid == data.end()) {
        log::debug("Invalid JSON measurement (isValid is missing)");
        badIsValid.count(1, fmt::format("{}: isValid is missing", topic));
        return {};
    }
    if (!isValid->is_boolean()) {
        log::debug("Invalid JSON (isValid not a bool)");
        badIsValid.count(1, fmt::format("{}: isValid is no boolean", topic));
        return {};
    }
    if (!isValid->get<bool>()) {
        return {};
    }
    const auto items = data.find("items");
    if (items == data.end()) {
        log::debug("invalid JSON (items property missing)");
        badItems.count(1, fmt::format("{}: items are missing", topic));
        return {};
    }
    if (!items->is_object()) {
        log::debug("invalid JSON (items is not an object)");
        badItems.count(1, fmt::format("{}: items are no object", topic));
        return {};
    }
    // Until a units message has come for this source and device, numbers go out under their bare
    // item names.
    const auto cached = unitsCache.find(info->source + device);
    return MapPayloadToOutput(parsed.payload->timestamp, info->source, device, *items,
                              cached == unitsCache.end() ? nullptr : &cached->second);
}

}  // namespace seriesfeed::services
