// The demo component drawn offscreen with the software renderer, checked by pixels.
#include <filesystem>

#include <gtest/gtest.h>

#include "demo_component.h"
#include "trellis/canvas.h"
#include "trellis/item_tree_content.h"
#include "widget_look.h"

namespace trellis {
namespace {

using demo::DemoComponent;

constexpr Color BACKGROUND = Color::from_rgb(0xFAFAFA);

class DrawingTest : public ::testing::Test {
protected:
    DrawingTest() : demo_({"Exit"}), content_(demo_), target_(400, 300) {}

    void draw() {
        // Clearing to magenta first means any pixel the content leaves unpainted shows up as not
        // BACKGROUND.
        target_.canvas().clear(Color::from_rgb(0xFF00FF));
        content_.draw(target_.canvas());
    }
    // The casts truncate toward zero, so fractional item coordinates pick the pixel they fall in.
    Color at(float x, float y) { return target_.pixel(static_cast<int>(x), static_cast<int>(y)); }
    // Pixels inside `r` (window coordinates) that differ from `colour`.
    int pixels_not(const Rect& r, Color colour) {
        int count = 0;
        // The rows and columns span [x, x + width) and [y, y + height); each differing pixel adds
        // 1 through the bool-to-int conversion.
        for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); ++y)
            for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.width); ++x)
                count += target_.pixel(x, y) != colour;
        return count;
    }

    DemoComponent demo_;
    ItemTreeContent content_;
    OffscreenCanvas target_;
};

TEST_F(DrawingTest, DemoIsDrawnAndSavedAsPng) {
    demo_.progress.progress.set(0.5f);
    draw();
    // The picture is written to the working directory and left there, unlike the canvas test's
    // temporary file.
    const auto path = std::filesystem::current_path() / "trellis_demo.png";
    ASSERT_TRUE(target_.save_png(path.string()));

    // The window item paints its background everywhere nothing else is.
    EXPECT_EQ(at(2, 2), BACKGROUND);
    EXPECT_EQ(at(399, 299), BACKGROUND);
    // The title text is drawn in dark ink.
    const Rect title = demo_.item_geometry(DemoComponent::TITLE);
    EXPECT_GT(pixels_not(title, BACKGROUND), 50);
    // The button: frame at the edge, face inside, text in the middle.
    const Rect start = demo_.item_geometry(DemoComponent::START_ROOT);
    // One pixel at the button's left edge is frame, while four pixels in is the face colour.
    EXPECT_NE(at(start.x, start.y + 10), BACKGROUND);
    EXPECT_EQ(at(start.x + 4, start.y + 10), look::LIGHT_BUTTON.background);
    EXPECT_GT(pixels_not(Rect{start.x + 30, start.y + 10, 60, 20}, look::LIGHT_BUTTON.background),
              30);
}

TEST_F(DrawingTest, ProgressBarFillsItsFractionWithTheAccent) {
    const Rect bar = demo_.item_geometry(DemoComponent::PROGRESS_ROOT);
    const float y = bar.y + bar.height / 2;
    demo_.progress.progress.set(0.25f);
    draw();
    EXPECT_EQ(at(bar.x + 1, y), look::LIGHT_ACCENT);
    // The fill ends at the fraction. For example, in a bar 200 wide at 0.25, x + 49 is accent and
    // x + 51 is not.
    EXPECT_EQ(at(bar.x + bar.width * 0.25f - 1, y), look::LIGHT_ACCENT);
    EXPECT_NE(at(bar.x + bar.width * 0.25f + 1, y), look::LIGHT_ACCENT);
    // Out-of-range values are drawn clamped.
    demo_.progress.progress.set(7.0f);
    draw();
    // 7.0 is drawn as 1.0: the last pixel of the track is accent, and one pixel past the end shows
    // the window background.
    EXPECT_EQ(at(bar.x + bar.width - 1, y), look::LIGHT_ACCENT);
    EXPECT_EQ(at(bar.x + bar.width + 1, y), BACKGROUND);
}

