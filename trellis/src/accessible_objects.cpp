/*
 * Builds a flat snapshot of what every shown window presents to accessibility clients. The first
 * object is the application; each shown window is a child of it, and each window's accessible
 * nodes hang below the window, parents before their children. Ids come from a table that maps a
 * (tree pointer, node number) key to a number. The same item therefore keeps its id across
 * snapshots, and ids are never given out twice. perform_default_action turns an id back into its
 * key and searches freshly built trees for a matching node.
 */
#include "trellis/accessible_objects.h"

#include <limits>

#include "trellis/accessible_tree.h"

namespace trellis {
namespace {

// The node number a window's own key carries: no node of a tree has it.
constexpr std::uint32_t WINDOW_NODE = std::numeric_limits<std::uint32_t>::max();

// A window that is not visible or has no content contributes nothing to a snapshot and is not
// searched for actions.
ItemTree* shown_tree(NativeWindow* window) {
    if (!window->is_visible() || window->content() == nullptr)
        return nullptr;
    return window->content()->accessible_root();
}

// The accessible nodes a window presents: its root when that is accessible, else the root's
// accessible descendants.
template <typename F>
void for_each_top_node(const AccessibleNode& root, F&& f) {
    // When the root is presented itself, its whole subtree comes with it through add_node's
    // recursion.
    if (root.role != AccessibleRole::none) {
        f(root);
        return;
    }
    for (const AccessibleNode& child : root.children)
        f(child);
}

// Depth-first search on tree pointer and node number; the first match wins.
const AccessibleNode* find_node(const AccessibleNode& node, const void* tree, std::uint32_t n) {
    if (node.item.tree() == tree && node.item.node() == n)
        return &node;
    for (const AccessibleNode& child : node.children)
        if (const AccessibleNode* found = find_node(child, tree, n))
            return found;
    return nullptr;
}

} // namespace

const AccessibleObject* AccessibleSnapshot::find(std::uint32_t id) const {
    for (const AccessibleObject& object : objects)
        if (object.id == id)
            return &object;
    return nullptr;
}

std::uint32_t AccessibleObjects::id_of(Key key) {
    // Ids start at 1 and grow by one for each new key, so id n always belongs to keys_[n - 1]. The
    // first key gets 1, a second gets 2, and asking for the first again returns 1. Entries are
    // never removed.
    auto [it, added] = ids_.emplace(key, static_cast<std::uint32_t>(keys_.size() + 1));
    if (added)
        keys_.push_back(key);
    return it->second;
}

void AccessibleObjects::add_node(AccessibleSnapshot& snapshot, const AccessibleNode& node,
                                 std::size_t parent) {
    AccessibleObject object;
    object.id = id_of(Key{node.item.tree(), node.item.node()});
    object.kind = AccessibleObject::Kind::node;
    object.parent = snapshot.objects[parent].id;
    object.role = node.role;
    // A missing property gets a default: empty strings, enabled true, and checkable, checked and
    // live false.
    object.name = node.label().value_or("");
    object.description = node.text(AccessibleProperty::description).value_or("");
    object.enabled = node.flag(AccessibleProperty::enabled).value_or(true);
    object.checkable = node.flag(AccessibleProperty::checkable).value_or(false);
    object.checked = node.flag(AccessibleProperty::checked).value_or(false);
    object.focused = node.focused;
    object.live = node.flag(AccessibleProperty::live).value_or(false);
    object.has_default_action = node.actions.contains(AccessibilityAction::default_action);
    // Value, minimum and maximum are filled only for progress objects; the value stays empty when
    // the node gives none.
    if (object.is_progress()) {
        object.value = node.number(AccessibleProperty::value);
        object.minimum = node.number(AccessibleProperty::value_minimum).value_or(0.0);
        object.maximum = node.number(AccessibleProperty::value_maximum).value_or(0.0);
    }
    // The parent is addressed by index, not by reference, because the push_back below may
    // reallocate the vector. The new object's index is read before the push so that its children
    // can find it.
    snapshot.objects[parent].children.push_back(object.id);
    const std::size_t index = snapshot.objects.size();
    snapshot.objects.push_back(std::move(object));
    for (const AccessibleNode& child : node.children)
        add_node(snapshot, child, index);
}

std::uint32_t AccessibleObjects::window_id(const NativeWindow& window) {
    // WINDOW_NODE keeps a window's key apart from the key of any node in any tree.
    return id_of(Key{&window, WINDOW_NODE});
}

AccessibleSnapshot AccessibleObjects::snapshot(Platform& platform) {
    AccessibleSnapshot result;
    // objects[0] is the application object that every window is attached to.
    result.objects.push_back(AccessibleObject{});
    for (NativeWindow* window : platform.windows()) {
        ItemTree* root = shown_tree(window);
        if (root == nullptr)
            continue;
        AccessibleObject object;
        object.id = window_id(*window);
        object.kind = AccessibleObject::Kind::window;
        object.name = window->title();
        // The application is known by the name of its first window.
        if (result.objects[0].name.empty())
            result.objects[0].name = object.name;
        result.objects[0].children.push_back(object.id);
        const std::size_t index = result.objects.size();
        result.objects.push_back(std::move(object));
        for_each_top_node(build_accessible_tree(*root),
                          [&](const AccessibleNode& node) { add_node(result, node, index); });
    }
    return result;
}

bool AccessibleObjects::perform_default_action(Platform& platform, std::uint32_t id) {
    // Rejects the application and any id beyond those handed out so far.
    if (id == APPLICATION_OBJECT || id > keys_.size())
        return false;
    const auto [tree, n] = keys_[id - 1];
    for (NativeWindow* window : platform.windows()) {
        ItemTree* root = shown_tree(window);
        if (root == nullptr)
            continue;
        // The tree is built afresh, so a node whose tree has gone is simply not found.
        const AccessibleNode top = build_accessible_tree(*root);
        const AccessibleNode* node = find_node(top, tree, n);
        if (node == nullptr || !node->actions.contains(AccessibilityAction::default_action))
            continue;
        node->perform(AccessibilityAction::default_action);
        return true;
    }
    return false;
}

} // namespace trellis
