// The standard about box: the runtime's own logo above its name and version.
//
//   0 root (empty item)
//   ├ 1 picture (image item, accessible)
//   └ 2 version text (text item, accessible)
#pragma once

#include <array>
#include <string_view>

#include "trellis/component.h"
#include "trellis/items.h"

namespace trellis {

inline constexpr std::string_view TRELLIS_VERSION = "0.1.0";

class AboutBox final : public ItemTreeBase {
public:
    static constexpr std::uint32_t ROOT = 0;
    static constexpr std::uint32_t PICTURE = 1;
    static constexpr std::uint32_t TEXT = 2;
    static constexpr std::string_view CAPTION = "Trellis logo";

    static constexpr std::array<ItemTreeNode, 3> NODES{
        ItemTreeNode::item(false, 2, 1, 0, 0),
        ItemTreeNode::item(true, 0, 0, 0, 1),
        ItemTreeNode::item(true, 0, 0, 0, 2),
    };

    AboutBox();

    Property<float> width{0.0f};
    Property<float> height{0.0f};
    // The colour of the version text.
    Property<bool> dark{false};

    // "Made with Trellis" and the version, on two lines.
    static std::string version_text();

    ItemRef item_of_node(std::uint32_t node) noexcept override;
    std::span<const ItemTreeNode> item_tree() noexcept override { return NODES; }
    MemoryLayout tear_down() noexcept override { return tear_down_in_place(*this); }
    Rect item_geometry(std::uint32_t node) noexcept override;
    LayoutInfo layout_info(Orientation orientation) noexcept override;
    AccessibleRole accessible_role(std::uint32_t node) noexcept override;
    std::optional<AccessibleValue> accessible_property(std::uint32_t node,
                                                       AccessibleProperty what) noexcept override;

    EmptyItem root_item;
    ImageItem picture;
    TextItem text;
};

} // namespace trellis
