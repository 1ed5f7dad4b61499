#pragma once

// Tells appwarden when a whole disk is added or removed. Events come from an
// EventSource: libudev's "udev" netlink source on the device, a queue in tests.

#include "appwarden/SDCardService.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace appwarden {

struct DeviceEvent {
    std::string action;  // "add", "remove", "change", ...
    std::string devNode;
    std::string sysName;
    std::string sysPath;
    std::string subsystem;
    std::string devType;
};

class EventSource {
public:
    virtual ~EventSource() = default;
    // Opens the source; the error text when it cannot.
    virtual skeleton::Error open() = 0;
    // Blocks for the next event; absent once the source has ended.
    virtual std::optional<DeviceEvent> next() = 0;
    // Ends the source: a next() waiting now or called later returns absent.
    // Safe from any thread, and more than once.
    virtual void end() = 0;
};

// Block-subsystem disks from udev, after udev has processed them.
class LibudevEventSource final : public EventSource {
public:
    LibudevEventSource();
    ~LibudevEventSource() override;
    skeleton::Error open() override;
    std::optional<DeviceEvent> next() override;
    void end() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Events handed in by the caller, for tests.
class QueuedEventSource final : public EventSource {
public:
    skeleton::Error open() override { return openError; }
    std::optional<DeviceEvent> next() override;
    void push(DeviceEvent event);
    void end() override;
    // Calls of next() under way right now.
    int waiting();
    skeleton::Error openError;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<DeviceEvent> events_;
    bool ended_ = false;
    int waiting_ = 0;
};

BlockDeviceEvent toBlockDeviceEvent(const DeviceEvent& event);

class Monitor {
public:
    Monitor(EventSource& source, std::function<void(const BlockDeviceEvent&)> callback)
        : source_(source), callback_(std::move(callback)) {}
    // Ends the source and waits for the loop (and a callback under way) to end,
    // so that no event reaches the callback's objects once they are gone.
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    skeleton::Error Start();
    // True when the loop has ended within `limit`.
    bool waitDone(std::chrono::milliseconds limit);

private:
    void loop();

    EventSource& source_;
    std::function<void(const BlockDeviceEvent&)> callback_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable doneChanged_;
    bool done_ = false;
};

}  // namespace appwarden
