/*
 * Builds handles that name an item by tree and node index; for a tree created as a dynamic
 * instance inside another tree, lock also checks that the instance still exists.
 */
#include "trellis/item_handle.h"

namespace trellis {

ItemHandle ItemHandle::of(ItemTree& tree, std::uint32_t node) {
    ItemHandle handle;
    handle.tree_ = &tree;
    handle.node_ = node;
    ItemTreeNodeRef host;
    tree.parent_node(host);
    if (host.tree != nullptr) {
        handle.in_instance_ = true;
        const ItemTreeNode& dynamic_node = host.tree->item_tree()[host.node];
        std::weak_ptr<ItemTree> owner;
        host.tree->dynamic_subtree_instance(dynamic_node.dynamic_index, tree.subtree_index(),
                                            owner);
        handle.owner_ = owner;
    }
    return handle;
}

std::optional<ItemHandle::Locked> ItemHandle::lock() const {
    if (tree_ == nullptr)
        return std::nullopt;
    std::shared_ptr<ItemTree> keep;
    if (in_instance_) {
        keep = owner_.lock();
        // A dead owner, or an owner that now holds a different instance, means the item is gone;
        // `keep` holds the instance alive while Locked is used.
        if (!keep || keep.get() != tree_)
            return std::nullopt;
    }
    return Locked{std::move(keep), tree_, node_, tree_->item_of_node(node_)};
}

} // namespace trellis
