// The updater window's layouts as plain functions of their inputs, so that the window's bound
// caches and the tests compute the same numbers: five box layouts, the centring of the three
// free-standing texts, and the layout informations from which the window's own size follows.
//
// Every length is in logical pixels as a 32-bit float; nothing here rounds (only measuring a
// text does, before its size reaches these functions).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "trellis/geometry.h"
#include "trellis/layout.h"

namespace tessaly::ui_detail {

// The window's fixed size; the native window is made at this size.
inline constexpr float WINDOW_WIDTH_PX = 400.0f;
inline constexpr float WINDOW_HEIGHT_PX = 300.0f;
// Spacing between neighbouring cells and padding at both ends, in every layout of the window.
inline constexpr float GAP = 8.0f;
// The state area and the button row span the window inside the window column's padding; the
// texts and the bar span the state area inside the columns' own padding.
inline constexpr float STATE_AREA_WIDTH = WINDOW_WIDTH_PX - 2 * GAP;
inline constexpr float STATE_AREA_HEIGHT = 170.0f;
inline constexpr float BUTTON_ROW_HEIGHT = 60.0f;
inline constexpr float COLUMN_WIDTH = STATE_AREA_WIDTH - 2 * GAP;
inline constexpr float HELP_ROW_Y = 115.0f;
inline constexpr float HELP_ROW_HEIGHT = 70.0f;
inline constexpr float HELP_ROW_BUTTON_WIDTH = 120.0f;
inline constexpr float HELP_ROW_BUTTON_HEIGHT = 50.0f;
inline constexpr float READY_SPACER_HEIGHT = 10.0f;
inline constexpr float PROGRESS_BAR_HEIGHT = 25.0f;
inline constexpr float BOTTOM_BUTTON_HEIGHT = 44.0f;
inline constexpr float BOTTOM_BUTTON_MIN_WIDTH = 32.0f;
inline constexpr float BOTTOM_BUTTON_MIN_HEIGHT = 32.0f;
inline constexpr trellis::Rect HELP_BUTTON_RECT{350.0f, 0.0f, 50.0f, 30.0f};
inline constexpr trellis::Rect ABOUT_BOX_RECT{300.0f, 200.0f, 100.0f, 100.0f};

// What the window needs to know of one standard push button to lay it out.
struct ButtonMeasures {
    trellis::LayoutInfo horizontal;
    trellis::LayoutInfo vertical;
    trellis::Size content_min;

    friend bool operator==(const ButtonMeasures&, const ButtonMeasures&) = default;
};

// The natural sizes of the ready panel's five texts, in cell order: headline, "Updating
// version", the current version, "to", the new version.
using ReadyTextSizes = std::array<trellis::Size, 5>;

// One cell of a solved box layout, along the layout's direction: where it starts (measured from
// the start of the layout's frame, its padding included) and how long it is.
struct Cell {
    float start = 0.0f;
    float length = 0.0f;

    float end() const { return start + length; }
    friend bool operator==(const Cell&, const Cell&) = default;
};

// The five layouts' results, one named cell per element they place.
struct WindowColumn {
    Cell state_area;
    Cell button_row;
    friend bool operator==(const WindowColumn&, const WindowColumn&) = default;
};
struct HelpRow {
    Cell website;
    Cell release_notes;
    friend bool operator==(const HelpRow&, const HelpRow&) = default;
};
struct ReadyColumn {
    Cell headline;
    Cell spacer;
    Cell version_label;
    Cell current_version;
    Cell to_label;
    Cell new_version;
    friend bool operator==(const ReadyColumn&, const ReadyColumn&) = default;
};
struct UpdatingColumn {
    Cell status_line;
    Cell progress_bar;
    friend bool operator==(const UpdatingColumn&, const UpdatingColumn&) = default;
};
struct ButtonRow {
    Cell start;
    Cell exit;
    friend bool operator==(const ButtonRow&, const ButtonRow&) = default;
};

WindowColumn solve_window_column(const trellis::LayoutInfo& state_area_vertical,
                                 const trellis::LayoutInfo& button_row_across);
HelpRow solve_help_row(const ButtonMeasures& website, const ButtonMeasures& notes);
ReadyColumn solve_ready_column(const ReadyTextSizes& texts);
UpdatingColumn solve_updating_column(float status_line_height);
ButtonRow solve_button_row(const ButtonMeasures& start, const ButtonMeasures& exit);

// A free-standing text of `size` centred in an area of `area`, in the area's frame. A text
// larger than its area extends equally past both edges.
trellis::Rect centred(trellis::Size area, trellis::Size size);

// What the state area's four panels show, measured.
struct StateAreaMeasures {
    ReadyTextSizes ready;
    trellis::Size status_line;
    trellis::Size error;
    trellis::Size done;
};

// The inputs of the window content's layout informations.
struct ContentMeasures {
    trellis::Size connecting;
    StateAreaMeasures state_area;
    ButtonMeasures website;
    ButtonMeasures notes;
    ButtonMeasures start;
    ButtonMeasures exit;
};

// The state area's information along one axis: what its four panels ask for.
trellis::LayoutInfo state_area_information(const StateAreaMeasures& m,
                                           trellis::Orientation orientation);
// The row of the bottom buttons across its direction (vertically).
trellis::LayoutInfo button_row_across(const ButtonMeasures& start, const ButtonMeasures& exit);
// What the whole content asks for along one axis, before the window fixes its own size.
trellis::LayoutInfo window_content_information(const ContentMeasures& m,
                                               trellis::Orientation orientation);
// The window's own information: the content's, with minimum and maximum fixed to the window's
// size, so the native window opens at 400 x 300 and cannot be resized.
trellis::LayoutInfo fixed_window_information(const trellis::LayoutInfo& content,
                                             trellis::Orientation orientation);

// "Connecting." and a two-character suffix that cycles every 1500 ms: one dot and two blanks,
// two dots and a blank, three dots.
std::string connecting_text_at(std::uint64_t animation_millis);
// The first time after `animation_millis` at which that text is another one.
std::uint64_t connecting_text_changes_at(std::uint64_t animation_millis);

// "2/4 Erasing...": the two numbers as the runtime writes numbers, a blank, the status.
std::string status_line_text(std::int32_t stage, std::int32_t stage_count, std::string_view status);

} // namespace tessaly::ui_detail
