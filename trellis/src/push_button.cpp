/*
 * Builds a push button from five fixed nodes (root, outer rectangle, touch area, focus scope and
 * inner rectangle) and three optional parts: an icon, a text and a focus border. Each part is a
 * small ItemTreeBase that is created on demand when its condition holds. Bindings derive the
 * colours from `dark`, `enabled`, and the pressed and hover states. Every query of a part first
 * refreshes it through update_part. Clicks, Space or Enter, and the accessibility default action
 * all end in press().
 */
#include "trellis/push_button.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/fatal.h"
#include "trellis/palette.h"
#include "widget_look.h"

namespace trellis {

namespace {

// An icon alone gives the icon's size. A label adds a gap only when an icon is present. For
// example, a 16x16 icon with text measuring 40.3x17.2 gives a width of 16 + BUTTON_PADDING_X + 41
// and a height of 18.
Size measure_content(const std::string& label, const Image& icon) {
    const Size icon_size = icon.size();
    Size size = icon_size;
    if (!label.empty()) {
        const Size text_size = measure_text(label, look::BUTTON_TEXT);
        const float gap = icon_size.width > 0.0f ? look::BUTTON_PADDING_X : 0.0f;
        size.width += gap + std::ceil(text_size.width);
        size.height = std::max(size.height, std::ceil(text_size.height));
    }
    return size;
}

} // namespace

// One image item: the icon, centred, in the text's colour.
class PushButton::IconPart final : public ItemTreeBase {
public:
    static constexpr std::array<ItemTreeNode, 1> NODES{ItemTreeNode::item(false, 0, 0, 0, 0)};

    explicit IconPart(PushButton& button) : button_(button) {
        // The icon is given the button's text colour, so it changes with `dark` and `enabled` as
        // the text does.
        image_.source.set_binding(
            [this] { return button_.icon.get().with_current_color(button_.text_color()); });
    }
    // The part has one node, so every node maps to the image.
    ItemRef item_of_node(std::uint32_t) noexcept override { return &image_; }
    std::span<const ItemTreeNode> item_tree() noexcept override { return NODES; }
    MemoryLayout tear_down() noexcept override { return tear_down_in_place(*this); }
    Rect item_geometry(std::uint32_t node) noexcept override {
        if (node != 0)
            return Rect{};
        const Size size = button_.icon.get().size();
        const float width = button_.width.get();
        const float height = button_.height.get();
        // Beside a text the icon keeps to the left padding; alone it is centred.
        const float x =
            button_.text.get().empty() ? (width - size.width) / 2.0f : look::BUTTON_PADDING_X;
        return Rect{x, (height - size.height) / 2.0f, size.width, size.height};
    }

private:
    PushButton& button_;
    ImageItem image_;
};

// One text item, centred in the button.
class PushButton::TextPart final : public ItemTreeBase {
public:
    static constexpr std::array<ItemTreeNode, 1> NODES{ItemTreeNode::item(false, 0, 0, 0, 0)};

    explicit TextPart(PushButton& button) : button_(button) {
        text_.text.set_binding([this] { return button_.text.get(); });
        text_.color.set_binding([this] { return button_.text_color(); });
        text_.font_size.set(look::BUTTON_TEXT.pixel_size);
        text_.font_weight.set(look::BUTTON_TEXT.weight);
        text_.horizontal_alignment.set(TextHorizontalAlignment::centre);
        text_.vertical_alignment.set(TextVerticalAlignment::centre);
    }
    ItemRef item_of_node(std::uint32_t) noexcept override { return &text_; }
    std::span<const ItemTreeNode> item_tree() noexcept override { return NODES; }
    MemoryLayout tear_down() noexcept override { return tear_down_in_place(*this); }
    Rect item_geometry(std::uint32_t node) noexcept override {
        if (node != 0)
            return Rect{};
        return Rect{0.0f, 0.0f, button_.width.get(), button_.height.get()};
    }

private:
    PushButton& button_;
    TextItem text_;
};

// A frame over the whole button with a thinner contrasting frame just inside it.
class PushButton::FocusBorderPart final : public ItemTreeBase {
public:
    static constexpr std::array<ItemTreeNode, 2> NODES{ItemTreeNode::item(false, 1, 1, 0, 0),
                                                       ItemTreeNode::item(false, 0, 0, 0, 1)};

