// The item tree protocol: how a component presents itself to the runtime.
//
// A component is a constant node table plus the items that live inside the component's own
// record. The runtime never looks inside a component; it walks the table and asks the
// component through the entries of `ItemTree` to draw it (children in order, a later sibling
// over an earlier one), to find the item under the pointer (last to first), to move keyboard
// focus, to build the accessible tree and to tear the component down and free its memory.
//
// Nodes are numbered by their position in the table. Node 0 is the root item. The children of
// an item node are consecutive nodes starting at its first child; the blocks of children lie
// in the order in which a depth-first walk reaches their parents. A dynamic node stands for an
// optional part of the component: a sub-tree of its own (another `ItemTree`) with zero or more
// instances that the component creates and removes as the part's condition changes. Each
// instance's root item is drawn as a child of the dynamic node's parent.
//
// Every entry is `noexcept`: a fatal error inside one ends the whole process, since the runtime
// in the middle of a walk has no state it could unwind to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "trellis/accessibility.h"
#include "trellis/geometry.h"
#include "trellis/layout.h"

namespace trellis {

class ItemTree;
struct WindowItem;
struct ClipItem;
struct EmptyItem;
struct RectangleItem;
struct TouchAreaItem;
struct FocusScopeItem;
struct TextItem;
struct ImageItem;
class NativeWindow;

// One node of a component's constant table.
struct ItemTreeNode {
    enum class Kind : std::uint8_t { item, dynamic };

    Kind kind = Kind::item;
    // Item nodes: shown in the accessible tree.
    bool accessible = false;
    // Item nodes: the children block; `first_child` is unused while the count is 0.
    std::uint32_t children_count = 0;
    std::uint32_t first_child = 0;
    // The root holds 0.
    std::uint32_t parent = 0;
    // Item nodes: the item's position in the component's item array.
    std::uint32_t item_index = 0;
    // Dynamic nodes: which optional part.
    std::uint32_t dynamic_index = 0;

    static constexpr ItemTreeNode item(bool accessible, std::uint32_t children_count,
                                       std::uint32_t first_child, std::uint32_t parent,
                                       std::uint32_t item_index) {
        return ItemTreeNode{Kind::item, accessible, children_count, first_child, parent,
                            item_index, 0};
    }
    static constexpr ItemTreeNode dynamic(std::uint32_t dynamic_index, std::uint32_t parent) {
        return ItemTreeNode{Kind::dynamic, false, 0, 0, parent, 0, dynamic_index};
    }
    bool is_dynamic() const { return kind == Kind::dynamic; }
};

// An item together with its kind: the variant's index is the kind.
using ItemRef = std::variant<WindowItem*, ClipItem*, EmptyItem*, RectangleItem*, TouchAreaItem*,
                             FocusScopeItem*, TextItem*, ImageItem*>;

enum class ItemKind : std::uint8_t {
    window,
    clip,
    empty,
    rectangle,
    touch_area,
    focus_scope,
    text,
    image,
};

inline ItemKind kind_of(const ItemRef& item) { return static_cast<ItemKind>(item.index()); }

enum class TraversalOrder : std::uint8_t { first_to_last, last_to_first };

// What a visitor answers for one item: go on with the next one, or stop the whole visit with
// a value that the visit then returns.
class VisitResult {
public:
    static constexpr VisitResult go_on() { return VisitResult(GO_ON); }
    static constexpr VisitResult stop(std::uint32_t value) { return VisitResult(value); }

    constexpr bool stopped() const { return raw_ != GO_ON; }
    constexpr std::uint32_t value() const { return static_cast<std::uint32_t>(raw_); }

    friend constexpr bool operator==(VisitResult, VisitResult) = default;

private:
    static constexpr std::uint64_t GO_ON = ~std::uint64_t{0};
    explicit constexpr VisitResult(std::uint64_t raw) : raw_(raw) {}
    std::uint64_t raw_;
};

// A borrowed callable (tree, node, item) -> VisitResult; valid for the duration of one visit.
class ItemVisitor {
public:
    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ItemVisitor>)
        ItemVisitor(F&& f) // NOLINT: implicit on purpose, like a function reference
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, ItemTree& tree, std::uint32_t node, ItemRef item) {
              return (*static_cast<std::remove_reference_t<F>*>(o))(tree, node, item);
          }) {}

    VisitResult operator()(ItemTree& tree, std::uint32_t node, ItemRef item) const {
        return call_(object_, tree, node, item);
    }

