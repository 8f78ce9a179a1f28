// What a component tells assistive technology about its nodes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace trellis {

enum class AccessibleRole : std::uint8_t { none, button, text, image, progress_indicator };

// The properties the runtime may ask a node for, each answered with a value of the type given
// here, or with none by a node that does not have the property.
enum class AccessibleProperty : std::uint8_t {
    checkable,     // bool
    checked,       // bool
    enabled,       // bool
    label,         // text
    value,         // number; none while it is not known (a busy progress indicator)
    value_maximum, // number
    value_minimum, // number
    description,   // text
    // bool: a polite live region, whose label changes assistive technology announces when it
    // is done speaking, without the user moving there.
    live,
};

using AccessibleValue = std::variant<bool, double, std::string>;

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
