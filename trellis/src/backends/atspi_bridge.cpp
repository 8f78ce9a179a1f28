/*
 * Connects the program to the AT-SPI accessibility bus through sd-bus, on a thread of its own. The
 * bridge thread owns the bus connection. It exports every object under one path prefix and answers
 * each query from a snapshot that it asks the UI thread to take. Actions are posted back to the UI
 * thread. While some client has event listeners registered, an AccessibleWatcher on the UI thread
 * queues the changes it finds and wakes the bridge thread through an eventfd. Both threads share
 * one Shared block; its mutex guards the stop flag, the change queue and pending snapshot answers.
 */
#include "trellis/backends/atspi_bridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include "atspi_connection.h"
#include "atspi_mapping.h"
#include "trellis/accessible_changes.h"

namespace trellis {

// State held by both the bridge and its thread; the mutex guards stopping, reported and each
// pending snapshot, and answered signals when one of them changes.
struct AtspiBridge::Shared {
    // What a change on the UI thread hands the bridge thread to send.
    struct Reported {
        AccessibleSnapshot after;
        std::vector<AccessibleEvent> events;
    };

    Platform* platform = nullptr;
    // An eventfd, or -1 if creating it failed, in which case no thread is started.
    int wake_fd = -1;
    std::mutex mutex;
    std::condition_variable answered;
    bool stopping = false;
    std::deque<Reported> reported;
    // UI thread only.
    AccessibleObjects objects;
    std::unique_ptr<AccessibleWatcher> watcher;
    std::thread thread;

    // An eventfd adds up its writes and one read clears them, so several wakes before the bridge
    // thread reads come to one round of sending.
    void wake_bridge_thread() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(wake_fd, &one, sizeof one);
    }
    bool stopped() {
        std::lock_guard lock(mutex);
        return stopping;
    }
};

namespace atspi {
namespace {

constexpr const char* LAUNCHER_SERVICE = "org.a11y.Bus";
constexpr const char* LAUNCHER_PATH = "/org/a11y/bus";
constexpr const char* LAUNCHER_INTERFACE = "org.a11y.Bus";
constexpr const char* REGISTRY_SERVICE = "org.a11y.atspi.Registry";
constexpr const char* REGISTRY_PATH = "/org/a11y/atspi/registry";
constexpr const char* REGISTRY_INTERFACE = "org.a11y.atspi.Registry";
constexpr const char* SOCKET_INTERFACE = "org.a11y.atspi.Socket";
constexpr const char* EVENT_INTERFACE = "org.a11y.atspi.Event.Object";

using Shared = AtspiBridge::Shared;

// result is filled only if the job ran; finished is set when the job is destroyed.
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
    // A moved-from job has no pending state, so only the last owner signals. The signal also comes
    // when the loop drops the job unrun, so the waiting bridge thread never waits for a job that
    // will not run.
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
        // When stopping, no snapshot is taken; the result stays empty and the waiter gets nullptr.
        if (shared_->stopped())
            return;
        // The snapshot is taken without the mutex held; the lock covers only storing the result.
        AccessibleSnapshot snapshot = shared_->objects.snapshot(*shared_->platform);
        std::lock_guard lock(shared_->mutex);
        pending_->result = std::move(snapshot);
    }

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<PendingSnapshot> pending_;
};

