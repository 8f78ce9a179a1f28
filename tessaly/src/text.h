// Text helpers for what arrives from the synth: its bytes are not trusted to be UTF-8 (see
// support/utf8.h for the repair).
#pragma once

#include <string>
#include <string_view>

namespace tessaly {

// `text` without leading and trailing Unicode White_Space characters (not only ASCII blanks:
// a no-break space or an ideographic space counts too). `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// `text` with every control character (C0, DEL and C1, line feed and carriage return among
// them) and the line and paragraph separators turned into blanks, so that it shows on one line
// however it was sent. `text` must be valid UTF-8.
std::string on_one_line(std::string_view text);

} // namespace tessaly
