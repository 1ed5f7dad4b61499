/*
 * Turns disk hot-plug notices into calls of one callback on a background thread. The thread pulls
 * events from a source until it reports its end, maps them to the card service's form and passes
 * on only additions and removals. A source must be opened before it is read, and ending it is what
 * lets the thread finish and be joined. The netlink source waits on a socket and an eventfd
 * together; the queue waits on a condition variable.
 */
#include "appwarden/UdevMonitor.h"

#include "services/skeleton/Log.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace appwarden {

namespace log = skeleton::log;

struct LibudevEventSource::State {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    int endFd = -1;  // readable once the source has ended
};

LibudevEventSource::LibudevEventSource() : state_(std::make_unique<State>()) {
    state_->endFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LibudevEventSource::~LibudevEventSource() {
    if (state_->monitor) udev_monitor_unref(state_->monitor);
    if (state_->context) udev_unref(state_->context);
    if (state_->endFd >= 0) ::close(state_->endFd);
}

void LibudevEventSource::end() {
    // Nothing reads the eventfd back, so one write keeps it readable for good and later calls of
    // next() return at once too.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->endFd, &one, sizeof one);
}

skeleton::Error LibudevEventSource::open() {
    if (state_->endFd < 0) {
        return std::string("eventfd: ") + std::strerror(errno);
    }
    state_->context = udev_new();
    if (!state_->context) {
        return std::string("udev_new failed");
    }
    state_->monitor = udev_monitor_new_from_netlink(state_->context, "udev");
    if (!state_->monitor) {
        return std::string("udev monitor: ") + std::strerror(errno);
    }
    // The filter goes in before receiving is enabled, so the socket never delivers events for
    // partitions or other subsystems. On failure the handles stay in the state, and the destructor
    // releases them.
    if (udev_monitor_filter_add_match_subsystem_devtype(state_->monitor, "block", "disk") < 0 ||
        udev_monitor_enable_receiving(state_->monitor) < 0) {
        return std::string("udev monitor: ") + std::strerror(errno);
    }
    return std::nullopt;
}

std::optional<DeviceEvent> LibudevEventSource::next() {
    const int fd = udev_monitor_get_fd(state_->monitor);
    while (true) {
        pollfd p[2] = {{fd, POLLIN, 0}, {state_->endFd, POLLIN, 0}};
        const int ready = ::poll(p, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The end is tested before the socket, so events still pending there are dropped once the
        // source has ended.
        if (ready < 0 || p[1].revents != 0) return std::nullopt;
        udev_device* device = udev_monitor_receive_device(state_->monitor);
        if (!device) continue;
        // libudev returns null for a property the device lacks, and building a string from null is
        // undefined; such a field becomes empty.
        auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
        DeviceEvent event{text(udev_device_get_action(device)),    text(udev_device_get_devnode(device)),
                          text(udev_device_get_sysname(device)),   text(udev_device_get_syspath(device)),
                          text(udev_device_get_subsystem(device)), text(udev_device_get_devtype(device))};
        // The strings belong to the device, so it is released only after they have been copied.
        udev_device_unref(device);
        return event;
    }
}

std::optional<DeviceEvent> QueuedEventSource::next() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return ended_ || !events_.empty(); });
    --waiting_;
    // Empty here means ended. Events queued before the end are still handed out first: with two
    // queued, two calls return them and the third returns absent.
    if (events_.empty()) return std::nullopt;
    DeviceEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

void QueuedEventSource::push(DeviceEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

void QueuedEventSource::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

int QueuedEventSource::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

BlockDeviceEvent toBlockDeviceEvent(const DeviceEvent& e) {
    BlockDeviceEvent b;
    // Actions such as "change" become Other, which the loop discards.
    b.EventAction = e.action == "add"      ? BlockDeviceAction::Add
                    : e.action == "remove" ? BlockDeviceAction::Remove
                                           : BlockDeviceAction::Other;
    b.DeviceNode = e.devNode;
    b.SysName = e.sysName;
    b.Subsystem = e.subsystem;
    b.DeviceType = e.devType;
    return b;
}

Monitor::~Monitor() {
    if (!thread_.joinable()) return;
    // The thread may be blocked without a time limit, so joining before ending the source could
    // hang.
    source_.end();
    thread_.join();
}

skeleton::Error Monitor::Start() {
    // Opening on the caller's thread lets a failure be returned, and then no thread is started.
    if (auto error = source_.open()) {
        return error;
    }
    thread_ = std::thread([this] { loop(); });
    return std::nullopt;
}

void Monitor::loop() {
    log::info("Monitor: listening for udev events ...");
    while (auto event = source_.next()) {
        const BlockDeviceEvent b = toBlockDeviceEvent(*event);
        log::debug("Event: {}, {}, {}, {}", event->sysPath, event->subsystem, event->devType, event->action);
        if (b.EventAction != BlockDeviceAction::Other) {
            // Runs on the monitor's thread, so a slow callback delays the events behind it.
            callback_(b);
        }
    }
    log::info("Monitor: channel closed");
    std::lock_guard lock(mutex_);
    done_ = true;
    doneChanged_.notify_all();
}

bool Monitor::waitDone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return doneChanged_.wait_for(lock, limit, [&] { return done_; });
}

}  // namespace appwarden
