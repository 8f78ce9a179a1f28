// How the accessible objects and their changes appear on the Linux desktop's accessibility
// service: roles, states, attributes, events, and which listener wants which event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/atspi_mapping.h"

namespace trellis::atspi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = AccessibleObject::Kind;

// Every object made here has id 7; cases that need distinct objects change id afterwards.
AccessibleObject make(Kind kind, AccessibleRole role = AccessibleRole::none) {
    AccessibleObject object;
    object.id = 7;
    object.kind = kind;
    object.role = role;
    return object;
}

// Bit b is read from word b/32 at position b%32; for example, bit 35 is word 1, position 3. Only
// bits 0 to 63 are scanned, and they are collected in ascending order, so each expected list must
// be written in ascending bit order.
std::vector<unsigned> state_bits(const AccessibleObject& object) {
    const auto words = states(object);
    std::vector<unsigned> bits;
    for (unsigned bit = 0; bit < 64; ++bit)
        if ((words[bit / 32] >> (bit % 32)) & 1u)
            bits.push_back(bit);
    return bits;
}

// A plain object is enabled, sensitive, showing and visible. Disabling drops enabled and sensitive
// together, while focus, checked with checkable, and a progress with no value each add their own
// state.
TEST(AtspiMappingTest, RolesStatesAndAttributesOfEachKindOfObject) {
    AccessibleObject disabled_button = make(Kind::node, AccessibleRole::button);
    disabled_button.enabled = false;
    AccessibleObject focused_button = make(Kind::node, AccessibleRole::button);
    focused_button.focused = true;
    AccessibleObject checked = make(Kind::node, AccessibleRole::button);
    checked.checkable = checked.checked = true;
    AccessibleObject busy = make(Kind::node, AccessibleRole::progress_indicator);
    // progress is a copy of busy that differs only in value: no value counts as indeterminate,
    // while 0.0 counts as known.
    AccessibleObject progress = busy;
    progress.value = 0.0;
    AccessibleObject live = make(Kind::node, AccessibleRole::text);
    // live leaves the role and states of a text unchanged and only adds the attributes checked
    // below.
    live.live = true;

    struct Case {
        const char* what;
        AccessibleObject object;
        std::uint32_t role;
        const char* role_name;
        std::vector<unsigned> states;
    };
    const std::vector<unsigned> shown_enabled = {STATE_ENABLED, STATE_SENSITIVE, STATE_SHOWING,
                                                 STATE_VISIBLE};
    const std::vector<Case> cases = {
        {"application", make(Kind::application), ROLE_APPLICATION, "application", shown_enabled},
        {"window", make(Kind::window), ROLE_FRAME, "frame", shown_enabled},
        {"button", make(Kind::node, AccessibleRole::button), ROLE_PUSH_BUTTON, "push button",
         shown_enabled},
        {"disabled button",
         disabled_button,
         ROLE_PUSH_BUTTON,
         "push button",
         {STATE_SHOWING, STATE_VISIBLE}},
        {"focused button",
         focused_button,
         ROLE_PUSH_BUTTON,
         "push button",
         {STATE_ENABLED, STATE_FOCUSED, STATE_SENSITIVE, STATE_SHOWING, STATE_VISIBLE}},
        {"checked",
         checked,
         ROLE_PUSH_BUTTON,
         "push button",
         {STATE_CHECKED, STATE_ENABLED, STATE_SENSITIVE, STATE_SHOWING, STATE_VISIBLE,
          STATE_CHECKABLE}},
        {"text", live, ROLE_LABEL, "label", shown_enabled},
        {"image", make(Kind::node, AccessibleRole::image), ROLE_IMAGE, "image", shown_enabled},
        {"busy progress",
         busy,
         ROLE_PROGRESS_BAR,
         "progress bar",
         {STATE_ENABLED, STATE_SENSITIVE, STATE_SHOWING, STATE_VISIBLE, STATE_INDETERMINATE}},
        {"progress at 0 is known", progress, ROLE_PROGRESS_BAR, "progress bar", shown_enabled},
        {"a node without a role", make(Kind::node), ROLE_UNKNOWN, "unknown", shown_enabled},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(role(c.object), c.role) << c.what;
        EXPECT_STREQ(role_name(role(c.object)), c.role_name) << c.what;
        EXPECT_EQ(state_bits(c.object), c.states) << c.what;
    }

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // A live text gets container-live and live, both set to polite, while a plain text gets no
    // attributes at all.
    EXPECT_EQ(attributes(live), (Pairs{{"container-live", "polite"}, {"live", "polite"}}));
    EXPECT_THAT(attributes(make(Kind::node, AccessibleRole::text)), IsEmpty());
}

