/*
 * Lets tests drive MIDI client code without hardware: ScopedFakeMidi installs a FakeMidiBackend,
 * whose create_input and create_output hand out clients sharing one State. Clients list the
 * configured ports, open connections that may be refused, and send messages that may be made to
 * fail; every step is recorded as an event and passed to an optional hook. Tests push incoming
 * messages to all open inputs with deliver. Client creation can be held and released, and because
 * the State is shared, clients and connections may outlive the backend.
 */
#include "testing/fake_midi.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace testing_support {

using kestrin_core::MidiError;
using kestrin_core::MidiInputHandler;
using kestrin_core::MidiPort;
using kestrin_core::MidiResult;

namespace {

// One open input's handler. The call mutex is held while the handler runs, so a close that
// takes it knows no call is in progress and none will follow.
struct InputSlot {
    // Starts open; the connection's destructor closes it and takes the handler away.
    explicit InputSlot(MidiInputHandler h) : handler(std::move(h)) {}

    std::mutex call_mutex;
    bool open = true;
    MidiInputHandler handler;
};

} // namespace

// Shared through shared_ptr by the backend and everything it hands out. `mutex` guards every field
// here; handler calls are guarded separately by each InputSlot's call_mutex.
struct FakeMidiBackend::State {
    mutable std::mutex mutex;
    std::vector<FakeMidiPort> inputs;
    std::vector<FakeMidiPort> outputs;
    std::optional<MidiError> send_failure;
    std::vector<std::pair<std::vector<std::uint8_t>, MidiError>> failing_messages;
    std::function<void(const FakeMidiEvent&)> hook;
    std::vector<FakeMidiEvent> events;
    std::vector<std::shared_ptr<InputSlot>> open_inputs;
    std::size_t open_outputs = 0;
    // Client creations: whether they are held, how many are, and how many clients exist or are
    // being made.
    std::condition_variable clients_changed;
    bool holding = false;
    std::size_t held = 0;
    std::size_t live_clients = 0;

    // Called without the lock held. A held creation counts itself and wakes
    // wait_for_held_creations, then sleeps until release_held_clients clears `holding`.
    void wait_while_held() {
        std::unique_lock lock(mutex);
        if (!holding)
            return;
        ++held;
        clients_changed.notify_all();
        clients_changed.wait(lock, [&] { return !holding; });
        --held;
    }

    // Called before the hold, so wait_for_clients_released also waits for creations still in
    // progress.
    void client_made() {
        std::lock_guard lock(mutex);
        ++live_clients;
    }

    void client_gone() {
        std::lock_guard lock(mutex);
        --live_clients;
        clients_changed.notify_all();
    }

    // The hook is copied under the lock and called after the lock is released, so it may call back
    // into the backend (events(), deliver) without deadlock; it runs on whichever thread records
    // the event.
    void record(FakeMidiEvent event) {
        std::function<void(const FakeMidiEvent&)> current_hook;
        {
            std::lock_guard lock(mutex);
            events.push_back(event);
            current_hook = hook;
        }
        if (current_hook)
            current_hook(event);
    }
};

namespace {

using State = FakeMidiBackend::State;

MidiError invalid_port() { return MidiError{MidiError::Kind::InvalidPort, "no such port"}; }

// Looks the port up in the list taken at the last ports() call, not in the current configuration:
// an index past that list is InvalidPort, and a port configured without a name gives DriverError.
MidiResult<std::string> listed_name(const std::vector<FakeMidiPort>& listed, const MidiPort& port) {
    if (port.index >= listed.size())
        return std::unexpected(invalid_port());
    if (!listed[port.index].name)
        return std::unexpected(
            MidiError{MidiError::Kind::DriverError, "the port's name cannot be read"});
    return *listed[port.index].name;
}

// Handle i is simply index i into that snapshot.
std::vector<MidiPort> handles(std::size_t count) {
    std::vector<MidiPort> ports(count);
    for (std::size_t i = 0; i < count; ++i)
        ports[i].index = i;
    return ports;
}

class FakeInputConnection final : public kestrin_core::MidiInputConnection {
public:
    FakeInputConnection(std::shared_ptr<State> state, std::shared_ptr<InputSlot> slot,
                        std::string port)
        : state_(std::move(state)), slot_(std::move(slot)), port_(std::move(port)) {}

