#pragma once

#include "common/bus/EventBus.h"
#include "linkvane/core/gatherer/DataGatherer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace veltra::qevo {

// How the DeviceManager gets its gatherers. The concrete gatherers live in
// modules above this one (the EtherNet/IP gatherer in linkvane/core/eip), so
// main binds them here and tests hand in doubles. Creators may throw; the
// DeviceManager catches and treats that as "no gatherer".
class GathererFactory {
public:
    virtual ~GathererFactory() = default;

    // The on-board master; always number 1.
    virtual std::shared_ptr<DataGatherer> createHostGatherer(std::shared_ptr<dp::event_bus> eventBus,
                                                             const std::string& configDir) = 0;
    // An EtherNet/IP master. An empty address means "re-created at start-up":
    // the gatherer then reads address, identity and interval from its master file.
    virtual std::shared_ptr<DataGatherer> createEipGatherer(std::uint32_t number,
                                                            std::shared_ptr<dp::event_bus> eventBus,
                                                            const std::string& configDir,
                                                            const std::string& ipAddress) = 0;
};

// A factory made of one function per master kind; a kind without a function
// yields no gatherer.
class FunctionGathererFactory : public GathererFactory {
public:
    using HostCreator =
        std::function<std::shared_ptr<DataGatherer>(std::shared_ptr<dp::event_bus>, const std::string&)>;
    using EipCreator = std::function<std::shared_ptr<DataGatherer>(std::uint32_t, std::shared_ptr<dp::event_bus>,
                                                                   const std::string&, const std::string&)>;

    FunctionGathererFactory(HostCreator host, EipCreator eip) : host(std::move(host)), eip(std::move(eip)) {}

    std::shared_ptr<DataGatherer> createHostGatherer(std::shared_ptr<dp::event_bus> eventBus,
                                                     const std::string& configDir) override {
        return host ? host(std::move(eventBus), configDir) : nullptr;
    }
    std::shared_ptr<DataGatherer> createEipGatherer(std::uint32_t number, std::shared_ptr<dp::event_bus> eventBus,
                                                    const std::string& configDir,
                                                    const std::string& ipAddress) override {
        return eip ? eip(number, std::move(eventBus), configDir, ipAddress) : nullptr;
    }

private:
    HostCreator host;
    EipCreator eip;
};

}  // namespace veltra::qevo
