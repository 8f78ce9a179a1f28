// A reference to one item of a tree that may be an optional part's instance, which can go away
// at any time; the handle notices that instead of dangling.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "trellis/item_tree.h"

namespace trellis {

class ItemHandle {
public:
    ItemHandle() = default;
    // The item `node` of `tree`. When `tree` is an instance inside another tree, the handle
    // keeps a weak reference to it, found through the host's entries.
    static ItemHandle of(ItemTree& tree, std::uint32_t node);

    struct Locked {
        std::shared_ptr<ItemTree> keep_alive; // empty for a root tree
        ItemTree* tree;
        std::uint32_t node;
        ItemRef item;
    };
    // The item, while its tree exists.
    std::optional<Locked> lock() const;

    bool valid() const { return tree_ != nullptr; }
    ItemTree* tree() const { return tree_; }
    std::uint32_t node() const { return node_; }

    friend bool operator==(const ItemHandle& a, const ItemHandle& b) {
        return a.tree_ == b.tree_ && a.node_ == b.node_;
    }

private:
    ItemTree* tree_ = nullptr;
    std::uint32_t node_ = 0;
    bool in_instance_ = false;
    std::weak_ptr<ItemTree> owner_;
};

} // namespace trellis