    // Taking call_mutex waits for any handler call in progress, and none starts once open is
    // false. The handler is destroyed only after both locks are released and CloseInput is
    // recorded, so the events read CloseInput then ReleaseHandler, and a handler's destructor can
    // use the backend.
    ~FakeInputConnection() override {
        MidiInputHandler released;
        {
            std::lock_guard lock(slot_->call_mutex);
            slot_->open = false;
            released = std::move(slot_->handler);
            slot_->handler = nullptr;
        }
        {
            std::lock_guard lock(state_->mutex);
            std::erase(state_->open_inputs, slot_);
        }
        state_->record({FakeMidiEvent::Kind::CloseInput, port_, {}, {}});
        released = nullptr;
        state_->record({FakeMidiEvent::Kind::ReleaseHandler, port_, {}, {}});
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<InputSlot> slot_;
    std::string port_;
};

class FakeInput final : public kestrin_core::MidiInput {
public:
    // Counted as a client from the moment it was asked for (see create_input).
    explicit FakeInput(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~FakeInput() override { state_->client_gone(); }

    // Each listing takes a fresh snapshot; later set_input_ports calls affect connect and
    // port_name only after ports() is called again.
    std::vector<MidiPort> ports() override {
        {
            std::lock_guard lock(state_->mutex);
            listed_ = state_->inputs;
        }
        state_->record({FakeMidiEvent::Kind::ListInputs, {}, {}, {}});
        return handles(listed_.size());
    }

    MidiResult<std::string> port_name(const MidiPort& port) override {
        return listed_name(listed_, port);
    }

    // The handler is given up on every path: on a bad index or a refusal it is destroyed at once
    // and ReleaseHandler is recorded, and on success it moves into an InputSlot. A bad index
    // records no RefuseInput and no port name.
    MidiResult<std::unique_ptr<kestrin_core::MidiInputConnection>>
    connect(const MidiPort& port, std::string_view connection_name,
            MidiInputHandler handler) override {
        if (port.index >= listed_.size()) {
            handler = nullptr;
            state_->record({FakeMidiEvent::Kind::ReleaseHandler, {}, {}, {}});
            return std::unexpected(invalid_port());
        }
        const FakeMidiPort& chosen = listed_[port.index];
        std::string name = chosen.name.value_or("");
        if (chosen.refusal) {
            state_->record(
                {FakeMidiEvent::Kind::RefuseInput, name, std::string(connection_name), {}});
            handler = nullptr;
            state_->record({FakeMidiEvent::Kind::ReleaseHandler, name, {}, {}});
            return std::unexpected(*chosen.refusal);
        }
        // Registered before the connection is made, so deliver can reach the slot from here on.
        auto slot = std::make_shared<InputSlot>(std::move(handler));
        {
            std::lock_guard lock(state_->mutex);
            state_->open_inputs.push_back(slot);
        }
        // Made before the event so that a hook may already deliver to this input.
        auto connection = std::make_unique<FakeInputConnection>(state_, slot, name);
        state_->record({FakeMidiEvent::Kind::ConnectInput, name, std::string(connection_name), {}});
        return connection;
    }

private:
    std::shared_ptr<State> state_;
    std::vector<FakeMidiPort> listed_;
};

class FakeOutputConnection final : public kestrin_core::MidiOutputConnection {
public:
    FakeOutputConnection(std::shared_ptr<State> state, std::string port)
        : state_(std::move(state)), port_(std::move(port)) {}

    ~FakeOutputConnection() override {
        {
            std::lock_guard lock(state_->mutex);
            // Balances the increment in FakeOutput::connect.
            --state_->open_outputs;
        }
        state_->record({FakeMidiEvent::Kind::CloseOutput, port_, {}, {}});
    }

