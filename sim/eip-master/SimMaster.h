#pragma once

// The model of a simulated EtherNet/IP IO-Link master: its identity, its ports
// with the simulated devices, the I/O assemblies and the ISDU service. Written
// from what a scanner expects of such a master; it shares only wire constants
// with the client in linkvane.

#include "sim/devices/SimDeviceSet.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace veltra::sim::eipmaster {

using Bytes = std::vector<std::uint8_t>;

struct MasterIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t deviceType = 12;  // communications adapter
    std::uint16_t productCode = 0;
    std::uint8_t major = 1;
    std::uint8_t minor = 4;
    std::uint16_t status = 0x0030;
    std::uint32_t serialNumber = 0x00C0FFEE;
    std::string productName;
};

// A reply to one ISDU request: the CIP general status and the reply data.
struct IsduAnswer {
    std::uint8_t generalStatus = 0;
    Bytes data;
};

class SimMaster {
public:
    SimMaster(unsigned portCount, MasterIdentity identity, veltra::sim::SimDeviceSet devices);

    unsigned portCount() const { return ports; }
    const MasterIdentity& identity() const { return id; }
    // The Identity object's instance attributes 1-7 in their wire form.
    Bytes identityAttributes() const;
    Bytes identityAttribute(unsigned attribute) const;

    std::size_t inputSize() const { return 49u * ports; }
    std::size_t outputSize() const { return (ports == 8 ? 6u : 2u) + 32u * ports; }
    // The target-to-originator assembly at this moment.
    Bytes inputAssembly();
    // Takes the originator-to-target assembly: pin-2 outputs and each port's output.
    void applyOutputAssembly(const Bytes& data);

    // `attribute` 3 reads, 2 writes; `port` is the instance minus one.
    IsduAnswer isdu(unsigned port, unsigned attribute, const Bytes& request);

    // Unplug or plug the device of a port (for tests of the gatherer's events).
    void setPlugged(unsigned port, bool plugged);
    // The next `count` ISDU reads of `index` (on any port) fail as the device refused them.
    void failReads(std::uint16_t index, unsigned count);

private:
    std::shared_ptr<veltra::sim::SimDevice> deviceAt(unsigned port);

    const unsigned ports;
    const MasterIdentity id;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::map<std::uint16_t, unsigned> readsToFail;
    std::vector<std::shared_ptr<veltra::sim::SimDevice>> devices;  // by master port, null when none
    std::vector<bool> plugged;
    std::uint8_t pin2Outputs[2] = {0, 0};
};

}  // namespace veltra::sim::eipmaster
