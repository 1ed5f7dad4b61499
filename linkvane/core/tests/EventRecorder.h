#pragma once

// Records every gatherer event a bus delivers, in order, for tests that watch a
// gatherer from the outside.

#include "common/bus/EventBus.h"
#include "linkvane/core/events/Events.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace lvtest {

struct EventRecorder {
    // Guards the four event lists. It is not recursive, so a predicate given to count() must not
    // call back into this recorder's locking methods.
    std::mutex mutex;
    std::vector<veltra::qevo::MeasurementEvent> measurements;
    std::vector<veltra::qevo::ConnectivityEvent> connectivity;
    std::vector<veltra::qevo::ConditionEvent> conditions;
    std::vector<veltra::qevo::IoddEvent> iodds;
    // Declared last, so these are destroyed first, while the lists and the mutex used by the
    // handlers still exist.
    std::vector<dp::handler_registration> registrations;

    // The handlers capture this, so the recorder must stay where it was built; the mutex member
    // already rules out copying and moving.
    explicit EventRecorder(dp::event_bus& bus) {
        using namespace veltra::qevo;
        registrations.push_back(bus.register_handler<MeasurementEvent>([this](const MeasurementEvent& e) {
            std::lock_guard lock(mutex);
            measurements.push_back(e);
        }));
        registrations.push_back(bus.register_handler<ConnectivityEvent>([this](const ConnectivityEvent& e) {
            std::lock_guard lock(mutex);
            connectivity.push_back(e);
        }));
        registrations.push_back(bus.register_handler<ConditionEvent>([this](const ConditionEvent& e) {
            std::lock_guard lock(mutex);
            conditions.push_back(e);
        }));
        registrations.push_back(bus.register_handler<IoddEvent>([this](const IoddEvent& e) {
            std::lock_guard lock(mutex);
            iodds.push_back(e);
        }));
    }

    template <typename T, typename Pred>
    std::size_t count(const std::vector<T>& list, Pred pred) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), pred));
    }
    // Looks at the whole history: once a matching event was recorded this stays true, even if a
    // different state follows for that port.
    bool connected(int port, std::int32_t state = veltra::qevo::kConnected) {
        return count(connectivity, [&](const auto& e) { return e.port == port && e.state == state; }) > 0;
    }
    bool ioddArrived(int port) {
        return count(iodds, [&](const auto& e) { return e.port == port && e.ioddAvailable == 1; }) > 0;
    }
    std::size_t decodedMeasurements(int port, const char* item) {
        return count(measurements, [&](const auto& e) { return e.port == port && e.data.contains(item); });
    }
    std::vector<veltra::qevo::MeasurementEvent> measurementsOf(int port) {
        std::lock_guard lock(mutex);
        std::vector<veltra::qevo::MeasurementEvent> out;
        for (const auto& e : measurements) {
            if (e.port == port) out.push_back(e);
        }
        return out;
    }
    // Searches from the back, so the newest match wins; the result is a copy and stays valid after
    // the lock is released.
    std::optional<veltra::qevo::MeasurementEvent> lastMeasurement(int port) {
        std::lock_guard lock(mutex);
        for (auto it = measurements.rbegin(); it != measurements.rend(); ++it) {
            if (it->port == port) return *it;
        }
        return std::nullopt;
    }
    std::vector<veltra::qevo::ConnectivityEvent> connectivityEvents() {
        std::lock_guard lock(mutex);
        return connectivity;
    }
};

}  // namespace lvtest