    // A matching entry of failing_messages overrides the general failure, and the last matching
    // entry wins. Send is recorded even when it fails, so sent() lists failed messages as well.
    MidiResult<> send(std::span<const std::uint8_t> message) override {
        std::optional<MidiError> failure;
        {
            std::lock_guard lock(state_->mutex);
            failure = state_->send_failure;
            for (const auto& [bytes, error] : state_->failing_messages)
                if (std::equal(bytes.begin(), bytes.end(), message.begin(), message.end()))
                    failure = error;
        }
        state_->record({FakeMidiEvent::Kind::Send, port_, {}, {message.begin(), message.end()}});
        if (failure)
            return std::unexpected(*failure);
        return {};
    }

private:
    std::shared_ptr<State> state_;
    std::string port_;
};

class FakeOutput final : public kestrin_core::MidiOutput {
public:
    // Counted as a client from the moment it was asked for (see create_input).
    explicit FakeOutput(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~FakeOutput() override { state_->client_gone(); }

    std::vector<MidiPort> ports() override {
        {
            std::lock_guard lock(state_->mutex);
            listed_ = state_->outputs;
        }
        state_->record({FakeMidiEvent::Kind::ListOutputs, {}, {}, {}});
        return handles(listed_.size());
    }

    MidiResult<std::string> port_name(const MidiPort& port) override {
        return listed_name(listed_, port);
    }

    MidiResult<std::unique_ptr<kestrin_core::MidiOutputConnection>>
    connect(const MidiPort& port, std::string_view connection_name) override {
        // Unlike input connect, a bad index records no event here.
        if (port.index >= listed_.size())
            return std::unexpected(invalid_port());
        const FakeMidiPort& chosen = listed_[port.index];
        std::string name = chosen.name.value_or("");
        if (chosen.refusal) {
            state_->record(
                {FakeMidiEvent::Kind::RefuseOutput, name, std::string(connection_name), {}});
            return std::unexpected(*chosen.refusal);
        }
        {
            std::lock_guard lock(state_->mutex);
            ++state_->open_outputs;
        }
        auto connection = std::make_unique<FakeOutputConnection>(state_, name);
        state_->record(
            {FakeMidiEvent::Kind::ConnectOutput, name, std::string(connection_name), {}});
        return connection;
    }

private:
    std::shared_ptr<State> state_;
    std::vector<FakeMidiPort> listed_;
};

} // namespace

FakeMidiBackend::FakeMidiBackend() : state_(std::make_shared<State>()) {}

// A creation still held would otherwise never end.
FakeMidiBackend::~FakeMidiBackend() { release_held_clients(); }

// From now on create_input and create_output block in wait_while_held until release_held_clients.
void FakeMidiBackend::hold_client_creation() {
    std::lock_guard lock(state_->mutex);
    state_->holding = true;
}

void FakeMidiBackend::release_held_clients() {
    std::lock_guard lock(state_->mutex);
    state_->holding = false;
    state_->clients_changed.notify_all();
}

// True once at least `count` creations are blocked at the same time, false when `limit` runs out
// first.
bool FakeMidiBackend::wait_for_held_creations(std::size_t count,
                                              std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->clients_changed.wait_for(lock, limit, [&] { return state_->held >= count; });
}

// True once every client made, including any still being created, has been destroyed.
bool FakeMidiBackend::wait_for_clients_released(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->clients_changed.wait_for(lock, limit, [&] { return state_->live_clients == 0; });
}

void FakeMidiBackend::set_input_ports(std::vector<FakeMidiPort> ports) {
    std::lock_guard lock(state_->mutex);
    state_->inputs = std::move(ports);
}

void FakeMidiBackend::set_output_ports(std::vector<FakeMidiPort> ports) {
    std::lock_guard lock(state_->mutex);
    state_->outputs = std::move(ports);
}

void FakeMidiBackend::fail_sends(std::optional<MidiError> error) {
    std::lock_guard lock(state_->mutex);
    state_->send_failure = std::move(error);
}

void FakeMidiBackend::fail_sends_of(std::vector<std::uint8_t> message, MidiError error) {
    std::lock_guard lock(state_->mutex);
    state_->failing_messages.emplace_back(std::move(message), std::move(error));
}

void FakeMidiBackend::set_event_hook(std::function<void(const FakeMidiEvent&)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->hook = std::move(hook);
}

// Open slots are copied under the state mutex, and each handler is then called with only its own
// call_mutex held, so a handler may use the backend; a connection closed in the meantime is
// skipped. The same message goes to every open input; the result counts the handlers called, 0
// when none is open.
std::size_t FakeMidiBackend::deliver(std::vector<std::uint8_t> message,
                                     std::uint64_t timestamp_us) {
    std::vector<std::shared_ptr<InputSlot>> targets;
    {
        std::lock_guard lock(state_->mutex);
        targets = state_->open_inputs;
    }
    std::size_t delivered = 0;
    for (const auto& slot : targets) {
        std::lock_guard lock(slot->call_mutex);
        if (!slot->open || !slot->handler)
            continue;
        slot->handler(timestamp_us, message);
        ++delivered;
    }
    return delivered;
}

std::vector<FakeMidiEvent> FakeMidiBackend::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

std::vector<FakeMidiEvent::Kind> FakeMidiBackend::event_kinds() const {
    std::lock_guard lock(state_->mutex);
    std::vector<FakeMidiEvent::Kind> kinds;
    for (const auto& event : state_->events)
        kinds.push_back(event.kind);
    return kinds;
}

// Only Send events, failed sends included, in the order they were made.
std::vector<std::vector<std::uint8_t>> FakeMidiBackend::sent() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::vector<std::uint8_t>> messages;
    for (const auto& event : state_->events)
        if (event.kind == FakeMidiEvent::Kind::Send)
            messages.push_back(event.bytes);
    return messages;
}

std::size_t FakeMidiBackend::open_inputs() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_inputs.size();
}

std::size_t FakeMidiBackend::open_outputs() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_outputs;
}

// Only the event log is cleared; the open-connection counts and the configuration stay.
void FakeMidiBackend::clear_events() {
    std::lock_guard lock(state_->mutex);
    state_->events.clear();
}

// Neither touches the backend itself once held: it may be gone by the time they return.
std::unique_ptr<kestrin_core::MidiInput> FakeMidiBackend::create_input() {
    // The copy keeps State alive while the creation is held, even if the backend is destroyed
    // meanwhile.
    std::shared_ptr<State> state = state_;
    state->client_made();
    state->wait_while_held();
    return std::make_unique<FakeInput>(std::move(state));
}

std::unique_ptr<kestrin_core::MidiOutput> FakeMidiBackend::create_output() {
    std::shared_ptr<State> state = state_;
    state->client_made();
    state->wait_while_held();
    return std::make_unique<FakeOutput>(std::move(state));
}

// Installs this object's backend for its lifetime; the destructor resets the backend to nullptr,
// not to whatever was installed before.
ScopedFakeMidi::ScopedFakeMidi() { kestrin_core::set_midi_backend(&backend_); }

ScopedFakeMidi::~ScopedFakeMidi() { kestrin_core::set_midi_backend(nullptr); }

} // namespace testing_support
