/*
 * Checks the layout arithmetic: merging LayoutInfo values, solving a box into a start and a length
 * for each cell, a box's own LayoutInfo along and across its direction, and the info for text. The
 * cases show LayoutInfo's positional order as max, max percent, min, min percent, preferred,
 * stretch. solve_box_layout returns start and length pairs, one per cell. Centring and stretching
 * work within the length minus both paddings, so a centred column of 170 has 154 to share.
 */
#include "trellis/layout.h"

#include <cmath>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trellis {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Min and max both equal `size`, so the cell neither grows nor shrinks.
LayoutInfo fixed(float size) { return LayoutInfo{size, 100.0f, size, 0.0f, 0.0f, 0.0f}; }

LayoutInfo fixed_with_stretch(float size, float stretch) {
    return LayoutInfo{size, 100.0f, size, 0.0f, 0.0f, stretch};
}

// A button-like cell: may grow without bound, never below `min`, prefers `preferred`.
LayoutInfo flexible(float min, float preferred) {
    return LayoutInfo{UNBOUNDED, 100.0f, min, 0.0f, preferred, 0.0f};
}

// The length, then 8 for the spacing and for each padding.
BoxLayoutData column(float length, LayoutAlignment alignment) {
    return BoxLayoutData{length, 8.0f, 8.0f, 8.0f, alignment};
}

// Maxima and max percent take the smaller value, minima, min percent and preferred the larger, and
// stretch the smaller. The result is the same in either order.
TEST(MergeTest, MergeTakesTheTighterBoundsAndTheLargerPreference) {
    const LayoutInfo a{100.0f, 80.0f, 10.0f, 5.0f, 30.0f, 2.0f};
    const LayoutInfo b{60.0f, 90.0f, 20.0f, 0.0f, 25.0f, 1.0f};
    const LayoutInfo expected{60.0f, 80.0f, 20.0f, 5.0f, 30.0f, 1.0f};
    EXPECT_EQ(merge(a, b), expected);
    EXPECT_EQ(merge(b, a), expected);
}

// A NaN in any field gives way to the other side's value, field by field.
TEST(MergeTest, NotANumberOnOneSideYieldsTheOtherValue) {
    const float nan = std::nanf("");
    const LayoutInfo a{nan, nan, nan, nan, nan, nan};
    const LayoutInfo b{60.0f, 90.0f, 20.0f, 0.0f, 25.0f, 1.0f};
    EXPECT_EQ(merge(a, b), b);
    EXPECT_EQ(merge(b, a), b);
}

TEST(MergeTest, MergingWithTheNeutralInformationWithoutStretchRemovesStretch) {
    // Text 26.3 rounds up to 27, and merging with the stretchless neutral info drops the stretch
    // to 0.
    const LayoutInfo merged = merge(NEUTRAL_LAYOUT_INFO_WITHOUT_STRETCH, text_layout_info(26.3f));
    EXPECT_EQ(merged.stretch, 0.0f);
    EXPECT_EQ(merged.min, 27.0f);
    EXPECT_EQ(merged.preferred, 27.0f);
}

TEST(SolveBoxLayoutTest, CentredFixedCellsSitInTheMiddle) {
    // A 300-high column holding a 170 and a 60 cell, and a 400-wide row of two 120 cells.
    const std::vector<LayoutInfo> two_rows{fixed(170.0f), fixed(60.0f)};
    // The cells plus spacing take 170 + 8 + 60 = 238, and 284 - 238 = 46, so 23 goes before them:
    // 8 + 23 = 31. The row works the same way: 384 - 248 = 136, and 8 + 68 = 76.
    EXPECT_THAT(solve_box_layout(column(300.0f, LayoutAlignment::centre), two_rows),
                ElementsAre(31.0f, 170.0f, 209.0f, 60.0f));
    const std::vector<LayoutInfo> two_buttons{fixed(120.0f), fixed(120.0f)};
    EXPECT_THAT(solve_box_layout(column(400.0f, LayoutAlignment::centre), two_buttons),
                ElementsAre(76.0f, 120.0f, 204.0f, 120.0f));
}

