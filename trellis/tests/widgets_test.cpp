// The standard widgets on their own: layout information, optional parts, about box.
#include <cmath>

#include <gtest/gtest.h>

#include "trellis/about_box.h"
#include "trellis/accessible_tree.h"
#include "trellis/canvas.h"
#include "trellis/item_tree_content.h"
#include "trellis/progress_indicator.h"
#include "trellis/push_button.h"
#include "trellis/text.h"

namespace embedded {
// SVG data that the tests decode into the button's icon.
extern const std::span<const std::byte> test_svg;
} // namespace embedded

namespace trellis {
namespace {

TEST(PushButtonTest, LayoutInformationFitsTheContent) {
    PushButton button;
    button.text.set(std::string("Release Notes"));
    // Measured with the same 14-pixel, weight-400 style the button uses, and rounded up; the
    // expected minimum adds 24 pixels of horizontal padding.
    const float text_width = std::ceil(measure_text("Release Notes", {14, 400}).width);
    const LayoutInfo horizontal = button.layout_info(Orientation::horizontal);
    EXPECT_EQ(horizontal.min, text_width + 24.0f);
    EXPECT_EQ(horizontal.preferred, horizontal.min);
    EXPECT_EQ(horizontal.max, UNBOUNDED);
    EXPECT_EQ(button.layout_info(Orientation::vertical).min, 32.0f);
    // Two lines need more height than the minimum.
    button.text.set(std::string("Visit our\nWebsite"));
    EXPECT_GT(button.layout_info(Orientation::vertical).min, 32.0f);
    // The content is exactly two line heights tall for two lines of text.
    EXPECT_EQ(button.content_min_size().height, 2 * line_height({14, 400}));
}

TEST(PushButtonTest, IconOnlyButtonHasAnIconPartAndNoTextPart) {
    PushButton button;
    button.icon.set(*Image::decode(embedded::test_svg, "svg"));
    // The icon part has one instance, and the text part is empty because the text is empty; an
    // icon-only button's content is 24 by 24.
    EXPECT_EQ(button.dynamic_subtree_range(PushButton::ICON_PART), (IndexRange{0, 1}));
    EXPECT_EQ(button.dynamic_subtree_range(PushButton::TEXT_PART), (IndexRange{0, 0}));
    EXPECT_EQ(button.content_min_size(), (Size{24.0f, 24.0f}));
    // An empty Image removes the icon part again.
    button.icon.set(Image{});
    EXPECT_EQ(button.dynamic_subtree_range(PushButton::ICON_PART), (IndexRange{0, 0}));
}

TEST(PushButtonTest, IconIsDrawnInTheTextColour) {
    PushButton button;
    button.width.set(50);
    button.height.set(30);
    button.icon.set(*Image::decode(embedded::test_svg, "svg"));
    // Dark mode makes the text colour light, and the icon is drawn in it.
    button.dark.set(true);
    ItemTreeContent content(button);
    OffscreenCanvas target(50, 30);
    target.canvas().clear(Color::from_rgb(0x000000));
    content.draw(target.canvas());
    // The test icon is a horizontal line through the middle, white on the dark face.
    EXPECT_GT(target.pixel(25, 15).red, 0xE0);
    // Eight pixels above the centre lies off the line and stays dark.
    EXPECT_LT(target.pixel(25, 8).red, 0x60);
}

TEST(PushButtonTest, StandaloneButtonIsItsOwnTree) {
    PushButton button;
    button.text.set(std::string("OK"));
    // nullopt means the check found nothing wrong with the button's own tree.
    EXPECT_EQ(check_item_tree(button.item_tree()), std::nullopt);
    const AccessibleNode tree = build_accessible_tree(button);
    EXPECT_EQ(tree.role, AccessibleRole::button);
    EXPECT_EQ(tree.label(), "OK");
    int clicks = 0;
    button.clicked = [&] { ++clicks; };
    tree.perform(AccessibilityAction::default_action);
    button.enabled.set(false);
    // When disabled, the accessible default action is ignored, but press() below still runs
    // clicked, bringing the count to 2.
    tree.perform(AccessibilityAction::default_action);
    EXPECT_EQ(clicks, 1);
    button.press();
    EXPECT_EQ(clicks, 2);
}

TEST(ProgressIndicatorTest, AsksForAtLeastThreePixelsOfHeightAndNothingElse) {
    ProgressIndicator indicator;
    // The two orientations differ only in the 3 that sets the minimum height.
    EXPECT_EQ(indicator.layout_info(Orientation::vertical),
              (LayoutInfo{UNBOUNDED, 100.0f, 3.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(indicator.layout_info(Orientation::horizontal),
              (LayoutInfo{UNBOUNDED, 100.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(ProgressIndicatorTest, BarShowsTheClampedFraction) {
    ProgressIndicator indicator;
    indicator.width.set(200);
    indicator.height.set(10);
    const struct {
        float progress;
        float width;
    } cases[] = {{0.25f, 50.0f}, {-1.0f, 0.0f}, {3.0f, 200.0f}, {std::nanf(""), 0.0f}};
    for (const auto& c : cases) {
        indicator.progress.set(c.progress);
        EXPECT_EQ(indicator.item_geometry(ProgressIndicator::BAR).width, c.width) << c.progress;
    }
}

TEST(AboutBoxTest, ShowsTheRuntimesLogoAndVersion) {
    AboutBox about;
    about.width.set(100);
    about.height.set(100);
    // The logo image's own size is 48 by 48.
    EXPECT_EQ(about.picture.source.get().size(), (Size{48.0f, 48.0f}));
    const AccessibleNode tree = build_accessible_tree(about);
    // The accessible tree has exactly two children, the logo image first and the version text
    // second.
    ASSERT_EQ(tree.children.size(), 2u);
    EXPECT_EQ(tree.children[0].role, AccessibleRole::image);
    EXPECT_EQ(tree.children[0].label(), "Trellis logo");
    EXPECT_EQ(tree.children[1].role, AccessibleRole::text);
    EXPECT_EQ(tree.children[1].label(), AboutBox::version_text());

    ItemTreeContent content(about);
    OffscreenCanvas target(100, 100);
    target.canvas().clear(Color::from_rgb(0xFFFFFF));
    content.draw(target.canvas());
    EXPECT_EQ(target.pixel(30, 20), Color::from_rgb(0x2E7D4F)); // the logo's green
    // The box needs no more than the 100 pixels of height it is given.
    EXPECT_LE(about.layout_info(Orientation::vertical).min, 100.0f);
}

} // namespace
} // namespace trellis
