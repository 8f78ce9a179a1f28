// The record behind an UpdaterWindow: one reference-counted object holding every item, widget,
// property and callback slot of the window. Towards the runtime it is an item tree (the table
// in window_item_tree.h) and the content of the native window.
//
// Teardown (the `tear_down` entry, which the last strong reference runs) releases the
// renderer's resources first (while every item still exists), then the members in reverse
// order of declaration: the items and widgets, the properties with their bindings, the four
// callback slots (exit-clicked, release-notes-clicked, start-clicked, website-clicked), the
// reference to itself, and last the shared record, which takes the palette and the native window
// with it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tessaly_ui/window_layout.h"
#include "trellis/about_box.h"
#include "trellis/callback.h"
#include "trellis/component.h"
#include "trellis/item_tree_content.h"
#include "trellis/items.h"
#include "trellis/palette.h"
#include "trellis/platform.h"
#include "trellis/progress_indicator.h"
#include "trellis/property.h"
#include "trellis/push_button.h"
#include "trellis/rc.h"

namespace tessaly {

// Which panel the window shows; stored in one byte.
enum class UpdateState : std::uint8_t {
    // Waiting for the user to press Start.
    Ready = 0,
    // An update runs.
    Updating = 1,
    // The update stopped with an error; error-message holds its text.
    Failed = 2,
    // The update finished.
    Done = 3,
};

namespace ui_detail {

struct UpdaterWindowRecord;

// Created with the window record and held by it; never leaves the UI thread.
struct WindowShared {
    trellis::Palette palette;
    std::unique_ptr<trellis::NativeWindow> native_window;
    trellis::Weak<UpdaterWindowRecord> window;
};

// One entry of the window's item array: the item's kind and how to find it in a record.
struct WindowItemEntry {
    trellis::ItemKind kind;
    trellis::ItemRef (*item)(UpdaterWindowRecord&);
};

// The 54 entries in item order; built on first use (on any thread) and kept for the process.
std::span<const WindowItemEntry> window_item_array();

struct UpdaterWindowRecord final : trellis::WindowContent, trellis::ItemTree {
    std::shared_ptr<WindowShared> shared;
    trellis::Weak<UpdaterWindowRecord> self;

    trellis::Callback website_clicked;
    trellis::Callback start_clicked;
    trellis::Callback release_notes_clicked;
    trellis::Callback exit_clicked;

    // Public properties.
    trellis::Property<UpdateState> state{UpdateState::Ready};
    trellis::Property<std::int32_t> stage{0};
    trellis::Property<std::int32_t> stage_count{0};
    trellis::Property<std::string> status;
    trellis::Property<std::string> current_version;
    trellis::Property<std::string> new_version;
    trellis::Property<float> progress{0.0F};
    trellis::Property<bool> indeterminate{false};
    trellis::Property<std::string> error_message;

    // Private properties.
    trellis::Property<bool> show_help{false};
    trellis::Property<bool> connecting{false};

    // Natural sizes of the texts, rounded up to whole pixels; measured again only when a
    // text changes.
    trellis::Property<trellis::Size> connecting_size;
    trellis::Property<ReadyTextSizes> ready_sizes;
    trellis::Property<trellis::Size> status_line_size;
    trellis::Property<trellis::Size> error_size;
    trellis::Property<trellis::Size> done_size;
    // What the layouts need of the four text buttons.
    trellis::Property<ButtonMeasures> website_measures;
    trellis::Property<ButtonMeasures> notes_measures;
    trellis::Property<ButtonMeasures> start_measures;
    trellis::Property<ButtonMeasures> exit_measures;

    // Layout results, one cell per element placed; every reader takes its numbers from here, so
    // a layout is solved once per change of its inputs, and each reads only its own inputs.
    trellis::Property<WindowColumn> window_column_cache;
    trellis::Property<HelpRow> help_row_cache;
    trellis::Property<ReadyColumn> ready_column_cache;
    trellis::Property<UpdatingColumn> updating_column_cache;
    trellis::Property<ButtonRow> button_row_cache;
    trellis::Property<trellis::LayoutInfo> content_horizontal;
    trellis::Property<trellis::LayoutInfo> content_vertical;

