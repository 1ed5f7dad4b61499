#pragma once

#include "linkvane/api/ApiController.h"
#include "linkvane/api/DevicesService.h"
#include "linkvane/core/eip/EipScanner.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltra::qevo {

// Discovery of EtherNet/IP masters on every local subnet.
class EipScannerService {
public:
    EipScannerService() : scanner(std::make_shared<EipScanner>()) {}
    explicit EipScannerService(std::shared_ptr<EipScanner> scanner) : scanner(std::move(scanner)) {}
    virtual std::vector<DiscoveredMaster> scanForMasters() { return scanner->scanForMasters({}); }

private:
    std::shared_ptr<EipScanner> scanner;
};

// GET, POST and DELETE /qevo/v1/eip: list the masters found on the local
// networks, connect one by its address, disconnect one.
class EipScannerController : public ApiController {
public:
    EipScannerController();
    void setDevicesService(std::shared_ptr<DevicesService> service) { devicesService = std::move(service); }
    // Tests scan without touching the network.
    void setScannerService(std::shared_ptr<EipScannerService> service) { scannerService = std::move(service); }
    void addEndpoints(http::Router& router) override;

    http::Response getEipInfos(const http::Request& request);
    http::Response connectEipMaster(const http::Request& request);
    http::Response disconnectEipMaster(const http::Request& request);

    // The masterIp query when it is a dotted quad (0..255, no leading zeros).
    static std::optional<std::string> masterIpOf(const http::Request& request);

private:
    std::shared_ptr<EipScannerService> scannerService;
    std::shared_ptr<DevicesService> devicesService;
};

}  // namespace veltra::qevo