BusPtr open_bus(const std::string& address) {
    sd_bus* raw = nullptr;
    // An empty address means the user's own bus; any other address gets a fresh client connection
    // to it.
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
    // Asks the bus launcher for the accessibility bus address; a failed call, an unreadable reply
    // or an empty address gives nothing.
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

// How long poll() may sleep before sd-bus has a time-out of its own to handle.
int poll_timeout_ms(sd_bus* bus) {
    std::uint64_t until = 0;
    // No deadline means poll may wait without limit (-1).
    if (sd_bus_get_timeout(bus, &until) < 0 || until == std::numeric_limits<std::uint64_t>::max())
        return -1;
    // sd-bus counts in microseconds of CLOCK_MONOTONIC, as steady_clock does on Linux.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    const auto left = std::chrono::microseconds(until) - now;
    if (left <= std::chrono::microseconds::zero())
        return 0;
    // Rounded up, so poll does not wake just before the deadline and loop: 2500 microseconds left
    // gives 3 ms.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

int append_data(sd_bus_message* message, const Event& event, Connection& connection) {
    // Integers, doubles and strings are appended as variants of their own type; any other data is
    // an object reference wrapped in a variant. The first negative sd-bus result is returned.
    return std::visit(
        [&](const auto& data) -> int {
            using T = std::decay_t<decltype(data)>;
            int rc = 0;
            if constexpr (std::is_same_v<T, std::int32_t>)
                rc = sd_bus_message_append(message, "v", "i", data);
            else if constexpr (std::is_same_v<T, double>)
                rc = sd_bus_message_append(message, "v", "d", data);
            else if constexpr (std::is_same_v<T, std::string>)
                rc = sd_bus_message_append(message, "v", "s", data.c_str());
            else {
                rc = sd_bus_message_open_container(message, SD_BUS_TYPE_VARIANT, "(so)");
                if (rc >= 0)
                    rc = connection.append_reference(message, data.id);
                if (rc >= 0)
                    rc = sd_bus_message_close_container(message);
            }
            return rc;
        },
        event.data);
}

} // namespace

bool Connection::stopping() { return shared_->stopped(); }

// One snapshot is cached per message being processed. Otherwise the bridge thread blocks until the
// UI thread has run or dropped the job, or until stopping is set. The result is nullptr when
// posting fails, when the bridge is stopping, or when the job never ran.
const AccessibleSnapshot* Connection::snapshot() {
    if (snapshot_)
        return &*snapshot_;
    auto pending = std::make_shared<PendingSnapshot>();
    if (!shared_->platform->post(SnapshotJob(shared_, pending)))
        return nullptr;
    std::unique_lock lock(shared_->mutex);
    // Checking stopping too lets the destructor's notify_all release a thread that is waiting
    // here.
    shared_->answered.wait(lock, [&] { return pending->finished || shared_->stopping; });
    if (!pending->result)
        return nullptr;
    snapshot_ = std::move(pending->result);
    return &*snapshot_;
}

bool Connection::post_default_action(std::uint32_t id) {
    std::shared_ptr<Shared> shared = shared_;
    // The action runs later on the UI thread; the result says only whether it was posted.
    auto posted = shared_->platform->post([shared, id] {
        if (!shared->stopped())
            shared->objects.perform_default_action(*shared->platform, id);
    });
    return posted.has_value();
}

int Connection::find(sd_bus*, const char* path, const char* interface, void* userdata, void** found,
                     sd_bus_error*) {
    // Fallback lookup for every path under the prefix. Returning 0 tells sd-bus the object does
    // not exist for that interface. On success found_ holds the object, which points into
    // snapshot_ and is valid only until serve resets the snapshot after the message.
    auto& self = *static_cast<Connection*>(userdata);
    std::optional<std::uint32_t> id = id_of_path(path);
    if (!id)
        return 0;
    const AccessibleSnapshot* snapshot = self.snapshot();
    const AccessibleObject* object = snapshot ? snapshot->find(*id) : nullptr;
    if (object == nullptr || !implements(*object, interface))
        return 0;
    self.found_ = Found{&self, object};
    *found = &self.found_;
    return 1;
}

const char* Connection::unique_name() const {
    const char* name = nullptr;
    sd_bus_get_unique_name(bus_.get(), &name);
    // An empty name if the connection has none.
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
    // The application's parent is the socket the registry returned for Embed; until that reply is
    // stored, the service is this connection's own name.
    const char* service = parent_service_.empty() ? unique_name() : parent_service_.c_str();
    return sd_bus_message_append(message, "(so)", service, parent_path_.c_str());
}

bool Connection::connect(const std::string& session_bus_address) {
    // The session bus is used only to learn the accessibility bus address, and it is closed when
    // this returns.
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
    // Registers one fallback vtable per exported interface, all resolved through find, then asks
    // the registry to embed this application's root. Every slot is kept in slots_, so each
    // registration lasts as long as the connection.
    for (const auto& [interface, vtable] : exported_interfaces()) {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_fallback_vtable(bus_.get(), &slot, OBJECT_PREFIX, interface, vtable, find,
                                       this) < 0)
            return false;
        slots_.emplace_back(slot);
    }
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(bus_.get(), &slot, REGISTRY_SERVICE, ROOT_PATH, SOCKET_INTERFACE,
                                 "Embed", on_embedded, this, "(so)", unique_name(), ROOT_PATH) < 0)
        return false;
    slots_.emplace_back(slot);
    return true;
}

