// The AT-SPI bridge's connection to the accessibility bus, as the exported objects' callbacks
// see it. Everything here runs on the bridge's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "atspi_mapping.h"
#include "trellis/accessible_objects.h"
#include "trellis/backends/atspi_bridge.h"

namespace trellis::atspi {

inline constexpr const char* ACCESSIBLE_INTERFACE = "org.a11y.atspi.Accessible";
inline constexpr const char* ACTION_INTERFACE = "org.a11y.atspi.Action";
inline constexpr const char* VALUE_INTERFACE = "org.a11y.atspi.Value";
inline constexpr const char* APPLICATION_INTERFACE = "org.a11y.atspi.Application";
inline constexpr const char* OBJECT_PREFIX = "/org/a11y/atspi/accessible";
inline constexpr const char* ROOT_PATH = "/org/a11y/atspi/accessible/root";
inline constexpr const char* NULL_PATH = "/org/a11y/atspi/null";

// Closes without flushing: a flush waits for a peer that may have stopped reading, and nothing
// we still had to send matters once the bridge stops.
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

std::string path_of(std::uint32_t id);
std::optional<std::uint32_t> id_of_path(std::string_view path);

class Connection;

// What the object callbacks receive: the object that the path names, and the connection.
struct Found {
    Connection* connection;
    const AccessibleObject* object;
};

// The interfaces exported under OBJECT_PREFIX, each with the callbacks of its methods and
// properties (atspi_objects.cpp).
struct ExportedInterface {
    const char* name;
    const sd_bus_vtable* vtable;
};
std::span<const ExportedInterface> exported_interfaces();
// Whether `object` offers `interface` (every object offers the Accessible one).
bool implements(const AccessibleObject& object, std::string_view interface);

class Connection {
public:
    explicit Connection(std::shared_ptr<AtspiBridge::Shared> shared) : shared_(std::move(shared)) {}

    // Connects, exports the objects and serves until the bridge stops or the bus fails.
    void run(const std::string& session_bus_address);

    // For the object callbacks, while a message is handled.
    bool post_default_action(std::uint32_t id);
    int append_reference(sd_bus_message* message, std::uint32_t id);
    int append_null_reference(sd_bus_message* message);
    int append_parent(sd_bus_message* message, const AccessibleObject& object);
    const AccessibleObject* object(std::uint32_t id) const {
        return snapshot_ ? snapshot_->find(id) : nullptr;
    }
    std::int32_t& application_id() { return application_id_; }

private:
    bool stopping();
    bool connect(const std::string& session_bus_address);
    bool export_objects();
    bool watch_listeners();
    void serve();
    const AccessibleSnapshot* snapshot();
    const char* unique_name() const;

    // Listeners, as the registry reports them.
    void listener_registered(std::string bus, std::string event);
    void listener_deregistered(const std::string& bus, const std::string& event);
    // Starts or stops watching the objects on the UI thread as listeners come and go.
    void update_watching();
    bool anyone_wants(const std::string& event) const;
    // Sends the events that the UI thread has reported since the last call.
    void send_events();
    int send(const Event& event);

    static int find(sd_bus* bus, const char* path, const char* interface, void* userdata,
                    void** found, sd_bus_error* error);
    static int on_embedded(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int on_registry_signal(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int on_registered_events(sd_bus_message* reply, void* userdata, sd_bus_error* error);

    std::shared_ptr<AtspiBridge::Shared> shared_;
    BusPtr bus_;
    std::vector<SlotPtr> slots_;
    // Taken once per message, when a callback first needs it.
    std::optional<AccessibleSnapshot> snapshot_;
    Found found_{this, nullptr};
    // The registry's root, the application's parent, once the registry has embedded us.
    std::string parent_service_;
    std::string parent_path_ = NULL_PATH;
    std::int32_t application_id_ = 0;
    // (bus name, event) for every listener registration that the registry has reported.
    std::set<std::pair<std::string, std::string>> listeners_;
    bool watching_ = false;
};

} // namespace trellis::atspi
