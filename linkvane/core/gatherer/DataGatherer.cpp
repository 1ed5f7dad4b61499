/*
 * Holds the default record of the on-board master and derives a gatherer's name and configuration
 * file path from its number.
 */
#include "linkvane/core/gatherer/DataGatherer.h"

#include <filesystem>
#include <fmt/format.h>

namespace veltra::qevo {

const MasterInfo defaultMasterInfo{
    .masterNumber = 1,
    .numberOfPorts = 4,
    .ipAddress = "",
    .vendorId = "",
    .vendorName = "VELTRA GmbH",
    .productId = "KTQ417X",
    .productName = "KTQ RX-PL-00731-05",
    .serialNumber = "",
    .hardwareRevision = "1",
    .firmwareRevision = "",
    .connected = false,
    .interval = 500,
};

// Number 2 gives the name master2 and the file master2.json. The path reads this->configDir
// because the parameter has been moved from by then, so the member must stay declared before
// configPath.
DataGatherer::DataGatherer(std::uint32_t number, std::shared_ptr<dp::event_bus> eventBus, std::string configDir)
    : number(number),
      name(fmt::format("master{}", number)),
      eventBus(std::move(eventBus)),
      configDir(std::move(configDir)),
      configPath((std::filesystem::path(this->configDir) / fmt::format("master{}.json", number)).string()) {}

}  // namespace veltra::qevo