    // Widgets, released after the items below, in this order: help-button, website-button,
    // release-notes-button, about-box, progress-bar, start-button, exit-button.
    trellis::PushButton exit_button;
    trellis::PushButton start_button;
    trellis::ProgressIndicator progress_bar;
    trellis::AboutBox about_box;
    trellis::PushButton release_notes_button;
    trellis::PushButton website_button;
    trellis::PushButton help_button;

    // The empty elements hold nothing to release.
    trellis::EmptyItem help_row;
    trellis::EmptyItem state_area;
    trellis::EmptyItem ready_spacer;
    trellis::EmptyItem button_row;

    // Items, released first, from the window item down.
    trellis::TextItem done_text;
    trellis::ClipItem done_panel;
    trellis::TextItem error_text;
    trellis::ClipItem failed_panel;
    trellis::TextItem status_line;
    trellis::ClipItem updating_panel;
    trellis::TextItem new_version_text;
    trellis::TextItem to_label;
    trellis::TextItem current_version_text;
    trellis::TextItem version_label;
    trellis::TextItem ready_headline;
    trellis::ClipItem ready_panel;
    trellis::ClipItem main_panel;
    trellis::ClipItem help_panel;
    trellis::TextItem connecting_text;
    trellis::ClipItem connecting_wrapper;
    trellis::ClipItem help_button_wrapper;
    trellis::WindowItem window_item;

    // Draws the tree and hit-tests it for the native window; it keeps the renderer's textures.
    trellis::ItemTreeContent content{*this};

    UpdaterWindowRecord();
    // Only `tear_down` runs it, after the graphics have gone.
    ~UpdaterWindowRecord();

    // The native window's content.
    void draw(SDL_Renderer* renderer, float scale) override;
    void release_graphics() override { content.release_graphics(); }
    void pointer_event(const trellis::PointerEvent& event) override;
    void key_event(const trellis::KeyEvent& event) override;
    trellis::ItemTree* accessible_root() override { return this; }
    const trellis::WindowItem* top_level_item() override { return &window_item; }

    // The item tree entries.
    trellis::VisitResult visit_children(std::int64_t node, trellis::TraversalOrder order,
                                        trellis::ItemVisitor visitor) noexcept override;
    trellis::ItemRef item_of_node(std::uint32_t node) noexcept override;
    trellis::IndexRange dynamic_subtree_range(std::uint32_t dynamic_index) noexcept override;
    void dynamic_subtree_instance(std::uint32_t dynamic_index, std::uint32_t instance,
                                  std::weak_ptr<trellis::ItemTree>& result) noexcept override;
    std::span<const trellis::ItemTreeNode> item_tree() noexcept override;
    // A root: the result is left as it came.
    void parent_node(trellis::ItemTreeNodeRef& result) noexcept override;
    bool embed_component(trellis::ItemTreeNodeRef parent) noexcept override;
    std::uint32_t subtree_index() noexcept override;
    trellis::LayoutInfo layout_info(trellis::Orientation orientation) noexcept override;
    trellis::Rect item_geometry(std::uint32_t node) noexcept override;
    trellis::AccessibleRole accessible_role(std::uint32_t node) noexcept override;
    std::optional<trellis::AccessibleValue>
    accessible_property(std::uint32_t node, trellis::AccessibleProperty what) noexcept override;
    void accessibility_action(std::uint32_t node,
                              trellis::AccessibilityAction action) noexcept override;
    trellis::AccessibilityActions
    supported_accessibility_actions(std::uint32_t node) noexcept override;
    // The window keeps no information about the elements its nodes were made from.
    bool element_information(std::uint32_t node, std::string& result) noexcept override;
    void native_window(bool create, trellis::NativeWindow*& result) noexcept override;
    trellis::MemoryLayout tear_down() noexcept override;

    // The push button behind a dynamic index (index div 3), or a fatal error.
    trellis::PushButton& button_of_dynamic(std::uint32_t dynamic_index) noexcept;
    // The push button whose root is `node`, or null.
    trellis::PushButton* button_at_root(std::uint32_t node);

private:
    void release_window_graphics();
};

// Installs the window's constants, bindings and click handlers and stores the shared record.
void init(const trellis::Rc<UpdaterWindowRecord>& window, std::shared_ptr<WindowShared> shared);

// Creates the native window for `shared`'s record and stores it in the native-window slot.
trellis::PlatformResult<trellis::NativeWindow*> create_native_window(WindowShared& shared);

} // namespace ui_detail
} // namespace tessaly
