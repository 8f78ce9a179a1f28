#include "trellis/backends/atspi_bridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <systemd/sd-bus.h>

#include "trellis/accessible_objects.h"

namespace trellis {
namespace {

constexpr const char* LAUNCHER_SERVICE = "org.a11y.Bus";
constexpr const char* LAUNCHER_PATH = "/org/a11y/bus";
constexpr const char* LAUNCHER_INTERFACE = "org.a11y.Bus";
constexpr const char* REGISTRY_SERVICE = "org.a11y.atspi.Registry";
constexpr const char* SOCKET_INTERFACE = "org.a11y.atspi.Socket";
constexpr const char* ACCESSIBLE_INTERFACE = "org.a11y.atspi.Accessible";
constexpr const char* ACTION_INTERFACE = "org.a11y.atspi.Action";
constexpr const char* VALUE_INTERFACE = "org.a11y.atspi.Value";
constexpr const char* APPLICATION_INTERFACE = "org.a11y.atspi.Application";
constexpr const char* OBJECT_PREFIX = "/org/a11y/atspi/accessible";
constexpr const char* ROOT_PATH = "/org/a11y/atspi/accessible/root";
constexpr const char* NULL_PATH = "/org/a11y/atspi/null";

// The only action a node offers, under the name screen readers know for pressing.
constexpr const char* DEFAULT_ACTION_NAME = "click";

// Numbers of the AT-SPI role and state enumerations.
enum AtspiRole : std::uint32_t {
    ROLE_FRAME = 23,
    ROLE_IMAGE = 27,
    ROLE_LABEL = 29,
    ROLE_PROGRESS_BAR = 42,
    ROLE_PUSH_BUTTON = 43,
    ROLE_UNKNOWN = 67,
    ROLE_APPLICATION = 75,
};
enum AtspiState : unsigned {
    STATE_CHECKED = 4,
    STATE_ENABLED = 8,
    STATE_SENSITIVE = 24,
    STATE_SHOWING = 25,
    STATE_VISIBLE = 30,
    STATE_INDETERMINATE = 32,
    STATE_CHECKABLE = 41,
};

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

std::uint32_t atspi_role(const AccessibleObject& object) {
    switch (object.kind) {
    case AccessibleObject::Kind::application:
        return ROLE_APPLICATION;
    case AccessibleObject::Kind::window:
        return ROLE_FRAME;
    case AccessibleObject::Kind::node:
        break;
    }
    switch (object.role) {
    case AccessibleRole::button:
        return ROLE_PUSH_BUTTON;
    case AccessibleRole::text:
        return ROLE_LABEL;
    case AccessibleRole::image:
        return ROLE_IMAGE;
    case AccessibleRole::progress_indicator:
        return ROLE_PROGRESS_BAR;
    case AccessibleRole::none:
        break;
    }
    return ROLE_UNKNOWN;
}

const char* role_name(std::uint32_t role) {
    switch (role) {
    case ROLE_APPLICATION:
        return "application";
    case ROLE_FRAME:
        return "frame";
    case ROLE_PUSH_BUTTON:
        return "push button";
    case ROLE_LABEL:
        return "label";
    case ROLE_IMAGE:
        return "image";
    case ROLE_PROGRESS_BAR:
        return "progress bar";
    default:
        return "unknown";
    }
}

bool is_progress(const AccessibleObject& object) {
    return object.kind == AccessibleObject::Kind::node &&
           object.role == AccessibleRole::progress_indicator;
}

std::array<std::uint32_t, 2> states(const AccessibleObject& object) {
    std::uint64_t bits = (1ull << STATE_VISIBLE) | (1ull << STATE_SHOWING);
    if (object.enabled)
        bits |= (1ull << STATE_ENABLED) | (1ull << STATE_SENSITIVE);
    if (object.checkable)
        bits |= 1ull << STATE_CHECKABLE;
    if (object.checked)
        bits |= 1ull << STATE_CHECKED;
    if (is_progress(object) && !object.value)
        bits |= 1ull << STATE_INDETERMINATE;
    return {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
}

std::string path_of(std::uint32_t id) {
    if (id == APPLICATION_OBJECT)
        return ROOT_PATH;
    return std::string(OBJECT_PREFIX) + "/" + std::to_string(id);
}

std::optional<std::uint32_t> id_of_path(std::string_view path) {
    if (path == ROOT_PATH)
        return APPLICATION_OBJECT;
    if (!path.starts_with(std::string(OBJECT_PREFIX) + "/"))
        return std::nullopt;
    path.remove_prefix(std::string_view(OBJECT_PREFIX).size() + 1);
    std::uint32_t id = 0;
    auto [end, error] = std::from_chars(path.data(), path.data() + path.size(), id);
    if (error != std::errc() || end != path.data() + path.size() || id == APPLICATION_OBJECT)
        return std::nullopt;
    return id;
}

} // namespace

struct AtspiBridge::Shared {
    Platform* platform = nullptr;
    int wake_fd = -1;
    std::mutex mutex;
    std::condition_variable answered;
    bool stopping = false;
    // UI thread only.
    AccessibleObjects objects;
    std::thread thread;
};

namespace {

using Shared = AtspiBridge::Shared;

struct PendingSnapshot {
    std::optional<AccessibleSnapshot> result;
    bool finished = false;
};

// Takes the snapshot on the UI thread. Whether it runs or is dropped unrun (the loop ended), its
// end tells the waiting bridge thread.
class SnapshotJob {
public:
    SnapshotJob(std::shared_ptr<Shared> shared, std::shared_ptr<PendingSnapshot> pending)
        : shared_(std::move(shared)), pending_(std::move(pending)) {}
    SnapshotJob(SnapshotJob&&) = default;
    ~SnapshotJob() {
        if (!pending_)
            return;
        {
            std::lock_guard lock(shared_->mutex);
            pending_->finished = true;
        }
        shared_->answered.notify_all();
    }