TEST(AtspiMappingTest, EachChangeBecomesTheSignalsScreenReadersListenFor) {
    // Signals are built from an event together with the after snapshot, which supplies the name or
    // value they carry.
    AccessibleSnapshot after;
    AccessibleObject status = make(Kind::node, AccessibleRole::text);
    status.name = "2/4 Erasing...";
    AccessibleObject bar = make(Kind::node, AccessibleRole::progress_indicator);
    bar.id = 8;
    bar.value = 0.25;
    AccessibleObject busy = bar;
    busy.id = 9;
    busy.value.reset();
    AccessibleObject start = make(Kind::node, AccessibleRole::button);
    start.id = 10;
    start.enabled = false;
    start.focused = true;
    // Ids 7 to 10 are present in after. 11 and 99 are not, yet hidden for 11 still yields signals,
    // while name_changed for 99 yields none.
    after.objects = {status, bar, busy, start};

    using E = AccessibleEvent::Kind;
    struct Case {
        AccessibleEvent change;
        std::vector<Event> signals;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {{E::shown, 7},
         {{7, "StateChanged", "showing", 1, 0}, {7, "StateChanged", "visible", 1, 0}},
         {"object:state-changed:showing", "object:state-changed:visible"}},
        {{E::hidden, 11},
         {{11, "StateChanged", "showing", 0, 0}, {11, "StateChanged", "visible", 0, 0}},
         {"object:state-changed:showing", "object:state-changed:visible"}},
        {{E::child_added, 3, 7, 2},
         {{3, "ChildrenChanged", "add", 2, ChildReference{7}}},
         {"object:children-changed:add"}},
        {{E::child_removed, 3, 11, 0},
         {{3, "ChildrenChanged", "remove", 0, ChildReference{11}}},
         {"object:children-changed:remove"}},
        {{E::name_changed, 7},
         {{7, "PropertyChange", "accessible-name", 0, std::string("2/4 Erasing...")}},
         {"object:property-change:accessible-name"}},
        {{E::value_changed, 8},
         {{8, "PropertyChange", "accessible-value", 0, 0.25}},
         {"object:property-change:accessible-value"}},
        {{E::value_changed, 9}, {{9, "PropertyChange", "accessible-value", 0, 0.0}}, {}},
        {{E::enabled_changed, 10},
         {{10, "StateChanged", "enabled", 0, 0}, {10, "StateChanged", "sensitive", 0, 0}},
         {"object:state-changed:enabled", "object:state-changed:sensitive"}},
        {{E::focused_changed, 10}, {{10, "StateChanged", "focused", 1, 0}}, {}},
        // Gone by the time it is told: nothing to say about it.
        {{E::name_changed, 99}, {}, {}},
    };
    // Names are compared only up to the shorter list, so cases with no expected names check the
    // signals alone.
    for (const Case& c : cases) {
        const std::vector<Event> signals = events(c.change, after);
        EXPECT_EQ(signals, c.signals) << "kind " << static_cast<int>(c.change.kind);
        for (std::size_t i = 0; i < c.names.size() && i < signals.size(); ++i)
            EXPECT_EQ(signals[i].name(), c.names[i]);
    }
}

// A registration is matched against the event name whatever its case, and its CamelCase parts
// correspond to the dashed ones. An empty string, "object:" or a trailing colon covers everything
// beneath it, while an extra part or another class matches nothing.
TEST(AtspiMappingTest, AListenerGetsTheEventsItsRegistrationCovers) {
    struct Case {
        const char* registered;
        const char* event;
        bool wanted;
    };
    for (const Case& c : {
             // As libatspi registers them, and as the events are named.
             Case{"Object:StateChanged:Showing", "object:state-changed:showing", true},
             Case{"Object:StateChanged:Showing", "object:state-changed:visible", false},
             Case{"Object:StateChanged:", "object:state-changed:focused", true},
             Case{"Object:ChildrenChanged", "object:children-changed:add", true},
             Case{"object:property-change:accessible-name",
                  "object:property-change:accessible-name", true},
             Case{"Object:PropertyChange:AccessibleName", "object:property-change:accessible-value",
                  false},
             Case{"object:", "object:children-changed:remove", true},
             Case{"", "object:state-changed:enabled", true},
             Case{"Window:Activate", "object:state-changed:showing", false},
             Case{"Object:StateChanged:Showing:Extra", "object:state-changed:showing", false},
         })
        EXPECT_EQ(listener_wants(c.registered, c.event), c.wanted)
            << c.registered << " / " << c.event;
}

} // namespace
} // namespace trellis::atspi