private:
    void* object_;
    VisitResult (*call_)(void*, ItemTree&, std::uint32_t, ItemRef);
};

// The instances of one dynamic node: [start, end).
struct IndexRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    bool empty() const { return start >= end; }
    friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// One node of one tree.
struct ItemTreeNodeRef {
    ItemTree* tree = nullptr;
    std::uint32_t node = 0;

    friend bool operator==(const ItemTreeNodeRef&, const ItemTreeNodeRef&) = default;
};

// Size and alignment of a component's record, or of the memory block that holds it.
struct MemoryLayout {
    std::size_t size = 0;
    std::size_t alignment = 0;
};

// The value entry 8 answers for a tree that is not an instance inside another tree.
inline constexpr std::uint32_t NO_SUBTREE_INDEX = ~std::uint32_t{0};

// The entries through which the runtime reaches a component. The runtime calls them on the UI
// thread only, and passes node numbers of the component's own table.
class ItemTree {
public:
    // 1. Visits the children of `node`, or the root node alone when `node` is -1, in `order`.
    // A dynamic child hands its instances' root items to the visitor (see 2.). Returns the first
    // stop value, or go-on.
    virtual VisitResult visit_children(std::int64_t node, TraversalOrder order,
                                       ItemVisitor visitor) noexcept = 0;
    // 2. The item of an item node.
    virtual ItemRef item_of_node(std::uint32_t node) noexcept = 0;
    // 3. The instance indices of a dynamic part, after bringing the part up to date.
    virtual IndexRange dynamic_subtree_range(std::uint32_t dynamic_index) noexcept = 0;
    // 4. Stores the instance with index `instance` in `result`, or leaves `result` as it was
    // when there is no such instance.
    virtual void dynamic_subtree_instance(std::uint32_t dynamic_index, std::uint32_t instance,
                                          std::weak_ptr<ItemTree>& result) noexcept = 0;
    // 5. The constant node table.
    virtual std::span<const ItemTreeNode> item_tree() noexcept = 0;
    // 6. The node of the tree that holds this one; a root leaves `result` as it came.
    virtual void parent_node(ItemTreeNodeRef& result) noexcept = 0;
    // 7. Asks the tree to become part of `parent`; false when it cannot.
    virtual bool embed_component(ItemTreeNodeRef parent) noexcept = 0;
    // 8. The index of this tree among its parent's dynamic instances, or NO_SUBTREE_INDEX.
    virtual std::uint32_t subtree_index() noexcept = 0;
    // 9. The root's layout information.
    virtual LayoutInfo layout_info(Orientation orientation) noexcept = 0;
    // 10. A node's rectangle relative to its parent item; (0, 0, 0, 0) for an unknown node.
    virtual Rect item_geometry(std::uint32_t node) noexcept = 0;
    // 11.-14. Accessibility, by node; unknown nodes answer none, no value, no action.
    virtual AccessibleRole accessible_role(std::uint32_t node) noexcept = 0;
    virtual std::optional<AccessibleValue>
    accessible_property(std::uint32_t node, AccessibleProperty what) noexcept = 0;
    virtual void accessibility_action(std::uint32_t node, AccessibilityAction action) noexcept = 0;
    virtual AccessibilityActions supported_accessibility_actions(std::uint32_t node) noexcept = 0;
    // 15. Information about the element of the component's description that a node was made
    // from, for tools that look inside a running program; stores it in `result` and returns
    // true, or returns false and leaves `result` alone when the component keeps none.
    virtual bool element_information(std::uint32_t node, std::string& result) noexcept = 0;
    // 16. The native window showing this tree, created first when `create` is set; stores it,
    // or null, in `result`. The component owns its native window; the runtime only borrows it.
    virtual void native_window(bool create, NativeWindow*& result) noexcept = 0;
    // 17. Tears the component down in place, in the order it needs, and returns the size and
    // alignment of its record; the object no longer exists afterwards. Called once, when the last
    // strong reference to a component in memory of its own goes (see rc.h and
    // make_part_instance); never on a widget that lives inside its host's record.
    virtual MemoryLayout tear_down() noexcept = 0;
    // 18. Frees the memory block of a torn-down component, once nothing refers to it any more.
    // Not virtual: the object it belonged to no longer exists. A layout that describes no valid
    // block is an internal error.
    static void release_memory(void* block, MemoryLayout layout) noexcept;

protected:
    ~ItemTree() = default;
};

} // namespace trellis