    void operator()() {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->stopping)
                return;
        }
        AccessibleSnapshot snapshot = shared_->objects.snapshot(*shared_->platform);
        std::lock_guard lock(shared_->mutex);
        pending_->result = std::move(snapshot);
    }

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<PendingSnapshot> pending_;
};

class Connection;

// What the object callbacks receive: the object that the path names, and the connection.
struct Found {
    Connection* connection;
    const AccessibleObject* object;
};

Found& target(void* userdata) { return *static_cast<Found*>(userdata); }

// The bridge thread's connection: everything here runs on that thread.
class Connection {
public:
    explicit Connection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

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
    bool stopping() {
        std::lock_guard lock(shared_->mutex);
        return shared_->stopping;
    }
    bool connect(const std::string& session_bus_address);
    bool export_objects();
    void serve();
    const AccessibleSnapshot* snapshot();
    const char* unique_name() const;

    static int find(sd_bus* bus, const char* path, const char* interface, void* userdata,
                    void** found, sd_bus_error* error);
    static int on_embedded(sd_bus_message* reply, void* userdata, sd_bus_error* error);

    std::shared_ptr<Shared> shared_;
    BusPtr bus_;
    std::vector<SlotPtr> slots_;
    SlotPtr embed_slot_;
    // Taken once per message, when a callback first needs it.
    std::optional<AccessibleSnapshot> snapshot_;
    Found found_{this, nullptr};
    // The registry's root, the application's parent, once the registry has embedded us.
    std::string parent_service_;
    std::string parent_path_ = NULL_PATH;
    std::int32_t application_id_ = 0;
};

const AccessibleSnapshot* Connection::snapshot() {
    if (snapshot_)
        return &*snapshot_;
    auto pending = std::make_shared<PendingSnapshot>();
    if (!shared_->platform->post(SnapshotJob(shared_, pending)))
        return nullptr;
    std::unique_lock lock(shared_->mutex);
    shared_->answered.wait(lock, [&] { return pending->finished || shared_->stopping; });
    if (!pending->result)
        return nullptr;
    snapshot_ = std::move(pending->result);
    return &*snapshot_;
}

bool Connection::post_default_action(std::uint32_t id) {
    std::shared_ptr<Shared> shared = shared_;
    auto posted = shared_->platform->post([shared, id] {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->stopping)
                return;
        }
        shared->objects.perform_default_action(*shared->platform, id);
    });
    return posted.has_value();
}

