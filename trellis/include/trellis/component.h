// Building blocks for writing components: the generic child visit over a node table, a base
// class with the answers of a component that has no accessibility or window of its own, and the
// holder of an optional part's instance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "trellis/item_tree.h"

namespace trellis {

// Visits the children of `node` (or the root alone for -1) of `self`'s `nodes` in `order`:
// item nodes through `self.item_of_node`, dynamic nodes through `visit_dynamic` with their
// dynamic index. A node that is not an item node of the table is an internal error.
VisitResult visit_item_children(
    ItemTree& self, std::span<const ItemTreeNode> nodes, std::int64_t node, TraversalOrder order,
    ItemVisitor visitor,
    const std::function<VisitResult(std::uint32_t, TraversalOrder, ItemVisitor)>& visit_dynamic);

// Checks the rules every node table keeps: node 0 is an item node; the children of an item node
// are consecutive nodes whose parent is that node; the blocks of children lie in the order in
// which a depth-first walk reaches their parents, right after the root; item indices follow node
// order. Returns what is wrong, or nothing.
std::optional<std::string> check_item_tree(std::span<const ItemTreeNode> nodes);

// Answers the entries that a small sub-tree without accessible nodes, layout or window of its own
// answers the same way; a derived class supplies the table, its items and their geometry. It
// remembers the tree and dynamic node it was embedded at, and its instance index there.
class ItemTreeBase : public ItemTree {
public:
    VisitResult visit_children(std::int64_t node, TraversalOrder order,
                               ItemVisitor visitor) noexcept override;
    IndexRange dynamic_subtree_range(std::uint32_t dynamic_index) noexcept override;
    void dynamic_subtree_instance(std::uint32_t dynamic_index, std::uint32_t instance,
                                  std::weak_ptr<ItemTree>& result) noexcept override;
    void parent_node(ItemTreeNodeRef& result) noexcept override;
    bool embed_component(ItemTreeNodeRef parent) noexcept override;
    std::uint32_t subtree_index() noexcept override { return subtree_index_; }
    LayoutInfo layout_info(Orientation orientation) noexcept override;
    AccessibleRole accessible_role(std::uint32_t node) noexcept override;
    std::optional<AccessibleValue> accessible_property(std::uint32_t node,
                                                       AccessibleProperty what) noexcept override;
    void accessibility_action(std::uint32_t node, AccessibilityAction action) noexcept override;
    AccessibilityActions supported_accessibility_actions(std::uint32_t node) noexcept override;
    bool element_information(std::uint32_t node, std::string& result) noexcept override;
    void native_window(bool create, NativeWindow*& result) noexcept override;

    void set_subtree_index(std::uint32_t index) { subtree_index_ = index; }

protected:
    ~ItemTreeBase() = default;
    // Trees with optional parts of their own override these three.
    virtual VisitResult visit_dynamic_children(std::uint32_t dynamic_index, TraversalOrder order,
                                               ItemVisitor visitor);

private:
    ItemTreeNodeRef parent_{};
    std::uint32_t subtree_index_ = NO_SUBTREE_INDEX;
};

// The teardown of a component whose destructor releases its members in the order it needs:
// destroys `self` in place and returns the size and alignment of its record.
template <typename Self>
MemoryLayout tear_down_in_place(Self& self) noexcept {
    static_assert(std::is_final_v<Self>, "a derived record would be torn down only in part");
    self.~Self();
    return MemoryLayout{sizeof(Self), alignof(Self)};
}

// Builds an instance of an optional part in memory of its own. Like every component that lives
// on its own it goes through its teardown entries: when the last strong reference goes,
// tear_down, then release_memory with the layout that tear_down reported.
template <typename Instance, typename... Args>
std::shared_ptr<Instance> make_part_instance(Args&&... args) {
    constexpr std::size_t size = sizeof(Instance);
    constexpr std::align_val_t alignment{alignof(Instance)};
    void* memory = ::operator new(size, alignment);
    Instance* instance = nullptr;
    try {
        instance = ::new (memory) Instance(std::forward<Args>(args)...);
    } catch (...) {
        ::operator delete(memory, size, alignment);
        throw;
    }
    return std::shared_ptr<Instance>(instance, [](Instance* part) noexcept {
        void* block = part;
        ItemTree& component = *part;
        ItemTree::release_memory(block, component.tear_down());
    });
}

// The instance, if any, of an optional part: a part holds none or exactly one.
template <typename Instance>
class OptionalPart {
public:
    // Creates the instance with `make` (returning a shared pointer) when `present` and there is
    // none, and drops it when not `present`. The instance is told where it is embedded.
    template <typename Make>
    void update(bool present, ItemTreeNodeRef embedded_at, Make&& make) {
        if (present && !instance_) {
            instance_ = make();
            instance_->embed_component(embedded_at);
            instance_->set_subtree_index(0);
        } else if (!present && instance_) {
            instance_.reset();
        }
    }

    const std::shared_ptr<Instance>& instance() const { return instance_; }

    // Hands the instance's root item to the visitor; go-on when there is none.
    VisitResult visit(ItemVisitor visitor) const {
        if (!instance_)
            return VisitResult::go_on();
        return visitor(*instance_, 0, instance_->item_of_node(0));
    }
    IndexRange range() const { return IndexRange{0, instance_ ? 1u : 0u}; }
    void instance(std::uint32_t index, std::weak_ptr<ItemTree>& result) const {
        if (instance_ && index == 0)
            result = instance_;
    }

private:
    std::shared_ptr<Instance> instance_;
};

} // namespace trellis
