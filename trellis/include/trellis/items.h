// The eight kinds of item a component is built from. Items hold only what they draw or how
// they react; where an item sits is the component's answer to `ItemTree::item_geometry`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "trellis/canvas.h"
#include "trellis/color.h"
#include "trellis/image.h"
#include "trellis/input.h"
#include "trellis/item_tree.h"
#include "trellis/property.h"

namespace trellis {

// The top-level window's own item.
struct WindowItem {
    Property<Color> background{Color::from_rgb(0xFFFFFF)};
    Property<std::string> title;
    Property<Image> icon;
};

// Clips its children to its own area while `clip` is set. With an empty area that hides them:
// nothing inside is drawn, hit, focused or shown to assistive technology.
struct ClipItem {
    Property<bool> clip{false};
};

// Draws nothing and takes no input; groups its children or only takes room.
struct EmptyItem {};

// A filled rectangle with an optional border just inside its edge.
struct RectangleItem {
    Property<Brush> background; // transparent
    Property<Color> border_color{TRANSPARENT};
    Property<float> border_width{0.0f};
};

// Receives pointer input over its area. `pressed` is true from a press inside it until the
// release; `has_hover` while the pointer is over it. `clicked` runs when a press and its release
// both happen inside while it is enabled. A disabled touch area lets pointer input through to
// what lies below it.
struct TouchAreaItem {
    Property<bool> enabled{true};
    Property<bool> pressed{false};
    Property<bool> has_hover{false};
    std::function<void()> clicked;
};

// Takes keyboard focus (Tab and Shift+Tab move it between the enabled focus scopes in tree
// order) and receives the keys pressed while it has it.
struct FocusScopeItem {
    Property<bool> enabled{true};
    Property<bool> has_focus{false};
    // Returns whether the key was used.
    std::function<bool(const KeyEvent&)> key_pressed;
};

// One text, never wrapped; each line feed starts a new line.
struct TextItem {
    Property<std::string> text;
    Property<float> font_size{14.0f};               // logical pixels
    Property<int> font_weight{FONT_WEIGHT_REGULAR}; // 100 to 900
    Property<Color> color{Color::from_rgb(0x000000)};
    Property<TextHorizontalAlignment> horizontal_alignment{TextHorizontalAlignment::left};
    Property<TextVerticalAlignment> vertical_alignment{TextVerticalAlignment::top};

    TextStyle style() const { return TextStyle{font_size.get(), font_weight.get()}; }
};

// One picture, scaled to the item's area.
struct ImageItem {
    Property<Image> source;
};

} // namespace trellis
