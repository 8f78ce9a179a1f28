// UTF-8 as Unicode defines it: no overlong forms, no surrogates (U+D800 to U+DFFF), nothing above
// U+10FFFF. Bytes from outside the program (a synthesizer's reply, a file on a drive) are checked
// or repaired here before anything treats them as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// What starts a run of bytes: one well-formed sequence with its code point, or an ill-formed
// one, whose length is that of its maximal subpart (the longest start of a well-formed
// sequence, or one byte when there is none).
struct Utf8Sequence {
    bool valid = false;
    std::size_t length = 0;  // at least 1
    char32_t code_point = 0; // only when valid
};

// The sequence that starts `bytes`, which must not be empty.
Utf8Sequence first_utf8_sequence(std::string_view bytes);

// Whether all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by one U+FFFD, so the result is always
// valid UTF-8 and a truncated or damaged sequence costs one replacement character, not several.
std::string decode_utf8_lossy(std::string_view bytes);

} // namespace support
