// Pointer and keyboard input through hit-testing and focus, on the demo component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo_component.h"
#include "trellis/item_tree_content.h"

namespace trellis {
namespace {

using demo::DemoComponent;

// Drives ItemTreeContent directly, with no window or loop, on the demo built with panel buttons
// "Exit" and "Help". Each button's handler counts its own clicks.
class InputTest : public ::testing::Test {
protected:
    InputTest() : demo_({"Exit", "Help"}), content_(demo_) {
        demo_.start.clicked = [this] { ++start_clicks_; };
        demo_.panel_buttons[0]->clicked = [this] { ++exit_clicks_; };
        demo_.panel_buttons[1]->clicked = [this] { ++help_clicks_; };
    }

    // The middle of a node, in window coordinates.
    Point centre_of(std::uint32_t root) {
        // Halves the width and height of the root's geometry. For example, Rect{8, 248, 384, 44}
        // gives (200, 270).
        const Rect r = demo_.item_geometry(root);
        return Point{r.x + r.width / 2, r.y + r.height / 2};
    }
    // A press and release at one point. The tests below show this counts as a click only when both
    // land on the same enabled touch area.
    void click(Point p) {
        content_.pointer_pressed(p);
        content_.pointer_released(p);
    }
    // Maps focus back to a button: the parent of the focused node in the demo's node table is the
    // button's root node, which the tests compare with START_ROOT and the panel roots.
    std::optional<std::uint32_t> focused_root() {
        const auto& focused = content_.focused();
        if (!focused)
            return std::nullopt;
        return demo_.item_tree()[focused->node()].parent;
    }