int Connection::find(sd_bus*, const char* path, const char* interface, void* userdata, void** found,
                     sd_bus_error*) {
    auto& self = *static_cast<Connection*>(userdata);
    std::optional<std::uint32_t> id = id_of_path(path);
    if (!id)
        return 0;
    const AccessibleSnapshot* snapshot = self.snapshot();
    const AccessibleObject* object = snapshot ? snapshot->find(*id) : nullptr;
    if (object == nullptr)
        return 0;
    const std::string_view name = interface;
    if ((name == ACTION_INTERFACE && !object->has_default_action) ||
        (name == VALUE_INTERFACE && !is_progress(*object)) ||
        (name == APPLICATION_INTERFACE && object->kind != AccessibleObject::Kind::application))
        return 0;
    self.found_ = Found{&self, object};
    *found = &self.found_;
    return 1;
}

const char* Connection::unique_name() const {
    const char* name = nullptr;
    sd_bus_get_unique_name(bus_.get(), &name);
    return name != nullptr ? name : "";
}

int Connection::append_reference(sd_bus_message* message, std::uint32_t id) {
    return sd_bus_message_append(message, "(so)", unique_name(), path_of(id).c_str());
}

int Connection::append_null_reference(sd_bus_message* message) {
    return sd_bus_message_append(message, "(so)", unique_name(), NULL_PATH);
}

int Connection::append_parent(sd_bus_message* message, const AccessibleObject& object) {
    if (object.kind != AccessibleObject::Kind::application)
        return append_reference(message, object.parent);
    const char* service = parent_service_.empty() ? unique_name() : parent_service_.c_str();
    return sd_bus_message_append(message, "(so)", service, parent_path_.c_str());
}

int reply_with(sd_bus_message* message, const std::function<int(sd_bus_message*)>& append) {
    sd_bus_message* raw = nullptr;
    int rc = sd_bus_message_new_method_return(message, &raw);
    MessagePtr reply(raw);
    if (rc < 0)
        return rc;
    if ((rc = append(reply.get())) < 0)
        return rc;
    return sd_bus_send(nullptr, reply.get(), nullptr);
}

int get_name(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
    return sd_bus_message_append(reply, "s", target(userdata).object->name.c_str());
}

int get_description(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                    void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", target(userdata).object->description.c_str());
}

int get_parent(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
               void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    return found.connection->append_parent(reply, *found.object);
}

int get_child_count(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                    void* userdata, sd_bus_error*) {
    auto count = static_cast<std::int32_t>(target(userdata).object->children.size());
    return sd_bus_message_append(reply, "i", count);
}

int get_empty_text(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                   sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "");
}

int child_at_index(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    std::int32_t index = 0;
    if (int rc = sd_bus_message_read(message, "i", &index); rc < 0)
        return rc;
    const auto& children = found.object->children;
    return reply_with(message, [&](sd_bus_message* reply) {
        if (index < 0 || static_cast<std::size_t>(index) >= children.size())
            return found.connection->append_null_reference(reply);
        return found.connection->append_reference(reply, children[static_cast<std::size_t>(index)]);
    });
}

int children(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    return reply_with(message, [&](sd_bus_message* reply) {
        int rc = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(so)");
        for (std::uint32_t child : found.object->children)
            if (rc >= 0)
                rc = found.connection->append_reference(reply, child);
        return rc < 0 ? rc : sd_bus_message_close_container(reply);
    });
}

