/*
 * Reads the gateway's identity from a JSON file and supplies fixed network defaults. Both identity
 * methods open the file themselves, so it can change or vanish between the check and the read.
 */
#include "linkvane/api/GatewayService.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace veltra::qevo {

GatewayService::GatewayService(std::string identityFile)
    : identityFile(std::move(identityFile)), utility(std::make_shared<GatewayServiceUtility>()) {}

bool GatewayService::isIdentificationAvailable() {
    std::ifstream file(utility->resolvePath(identityFile));
    return file.is_open();
}

GatewayIdentification GatewayService::getIdentification() {
    GatewayIdentification identification;
    std::ifstream file(utility->resolvePath(identityFile));
    // The last argument turns exceptions off: an unreadable or malformed file gives a discarded
    // value, and the caller gets empty fields.
    nlohmann::json document = nlohmann::json::parse(file, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return identification;
    }
    // Copies a key only if it exists and holds text. A serial number stored as the number 123 is
    // skipped, leaving the field empty, where a forced conversion would throw.
    auto take = [&](const char* key, std::string& field) {
        auto it = document.find(key);
        if (it != document.end() && it->is_string()) {
            field = it->get<std::string>();
        }
    };
    take("macAddress1", identification.macAddress);
    take("serialNumber", identification.serialNumber);
    take("productId", identification.productId);
    take("vendorName", identification.vendorName);
    take("productName", identification.productName);
    take("hardwareRevision", identification.hardwareRevision);
    take("firmwareRevision", identification.firmwareRevision);
    take("productInstanceUri", identification.productInstanceUri);
    return identification;
}

std::vector<NetworkDefault> GatewayService::getNetworkDefaults() {
    return {{"MANUAL", "192.168.0.2", "255.255.255.0", "192.168.0.254"},
            {"DHCP", "192.168.1.100", "255.255.255.0", "192.168.1.254"}};
}

}  // namespace veltra::qevo
