// Text helpers for what arrives from the synth: its bytes are not trusted to be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tessaly {

// Decodes `bytes` as UTF-8, replacing every ill-formed sequence with U+FFFD (one replacement
// per maximal ill-formed subpart), so the result is always valid UTF-8.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` without leading and trailing Unicode White_Space characters (not only ASCII blanks:
// a no-break space or an ideographic space counts too). `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

} // namespace tessaly
