/*
 * Turns an item tree into a tree of accessible nodes. collect walks children first to last and
 * skips items hidden inside a clip. An item marked accessible becomes a node of its own; any other
 * item is flattened, so its descendants attach to the nearest accessible ancestor. Nodes keep only
 * an item handle: each property query or action locks it and asks the item's tree at that moment.
 * Once the item is gone, a query gives nothing and an action does nothing.
 */
#include "trellis/accessible_tree.h"

#include "trellis/items.h"

namespace trellis {
namespace {

AccessibleNode make_node(ItemTree& tree, std::uint32_t node) {
    AccessibleNode result;
    result.item = ItemHandle::of(tree, node);
    result.role = tree.accessible_role(node);
    result.actions = tree.supported_accessibility_actions(node);
    return result;
}

// A value holding another alternative gives nothing, just like an absent one.
template <typename T>
std::optional<T> typed(std::optional<AccessibleValue> value) {
    if (!value)
        return std::nullopt;
    if (T* answer = std::get_if<T>(&*value))
        return std::move(*answer);
    return std::nullopt;
}

// Hidden means a clip item with clipping on and an empty area; its whole subtree is skipped.
bool hidden(const ItemRef& item, const Rect& rect) {
    ClipItem* const* clip = std::get_if<ClipItem*>(&item);
    return clip != nullptr && (*clip)->clip.get() && rect.empty();
}

void collect(ItemTree& tree, std::uint32_t node, AccessibleNode& parent) {
    tree.visit_children(node, TraversalOrder::first_to_last,
                        [&](ItemTree& t, std::uint32_t n, ItemRef item) {
                            if (hidden(item, t.item_geometry(n)))
                                return VisitResult::go_on();
                            // The flag lands on the node being filled, which is the nearest
                            // accessible ancestor of the focus scope, not a node of the scope
                            // itself. It stays set once any scope below reports focus.
                            if (auto* const* scope = std::get_if<FocusScopeItem*>(&item))
                                parent.focused = parent.focused || (*scope)->has_focus.get();
                            if (t.item_tree()[n].accessible) {
                                AccessibleNode child = make_node(t, n);
                                // The child collects its own descendants before it is moved into
                                // the parent.
                                collect(t, n, child);
                                parent.children.push_back(std::move(child));
                            } else {
                                collect(t, n, parent);
                            }
                            return VisitResult::go_on();
                        });
}

} // namespace

std::optional<AccessibleValue> AccessibleNode::property(AccessibleProperty what) const {
    auto locked = item.lock();
    if (!locked)
        return std::nullopt;
    return locked->tree->accessible_property(locked->node, what);
}

std::optional<std::string> AccessibleNode::text(AccessibleProperty what) const {
    return typed<std::string>(property(what));
}

std::optional<bool> AccessibleNode::flag(AccessibleProperty what) const {
    return typed<bool>(property(what));
}

std::optional<double> AccessibleNode::number(AccessibleProperty what) const {
    return typed<double>(property(what));
}

void AccessibleNode::perform(AccessibilityAction action) const {
    if (auto locked = item.lock())
        locked->tree->accessibility_action(locked->node, action);
}

AccessibleNode build_accessible_tree(ItemTree& root) {
    // Node 0 always becomes the top node, accessible or not; its role may be none, which callers
    // must handle.
    AccessibleNode top = make_node(root, 0);
    collect(root, 0, top);
    return top;
}

} // namespace trellis
