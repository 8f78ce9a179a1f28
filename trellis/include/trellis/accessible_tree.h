// The toolkit side of accessibility: the accessible tree of a window's content, built from the
// nodes the components flag accessible, and the requests passed back to them. The bridge to the
// operating system's accessibility interface builds on this.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trellis/accessibility.h"
#include "trellis/item_handle.h"
#include "trellis/item_tree.h"

namespace trellis {

struct AccessibleNode {
    ItemHandle item; // the node and the tree it belongs to
    AccessibleRole role = AccessibleRole::none;
    AccessibilityActions actions;
    // The accessible nodes below this one, in tree order.
    std::vector<AccessibleNode> children;

    // Whether keyboard focus is on the node: on a focus scope among its own items.
    bool focused = false;

    // Asks the node's own tree, so the answer follows the component's current state.
    std::optional<AccessibleValue> property(AccessibleProperty what) const;
    // The answer when it has the property's type (see AccessibleProperty), else none.
    std::optional<std::string> text(AccessibleProperty what) const;
    std::optional<bool> flag(AccessibleProperty what) const;
    std::optional<double> number(AccessibleProperty what) const;
    std::optional<std::string> label() const { return text(AccessibleProperty::label); }
    // Passes the request to the node's tree; does nothing when its tree has gone.
    void perform(AccessibilityAction action) const;
};

// The accessible nodes of the content of `root`, under one node for the root item (which is
// accessible or not, as the root's table says). Items inside hidden clip items are left out.
// Inside a ChangeTracker's evaluation, the tracker learns of every change to what it read:
// what is shown, the focus, and (through the node answers asked there) labels and states.
AccessibleNode build_accessible_tree(ItemTree& root);

} // namespace trellis
