/*
 * Stands in for real gatherers so that code managing them can be tested without a master.
 * TestGatherer fills its master info and device records in the constructor, counts each run of its
 * thread and then idles until it is told to stop; the port operations do nothing and report
 * failure or empty results. TestGathererFactory hands these doubles to the code under test and
 * keeps a shared pointer to each one. A test sets the factory's options before the create calls
 * they are meant for, then inspects the doubles through made().
 */
#pragma once

// A gatherer double for tests of code above the gatherers: its thread only
// waits for the stop flag, and its records are whatever the test puts in.

#include "linkvane/core/gatherer/DataGatherer.h"
#include "linkvane/core/gatherer/GathererFactory.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace lvtest {

// The mutex guards info and records, which the constructor fills before another thread can know
// the object.
class TestGatherer : public veltra::qevo::DataGatherer {
public:
    TestGatherer(std::uint32_t number, std::shared_ptr<dp::event_bus> bus, std::string configDir,
                 std::string ipAddress = "", int ports = 4, bool endsByItself = false)
        : DataGatherer(number, std::move(bus), std::move(configDir)), endsByItself(endsByItself) {
        info.masterNumber = static_cast<std::int32_t>(number);
        info.numberOfPorts = ports;
        info.ipAddress = std::move(ipAddress);
        // Master 1 numbers its ports from 1, the others from 0: with 4 ports master 1 has records
        // 1 to 4, while master 2 with 8 ports has 0 to 7.
        const int firstPort = number == 1 ? 1 : 0;
        for (int port = firstPort; port < firstPort + ports; ++port) {
            veltra::qevo::DeviceRecord record;
            record.masterNumber = static_cast<std::int32_t>(number);
            record.portNumber = port;
            records.push_back(record);
        }
    }
    // The thread executes this class's run() and reads its members, so it has to end before they
    // are destroyed; joining in the base destructor would be too late.
    ~TestGatherer() override { join(); }

    // Counts how often the thread body was entered, so a test can tell a restart from a gatherer
    // left running.
    std::atomic<int> starts{0};

    bool isConnected() override { return isRunning(); }
    veltra::qevo::MasterInfo getMasterInfo() override {
        std::lock_guard lock(mutex);
        // The connected flag is filled in on a copy at the time of the call, so the stored info
        // does not go stale when the thread ends.
        auto copy = info;
        copy.connected = isRunning();
        return copy;
    }
    bool setInterval(std::int64_t) override { return false; }
    std::int64_t getInterval() override { return 0; }
    std::vector<veltra::qevo::DeviceRecord> getDevices() override {
        std::lock_guard lock(mutex);
        return records;
    }
    // Gives a default record even for a port that getDevices() lists.
    veltra::qevo::DeviceRecord getDevice(std::int32_t) override { return {}; }
    veltra::qevo::ProcessDataSnapshot getProcessData(std::int32_t) override { return {}; }
    bool setProcessData(std::int32_t, const std::vector<std::uint8_t>&, bool) override { return false; }
    bool readPin2(std::int32_t, bool&) override { return false; }
    bool writePin2(std::int32_t, bool) override { return false; }
    bool readPin4(std::int32_t, bool&) override { return false; }
    bool writePin4(std::int32_t, bool) override { return false; }
    bool setPortMode(std::int32_t, std::uint8_t, std::uint8_t) override { return false; }
    bool getPortModes(std::int32_t, std::uint8_t&, std::uint8_t&) override { return false; }
    std::vector<std::uint8_t> readRawParameter(std::int32_t, std::uint32_t, std::uint32_t) override { return {}; }
    bool writeRawParameter(std::int32_t, const std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t) override {
        return false;
    }

protected:
    void run() override {
        ++starts;
        // With endsByItself the body returns right after counting, like a gatherer whose thread
        // ended without a stop request. Otherwise the flag is polled about every millisecond,
        // which keeps stopping quick.
        while (!endsByItself && !stopRequested) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    const bool endsByItself;
    std::mutex mutex;
    veltra::qevo::MasterInfo info;
    std::vector<veltra::qevo::DeviceRecord> records;
};

// Builds TestGatherers and remembers them, so a test can look at what the
// code under test made. EtherNet/IP masters get `eipPorts` ports.
class TestGathererFactory : public veltra::qevo::GathererFactory {
public:
    int eipPorts = 8;
    // When false, createHostGatherer returns null and remembers nothing.
    bool withHost = true;

    std::shared_ptr<veltra::qevo::DataGatherer> createHostGatherer(std::shared_ptr<dp::event_bus> bus,
                                                                   const std::string& configDir) override {
        if (!withHost) {
            return nullptr;
        }
        // Number 1 with the default arguments gives four ports, counted from 1.
        auto gatherer = std::make_shared<TestGatherer>(1, std::move(bus), configDir);
        remember(gatherer);
        return gatherer;
    }
    std::shared_ptr<veltra::qevo::DataGatherer> createEipGatherer(std::uint32_t number,
                                                                  std::shared_ptr<dp::event_bus> bus,
                                                                  const std::string& configDir,
                                                                  const std::string& ipAddress) override {
        auto gatherer = std::make_shared<TestGatherer>(number, std::move(bus), configDir, ipAddress, eipPorts);
        remember(gatherer);
        return gatherer;
    }

    // Returns a copy of the list, in order of creation. The shared pointers keep a gatherer
    // inspectable after the code under test has dropped it, which also means its destructor has
    // not run yet.
    std::vector<std::shared_ptr<TestGatherer>> made() {
        std::lock_guard lock(mutex);
        return created;
    }

private:
    void remember(const std::shared_ptr<TestGatherer>& gatherer) {
        std::lock_guard lock(mutex);
        created.push_back(gatherer);
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<TestGatherer>> created;
};

}  // namespace lvtest
