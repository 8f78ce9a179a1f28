// The SysEx messages on the synthesizer's MIDI side: the commands it understands and the
// version reply it sends back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace testing_support {

enum class SynthCommand : std::uint8_t {
    EnterMassStorage = 0,
    StartBootloader = 1,
    StartVoice = 2,
    RestoreUsbMidi = 3,
    RequestVersion = 4,
};

// The command that `message` carries when it is exactly F0 00 6E 35 7E 03 <0..4> F7.
std::optional<SynthCommand> parse_synth_command(std::span<const std::uint8_t> message);
// The 8 bytes of `command`, as a host sends it.
std::array<std::uint8_t, 8> synth_command_message(SynthCommand command);

// A hash as the reply carries it: ten 7-bit groups, least significant first.
std::array<std::uint8_t, 10> encode_version_hash(std::uint64_t hash);

// A version reply: F0 00 6E 35 7E 03 05, the UI, USB and voice hashes, the text, F7.
std::vector<std::uint8_t> make_version_reply(std::uint64_t ui_hash, std::uint64_t usb_hash,
                                             std::uint64_t voice_hash, std::string_view text);

} // namespace testing_support
