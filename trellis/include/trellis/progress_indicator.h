// The standard progress indicator: a sub-component with its own four-node table.
//
//   0 root (empty item, accessible: the indicator)
//   └ 1 clip (always clipping, so the busy segment never leaves the track)
//     ├ 2 track rectangle
//     └ 3 bar rectangle: the done fraction, or a moving segment in busy mode
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "trellis/component.h"
#include "trellis/items.h"
#include "trellis/platform.h"

namespace trellis {

class ProgressIndicator final : public ItemTreeBase {
public:
    static constexpr std::uint32_t ROOT = 0;
    static constexpr std::uint32_t CLIP = 1;
    static constexpr std::uint32_t TRACK = 2;
    static constexpr std::uint32_t BAR = 3;
    // One sweep of the busy segment across the track.
    static constexpr std::uint64_t BUSY_CYCLE_MS = 1500;

    static constexpr std::array<ItemTreeNode, 4> NODES{
        ItemTreeNode::item(true, 1, 1, 0, 0),
        ItemTreeNode::item(false, 2, 2, 0, 1),
        ItemTreeNode::item(false, 0, 0, 1, 2),
        ItemTreeNode::item(false, 0, 0, 1, 3),
    };

    ProgressIndicator();

    // The done fraction; drawn clamped to 0 to 1, reported to assistive technology unchanged.
    Property<float> progress{0.0f};
    // Busy mode: a segment sweeps the track instead of showing `progress`.
    Property<bool> indeterminate{false};
    Property<float> width{0.0f};
    Property<float> height{0.0f};
    Property<bool> dark{false};
    // The animation clock in milliseconds that moves the busy segment: the platform's, whose
    // reads keep the animation running while the segment is shown.
    std::function<std::uint64_t()> animation_time = [] { return animation_millis(); };

    ItemRef item_of_node(std::uint32_t node) noexcept override;
    std::span<const ItemTreeNode> item_tree() noexcept override { return NODES; }
    MemoryLayout tear_down() noexcept override { return tear_down_in_place(*this); }
    Rect item_geometry(std::uint32_t node) noexcept override;
    LayoutInfo layout_info(Orientation orientation) noexcept override;
    AccessibleRole accessible_role(std::uint32_t node) noexcept override;
    std::optional<AccessibleValue> accessible_property(std::uint32_t node,
                                                       AccessibleProperty what) noexcept override;

    EmptyItem root_item;
    ClipItem clip;
    RectangleItem track;
    RectangleItem bar;
};

} // namespace trellis
