/*
 * Solves one-dimensional box layouts from each cell's bounds, preferred size and stretch.
 * solve_box_layout turns each LayoutInfo into a bounded cell at its preferred size. It then lets
 * distribute grow or shrink the cells to the space left after padding and spacing. The
 * box_layout_info functions sum the cells along the box's axis and merge them across it, giving
 * the box's own LayoutInfo.
 */
#include "trellis/layout.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace trellis {
namespace {

// Two unbounded maxima added together must stay unbounded instead of becoming infinite.
float saturating_sum(float a, float b) { return std::min(a + b, UNBOUNDED); }

struct Cell {
    float lower;
    float upper;
    float size;
    float stretch;
};

// Shares `remaining` among the cells that can still move in its direction, in proportion to
// their stretch, or equally when none of them stretches. A cell that reaches its bound stops
// there and the rest is shared again among the others; each round either places everything
// or stops at least one more cell, so the loop ends after at most one round per cell.
void distribute(std::vector<Cell>& cells, float target) {
    std::vector<bool> stopped(cells.size(), false);
    // Take two cells of size 20, stretch 1 each, with uppers 50 and unbounded, and a target of
    // 140. Round one shares 100 half each: the first wants 70 but stops at 50, and the second
    // reaches 70. Round two gives the remaining 20 to the second, now 90, and round three finds
    // nothing left.
    for (std::size_t round = 0; round <= cells.size(); ++round) {
        float used = 0.0f;
        for (const Cell& cell : cells)
            used += cell.size;
        const float remaining = target - used;
        if (remaining == 0.0f)
            return;
        const bool grow = remaining > 0.0f;
        auto can_move = [&](std::size_t i) {
            return !stopped[i] &&
                   (grow ? cells[i].size < cells[i].upper : cells[i].size > cells[i].lower);
        };
        float total_stretch = 0.0f;
        std::size_t movable = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (can_move(i)) {
                total_stretch += std::max(cells[i].stretch, 0.0f);
                ++movable;
            }
        }
        if (movable == 0)
            return;
        bool any_stopped = false;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (!can_move(i))
                continue;
            const float weight = total_stretch > 0.0f
                                     ? std::max(cells[i].stretch, 0.0f) / total_stretch
                                     : 1.0f / static_cast<float>(movable);
            // When some cells stretch, cells with stretch 0 do not move at all.
            if (weight == 0.0f)
                continue;
            const float wanted = cells[i].size + remaining * weight;
            const float bounded = std::clamp(wanted, cells[i].lower, cells[i].upper);
            if (bounded != wanted) {
                stopped[i] = true;
                any_stopped = true;
            }
            cells[i].size = bounded;
        }
        if (!any_stopped)
            return;
    }
}

} // namespace

// Keeps the tighter of both bounds, the larger preferred size and the smaller stretch.
LayoutInfo merge(const LayoutInfo& a, const LayoutInfo& b) {
    // fmin and fmax return the other argument when one is NaN.
    return LayoutInfo{
        .max = std::fmin(a.max, b.max),
        .max_percent = std::fmin(a.max_percent, b.max_percent),
        .min = std::fmax(a.min, b.min),
        .min_percent = std::fmax(a.min_percent, b.min_percent),
        .preferred = std::fmax(a.preferred, b.preferred),
        .stretch = std::fmin(a.stretch, b.stretch),
    };
}

std::vector<float> solve_box_layout(const BoxLayoutData& data, std::span<const LayoutInfo> cells) {
    std::vector<Cell> placed;
    placed.reserve(cells.size());
    for (const LayoutInfo& info : cells) {
        // Percentages are of the whole length, padding included. An upper bound below the lower
        // one is raised to it, and the preferred size is clamped between them.
        const float lower = std::max(info.min, info.min_percent * data.length / 100.0f);
        const float upper = std::min(info.max, info.max_percent * data.length / 100.0f);
        const float preferred = std::max(std::min(info.preferred, upper), lower);
        placed.push_back(Cell{lower, std::max(upper, lower), preferred, info.stretch});
    }

    const float inner = data.length - data.padding_start - data.padding_end;
    const float spacings =
        cells.empty() ? 0.0f : data.spacing * static_cast<float>(cells.size() - 1);
    const float preferred_sum = std::accumulate(
        placed.begin(), placed.end(), 0.0f, [](float sum, const Cell& c) { return sum + c.size; });
    const float content = preferred_sum + spacings;

    float position = data.padding_start;
    // Centring applies only when the preferred sizes fit; the cells keep those sizes and the free
    // space is split evenly on both sides. Otherwise the cells grow or shrink to fill the inner
    // length.
    if (data.alignment == LayoutAlignment::centre && content < inner) {
        position += (inner - content) / 2.0f;
    } else {
        distribute(placed, inner - spacings);
    }

    // Each cell gives a pair of position and size. With length 100, padding 10 on each side and
    // spacing 5, two otherwise unbounded cells preferring 20 with stretch 1 fill 75: the result is
    // 10, 37.5, 52.5, 37.5.
    std::vector<float> result;
    result.reserve(2 * placed.size());
    for (const Cell& cell : placed) {
        result.push_back(position);
        result.push_back(cell.size);
        position += cell.size + data.spacing;
    }
    return result;
}

LayoutInfo box_layout_info_along(std::span<const LayoutInfo> cells, float spacing,
                                 float padding_start, float padding_end,
                                 LayoutAlignment alignment) {
    const float extra = padding_start + padding_end +
                        (cells.empty() ? 0.0f : spacing * static_cast<float>(cells.size() - 1));
    float min = 0.0f;
    float max = 0.0f;
    float preferred = 0.0f;
    float stretch = 0.0f;
    for (const LayoutInfo& cell : cells) {
        min += cell.min;
        max = saturating_sum(max, cell.max);
        preferred += std::max(std::min(cell.preferred, cell.max), cell.min);
        stretch += cell.stretch;
    }
    LayoutInfo info;
    info.min = min + extra;
    info.preferred = preferred + extra;
    // A centred box can take any size, since extra space only moves its content; in other cases
    // max never falls below min.
    info.max = alignment == LayoutAlignment::centre
                   ? UNBOUNDED
                   : std::max(saturating_sum(max, extra), info.min);
    info.stretch = stretch;
    info.min_percent = 0.0f;
    info.max_percent = 100.0f;
    return info;
}

LayoutInfo box_layout_info_across(std::span<const LayoutInfo> cells, float padding_start,
                                  float padding_end) {
    // Starts from bounds that limit nothing, so merging keeps the tightest bounds of all cells.
    LayoutInfo info{UNBOUNDED, 100.0f, 0.0f, 0.0f, 0.0f, UNBOUNDED};
    for (const LayoutInfo& cell : cells)
        info = merge(info, cell);
    info.max = std::max(info.max, info.min);
    info.preferred = std::clamp(info.preferred, info.min, info.max);
    const float padding = padding_start + padding_end;
    info.min += padding;
    info.max = saturating_sum(info.max, padding);
    info.preferred += padding;
    return info;
}

LayoutInfo text_layout_info(float natural_size) {
    // Rounds up to whole pixels: a natural size of 12.3 gives 13 as both minimum and preferred
    // size, with no stretch and no upper bound.
    const float size = std::ceil(natural_size);
    return LayoutInfo{UNBOUNDED, 100.0f, size, 0.0f, size, 0.0f};
}

} // namespace trellis
