// How the accessible objects and their changes appear on the Linux desktop's accessibility
// service (AT-SPI2): roles, states, object attributes, action names and events, as plain values
// that the bus code only has to send.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "trellis/accessible_changes.h"
#include "trellis/accessible_objects.h"

namespace trellis::atspi {

// Numbers of the AT-SPI role enumeration.
enum Role : std::uint32_t {
    ROLE_FRAME = 23,
    ROLE_IMAGE = 27,
    ROLE_LABEL = 29,
    ROLE_PROGRESS_BAR = 42,
    ROLE_PUSH_BUTTON = 43,
    ROLE_UNKNOWN = 67,
    ROLE_APPLICATION = 75,
};

// Numbers of the AT-SPI state enumeration: bit positions in the two-word state set.
enum State : unsigned {
    STATE_CHECKED = 4,
    STATE_ENABLED = 8,
    STATE_FOCUSED = 12,
    STATE_SENSITIVE = 24,
    STATE_SHOWING = 25,
    STATE_VISIBLE = 30,
    STATE_INDETERMINATE = 32,
    STATE_CHECKABLE = 41,
};

// The only action a node offers, under the name screen readers know for pressing.
inline constexpr const char* DEFAULT_ACTION_NAME = "click";

std::uint32_t role(const AccessibleObject& object);
// The role's name as AT-SPI spells it ("push button"); "unknown" for any other number.
const char* role_name(std::uint32_t role);
// Every presented object is visible and showing: hidden ones are not presented.
std::array<std::uint32_t, 2> states(const AccessibleObject& object);
std::vector<std::pair<std::string, std::string>> attributes(const AccessibleObject& object);

// A child in an event's data, sent as a reference to its object.
struct ChildReference {
    std::uint32_t id = APPLICATION_OBJECT;
    friend bool operator==(const ChildReference&, const ChildReference&) = default;
};

// One signal of the org.a11y.atspi.Event.Object interface, sent from `object`'s path.
struct Event {
    std::uint32_t object = APPLICATION_OBJECT;
    std::string member; // "StateChanged", "PropertyChange", "ChildrenChanged"
    std::string detail; // "showing", "accessible-name", "add", ...
    std::int32_t detail1 = 0;
    std::variant<std::int32_t, double, std::string, ChildReference> data = 0;

    // How listeners name it: "object:state-changed:showing".
    std::string name() const;
    friend bool operator==(const Event&, const Event&) = default;
};

// The signals for one change; `after` is the snapshot the change led to.
std::vector<Event> events(const AccessibleEvent& change, const AccessibleSnapshot& after);

// Whether a listener registered for `registered` (as the registry lists it:
// "Object:StateChanged:Showing", "Object:ChildrenChanged", "object:", "" for everything)
// wants the event named `event` ("object:state-changed:showing").
bool listener_wants(std::string_view registered, std::string_view event);

} // namespace trellis::atspi
