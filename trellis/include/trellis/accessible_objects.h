// The UI thread's side of an operating-system accessibility bridge: the application, its visible
// windows and their accessible nodes as plain values with stable numbers, which a bridge thread
// may then read and answer from without touching the components.
//
// Contract: every member runs on the UI thread. An object keeps its number for the life of the
// AccessibleObjects: a window is known by its native window, a node by its tree and node number.
// Number 0 is the application. A snapshot holds only the visible windows that show an item tree,
// and of those only the accessible nodes that are not hidden (see build_accessible_tree).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trellis/accessibility.h"
#include "trellis/platform.h"

namespace trellis {

struct AccessibleNode;

inline constexpr std::uint32_t APPLICATION_OBJECT = 0;

struct AccessibleObject {
    enum class Kind : std::uint8_t { application, window, node };

    std::uint32_t id = APPLICATION_OBJECT;
    Kind kind = Kind::application;
    std::uint32_t parent = APPLICATION_OBJECT; // the application's own is itself
    std::vector<std::uint32_t> children;
    AccessibleRole role = AccessibleRole::none; // nodes only
    // A window's title, a node's label; empty when it has none.
    std::string name;
    std::string description;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    bool focused = false;
    // A polite live region (see AccessibleProperty::live).
    bool live = false;
    bool has_default_action = false;
    // Progress indicators: no value while the progress is not known (indeterminate).
    std::optional<double> value;
    double minimum = 0.0;
    double maximum = 0.0;

    bool is_progress() const {
        return kind == Kind::node && role == AccessibleRole::progress_indicator;
    }
    friend bool operator==(const AccessibleObject&, const AccessibleObject&) = default;
};

struct AccessibleSnapshot {
    // The application first, then each window followed by its nodes in tree order.
    std::vector<AccessibleObject> objects;

    const AccessibleObject* find(std::uint32_t id) const;
};

class AccessibleObjects {
public:
    AccessibleSnapshot snapshot(Platform& platform);
    // The number of `window`'s own object (which a snapshot holds while the window is shown).
    std::uint32_t window_id(const NativeWindow& window);
    // Runs the node's default action (the same path as a pointer click), when the node is still
    // shown and supports it; returns whether it ran.
    bool perform_default_action(Platform& platform, std::uint32_t id);

private:
    using Key = std::pair<const void*, std::uint32_t>;
    std::uint32_t id_of(Key key);
    void add_node(AccessibleSnapshot& snapshot, const AccessibleNode& node, std::size_t parent);

    std::map<Key, std::uint32_t> ids_;
    std::vector<Key> keys_; // by id - 1
};

} // namespace trellis
