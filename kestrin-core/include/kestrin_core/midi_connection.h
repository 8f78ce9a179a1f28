// The MIDI link to the synthesizer: finding and opening its input and output ports, and the
// SysEx commands, the only thing the program ever sends on MIDI.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "kestrin_core/link_error.h"
#include "kestrin_core/midi_backend.h"

namespace kestrin_core {

// The product name: the prefix of the synthesizer's port names, and the name under which the
// program connects to them.
inline constexpr std::string_view PRODUCT_NAME = "Orvane";

// How long the MIDI system may take to make a client (to start talking to ALSA's sequencer or a
// JACK server) before it counts as a system that cannot be used, as if none were installed. A
// JACK server that accepts connections but never answers, or whose registry lock a stopped
// client holds, would otherwise keep the caller waiting for good. Measured on the process clock.
inline constexpr std::chrono::seconds MIDI_SYSTEM_ANSWER_LIMIT{5};

// The synthesizer's commands; the value is the command byte of the message.
enum class SysexCommand : std::uint8_t {
    EnterMassStorage = 0,
    StartBootloader = 1,
    StartVoice = 2,
    RestoreUsbMidi = 3,
    RequestVersion = 4,
};

inline constexpr std::size_t SYSEX_COMMAND_LENGTH = 8; // bytes

// The eight bytes sent for each command: SysEx start, the maker's ID 00 6E 35, 7E 03, the
// command byte and SysEx end.
std::span<const std::uint8_t, SYSEX_COMMAND_LENGTH> sysex_command_message(SysexCommand command);

// The synthesizer's input and output, open. Owned by the caller of open_midi_connection and
// used by one thread at a time. Releasing it closes the input first (the handler stops and is
// released with its data), then the output.
class MidiConnection {
public:
    MidiConnection(std::unique_ptr<MidiInputConnection> input,
                   std::unique_ptr<MidiOutputConnection> output);
    MidiConnection(MidiConnection&&) noexcept = default;
    MidiConnection& operator=(MidiConnection&& other) noexcept;
    ~MidiConnection();

private:
    friend MidiResult<> send_sysex_command(MidiConnection& connection, SysexCommand command);

    void close();

    std::unique_ptr<MidiInputConnection> input_;
    std::unique_ptr<MidiOutputConnection> output_;
};

// Sends the command's message on the connection's output and returns the MIDI system's result
// unchanged. Logs nothing and never retries; whether a failure matters is the caller's call.
MidiResult<> send_sysex_command(MidiConnection& connection, SysexCommand command);

// Opens the first input port and the first output port whose names start with "Orvane"
// (byte-wise, case-sensitive), both under the connection name "Orvane". From the input connect
// on, `handler` receives every incoming message on the MIDI system's thread, also while the
// output is still being looked up.
//
// Fails with DeviceNotFoundError when a direction has no such port, and with ConnectionError
// when the chosen port refuses (no later matching port is tried). On failure nothing is left
// open and the handler has been released.
//
// The MIDI system is asked for each client on a thread of its own. One that has not answered
// within MIDI_SYSTEM_ANSWER_LIMIT has no ports (DeviceNotFoundError); its thread is left to
// end by itself and closes whatever the system gives it by then. Until that happens, every
// later call finds no ports at once rather than leave another thread waiting beside it.
LinkResult<MidiConnection> open_midi_connection(MidiInputHandler handler);

// The same with a callback and its data, both moved in: the callback is called as
// `callback(timestamp_us, message, data)` with mutable access to the data, which lives as long
// as the input does.
template <typename Callback, typename Data>
requires std::invocable<Callback&, std::uint64_t, std::span<const std::uint8_t>, Data&>
    LinkResult<MidiConnection> open_midi_connection(Callback callback, Data data) {
    return open_midi_connection(MidiInputHandler(
        [callback = std::move(callback), data = std::move(data)](
            std::uint64_t timestamp_us, std::span<const std::uint8_t> message) mutable {
            callback(timestamp_us, message, data);
        }));
}

} // namespace kestrin_core
