/*
 * Tests measure_text and line_height. Twenty-pixel semi-bold text has 25-pixel lines, a text's
 * height is its number of lines times that line height, and its width is that of its widest line.
 * Empty text measures as one empty line, each weight is measured with a face of its own, and a
 * larger pixel size gives a larger width.
 */
#include "trellis/text.h"

#include <gtest/gtest.h>

namespace trellis {
namespace {

constexpr TextStyle SEMI_BOLD_20{20.0f, FONT_WEIGHT_SEMI_BOLD};

TEST(TextTest, TwentyPixelTextIsTwentyFivePixelsPerLine) {
    // A single line measures exactly one line height tall.
    EXPECT_EQ(line_height(SEMI_BOLD_20), 25.0f);
    EXPECT_EQ(measure_text("Start", SEMI_BOLD_20).height, 25.0f);
}

TEST(TextTest, LineFeedsStartNewLinesAndTheWidestLineSetsTheWidth) {
    const Size first = measure_text("Visit our", SEMI_BOLD_20);
    const Size second = measure_text("Web", SEMI_BOLD_20);
    const Size both = measure_text("Visit our\nWeb", SEMI_BOLD_20);
    EXPECT_GT(first.width, second.width);
    EXPECT_EQ(both.width, first.width);
    // Two lines give twice the line height, 2 × 25 = 50.
    EXPECT_EQ(both.height, 50.0f);
    // "a\n\nb\n" counts four lines (a, an empty line, b, and the empty line after the last feed),
    // so 4 × 25 = 100.
    EXPECT_EQ(measure_text("a\n\nb\n", SEMI_BOLD_20).height, 100.0f);
}

TEST(TextTest, EmptyTextIsOneEmptyLine) {
    // Zero width, but still one line height tall.
    EXPECT_EQ(measure_text("", SEMI_BOLD_20), (Size{0.0f, 25.0f}));
}

TEST(TextTest, EachWeightHasItsOwnFace) {
    const std::string_view text = "Updating version 1.3.1";
    const float regular = measure_text(text, {16.0f, FONT_WEIGHT_REGULAR}).width;
    const float semi_bold = measure_text(text, {16.0f, FONT_WEIGHT_SEMI_BOLD}).width;
    const float extra_bold = measure_text(text, {16.0f, FONT_WEIGHT_EXTRA_BOLD}).width;
    EXPECT_LT(regular, semi_bold);
    EXPECT_LT(semi_bold, extra_bold);
    // Weights in between take the nearest face.
    EXPECT_EQ(measure_text(text, {16.0f, 300}).width, regular);
    EXPECT_EQ(measure_text(text, {16.0f, 900}).width, extra_bold);
}

TEST(TextTest, LargerPixelSizesMeasureLarger) {
    EXPECT_LT(measure_text("Exit", {16.0f, FONT_WEIGHT_REGULAR}).width,
              measure_text("Exit", {20.0f, FONT_WEIGHT_REGULAR}).width);
}

} // namespace
} // namespace trellis