TEST(SolveBoxLayoutTest, ColumnOfTextsThatFitsIsCentred) {
    const std::vector<LayoutInfo> cells{text_layout_info(24.0f), fixed_with_stretch(10.0f, 1.0f),
                                        text_layout_info(19.0f), text_layout_info(19.0f),
                                        text_layout_info(19.0f), text_layout_info(19.0f)};
    // The cells take 24 + 10 + 4 * 19 + 5 * 8 = 150 of the 154, so they start at 8 + 2 = 10. The
    // stretching cell stays at 10 under centre alignment.
    EXPECT_THAT(solve_box_layout(column(170.0f, LayoutAlignment::centre), cells),
                ElementsAre(10.0f, 24.0f, 42.0f, 10.0f, 60.0f, 19.0f, 87.0f, 19.0f, 114.0f, 19.0f,
                            141.0f, 19.0f));
}

TEST(SolveBoxLayoutTest, CellsThatCannotShrinkRunPastTheEnd) {
    const std::vector<LayoutInfo> cells{text_layout_info(27.0f), fixed_with_stretch(10.0f, 1.0f),
                                        text_layout_info(22.0f), text_layout_info(22.0f),
                                        text_layout_info(22.0f), text_layout_info(22.0f)};
    const std::vector<float> result =
        solve_box_layout(column(170.0f, LayoutAlignment::centre), cells);
    // The cells need 165 but only 154 fit, so they start at the padding and run to 173, past the
    // length of 170.
    EXPECT_THAT(result, ElementsAre(8.0f, 27.0f, 43.0f, 10.0f, 61.0f, 22.0f, 91.0f, 22.0f, 121.0f,
                                    22.0f, 151.0f, 22.0f));
    EXPECT_EQ(result[10] + result[11], 173.0f);
}

TEST(SolveBoxLayoutTest, TextAboveAFixedBarIsCentredTogether) {
    const std::vector<LayoutInfo> cells{text_layout_info(27.0f), fixed(25.0f)};
    // 27 + 8 + 25 = 60, and 154 - 60 = 94, so the cells start at 8 + 47 = 55.
    EXPECT_THAT(solve_box_layout(column(170.0f, LayoutAlignment::centre), cells),
                ElementsAre(55.0f, 27.0f, 90.0f, 25.0f));
}

TEST(SolveBoxLayoutTest, StretchSharesTheRestEquallyWhenNoCellStretches) {
    const std::vector<LayoutInfo> cells{flexible(32.0f, 60.0f), flexible(32.0f, 50.0f)};
    // 384 - 16 - 8 = 360 is shared. After the preferred 110, the remaining 250 gives each cell
    // 125, because neither cell stretches: 185 and 175.
    EXPECT_THAT(solve_box_layout(column(384.0f, LayoutAlignment::stretch), cells),
                ElementsAre(8.0f, 185.0f, 201.0f, 175.0f));
}

TEST(SolveBoxLayoutTest, WhatOneCellCannotTakeGoesToTheOthers) {
    const struct {
        const char* name;
        std::vector<LayoutInfo> cells;
        std::vector<float> expected;
    } cases[] = {
        {"first capped while growing",
         {LayoutInfo{100.0f, 100.0f, 32.0f, 0.0f, 60.0f, 0.0f}, flexible(32.0f, 50.0f)},
         {8.0f, 100.0f, 116.0f, 260.0f}},
        {"shrinking stops at a minimum",
         {flexible(280.0f, 300.0f), flexible(20.0f, 200.0f)},
         {8.0f, 280.0f, 296.0f, 80.0f}},
        {"proportional to stretch",
         {LayoutInfo{UNBOUNDED, 100.0f, 0.0f, 0.0f, 0.0f, 1.0f},
          LayoutInfo{UNBOUNDED, 100.0f, 0.0f, 0.0f, 0.0f, 3.0f}},
         {8.0f, 90.0f, 106.0f, 270.0f}},
        {"only stretching cells grow",
         {LayoutInfo{UNBOUNDED, 100.0f, 0.0f, 0.0f, 40.0f, 0.0f},
          LayoutInfo{UNBOUNDED, 100.0f, 0.0f, 0.0f, 40.0f, 1.0f}},
         {8.0f, 40.0f, 56.0f, 320.0f}},
        {"every cell at its bound keeps it",
         {fixed(250.0f), fixed(250.0f)},
         {8.0f, 250.0f, 266.0f, 250.0f}},
    };
    // Case by case: 185 is capped at 100, so the second cell gets 50 + 125 + 85 = 260. A shrink of
    // 140 would put the first cell at 230, below its 280, so the second cell absorbs the rest,
    // down to 80. A stretch of 1:3 splits 360 into 90 and 270. All 280 left goes to the only
    // stretching cell, giving 320. Fixed cells keep 250 each even when they overflow.
    for (const auto& c : cases) {
        EXPECT_THAT(solve_box_layout(column(384.0f, LayoutAlignment::stretch), c.cells),
                    ElementsAreArray(c.expected))
            << c.name;
    }
}

