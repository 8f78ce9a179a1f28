/*
 * Turns accessible objects and their reported changes into the AT-SPI values that the bus code
 * sends: a role number from the object's kind and role, a two-word state set, live-region
 * attributes, and the Event signals that one change produces. Event names are built by dashing the
 * CamelCase member. listener_wants compares a registered pattern with such a name part by part,
 * after folding case and dropping dashes and underscores, so both spellings match. No state is
 * kept: each function works only from its arguments.
 */
#include "atspi_mapping.h"

#include <cctype>

namespace trellis::atspi {
namespace {

// "StateChanged" and "state-changed" alike become "statechanged".
std::string folded(std::string_view part) {
    std::string result;
    for (char c : part)
        if (c != '-' && c != '_')
            result.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return result;
}

// Splits on ':' and folds each part, so "Object:StateChanged:Showing" gives {"object",
// "statechanged", "showing"}.
std::vector<std::string> folded_parts(std::string_view name) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t colon = name.find(':', start);
        // On the last part `colon` is npos and `colon - start` is huge, so substr takes the rest
        // of the name. A trailing colon yields a final empty part: "object:" gives {"object", ""}.
        parts.push_back(folded(name.substr(start, colon - start)));
        if (colon == std::string_view::npos)
            return parts;
        start = colon + 1;
    }
}

// "StateChanged" -> "state-changed".
std::string dashed(std::string_view member) {
    std::string result;
    for (char c : member) {
        // A dash goes before each uppercase letter except at the very start, and other characters
        // pass through unchanged, so "ChildrenChanged" becomes "children-changed".
        if (std::isupper(static_cast<unsigned char>(c))) {
            if (!result.empty())
                result.push_back('-');
            result.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else {
            result.push_back(c);
        }
    }
    return result;
}

// detail1 carries the new state as 1 or 0, and the data stays the default 0.
Event state_changed(std::uint32_t object, const char* state, bool on) {
    return Event{object, "StateChanged", state, on ? 1 : 0, 0};
}

} // namespace

std::uint32_t role(const AccessibleObject& object) {
    // Application and window kinds map by kind alone. Only nodes fall through to their role, and a
    // node with role none ends as ROLE_UNKNOWN.
    switch (object.kind) {
    case AccessibleObject::Kind::application:
        return ROLE_APPLICATION;
    case AccessibleObject::Kind::window:
        return ROLE_FRAME;
    case AccessibleObject::Kind::node:
        break;
    }
    switch (object.role) {
    case AccessibleRole::button:
        return ROLE_PUSH_BUTTON;
    case AccessibleRole::text:
        return ROLE_LABEL;
    case AccessibleRole::image:
        return ROLE_IMAGE;
    case AccessibleRole::progress_indicator:
        return ROLE_PROGRESS_BAR;
    case AccessibleRole::none:
        break;
    }
    return ROLE_UNKNOWN;
}

const char* role_name(std::uint32_t role) {
    switch (role) {
    case ROLE_APPLICATION:
        return "application";
    case ROLE_FRAME:
        return "frame";
    case ROLE_PUSH_BUTTON:
        return "push button";
    case ROLE_LABEL:
        return "label";
    case ROLE_IMAGE:
        return "image";
    case ROLE_PROGRESS_BAR:
        return "progress bar";
    default:
        return "unknown";
    }
}

std::array<std::uint32_t, 2> states(const AccessibleObject& object) {
    // All bits are set in one 64-bit word and then split low half first, so STATE_INDETERMINATE
    // (32) and STATE_CHECKABLE (41) land in the second word as bits 0 and 9.
    std::uint64_t bits = (1ull << STATE_VISIBLE) | (1ull << STATE_SHOWING);
    if (object.enabled)
        bits |= (1ull << STATE_ENABLED) | (1ull << STATE_SENSITIVE);
    if (object.checkable)
        bits |= 1ull << STATE_CHECKABLE;
    if (object.checked)
        bits |= 1ull << STATE_CHECKED;
    if (object.focused)
        bits |= 1ull << STATE_FOCUSED;
    // A progress object with no value is reported as indeterminate rather than as being at 0.
    if (object.is_progress() && !object.value)
        bits |= 1ull << STATE_INDETERMINATE;
    return {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
}

std::vector<std::pair<std::string, std::string>> attributes(const AccessibleObject& object) {
    // Objects that are not live regions get no attributes at all.
    if (!object.live)
        return {};
    // Screen readers look for either name, on the region itself or on what it holds.
    return {{"container-live", "polite"}, {"live", "polite"}};
}

// Member "StateChanged" with detail "showing" gives "object:state-changed:showing".
std::string Event::name() const { return "object:" + dashed(member) + ":" + detail; }

std::vector<Event> events(const AccessibleEvent& change, const AccessibleSnapshot& after) {
    using Kind = AccessibleEvent::Kind;
    // Looked up in the snapshot after the change. Child events do not need the object, but name,
    // value, enabled and focus events read the new value from it and produce nothing when it is
    // gone.
    const AccessibleObject* object = after.find(change.object);
    // Only child events send this as detail1: the child's position, cast to int32.
    const auto index = static_cast<std::int32_t>(change.index);
    switch (change.kind) {
    case Kind::shown:
    case Kind::hidden: {
        const bool on = change.kind == Kind::shown;
        // Showing and visible always change together, one signal each.
        return {state_changed(change.object, "showing", on),
                state_changed(change.object, "visible", on)};
    }
    case Kind::child_added:
        return {
            Event{change.object, "ChildrenChanged", "add", index, ChildReference{change.child}}};
    case Kind::child_removed:
        return {
            Event{change.object, "ChildrenChanged", "remove", index, ChildReference{change.child}}};
    case Kind::name_changed:
        if (object == nullptr)
            return {};
        return {Event{change.object, "PropertyChange", "accessible-name", 0, object->name}};
    case Kind::value_changed:
        if (object == nullptr)
            return {};
        return {Event{change.object, "PropertyChange", "accessible-value", 0,
                      object->value.value_or(0.0)}};
    case Kind::enabled_changed:
        if (object == nullptr)
            return {};
        return {state_changed(change.object, "enabled", object->enabled),
                state_changed(change.object, "sensitive", object->enabled)};
    case Kind::focused_changed:
        if (object == nullptr)
            return {};
        return {state_changed(change.object, "focused", object->focused)};
    }
    return {};
}

// Patterns and names are compared part by part. Extra parts in the event are accepted, so
// "Object:ChildrenChanged" wants "object:children-changed:add", and the pattern "" folds to {""},
// which wants everything.
bool listener_wants(std::string_view registered, std::string_view event) {
    const std::vector<std::string> wanted = folded_parts(registered);
    const std::vector<std::string> parts = folded_parts(event);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        // An empty part (as in "object:" or "Object:ChildrenChanged:") takes anything.
        if (wanted[i].empty())
            continue;
        // A non-empty pattern part that the event lacks or spells differently rejects it:
        // "Object:StateChanged:Focused" does not want "object:state-changed".
        if (i >= parts.size() || wanted[i] != parts[i])
            return false;
    }
    return true;
}

} // namespace trellis::atspi
