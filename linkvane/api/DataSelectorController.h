/*
 * Declares the HTTP controller for a device's data selectors, the service it holds and the pair of
 * maps that a read returns. Ownership runs in a chain: controller to service to DataSelector, each
 * link a shared pointer. The service comes in through a setter, not a constructor, so the pointer
 * is null until setDataSelectorService has run.
 */
#pragma once

#include "linkvane/api/ApiController.h"
#include "linkvane/api/Dtos.h"
#include "linkvane/pipeline/SelectorTypes.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veltra::qevo {

// A forward declaration is enough while only a shared_ptr to it is stored; code that calls into it
// needs the full type.
class DataSelector;

// Item id to enabled flag, value items and boolean flags apart.
struct SelectorMaps {
    std::map<std::string, bool> valueItems;
    std::map<std::string, bool> boolFlags;
};

class DataSelectorService {
public:
    explicit DataSelectorService(std::shared_ptr<DataSelector> dataSelector) : dataSelector(std::move(dataSelector)) {}
    virtual ~DataSelectorService() = default;
    virtual SelectorMaps getSelectors(const std::string& deviceAlias);
    virtual bool setSelectors(const std::string& deviceAlias, const std::vector<SelectorItem>& items);

private:
    std::shared_ptr<DataSelector> dataSelector;
};

// Which process-data items of a device the pipeline passes on.
class DataSelectorController : public ApiController {
public:
    void setDataSelectorService(std::shared_ptr<DataSelectorService> service) {
        dataSelectorService = std::move(service);
    }
    void addEndpoints(http::Router& router) override;

    http::Response getDataSelectors(const std::string& deviceAlias);
    http::Response postDataSelectors(const std::string& deviceAlias, const DataSelectorsDto& body);

private:
    std::shared_ptr<DataSelectorService> dataSelectorService;
};

}  // namespace veltra::qevo
