// Text in the runtime's default font, the one font every text uses.
//
// The font is embedded in the program (Inter, with real regular, semi-bold and extra-bold
// faces), so measuring a text needs no display and gives exactly the metrics that drawing it
// on screen uses. A text never wraps: it breaks into lines only at its line feeds.
#pragma once

#include <string_view>

#include "trellis/geometry.h"

namespace trellis {

inline constexpr int FONT_WEIGHT_REGULAR = 400;
inline constexpr int FONT_WEIGHT_SEMI_BOLD = 600;
inline constexpr int FONT_WEIGHT_EXTRA_BOLD = 800;

struct TextStyle {
    float pixel_size = 14.0f;         // logical pixels
    int weight = FONT_WEIGHT_REGULAR; // 100 to 900
};

// The natural extent of `text`: the width of its widest line and the height of all its lines
// (line count × the font's line skip). An empty text is one empty line: zero wide, one line high.
Size measure_text(std::string_view text, const TextStyle& style);

// The distance from one line's top to the next one's.
float line_height(const TextStyle& style);

} // namespace trellis
