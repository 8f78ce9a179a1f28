/*
 * Splits a buffer of UTF-16 drive root names into pieces and converts each piece to UTF-8. A piece
 * whose text is not valid UTF-16 becomes an error message in place of its text. Each NUL ends a
 * piece, so two adjacent NULs give an empty piece. The text after the last NUL is added as one
 * more piece.
 */
#include "kestrin_core/backends/windows_drive_strings.h"

#include <fmt/format.h>

namespace kestrin_core {
namespace {

// Picks the 1- to 4-byte form by range. For example, U+00E9 is below 0x800, so it becomes 0xC3
// 0xA9.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::expected<std::string, std::string> to_utf8(std::span<const char16_t> piece) {
    std::string out;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char16_t unit = piece[i];
        if (is_high_surrogate(unit) && i + 1 < piece.size() && is_low_surrogate(piece[i + 1])) {
            // The pre-increment consumes the low unit. For example, the pair 0xD83D 0xDE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            const char16_t low = piece[++i];
            append_utf8(out,
                        0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            // The first stray surrogate ends the conversion of this piece. The index it reports
            // counts from the start of the piece, not the buffer.
            return std::unexpected(fmt::format("unpaired surrogate {:#06x} at unit {}",
                                               static_cast<unsigned>(unit), i));
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

} // namespace

std::vector<std::expected<std::string, std::string>>
split_logical_drive_strings(std::span<const char16_t> buffer) {
    std::vector<std::expected<std::string, std::string>> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (buffer[i] == u'\0') {
            // For example, u"A:\0B:\0" yields "A:", "B:" and then an empty tail.
            pieces.push_back(to_utf8(buffer.subspan(start, i - start)));
            start = i + 1;
        }
    }
    // What follows the last NUL is a piece too: nothing for a well-formed buffer, which ends
    // in its NUL, and the whole of an empty buffer.
    pieces.push_back(to_utf8(buffer.subspan(start)));
    return pieces;
}

} // namespace kestrin_core
