// What a component tells assistive technology about its nodes.
#pragma once

#include <cstdint>

namespace trellis {

enum class AccessibleRole : std::uint8_t { none, button, text, image, progress_indicator };

// The string properties the runtime may ask a node for. Booleans are answered "true" or
// "false"; a node without the property answers no value.
enum class AccessibleStringProperty : std::uint8_t {
    checkable,
    checked,
    enabled,
    label,
    value,
    value_maximum,
    value_minimum,
    description,
};

enum class AccessibilityAction : std::uint8_t {
    // Presses a button.
    default_action,
};

// A set of actions.
class AccessibilityActions {
public:
    constexpr AccessibilityActions() = default;
    constexpr AccessibilityActions(AccessibilityAction action) : bits_(bit(action)) {}

    constexpr bool contains(AccessibilityAction action) const { return (bits_ & bit(action)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }

    friend constexpr bool operator==(AccessibilityActions, AccessibilityActions) = default;

private:
    static constexpr std::uint8_t bit(AccessibilityAction action) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(action));
    }
    std::uint8_t bits_ = 0;
};

} // namespace trellis
