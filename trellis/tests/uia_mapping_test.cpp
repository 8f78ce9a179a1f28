// How the accessible objects and their changes appear to Windows' accessibility service: control
// types, properties, patterns, and the events that match the Linux ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/uia_mapping.h"

namespace trellis::uia {
namespace {

using Kind = AccessibleObject::Kind;

// Builds an object with id 7 and the given kind and role; tests that need other ids overwrite
// them. The default role, none, maps to the custom control type.
AccessibleObject make(Kind kind, AccessibleRole role = AccessibleRole::none) {
    AccessibleObject object;
    object.id = 7;
    object.kind = kind;
    object.role = role;
    return object;
}

TEST(UiaMappingTest, ControlTypesPatternsAndPropertiesOfEachKindOfObject) {
    AccessibleObject start = make(Kind::node, AccessibleRole::button);
    start.name = "Start";
    start.has_default_action = true;
    start.enabled = false;
    AccessibleObject bar = make(Kind::node, AccessibleRole::progress_indicator);
    bar.value = 0.25;
    bar.maximum = 1.0;
    AccessibleObject busy = bar;
    // A progress bar whose value is cleared; it is still a range but reports its minimum, 0.0.
    busy.value.reset();
    AccessibleObject status = make(Kind::node, AccessibleRole::text);
    status.name = "1/4 Connecting...";
    status.live = true;
    AccessibleObject window = make(Kind::window);
    // A window-kind object has no role.
    window.name = "Orvane Firmware Update";

    struct Case {
        const char* what;
        AccessibleObject object;
        int control_type;
        const char* localized;
        bool invoke;
        bool range_value;
    };
    // Each row gives the control type, its localized name, and whether the Invoke and RangeValue
    // patterns are supported; the disabled Start button still supports Invoke.
    for (const Case& c : {
             Case{"window", window, CONTROL_WINDOW, "window", false, false},
             Case{"button", start, CONTROL_BUTTON, "button", true, false},
             Case{"text", status, CONTROL_TEXT, "text", false, false},
             Case{"image", make(Kind::node, AccessibleRole::image), CONTROL_IMAGE, "image", false,
                  false},
             Case{"progress bar", bar, CONTROL_PROGRESS_BAR, "progress bar", false, true},
             Case{"no role", make(Kind::node), CONTROL_CUSTOM, "custom", false, false},
         }) {
        EXPECT_EQ(control_type(c.object), c.control_type) << c.what;
        EXPECT_STREQ(localized_control_type(control_type(c.object)), c.localized) << c.what;
        EXPECT_EQ(supports(c.object, PATTERN_INVOKE), c.invoke) << c.what;
        EXPECT_EQ(supports(c.object, PATTERN_RANGE_VALUE), c.range_value) << c.what;
        // The Invoke-availability property mirrors pattern support, and every object here reports
        // that it is not offscreen.
        EXPECT_EQ(property(c.object, PROPERTY_IS_INVOKE_PATTERN_AVAILABLE), Value(c.invoke));
        EXPECT_EQ(property(c.object, PROPERTY_IS_OFFSCREEN), Value(false)) << c.what;
    }

    struct Answer {
        const char* what;
        // Rows refer to the objects above rather than copying them.
        const AccessibleObject& object;
        int property;
        Value value;
    };
    for (const Answer& a : {
             // The automation id of a node is its id in decimal; a window, a button asked for a
             // range value and any unhandled property all give an empty Value.
             Answer{"name", start, PROPERTY_NAME, std::string("Start")},
             Answer{"disabled", start, PROPERTY_IS_ENABLED, false},
             Answer{"pressable, so focusable", start, PROPERTY_IS_KEYBOARD_FOCUSABLE, true},
             Answer{"a node's stable number", start, PROPERTY_AUTOMATION_ID, std::string("7")},
             Answer{"the window's is its host's", window, PROPERTY_AUTOMATION_ID, Value()},
             Answer{"a button has no range", start, PROPERTY_RANGE_VALUE_VALUE, Value()},
             Answer{"value", bar, PROPERTY_RANGE_VALUE_VALUE, 0.25},
             Answer{"a busy bar stands at its minimum", busy, PROPERTY_RANGE_VALUE_VALUE, 0.0},
             Answer{"maximum", bar, PROPERTY_RANGE_VALUE_MAXIMUM, 1.0},
             Answer{"read only", bar, PROPERTY_RANGE_VALUE_IS_READ_ONLY, true},
             Answer{"live region", status, PROPERTY_LIVE_SETTING, int{LIVE_POLITE}},
             Answer{"not a live region", start, PROPERTY_LIVE_SETTING, int{LIVE_OFF}},
             Answer{"a property left to the host", start, 30012, Value()},
         })
        EXPECT_EQ(property(a.object, a.property), a.value) << a.what;
}

// The same changes as on Linux, said the UI Automation way: structure changes for panels
// shown and hidden, property changes for names, values and states, and a live region's news.
TEST(UiaMappingTest, EachChangeBecomesTheEventsThatMatchTheLinuxOnes) {
    // status keeps id 7 from make, while start and exit get ids 8 and 9; the snapshot is the state
    // after each change, and events consults it for flags such as live and focused.
    AccessibleObject status = make(Kind::node, AccessibleRole::text);
    status.live = true;
    AccessibleObject start = make(Kind::node, AccessibleRole::button);
    start.id = 8;
    start.focused = true;
    AccessibleObject exit = make(Kind::node, AccessibleRole::button);
    exit.id = 9;
    AccessibleSnapshot after{{status, start, exit}};

    using A = AccessibleEvent::Kind;
    using E = Event::Kind;
    struct Case {
        AccessibleEvent change;
        std::vector<Event> expected;
    };
    for (const Case& c : {
             // Showing the live status gives a structure change plus a live-region event; showing
             // an ordinary button gives only the structure change. Removal reports the parent (1)
             // and the child (12), and child_added and hidden give no events. A name change on the
             // live region adds a live-region event, and only the focused button (8) also gets a
             // focus-changed event.
             Case{{A::shown, 7},
                  {{E::structure_changed, 7, CHILD_ADDED},
                   {E::automation_event, 7, EVENT_LIVE_REGION_CHANGED}}},
             Case{{A::shown, 9}, {{E::structure_changed, 9, CHILD_ADDED}}},
             Case{{A::child_removed, 1, 12, 3}, {{E::structure_changed, 1, CHILD_REMOVED, 12}}},
             Case{{A::child_added, 1, 7, 0}, {}},
             Case{{A::hidden, 12}, {}},
             Case{{A::name_changed, 7},
                  {{E::property_changed, 7, PROPERTY_NAME},
                   {E::automation_event, 7, EVENT_LIVE_REGION_CHANGED}}},
             Case{{A::name_changed, 9}, {{E::property_changed, 9, PROPERTY_NAME}}},
             Case{{A::value_changed, 7}, {{E::property_changed, 7, PROPERTY_RANGE_VALUE_VALUE}}},
             Case{{A::enabled_changed, 9}, {{E::property_changed, 9, PROPERTY_IS_ENABLED}}},
             Case{{A::focused_changed, 8},
                  {{E::property_changed, 8, PROPERTY_HAS_KEYBOARD_FOCUS},
                   {E::automation_event, 8, EVENT_FOCUS_CHANGED}}},
             Case{{A::focused_changed, 9}, {{E::property_changed, 9, PROPERTY_HAS_KEYBOARD_FOCUS}}},
         })
        EXPECT_EQ(events(c.change, after), c.expected)
            << "kind " << static_cast<int>(c.change.kind);
}

} // namespace
} // namespace trellis::uia
