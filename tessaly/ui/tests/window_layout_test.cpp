// Where the window's elements sit: the fixed places, the five box layouts with worked numbers,
// the centred free-standing texts, and the window's own fixed size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaly_ui/window_layout.h"
#include "window_fixture.h"

namespace tessaly::testing_ui {
namespace {

namespace node = ui_detail::node;
using trellis::LayoutInfo;
using trellis::Orientation;
using trellis::Rect;
using trellis::Size;
using trellis::UNBOUNDED;

// Heights only: the ready column does not look at widths.
ui_detail::ReadyTextSizes heights(float a, float b, float c, float d, float e) {
    // The five sizes go in column order: headline, version label, current version, "to" label and
    // new version, so index 2 is the current version. The spacer is not among them because it
    // always keeps its 10 pixels.
    return {Size{0, a}, Size{0, b}, Size{0, c}, Size{0, d}, Size{0, e}};
}

// Collects the six start offsets from top to bottom, spacer included, so one vector comparison
// checks the whole column.
std::vector<float> starts(const ui_detail::ReadyColumn& r) {
    return {r.headline.start,        r.spacer.start,   r.version_label.start,
            r.current_version.start, r.to_label.start, r.new_version.start};
}

ui_detail::ButtonMeasures button_preferring(float width) {
    // Both directions are built the same way, one around the given width and the other around a
    // height of 32. The text inside is 24 narrower than the button and 17 high.
    const LayoutInfo horizontal{UNBOUNDED, 100.0f, width, 0.0f, width, 0.0f};
    const LayoutInfo vertical{UNBOUNDED, 100.0f, 32.0f, 0.0f, 32.0f, 0.0f};
    return ui_detail::ButtonMeasures{horizontal, vertical, Size{width - 24, 17}};
}

TEST(WindowLayout, AReadyColumnThatFitsIsCentredInTheStateArea) {
    // The heights 24 + 10 + 4 × 19 = 110, plus five gaps of 8, make 150. The state area's 170,
    // less 8 of padding at each end, leaves 154. So the column starts at 8 + (154 − 150) / 2 = 10,
    // each next start is the previous end plus 8, and the column ends at 141 + 19 = 160.
    const ui_detail::ReadyColumn r = ui_detail::solve_ready_column(heights(24, 19, 19, 19, 19));
    EXPECT_EQ(starts(r), (std::vector<float>{10, 42, 60, 87, 114, 141}));
    EXPECT_EQ(r.headline.length, 24.0f);
    EXPECT_EQ(r.spacer.length, 10.0f) << "the spacer keeps its 10 pixels";
    EXPECT_EQ(r.new_version.end(), 160.0f);
}

TEST(WindowLayout, AReadyColumnThatDoesNotFitStartsAtThePaddingAndRunsPastTheArea) {
    // Here 27 + 10 + 4 × 22 + 5 × 8 = 165 is more than 154. Instead of centring, the column begins
    // at the padding, 8, and ends at 151 + 22 = 173, past the area's 170.
    const ui_detail::ReadyColumn r = ui_detail::solve_ready_column(heights(27, 22, 22, 22, 22));
    EXPECT_EQ(starts(r), (std::vector<float>{8, 43, 61, 91, 121, 151}));
    EXPECT_EQ(r.headline.length, 27.0f) << "nothing shrinks";
    EXPECT_EQ(r.spacer.length, 10.0f);
    EXPECT_EQ(r.new_version.end(), 173.0f);
}

TEST(WindowLayout, TheUpdatingColumnCentresTheStatusLineAboveTheBar) {
    // A status line of 27, the gap of 8 and the bar of 25 make 60. (154 − 60) / 2 = 47, plus the
    // padding of 8, gives 55, and the bar starts at 55 + 27 + 8 = 90.
    const ui_detail::UpdatingColumn u = ui_detail::solve_updating_column(27);
    EXPECT_EQ(u.status_line, (ui_detail::Cell{55, 27}));
    EXPECT_EQ(u.progress_bar, (ui_detail::Cell{90, 25}));
}

TEST(WindowLayout, TheBottomButtonsShareTheRowEquallyOnTopOfTheirPreferredWidths) {
    // The row is 384 wide, 368 inside its padding and 360 after the gap of 8. The preferred 60 and
    // 50 leave 250 spare, 125 each, so the buttons are 185 and 175 wide and exit starts at 8 + 185
    // + 8 = 201.
    const ui_detail::ButtonRow b =
        ui_detail::solve_button_row(button_preferring(60), button_preferring(50));
    EXPECT_EQ(b.start, (ui_detail::Cell{8, 185}));
    EXPECT_EQ(b.exit, (ui_detail::Cell{201, 175}));
    EXPECT_EQ(b.start.length + 8 + b.exit.length, 368.0f);
}

TEST(WindowLayout, FreeStandingTextsAreCentredWithoutRounding) {
    // x = (400 − 120) / 2 = 140 and y = (300 − 27) / 2 = 136.5, and the half pixel is kept.
    EXPECT_EQ(ui_detail::centred(Size{400, 300}, Size{120, 27}), (Rect{140, 136.5f, 120, 27}));
    EXPECT_EQ(ui_detail::centred(Size{384, 170}, Size{330, 168}), (Rect{27, 1, 330, 168}));
    // Larger than its area: it overhangs both edges by the same amount.
    EXPECT_EQ(ui_detail::centred(Size{384, 170}, Size{330, 180}).y, -5.0f);
}

class WindowGeometryTest : public WindowFixture {};

TEST_F(WindowGeometryTest, TheFixedPlacesDoNotDependOnAnyText) {
    struct Case {
        std::uint32_t node;
        Rect own;    // relative to the parent
        Rect window; // in the window
    };
    // Each window rectangle is the element's own offset added to its parent's: the website
    // button's 8 inside the help row at 115 becomes 123 in the window.
    const Case cases[] = {
        {node::WINDOW, {0, 0, 400, 300}, {0, 0, 400, 300}},
        {node::HELP_BUTTON, {350, 0, 50, 30}, {350, 0, 50, 30}},
        {node::HELP_ROW, {0, 115, 400, 70}, {0, 115, 400, 70}},
        {node::WEBSITE_BUTTON, {76, 8, 120, 50}, {76, 123, 120, 50}},
        {node::RELEASE_NOTES_BUTTON, {204, 8, 120, 50}, {204, 123, 120, 50}},
        {node::ABOUT_BOX, {300, 200, 100, 100}, {300, 200, 100, 100}},
        {node::STATE_AREA, {8, 31, 384, 170}, {8, 31, 384, 170}},
        {node::BUTTON_ROW, {8, 209, 384, 60}, {8, 209, 384, 60}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(w_.item_geometry(c.node), c.own) << "node " << c.node;
        EXPECT_EQ(window_rect(c.node), c.window) << "node " << c.node;
    }
    // Texts far too long for their places must not move any fixed element, so the loop below
    // checks the window rectangles again.
    window_.set_current_version("a version far longer than anything the window was made for");
    window_.set_error_message(std::string(300, 'W'));
    for (const Case& c : cases)
        EXPECT_EQ(window_rect(c.node), c.window) << "node " << c.node;
}

TEST_F(WindowGeometryTest, WrappersAndNumbersOutsideTheTreeHaveNoArea) {
    // Besides numbers past the tree, such as 1000 and the largest 32-bit value, the in-range
    // numbers listed are wrappers. All of them must answer the empty rectangle rather than a
    // neighbour's.
    for (std::uint32_t n : {1u, 2u, 3u, 4u, 36u, 37u, 38u, 39u, 69u, 70u, 1000u, ~0u})
        EXPECT_EQ(w_.item_geometry(n), Rect{}) << "node " << n;
}

TEST_F(WindowGeometryTest, TheBottomButtonsFillTheRowAndTheirSizeSettingsMatchTheirPlaces) {
    const Rect start = window_rect(node::START_BUTTON);
    const Rect exit = window_rect(node::EXIT_BUTTON);
    // The start button sits in the button row at 8, 209, plus the row's padding of 8, giving 16,
    // 217. Its height is the row's 60 less 8 at the top and 8 at the bottom, which is 44.
    EXPECT_EQ(start.x, 16.0f);
    EXPECT_EQ(start.y, 217.0f);
    EXPECT_EQ(exit.y, 217.0f);
    EXPECT_EQ(start.height, 44.0f);
    EXPECT_EQ(exit.x, start.x + start.width + 8);
    EXPECT_EQ(start.width + 8 + exit.width, 368.0f);
    // "Start" is wider than "Exit" and both got the same share of the spare room.
    const float start_spare =
        start.width - w_.start_button.layout_info(Orientation::horizontal).preferred;
    const float exit_spare =
        exit.width - w_.exit_button.layout_info(Orientation::horizontal).preferred;
    // Equal spare room is what makes the button with the wider preferred width end up wider. The
    // bound width properties must hold the very widths the layout placed.
    EXPECT_EQ(start_spare, exit_spare);
    EXPECT_EQ(w_.start_button.width.get(), start.width);
    EXPECT_EQ(w_.exit_button.width.get(), exit.width);
    EXPECT_EQ(w_.help_button.width.get(), 50.0f);
    EXPECT_EQ(w_.progress_bar.width.get(), 368.0f);
}

TEST_F(WindowGeometryTest, WidgetsAnswerForTheirOwnNodesFromTheirSize) {
    // Nodes that belong to a widget are answered by that widget's own item_geometry for its inner
    // node, so the window and the widget cannot disagree. The progress track is the bar's full 368
    // by 25.
    EXPECT_EQ(w_.item_geometry(6), (Rect{0, 0, 50, 30})) << "help button: outer rectangle";
    EXPECT_EQ(w_.item_geometry(10), w_.help_button.item_geometry(5)) << "inner rectangle";
    EXPECT_EQ(w_.item_geometry(22), w_.website_button.item_geometry(5));
    EXPECT_EQ(w_.item_geometry(29), w_.release_notes_button.item_geometry(5));
    EXPECT_EQ(w_.item_geometry(32), w_.about_box.item_geometry(1));
    EXPECT_EQ(w_.item_geometry(49), (Rect{0, 0, 368, 25})) << "progress track";
    EXPECT_EQ(w_.item_geometry(56), w_.start_button.item_geometry(2));
    EXPECT_EQ(w_.item_geometry(66), w_.exit_button.item_geometry(5));
}

TEST_F(WindowGeometryTest, TheReadyPanelFollowsTheMeasuredHeightsOfItsTexts) {
    window_.set_current_version("1.3.0");
    window_.set_new_version("1.3.1");
    // The cached column must equal a fresh solve from the measured sizes. Every row spans the
    // state area's inner width of 368, starting at x 8.
    const ui_detail::ReadyColumn r = w_.ready_column_cache.get();
    const ui_detail::ReadyTextSizes sizes = w_.ready_sizes.get();
    EXPECT_EQ(r, ui_detail::solve_ready_column(sizes));
    EXPECT_EQ(w_.item_geometry(node::READY_HEADLINE),
              (Rect{8, r.headline.start, 368, r.headline.length}));
    EXPECT_EQ(w_.item_geometry(node::READY_SPACER), (Rect{8, r.spacer.start, 368, 10}));
    EXPECT_EQ(w_.item_geometry(node::VERSION_LABEL),
              (Rect{8, r.version_label.start, 368, r.version_label.length}));
    EXPECT_EQ(w_.item_geometry(node::CURRENT_VERSION_TEXT),
              (Rect{8, r.current_version.start, 368, r.current_version.length}));
    EXPECT_EQ(w_.item_geometry(node::TO_LABEL),
              (Rect{8, r.to_label.start, 368, r.to_label.length}));
    EXPECT_EQ(w_.item_geometry(node::NEW_VERSION_TEXT),
              (Rect{8, r.new_version.start, 368, r.new_version.length}));

    // A second line in the current version pushes "to" and the new version down.
    const Rect to_before = w_.item_geometry(node::TO_LABEL);
    // Index 2 of the sizes is the current version, so a second line doubles that height and moves
    // every row below it down.
    window_.set_current_version("1.3.0\nbeta");
    EXPECT_EQ(w_.ready_sizes.get()[2].height, 2 * sizes[2].height);
    EXPECT_GT(w_.item_geometry(node::TO_LABEL).y, to_before.y);
}

TEST_F(WindowGeometryTest, TheStatusLineAndBarMoveWithTheStatusLinesHeight) {
    const float h = w_.status_line_size.get().height;
    // 154 is the state area's 170 less 16 of padding, and 33 is the gap of 8 plus the bar's 25. A
    // 27-pixel line gives 8 + (154 − 60) / 2 = 55.
    const float top = 8 + (154 - (h + 33)) / 2;
    EXPECT_EQ(w_.item_geometry(node::STATUS_LINE), (Rect{8, top, 368, h}));
    EXPECT_EQ(w_.item_geometry(node::PROGRESS_BAR), (Rect{8, top + h + 8, 368, 25}));
    window_.set_status("Erasing...\nsecond line");
    EXPECT_EQ(w_.item_geometry(node::STATUS_LINE).height, 2 * h);
    EXPECT_EQ(w_.item_geometry(node::PROGRESS_BAR).y,
              w_.item_geometry(node::STATUS_LINE).y + 2 * h + 8);
}

TEST_F(WindowGeometryTest, TheWindowIsFixedAt400By300WhateverItsContentAsksFor) {
    for (Orientation o : {Orientation::horizontal, Orientation::vertical}) {
        // Whatever the content asks for, min and max are pinned to 400 by 300, while preferred,
        // stretch and both percentages pass through from the content.
        const float size = o == Orientation::horizontal ? 400.0f : 300.0f;
        const LayoutInfo content =
            o == Orientation::horizontal ? w_.content_horizontal.get() : w_.content_vertical.get();
        const LayoutInfo info = w_.layout_info(o);
        EXPECT_EQ(info.min, size);
        EXPECT_EQ(info.max, size);
        EXPECT_EQ(info.preferred, content.preferred);
        EXPECT_EQ(info.stretch, content.stretch);
        EXPECT_EQ(info.stretch, 0.0f);
        EXPECT_EQ(info.min_percent, content.min_percent);
        EXPECT_EQ(info.max_percent, content.max_percent);
    }
    // A text wider than the window makes the content ask for more; the window stays 400 wide.
    window_.set_error_message(std::string(300, 'W'));
    // Three hundred wide letters push the content's horizontal minimum past 400, yet the window's
    // own min and max stay at 400.
    EXPECT_GT(w_.content_horizontal.get().min, 400.0f);
    EXPECT_EQ(w_.layout_info(Orientation::horizontal).min, 400.0f);
    EXPECT_EQ(w_.layout_info(Orientation::horizontal).max, 400.0f);
}

} // namespace
} // namespace tessaly::testing_ui
