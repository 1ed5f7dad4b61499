#pragma once

#include "common/bus/EventBus.h"
#include "linkvane/core/gatherer/DataGatherer.h"
#include "linkvane/core/gatherer/GathererFactory.h"
#include "linkvane/core/gatherer/MasterFiles.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace veltra::qevo {

// Owns the gatherers of all IO-Link masters, keyed by master number: 1 is the
// on-board master, EtherNet/IP masters have 2 and up. At start-up it builds one
// gatherer per master file in the configuration directory (the on-board master
// always), and the REST API finds, lists, adds and removes masters through it.
//
// One mutex serialises every operation and is held across the calls into the
// gatherers (not across the join of a removed master, which may take seconds);
// gatherers never call back, so the order "this mutex, then any
// gatherer lock" cannot cycle. The operations are virtual so the REST layer can
// be tested against a stand-in.
class DeviceManager {
public:
    // Without a factory no gatherer can be built; the manager then simply holds none.
    DeviceManager(std::shared_ptr<dp::event_bus> eventBus, std::string configDir,
                  std::shared_ptr<GathererFactory> factory = nullptr);
    virtual ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Builds the gatherers from the master files and starts them; the number built.
    virtual std::uint32_t initialStart();
    // The first half of initialStart: builds the gatherers (none talks to its
    // master yet) and lists them; startBuiltMasters then starts them. In
    // between the REST API may already find them, not connected.
    virtual std::uint32_t buildMasters();
    virtual void startBuiltMasters();
    // Starts every gatherer that is not running (one whose thread ended by itself included).
    virtual void startMasters();
    // Stops and joins every gatherer (they stay in the map) and waits for the
    // ones that removeMaster is still stopping.
    virtual void stopMasters();
    virtual std::shared_ptr<DataGatherer> getMaster(std::uint32_t number);
    virtual std::vector<MasterInfo> getMasterInfos();
    virtual std::vector<DeviceRecord> getAllDevices();
    // Only EtherNet/IP masters (type 2) with a non-empty address no other master has.
    virtual bool addMaster(std::int32_t type, const std::string& ipAddress);
    // Stops the master, forgets it and deletes its file and its devices' selector
    // files; never the on-board master.
    virtual bool removeMaster(std::uint32_t number);
    // After addMaster: waits at most `limit` for the first look at the master
    // of that address. When it is no master that can be served, it is removed
    // again and the reason returned; otherwise (also while it does not answer)
    // nothing, and the master stays.
    virtual std::string refuseUnservableMaster(const std::string& ipAddress, std::chrono::milliseconds limit);

    static MasterType getTypeFromConfig(const std::string& path);
    // (type, number) of every master file in configDir, in directory order.
    std::vector<std::pair<MasterType, std::uint32_t>> scanMasterConfigs() const;

private:
    std::uint32_t nextMasterNumber() const;
    // Forgets the masters whose gatherer found them unsupported and ended (under the lock).
    void dropUnsupportedMasters();
    void deleteMasterFiles(std::uint32_t number, const std::string& configPath) const;
    std::shared_ptr<DataGatherer> createGatherer(MasterType type, std::uint32_t number,
                                                 const std::string& ipAddress = "");

    std::shared_ptr<dp::event_bus> eventBus;
    std::string configDir;
    std::map<std::uint32_t, std::shared_ptr<DataGatherer>> gatherers;
    // Masters being stopped by removeMaster outside the lock, with their addresses:
    // neither number nor address is given out again until the thread has ended.
    std::map<std::uint32_t, std::string> removing;
    std::condition_variable removalDone;
    std::shared_ptr<GathererFactory> factory;
    std::mutex mutex;
};

}  // namespace veltra::qevo
