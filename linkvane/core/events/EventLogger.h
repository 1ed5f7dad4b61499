#pragma once

#include "common/bus/EventBus.h"
#include "linkvane/core/events/Events.h"

#include <memory>
#include <vector>

// Logs measurements and connectivity changes of every master; built by main
// only when LINKVANE_EVENT_LOGGER is present in the environment.
class EventLogger {
public:
    explicit EventLogger(std::shared_ptr<dp::event_bus> bus);
    ~EventLogger();

    void onMeasurementEvent(const veltra::qevo::MeasurementEvent& event);
    void onConnectivityEvent(const veltra::qevo::ConnectivityEvent& event);

private:
    std::shared_ptr<dp::event_bus> eventBus;
    std::vector<dp::handler_registration> registrations;
};
