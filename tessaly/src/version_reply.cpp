/*
 * Parses the synth's version reply at fixed offsets: the header is compared, the three ten-byte
 * hashes are decoded into 64 bits each, and the bytes after them are viewed as text.
 */
#include "version_reply.h"

#include <algorithm>
#include <array>

namespace tessaly {
namespace {
constexpr std::array<std::uint8_t, 7> HEADER = {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x05};
// The hashes follow the 7-byte header at every tenth byte, and the text follows the third hash.
constexpr std::size_t UI_HASH_AT = 7;
constexpr std::size_t USB_HASH_AT = 17;
constexpr std::size_t VOICE_HASH_AT = 27;
constexpr std::size_t TEXT_AT = 37;
} // namespace

std::uint64_t decode_hash(std::span<const std::uint8_t, 10> bytes) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes.size(); ++i)
        value |= static_cast<std::uint64_t>(bytes[i]) << (7 * i);
    return value;
}

std::optional<VersionReply> parse_version_reply(std::span<const std::uint8_t> message) {
    if (message.size() < VERSION_REPLY_MIN_SIZE ||
        !std::equal(HEADER.begin(), HEADER.end(), message.begin()))
        return std::nullopt;
    auto hash_at = [&](std::size_t at) { return decode_hash(message.subspan(at).first<10>()); };
    const auto* text = reinterpret_cast<const char*>(message.data()) + TEXT_AT;
    // The length is size minus 38, which keeps everything from byte 37 except the last byte. A
    // 38-byte message gives empty text, and the view borrows the message's bytes.
    return VersionReply{hash_at(UI_HASH_AT), hash_at(USB_HASH_AT), hash_at(VOICE_HASH_AT),
                        std::string_view(text, message.size() - VERSION_REPLY_MIN_SIZE)};
}

} // namespace tessaly
