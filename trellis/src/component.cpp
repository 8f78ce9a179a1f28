/*
 * Walks and checks a flat table of item tree nodes, and gives ItemTreeBase its default behaviour.
 * A node is either an item node, whose children sit in one consecutive block of the table, or a
 * dynamic node, whose children are reached through a callback. visit_item_children visits the
 * direct children of one node in either order and stops at the first stopped result;
 * check_item_tree verifies the layout that walk relies on. The base class has no dynamic nodes,
 * keeps a parent link set by embed_component, and answers layout and accessibility queries with
 * neutral values.
 */
#include "trellis/component.h"

#include <new>
#include <vector>

#include <fmt/format.h>

#include "support/fatal.h"

namespace trellis {

// Node -1 visits only the root itself, node 0. Children come from the block starting at
// first_child, so with first 5 and count 3, last_to_first visits 7, 6, 5. Child indices are not
// checked here; check_item_tree ensures each block lies inside the table.
VisitResult visit_item_children(
    ItemTree& self, std::span<const ItemTreeNode> nodes, std::int64_t node, TraversalOrder order,
    ItemVisitor visitor,
    const std::function<VisitResult(std::uint32_t, TraversalOrder, ItemVisitor)>& visit_dynamic) {
    if (node == -1)
        return visitor(self, 0, self.item_of_node(0));
    if (node < 0 || static_cast<std::uint64_t>(node) >= nodes.size() ||
        nodes[static_cast<std::size_t>(node)].is_dynamic())
        support::raise_fatal(
            fmt::format("visit of the children of node {}, not an item node", node));
    const ItemTreeNode& parent = nodes[static_cast<std::size_t>(node)];
    for (std::uint32_t i = 0; i < parent.children_count; ++i) {
        const std::uint32_t child = order == TraversalOrder::first_to_last
                                        ? parent.first_child + i
                                        : parent.first_child + parent.children_count - 1 - i;
        const ItemTreeNode& entry = nodes[child];
        const VisitResult result = entry.is_dynamic()
                                       ? visit_dynamic(entry.dynamic_index, order, visitor)
                                       : visitor(self, child, self.item_of_node(child));
        if (result.stopped())
            return result;
    }
    return VisitResult::go_on();
}

std::optional<std::string> check_item_tree(std::span<const ItemTreeNode> nodes) {
    if (nodes.empty() || nodes[0].is_dynamic())
        return "node 0 must be an item node";
    // Walking depth-first, each item node's block of children must begin where the previous
    // block ended.
    std::uint32_t next_block = 1;
    std::uint32_t next_item = 0;
    std::vector<std::uint32_t> stack{0};
    // Item indices must count up from 0 in table order, skipping dynamic nodes: item, dynamic,
    // item must carry 0 and 1.
    for (std::uint32_t n = 0; n < nodes.size(); ++n) {
        if (nodes[n].is_dynamic())
            continue;
        if (nodes[n].item_index != next_item)
            return fmt::format("node {} has item index {}, not {}", n, nodes[n].item_index,
                               next_item);
        ++next_item;
    }
    // Children are pushed last first so they pop in order, a pre-order walk: for a root with
    // children 1 and 2 where node 1 has two children, those must start at 3 and node 2's at 5.
    while (!stack.empty()) {
        const std::uint32_t n = stack.back();
        stack.pop_back();
        const ItemTreeNode& node = nodes[n];
        if (node.is_dynamic() || node.children_count == 0)
            continue;
        if (node.first_child != next_block)
            return fmt::format("children of node {} start at {}, expected {}", n, node.first_child,
                               next_block);
        if (node.first_child + node.children_count > nodes.size())
            return fmt::format("children of node {} run past the table", n);
        next_block += node.children_count;
        for (std::uint32_t c = node.first_child + node.children_count; c-- > node.first_child;) {
            if (nodes[c].parent != n)
                return fmt::format("node {} names parent {}, but is a child of {}", c,
                                   nodes[c].parent, n);
            stack.push_back(c);
        }
    }
    // Every node must belong to some block, so next_block ends at the table's size.
    if (next_block != nodes.size())
        return fmt::format("{} nodes are not reached from the root", nodes.size() - next_block);
    return std::nullopt;
}

// Dynamic nodes go to the virtual visit_dynamic_children, which a tree with dynamic nodes
// overrides.
VisitResult ItemTreeBase::visit_children(std::int64_t node, TraversalOrder order,
                                         ItemVisitor visitor) noexcept {
    return visit_item_children(*this, item_tree(), node, order, visitor,
                               [this](std::uint32_t index, TraversalOrder o, ItemVisitor v) {
                                   return visit_dynamic_children(index, o, v);
                               });
}

// The base has no dynamic nodes, so any index is fatal here and in the next two.
VisitResult ItemTreeBase::visit_dynamic_children(std::uint32_t dynamic_index, TraversalOrder,
                                                 ItemVisitor) {
    support::raise_fatal(fmt::format("invalid dyn_index {}", dynamic_index));
}

IndexRange ItemTreeBase::dynamic_subtree_range(std::uint32_t dynamic_index) noexcept {
    support::raise_fatal(fmt::format("invalid dyn_index {}", dynamic_index));
}

void ItemTreeBase::dynamic_subtree_instance(std::uint32_t dynamic_index, std::uint32_t,
                                            std::weak_ptr<ItemTree>&) noexcept {
    support::raise_fatal(fmt::format("invalid dyn_index {}", dynamic_index));
}

// Left untouched when the tree has no parent.
void ItemTreeBase::parent_node(ItemTreeNodeRef& result) noexcept {
    if (parent_.tree != nullptr)
        result = parent_;
}

// Always accepts, replacing any earlier parent.
bool ItemTreeBase::embed_component(ItemTreeNodeRef parent) noexcept {
    parent_ = parent;
    return true;
}

LayoutInfo ItemTreeBase::layout_info(Orientation) noexcept { return NEUTRAL_LAYOUT_INFO; }

AccessibleRole ItemTreeBase::accessible_role(std::uint32_t) noexcept {
    return AccessibleRole::none;
}

std::optional<AccessibleValue> ItemTreeBase::accessible_property(std::uint32_t,
                                                                 AccessibleProperty) noexcept {
    return std::nullopt;
}

void ItemTreeBase::accessibility_action(std::uint32_t, AccessibilityAction) noexcept {}

AccessibilityActions ItemTreeBase::supported_accessibility_actions(std::uint32_t) noexcept {
    return AccessibilityActions{};
}

bool ItemTreeBase::element_information(std::uint32_t, std::string&) noexcept { return false; }

void ItemTreeBase::native_window(bool create, NativeWindow*& result) noexcept {
    // A sub-tree is shown in its host's window.
    if (parent_.tree != nullptr)
        parent_.tree->native_window(create, result);
    else
        result = nullptr;
}

// The alignment must be a nonzero power of two: 8 & 7 is 0, while 12 & 11 is 8 and is fatal. Size
// and alignment go to the sized, aligned delete, so they must match those the block was allocated
// with.
void ItemTree::release_memory(void* block, MemoryLayout layout) noexcept {
    const bool power_of_two =
        layout.alignment != 0 && (layout.alignment & (layout.alignment - 1)) == 0;
    if (block == nullptr || layout.size == 0 || !power_of_two)
        support::raise_fatal(fmt::format("invalid memory block: size {}, alignment {}", layout.size,
                                         layout.alignment));
    ::operator delete (block, layout.size, std::align_val_t{layout.alignment});
}

} // namespace trellis