int index_in_parent(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    std::int32_t index = -1;
    if (found.object->kind != AccessibleObject::Kind::application) {
        const AccessibleObject* parent = found.connection->object(found.object->parent);
        for (std::size_t i = 0; parent != nullptr && i < parent->children.size(); ++i)
            if (parent->children[i] == found.object->id)
                index = static_cast<std::int32_t>(i);
    }
    return sd_bus_reply_method_return(message, "i", index);
}

int relation_set(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "a(ua(so))", 0);
}

int role(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "u", atspi_role(*target(userdata).object));
}

int role_name_of(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "s",
                                      role_name(atspi_role(*target(userdata).object)));
}

int state(sd_bus_message* message, void* userdata, sd_bus_error*) {
    const auto bits = states(*target(userdata).object);
    return sd_bus_reply_method_return(message, "au", 2, bits[0], bits[1]);
}

int attributes(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "a{ss}", 0);
}

int application(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    return reply_with(message, [&](sd_bus_message* reply) {
        return found.connection->append_reference(reply, APPLICATION_OBJECT);
    });
}

int interfaces(sd_bus_message* message, void* userdata, sd_bus_error*) {
    const AccessibleObject& object = *target(userdata).object;
    return reply_with(message, [&](sd_bus_message* reply) {
        int rc = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "s");
        if (rc >= 0)
            rc = sd_bus_message_append(reply, "s", ACCESSIBLE_INTERFACE);
        if (rc >= 0 && object.kind == AccessibleObject::Kind::application)
            rc = sd_bus_message_append(reply, "s", APPLICATION_INTERFACE);
        if (rc >= 0 && object.has_default_action)
            rc = sd_bus_message_append(reply, "s", ACTION_INTERFACE);
        if (rc >= 0 && is_progress(object))
            rc = sd_bus_message_append(reply, "s", VALUE_INTERFACE);
        return rc < 0 ? rc : sd_bus_message_close_container(reply);
    });
}

int get_action_count(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "i", std::int32_t{1});
}

int action_name(sd_bus_message* message, void*, sd_bus_error*) {
    std::int32_t index = 0;
    if (int rc = sd_bus_message_read(message, "i", &index); rc < 0)
        return rc;
    return sd_bus_reply_method_return(message, "s", index == 0 ? DEFAULT_ACTION_NAME : "");
}

int action_empty_text(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "s", "");
}

int actions(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "a(sss)", 1, DEFAULT_ACTION_NAME, "", "");
}

int do_action(sd_bus_message* message, void* userdata, sd_bus_error*) {
    Found& found = target(userdata);
    std::int32_t index = 0;
    if (int rc = sd_bus_message_read(message, "i", &index); rc < 0)
        return rc;
    const bool done = index == 0 && found.connection->post_default_action(found.object->id);
    return sd_bus_reply_method_return(message, "b", static_cast<int>(done));
}

int get_value(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
              void* userdata, sd_bus_error*) {
    const AccessibleObject& object = *target(userdata).object;
    const std::string_view name = property;
    double value = 0.0;
    if (name == "CurrentValue")
        value = object.value.value_or(0.0);
    else if (name == "MinimumValue")
        value = object.minimum;
    else if (name == "MaximumValue")
        value = object.maximum;
    return sd_bus_message_append(reply, "d", value);
}

int get_value_text(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                   void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", target(userdata).object->value_text.c_str());
}

int get_toolkit_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                     void*, sd_bus_error*) {
    const std::string_view name = property;
    const char* text = name == "ToolkitName" ? "trellis" : name == "AtspiVersion" ? "2.1" : "1.0";
    return sd_bus_message_append(reply, "s", text);
}

int get_application_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                       void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", target(userdata).connection->application_id());
}

// The registry numbers the applications it knows; the number is only kept to be told back.
int set_application_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* value,
                       void* userdata, sd_bus_error*) {
    return sd_bus_message_read(value, "i", &target(userdata).connection->application_id());
}

