/*
 * Answers for a simulated EtherNet/IP IO-Link master: identity attributes, the cyclic input and
 * output assemblies, and ISDU requests passed on to the devices on its ports. Output assemblies
 * set the pin-2 bytes and each device's process-data output, and the next input assembly reflects
 * both. One mutex guards the plugged flags, the pin-2 bytes and the planned read failures, while
 * each device locks its own state.
 */
#include "sim/eip-master/SimMaster.h"

#include "common/eip/EipConstants.h"

#include <algorithm>

namespace veltra::sim::eipmaster {

namespace eip = veltra::qevo::eip;

namespace {

// Least significant byte first: 0x1234 is appended as 34 12.
void putLe16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putLe32(Bytes& out, std::uint32_t value) {
    putLe16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    putLe16(out, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace

// All ports start plugged. The devices are shared pointers, so they outlive the `set` argument.
SimMaster::SimMaster(unsigned portCount, MasterIdentity identity, veltra::sim::SimDeviceSet set)
    : ports(portCount), id(std::move(identity)), devices(portCount), plugged(portCount, true) {
    // Device files number ports from 1 as the on-board master does; this master counts from 0.
    for (const auto& device : set.devices()) {
        // Port 1 goes to slot 0. A port outside this master's range, including 0 (index -1), is
        // left out without an error.
        const int index = device->spec().port - 1;
        if (index >= 0 && static_cast<unsigned>(index) < ports) {
            devices[static_cast<std::size_t>(index)] = device;
        }
    }
}

Bytes SimMaster::identityAttribute(unsigned attribute) const {
    Bytes out;
    switch (attribute) {
        case 1:
            putLe16(out, id.vendorId);
            break;
        case 2:
            putLe16(out, id.deviceType);
            break;
        case 3:
            putLe16(out, id.productCode);
            break;
        case 4:
            out = {id.major, id.minor};
            break;
        case 5:
            putLe16(out, id.status);
            break;
        case 6:
            putLe32(out, id.serialNumber);
            break;
        case 7:
            // One length byte, then the characters without a terminator: "AB" becomes 02 41 42.
            out.resize(1 + id.productName.size());
            out[0] = static_cast<std::uint8_t>(id.productName.size());
            std::copy(id.productName.begin(), id.productName.end(), out.begin() + 1);
            break;
        default:
            break;
    }
    return out;
}

// Joins attributes 1 to 7 in ascending order without separators. The first six take 14 bytes, so
// the result is 15 bytes plus the product name.
Bytes SimMaster::identityAttributes() const {
    Bytes out;
    for (unsigned attribute = 1; attribute <= 7; ++attribute) {
        const auto part = identityAttribute(attribute);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Takes no lock itself; the callers in this file hold `mutex`, since `plugged` can change at run
// time. Null means an unknown port, an unplugged one or one without a device.
std::shared_ptr<veltra::sim::SimDevice> SimMaster::deviceAt(unsigned port) {
    if (port >= ports || !plugged[port]) {
        return nullptr;
    }
    return devices[port];
}

void SimMaster::setPlugged(unsigned port, bool value) {
    std::lock_guard lock(mutex);
    if (port < ports) {
        // Only the flag changes. The device stays in its slot, so plugging it in again brings back
        // the same parameters and output.
        plugged[port] = value;
    }
}

Bytes SimMaster::inputAssembly() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::lock_guard lock(mutex);
    Bytes out(inputSize(), 0);
    // The pin-2 lines read back what the scanner drives on them.
    out[0] = pin2Outputs[0];
    if (ports > 4) {
        out[1] = pin2Outputs[1];
    }
    for (unsigned p = 0; p < ports; ++p) {
        const auto device = deviceAt(p);
        if (!device) {
            // The block stays all zero, so the status byte does not show a communicating device.
            continue;
        }
        // One header byte per port comes first, then the port blocks. Within a block, process data
        // start at 0, status bytes are at 32 and 33, and ids at 34 to 38.
        const std::size_t block = ports + eip::kPortBlockSize * p;
        auto input = device->processDataIn(now.count());
        // Can only shorten the record, which keeps it out of the bytes behind the process data; a
        // shorter record leaves zeros after it.
        input.resize(std::min<std::size_t>(input.size(), eip::kProcessDataSize));
        std::copy(input.begin(), input.end(), out.begin() + static_cast<std::ptrdiff_t>(block));
        const auto& spec = device->spec();
        out[block + 32] = 0x03;  // port in IO-Link operation, device communicating
        out[block + 33] = 0x00;  // process data valid
        // Writes five bytes, most significant first, unlike the little-endian identity attributes.
        spec.putIds(&out[block + 34]);
    }
    return out;
}

void SimMaster::applyOutputAssembly(const Bytes& data) {
    if (data.size() != outputSize()) {
        // Data of any other length are dropped whole, so the fixed offsets below stay within the
        // buffer and the previous outputs remain in force.
        return;
    }
    std::lock_guard lock(mutex);
    pin2Outputs[0] = data[0];
    pin2Outputs[1] = data[1];
    // With 8 ports, the third port (p = 2) starts at 6 + 64 = 70; with 4 ports it starts at 2 + 64
    // = 66.
    const std::size_t header = ports == 8 ? 6 : 2;
    for (unsigned p = 0; p < ports; ++p) {
        const auto device = deviceAt(p);
        if (!device) {
            continue;
        }
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(header + 32u * p);
        device->setProcessDataOut(Bytes(from, from + 32));
    }
}

// Failures show at two levels. A bad request or a silent device gives a non-success status; a
// refusal by the device gives success with data 01, error code, additional code. Accepted requests
// answer 00 followed by any value read.
IsduAnswer SimMaster::isdu(unsigned port, unsigned attribute, const Bytes& request) {
    if (port >= ports) {
        return {eip::kStatusObjectDoesNotExist, {}};
    }
    if (attribute != eip::kIsduReadAttribute && attribute != eip::kIsduWriteAttribute) {
        return {eip::kStatusAttributeNotSupported, {}};
    }
    // Index (low byte first) and subindex take three bytes. A read must have exactly these; a
    // write may carry data after them.
    if (request.size() < 3 || (attribute == eip::kIsduReadAttribute && request.size() != 3)) {
        return {request.size() < 3 ? eip::kStatusNotEnoughData : eip::kStatusTooMuchData, {}};
    }
    const auto index = static_cast<std::uint16_t>(request[0] | (request[1] << 8));
    const auto subindex = request[2];
    std::shared_ptr<veltra::sim::SimDevice> device;
    bool refused = false;
    {
        // The lock covers only the lookup and the failure count. The shared pointer keeps the
        // device alive for the call made after the lock is released.
        std::lock_guard lock(mutex);
        device = deviceAt(port);
        auto failing = readsToFail.find(index);
        // The count is kept per index, not per port, and is used up only by reads that reach a
        // port with a device.
        if (device && attribute == eip::kIsduReadAttribute && failing != readsToFail.end() && failing->second > 0) {
            --failing->second;
            refused = true;
        }
    }
    if (!device) {
        // No device on the port: the master reports the ISDU as not executable.
        return {eip::kStatusSuccess, {0x01, 0x80, 0x20}};
    }
    if (refused) {
        // The same error pair a device gives for an index it does not have.
        return {eip::kStatusSuccess, {0x01, 0x80, 0x11}};
    }
    const auto result = attribute == eip::kIsduReadAttribute
                            ? device->readParameter(index, subindex)
                            : device->writeParameter(index, subindex, Bytes(request.begin() + 3, request.end()));
    if (result.silent) {
        return {eip::kStatusResourceUnavailable, {}};
    }
    if (!result.ok) {
        return {eip::kStatusSuccess, {0x01, result.errorCode, result.additionalCode}};
    }
    Bytes data{0x00};
    data.insert(data.end(), result.data.begin(), result.data.end());
    return {eip::kStatusSuccess, data};
}

// Replaces any count still left for the index. With 2, the next two reads are refused and the
// third reaches the device; 0 ends the refusals.
void SimMaster::failReads(std::uint16_t index, unsigned count) {
    std::lock_guard lock(mutex);
    readsToFail[index] = count;
}

}  // namespace veltra::sim::eipmaster
