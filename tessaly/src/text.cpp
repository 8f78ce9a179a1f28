#include "text.h"

#include <cstdint>
#include <optional>

namespace tessaly {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence that starts `bytes`, or the length of its maximal
// ill-formed subpart (at least 1) as a negative number.
int sequence_length(std::string_view bytes) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0)
            low = 0xA0;
        if (b0 == 0xED)
            high = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0)
            low = 0x90;
        if (b0 == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= bytes.size())
            return -i;
        const auto b = static_cast<unsigned char>(bytes[i]);
        const bool ok = i == 1 ? (b >= low && b <= high) : is_continuation(b);
        if (!ok)
            return -i;
    }
    return length;
}

// The code point of the well-formed sequence of `length` bytes at the start of `bytes`.
char32_t code_point(std::string_view bytes, int length) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (length == 1)
        return b0;
    char32_t value = b0 & (0x7F >> length);
    for (int i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    return value;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Start of the last code point of a non-empty valid UTF-8 text.
std::size_t last_code_point_start(std::string_view text) {
    std::size_t i = text.size() - 1;
    while (i > 0 && is_continuation(static_cast<unsigned char>(text[i])))
        --i;
    return i;
}

} // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        int length = sequence_length(bytes);
        if (length > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            out.append(REPLACEMENT);
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        int length = sequence_length(text);
        if (length <= 0 || !is_white_space(code_point(text, length)))
            break;
        text.remove_prefix(static_cast<std::size_t>(length));
    }
    while (!text.empty()) {
        std::size_t start = last_code_point_start(text);
        std::string_view last = text.substr(start);
        int length = sequence_length(last);
        if (length <= 0 || static_cast<std::size_t>(length) != last.size() ||
            !is_white_space(code_point(last, length)))
            break;
        text.remove_suffix(last.size());
    }
    return text;
}

} // namespace tessaly