TEST(SolveBoxLayoutTest, PercentagesBoundACellByAShareOfTheLength) {
    // 25 % of 400 caps the first cell at 100; 50 % raises the second to at least 200.
    const std::vector<LayoutInfo> cells{LayoutInfo{UNBOUNDED, 25.0f, 0.0f, 0.0f, 300.0f, 1.0f},
                                        LayoutInfo{UNBOUNDED, 100.0f, 0.0f, 50.0f, 0.0f, 0.0f}};
    // Percentages apply to the full length of 400, not to 384. Centred: 384 - 308 = 76, and 8 + 38
    // = 46. Stretched: the second cell fills the rest, 384 - 8 - 100 = 276.
    EXPECT_THAT(solve_box_layout(column(400.0f, LayoutAlignment::centre), cells),
                ElementsAre(46.0f, 100.0f, 154.0f, 200.0f));
    // Stretching cannot push the capped cell past its share either.
    EXPECT_THAT(solve_box_layout(column(400.0f, LayoutAlignment::stretch), cells),
                ElementsAre(8.0f, 100.0f, 116.0f, 276.0f));
}

TEST(BoxLayoutInfoTest, AlongSumsTheCellsAndAddsPaddingAndSpacing) {
    const std::vector<LayoutInfo> cells{LayoutInfo{100.0f, 100.0f, 10.0f, 0.0f, 150.0f, 1.0f},
                                        LayoutInfo{50.0f, 100.0f, 20.0f, 0.0f, 5.0f, 2.0f}};
    const LayoutInfo centre =
        box_layout_info_along(cells, 8.0f, 8.0f, 8.0f, LayoutAlignment::centre);
    // Preferred 150 is lowered to 100, preferred 5 raised to 20.
    EXPECT_EQ(centre, (LayoutInfo{UNBOUNDED, 100.0f, 54.0f, 0.0f, 144.0f, 3.0f}));
    const LayoutInfo stretch =
        box_layout_info_along(cells, 8.0f, 8.0f, 8.0f, LayoutAlignment::stretch);
    // Under stretch alignment the maximum is the sum of the cells' maxima, 150, plus 24.
    EXPECT_EQ(stretch.max, 174.0f);
}

TEST(BoxLayoutInfoTest, AlongWithUnboundedCellsStaysUnbounded) {
    const std::vector<LayoutInfo> cells{flexible(32.0f, 60.0f), flexible(32.0f, 50.0f)};
    const LayoutInfo info =
        box_layout_info_along(cells, 8.0f, 8.0f, 8.0f, LayoutAlignment::stretch);
    EXPECT_EQ(info.max, UNBOUNDED);
    // 32 + 32 + 8 spacing + 16 padding = 88, and 60 + 50 + 24 = 134 for the preferred.
    EXPECT_EQ(info.min, 88.0f);
    EXPECT_EQ(info.preferred, 134.0f);
}

TEST(BoxLayoutInfoTest, AcrossMergesTheCellsAndAddsThePadding) {
    const std::vector<LayoutInfo> cells{text_layout_info(200.0f), NEUTRAL_LAYOUT_INFO,
                                        LayoutInfo{150.0f, 100.0f, 0.0f, 0.0f, 0.0f, 1.0f}};
    // The text's minimum 200 exceeds the other cell's maximum 150: the maximum is raised.
    EXPECT_EQ(box_layout_info_across(cells, 8.0f, 8.0f),
              (LayoutInfo{216.0f, 100.0f, 216.0f, 0.0f, 216.0f, 0.0f}));
    // With no cells, only the two paddings remain, as min and preferred 16, and the stretch stays
    // unbounded.
    EXPECT_EQ(box_layout_info_across({}, 8.0f, 8.0f),
              (LayoutInfo{UNBOUNDED, 100.0f, 16.0f, 0.0f, 16.0f, UNBOUNDED}));
}

TEST(TextLayoutInfoTest, TextWantsItsNaturalSizeRoundedUp) {
    // Min and preferred round 119.2 up to 120, the max is unbounded, and text does not stretch.
    EXPECT_EQ(text_layout_info(119.2f),
              (LayoutInfo{UNBOUNDED, 100.0f, 120.0f, 0.0f, 120.0f, 0.0f}));
    EXPECT_EQ(text_layout_info(25.0f).min, 25.0f);
}

} // namespace
} // namespace trellis
