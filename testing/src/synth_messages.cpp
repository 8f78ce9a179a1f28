/*
 * Builds and parses the system-exclusive frames a test synth exchanges. A command frame is eight
 * bytes: the six-byte header, one command byte, then the end byte. A version reply carries three
 * hashes in a 7-bit encoding, followed by free text. parse_synth_command accepts only command
 * bytes 0 to 4, while synth_command_message writes whatever value it is given.
 */
#include "testing/synth_messages.h"

#include <algorithm>

namespace testing_support {
namespace {
constexpr std::array<std::uint8_t, 6> HEADER = {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03};
constexpr std::uint8_t VERSION_REPLY = 0x05;
constexpr std::uint8_t END = 0xF7;
} // namespace

// Anything other than exactly eight bytes, with the header, the end byte and a command byte of 4
// or less, gives nullopt; for example, the header followed by 2 and the end byte yields command 2.
std::optional<SynthCommand> parse_synth_command(std::span<const std::uint8_t> message) {
    if (message.size() != 8 || !std::equal(HEADER.begin(), HEADER.end(), message.begin()) ||
        message[7] != END || message[6] > 4)
        return std::nullopt;
    return static_cast<SynthCommand>(message[6]);
}

std::array<std::uint8_t, 8> synth_command_message(SynthCommand command) {
    return {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, static_cast<std::uint8_t>(command), END};
}

// Splits the hash into ten 7-bit groups, least significant first, so no byte reaches 0x80 and none
// can be read as the end byte; ten groups cover 70 bits, so all 64 fit, e.g. 300 gives 0x2C, 0x02
// and eight zeros.
std::array<std::uint8_t, 10> encode_version_hash(std::uint64_t hash) {
    std::array<std::uint8_t, 10> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::uint8_t((hash >> (7 * i)) & 0x7F);
    return out;
}

std::vector<std::uint8_t> make_version_reply(std::uint64_t ui_hash, std::uint64_t usb_hash,
                                             std::uint64_t voice_hash, std::string_view text) {
    std::vector<std::uint8_t> out(HEADER.begin(), HEADER.end());
    out.push_back(VERSION_REPLY);
    // Thirty hash bytes in UI, USB, voice order follow the reply byte, so the text starts at
    // offset 37; the text is copied unmasked.
    for (std::uint64_t hash : {ui_hash, usb_hash, voice_hash}) {
        std::array<std::uint8_t, 10> bytes = encode_version_hash(hash);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(END);
    return out;
}

} // namespace testing_support
