/*
 * Turns the measured sizes of the updater window's texts and buttons into box-layout cells, solves
 * them with the runtime's box solver, and returns a start and length per cell for the window
 * column, help row, ready and updating columns and bottom button row. The same cell builders feed
 * both the solvers and the functions that report the content's size constraints, so the solved
 * positions and the reported constraints agree. The constraint functions merge the overlapping
 * panels so the window fits whichever one is shown, and pin the window to its fixed size. Two
 * helpers produce the connecting animation's text and when it next changes, and one formats the
 * status line.
 */
#include "tessaly_ui/window_layout.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace tessaly::ui_detail {
namespace {

using trellis::BoxLayoutData;
using trellis::LayoutAlignment;
using trellis::LayoutInfo;
using trellis::NEUTRAL_LAYOUT_INFO;
using trellis::Orientation;
using trellis::text_layout_info;
using trellis::UNBOUNDED;

// Both the ready and the updating columns stack down the state area, so its height is their
// length.
constexpr float READY_COLUMN_LENGTH = STATE_AREA_HEIGHT;
// The bottom button row runs across the full state area width.
constexpr float BUTTON_ROW_LENGTH = STATE_AREA_WIDTH;
// The animation's cycle and the points where a dot is added, in milliseconds.
constexpr double CONNECTING_CYCLE_MS = 1500.0;
// A dot is added once the remainder passes 500 ms, and again once it passes 1000 ms.
constexpr double SECOND_DOT_AFTER_MS = 500.0;
constexpr double THIRD_DOT_AFTER_MS = 1000.0;
// The progress indicator's own smallest height, merged into its cell.
constexpr LayoutInfo PROGRESS_BAR_OWN{UNBOUNDED, 100.0f, 3.0f, 0.0f, 0.0f, 0.0f};

// Pins min and max to one size and keeps the rest of the measured info.
LayoutInfo fixed(LayoutInfo info, float size) {
    info.min = size;
    info.max = size;
    return info;
}

LayoutInfo without_stretch(LayoutInfo info) {
    info.stretch = 0.0f;
    return info;
}

// Six cells in the order headline, spacer, then the four other texts. solve_ready_column reads
// results in this order, and state_area_information inserts its spacer at the same place.
std::vector<LayoutInfo> ready_cells(const ReadyTextSizes& texts) {
    const LayoutInfo spacer{READY_SPACER_HEIGHT, 100.0f, READY_SPACER_HEIGHT, 0.0f, 0.0f, 1.0f};
    return {text_layout_info(texts[0].height), spacer,
            text_layout_info(texts[1].height), text_layout_info(texts[2].height),
            text_layout_info(texts[3].height), text_layout_info(texts[4].height)};
}

// The bar's own info is merged in first so its other constraints carry over. It is then fixed to
// PROGRESS_BAR_HEIGHT and never stretches.
std::vector<LayoutInfo> updating_cells(float status_line_height) {
    LayoutInfo bar =
        fixed(trellis::merge(NEUTRAL_LAYOUT_INFO, PROGRESS_BAR_OWN), PROGRESS_BAR_HEIGHT);
    bar.stretch = 0.0f;
    return {text_layout_info(status_line_height), bar};
}

// Both help row buttons get the same fixed width and no stretch, so the solver only places them.
std::vector<LayoutInfo> help_row_cells(const ButtonMeasures& website, const ButtonMeasures& notes) {
    return {without_stretch(fixed(website.horizontal, HELP_ROW_BUTTON_WIDTH)),
            without_stretch(fixed(notes.horizontal, HELP_ROW_BUTTON_WIDTH))};
}

// The smallest width is the larger of the design minimum and the content minimum. For example, a
// content minimum of 60 against a design minimum of 80 gives 80. The maximum stays as measured.
LayoutInfo bottom_button_cell(const ButtonMeasures& button) {
    LayoutInfo cell = button.horizontal;
    cell.min = std::max(BOTTOM_BUTTON_MIN_WIDTH, button.content_min.width);
    cell.stretch = 0.0f;
    return cell;
}

std::vector<LayoutInfo> window_column_cells(const LayoutInfo& state_area_vertical,
                                            const LayoutInfo& button_row_vertical) {
    return {fixed(state_area_vertical, STATE_AREA_HEIGHT),
            fixed(button_row_vertical, BUTTON_ROW_HEIGHT)};
}

// Passes GAP for all three spacing arguments, the same values that the solvers' BoxLayoutData
// uses.
LayoutInfo along(const std::vector<LayoutInfo>& cells, LayoutAlignment alignment) {
    return trellis::box_layout_info_along(cells, GAP, GAP, GAP, alignment);
}

LayoutInfo across(const std::vector<LayoutInfo>& cells) {
    return trellis::box_layout_info_across(cells, GAP, GAP);
}

float extent(trellis::Size size, Orientation orientation) {
    return orientation == Orientation::horizontal ? size.width : size.height;
}

std::vector<float> solve(const BoxLayoutData& data, const std::vector<LayoutInfo>& cells) {
    return trellis::solve_box_layout(data, cells);
}

// The runtime's solution holds a start and a length per cell, in cell order.
Cell cell(const std::vector<float>& solved, std::size_t index) {
    // The solution is flat, two floats per cell. Cell 2 reads entries 4 and 5. at() throws
    // std::out_of_range if the solution is shorter than expected.
    return Cell{solved.at(2 * index), solved.at(2 * index + 1)};
}

// The buttons sit side by side, so the horizontal constraint runs along them and the vertical one
// runs across them.
LayoutInfo help_row_information(const ContentMeasures& m, Orientation orientation) {
    if (orientation == Orientation::horizontal)
        return along(help_row_cells(m.website, m.notes), LayoutAlignment::centre);
    return across({without_stretch(fixed(m.website.vertical, HELP_ROW_BUTTON_HEIGHT)),
                   without_stretch(fixed(m.notes.vertical, HELP_ROW_BUTTON_HEIGHT))});
}

} // namespace