    DemoComponent demo_;
    ItemTreeContent content_;
    int start_clicks_ = 0;
    int exit_clicks_ = 0;
    int help_clicks_ = 0;
};

// FIRST_PANEL_BUTTON_ROOT + 1 is the Help button's root, so panel button roots are numbered
// consecutively. Each click fires only the button under it.
TEST_F(InputTest, ClickInsideAButtonFiresItOnce) {
    click(centre_of(DemoComponent::START_ROOT));
    EXPECT_EQ(start_clicks_, 1);
    EXPECT_EQ(exit_clicks_, 0);
    click(centre_of(DemoComponent::FIRST_PANEL_BUTTON_ROOT + 1));
    EXPECT_EQ(help_clicks_, 1);
}

TEST_F(InputTest, HitTestingFindsTheTopmostTouchAreaOrNothing) {
    // The hit is the touch-area node inside the start button, not the button's root.
    const auto hit = content_.touch_area_at(centre_of(DemoComponent::START_ROOT));
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->node(), demo_.node_of(-1, PushButton::TOUCH_AREA));
    // (2, 2) lies on the window background, where no touch area is.
    EXPECT_FALSE(content_.touch_area_at(Point{2, 2}).has_value());
    // The right and bottom edges are outside.
    const Rect start = demo_.item_geometry(DemoComponent::START_ROOT);
    EXPECT_FALSE(content_.touch_area_at(Point{start.x + start.width, start.y + 1}).has_value());
    // The top-left corner counts as a hit, so touch areas are half-open rectangles.
    EXPECT_TRUE(content_.touch_area_at(Point{start.x, start.y}).has_value());
}

// A disabled button neither fires nor shows itself as pressed.
TEST_F(InputTest, DisabledButtonFiresNothing) {
    demo_.start.enabled.set(false);
    click(centre_of(DemoComponent::START_ROOT));
    EXPECT_EQ(start_clicks_, 0);
    EXPECT_FALSE(demo_.start.touch_area.pressed.get());
}

TEST_F(InputTest, PressedFromPressUntilReleaseAndClickedOnlyWhenReleasedInside) {
    const Point inside = centre_of(DemoComponent::START_ROOT);
    content_.pointer_pressed(inside);
    EXPECT_TRUE(demo_.start.touch_area.pressed.get());
    // Dragging out keeps the press: pressed stays true until the release.
    content_.pointer_moved(Point{2, 2});
    EXPECT_TRUE(demo_.start.touch_area.pressed.get());
    content_.pointer_released(Point{2, 2});
    EXPECT_FALSE(demo_.start.touch_area.pressed.get());
    // Releasing outside clears pressed but fires nothing.
    EXPECT_EQ(start_clicks_, 0);

    // Released over another button: neither fires.
    content_.pointer_pressed(inside);
    content_.pointer_released(centre_of(DemoComponent::FIRST_PANEL_BUTTON_ROOT));
    EXPECT_EQ(start_clicks_, 0);
    EXPECT_EQ(exit_clicks_, 0);

    // Disabled between press and release: nothing fires.
    content_.pointer_pressed(inside);
    demo_.start.enabled.set(false);
    content_.pointer_released(inside);
    EXPECT_EQ(start_clicks_, 0);
}

// Hover moves to whichever touch area lies under the pointer. pointer_left clears the last one.
TEST_F(InputTest, HoverFollowsThePointer) {
    content_.pointer_moved(centre_of(DemoComponent::START_ROOT));
    EXPECT_TRUE(demo_.start.touch_area.has_hover.get());
    content_.pointer_moved(centre_of(DemoComponent::FIRST_PANEL_BUTTON_ROOT));
    EXPECT_FALSE(demo_.start.touch_area.has_hover.get());
    EXPECT_TRUE(demo_.panel_buttons[0]->touch_area.has_hover.get());
    content_.pointer_left();
    EXPECT_FALSE(demo_.panel_buttons[0]->touch_area.has_hover.get());
}

// While the panel is hidden its buttons take no clicks; showing the panel again restores them.
TEST_F(InputTest, HiddenPanelTakesNoClicks) {
    demo_.panel_hidden.set(true);
    click(centre_of(DemoComponent::FIRST_PANEL_BUTTON_ROOT));
    EXPECT_EQ(exit_clicks_, 0);
    demo_.panel_hidden.set(false);
    click(centre_of(DemoComponent::FIRST_PANEL_BUTTON_ROOT));
    EXPECT_EQ(exit_clicks_, 1);
}

// Focus starts nowhere. Tab goes to the first button in tree order and wraps from the last to the
// first; Shift+Tab walks the same chain backwards.
TEST_F(InputTest, TabAndShiftTabMoveFocusInTreeOrderAndWrap) {
    const std::uint32_t start = DemoComponent::START_ROOT;
    const std::uint32_t exit = DemoComponent::FIRST_PANEL_BUTTON_ROOT;
    const std::uint32_t help = exit + 1;
    EXPECT_EQ(focused_root(), std::nullopt);
    // (shift held, focused button afterwards)
    const std::vector<std::pair<bool, std::uint32_t>> steps{
        {false, start}, {false, exit}, {false, help}, {false, start},
        {true, help},   {true, exit},  {true, start}};
    for (const auto& [shift, expected] : steps) {
        content_.key_pressed(Key::Tab, shift);
        EXPECT_EQ(focused_root(), expected);
    }
    // Only the button that ends the sequence keeps has_focus; the one focused before it is
    // cleared.
    EXPECT_TRUE(demo_.start.focus_scope.has_focus.get());
    EXPECT_FALSE(demo_.panel_buttons[0]->focus_scope.has_focus.get());
}

// With Exit disabled, the second Tab skips from start to Help. Hiding the panel leaves a chain of
// only start, so the next Tab leaves the hidden Help for start.
TEST_F(InputTest, FocusSkipsDisabledAndHiddenButtons) {
    demo_.panel_buttons[0]->enabled.set(false);
    content_.key_pressed(Key::Tab);
    content_.key_pressed(Key::Tab);
    EXPECT_EQ(focused_root(), DemoComponent::FIRST_PANEL_BUTTON_ROOT + 1);
    demo_.panel_hidden.set(true);
    EXPECT_EQ(content_.focus_chain().size(), 1u);
    content_.key_pressed(Key::Tab);
    EXPECT_EQ(focused_root(), DemoComponent::START_ROOT);
}

// Space and Enter each fire the focused button once, Key::Other is ignored, and a disabled button
// ignores Space.
TEST_F(InputTest, SpaceAndEnterPressTheFocusedButton) {
    content_.key_pressed(Key::Space);
    EXPECT_EQ(start_clicks_, 0); // nothing focused yet
    content_.key_pressed(Key::Tab);
    content_.key_pressed(Key::Space);
    content_.key_pressed(Key::Enter);
    content_.key_pressed(Key::Other);
    EXPECT_EQ(start_clicks_, 2);
    demo_.start.enabled.set(false);
    content_.key_pressed(Key::Space);
    EXPECT_EQ(start_clicks_, 2);
}

TEST_F(InputTest, FocusBorderAppearsWithFocusAndVanishesWhenItMoves) {
    // A part's instance count is its range length. Dynamic index 2 is the start button's focus
    // border and 5 is the first panel button's.
    auto border_instances = [&](std::uint32_t dynamic_index) {
        const IndexRange range = demo_.dynamic_subtree_range(dynamic_index);
        return range.end - range.start;
    };
    EXPECT_EQ(border_instances(2), 0u);
    content_.key_pressed(Key::Tab);
    EXPECT_EQ(border_instances(2), 1u);
    EXPECT_EQ(border_instances(5), 0u);
    content_.key_pressed(Key::Tab);
    EXPECT_EQ(border_instances(2), 0u);
    EXPECT_EQ(border_instances(5), 1u);
    content_.clear_focus();
    EXPECT_EQ(border_instances(5), 0u);
}

// The handler hides its own panel and clears its own callback while it is running. The first click
// must still finish and count once; the second lands on a hidden panel and fires nothing.
TEST_F(InputTest, AHandlerThatChangesTheTreeDoesNotBreakTheClick) {
    // The click hides the panel whose button is being clicked.
    demo_.panel_buttons[0]->clicked = [this] {
        ++exit_clicks_;
        demo_.panel_hidden.set(true);
        demo_.panel_buttons[0]->clicked = nullptr;
    };
    click(centre_of(DemoComponent::FIRST_PANEL_BUTTON_ROOT));
    EXPECT_EQ(exit_clicks_, 1);
    click(centre_of(DemoComponent::FIRST_PANEL_BUTTON_ROOT));
    EXPECT_EQ(exit_clicks_, 1);
}

} // namespace
} // namespace trellis
