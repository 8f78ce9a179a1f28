// The updater window's answers to the runtime's item tree entries: children, items, optional
// parts, geometry, accessibility, the native window and teardown.
#include <atomic>
#include <new>

#include <fmt/format.h>

#include "support/fatal.h"
#include "tessaly_ui/updater_window.h"
#include "tessaly_ui/window_item_tree.h"

namespace tessaly::ui_detail {
namespace {

using trellis::ItemKind;
using trellis::ItemRef;
using trellis::Rect;
using Record = UpdaterWindowRecord;

// Gives the address of one of the record's own items as an ItemRef, so a table entry can find that
// item in any record it is handed.
template <auto Member>
ItemRef member_item(Record& r) {
    return &(r.*Member);
}

// Asks a widget member for the item behind one of its own nodes. Inner is the widget's local node
// index, not a window node.
template <auto Widget, std::uint32_t Inner>
ItemRef widget_item(Record& r) {
    return (r.*Widget).item_of_node(Inner);
}

using trellis::PushButton;
// Local node indices inside a PushButton, shortened so each button's four table rows fit on one
// line each.
constexpr std::uint32_t OUTER = PushButton::OUTER_RECTANGLE;
constexpr std::uint32_t TOUCH = PushButton::TOUCH_AREA;
constexpr std::uint32_t FOCUS = PushButton::FOCUS_SCOPE;
constexpr std::uint32_t INNER = PushButton::INNER_RECTANGLE;

// In item order, which is node order without the dynamic nodes.
constexpr std::array<WindowItemEntry, WINDOW_ITEM_COUNT> ITEM_ENTRIES{{
    {ItemKind::window, &member_item<&Record::window_item>},
    {ItemKind::clip, &member_item<&Record::help_button_wrapper>},
    {ItemKind::clip, &member_item<&Record::connecting_wrapper>},
    {ItemKind::clip, &member_item<&Record::help_panel>},
    {ItemKind::clip, &member_item<&Record::main_panel>},
    {ItemKind::empty, &widget_item<&Record::help_button, 0>},
    {ItemKind::rectangle, &widget_item<&Record::help_button, OUTER>},
    {ItemKind::touch_area, &widget_item<&Record::help_button, TOUCH>},
    {ItemKind::focus_scope, &widget_item<&Record::help_button, FOCUS>},
    {ItemKind::rectangle, &widget_item<&Record::help_button, INNER>},
    {ItemKind::text, &member_item<&Record::connecting_text>},
    {ItemKind::empty, &member_item<&Record::help_row>},
    {ItemKind::empty, &widget_item<&Record::about_box, trellis::AboutBox::ROOT>},
    {ItemKind::empty, &widget_item<&Record::website_button, 0>},
    {ItemKind::empty, &widget_item<&Record::release_notes_button, 0>},
    {ItemKind::rectangle, &widget_item<&Record::website_button, OUTER>},
    {ItemKind::touch_area, &widget_item<&Record::website_button, TOUCH>},
    {ItemKind::focus_scope, &widget_item<&Record::website_button, FOCUS>},
    {ItemKind::rectangle, &widget_item<&Record::website_button, INNER>},
    {ItemKind::rectangle, &widget_item<&Record::release_notes_button, OUTER>},
    {ItemKind::touch_area, &widget_item<&Record::release_notes_button, TOUCH>},
    {ItemKind::focus_scope, &widget_item<&Record::release_notes_button, FOCUS>},
    {ItemKind::rectangle, &widget_item<&Record::release_notes_button, INNER>},
    {ItemKind::image, &widget_item<&Record::about_box, trellis::AboutBox::PICTURE>},
    {ItemKind::text, &widget_item<&Record::about_box, trellis::AboutBox::TEXT>},
    {ItemKind::empty, &member_item<&Record::state_area>},
    {ItemKind::empty, &member_item<&Record::button_row>},
    {ItemKind::clip, &member_item<&Record::ready_panel>},
    {ItemKind::clip, &member_item<&Record::updating_panel>},
    {ItemKind::clip, &member_item<&Record::failed_panel>},
    {ItemKind::clip, &member_item<&Record::done_panel>},
    {ItemKind::text, &member_item<&Record::ready_headline>},
    {ItemKind::empty, &member_item<&Record::ready_spacer>},
    {ItemKind::text, &member_item<&Record::version_label>},
    {ItemKind::text, &member_item<&Record::current_version_text>},
    {ItemKind::text, &member_item<&Record::to_label>},
    {ItemKind::text, &member_item<&Record::new_version_text>},
    {ItemKind::text, &member_item<&Record::status_line>},
    {ItemKind::empty, &widget_item<&Record::progress_bar, trellis::ProgressIndicator::ROOT>},
    {ItemKind::clip, &widget_item<&Record::progress_bar, trellis::ProgressIndicator::CLIP>},
    {ItemKind::rectangle, &widget_item<&Record::progress_bar, trellis::ProgressIndicator::TRACK>},
    {ItemKind::rectangle, &widget_item<&Record::progress_bar, trellis::ProgressIndicator::BAR>},
    {ItemKind::text, &member_item<&Record::error_text>},
    {ItemKind::text, &member_item<&Record::done_text>},
    {ItemKind::empty, &widget_item<&Record::start_button, 0>},
    {ItemKind::empty, &widget_item<&Record::exit_button, 0>},
    {ItemKind::rectangle, &widget_item<&Record::start_button, OUTER>},
    {ItemKind::touch_area, &widget_item<&Record::start_button, TOUCH>},
    {ItemKind::focus_scope, &widget_item<&Record::start_button, FOCUS>},
    {ItemKind::rectangle, &widget_item<&Record::start_button, INNER>},
    {ItemKind::rectangle, &widget_item<&Record::exit_button, OUTER>},
    {ItemKind::touch_area, &widget_item<&Record::exit_button, TOUCH>},
    {ItemKind::focus_scope, &widget_item<&Record::exit_button, FOCUS>},
    {ItemKind::rectangle, &widget_item<&Record::exit_button, INNER>},
}};

using ItemArray = std::array<WindowItemEntry, WINDOW_ITEM_COUNT>;
// The process-wide copy of ITEM_ENTRIES. It stays null until the first call to window_item_array,
// which publishes it exactly once.
std::atomic<const ItemArray*> published_item_array{nullptr};

// The texts and the bar of the two columns span the column's width inside its padding.
Rect in_column(const Cell& cell) { return Rect{GAP, cell.start, COLUMN_WIDTH, cell.length}; }

} // namespace

std::span<const WindowItemEntry> window_item_array() {
    // Fast path: once published, every caller gets the same array without allocating.
    if (const ItemArray* found = published_item_array.load(std::memory_order_acquire))
        return *found;
    // Several threads can reach this point together. Each builds its own copy, and only one is
    // published.
    auto* built = new ItemArray(ITEM_ENTRIES);
    const ItemArray* expected = nullptr;
    // On failure compare_exchange_strong writes the pointer that won into expected. Acquire
    // ordering makes that array's contents visible here.
    if (published_item_array.compare_exchange_strong(expected, built, std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
        return *built; // never freed: later lookups and teardowns use it to the end
    // This thread lost the race. Its copy was never published, so it can be deleted, and the
    // winner's array is returned instead.
    delete built;
    return *expected;
}

UpdaterWindowRecord::UpdaterWindowRecord() = default;

UpdaterWindowRecord::~UpdaterWindowRecord() = default;

// Requires the shared record: without it this raises a fatal error. With no native window it
// returns before touching the content's graphics.
void UpdaterWindowRecord::release_window_graphics() {
    if (!shared)
        support::raise_fatal("the window has no shared record");
    if (!shared->native_window)
        return;
    // Every item still exists here: the textures kept for them go before the items do.
    content.release_graphics();
}

// Drawing and input go straight to content. The scale is passed through unchanged.
void UpdaterWindowRecord::draw(SDL_Renderer* renderer, float scale) {
    content.draw(renderer, scale);
}

void UpdaterWindowRecord::pointer_event(const trellis::PointerEvent& event) {
    content.pointer_event(event);
}

void UpdaterWindowRecord::key_event(const trellis::KeyEvent& event) { content.key_event(event); }

// Each push button owns three consecutive dynamic indices. Division picks the button, in the order
// help, website, release notes, start, exit. Callers use the remainder as the slot inside that
// button. For example, index 7 gives 7 / 3 = 2, the release notes button, and 7 % 3 = 1, its
// second slot. Indices from 15 up are fatal.
trellis::PushButton& UpdaterWindowRecord::button_of_dynamic(std::uint32_t dynamic_index) noexcept {
    switch (dynamic_index / 3) {
    case 0:
        return help_button;
    case 1:
        return website_button;
    case 2:
        return release_notes_button;
    case 3:
        return start_button;
    case 4:
        return exit_button;
    default:
        support::raise_fatal(fmt::format("invalid dyn_index {}", dynamic_index));
    }
}

// Linear search over the button root nodes. Entry i maps to dynamic index 3 * i, so BUTTON_NODES
// must list the buttons in button_of_dynamic's order. Returns nullptr for any node that is not a
// button root.
trellis::PushButton* UpdaterWindowRecord::button_at_root(std::uint32_t node) {
    for (std::uint32_t i = 0; i < BUTTON_NODES.size(); ++i) {
        if (BUTTON_NODES[i].root == node)
            return &button_of_dynamic(3 * i);
    }
    return nullptr;
}

trellis::VisitResult UpdaterWindowRecord::visit_children(std::int64_t node,
                                                         trellis::TraversalOrder order,
                                                         trellis::ItemVisitor visitor) noexcept {
    // Holds the window for the whole visit, whatever the visitor does.
    auto strong = self.upgrade();
    // An expired self reference means the record is being or has been torn down, so the visit is
    // refused with a fatal error.
    if (!strong)
        support::raise_fatal("a visit of a window that has no reference to itself");
    // The runtime walks the static tree and calls the lambda only for dynamic nodes. The lambda
    // routes each one to its button with the button-local slot.
    return trellis::visit_item_children(
        **strong, WINDOW_ITEM_TREE, node, order, visitor,
        [this](std::uint32_t dynamic_index, trellis::TraversalOrder o, trellis::ItemVisitor v) {
            return button_of_dynamic(dynamic_index).visit_dynamic_children(dynamic_index % 3, o, v);
        });
}

ItemRef UpdaterWindowRecord::item_of_node(std::uint32_t node) noexcept {
    // Three fatal checks, in order: the node is inside the tree, it is not dynamic (dynamic nodes
    // belong to a button's instances), and its item index is inside the table.
    if (node > node::LAST)
        support::raise_fatal(fmt::format("item lookup of node {}, outside the tree", node));
    const trellis::ItemTreeNode& entry = WINDOW_ITEM_TREE[node];
    if (entry.is_dynamic())
        support::raise_fatal(
            fmt::format("item lookup of dynamic node {}, which has no item", node));
    if (entry.item_index >= WINDOW_ITEM_COUNT)
        support::raise_fatal(fmt::format("item index {} of node {} is outside the item array",
                                         entry.item_index, node));
    // The table entry's accessor reads the item out of this record, so one shared table serves
    // every window record.
    return window_item_array()[entry.item_index].item(*this);
}

// Both dynamic-subtree queries use the same split as visit_children: the button from index / 3 and
// its local slot from index % 3.
trellis::IndexRange
UpdaterWindowRecord::dynamic_subtree_range(std::uint32_t dynamic_index) noexcept {
    return button_of_dynamic(dynamic_index).dynamic_subtree_range(dynamic_index % 3);
}

void UpdaterWindowRecord::dynamic_subtree_instance(
    std::uint32_t dynamic_index, std::uint32_t instance,
    std::weak_ptr<trellis::ItemTree>& result) noexcept {
    button_of_dynamic(dynamic_index).dynamic_subtree_instance(dynamic_index % 3, instance, result);
}

std::span<const trellis::ItemTreeNode> UpdaterWindowRecord::item_tree() noexcept {
    return WINDOW_ITEM_TREE;
}

// Leaves the reference untouched, so the tree reports no parent.
void UpdaterWindowRecord::parent_node(trellis::ItemTreeNodeRef&) noexcept {}

// The window embeds no other component and refuses every request to do so.
bool UpdaterWindowRecord::embed_component(trellis::ItemTreeNodeRef) noexcept { return false; }

std::uint32_t UpdaterWindowRecord::subtree_index() noexcept { return trellis::NO_SUBTREE_INDEX; }

// The cached content constraints are fixed to the window's own width or height by
// fixed_window_information, so the window never resizes with its content.
trellis::LayoutInfo UpdaterWindowRecord::layout_info(trellis::Orientation orientation) noexcept {
    const trellis::LayoutInfo& content_info = orientation == trellis::Orientation::horizontal
                                                  ? content_horizontal.get()
                                                  : content_vertical.get();
    return fixed_window_information(content_info, orientation);
}

// Rectangles are relative to the parent item. For example, the help row's buttons sit GAP down
// inside the help row, and the column texts sit inside the state area. Positions come from the
// cached layout solutions, so changes to measured sizes reach here through those caches.
Rect UpdaterWindowRecord::item_geometry(std::uint32_t n) noexcept {
    switch (n) {
    case node::WINDOW:
        return Rect{0.0f, 0.0f, WINDOW_WIDTH_PX, WINDOW_HEIGHT_PX};
    case node::HELP_BUTTON:
        return HELP_BUTTON_RECT;
    case node::CONNECTING_TEXT:
        return centred(trellis::Size{WINDOW_WIDTH_PX, WINDOW_HEIGHT_PX}, connecting_size.get());
    case node::HELP_ROW:
        return Rect{0.0f, HELP_ROW_Y, WINDOW_WIDTH_PX, HELP_ROW_HEIGHT};
    case node::ABOUT_BOX:
        return ABOUT_BOX_RECT;
    case node::WEBSITE_BUTTON:
        // Only the x comes from the solved help row. The y and the size are constants, matching
        // the fixed cells that help_row_cells feeds the solver.
        return Rect{help_row_cache.get().website.start, GAP, HELP_ROW_BUTTON_WIDTH,
                    HELP_ROW_BUTTON_HEIGHT};
    case node::RELEASE_NOTES_BUTTON:
        return Rect{help_row_cache.get().release_notes.start, GAP, HELP_ROW_BUTTON_WIDTH,
                    HELP_ROW_BUTTON_HEIGHT};
    case node::STATE_AREA:
        return Rect{GAP, window_column_cache.get().state_area.start, STATE_AREA_WIDTH,
                    STATE_AREA_HEIGHT};
    case node::BUTTON_ROW:
        return Rect{GAP, window_column_cache.get().button_row.start, STATE_AREA_WIDTH,
                    BUTTON_ROW_HEIGHT};
    case node::READY_HEADLINE:
        // in_column uses the solved start as y and the solved length as height.
        return in_column(ready_column_cache.get().headline);
    case node::READY_SPACER:
        return Rect{GAP, ready_column_cache.get().spacer.start, COLUMN_WIDTH, READY_SPACER_HEIGHT};
    case node::VERSION_LABEL:
        return in_column(ready_column_cache.get().version_label);
    case node::CURRENT_VERSION_TEXT:
        return in_column(ready_column_cache.get().current_version);
    case node::TO_LABEL:
        return in_column(ready_column_cache.get().to_label);
    case node::NEW_VERSION_TEXT:
        return in_column(ready_column_cache.get().new_version);
    case node::STATUS_LINE:
        return in_column(updating_column_cache.get().status_line);
    case node::PROGRESS_BAR:
        return Rect{GAP, updating_column_cache.get().progress_bar.start, COLUMN_WIDTH,
                    PROGRESS_BAR_HEIGHT};
    case node::ERROR_TEXT:
        // The error and done texts are centred in the whole state area, not laid out in a column.
        return centred(trellis::Size{STATE_AREA_WIDTH, STATE_AREA_HEIGHT}, error_size.get());
    case node::DONE_TEXT:
        return centred(trellis::Size{STATE_AREA_WIDTH, STATE_AREA_HEIGHT}, done_size.get());
    case node::START_BUTTON: {
        const Cell& start = button_row_cache.get().start;
        // The button row is solved with stretch alignment, so the solved length is the width each
        // bottom button actually gets.
        return Rect{start.start, GAP, start.length, BOTTOM_BUTTON_HEIGHT};
    }
    case node::EXIT_BUTTON: {
        const Cell& exit = button_row_cache.get().exit;
        return Rect{exit.start, GAP, exit.length, BOTTOM_BUTTON_HEIGHT};
    }
    default:
        break;
    }
    // Nodes beyond the tree get an empty rectangle here instead of a fatal error.
    if (n > node::LAST)
        return Rect{};
    // The standard widgets answer for their own nodes.
    for (std::uint32_t i = 0; i < BUTTON_NODES.size(); ++i) {
        const ButtonNodes& button = BUTTON_NODES[i];
        // The range is one past the button's offset up to its text node. The offset is subtracted
        // to get the button's local node. For example, with an offset of 10, window node 12
        // becomes the button's node 2.
        if (n > button.offset && n <= button.offset + PushButton::TEXT_NODE)
            return button_of_dynamic(3 * i).item_geometry(n - button.offset);
    }
    // The about box and progress bar inner nodes are translated to their widget-local indices the
    // same way.
    if (n > ABOUT_BOX_OFFSET && n <= ABOUT_BOX_OFFSET + trellis::AboutBox::TEXT)
        return about_box.item_geometry(n - ABOUT_BOX_OFFSET);
    if (n > PROGRESS_BAR_OFFSET && n <= PROGRESS_BAR_OFFSET + trellis::ProgressIndicator::BAR)
        return progress_bar.item_geometry(n - PROGRESS_BAR_OFFSET);
    // The visibility wrappers: empty, so their children sit in the parent's frame.
    return Rect{};
}

trellis::AccessibleRole UpdaterWindowRecord::accessible_role(std::uint32_t n) noexcept {
    using trellis::AccessibleRole;
    // Button roots are tried first, so the switch below never sees them.
    if (button_at_root(n) != nullptr)
        return AccessibleRole::button;
    switch (n) {
    case node::CONNECTING_TEXT:
    case node::READY_HEADLINE:
    case node::VERSION_LABEL:
    case node::CURRENT_VERSION_TEXT:
    case node::TO_LABEL:
    case node::NEW_VERSION_TEXT:
    case node::STATUS_LINE:
    case node::ERROR_TEXT:
    case node::DONE_TEXT:
        return AccessibleRole::text;
    case node::ABOUT_PICTURE:
    case node::ABOUT_TEXT:
        // The about box is asked with its own local node index, not the window's.
        return about_box.accessible_role(n - ABOUT_BOX_OFFSET);
    case node::PROGRESS_BAR:
        return progress_bar.accessible_role(trellis::ProgressIndicator::ROOT);
    default:
        return AccessibleRole::none;
    }
}

std::optional<trellis::AccessibleValue>
UpdaterWindowRecord::accessible_property(std::uint32_t n,
                                         trellis::AccessibleProperty what) noexcept {
    // A button answers at its own root, whatever window node its root has.
    if (PushButton* button = button_at_root(n))
        return button->accessible_property(PushButton::ROOT, what);
    switch (n) {
    case node::ABOUT_PICTURE:
    case node::ABOUT_TEXT:
        return about_box.accessible_property(n - ABOUT_BOX_OFFSET, what);
    case node::PROGRESS_BAR:
        return progress_bar.accessible_property(trellis::ProgressIndicator::ROOT, what);
    default:
        break;
    }
    // Only the nine text nodes continue. Each is a member_item TextItem in the table, so the
    // std::get below finds the alternative it expects.
    if (accessible_role(n) != trellis::AccessibleRole::text)
        return std::nullopt;
    switch (what) {
    case trellis::AccessibleProperty::label:
        // A text's label is what it shows; bound texts are read now, so labels follow them.
        return std::get<trellis::TextItem*>(item_of_node(n))->text.get();
    case trellis::AccessibleProperty::live:
        // What the update says as it goes and how it ended is read out without the user
        // having to look for it.
        if (n == node::STATUS_LINE || n == node::ERROR_TEXT || n == node::DONE_TEXT)
            return true;
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

void UpdaterWindowRecord::accessibility_action(std::uint32_t n,
                                               trellis::AccessibilityAction action) noexcept {
    // Every action other than the default one is ignored, and so is the default action on any node
    // that is not a button root.
    if (action != trellis::AccessibilityAction::default_action)
        return;
    // The same click path as the pointer's, but without asking whether the button is enabled
    // or shown: the application's handler decides what a press means in each state.
    if (PushButton* button = button_at_root(n))
        button->press();
}

trellis::AccessibilityActions
UpdaterWindowRecord::supported_accessibility_actions(std::uint32_t n) noexcept {
    // Only button roots advertise an action, which matches the single action that
    // accessibility_action carries out.
    if (button_at_root(n) != nullptr)
        return trellis::AccessibilityActions{trellis::AccessibilityAction::default_action};
    return trellis::AccessibilityActions{};
}

// No element information is given for any node, and the string is left untouched.
bool UpdaterWindowRecord::element_information(std::uint32_t, std::string&) noexcept {
    return false;
}

void UpdaterWindowRecord::native_window(bool create, trellis::NativeWindow*& result) noexcept {
    if (!shared)
        support::raise_fatal("the window has no shared record");
    // Without create, this reports the existing native window, which can be null.
    if (!create) {
        result = shared->native_window.get();
        return;
    }
    // With create, a new window is made from the shared record every time this runs. A failure is
    // fatal, with the error's debug text.
    auto native = create_native_window(*shared);
    if (!native)
        support::raise_fatal("Failed to create the native window", native.error().debug_text());
    result = *native;
}

trellis::MemoryLayout UpdaterWindowRecord::tear_down() noexcept {
    // A record without a shared record raises a fatal error here, before anything is detached or
    // destroyed.
    release_window_graphics();
    // The native window outlives this record's members (it goes with the shared record):
    // detach first so it never draws a half-destroyed window.
    if (shared && shared->native_window)
        shared->native_window->set_content(nullptr);
    // Then the members, in reverse order of declaration: the items and widgets, the properties,
    // the callback slots, the reference to itself and the shared record.
    return trellis::tear_down_in_place(*this);
}

} // namespace tessaly::ui_detail
