/*
 * Draws a progress bar as four fixed nodes: root, clip, track and bar. The bar either covers the
 * done fraction of the track or, when indeterminate, slides a busy segment across it, driven by
 * animation time. Colours follow `dark` through bindings. Accessibility exposes the unclamped
 * progress in the range 0 to 1.
 */
#include "trellis/progress_indicator.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/fatal.h"
#include "widget_look.h"

namespace trellis {
namespace {

// The busy segment's share of the track.
constexpr float BUSY_SEGMENT = 0.3f;
constexpr float MIN_HEIGHT = 3.0f; // pixels

} // namespace

ProgressIndicator::ProgressIndicator() {
    // Clipping cuts off the busy segment where it extends past either end of the track.
    clip.clip.set(true);
    track.background.set_binding(
        [this] { return Brush{dark.get() ? look::DARK_TRACK : look::LIGHT_TRACK}; });
    bar.background.set_binding(
        [this] { return Brush{dark.get() ? look::DARK_ACCENT : look::LIGHT_ACCENT}; });
}

ItemRef ProgressIndicator::item_of_node(std::uint32_t node) noexcept {
    switch (node) {
    case ROOT:
        return &root_item;
    case CLIP:
        return &clip;
    case TRACK:
        return &track;
    case BAR:
        return &bar;
    default:
        // An unknown node is a fatal error, not a null item.
        support::raise_fatal(fmt::format("item lookup of node {}, which has no item", node));
    }
}

Rect ProgressIndicator::item_geometry(std::uint32_t node) noexcept {
    const float w = width.get();
    const float h = height.get();
    switch (node) {
    case ROOT:
    case CLIP:
    case TRACK:
        return Rect{0.0f, 0.0f, w, h};
    case BAR: {
        if (indeterminate.get()) {
            const float segment = w * BUSY_SEGMENT;
            const float phase = static_cast<float>(animation_time() % BUSY_CYCLE_MS) /
                                static_cast<float>(BUSY_CYCLE_MS);
            // The segment enters from fully left and leaves fully right. With w = 200 the segment
            // is 60: phase 0 puts x at -60, phase 0.5 at 70, and a phase near 1 puts it near 200.
            return Rect{-segment + (w + segment) * phase, 0.0f, segment, h};
        }
        // A NaN progress shows nothing done.
        const float fraction =
            std::clamp(std::isnan(progress.get()) ? 0.0f : progress.get(), 0.0f, 1.0f);
        return Rect{0.0f, 0.0f, w * fraction, h};
    }
    default:
        return Rect{};
    }
}

LayoutInfo ProgressIndicator::layout_info(Orientation orientation) noexcept {
    LayoutInfo info;
    // Only a minimum height is set; the width is left free.
    if (orientation == Orientation::vertical)
        info.min = MIN_HEIGHT;
    return info;
}

AccessibleRole ProgressIndicator::accessible_role(std::uint32_t node) noexcept {
    return node == ROOT ? AccessibleRole::progress_indicator : AccessibleRole::none;
}

std::optional<AccessibleValue>
ProgressIndicator::accessible_property(std::uint32_t node, AccessibleProperty what) noexcept {
    if (node != ROOT)
        return std::nullopt;
    switch (what) {
    case AccessibleProperty::value:
        // Reported as it is, not clamped as it is drawn.
        if (indeterminate.get())
            return std::nullopt;
        return static_cast<double>(progress.get());
    case AccessibleProperty::value_maximum:
        return 1.0;
    case AccessibleProperty::value_minimum:
        return 0.0;
    default:
        return std::nullopt;
    }
}

} // namespace trellis
