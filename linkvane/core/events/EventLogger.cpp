/*
 * Turns measurement and connectivity events from the bus into info log lines: the constructor
 * registers both handlers, and each event fired while the logger lives becomes one logging call.
 */
#include "linkvane/core/events/EventLogger.h"

#include <spdlog/spdlog.h>

using namespace veltra::qevo;

EventLogger::EventLogger(std::shared_ptr<dp::event_bus> bus) : eventBus(std::move(bus)) {
    registrations.push_back(eventBus->register_handler<MeasurementEvent>(this, &EventLogger::onMeasurementEvent));
    registrations.push_back(eventBus->register_handler<ConnectivityEvent>(this, &EventLogger::onConnectivityEvent));
}

EventLogger::~EventLogger() {
    // Handlers are withdrawn first, while the bus they are registered with is still held.
    registrations.clear();
    eventBus.reset();
}

void EventLogger::onMeasurementEvent(const MeasurementEvent& event) {
    // Invalid UTF-8 in decoded strings is replaced rather than thrown on.
    spdlog::info("DATA port: {} ; data: {}", event.port,
                 event.data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void EventLogger::onConnectivityEvent(const ConnectivityEvent& event) {
    spdlog::info("EVENT port: {} ; event: {}", event.port, connectivityStateName(event.state));
}
