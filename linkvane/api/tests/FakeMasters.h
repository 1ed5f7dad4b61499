/*
 * Stands in for the masters and the IODD parameter source behind the REST layer, holding their
 * state in plain public maps and flags. A test adds gatherers to the directory, keeps the returned
 * pointers and sets devices, pins, modes or failure flags on them. The server reaches the same
 * objects through the directory, so a change made between two requests shows in the next answer.
 * Writes land in maps the test can inspect afterwards, and nothing here locks, so tests touch the
 * state while no request is running.
 */
#pragma once

// A set of masters for the REST layer's tests: gatherers whose state the test
// sets directly and whose writes it can inspect.

#include "linkvane/api/DevicesService.h"
#include "linkvane/api/MasterDirectory.h"

#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <tuple>

namespace apitest {

using namespace veltra::qevo;

class FakeGatherer : public DataGatherer {
public:
    // The parameter hides the member of the same name and has been moved from when the body runs,
    // so the size must come from this->ports.
    FakeGatherer(std::uint32_t number, std::set<std::int32_t> ports)
        : DataGatherer(number, nullptr, "/nonexistent"), ports(std::move(ports)) {
        info.masterNumber = static_cast<std::int32_t>(number);
        info.numberOfPorts = static_cast<std::int32_t>(this->ports.size());
        info.connected = true;
    }

    bool isConnected() override { return info.connected; }
    MasterInfo getMasterInfo() override { return info; }
    // Master 1 refuses an interval and reports 0, whatever info.interval holds, so a test notices
    // when the on-board rate is taken from the gatherer instead of the configuration.
    bool setInterval(std::int64_t intervalMs) override {
        if (number == 1) {
            return false;
        }
        info.interval = intervalMs;
        return true;
    }
    std::int64_t getInterval() override { return number == 1 ? 0 : info.interval; }
    std::vector<DeviceRecord> getDevices() override {
        std::vector<DeviceRecord> list;
        for (auto port : ports) {
            list.push_back(getDevice(port));
        }
        return list;
    }
    // A port outside the set gives a default record with no numbers. A port in the set without a
    // device still gets its master and port number stamped on, so device lists can show it as an
    // empty port.
    DeviceRecord getDevice(std::int32_t port) override {
        if (!ports.count(port)) {
            return {};
        }
        DeviceRecord record = devices[port];
        record.masterNumber = static_cast<std::int32_t>(number);
        record.portNumber = port;
        return record;
    }
    ProcessDataSnapshot getProcessData(std::int32_t port) override {
        return ports.count(port) ? snapshots[port] : ProcessDataSnapshot{};
    }
    // Refusals come before the map is touched, so an empty `written` proves that no process data
    // got through.
    bool setProcessData(std::int32_t port, const std::vector<std::uint8_t>& data, bool valid) override {
        if (!ports.count(port) || data.empty() || failWrites) {
            return false;
        }
        written[port] = {data, valid};
        return true;
    }
    bool readPin2(std::int32_t port, bool& value) override { return readPin(pin2, port, value); }
    bool writePin2(std::int32_t port, bool value) override { return writePin(pin2, port, value); }
    bool readPin4(std::int32_t port, bool& value) override { return readPin(pin4, port, value); }
    bool writePin4(std::int32_t port, bool value) override { return pin4Writable && writePin(pin4, port, value); }
    // The attempt is recorded before the checks, so modeWrites also holds refused ones. With
    // failModeSave the new mode is stored and false returned all the same, as for a change that
    // took effect but could not be saved; the caller then has something to put back.
    bool setPortMode(std::int32_t port, std::uint8_t cq, std::uint8_t iq) override {
        modeWrites.push_back({port, cq, iq});
        if (!ports.count(port) || !portModesWritable) {
            return false;
        }
        modes[port] = {cq, iq};
        return !failModeSave;
    }
    // With modeChangeEnd set, the attempt is recorded, `modes` stays as it was and the chosen end
    // is returned. Otherwise the base class's own logic runs.
    PortModeChange changePortMode(std::int32_t port, std::uint8_t cq, std::uint8_t iq) override {
        if (modeChangeEnd) {
            modeWrites.push_back({port, cq, iq});
            return *modeChangeEnd;
        }
        return DataGatherer::changePortMode(port, cq, iq);
    }
    // On false, cq and iq keep the caller's values.
    bool getPortModes(std::int32_t port, std::uint8_t& cq, std::uint8_t& iq) override {
        auto it = modes.find(port);
        if (!ports.count(port) || it == modes.end()) {
            return false;
        }
        std::tie(cq, iq) = it->second;
        return true;
    }
    // Index 65535 and sub-index 255 are the last accepted. Reading a parameter that was never set
    // returns no bytes but leaves an empty entry in the map, so a test that counts entries must
    // not read that parameter first.
    std::vector<std::uint8_t> readRawParameter(std::int32_t port, std::uint32_t index, std::uint32_t sub) override {
        if (!ports.count(port) || index > 65535 || sub > 255) {
            return {};
        }
        return parameters[{port, index, sub}];
    }
    bool writeRawParameter(std::int32_t port, const std::vector<std::uint8_t>& data, std::uint32_t index,
                           std::uint32_t sub) override {
        if (!ports.count(port) || data.empty() || index > 65535 || sub > 255 || failWrites) {
            return false;
        }
        parameters[{port, index, sub}] = data;
        return true;
    }