int locale(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "s", "");
}

const sd_bus_vtable ACCESSIBLE_VTABLE[] = {
    SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Name", "s", get_name, 0, 0),
    SD_BUS_PROPERTY("Description", "s", get_description, 0, 0),
    SD_BUS_PROPERTY("Parent", "(so)", get_parent, 0, 0),
    SD_BUS_PROPERTY("ChildCount", "i", get_child_count, 0, 0),
    SD_BUS_PROPERTY("Locale", "s", get_empty_text, 0, 0),
    SD_BUS_PROPERTY("AccessibleId", "s", get_empty_text, 0, 0),
    SD_BUS_METHOD("GetChildAtIndex", "i", "(so)", child_at_index, 0),
    SD_BUS_METHOD("GetChildren", "", "a(so)", children, 0),
    SD_BUS_METHOD("GetIndexInParent", "", "i", index_in_parent, 0),
    SD_BUS_METHOD("GetRelationSet", "", "a(ua(so))", relation_set, 0),
    SD_BUS_METHOD("GetRole", "", "u", role, 0),
    SD_BUS_METHOD("GetRoleName", "", "s", role_name_of, 0),
    SD_BUS_METHOD("GetLocalizedRoleName", "", "s", role_name_of, 0),
    SD_BUS_METHOD("GetState", "", "au", state, 0),
    SD_BUS_METHOD("GetAttributes", "", "a{ss}", attributes, 0),
    SD_BUS_METHOD("GetApplication", "", "(so)", application, 0),
    SD_BUS_METHOD("GetInterfaces", "", "as", interfaces, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable ACTION_VTABLE[] = {
    SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("NActions", "i", get_action_count, 0, 0),
    SD_BUS_METHOD("GetDescription", "i", "s", action_empty_text, 0),
    SD_BUS_METHOD("GetName", "i", "s", action_name, 0),
    SD_BUS_METHOD("GetLocalizedName", "i", "s", action_name, 0),
    SD_BUS_METHOD("GetKeyBinding", "i", "s", action_empty_text, 0),
    SD_BUS_METHOD("GetActions", "", "a(sss)", actions, 0),
    SD_BUS_METHOD("DoAction", "i", "b", do_action, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable VALUE_VTABLE[] = {
    SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("MinimumValue", "d", get_value, 0, 0),
    SD_BUS_PROPERTY("MaximumValue", "d", get_value, 0, 0),
    SD_BUS_PROPERTY("MinimumIncrement", "d", get_value, 0, 0),
    SD_BUS_PROPERTY("CurrentValue", "d", get_value, 0, 0),
    SD_BUS_PROPERTY("Text", "s", get_value_text, 0, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable APPLICATION_VTABLE[] = {
    SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("ToolkitName", "s", get_toolkit_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Version", "s", get_toolkit_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AtspiVersion", "s", get_toolkit_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_WRITABLE_PROPERTY("Id", "i", get_application_id, set_application_id, 0, 0),
    SD_BUS_METHOD("GetLocale", "u", "s", locale, 0),
    SD_BUS_VTABLE_END,
};

BusPtr open_bus(const std::string& address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        if (sd_bus_open_user(&raw) < 0)
            return nullptr;
        return BusPtr(raw);
    }
    if (sd_bus_new(&raw) < 0)
        return nullptr;
    BusPtr bus(raw);
    if (sd_bus_set_address(bus.get(), address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus.get(), 1) < 0 || sd_bus_start(bus.get()) < 0)
        return nullptr;
    return bus;
}

bool set_timeout(sd_bus* bus) {
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(BUS_TIMEOUT);
    return sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(usec.count())) >= 0;
}

std::optional<std::string> accessibility_bus_address(sd_bus* session) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    int rc = sd_bus_call_method(session, LAUNCHER_SERVICE, LAUNCHER_PATH, LAUNCHER_INTERFACE,
                                "GetAddress", &error, &raw, "");
    sd_bus_error_free(&error);
    MessagePtr reply(raw);
    const char* address = nullptr;
    if (rc < 0 || sd_bus_message_read(reply.get(), "s", &address) < 0 || address == nullptr ||
        *address == '\0')
        return std::nullopt;
    return std::string(address);
}

bool Connection::connect(const std::string& session_bus_address) {
    BusPtr session = open_bus(session_bus_address);
    if (!session || !set_timeout(session.get()))
        return false;
    std::optional<std::string> address = accessibility_bus_address(session.get());
    if (!address)
        return false;
    bus_ = open_bus(*address);
    return bus_ && set_timeout(bus_.get());
}

bool Connection::export_objects() {
    const std::pair<const char*, const sd_bus_vtable*> tables[] = {
        {ACCESSIBLE_INTERFACE, ACCESSIBLE_VTABLE},
        {ACTION_INTERFACE, ACTION_VTABLE},
        {VALUE_INTERFACE, VALUE_VTABLE},
        {APPLICATION_INTERFACE, APPLICATION_VTABLE},
    };
    for (const auto& [interface, vtable] : tables) {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_fallback_vtable(bus_.get(), &slot, OBJECT_PREFIX, interface, vtable, find,
                                       this) < 0)
            return false;
        slots_.emplace_back(slot);
    }
    const char* name = nullptr;
    if (sd_bus_get_unique_name(bus_.get(), &name) < 0)
        return false;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(bus_.get(), &slot, REGISTRY_SERVICE, ROOT_PATH, SOCKET_INTERFACE,
                                 "Embed", on_embedded, this, "(so)", name, ROOT_PATH) < 0)
        return false;
    embed_slot_.reset(slot);
    return true;
}

int Connection::on_embedded(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Connection*>(userdata);
    const char* service = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "(so)", &service, &path) < 0)
        return 0;
    self.parent_service_ = service;
    self.parent_path_ = path;
    return 0;
}

