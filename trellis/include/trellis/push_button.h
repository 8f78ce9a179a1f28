// The standard push button: a sub-component with its own eight-node table.
//
//   0 root (empty item, accessible: the button)
//   ├ 1 outer rectangle (background and frame)
//   │ ├ 5 inner rectangle (the palette's button gradient)
//   │ ├ 6 icon part: present while the icon has a size; one image item
//   │ └ 7 text part: present while the text is not empty; one text item
//   ├ 2 touch area
//   ├ 3 focus scope
//   └ 4 focus-border part: present while the button has focus and is enabled; a rectangle
//       inside another
//
// It can stand alone as an item tree, or a host component can take its nodes into its own
// table and answer for them through the button's entries. The button's nodes after the root
// form one consecutive run in any host table that keeps the depth-first block order, so the
// host translates them with one offset; the root sits wherever the host's parent puts it.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "trellis/component.h"
#include "trellis/items.h"

namespace trellis {

class PushButton final : public ItemTreeBase {
public:
    static constexpr std::uint32_t ROOT = 0;
    static constexpr std::uint32_t OUTER_RECTANGLE = 1;
    static constexpr std::uint32_t TOUCH_AREA = 2;
    static constexpr std::uint32_t FOCUS_SCOPE = 3;
    static constexpr std::uint32_t FOCUS_BORDER_NODE = 4;
    static constexpr std::uint32_t INNER_RECTANGLE = 5;
    static constexpr std::uint32_t ICON_NODE = 6;
    static constexpr std::uint32_t TEXT_NODE = 7;
    // Dynamic indices of the three optional parts.
    static constexpr std::uint32_t ICON_PART = 0;
    static constexpr std::uint32_t TEXT_PART = 1;
    static constexpr std::uint32_t FOCUS_BORDER_PART = 2;

    static constexpr std::array<ItemTreeNode, 8> NODES{
        ItemTreeNode::item(true, 4, 1, 0, 0),        ItemTreeNode::item(false, 3, 5, 0, 1),
        ItemTreeNode::item(false, 0, 0, 0, 2),       ItemTreeNode::item(false, 0, 0, 0, 3),
        ItemTreeNode::dynamic(FOCUS_BORDER_PART, 0), ItemTreeNode::item(false, 0, 0, 1, 4),
        ItemTreeNode::dynamic(ICON_PART, 1),         ItemTreeNode::dynamic(TEXT_PART, 1),
    };

    PushButton();
    ~PushButton();

    Property<std::string> text;
    Property<Image> icon;
    Property<bool> enabled{true};
    Property<float> width{0.0f};
    Property<float> height{0.0f};
    // The palette's dark flag: the button's colours follow it.
    Property<bool> dark{false};
    // Runs on a click, on Space or Enter while focused, and on the default action.
    std::function<void()> clicked;

    // The click path: runs `clicked`, whatever the enabled flag says (callers that must respect
    // it check first).
    void press();

    // Tells the button that a host has taken its nodes into its own table: its node n (n >= 1)
    // is the host's node `node_offset + n`. Its part instances then report the host's tree and
    // nodes as where they are embedded.
    void embed_in(ItemTree& host, std::uint32_t node_offset);

    // The smallest size that shows the whole content (text or icon) without the padding.
    Size content_min_size() const;

    // Items for the host's item array, by the button's own node number.
    ItemRef item_of_node(std::uint32_t node) noexcept override;
    std::span<const ItemTreeNode> item_tree() noexcept override { return NODES; }
    MemoryLayout tear_down() noexcept override { return tear_down_in_place(*this); }
    Rect item_geometry(std::uint32_t node) noexcept override;
    LayoutInfo layout_info(Orientation orientation) noexcept override;
    IndexRange dynamic_subtree_range(std::uint32_t dynamic_index) noexcept override;
    void dynamic_subtree_instance(std::uint32_t dynamic_index, std::uint32_t instance,
                                  std::weak_ptr<ItemTree>& result) noexcept override;
    AccessibleRole accessible_role(std::uint32_t node) noexcept override;
    std::optional<AccessibleValue> accessible_property(std::uint32_t node,
                                                       AccessibleProperty what) noexcept override;
    void accessibility_action(std::uint32_t node, AccessibilityAction action) noexcept override;
    AccessibilityActions supported_accessibility_actions(std::uint32_t node) noexcept override;
    VisitResult visit_dynamic_children(std::uint32_t dynamic_index, TraversalOrder order,
                                       ItemVisitor visitor) override;

    // The colour of the text and of icons drawn in `currentColor`.
    Color text_color() const;

    EmptyItem root_item;
    RectangleItem outer_rectangle;
    TouchAreaItem touch_area;
    FocusScopeItem focus_scope;
    RectangleItem inner_rectangle;

private:
    class IconPart;
    class TextPart;
    class FocusBorderPart;

    void update_part(std::uint32_t part);
    ItemTreeNodeRef part_host(std::uint32_t part) const;

    // Measured once per change of the text or the icon.
    Property<Size> content_min_size_;
    ItemTree* host_ = this;
    std::uint32_t node_offset_ = 0;
    OptionalPart<IconPart> icon_part_;
    OptionalPart<TextPart> text_part_;
    OptionalPart<FocusBorderPart> focus_border_part_;
};

} // namespace trellis
