// The updater window as the runtime sees it: a constant table of 69 nodes. 54 are item nodes,
// one per item living in the window record; 15 are dynamic nodes, the three optional parts
// (icon, text, focus border) of each of the five push buttons. Node numbers are the keys by
// which the runtime asks for a node's geometry and accessibility answers.
//
// Each push button takes eight nodes: its root (accessible, the one that is pressed) with the
// outer rectangle, touch area, focus scope and focus-border part; the outer rectangle holds the
// inner rectangle, the icon part and the text part. Those are the button's own nodes 1 to 7,
// found in this table at the button's node offset plus its own number.
#pragma once

#include <array>
#include <cstdint>

#include "trellis/item_tree.h"

namespace tessaly::ui_detail {

namespace node {
inline constexpr std::uint32_t WINDOW = 0;
inline constexpr std::uint32_t HELP_BUTTON_WRAPPER = 1;
inline constexpr std::uint32_t CONNECTING_WRAPPER = 2;
inline constexpr std::uint32_t HELP_PANEL = 3;
inline constexpr std::uint32_t MAIN_PANEL = 4;
inline constexpr std::uint32_t HELP_BUTTON = 5;
inline constexpr std::uint32_t CONNECTING_TEXT = 13;
inline constexpr std::uint32_t HELP_ROW = 14;
inline constexpr std::uint32_t ABOUT_BOX = 15;
inline constexpr std::uint32_t WEBSITE_BUTTON = 16;
inline constexpr std::uint32_t RELEASE_NOTES_BUTTON = 17;
inline constexpr std::uint32_t ABOUT_PICTURE = 32;
inline constexpr std::uint32_t ABOUT_TEXT = 33;
inline constexpr std::uint32_t STATE_AREA = 34;
inline constexpr std::uint32_t BUTTON_ROW = 35;
inline constexpr std::uint32_t READY_PANEL = 36;
inline constexpr std::uint32_t UPDATING_PANEL = 37;
inline constexpr std::uint32_t FAILED_PANEL = 38;
inline constexpr std::uint32_t DONE_PANEL = 39;
inline constexpr std::uint32_t READY_HEADLINE = 40;
inline constexpr std::uint32_t READY_SPACER = 41;
inline constexpr std::uint32_t VERSION_LABEL = 42;
inline constexpr std::uint32_t CURRENT_VERSION_TEXT = 43;
inline constexpr std::uint32_t TO_LABEL = 44;
inline constexpr std::uint32_t NEW_VERSION_TEXT = 45;
inline constexpr std::uint32_t STATUS_LINE = 46;
inline constexpr std::uint32_t PROGRESS_BAR = 47;
inline constexpr std::uint32_t ERROR_TEXT = 51;
inline constexpr std::uint32_t DONE_TEXT = 52;
inline constexpr std::uint32_t START_BUTTON = 53;
inline constexpr std::uint32_t EXIT_BUTTON = 54;
inline constexpr std::uint32_t COUNT = 69;
inline constexpr std::uint32_t LAST = COUNT - 1;
} // namespace node

inline constexpr std::uint32_t WINDOW_ITEM_COUNT = 54;
inline constexpr std::uint32_t DYNAMIC_PART_COUNT = 15;

// Where each push button's own nodes 1 to 7 start: the window's node = offset + own number.
// In the order of the dynamic indices: index div 3 picks the button, index mod 3 the part.
struct ButtonNodes {
    std::uint32_t root;
    std::uint32_t offset;
};
inline constexpr std::array<ButtonNodes, 5> BUTTON_NODES{{
    {node::HELP_BUTTON, 5},
    {node::WEBSITE_BUTTON, 17},
    {node::RELEASE_NOTES_BUTTON, 24},
    {node::START_BUTTON, 54},
    {node::EXIT_BUTTON, 61},
}};
// The about box's and the progress indicator's own nodes after their roots.
inline constexpr std::uint32_t ABOUT_BOX_OFFSET = 31;
inline constexpr std::uint32_t PROGRESS_BAR_OFFSET = 47;

namespace tree_detail {
constexpr trellis::ItemTreeNode item(bool accessible, std::uint32_t children,
                                     std::uint32_t first_child, std::uint32_t parent,
                                     std::uint32_t item_index) {
    return trellis::ItemTreeNode::item(accessible, children, first_child, parent, item_index);
}
constexpr trellis::ItemTreeNode dynamic(std::uint32_t index, std::uint32_t parent) {
    return trellis::ItemTreeNode::dynamic(index, parent);
}
} // namespace tree_detail

// item(accessible, child count, first child, parent, item index); dynamic(index, parent).
inline constexpr std::array<trellis::ItemTreeNode, node::COUNT> WINDOW_ITEM_TREE = [] {
    using tree_detail::dynamic;
    using tree_detail::item;
    return std::array<trellis::ItemTreeNode, node::COUNT>{
        item(false, 4, 1, 0, 0),    // 0 the window
        item(false, 1, 5, 0, 1),    // 1 help-button-wrapper
        item(false, 1, 13, 0, 2),   // 2 connecting-wrapper
        item(false, 2, 14, 0, 3),   // 3 help-panel
        item(false, 2, 34, 0, 4),   // 4 main-panel
        item(true, 4, 6, 1, 5),     // 5 help-button
        item(false, 3, 10, 5, 6),   // 6   outer rectangle
        item(false, 0, 0, 5, 7),    // 7   touch area
        item(false, 0, 0, 5, 8),    // 8   focus scope
        dynamic(2, 5),              // 9   focus border
        item(false, 0, 0, 6, 9),    // 10  inner rectangle
        dynamic(0, 6),              // 11  icon
        dynamic(1, 6),              // 12  text
        item(true, 0, 0, 2, 10),    // 13 connecting-text
        item(false, 2, 16, 3, 11),  // 14 help-row
        item(false, 2, 32, 3, 12),  // 15 about-box
        item(true, 4, 18, 14, 13),  // 16 website-button
        item(true, 4, 25, 14, 14),  // 17 release-notes-button
        item(false, 3, 22, 16, 15), // 18   website: outer rectangle
        item(false, 0, 0, 16, 16),  // 19   website: touch area
        item(false, 0, 0, 16, 17),  // 20   website: focus scope
        dynamic(5, 16),             // 21   website: focus border
        item(false, 0, 0, 18, 18),  // 22   website: inner rectangle
        dynamic(3, 18),             // 23   website: icon
        dynamic(4, 18),             // 24   website: text
        item(false, 3, 29, 17, 19), // 25   release notes: outer rectangle
        item(false, 0, 0, 17, 20),  // 26   release notes: touch area
        item(false, 0, 0, 17, 21),  // 27   release notes: focus scope
        dynamic(8, 17),             // 28   release notes: focus border
        item(false, 0, 0, 25, 22),  // 29   release notes: inner rectangle
        dynamic(6, 25),             // 30   release notes: icon
        dynamic(7, 25),             // 31   release notes: text
        item(true, 0, 0, 15, 23),   // 32   about-box: picture
        item(true, 0, 0, 15, 24),   // 33   about-box: text
        item(false, 4, 36, 4, 25),  // 34 state-area
        item(false, 2, 53, 4, 26),  // 35 button-row
        item(false, 6, 40, 34, 27), // 36 ready-panel
        item(false, 2, 46, 34, 28), // 37 updating-panel
        item(false, 1, 51, 34, 29), // 38 failed-panel
        item(false, 1, 52, 34, 30), // 39 done-panel
        item(true, 0, 0, 36, 31),   // 40 ready-headline
        item(false, 0, 0, 36, 32),  // 41 ready-spacer
        item(true, 0, 0, 36, 33),   // 42 version-label
        item(true, 0, 0, 36, 34),   // 43 current-version-text
        item(true, 0, 0, 36, 35),   // 44 to-label
        item(true, 0, 0, 36, 36),   // 45 new-version-text
        item(true, 0, 0, 37, 37),   // 46 status-line
        item(true, 1, 48, 37, 38),  // 47 progress-bar
        item(false, 2, 49, 47, 39), // 48   clip
        item(false, 0, 0, 48, 40),  // 49   track
        item(false, 0, 0, 48, 41),  // 50   bar
        item(true, 0, 0, 38, 42),   // 51 error-text
        item(true, 0, 0, 39, 43),   // 52 done-text
        item(true, 4, 55, 35, 44),  // 53 start-button
        item(true, 4, 62, 35, 45),  // 54 exit-button
        item(false, 3, 59, 53, 46), // 55   start: outer rectangle
        item(false, 0, 0, 53, 47),  // 56   start: touch area
        item(false, 0, 0, 53, 48),  // 57   start: focus scope
        dynamic(11, 53),            // 58   start: focus border
        item(false, 0, 0, 55, 49),  // 59   start: inner rectangle
        dynamic(9, 55),             // 60   start: icon
        dynamic(10, 55),            // 61   start: text
        item(false, 3, 66, 54, 50), // 62   exit: outer rectangle
        item(false, 0, 0, 54, 51),  // 63   exit: touch area
        item(false, 0, 0, 54, 52),  // 64   exit: focus scope
        dynamic(14, 54),            // 65   exit: focus border
        item(false, 0, 0, 62, 53),  // 66   exit: inner rectangle
        dynamic(12, 62),            // 67   exit: icon
        dynamic(13, 62),            // 68   exit: text
    };
}();

} // namespace tessaly::ui_detail