    explicit FocusBorderPart(PushButton& button) : button_(button) {
        outer_.border_width.set(look::FOCUS_FRAME);
        outer_.border_color.set_binding([this] {
            return button_.dark.get() ? look::DARK_FOCUS_OUTER : look::LIGHT_FOCUS_OUTER;
        });
        inner_.border_width.set(1.0f);
        inner_.border_color.set_binding([this] {
            return button_.dark.get() ? look::DARK_FOCUS_INNER : look::LIGHT_FOCUS_INNER;
        });
    }
    ItemRef item_of_node(std::uint32_t node) noexcept override {
        // Node 0 is the outer frame; any other node gives the inner frame.
        return node == 0 ? &outer_ : &inner_;
    }
    std::span<const ItemTreeNode> item_tree() noexcept override { return NODES; }
    MemoryLayout tear_down() noexcept override { return tear_down_in_place(*this); }
    Rect item_geometry(std::uint32_t node) noexcept override {
        const float width = button_.width.get();
        const float height = button_.height.get();
        if (node == 0)
            return Rect{0.0f, 0.0f, width, height};
        if (node == 1)
            return Rect{look::FOCUS_FRAME, look::FOCUS_FRAME, width - 2 * look::FOCUS_FRAME,
                        height - 2 * look::FOCUS_FRAME};
        return Rect{};
    }

private:
    PushButton& button_;
    RectangleItem outer_;
    RectangleItem inner_;
};

PushButton::PushButton() {
    auto colors = [this] { return dark.get() ? look::DARK_BUTTON : look::LIGHT_BUTTON; };
    outer_rectangle.background.set_binding([this, colors] {
        const look::ButtonColors c = colors();
        // Pressed wins over hover. A disabled button shows the plain background whatever the
        // pointer does.
        if (enabled.get() && touch_area.pressed.get())
            return Brush{c.pressed};
        if (enabled.get() && touch_area.has_hover.get())
            return Brush{c.hovered};
        return Brush{c.background};
    });
    outer_rectangle.border_color.set_binding([colors] { return colors().frame; });
    outer_rectangle.border_width.set(look::BUTTON_FRAME);
    inner_rectangle.background.set_binding(
        [this] { return Brush{button_gradient_for(dark.get())}; });
    // The content size is cached in a property, so layout queries measure the text only when the
    // label or icon changes.
    content_min_size_.set_binding([this] { return measure_content(text.get(), icon.get()); });
    touch_area.enabled.set_binding([this] { return enabled.get(); });
    // Touch clicks call press() without checking `enabled`; the touch area's own binding to
    // `enabled` gates them.
    touch_area.clicked = [this] { press(); };
    focus_scope.enabled.set_binding([this] { return enabled.get(); });
    focus_scope.key_pressed = [this](const KeyEvent& event) {
        // Other keys return false so they pass on. Space and Enter are consumed even when the
        // button is disabled.
        if (event.key != Key::Space && event.key != Key::Enter)
            return false;
        if (enabled.get())
            press();
        return true;
    };
}

PushButton::~PushButton() = default;

void PushButton::press() {
    // With no handler, pressing does nothing.
    if (clicked) {
        // A copy: the handler may replace `clicked`.
        const std::function<void()> handler = clicked;
        handler();
    }
}

void PushButton::embed_in(ItemTree& host, std::uint32_t node_offset) {
    // Kept for part_host, which places the parts' nodes relative to this offset in the host tree.
    host_ = &host;
    node_offset_ = node_offset;
}

Color PushButton::text_color() const {
    const look::ButtonColors c = dark.get() ? look::DARK_BUTTON : look::LIGHT_BUTTON;
    return enabled.get() ? c.text : c.disabled_text;
}

Size PushButton::content_min_size() const { return content_min_size_.get(); }

LayoutInfo PushButton::layout_info(Orientation orientation) noexcept {
    const Size content = content_min_size();
    LayoutInfo info;
    if (orientation == Orientation::horizontal) {
        // The content plus padding on both sides. The vertical rule adds a floor: content that is
        // 18 high gives max(18 + 2*BUTTON_PADDING_Y, BUTTON_MIN_HEIGHT).
        info.min = content.width + 2 * look::BUTTON_PADDING_X;
    } else {
        info.min = std::max(content.height + 2 * look::BUTTON_PADDING_Y, look::BUTTON_MIN_HEIGHT);
    }
    // The preferred size equals the minimum.
    info.preferred = info.min;
    return info;
}

ItemRef PushButton::item_of_node(std::uint32_t node) noexcept {
    switch (node) {
    case ROOT:
        return &root_item;
    case OUTER_RECTANGLE:
        return &outer_rectangle;
    case TOUCH_AREA:
        return &touch_area;
    case FOCUS_SCOPE:
        return &focus_scope;
    case INNER_RECTANGLE:
        return &inner_rectangle;
    default:
        support::raise_fatal(fmt::format("item lookup of node {}, which has no item", node));
    }
}

Rect PushButton::item_geometry(std::uint32_t node) noexcept {
    const float w = width.get();
    const float h = height.get();
    switch (node) {
    case ROOT:
    case OUTER_RECTANGLE:
    case TOUCH_AREA:
    case FOCUS_SCOPE:
        return Rect{0.0f, 0.0f, w, h};
    case INNER_RECTANGLE:
        // Inset by the frame width on every side, so the gradient sits inside the outer border.
        return Rect{look::BUTTON_FRAME, look::BUTTON_FRAME, w - 2 * look::BUTTON_FRAME,
                    h - 2 * look::BUTTON_FRAME};
    default:
        return Rect{};
    }
}

ItemTreeNodeRef PushButton::part_host(std::uint32_t part) const {
    // Any part other than the icon or the text maps to the focus-border node.
    const std::uint32_t node = part == ICON_PART   ? ICON_NODE
                               : part == TEXT_PART ? TEXT_NODE
                                                   : FOCUS_BORDER_NODE;
    return ItemTreeNodeRef{host_, node_offset_ + node};
}

void PushButton::update_part(std::uint32_t part) {
    switch (part) {
    case ICON_PART: {
        const Size size = icon.get().size();
        // Shown only when the icon has a positive width and height. The factory is passed for when
        // an instance has to be made.
        icon_part_.update(size.width > 0.0f && size.height > 0.0f, part_host(part),
                          [this] { return make_part_instance<IconPart>(*this); });
        return;
    }
    case TEXT_PART:
        text_part_.update(!text.get().empty(), part_host(part),
                          [this] { return make_part_instance<TextPart>(*this); });
        return;
    case FOCUS_BORDER_PART:
        // The focus border appears only while the button has focus and is enabled.
        focus_border_part_.update(focus_scope.has_focus.get() && enabled.get(), part_host(part),
                                  [this] { return make_part_instance<FocusBorderPart>(*this); });
        return;
    default:
        // A part index outside the three known parts is fatal.
        support::raise_fatal(fmt::format("invalid dyn_index {}", part));
    }
}

VisitResult PushButton::visit_dynamic_children(std::uint32_t dynamic_index, TraversalOrder,
                                               ItemVisitor visitor) {
    // Refreshed first, so the visit sees the part as the current properties require.
    update_part(dynamic_index);
    switch (dynamic_index) {
    case ICON_PART:
        return icon_part_.visit(visitor);
    case TEXT_PART:
        return text_part_.visit(visitor);
    default:
        return focus_border_part_.visit(visitor);
    }
}

IndexRange PushButton::dynamic_subtree_range(std::uint32_t dynamic_index) noexcept {
    // The same refresh runs before the range is read.
    update_part(dynamic_index);
    switch (dynamic_index) {
    case ICON_PART:
        return icon_part_.range();
    case TEXT_PART:
        return text_part_.range();
    default:
        return focus_border_part_.range();
    }
}

void PushButton::dynamic_subtree_instance(std::uint32_t dynamic_index, std::uint32_t instance,
                                          std::weak_ptr<ItemTree>& result) noexcept {
    // The same refresh runs before the instance is looked up.
    update_part(dynamic_index);
    switch (dynamic_index) {
    case ICON_PART:
        return icon_part_.instance(instance, result);
    case TEXT_PART:
        return text_part_.instance(instance, result);
    default:
        return focus_border_part_.instance(instance, result);
    }
}

AccessibleRole PushButton::accessible_role(std::uint32_t node) noexcept {
    return node == ROOT ? AccessibleRole::button : AccessibleRole::none;
}

std::optional<AccessibleValue> PushButton::accessible_property(std::uint32_t node,
                                                               AccessibleProperty what) noexcept {
    if (node != ROOT)
        return std::nullopt;
    switch (what) {
    // A push button is never checkable. Its accessible label is the button text.
    case AccessibleProperty::checkable:
    case AccessibleProperty::checked:
        return false;
    case AccessibleProperty::enabled:
        return enabled.get();
    case AccessibleProperty::label:
        return text.get();
    default:
        return std::nullopt;
    }
}

void PushButton::accessibility_action(std::uint32_t node, AccessibilityAction action) noexcept {
    // Only the root's default action presses, and only while the button is enabled.
    if (node == ROOT && action == AccessibilityAction::default_action && enabled.get())
        press();
}

AccessibilityActions PushButton::supported_accessibility_actions(std::uint32_t node) noexcept {
    // Only the root offers an action.
    return node == ROOT ? AccessibilityActions{AccessibilityAction::default_action}
                        : AccessibilityActions{};
}

} // namespace trellis
