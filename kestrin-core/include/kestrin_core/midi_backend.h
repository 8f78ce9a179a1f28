// The MIDI system as the engine sees it: clients that list ports, read their names and connect
// to one of them. The engine never talks to a MIDI library directly; the RtMidi back end is the
// process default, and tests install an in-memory one with a scoped guard.
//
// Use of one client, in order: ports(), then port_name() for any of the listed ports, then at
// most one connect(). A client is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin_core {

// A failure reported by the MIDI system: when connecting, reading a port's name or sending.
struct MidiError {
    enum class Kind : std::uint8_t {
        // The port is gone, or was never there.
        InvalidPort,
        // The MIDI system (driver, server or its threads) failed.
        DriverError,
        // The operation is not possible in this state or with these arguments.
        InvalidUse,
        // Anything the MIDI system does not classify.
        Unspecified,
    };

    Kind kind = Kind::Unspecified;
    std::string description;

    // The kind's name and the description, e.g. `DriverError("could not connect to the port")`.
    std::string debug_text() const;

    bool operator==(const MidiError&) const = default;
};

std::string_view midi_error_kind_name(MidiError::Kind kind);

template <typename T = void>
using MidiResult = std::expected<T, MidiError>;

// Called once per incoming message, on the MIDI system's callback thread: the time stamp in
// microseconds (as the back end counts it) and the message's bytes, valid for the call only.
// Whatever the handler captures (the caller's data) lives as long as the handler.
using MidiInputHandler = std::move_only_function<void(std::uint64_t timestamp_us,
                                                      std::span<const std::uint8_t> message)>;

// One port of a listing: its position in the list that ports() returned, in the system's order.
struct MidiPort {
    std::size_t index = 0;
};

// An open input. Destroying it closes the port: once the destructor has returned, the handler
// is not running and is never called again, and it (with everything it captured) has been
// released.
class MidiInputConnection {
public:
    virtual ~MidiInputConnection() = default;
};

// An open output. Destroying it resets and closes the port.
class MidiOutputConnection {
public:
    virtual ~MidiOutputConnection() = default;

    // Sends one whole message (a SysEx message goes out as one). Returns once the system has
    // taken all of it, so the connection may be closed right after a successful send.
    virtual MidiResult<> send(std::span<const std::uint8_t> message) = 0;
};

// An input client with no message class filtered out: SysEx, timing clock, time code and
// active sensing all reach the handler, a SysEx message of up to 1,024 bytes whole in one call.
class MidiInput {
public:
    virtual ~MidiInput() = default;

    // The input ports, in the system's order, never including this program's own ports. A
    // system that cannot be used (none installed, server not running) has no ports.
    virtual std::vector<MidiPort> ports() = 0;
    // The name of a listed port, or why it cannot be read.
    virtual MidiResult<std::string> port_name(const MidiPort& port) = 0;
    // Connects a listed port under `connection_name` and hands it the handler; uses up the
    // client. On refusal the handler has been released by the time this returns.
    virtual MidiResult<std::unique_ptr<MidiInputConnection>>
    connect(const MidiPort& port, std::string_view connection_name, MidiInputHandler handler) = 0;
};

// An output client; as MidiInput, without a handler.
class MidiOutput {
public:
    virtual ~MidiOutput() = default;

    virtual std::vector<MidiPort> ports() = 0;
    virtual MidiResult<std::string> port_name(const MidiPort& port) = 0;
    virtual MidiResult<std::unique_ptr<MidiOutputConnection>>
    connect(const MidiPort& port, std::string_view connection_name) = 0;
};

class MidiBackend {
public:
    virtual ~MidiBackend() = default;

    virtual std::unique_ptr<MidiInput> create_input() = 0;
    virtual std::unique_ptr<MidiOutput> create_output() = 0;
};

// The process's MIDI system: RtMidi unless a test has installed another.
MidiBackend& midi_backend();

// Installs `replacement` (nullptr restores RtMidi). It must outlive every use; tests install it
// before the code under test starts any thread.
void set_midi_backend(MidiBackend* replacement);

} // namespace kestrin_core
