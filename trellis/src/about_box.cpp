/*
 * Builds a small component that shows the embedded logo above a centred, two-line version text.
 * The constructor decodes the logo and sets the text and style properties once. The text colour is
 * bound to `dark`, so it switches between the dark and light button colours. The runtime then asks
 * per node number (ROOT, PICTURE, TEXT) for items, geometry and accessibility data, while
 * layout_info measures the same text so that the component's minimum size fits it. Geometry is
 * worked out from the current width and height on every call.
 */
#include "trellis/about_box.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/fatal.h"
#include "widget_look.h"

namespace embedded {
extern const std::span<const std::byte> trellis_logo;
} // namespace embedded

namespace trellis {
namespace {

constexpr float LOGO_SIZE = 48.0f; // pixels
constexpr float LOGO_TOP = 8.0f;   // pixels
constexpr float TEXT_GAP = 6.0f;   // pixels between logo and text
// One style is used both to set the drawn text and to measure it in layout_info, so the measured
// size matches what is drawn.
constexpr TextStyle VERSION_TEXT{12.0f, FONT_WEIGHT_SEMI_BOLD};

} // namespace

AboutBox::AboutBox() {
    // The logo is the program's own constant data; failing to decode it is a build fault.
    auto logo = Image::decode(embedded::trellis_logo, "svg");
    if (!logo)
        support::raise_fatal("Failed to decode the runtime's logo: " + logo.error().message);
    picture.source.set(*logo);
    text.text.set(version_text());
    text.font_size.set(VERSION_TEXT.pixel_size);
    text.font_weight.set(VERSION_TEXT.weight);
    text.horizontal_alignment.set(TextHorizontalAlignment::centre);
    // A binding rather than a one-time set, so the colour is worked out again from `dark` whenever
    // the text asks for it.
    text.color.set_binding(
        [this] { return dark.get() ? look::DARK_BUTTON.text : look::LIGHT_BUTTON.text; });
}

std::string AboutBox::version_text() {
    return fmt::format("Made with Trellis\n{}", TRELLIS_VERSION);
}

ItemRef AboutBox::item_of_node(std::uint32_t node) noexcept {
    switch (node) {
    case ROOT:
        return &root_item;
    case PICTURE:
        return &picture;
    case TEXT:
        return &text;
    default:
        support::raise_fatal(fmt::format("item lookup of node {}, which has no item", node));
    }
}

Rect AboutBox::item_geometry(std::uint32_t node) noexcept {
    const float w = width.get();
    const float h = height.get();
    const float text_top = LOGO_TOP + LOGO_SIZE + TEXT_GAP;
    switch (node) {
    case ROOT:
        return Rect{0.0f, 0.0f, w, h};
    case PICTURE:
        // The logo is centred horizontally: with a width of 200 its left edge is (200 - 48) / 2 =
        // 76, 8 pixels from the top, 48 by 48.
        return Rect{(w - LOGO_SIZE) / 2.0f, LOGO_TOP, LOGO_SIZE, LOGO_SIZE};
    case TEXT:
        // The text starts at 8 + 48 + 6 = 62 and fills the rest; a height of 50 gives a zero
        // height instead of -12.
        return Rect{0.0f, text_top, w, std::max(0.0f, h - text_top)};
    default:
        return Rect{};
    }
}

// Both minimum and preferred size are fixed by content. A text 120.3 pixels wide gives a
// horizontal minimum of max(48, 121) = 121; vertically it is 62 plus the text height rounded up.
LayoutInfo AboutBox::layout_info(Orientation orientation) noexcept {
    const Size text_size = measure_text(version_text(), VERSION_TEXT);
    LayoutInfo info;
    info.min = orientation == Orientation::horizontal
                   ? std::max(LOGO_SIZE, std::ceil(text_size.width))
                   : LOGO_TOP + LOGO_SIZE + TEXT_GAP + std::ceil(text_size.height);
    info.preferred = info.min;
    return info;
}

AccessibleRole AboutBox::accessible_role(std::uint32_t node) noexcept {
    switch (node) {
    case PICTURE:
        return AccessibleRole::image;
    case TEXT:
        return AccessibleRole::text;
    default:
        return AccessibleRole::none;
    }
}

std::optional<AccessibleValue> AboutBox::accessible_property(std::uint32_t node,
                                                             AccessibleProperty what) noexcept {
    // Only the label is answered: the picture gives CAPTION, the text gives its current string,
    // and every other node and property gives nothing.
    if (what != AccessibleProperty::label)
        return std::nullopt;
    if (node == PICTURE)
        return std::string(CAPTION);
    if (node == TEXT)
        return text.text.get();
    return std::nullopt;
}

} // namespace trellis