std::uint64_t monotonic_usec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1'000u;
}

void Connection::serve() {
    while (!stopping()) {
        int rc = sd_bus_process(bus_.get(), nullptr);
        // A snapshot answers one message: the next one sees the components as they are then.
        snapshot_.reset();
        if (rc < 0)
            return;
        if (rc > 0)
            continue;
        int timeout_ms = -1;
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(bus_.get(), &until) >= 0 &&
            until != std::numeric_limits<std::uint64_t>::max()) {
            const std::uint64_t now = monotonic_usec();
            timeout_ms = until > now ? static_cast<int>((until - now + 999) / 1000) : 0;
        }
        const int events = sd_bus_get_events(bus_.get());
        if (events < 0)
            return;
        pollfd fds[] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(events), 0},
                        {shared_->wake_fd, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR)
            return;
    }
}

void Connection::run(const std::string& session_bus_address) {
    // Without the bus the program runs as before; there is nobody to tell.
    if (connect(session_bus_address) && export_objects())
        serve();
}

} // namespace

std::unique_ptr<AtspiBridge> AtspiBridge::start(Platform& platform,
                                                std::string session_bus_address) {
    std::unique_ptr<AtspiBridge> bridge(new AtspiBridge());
    bridge->shared_ = std::make_shared<Shared>();
    bridge->shared_->platform = &platform;
    bridge->shared_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bridge->shared_->wake_fd < 0)
        return bridge;
    bridge->shared_->thread =
        std::thread([shared = bridge->shared_, address = std::move(session_bus_address)] {
            Connection(shared).run(address);
        });
    return bridge;
}

AtspiBridge::~AtspiBridge() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->answered.notify_all();
    if (shared_->wake_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(shared_->wake_fd, &one, sizeof one);
    }
    if (shared_->thread.joinable())
        shared_->thread.join();
    if (shared_->wake_fd >= 0)
        close(shared_->wake_fd);
}

} // namespace trellis