    MasterInfo info;
    std::set<std::int32_t> ports;
    std::map<std::int32_t, DeviceRecord> devices;
    std::map<std::int32_t, ProcessDataSnapshot> snapshots;
    std::map<std::int32_t, std::pair<std::vector<std::uint8_t>, bool>> written;
    std::map<std::int32_t, bool> pin2, pin4;
    std::map<std::int32_t, std::pair<std::uint8_t, std::uint8_t>> modes;
    std::vector<std::tuple<std::int32_t, std::uint8_t, std::uint8_t>> modeWrites;
    std::map<std::tuple<std::int32_t, std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> parameters;
    bool failWrites = false;
    bool pin4Writable = true;
    bool portModesWritable = true;
    bool failModeSave = false;
    std::optional<PortModeChange> modeChangeEnd;  // how every change ends, when set

protected:
    // No background work: state changes just through calls from the server or the test.
    void run() override {}

private:
    // A pin without an entry cannot be read, and `value` is then left alone. Writing a pin creates
    // its entry and so makes it readable.
    bool readPin(std::map<std::int32_t, bool>& pins, std::int32_t port, bool& value) {
        auto it = pins.find(port);
        if (!ports.count(port) || it == pins.end()) {
            return false;
        }
        value = it->second;
        return true;
    }
    bool writePin(std::map<std::int32_t, bool>& pins, std::int32_t port, bool value) {
        if (!ports.count(port) || failWrites) {
            return false;
        }
        pins[port] = value;
        return true;
    }
};

class FakeMasters : public MasterDirectory {
public:
    // The directory and the caller share the gatherer. Adding a number again replaces the earlier
    // one in the directory.
    std::shared_ptr<FakeGatherer> add(std::uint32_t number, std::set<std::int32_t> ports, std::string ip = "",
                                      std::int64_t interval = 500) {
        auto gatherer = std::make_shared<FakeGatherer>(number, std::move(ports));
        gatherer->info.ipAddress = std::move(ip);
        gatherer->info.interval = interval;
        masters[static_cast<std::int32_t>(number)] = gatherer;
        return gatherer;
    }

    std::shared_ptr<DataGatherer> getMaster(std::int32_t number) override {
        // Counts lookups that find nothing too.
        ++lookups;
        auto it = masters.find(number);
        return it == masters.end() ? nullptr : it->second;
    }
    std::vector<MasterInfo> getMasterInfos() override {
        std::vector<MasterInfo> list;
        for (auto& [number, gatherer] : masters) {
            list.push_back(gatherer->getMasterInfo());
        }
        return list;
    }
    std::vector<DeviceRecord> getDevices() override {
        std::vector<DeviceRecord> list;
        for (auto& [number, gatherer] : masters) {
            for (auto& record : gatherer->getDevices()) {
                list.push_back(record);
            }
        }
        return list;
    }
    // Accepts type 2 with an address no master has yet. The map is sorted, so the new number is
    // one above the highest: masters 1 and 2 are followed by 3.
    bool addMaster(std::int32_t type, const std::string& ip) override {
        if (type != 2 || ip.empty()) {
            return false;
        }
        for (auto& [number, gatherer] : masters) {
            if (gatherer->info.ipAddress == ip) {
                return false;
            }
        }
        add(static_cast<std::uint32_t>(masters.rbegin()->first + 1), {0, 1}, ip);
        return true;
    }
    // Refused requests are recorded as well; master 1 cannot be removed, and an unknown number
    // gives false.
    bool removeMaster(std::int32_t number) override {
        removed.push_back(number);
        return number != 1 && masters.erase(number) == 1;
    }

    std::map<std::int32_t, std::shared_ptr<FakeGatherer>> masters;
    std::vector<std::int32_t> removed;
    int lookups = 0;
};

class FakeIoddParameters : public IoddParameterSource {
public:
    std::vector<IoddParameter> listParameters(std::uint16_t, std::uint32_t, const std::string&,
                                              std::uint32_t filter) override {
        ++calls;
        std::vector<IoddParameter> list;
        for (const auto& p : parameters) {
            // Filter 0 lets everything through; otherwise the access right must be equal, so
            // filter 3 does not return an entry with right 1.
            if (filter == 0 || p.accessRight == filter) {
                list.push_back(p);
            }
        }
        return list;
    }
    std::vector<IoddParameter> parameters;
    int calls = 0;
};

// A device that counts as present.
inline DeviceRecord presentDevice(std::uint16_t vendorId = 888, std::uint32_t deviceId = 1234,
                                  std::string revision = "1.1") {
    DeviceRecord record;
    record.vendorId = vendorId;
    record.deviceId = deviceId;
    record.ioLinkRevision = std::move(revision);
    record.vendorName = "Vendor";
    record.productName = "Sensor";
    record.ioddAvailable = true;
    return record;
}

}  // namespace apitest