int Connection::on_embedded(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Connection*>(userdata);
    const char* service = nullptr;
    const char* path = nullptr;
    // An error reply or an unreadable one leaves the parent as it was.
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "(so)", &service, &path) < 0)
        return 0;
    self.parent_service_ = service;
    self.parent_path_ = path;
    return 0;
}

// Events cost the UI thread a snapshot after every change, so they are only sent while a
// client has asked the registry for some: first the listeners registered so far, then each
// registration and its end as the registry announces them.
bool Connection::watch_listeners() {
    sd_bus_slot* slot = nullptr;
    // Matches every signal on the registry's path and interface; on_registry_signal handles only
    // the two listener signals and ignores the rest.
    if (sd_bus_match_signal(bus_.get(), &slot, nullptr, REGISTRY_PATH, REGISTRY_INTERFACE, nullptr,
                            on_registry_signal, this) < 0)
        return false;
    slots_.emplace_back(slot);
    slot = nullptr;
    if (sd_bus_call_method_async(bus_.get(), &slot, REGISTRY_SERVICE, REGISTRY_PATH,
                                 REGISTRY_INTERFACE, "GetRegisteredEvents", on_registered_events,
                                 this, "") < 0)
        return false;
    slots_.emplace_back(slot);
    return true;
}

int Connection::on_registry_signal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Connection*>(userdata);
    const char* bus = nullptr;
    const char* event = nullptr;
    if (sd_bus_message_read(message, "ss", &bus, &event) < 0)
        return 0;
    if (sd_bus_message_is_signal(message, REGISTRY_INTERFACE, "EventListenerRegistered"))
        self.listener_registered(bus, event);
    else if (sd_bus_message_is_signal(message, REGISTRY_INTERFACE, "EventListenerDeregistered"))
        self.listener_deregistered(bus, event);
    return 0;
}

int Connection::on_registered_events(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Connection*>(userdata);
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ss)") < 0)
        return 0;
    const char* bus = nullptr;
    const char* event = nullptr;
    // Each (bus, event) pair in the reply counts as a registration, until the array ends.
    while (sd_bus_message_read(reply, "(ss)", &bus, &event) > 0)
        self.listener_registered(bus, event);
    return 0;
}

void Connection::listener_registered(std::string bus, std::string event) {
    listeners_.emplace(std::move(bus), std::move(event));
    update_watching();
}

// A listener that leaves the bus is deregistered with an empty event: all of its registrations.
void Connection::listener_deregistered(const std::string& bus, const std::string& event) {
    std::erase_if(listeners_, [&](const auto& listener) {
        return listener.first == bus && (event.empty() || listener.second == event);
    });
    update_watching();
}

void Connection::update_watching() {
    // Acts only when the answer changes: the first listener starts the watcher and the last to
    // leave stops it. The work is posted because the watcher lives on the UI thread.
    const bool wanted = !listeners_.empty();
    if (wanted == watching_)
        return;
    watching_ = wanted;
    std::shared_ptr<Shared> shared = shared_;
    (void)shared_->platform->post([shared, wanted] {
        if (shared->stopped())
            return;
        if (!wanted) {
            if (shared->watcher)
                shared->watcher->stop();
            return;
        }
        // The watcher is created once and reused after a stop. Its callback keeps a raw pointer to
        // Shared, which owns the watcher and so outlives it.
        if (!shared->watcher) {
            Shared* raw = shared.get();
            shared->watcher = std::make_unique<AccessibleWatcher>(
                *shared->platform, shared->objects,
                [raw](const AccessibleSnapshot& after, std::vector<AccessibleEvent> events) {
                    {
                        std::lock_guard lock(raw->mutex);
                        raw->reported.push_back({after, std::move(events)});
                    }
                    raw->wake_bridge_thread();
                });
        }
        shared->watcher->start();
    });
}