WindowColumn solve_window_column(const LayoutInfo& state_area_vertical,
                                 const LayoutInfo& button_row_vertical) {
    const std::vector<float> s =
        solve(BoxLayoutData{WINDOW_HEIGHT_PX, GAP, GAP, GAP, LayoutAlignment::centre},
              window_column_cells(state_area_vertical, button_row_vertical));
    return WindowColumn{cell(s, 0), cell(s, 1)};
}

HelpRow solve_help_row(const ButtonMeasures& website, const ButtonMeasures& notes) {
    const std::vector<float> s =
        solve(BoxLayoutData{WINDOW_WIDTH_PX, GAP, GAP, GAP, LayoutAlignment::centre},
              help_row_cells(website, notes));
    return HelpRow{cell(s, 0), cell(s, 1)};
}

ReadyColumn solve_ready_column(const ReadyTextSizes& texts) {
    const std::vector<float> s =
        solve(BoxLayoutData{READY_COLUMN_LENGTH, GAP, GAP, GAP, LayoutAlignment::centre},
              ready_cells(texts));
    return ReadyColumn{cell(s, 0), cell(s, 1), cell(s, 2), cell(s, 3), cell(s, 4), cell(s, 5)};
}

// The updating column shares the state area's height with the ready column.
UpdatingColumn solve_updating_column(float status_line_height) {
    const std::vector<float> s =
        solve(BoxLayoutData{READY_COLUMN_LENGTH, GAP, GAP, GAP, LayoutAlignment::centre},
              updating_cells(status_line_height));
    return UpdatingColumn{cell(s, 0), cell(s, 1)};
}

ButtonRow solve_button_row(const ButtonMeasures& start, const ButtonMeasures& exit) {
    const std::vector<float> s =
        solve(BoxLayoutData{BUTTON_ROW_LENGTH, GAP, GAP, GAP, LayoutAlignment::stretch},
              {bottom_button_cell(start), bottom_button_cell(exit)});
    return ButtonRow{cell(s, 0), cell(s, 1)};
}

// Centres size inside area. For example, an area of 200 by 100 and a size of 50 by 20 give a
// rectangle at 75, 40. An oversized item gets negative offsets.
trellis::Rect centred(trellis::Size area, trellis::Size size) {
    return trellis::Rect{(area.width - size.width) * 0.5f, (area.height - size.height) * 0.5f,
                         size.width, size.height};
}

LayoutInfo button_row_across(const ButtonMeasures& start, const ButtonMeasures& exit) {
    auto cell = [](const ButtonMeasures& button) {
        LayoutInfo info = button.vertical;
        // Same minimum rule as the bottom button cell, applied to heights.
        info.min = std::max(BOTTOM_BUTTON_MIN_HEIGHT, button.content_min.height);
        info.stretch = 0.0f;
        return info;
    };
    return across({cell(start), cell(exit)});
}

