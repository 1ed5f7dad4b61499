#pragma once

#include <memory>
#include <string>
#include <vector>

namespace veltra::qevo {

struct GatewayIdentification {
    std::string macAddress;
    std::string serialNumber;
    std::string productId;
    std::string vendorName;
    std::string productName;
    std::string hardwareRevision;
    std::string firmwareRevision;
    std::string productInstanceUri;
};

struct NetworkDefault {
    std::string mode;
    std::string ipAddress;
    std::string netmask;
    std::string gateway;
};

class GatewayServiceUtility {
public:
    virtual ~GatewayServiceUtility() = default;
    virtual std::string resolvePath(const std::string& path) { return path; }
};

// Reads the gateway's identity file, written by other software on the
// gateway; nothing is cached, so every answer shows the file as it is.
class GatewayService {
public:
    explicit GatewayService(std::string identityFile);
    virtual ~GatewayService() = default;

    virtual GatewayIdentification getIdentification();
    virtual bool isIdentificationAvailable();
    virtual std::vector<NetworkDefault> getNetworkDefaults();
    virtual bool isIoddSupported() { return true; }
    virtual bool isMqttSupported() { return true; }

private:
    std::string identityFile;
    std::shared_ptr<GatewayServiceUtility> utility;
};

}  // namespace veltra::qevo
