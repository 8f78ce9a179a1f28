/*
 * Builds a demo window as one flat item tree holding a title, a start push button, a progress
 * indicator and a panel with one push button per given text. nodes_ holds the tree, items_ the
 * item pointers that each node reaches through its item_index, and owners_ records for each node
 * which part it belongs to and its node number inside that part. Geometry and accessibility
 * queries look up the owner, answer for the window's own nodes, and forward everything else to the
 * embedded part with its inner number. Dynamic nodes go to a button by dynamic_index / 3 and to
 * that button's own index by dynamic_index % 3. Layout comes from bindings: the title's measured
 * size feeds the column, and the panel buttons' widths feed the row.
 */
#include "demo_component.h"

#include <fmt/format.h>

#include "support/fatal.h"
#include "trellis/layout.h"
#include "trellis/text.h"

namespace trellis::demo {
namespace {

constexpr TextStyle TITLE_STYLE{20.0f, FONT_WEIGHT_SEMI_BOLD};
constexpr float START_WIDTH = 120.0f;
constexpr float START_HEIGHT = 40.0f;
constexpr float PROGRESS_HEIGHT = 25.0f;
constexpr float PANEL_Y = 240.0f;
constexpr float PANEL_HEIGHT = 60.0f;
constexpr float PADDING = 8.0f;

// Appends a push button's nodes 1..7 under its root `root`, starting at node `first`.
void append_button_nodes(std::vector<ItemTreeNode>& nodes, std::uint32_t root, std::uint32_t first,
                         std::uint32_t first_item, std::uint32_t dynamic_base) {
    // Inner node n of the button lands at first + n - 1; for the start button, with first = 5,
    // inner nodes 1 to 7 land at 5 to 11. Item nodes get consecutive item indices from first_item
    // and have their child links shifted. Dynamic nodes instead get dynamic_base added to their
    // index.
    const std::uint32_t offset = first - 1;
    for (std::uint32_t inner = 1; inner < PushButton::NODES.size(); ++inner) {
        ItemTreeNode node = PushButton::NODES[inner];
        node.parent = node.parent == 0 ? root : node.parent + offset;
        if (node.is_dynamic()) {
            node.dynamic_index += dynamic_base;
        } else {
            node.first_child += offset;
            node.item_index = first_item++;
        }
        nodes[first + inner - 1] = node;
    }
}

// Stacks the title, the start button and the progress bar with padding. The result is read as
// position and size pairs: c[0] and c[1] for the title, c[2] for the start button and c[4] for the
// progress bar.
std::vector<float> solve_column(Size title_size) {
    const std::vector<LayoutInfo> cells{
        text_layout_info(title_size.height),
        LayoutInfo{START_HEIGHT, 100.0f, START_HEIGHT, 0.0f, 0.0f, 0.0f},
        LayoutInfo{PROGRESS_HEIGHT, 100.0f, PROGRESS_HEIGHT, 0.0f, 0.0f, 0.0f},
    };
    return solve_box_layout(
        BoxLayoutData{PANEL_Y, PADDING, PADDING, PADDING, LayoutAlignment::centre}, cells);
}

} // namespace

DemoComponent::DemoComponent(std::vector<std::string> panel_button_texts) {
    const auto k = static_cast<std::uint32_t>(panel_button_texts.size());
    // Eight nodes per panel button, a root and seven inner ones, come after the fixed nodes.
    nodes_.resize(FIRST_PANEL_BUTTON_ROOT + 8 * k);
    owners_.resize(nodes_.size(), Owner{Owner::Kind::own, 0, 0});

    nodes_[0] = ItemTreeNode::item(false, 4, 1, 0, 0);
    nodes_[TITLE] = ItemTreeNode::item(true, 0, 0, 0, 1);
    nodes_[START_ROOT] = ItemTreeNode::item(true, 4, 5, 0, 2);
    nodes_[PROGRESS_ROOT] = ItemTreeNode::item(true, 1, 12, 0, 3);
    nodes_[PANEL] = ItemTreeNode::item(false, k, FIRST_PANEL_BUTTON_ROOT, 0, 4);
    items_ = {&window, &title_text, &start.root_item, &progress.root_item, &panel};

    // The start button takes nodes 5 to 11 and item indices from 5, and dynamic base 0 gives it
    // dynamic indices 0 to 2, which button_for_dynamic maps to `start`.
    append_button_nodes(nodes_, START_ROOT, 5, 5, 0);
    // These four pointers must follow the order in which append_button_nodes handed out the
    // button's item indices.
    items_.insert(items_.end(), {&start.outer_rectangle, &start.touch_area, &start.focus_scope,
                                 &start.inner_rectangle});
    owners_[START_ROOT] = Owner{Owner::Kind::start, 0, 0};
    for (std::uint32_t inner = 1; inner < 8; ++inner)
        owners_[4 + inner] = Owner{Owner::Kind::start, 0, inner};
    // Offset 4 is first - 1, so the button's inner node n is tree node 4 + n, as node_of computes.
    start.embed_in(*this, 4);

    // The progress indicator's three inner nodes become nodes 12 to 14, with item indices
    // continuing after the start button's items.
    for (std::uint32_t inner = 1; inner < 4; ++inner) {
        ItemTreeNode node = ProgressIndicator::NODES[inner];
        node.parent = node.parent == 0 ? PROGRESS_ROOT : node.parent + 11;
        node.first_child += 11;
        node.item_index = static_cast<std::uint32_t>(items_.size());
        nodes_[11 + inner] = node;
        items_.push_back(progress.item_of_node(inner));
        owners_[11 + inner] = Owner{Owner::Kind::progress, 0, inner};
    }
    owners_[PROGRESS_ROOT] = Owner{Owner::Kind::progress, 0, 0};

    // The roots first, as one block of the panel's children, then each button's own nodes.
    for (std::uint32_t j = 0; j < k; ++j) {
        auto button = std::make_unique<PushButton>();
        button->text.set(panel_button_texts[j]);
        const std::uint32_t root = FIRST_PANEL_BUTTON_ROOT + j;
        // All k roots come first, so button j's seven nodes begin at FIRST_PANEL_BUTTON_ROOT + k +
        // 7j. For k = 2, button 0 uses F+2 to F+8 and button 1 uses F+9 to F+15, and F+16 = F + 8k
        // fills the vector exactly.
        const std::uint32_t first = FIRST_PANEL_BUTTON_ROOT + k + 7 * j;
        // The item index 0 here is a placeholder; the loop below sets the real one.
        nodes_[root] = ItemTreeNode::item(true, 4, first, PANEL, 0);
        owners_[root] = Owner{Owner::Kind::panel_button, j, 0};
        button->embed_in(*this, first - 1);
        for (std::uint32_t inner = 1; inner < 8; ++inner)
            owners_[first - 1 + inner] = Owner{Owner::Kind::panel_button, j, inner};
        panel_buttons.push_back(std::move(button));
    }
    // Item indices follow node order: the panel buttons' roots, then their other items.
    for (std::uint32_t j = 0; j < k; ++j) {
        nodes_[FIRST_PANEL_BUTTON_ROOT + j].item_index = static_cast<std::uint32_t>(items_.size());
        items_.push_back(&panel_buttons[j]->root_item);
    }
    for (std::uint32_t j = 0; j < k; ++j) {
        const std::uint32_t first = FIRST_PANEL_BUTTON_ROOT + k + 7 * j;
        // A base of 3(j + 1) gives button j dynamic indices 3(j + 1) to 3(j + 1) + 2, and dividing
        // by 3 gives j + 1, which button_for_dynamic maps back to panel_buttons[j].
        append_button_nodes(nodes_, FIRST_PANEL_BUTTON_ROOT + j, first,
                            static_cast<std::uint32_t>(items_.size()), 3 * (j + 1));
        PushButton& b = *panel_buttons[j];
        items_.insert(items_.end(),
                      {&b.outer_rectangle, &b.touch_area, &b.focus_scope, &b.inner_rectangle});
    }

    // A change to the title re-measures it and then re-solves the column, which places the title,
    // the start button and the progress bar.
    title_size_.set_binding([this] { return measure_text(title.get(), TITLE_STYLE); });
    column_.set_binding([this] { return solve_column(title_size_.get()); });
    panel_row_.set_binding([this] { return solve_panel_row(); });
    window.background.set(Color::from_rgb(0xFAFAFA));
    window.title.set(std::string("Demo"));
    title_text.text.set_binding([this] { return title.get(); });
    title_text.font_size.set(TITLE_STYLE.pixel_size);
    title_text.font_weight.set(TITLE_STYLE.weight);
    title_text.color.set(Color::from_argb(0xE6000000));
    // The panel clips its children exactly while panel_hidden is set.
    panel.clip.set_binding([this] { return panel_hidden.get(); });
    start.text.set(std::string("Start"));
    start.width.set(START_WIDTH);
    start.height.set(START_HEIGHT);
    // The bar starts at x = 2 × PADDING, so taking 4 × PADDING from the window's width leaves the
    // same margin on the right.
    progress.width.set(WIDTH - 4 * PADDING);
    progress.height.set(PROGRESS_HEIGHT);
    for (std::size_t j = 0; j < panel_buttons.size(); ++j) {
        PushButton& b = *panel_buttons[j];
        // Button j's width is entry 2j + 1 of the row, the size of its cell.
        b.width.set_binding([this, j] { return panel_row()[2 * j + 1]; });
        b.height.set(PANEL_HEIGHT - 2 * PADDING);
    }
}

DemoComponent::~DemoComponent() = default;

// A negative button means the start button: inner 3 gives node 7. Panel button j with inner n > 0
// gives F + k + 7j - 1 + n, and n = 0 gives its root F + j.
std::uint32_t DemoComponent::node_of(int button, std::uint32_t inner) const {
    if (button < 0)
        return inner == 0 ? START_ROOT : 4 + inner;
    const auto k = static_cast<std::uint32_t>(panel_buttons.size());
    const auto j = static_cast<std::uint32_t>(button);
    return inner == 0 ? FIRST_PANEL_BUTTON_ROOT + j
                      : FIRST_PANEL_BUTTON_ROOT + k + 7 * j - 1 + inner;
}

// A node outside the tree is a fatal error, not an empty owner.
DemoComponent::Owner DemoComponent::owner_of(std::uint32_t node) const {
    if (node >= owners_.size())
        support::raise_fatal(fmt::format("node {} is outside the tree", node));
    return owners_[node];
}

// Dynamic index 7 gives button 2, which is panel_buttons[1], and local index 7 % 3 = 1. Any button
// number above k is fatal.
PushButton* DemoComponent::button_for_dynamic(std::uint32_t dynamic_index) const {
    const std::uint32_t button = dynamic_index / 3;
    if (button == 0)
        return const_cast<PushButton*>(&start);
    if (button <= panel_buttons.size())
        return panel_buttons[button - 1].get();
    support::raise_fatal(fmt::format("invalid dyn_index {}", dynamic_index));
}

VisitResult DemoComponent::visit_children(std::int64_t node, TraversalOrder order,
                                          ItemVisitor visitor) noexcept {
    // Item children are walked from nodes_, and dynamic children go to the owning button with its
    // local index.
    return visit_item_children(
        *this, nodes_, node, order, visitor,
        [this](std::uint32_t dynamic_index, TraversalOrder o, ItemVisitor v) {
            return button_for_dynamic(dynamic_index)
                ->visit_dynamic_children(dynamic_index % 3, o, v);
        });
}

ItemRef DemoComponent::item_of_node(std::uint32_t node) noexcept {
    // Only item nodes have an entry in items_; a dynamic node or one out of range is fatal.
    if (node >= nodes_.size() || nodes_[node].is_dynamic())
        support::raise_fatal(fmt::format("item lookup of node {}, which has no item", node));
    return items_[nodes_[node].item_index];
}

IndexRange DemoComponent::dynamic_subtree_range(std::uint32_t dynamic_index) noexcept {
    return button_for_dynamic(dynamic_index)->dynamic_subtree_range(dynamic_index % 3);
}

void DemoComponent::dynamic_subtree_instance(std::uint32_t dynamic_index, std::uint32_t instance,
                                             std::weak_ptr<ItemTree>& result) noexcept {
    button_for_dynamic(dynamic_index)
        ->dynamic_subtree_instance(dynamic_index % 3, instance, result);
}

LayoutInfo DemoComponent::layout_info(Orientation orientation) noexcept {
    const float size = orientation == Orientation::horizontal ? WIDTH : HEIGHT;
    // The window reports its fixed WIDTH or HEIGHT in every size field it gives.
    return LayoutInfo{size, 100.0f, size, 0.0f, size, 0.0f};
}

// One cell per panel button, stretched across the window's width; the result holds a position and
// a size for each button.
std::vector<float> DemoComponent::solve_panel_row() const {
    std::vector<LayoutInfo> cells;
    for (const auto& button : panel_buttons)
        cells.push_back(button->layout_info(Orientation::horizontal));
    return solve_box_layout(
        BoxLayoutData{WIDTH, PADDING, PADDING, PADDING, LayoutAlignment::stretch}, cells);
}

Rect DemoComponent::item_geometry(std::uint32_t node) noexcept {
    // A node out of range gets an empty rectangle instead of a fatal error.
    if (node >= nodes_.size())
        return Rect{};
    const Owner owner = owners_[node];
    switch (owner.kind) {
    case Owner::Kind::own:
        if (node == 0)
            return Rect{0.0f, 0.0f, WIDTH, HEIGHT};
        if (node == TITLE) {
            const std::vector<float>& c = column();
            // The title sits at x = 2 × PADDING with its measured width, at the column's position
            // c[0] and with its height c[1].
            return Rect{2 * PADDING, c[0], title_size_.get().width, c[1]};
        }
        // The panel is a visibility wrapper: its children sit in the window's frame.
        return Rect{};
    case Owner::Kind::start:
        if (owner.inner == 0) {
            const std::vector<float>& c = column();
            return Rect{2 * PADDING, c[2], START_WIDTH, START_HEIGHT};
        }
        // Inner nodes are placed by the button itself, in its own frame.
        return start.item_geometry(owner.inner);
    case Owner::Kind::progress:
        if (owner.inner == 0) {
            const std::vector<float>& c = column();
            return Rect{2 * PADDING, c[4], progress.width.get(), PROGRESS_HEIGHT};
        }
        return progress.item_geometry(owner.inner);
    case Owner::Kind::panel_button:
        if (owner.inner == 0) {
            const std::vector<float>& row = panel_row();
            // Panel buttons sit one padding below PANEL_Y, at row position 2j with width 2j + 1,
            // and are as tall as the panel minus its top and bottom padding.
            return Rect{row[2 * owner.index], PANEL_Y + PADDING, row[2 * owner.index + 1],
                        PANEL_HEIGHT - 2 * PADDING};
        }
        return panel_buttons[owner.index]->item_geometry(owner.inner);
    }
    return Rect{};
}

AccessibleRole DemoComponent::accessible_role(std::uint32_t node) noexcept {
    // Dynamic and out-of-range nodes have no role, and among the window's own nodes only the title
    // is text.
    if (node >= nodes_.size() || nodes_[node].is_dynamic())
        return AccessibleRole::none;
    const Owner owner = owners_[node];
    switch (owner.kind) {
    case Owner::Kind::own:
        return node == TITLE ? AccessibleRole::text : AccessibleRole::none;
    case Owner::Kind::start:
        return start.accessible_role(owner.inner);
    case Owner::Kind::progress:
        return progress.accessible_role(owner.inner);
    case Owner::Kind::panel_button:
        return panel_buttons[owner.index]->accessible_role(owner.inner);
    }
    return AccessibleRole::none;
}

std::optional<AccessibleValue>
DemoComponent::accessible_property(std::uint32_t node, AccessibleProperty what) noexcept {
    // Of the window's own nodes, only the title answers, and only for its label.
    if (node >= nodes_.size() || nodes_[node].is_dynamic())
        return std::nullopt;
    const Owner owner = owners_[node];
    switch (owner.kind) {
    case Owner::Kind::own:
        if (node == TITLE && what == AccessibleProperty::label)
            return title.get();
        return std::nullopt;
    case Owner::Kind::start:
        return start.accessible_property(owner.inner, what);
    case Owner::Kind::progress:
        return progress.accessible_property(owner.inner, what);
    case Owner::Kind::panel_button:
        return panel_buttons[owner.index]->accessible_property(owner.inner, what);
    }
    return std::nullopt;
}

void DemoComponent::accessibility_action(std::uint32_t node, AccessibilityAction action) noexcept {
    // Only the start button and the panel buttons take actions; the window's own nodes and the
    // progress indicator ignore them.
    if (node >= nodes_.size() || nodes_[node].is_dynamic())
        return;
    const Owner owner = owners_[node];
    if (owner.kind == Owner::Kind::start)
        start.accessibility_action(owner.inner, action);
    else if (owner.kind == Owner::Kind::panel_button)
        panel_buttons[owner.index]->accessibility_action(owner.inner, action);
}

AccessibilityActions DemoComponent::supported_accessibility_actions(std::uint32_t node) noexcept {
    // Only the start button and the panel buttons report actions, so every other node reports an
    // empty set.
    if (node >= nodes_.size() || nodes_[node].is_dynamic())
        return AccessibilityActions{};
    const Owner owner = owners_[node];
    if (owner.kind == Owner::Kind::start)
        return start.supported_accessibility_actions(owner.inner);
    if (owner.kind == Owner::Kind::panel_button)
        return panel_buttons[owner.index]->supported_accessibility_actions(owner.inner);
    return AccessibilityActions{};
}

} // namespace trellis::demo
