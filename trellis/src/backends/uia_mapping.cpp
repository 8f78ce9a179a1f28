/*
 * Translates the toolkit's accessible objects and their changes into UI Automation terms, as plain
 * values with no state of their own. control_type feeds both the control-type property and the
 * spoken type name. supports answers both the pattern-available properties and the provider's
 * pattern requests. events reads the snapshot taken after a change, so the extra live-region and
 * focus events depend on the object's state once the change has happened.
 */
#include "uia_mapping.h"

namespace trellis::uia {

int control_type(const AccessibleObject& object) {
    // Any object that is not a node reports as a window, whatever its role.
    if (object.kind != AccessibleObject::Kind::node)
        return CONTROL_WINDOW;
    switch (object.role) {
    case AccessibleRole::button:
        return CONTROL_BUTTON;
    case AccessibleRole::text:
        return CONTROL_TEXT;
    case AccessibleRole::image:
        return CONTROL_IMAGE;
    case AccessibleRole::progress_indicator:
        return CONTROL_PROGRESS_BAR;
    // A role of none, like any role not listed, ends as a custom control.
    case AccessibleRole::none:
        break;
    }
    return CONTROL_CUSTOM;
}

// Works from the numeric id rather than the object. Any id not listed, CONTROL_CUSTOM included,
// gives "custom"; CONTROL_PROGRESS_BAR gives "progress bar".
const char* localized_control_type(int control_type) {
    switch (control_type) {
    case CONTROL_BUTTON:
        return "button";
    case CONTROL_IMAGE:
        return "image";
    case CONTROL_PROGRESS_BAR:
        return "progress bar";
    case CONTROL_TEXT:
        return "text";
    case CONTROL_WINDOW:
        return "window";
    default:
        return "custom";
    }
}

// There are exactly two patterns: invoke for objects with a default action, and range value for
// progress objects only. Any other pattern id is unsupported.
bool supports(const AccessibleObject& object, int pattern) {
    switch (pattern) {
    case PATTERN_INVOKE:
        return object.has_default_action;
    case PATTERN_RANGE_VALUE:
        return object.is_progress();
    default:
        return false;
    }
}

Value property(const AccessibleObject& object, int property) {
    // Only the automation id case uses this.
    const bool node = object.kind == AccessibleObject::Kind::node;
    switch (property) {
    case PROPERTY_CONTROL_TYPE:
        return control_type(object);
    case PROPERTY_LOCALIZED_CONTROL_TYPE:
        // The type is worked out again, and the string is copied out of the returned literal.
        return std::string(localized_control_type(control_type(object)));
    case PROPERTY_NAME:
        return object.name;
    case PROPERTY_HAS_KEYBOARD_FOCUS:
        return object.focused;
    case PROPERTY_IS_KEYBOARD_FOCUSABLE:
        // The nodes that take the focus are the ones that can be pressed.
        return object.has_default_action;
    case PROPERTY_IS_ENABLED:
        return object.enabled;
    case PROPERTY_AUTOMATION_ID:
        // A node's number is stable for the life of the program; the window leaves its own
        // to the host window.
        return node ? Value(std::to_string(object.id)) : Value();
    case PROPERTY_IS_CONTROL_ELEMENT:
    case PROPERTY_IS_CONTENT_ELEMENT:
        return true;
    case PROPERTY_IS_OFFSCREEN:
        // What is hidden is not presented at all.
        return false;
    case PROPERTY_FRAMEWORK_ID:
        return std::string("trellis");
    case PROPERTY_IS_INVOKE_PATTERN_AVAILABLE:
        return supports(object, PATTERN_INVOKE);
    case PROPERTY_IS_RANGE_VALUE_PATTERN_AVAILABLE:
        return supports(object, PATTERN_RANGE_VALUE);
    case PROPERTY_RANGE_VALUE_VALUE:
        // A busy bar has no value to give; its range still holds.
        return object.is_progress() ? Value(object.value.value_or(object.minimum)) : Value();
    case PROPERTY_RANGE_VALUE_IS_READ_ONLY:
        return object.is_progress() ? Value(true) : Value();
    case PROPERTY_RANGE_VALUE_MINIMUM:
        return object.is_progress() ? Value(object.minimum) : Value();
    case PROPERTY_RANGE_VALUE_MAXIMUM:
        return object.is_progress() ? Value(object.maximum) : Value();
    case PROPERTY_LIVE_SETTING:
        // Every live object is polite and every other one is off; no stronger setting is given.
        return object.live ? LIVE_POLITE : LIVE_OFF;
    default:
        // An unknown property gives none, so the host or UI Automation's defaults answer for it.
        return {};
    }
}

std::vector<Event> events(const AccessibleEvent& change, const AccessibleSnapshot& after) {
    using Kind = AccessibleEvent::Kind;
    using E = Event::Kind;
    // The object counts as live only if it is still in the snapshot after the change.
    const AccessibleObject* object = after.find(change.object);
    const bool live = object != nullptr && object->live;
    switch (change.kind) {
    case Kind::shown:
        if (live)
            return {{E::structure_changed, change.object, CHILD_ADDED},
                    {E::automation_event, change.object, EVENT_LIVE_REGION_CHANGED}};
        return {{E::structure_changed, change.object, CHILD_ADDED}};
    case Kind::child_removed:
        // The removed child travels with the event so the provider can name it in the runtime id.
        return {{E::structure_changed, change.object, CHILD_REMOVED, change.child}};
    case Kind::hidden:
    case Kind::child_added:
        // Told by the removal on the parent and the addition on the child.
        return {};
    case Kind::name_changed:
        if (live)
            return {{E::property_changed, change.object, PROPERTY_NAME},
                    {E::automation_event, change.object, EVENT_LIVE_REGION_CHANGED}};
        return {{E::property_changed, change.object, PROPERTY_NAME}};
    case Kind::value_changed:
        // Raised for any object; for one that is not a progress bar the property then reads as
        // none.
        return {{E::property_changed, change.object, PROPERTY_RANGE_VALUE_VALUE}};
    case Kind::enabled_changed:
        return {{E::property_changed, change.object, PROPERTY_IS_ENABLED}};
    case Kind::focused_changed:
        // The focus event goes out only for the object that holds focus afterwards; losing focus
        // gives only the property change.
        if (object != nullptr && object->focused)
            return {{E::property_changed, change.object, PROPERTY_HAS_KEYBOARD_FOCUS},
                    {E::automation_event, change.object, EVENT_FOCUS_CHANGED}};
        return {{E::property_changed, change.object, PROPERTY_HAS_KEYBOARD_FOCUS}};
    }
    return {};
}

} // namespace trellis::uia
