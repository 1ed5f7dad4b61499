/*
 * Reads and writes the on/off state of a device's data selectors over HTTP. DataSelectorService
 * sorts the flat item list of dataSelector into two maps, value items and bool flags, and the
 * controller turns these into the two lists of the answer. A POST goes the other way, from two
 * lists to one flat list that setSelectors takes in a single call. A bad alias, a null
 * dataSelector and an empty item list all come back from the service as empty maps, so GET answers
 * each of them with 304.
 */
#include "linkvane/api/DataSelectorController.h"

#include "common/http/Binding.h"
#include "common/text/QuotedText.h"
#include "linkvane/api/ControllerSupport.h"
#include "linkvane/api/ErrorTable.h"
#include "linkvane/api/Paths.h"
#include "linkvane/pipeline/DataSelector.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace veltra::qevo {

SelectorMaps DataSelectorService::getSelectors(const std::string& deviceAlias) {
    SelectorMaps maps;
    if (!aliasToPort(deviceAlias)) {
        spdlog::error("parsing alias: \"{}\" failed", text::forLog(deviceAlias));
        return maps;
    }
    auto items = dataSelector ? dataSelector->getSelectors(deviceAlias) : std::vector<SelectorItem>{};
    if (items.empty()) {
        spdlog::error("no selectors");
        return maps;
    }
    // An id that occurs twice in one group keeps the state of its last item; the same id may stand
    // in both maps.
    for (const auto& item : items) {
        (item.isBoolFlag ? maps.boolFlags : maps.valueItems)[item.id] = item.enabled;
    }
    return maps;
}

bool DataSelectorService::setSelectors(const std::string& deviceAlias, const std::vector<SelectorItem>& items) {
    return dataSelector && dataSelector->setSelectors(deviceAlias, items);
}

void DataSelectorController::addEndpoints(http::Router& router) {
    // The handlers hold a bare this, so the controller must live as long as the router can call
    // them.
    router.add("GET", paths::kDataSelector, "getDataSelectors", [this](http::Request& request) {
        return getDataSelectors(http::bind::pathString(request, "deviceAlias"));
    });
    router.add("POST", paths::kDataSelector, "postDataSelectors", [this](http::Request& request) {
        const auto& alias = http::bind::pathString(request, "deviceAlias");
        return postDataSelectors(alias, http::bind::bodyDto<DataSelectorsDto>(request, "dataSelectorsDto"));
    }, http::BodyRules{.maxBytes = 1024 * 1024});
}

http::Response DataSelectorController::getDataSelectors(const std::string& deviceAlias) {
    spdlog::debug("getDataSelectors() called for {}", text::forLog(deviceAlias));
    SelectorMaps maps = dataSelectorService->getSelectors(deviceAlias);
    if (maps.valueItems.empty() && maps.boolFlags.empty()) {
        return createErrorResponse(304);
    }
    // The maps are ordered by id byte for byte, which is the order of the answer.
    auto listOf = [](const std::map<std::string, bool>& items) {
        http::List<DataSelectorItemDto> list;
        for (const auto& [id, enabled] : items) {
            list.push_back(DataSelectorItemDto{id, enabled});
        }
        return list;
    };
    DataSelectorsDto dto;
    dto.pdValues = listOf(maps.valueItems);
    dto.boolFlags = listOf(maps.boolFlags);
    return jsonAnswer(dto);
}

http::Response DataSelectorController::postDataSelectors(const std::string& deviceAlias,
                                                         const DataSelectorsDto& body) {
    if (!aliasToPort(deviceAlias)) {
        return createErrorResponse(304);
    }
    std::vector<SelectorItem> items;
    auto append = [&](const Nullable<http::List<DataSelectorItemDto>>& list, bool isBoolFlag) {
        if (!list) {
            return;
        }
        for (const auto& entry : *list) {
            // The throw leaves before setSelectors is reached, so one bad entry keeps the whole
            // body from being applied.
            if (!entry || !entry->id) {
                throw std::runtime_error("data selector entry without id");
            }
            items.push_back(SelectorItem{*entry->id, isBoolFlag, entry->enabled.value_or(false)});
        }
    };
    // Both lists end in one vector: pdValues [a] and boolFlags [b] give a with isBoolFlag false,
    // then b with true. A null list adds nothing.
    append(body.pdValues, false);
    append(body.boolFlags, true);
    if (!dataSelectorService->setSelectors(deviceAlias, items)) {
        return createErrorResponse(101);
    }
    return http::Response::noContent();
}

}  // namespace veltra::qevo