// Only one panel is shown at a time, so the constraints of the ready, updating, error and done
// panels are merged and the area fits any of them.
LayoutInfo state_area_information(const StateAreaMeasures& m, Orientation orientation) {
    LayoutInfo ready;
    LayoutInfo updating;
    if (orientation == Orientation::horizontal) {
        std::vector<LayoutInfo> ready_texts;
        for (std::size_t i = 0; i < m.ready.size(); ++i) {
            ready_texts.push_back(text_layout_info(m.ready[i].width));
            if (i == 0)
                ready_texts.push_back(NEUTRAL_LAYOUT_INFO); // the spacer
        }
        ready = across(ready_texts);
        updating = across({text_layout_info(m.status_line.width), NEUTRAL_LAYOUT_INFO});
    } else {
        ready = along(ready_cells(m.ready), LayoutAlignment::centre);
        updating = along(updating_cells(m.status_line.height), LayoutAlignment::centre);
    }
    LayoutInfo info = trellis::merge(NEUTRAL_LAYOUT_INFO, ready);
    info = trellis::merge(info, updating);
    info = trellis::merge(info, text_layout_info(extent(m.error, orientation)));
    return trellis::merge(info, text_layout_info(extent(m.done, orientation)));
}

// The connecting text, the help row and the window column overlap, so their constraints are merged
// rather than stacked.
LayoutInfo window_content_information(const ContentMeasures& m, Orientation orientation) {
    const LayoutInfo connecting = trellis::merge(
        trellis::NEUTRAL_LAYOUT_INFO_WITHOUT_STRETCH,
        trellis::merge(NEUTRAL_LAYOUT_INFO, text_layout_info(extent(m.connecting, orientation))));
    const LayoutInfo help_row =
        trellis::merge(NEUTRAL_LAYOUT_INFO, help_row_information(m, orientation));
    const std::vector<LayoutInfo> row_cells{bottom_button_cell(m.start),
                                            bottom_button_cell(m.exit)};
    LayoutInfo window_column;
    // Horizontally the state area and button row are stacked, so their widths are combined across.
    // The two buttons sit side by side, so the row's width runs along them.
    if (orientation == Orientation::horizontal) {
        window_column = across({state_area_information(m.state_area, Orientation::horizontal),
                                along(row_cells, LayoutAlignment::stretch)});
    } else {
        window_column =
            along(window_column_cells(state_area_information(m.state_area, Orientation::vertical),
                                      button_row_across(m.start, m.exit)),
                  LayoutAlignment::centre);
    }
    return trellis::merge(trellis::merge(connecting, help_row), window_column);
}

LayoutInfo fixed_window_information(const LayoutInfo& content, Orientation orientation) {
    return fixed(content,
                 orientation == Orientation::horizontal ? WINDOW_WIDTH_PX : WINDOW_HEIGHT_PX);
}

std::string connecting_text_at(std::uint64_t animation_millis) {
    // The remainder picks the suffix, giving one, two or three dots padded to a constant length.
    // For example, 1200 ms gives "Connecting..." and 3100 ms (remainder 100) gives "Connecting.".
    const double t = std::fmod(static_cast<double>(animation_millis), CONNECTING_CYCLE_MS);
    const char* suffix = t > THIRD_DOT_AFTER_MS ? ".." : t > SECOND_DOT_AFTER_MS ? ". " : "  ";
    return std::string("Connecting.") + suffix;
}

std::uint64_t connecting_text_changes_at(std::uint64_t animation_millis) {
    // The text changes when the remainder passes 500 and 1000 (both tests are strict) and when
    // the cycle starts again.
    constexpr std::uint64_t CYCLE = static_cast<std::uint64_t>(CONNECTING_CYCLE_MS);
    constexpr std::uint64_t SECOND_DOT = static_cast<std::uint64_t>(SECOND_DOT_AFTER_MS) + 1;
    constexpr std::uint64_t THIRD_DOT = static_cast<std::uint64_t>(THIRD_DOT_AFTER_MS) + 1;
    const std::uint64_t t = animation_millis % CYCLE;
    const std::uint64_t cycle_start = animation_millis - t;
    // For example, 1700 ms gives a remainder of 200 in the cycle starting at 1500, so the next
    // change is at 2001, the first millisecond that passes 500.
    if (t < SECOND_DOT)
        return cycle_start + SECOND_DOT;
    if (t < THIRD_DOT)
        return cycle_start + THIRD_DOT;
    return cycle_start + CYCLE;
}

// For example, stage 2 of 5 with status "Downloading" gives "2/5 Downloading".
std::string status_line_text(std::int32_t stage, std::int32_t stage_count,
                             std::string_view status) {
    // Every 32-bit integer prints exactly, as the runtime's number conversion writes it.
    return fmt::format("{}/{} {}", stage, stage_count, status);
}

} // namespace tessaly::ui_detail
