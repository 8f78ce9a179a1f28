// The synth's answer to RequestVersion: F0 00 6E 35 7E 03 05, three firmware hashes of ten
// 7-bit groups each (UI, USB, voice board), the version text, F7.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaly {

inline constexpr std::size_t VERSION_REPLY_MIN_SIZE = 38; // bytes

struct VersionReply {
    std::uint64_t ui_hash;
    std::uint64_t usb_hash;
    std::uint64_t voice_hash;
    // The text bytes as sent (bytes 37 up to the last one), not yet checked as UTF-8.
    std::string_view text;
};

// Ten bytes, least significant group first, each shifted by 7 bits more, in 64 bits. Bytes
// are taken whole (a top bit set is not masked off); bits beyond bit 63 are lost.
std::uint64_t decode_hash(std::span<const std::uint8_t, 10> bytes);

// The reply in `message`, or nothing for a message that is shorter than 38 bytes or has
// another header. The last byte is not examined.
std::optional<VersionReply> parse_version_reply(std::span<const std::uint8_t> message);

} // namespace tessaly
