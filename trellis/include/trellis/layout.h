// The layout facility: how an element may be sized along one axis, and box layouts that place
// a row or a column of cells.
//
// Every length is in logical pixels as a 32-bit float. Nothing here rounds; only text
// measurement does (see `text_layout_info`). "Unbounded" is the largest finite float, so sums
// that include it stay finite and comparisons stay meaningful.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace trellis {

inline constexpr float UNBOUNDED = std::numeric_limits<float>::max();

enum class Orientation : std::uint8_t { horizontal, vertical };

// How an element may be sized along one axis. The percentages bound a cell by a share of its
// box layout's length.
struct LayoutInfo {
    float max = UNBOUNDED;
    float max_percent = 100.0f;
    float min = 0.0f;
    float min_percent = 0.0f;
    float preferred = 0.0f;
    float stretch = 0.0f;

    friend bool operator==(const LayoutInfo&, const LayoutInfo&) = default;
};

// Accepts any size and shares in stretching.
inline constexpr LayoutInfo NEUTRAL_LAYOUT_INFO{UNBOUNDED, 100.0f, 0.0f, 0.0f, 0.0f, 1.0f};
// Accepts any size but takes no share when a layout stretches.
inline constexpr LayoutInfo NEUTRAL_LAYOUT_INFO_WITHOUT_STRETCH{UNBOUNDED, 100.0f, 0.0f,
                                                                0.0f,      0.0f,   0.0f};

// The bounds of both informations at once: maxima and stretch take the smaller value, minima
// and the preferred size the larger. A NaN field yields the other one's value, so the merge is
// independent of order and a merge of several informations is well defined.
LayoutInfo merge(const LayoutInfo& a, const LayoutInfo& b);

enum class LayoutAlignment : std::uint8_t {
    // Cells keep their preferred sizes and sit in the middle while they fit.
    centre,
    // Cells always fill the inner length as far as their bounds allow.
    stretch,
};

// One box layout along its direction.
struct BoxLayoutData {
    float length = 0.0f;
    float spacing = 0.0f;
    float padding_start = 0.0f;
    float padding_end = 0.0f;
    LayoutAlignment alignment = LayoutAlignment::stretch;
};

// Places the cells along the direction. Returns two numbers per cell, in cell order: its
// position, measured from the start of the layout's frame (the start padding included), and
// its size. Cells never leave their bounds, so when every cell is at its bound the content may
// run past the end of the layout; nothing is clipped or rescaled here.
std::vector<float> solve_box_layout(const BoxLayoutData& data, std::span<const LayoutInfo> cells);

// The information of the whole box layout along its direction, for a parent layout.
LayoutInfo box_layout_info_along(std::span<const LayoutInfo> cells, float spacing,
                                 float padding_start, float padding_end, LayoutAlignment alignment);

// The information of the whole box layout across its direction, from the cells' informations
// across it and the paddings of that axis.
LayoutInfo box_layout_info_across(std::span<const LayoutInfo> cells, float padding_start,
                                  float padding_end);

// A text that neither wraps nor elides, of the given natural extent along one axis: it wants
// exactly that size, rounded up to a whole pixel, and does not stretch.
LayoutInfo text_layout_info(float natural_size);

} // namespace trellis