bool Connection::anyone_wants(const std::string& event) const {
    // True as soon as one registered listener's pattern covers the event name.
    for (const auto& listener : listeners_)
        if (listener_wants(listener.second, event))
            return true;
    return false;
}

int Connection::send(const Event& event) {
    sd_bus_message* raw = nullptr;
    // The signal carries the detail string, detail1, a zero, the data variant and an empty
    // dictionary; the first failing sd-bus result is returned.
    int rc = sd_bus_message_new_signal(bus_.get(), &raw, path_of(event.object).c_str(),
                                       EVENT_INTERFACE, event.member.c_str());
    MessagePtr signal(raw);
    if (rc < 0)
        return rc;
    if ((rc = sd_bus_message_append(signal.get(), "sii", event.detail.c_str(), event.detail1,
                                    std::int32_t{0})) < 0 ||
        (rc = append_data(signal.get(), event, *this)) < 0 ||
        (rc = sd_bus_message_append(signal.get(), "a{sv}", 0)) < 0)
        return rc;
    return sd_bus_send(bus_.get(), signal.get(), nullptr);
}

void Connection::send_events() {
    std::deque<Shared::Reported> reported;
    {
        std::lock_guard lock(shared_->mutex);
        // Swapping under the lock lets the UI thread keep queueing while these are sent without
        // the mutex. Each change is turned into signals against the snapshot that came with it.
        // The first failed send drops the rest of this batch.
        reported.swap(shared_->reported);
    }
    for (const Shared::Reported& changes : reported) {
        for (const AccessibleEvent& change : changes.events) {
            for (const Event& event : events(change, changes.after)) {
                if (anyone_wants(event.name()) && send(event) < 0)
                    return;
            }
        }
    }
}

void Connection::serve() {
    // Each turn processes one message. A positive result means there may be more, so the loop goes
    // round at once. Zero means it polls the bus descriptor and the wake eventfd until sd-bus's
    // own deadline. An interrupted poll simply loops. The destructor's wake makes poll return, so
    // the loop then sees stopping.
    while (!stopping()) {
        int rc = sd_bus_process(bus_.get(), nullptr);
        // A snapshot answers one message: the next one sees the components as they are then.
        snapshot_.reset();
        if (rc < 0)
            return;
        if (rc > 0)
            continue;
        const int events = sd_bus_get_events(bus_.get());
        if (events < 0)
            return;
        pollfd fds[] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(events), 0},
                        {shared_->wake_fd, POLLIN, 0}};
        if (poll(fds, 2, poll_timeout_ms(bus_.get())) < 0 && errno != EINTR)
            return;
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // Reading clears the eventfd counter before the queued changes are sent.
            [[maybe_unused]] ssize_t read_bytes = read(shared_->wake_fd, &count, sizeof count);
            send_events();
        }
    }
}

void Connection::run(const std::string& session_bus_address) {
    // Without the bus the program runs as before; there is nobody to tell.
    if (connect(session_bus_address) && export_objects() && watch_listeners())
        serve();
}

} // namespace atspi

std::unique_ptr<AtspiBridge> AtspiBridge::start(Platform& platform,
                                                std::string session_bus_address) {
    std::unique_ptr<AtspiBridge> bridge(new AtspiBridge());
    bridge->shared_ = std::make_shared<Shared>();
    bridge->shared_->platform = &platform;
    // If the eventfd cannot be made, a bridge with no thread is returned; the destructor handles
    // both cases.
    bridge->shared_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bridge->shared_->wake_fd < 0)
        return bridge;
    bridge->shared_->thread =
        std::thread([shared = bridge->shared_, address = std::move(session_bus_address)] {
            atspi::Connection(shared).run(address);
        });
    return bridge;
}

AtspiBridge::~AtspiBridge() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->answered.notify_all();
    if (shared_->wake_fd >= 0)
        shared_->wake_bridge_thread();
    if (shared_->thread.joinable())
        shared_->thread.join();
    // The watcher depends on the components' properties: it goes here, on the UI thread.
    shared_->watcher.reset();
    if (shared_->wake_fd >= 0)
        close(shared_->wake_fd);
}

} // namespace trellis
