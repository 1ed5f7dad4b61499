#pragma once

#include "common/process/ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace veltra::qevo {

// What a command wrote to its standard error (`error`) and output (`output`),
// and its exit status, -1 when it was still running at the time-out.
using ProcessResult = proc::Result;

struct InterfaceAddress {
    std::string broadcast;
    std::string address;  // with prefix length, e.g. 192.168.1.10/24
    std::string interfaceName;
};

struct DiscoveredMaster {
    std::string productName;
    std::uint32_t productCode = 0;
    std::uint32_t vendorId = 0;
    std::string revision;
    std::string ipAddress;
    std::uint16_t port = 0;
    std::string serialNumber;
    bool supported = false;
};

// One line of `ip -o -4 a` as an address with broadcast, or nothing.
std::optional<InterfaceAddress> parseIpAddressLine(const std::string& line);

// One of the maker's masters in a firmware revision we can drive.
bool isSupportedMaster(std::uint32_t productCode, std::uint8_t major, std::uint8_t minor);

// Finds EtherNet/IP devices on the gateway's subnets with a List Identity
// broadcast. Keeps no state; the operations call each other through their
// virtual slots, so tests can replace the operating-system edges.
class EipScanner {
public:
    explicit EipScanner(std::string netClassDirectory = "/sys/class/net",
                        std::chrono::milliseconds receiveTimeout = std::chrono::milliseconds(2000));
    virtual ~EipScanner() = default;

    // The command's words are passed as an argument vector; no shell sees them.
    virtual ProcessResult execProcess(const std::string& command, const std::string& workingDirectory, int timeoutSeconds);
    virtual std::unordered_set<std::string> listNetworkInterfaces(bool skipVirtual);
    virtual std::vector<InterfaceAddress> listInterfaceAddresses();
    // Empty: every subnet of the gateway. Never throws; a subnet that cannot be
    // scanned contributes nothing.
    virtual std::vector<DiscoveredMaster> scanForMasters(const std::vector<std::string>& broadcastAddresses);

private:
    const std::string netClassDirectory;
    const std::chrono::milliseconds receiveTimeout;
};

// Sends one List Identity request to `address` (usually a broadcast address)
// and collects the replies that arrive within `timeout`. Throws
// std::system_error when the socket cannot be opened or the request not sent.
std::vector<DiscoveredMaster> discoverIdentities(const std::string& address, std::uint16_t port,
                                                 std::chrono::milliseconds timeout);

}  // namespace veltra::qevo
