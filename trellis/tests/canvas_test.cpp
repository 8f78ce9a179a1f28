/*
 * Pixel tests for Canvas. Each case draws on a 40x30 OffscreenCanvas cleared to white and reads
 * pixels back. They cover rectangle fills, alpha blending, save/translate/clip/restore, an empty
 * clip, linear gradients, borders, text placement and PNG output.
 */
#include "trellis/canvas.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace trellis {
namespace {

constexpr Color WHITE = Color::from_rgb(0xFFFFFF);
constexpr Color BLACK = Color::from_rgb(0x000000);
constexpr Color RED = Color::from_rgb(0xFF0000);

class CanvasTest : public ::testing::Test {
protected:
    // Starting from white means any pixel that is not white was painted by the test.
    CanvasTest() : target_(40, 30) { target_.canvas().clear(WHITE); }

    Canvas& canvas() { return target_.canvas(); }
    Color pixel(int x, int y) { return target_.pixel(x, y); }

    OffscreenCanvas target_;
};

TEST_F(CanvasTest, FillCoversExactlyTheRectangle) {
    canvas().fill_rect(Rect{10, 5, 20, 10}, RED);
    EXPECT_EQ(pixel(10, 5), RED);
    // Rect is x, y, width, height, so {10, 5, 20, 10} covers x 10..29 and y 5..14; the white
    // checks at x 30 and y 15 show that the right and bottom edges are exclusive.
    EXPECT_EQ(pixel(29, 14), RED);
    EXPECT_EQ(pixel(9, 5), WHITE);
    EXPECT_EQ(pixel(30, 14), WHITE);
    EXPECT_EQ(pixel(10, 15), WHITE);
}

TEST_F(CanvasTest, TranslucentColoursBlendWithWhatIsBelow) {
    // Black at alpha 0x80 over white leaves 255 - 128 = 127 = 0x7F in each channel; the tolerance
    // of 1 allows for rounding, and the result stays fully opaque.
    canvas().fill_rect(Rect{0, 0, 40, 30}, BLACK.with_alpha(0x80));
    const Color blended = pixel(5, 5);
    EXPECT_NEAR(blended.red, 0x7F, 1);
    EXPECT_EQ(blended.alpha, 0xFF);
}

TEST_F(CanvasTest, ClipAndOriginNestAndRestore) {
    canvas().save();
    canvas().translate(10, 10);
    // The clip is given in translated coordinates, so it covers window pixels 10..14 in both axes
    // and cuts the oversized fill down to that square.
    canvas().clip_to(Rect{0, 0, 5, 5});
    canvas().fill_rect(Rect{-10, -10, 100, 100}, RED);
    canvas().restore();
    EXPECT_EQ(pixel(10, 10), RED);
    EXPECT_EQ(pixel(14, 14), RED);
    EXPECT_EQ(pixel(9, 10), WHITE);
    EXPECT_EQ(pixel(15, 14), WHITE);
    // Once restore has run, the origin is back at 0,0 and the clip is gone, so this fill lands at
    // the window's corner.
    canvas().fill_rect(Rect{0, 0, 2, 2}, RED);
    EXPECT_EQ(pixel(0, 0), RED);
}

TEST_F(CanvasTest, AnEmptyClipDrawsNothing) {
    canvas().save();
    // A zero-sized clip makes clipped_out true, and neither the fill nor the text below reaches
    // the target.
    canvas().clip_to(Rect{5, 5, 0, 0});
    EXPECT_TRUE(canvas().clipped_out());
    canvas().fill_rect(Rect{0, 0, 40, 30}, RED);
    canvas().draw_text("Hidden", {14, 400}, RED, Rect{0, 0, 40, 30}, TextHorizontalAlignment::left,
                       TextVerticalAlignment::top);
    canvas().restore();
    EXPECT_EQ(pixel(5, 5), WHITE);
}

TEST_F(CanvasTest, VerticalGradientRunsFromTopToBottom) {
    // At 180 degrees, offset 0 lies at the top (black) and offset 1 at the bottom (white), so red
    // increases down the rectangle.
    canvas().fill_rect(Rect{0, 0, 40, 30}, LinearGradient{180.0f, {{BLACK, 0.0f}, {WHITE, 1.0f}}});
    EXPECT_LT(pixel(0, 0).red, 10);
    EXPECT_GT(pixel(0, 29).red, 245);
    EXPECT_LT(pixel(0, 10).red, pixel(0, 20).red);
    // Before the first stop the first colour holds; 90 degrees runs from left to right.
    canvas().fill_rect(Rect{0, 0, 40, 30}, LinearGradient{90.0f, {{RED, 0.5f}, {WHITE, 1.0f}}});
    EXPECT_EQ(pixel(0, 0), RED);
    // The first stop sits at 0.5, so the left half (x 0..19 of 40) is solid red; x 39 is near the
    // white stop.
    EXPECT_EQ(pixel(19, 29), RED);
    EXPECT_GT(pixel(39, 0).green, 240);
}

TEST_F(CanvasTest, BorderLiesJustInsideTheRectangle) {
    // The 2-pixel border is drawn inside x 5..24 and y 5..14: columns 5 and 6 and the far corner
    // 24,14 are red, while 7,7 (the interior) and 4,5 (outside) stay white.
    canvas().draw_border(Rect{5, 5, 20, 10}, 2, RED);
    EXPECT_EQ(pixel(5, 5), RED);
    EXPECT_EQ(pixel(6, 10), RED);
    EXPECT_EQ(pixel(24, 14), RED);
    EXPECT_EQ(pixel(7, 7), WHITE);
    EXPECT_EQ(pixel(4, 5), WHITE);
}

TEST(CanvasTextTest, TextIsDrawnInItsColourAndAlignedInItsBox) {
    OffscreenCanvas target(200, 60);
    target.canvas().clear(WHITE);
    target.canvas().draw_text("Start\nExit", {20, FONT_WEIGHT_EXTRA_BOLD}, RED, Rect{0, 0, 200, 60},
                              TextHorizontalAlignment::centre, TextVerticalAlignment::top);
    // These track the number of red pixels, the leftmost red column and the lowest red row, which
    // together give the text's extent.
    int red_pixels = 0;
    int left = 200;
    int bottom = 0;
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 200; ++x) {
            if (target.pixel(x, y) == RED) {
                ++red_pixels;
                left = std::min(left, x);
                bottom = std::max(bottom, y);
            }
        }
    }
    EXPECT_GT(red_pixels, 100);
    EXPECT_GT(left, 60);   // centred, not at the left edge
    EXPECT_GT(bottom, 25); // the second line is below the first
    EXPECT_LT(bottom, 50);
}

TEST(CanvasTextTest, PictureCanBeSavedAsPng) {
    OffscreenCanvas target(8, 8);
    target.canvas().clear(RED);
    const auto path = std::filesystem::temp_directory_path() / "trellis_canvas_test.png";
    // save_png reports success as a truthy result; the file is removed after its size is checked.
    ASSERT_TRUE(target.save_png(path.string()));
    EXPECT_GT(std::filesystem::file_size(path), 0u);
    std::filesystem::remove(path);
}

} // namespace
} // namespace trellis
