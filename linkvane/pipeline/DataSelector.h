#pragma once

#include "common/bus/EventBus.h"
#include "linkvane/core/events/Events.h"
#include "linkvane/core/events/Runnable.h"
#include "linkvane/pipeline/AliasLocks.h"
#include "common/text/DropReport.h"
#include "linkvane/pipeline/SelectorIoddSource.h"
#include "linkvane/pipeline/SelectorTypes.h"

#include <deque>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veltra::qevo {

// First stage of the measurement pipeline: keeps per device the ids of its
// disabled process-data items, cuts every measurement down to the rest and
// fires a FilteredMeasurementEvent. Selections live in "<alias>.dsconf" files
// in the selector directory and follow the devices as they connect, change
// condition and gain or lose their IODD.
//
// All file work of one alias (event handlers and REST calls) runs under that
// alias's lock, so file, filter set and identity of a device change together.
//
// The queue of measurements waiting for the next pass is bounded: when the
// stages behind cannot keep up, the oldest measurements are dropped (counted,
// one warning a second) instead of building up seconds of delay.
class DataSelector : public Runnable {
public:
    // About 80 ms of measurements at the rate the MQTT client can send.
    static constexpr std::size_t kDefaultMaxQueuedMeasurements = 2000;

    DataSelector(std::shared_ptr<dp::event_bus> eventBus, std::string selectorDir,
                 std::shared_ptr<ISelectorIoddSource> iodd,
                 std::size_t maxQueuedMeasurements = kDefaultMaxQueuedMeasurements);
    ~DataSelector() override;

    // REST operations.
    std::vector<SelectorItem> getSelectors(const std::string& alias);
    bool setSelectors(const std::string& alias, const std::vector<SelectorItem>& items);

    // The selector file of one device.
    std::pair<bool, std::string> selectorFilePath(const std::string& alias) const;
    bool storeSelectors(const std::string& alias, const SelectorIdentity& identity,
                        const std::vector<SelectorItem>& items) const;
    std::pair<bool, SelectorIdentity> peekSelectorConfigFile(const std::string& alias) const;
    bool loadSelectors(const std::string& alias, SelectorIdentity& identity, std::vector<SelectorItem>& items) const;
    std::vector<SelectorItem> createDefaultSelectors(std::uint16_t vendorId, std::uint32_t deviceId,
                                                     const std::string& iolRev, std::uint8_t condition) const;

    void updateFilters(const std::string& alias, const std::vector<SelectorItem>& items);
    bool removeFilters(const std::string& alias);

    // One worker pass; returns whether the queue held anything.
    bool processMeasurements();
    // Measurements dropped from the full queue so far.
    std::uint64_t droppedMeasurements() { return drops.totalDropped(); }

    void onMeasurementEvent(const MeasurementEvent& event);
    void onConnectivityEvent(const ConnectivityEvent& event);
    void onConditionEvent(const ConditionEvent& event);
    void onIoddEvent(const IoddEvent& event);

protected:
    void run() override;
    void wakeForStop() override;

private:
    std::vector<SelectorItem> defaultsFor(const SelectorIdentity& identity) const;
    // Stores defaults for `identity` and puts them in force; false when the store failed.
    bool installDefaults(const std::string& alias, const SelectorIdentity& identity);
    void setIdentity(const std::string& alias, const SelectorIdentity& identity);
    std::optional<SelectorIdentity> cachedIdentity(const std::string& alias);

    std::shared_ptr<dp::event_bus> eventBus;
    std::string selectorDir;
    std::shared_ptr<ISelectorIoddSource> iodd;
    std::vector<dp::handler_registration> registrations;
    const std::size_t maxQueuedMeasurements;
    std::deque<MeasurementEvent> measurementQueue;
    text::DropReport drops{"DataSelector - measurement queue full, oldest measurements"};
    std::unordered_map<std::string, SelectorIdentity> identities;
    std::unordered_map<std::string, std::unordered_set<std::string>> filterSets;
    std::mutex queueMutex;
    std::condition_variable measurementQueued;  // with queueMutex
    std::mutex identityMutex;
    AliasLocks aliasLocks;
};

}  // namespace veltra::qevo