TEST_F(DrawingTest, BusySegmentMovesWithTheAnimationClockAndStaysInsideTheTrack) {
    const Rect bar = demo_.item_geometry(DemoComponent::PROGRESS_ROOT);
    const float y = bar.y + bar.height / 2;
    std::uint64_t now = 0;
    // The bar reads the time through this hook, so the test moves the segment by changing `now`.
    demo_.progress.animation_time = [&] { return now; };
    demo_.progress.indeterminate.set(true);
    demo_.progress.progress.set(1.0f);
    now = 750; // half way: the segment is in the middle
    draw();
    EXPECT_EQ(at(bar.x + bar.width / 2, y), look::LIGHT_ACCENT);
    EXPECT_NE(at(bar.x + 2, y), look::LIGHT_ACCENT);
    now = 100; // entering on the left: clipped at the track's start
    draw();
    // The pixel just left of the track stays background, so the segment entering from the left is
    // clipped to the track.
    EXPECT_EQ(at(bar.x - 1, y), BACKGROUND);
    EXPECT_NE(at(bar.x + bar.width / 2, y), look::LIGHT_ACCENT);
}

TEST_F(DrawingTest, HiddenPanelDrawsNothing) {
    const Rect button = demo_.item_geometry(DemoComponent::FIRST_PANEL_BUTTON_ROOT);
    draw();
    EXPECT_GT(pixels_not(button, BACKGROUND), 1000);
    demo_.panel_hidden.set(true);
    draw();
    // Hiding the panel leaves not a single pixel of its button different from the background.
    EXPECT_EQ(pixels_not(button, BACKGROUND), 0);
}

TEST_F(DrawingTest, FocusBorderIsDrawnOnlyWhileFocused) {
    const Rect start = demo_.item_geometry(DemoComponent::START_ROOT);
    draw();
    EXPECT_NE(at(start.x + 1, start.y + 10), look::LIGHT_FOCUS_OUTER);
    // The first focus_next focuses the start button: a dark ring at x + 1 with white at x + 2. The
    // second focus_next moves focus away, and the ring pixel turns light again.
    content_.focus_next();
    draw();
    const Color frame = at(start.x + 1, start.y + 10);
    EXPECT_LT(frame.red, 0x30); // the dark focus frame
    EXPECT_EQ(at(start.x + 2, start.y + 10), Color::from_rgb(0xFFFFFF));
    content_.focus_next();
    draw();
    EXPECT_GT(at(start.x + 1, start.y + 10).red, 0x80);
}

TEST_F(DrawingTest, DisabledButtonTextIsFainter) {
    const Rect start = demo_.item_geometry(DemoComponent::START_ROOT);
    // The face is the button inset by 20 horizontally and 8 vertically; its darkest red value is
    // taken to be the text ink.
    const Rect face{start.x + 20, start.y + 8, start.width - 40, start.height - 16};
    auto darkest = [&] {
        int min = 255;
        for (int y = static_cast<int>(face.y); y < static_cast<int>(face.y + face.height); ++y)
            for (int x = static_cast<int>(face.x); x < static_cast<int>(face.x + face.width); ++x)
                min = std::min<int>(min, target_.pixel(x, y).red);
        return min;
    };
    draw();
    const int enabled_ink = darkest();
    demo_.start.enabled.set(false);
    draw();
    // Disabled text must be at least 60 levels lighter in red than enabled text.
    EXPECT_GT(darkest(), enabled_ink + 60);
}

TEST_F(DrawingTest, DarkButtonsUseTheDarkLook) {
    const Rect start = demo_.item_geometry(DemoComponent::START_ROOT);
    draw();
    EXPECT_GT(at(start.x + 4, start.y + 10).red, 0xF0);
    demo_.start.dark.set(true);
    draw();
    // The face under the palette's faint white sheen.
    EXPECT_NEAR(at(start.x + 4, start.y + 10).red, 0x49, 2);
}

} // namespace
} // namespace trellis
