// How the accessible objects and their changes appear to Windows' accessibility service (UI
// Automation): control types, properties, patterns and events, as plain values that the
// provider only has to hand over. The numbers are UI Automation's own identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "trellis/accessible_changes.h"
#include "trellis/accessible_objects.h"

namespace trellis::uia {

enum ControlType : int {
    CONTROL_BUTTON = 50000,
    CONTROL_IMAGE = 50006,
    CONTROL_PROGRESS_BAR = 50012,
    CONTROL_TEXT = 50020,
    CONTROL_CUSTOM = 50025,
    CONTROL_WINDOW = 50032,
};

enum PropertyId : int {
    PROPERTY_CONTROL_TYPE = 30003,
    PROPERTY_LOCALIZED_CONTROL_TYPE = 30004,
    PROPERTY_NAME = 30005,
    PROPERTY_HAS_KEYBOARD_FOCUS = 30008,
    PROPERTY_IS_KEYBOARD_FOCUSABLE = 30009,
    PROPERTY_IS_ENABLED = 30010,
    PROPERTY_AUTOMATION_ID = 30011,
    PROPERTY_IS_CONTROL_ELEMENT = 30016,
    PROPERTY_IS_CONTENT_ELEMENT = 30017,
    PROPERTY_IS_OFFSCREEN = 30022,
    PROPERTY_FRAMEWORK_ID = 30024,
    PROPERTY_IS_INVOKE_PATTERN_AVAILABLE = 30031,
    PROPERTY_IS_RANGE_VALUE_PATTERN_AVAILABLE = 30033,
    PROPERTY_RANGE_VALUE_VALUE = 30047,
    PROPERTY_RANGE_VALUE_IS_READ_ONLY = 30048,
    PROPERTY_RANGE_VALUE_MINIMUM = 30049,
    PROPERTY_RANGE_VALUE_MAXIMUM = 30050,
    PROPERTY_LIVE_SETTING = 30135,
};

enum PatternId : int {
    PATTERN_INVOKE = 10000,
    PATTERN_RANGE_VALUE = 10003,
};

enum EventId : int {
    EVENT_STRUCTURE_CHANGED = 20002,
    EVENT_PROPERTY_CHANGED = 20004,
    EVENT_FOCUS_CHANGED = 20005,
    EVENT_LIVE_REGION_CHANGED = 20024,
};

enum StructureChange : int {
    CHILD_ADDED = 0,
    CHILD_REMOVED = 1,
};

enum LiveSetting : int {
    LIVE_OFF = 0,
    LIVE_POLITE = 1,
};

// The first part of a runtime id that the host window completes.
inline constexpr int APPEND_RUNTIME_ID = 3;

int control_type(const AccessibleObject& object);
// As a screen reader says it: "button", "progress bar", "text", "image", "window".
const char* localized_control_type(int control_type);
bool supports(const AccessibleObject& object, int pattern);

// A property's value; none (std::monostate) for a property the object leaves to the host or
// does not have.
using Value = std::variant<std::monostate, bool, int, double, std::string>;
Value property(const AccessibleObject& object, int property);

// One call that the provider makes to tell clients of a change.
struct Event {
    enum class Kind : std::uint8_t {
        // `id` is the property; the new value is `property(object, id)`.
        property_changed,
        // `id` is the StructureChange; for a removal `child` is the child that went.
        structure_changed,
        // `id` is the event.
        automation_event,
    };

    Kind kind = Kind::property_changed;
    std::uint32_t element = APPLICATION_OBJECT;
    int id = 0;
    std::uint32_t child = APPLICATION_OBJECT;

    friend bool operator==(const Event&, const Event&) = default;
};

// The calls for one change; `after` is the snapshot the change led to.
std::vector<Event> events(const AccessibleEvent& change, const AccessibleSnapshot& after);

} // namespace trellis::uia
