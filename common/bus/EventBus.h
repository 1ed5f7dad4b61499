#pragma once

// A small typed publish/subscribe hub: linkvane's one event bus.
//
// Our own implementation of the eventbus library's `dp::event_bus`, whose
// interface linkvane's components are written against; its names (namespace,
// class and calls) are that library's, hence their lower case.
//
// Handlers are registered per event type and called synchronously, on the
// firing thread, each with its own copy of the event. Firing takes the
// registration lock in shared mode, so several publishers fire at once;
// registering and removing take it exclusively, which makes it safe to add
// handlers while other threads fire. A handler must therefore never register
// or remove handlers itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dp {

class event_bus;

// Keeps one handler registered for as long as it lives. Movable, so a
// subscriber can keep its registrations in a list; destroying it removes the
// handler from the bus. The bus may already be gone by then.
class handler_registration {
public:
    handler_registration() = default;
    handler_registration(const handler_registration&) = delete;
    handler_registration& operator=(const handler_registration&) = delete;
    handler_registration(handler_registration&& other) noexcept { *this = std::move(other); }
    handler_registration& operator=(handler_registration&& other) noexcept;
    ~handler_registration() { reset(); }

    // Removes the handler now; later calls do nothing.
    void reset() noexcept;
    [[nodiscard]] bool active() const noexcept { return !bus_.expired(); }

private:
    friend class event_bus;
    handler_registration(std::weak_ptr<struct bus_core> bus, std::type_index type, std::uint64_t id)
        : bus_(std::move(bus)), type_(type), id_(id) {}

    std::weak_ptr<struct bus_core> bus_;
    std::type_index type_ = typeid(void);
    std::uint64_t id_ = 0;
};

// Shared state of a bus, held weakly by registrations so that a registration
// outliving its bus is harmless.
struct bus_core {
    struct entry {
        std::uint64_t id;
        std::function<void(const void*)> call;
    };
    std::shared_mutex mutex;
    std::unordered_map<std::type_index, std::vector<entry>> handlers;
    std::uint64_t next_id = 1;

    void remove(std::type_index type, std::uint64_t id) {
        std::unique_lock lock(mutex);
        auto found = handlers.find(type);
        if (found == handlers.end()) {
            return;
        }
        std::erase_if(found->second, [id](const entry& e) { return e.id == id; });
        if (found->second.empty()) {
            handlers.erase(found);
        }
    }
};

inline handler_registration& handler_registration::operator=(handler_registration&& other) noexcept {
    if (this != &other) {
        reset();
        bus_ = std::move(other.bus_);
        type_ = other.type_;
        id_ = other.id_;
        other.bus_.reset();
    }
    return *this;
}

inline void handler_registration::reset() noexcept {
    if (auto core = bus_.lock()) {
        core->remove(type_, id_);
    }
    bus_.reset();
}

class event_bus {
public:
    event_bus() : core_(std::make_shared<bus_core>()) {}
    event_bus(const event_bus&) = delete;
    event_bus& operator=(const event_bus&) = delete;

    // Registers any callable taking `const EventType&` (or `EventType` by value).
    template <typename EventType, typename Handler>
    [[nodiscard]] handler_registration register_handler(Handler&& handler) {
        auto call = [h = std::forward<Handler>(handler)](const void* event) mutable {
            h(*static_cast<const EventType*>(event));
        };
        return add(typeid(EventType), std::move(call));
    }

    // Registers a member function of `instance`; the instance must outlive the registration.
    template <typename EventType, typename ClassType, typename Member>
    [[nodiscard]] handler_registration register_handler(ClassType* instance, Member member) {
        return register_handler<EventType>(
            [instance, member](const EventType& event) { (instance->*member)(event); });
    }

    // Calls every handler registered for exactly this event type, each with its own copy.
    template <typename EventType>
    void fire_event(const EventType& event) const {
        std::shared_lock lock(core_->mutex);
        auto found = core_->handlers.find(typeid(EventType));
        if (found == core_->handlers.end()) {
            return;
        }
        for (const auto& entry : found->second) {
            const EventType copy = event;
            entry.call(&copy);
        }
    }

    template <typename EventType>
    [[nodiscard]] std::size_t handler_count() const {
        std::shared_lock lock(core_->mutex);
        auto found = core_->handlers.find(typeid(EventType));
        return found == core_->handlers.end() ? 0 : found->second.size();
    }

private:
    handler_registration add(std::type_index type, std::function<void(const void*)> call) {
        std::unique_lock lock(core_->mutex);
        const auto id = core_->next_id++;
        core_->handlers[type].push_back({id, std::move(call)});
        return handler_registration(core_, type, id);
    }

    std::shared_ptr<bus_core> core_;
};

}  // namespace dp
