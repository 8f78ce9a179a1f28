// An in-memory MIDI system for tests: scripted port lists, refused connects, messages handed to
// the open input at any moment, and a record of everything the code under test did (listings,
// connects, sent messages, closes, in order).
//
// Typical use:
//
//     testing_support::ScopedFakeMidi midi;
//     midi->set_input_ports({{"Orvane MIDI 1"}});
//     midi->set_output_ports({{"Orvane MIDI 1"}});
//     midi->set_event_hook([&](const FakeMidiEvent& event) {
//         if (event.kind == FakeMidiEvent::Kind::Send) midi->deliver(reply);
//     });
//
// All members may be called from any thread. The hook runs on the thread that caused the
// event, after the fake has recorded it and outside every lock of the fake, so it may call
// deliver() or change the scripted ports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrin_core/midi_backend.h"

namespace testing_support {

struct FakeMidiPort {
    // std::nullopt: the port's name cannot be read.
    std::optional<std::string> name;
    // Set: connecting to the port is refused with this error.
    std::optional<kestrin_core::MidiError> refusal = std::nullopt;
};

struct FakeMidiEvent {
    enum class Kind {
        ListInputs,
        // An input connected; `port` is the port's name, `connection_name` the name given.
        ConnectInput,
        // An input connect refused; the handler has already been released.
        RefuseInput,
        ListOutputs,
        ConnectOutput,
        RefuseOutput,
        // A message handed to an output (`bytes`), whether or not the send succeeded.
        Send,
        // An input closed: its handler is no longer called.
        CloseInput,
        // The handler of an input (and what it captured) released, after a close or refusal.
        ReleaseHandler,
        CloseOutput,
    };

    Kind kind;
    std::string port;
    std::string connection_name;
    std::vector<std::uint8_t> bytes;
};

class FakeMidiBackend final : public kestrin_core::MidiBackend {
public:
    FakeMidiBackend();
    ~FakeMidiBackend() override;

    // The ports the next listings show, in order. Both lists start empty.
    void set_input_ports(std::vector<FakeMidiPort> ports);
    void set_output_ports(std::vector<FakeMidiPort> ports);
    // From now on every send fails with `error` (std::nullopt: sends succeed again).
    void fail_sends(std::optional<kestrin_core::MidiError> error);
    // From now on every send of exactly `message` fails with `error`.
    void fail_sends_of(std::vector<std::uint8_t> message, kestrin_core::MidiError error);
    // Called after every event; replaces the previous hook (empty: none).
    void set_event_hook(std::function<void(const FakeMidiEvent&)> hook);

    // From now on, asking for a client does not return until release_held_clients() or the
    // backend's end: a MIDI system that never answers.
    void hold_client_creation();
    // Lets every held creation return (with a client of the scripted ports), and later ones
    // return at once again.
    void release_held_clients();
    // Waits up to `limit` until `count` creations are being held; whether they are.
    bool wait_for_held_creations(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits up to `limit` until no client made by this backend exists any more; whether so.
    bool wait_for_clients_released(std::chrono::milliseconds limit) const;

    // Hands the message to the handler of every open input, on the calling thread, as the MIDI
    // system's thread would. Returns how many handlers received it (0: no input open, the
    // message is lost as it would be on a real port). A close waits for a delivery in progress.
    std::size_t deliver(std::vector<std::uint8_t> message, std::uint64_t timestamp_us = 0);

    std::vector<FakeMidiEvent> events() const;
    std::vector<FakeMidiEvent::Kind> event_kinds() const;
    // The bytes of every send, in order.
    std::vector<std::vector<std::uint8_t>> sent() const;
    std::size_t open_inputs() const;
    std::size_t open_outputs() const;
    void clear_events();

    std::unique_ptr<kestrin_core::MidiInput> create_input() override;
    std::unique_ptr<kestrin_core::MidiOutput> create_output() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Installs a FakeMidiBackend as the process's MIDI system for the lifetime of the guard.
class ScopedFakeMidi {
public:
    ScopedFakeMidi();
    ~ScopedFakeMidi();
    ScopedFakeMidi(const ScopedFakeMidi&) = delete;
    ScopedFakeMidi& operator=(const ScopedFakeMidi&) = delete;

    FakeMidiBackend& operator*() { return backend_; }
    FakeMidiBackend* operator->() { return &backend_; }

private:
    FakeMidiBackend backend_;
};

} // namespace testing_support
