/*
 * Trims Unicode white space from both ends of a text and turns line-breaking characters into
 * blanks, reading the text one UTF-8 sequence at a time through support::first_utf8_sequence. The
 * front is trimmed by decoding from the start. The back is trimmed by stepping back over
 * continuation bytes to the last code point and decoding only that tail. An invalid sequence stops
 * trimming where it stands, and on_one_line copies it unchanged.
 */
#include "text.h"

#include "support/utf8.h"

namespace tessaly {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// C0 controls (tab included), DEL and the C1 controls, so a tab becomes a blank as well.
bool breaks_line(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Start of the last code point of a non-empty valid UTF-8 text.
std::size_t last_code_point_start(std::string_view text) {
    // Example: for "a" then C2 A0, i starts at 2, steps back over A0 to 1, and C2 stops it.
    std::size_t i = text.size() - 1;
    while (i > 0 && is_continuation(static_cast<unsigned char>(text[i])))
        --i;
    return i;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const support::Utf8Sequence first = support::first_utf8_sequence(text);
        // An invalid sequence ends the trimming rather than being skipped.
        if (!first.valid || !is_white_space(first.code_point))
            break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        const std::string_view last_bytes = text.substr(last_code_point_start(text));
        const support::Utf8Sequence last = support::first_utf8_sequence(last_bytes);
        // The decoded sequence must cover the whole tail, or the tail is not one complete code
        // point.
        if (!last.valid || last.length != last_bytes.size() || !is_white_space(last.code_point))
            break;
        text.remove_suffix(last_bytes.size());
    }
    return text;
}

std::string on_one_line(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    while (!text.empty()) {
        const support::Utf8Sequence next = support::first_utf8_sequence(text);
        // One blank replaces the whole sequence: U+2028 (three bytes) becomes one space, so the
        // result is never longer than the reserved size.
        if (next.valid && breaks_line(next.code_point))
            line.push_back(' ');
        else
            line.append(text.substr(0, next.length));
        text.remove_prefix(next.length);
    }
    return line;
}

} // namespace tessaly
