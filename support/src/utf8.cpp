/*
 * Decodes UTF-8 one sequence at a time, refusing overlong forms, surrogates and values above
 * U+10FFFF. is_valid_utf8 and decode_utf8_lossy both advance by the length first_utf8_sequence
 * reports. The lossy decoder writes one U+FFFD per ill-formed subpart, then resumes at the byte
 * that broke it.
 */
#include "support/utf8.h"

namespace support {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

} // namespace

Utf8Sequence first_utf8_sequence(std::string_view bytes) {
    // The view must not be empty; both callers check that before every call.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return Utf8Sequence{true, 1, lead};
    std::size_t length = 0;
    // The allowed range of the second byte: narrower than a continuation byte's after the leads
    // whose next byte would make an overlong form, a surrogate or a value above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence, so one byte is consumed.
        return Utf8Sequence{false, 1, 0};
    }
    // Keeps the lead's payload bits through masks 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4. For
    // C3 A9 that gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t code_point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        // Input ends inside the sequence: the bytes started so far count as one subpart, so a
        // final E2 82 gives one replacement.
        if (i >= bytes.size())
            return Utf8Sequence{false, i, 0};
        const auto next = static_cast<unsigned char>(bytes[i]);
        const bool fits = i == 1 ? (next >= low && next <= high) : is_continuation(next);
        // Reports only the bytes before the misfit. For ED A0 80 the lead fails alone, then A0 and
        // 80 each fail as leads, giving three replacements.
        if (!fits)
            return Utf8Sequence{false, i, 0};
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return Utf8Sequence{true, length, code_point};
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Utf8Sequence sequence = first_utf8_sequence(bytes);
        if (!sequence.valid)
            return false;
        bytes.remove_prefix(sequence.length);
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Sequence sequence = first_utf8_sequence(bytes);
        // A failed sequence's length is the number of bytes it consumed, and all of them become a
        // single U+FFFD.
        text.append(sequence.valid ? bytes.substr(0, sequence.length) : REPLACEMENT);
        bytes.remove_prefix(sequence.length);
    }
    return text;
}

} // namespace support
