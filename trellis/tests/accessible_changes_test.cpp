// What assistive technology is told as the accessible objects change: the events between two
// snapshots, and the watcher that takes one snapshot per turn of the event loop after a change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo_component.h"
#include "testing/scoped_platform.h"
#include "trellis/accessible_changes.h"
#include "trellis/backends/headless.h"
#include "trellis/item_tree_content.h"

namespace trellis {
namespace {

using demo::DemoComponent;
using Kind = AccessibleEvent::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::ScopedPlatform;

// Builds a plain text node, and callers change kind or role afterwards. The ids in children and
// parent must agree with the ids of the other objects, as they do in base().
AccessibleObject node(std::uint32_t id, std::uint32_t parent, std::string name = "",
                      std::vector<std::uint32_t> children = {}) {
    AccessibleObject object;
    object.id = id;
    object.kind = AccessibleObject::Kind::node;
    object.parent = parent;
    object.role = AccessibleRole::text;
    object.name = std::move(name);
    object.children = std::move(children);
    return object;
}

// The application (0) with window 1, which holds nodes 2 ("Status") and 3 ("Start").
AccessibleSnapshot base() {
    // The application keeps its default id and parent; the expected events below name it as 0.
    AccessibleObject application;
    application.children = {1};
    AccessibleObject window = node(1, 0, "Window", {2, 3});
    window.kind = AccessibleObject::Kind::window;
    AccessibleObject button = node(3, 1, "Start");
    button.role = AccessibleRole::button;
    // Objects are listed parents first, in tree order. The cases depend on these positions:
    // erasing at begin()+2 drops node 2, and resize(2) keeps only the application and the window.
    return AccessibleSnapshot{{application, window, node(2, 1, "Status"), button}};
}

// find gives a pointer to const; the cast lets a case edit its own copy in place. An absent id
// would dereference null, so callers pass only ids that exist in base().
AccessibleObject& object(AccessibleSnapshot& s, std::uint32_t id) {
    return *const_cast<AccessibleObject*>(s.find(id));
}

// child and index default to 0, so events that concern no child compare equal only when both stay
// zero.
AccessibleEvent on(Kind kind, std::uint32_t id, std::uint32_t child = 0, std::uint32_t index = 0) {
    return AccessibleEvent{kind, id, child, index};
}

// Each case edits a fresh base() and is compared with another fresh base(), so no case sees
// another case's edits.
TEST(AccessibleChangesTest, EachDifferenceGivesOneEventInAFixedOrder) {
    struct Case {
        const char* what;
        std::function<void(AccessibleSnapshot&)> change;
        std::vector<AccessibleEvent> expected;
    };
    const std::vector<Case> cases = {
        {"nothing", [](AccessibleSnapshot&) {}, {}},
        {"a name",
         [](auto& s) { object(s, 2).name = "1/4 Connecting..."; },
         {on(Kind::name_changed, 2)}},
        {"a value where there was none",
         [](auto& s) { object(s, 2).value = 0.5; },
         {on(Kind::value_changed, 2)}},
        {"enabled and name at once, in that order of kinds",
         [](auto& s) {
             // enabled is written before name, yet name_changed is expected first: the order
             // follows the event kind, not the order of the writes.
             object(s, 3).enabled = false;
             object(s, 3).name = "Stop";
         },
         {on(Kind::name_changed, 3), on(Kind::enabled_changed, 3)}},
        {"a description and a role are not announced",
         [](auto& s) {
             // Description and role changes yield no events at all, even when both change
             // together.
             object(s, 2).description = "status";
             object(s, 2).role = AccessibleRole::image;
         },
         {}},
        {"a node added at the end",
         [](auto& s) {
             // Node 4 becomes the window's third child, so child_added carries index 2, followed
             // by shown for the new node.
             object(s, 1).children.push_back(4);
             s.objects.push_back(node(4, 1, "All done, bleep away!"));
         },
         {on(Kind::child_added, 1, 4, 2), on(Kind::shown, 4)}},
        {"a node removed from the front",
         [](auto& s) {
             // Node 2 sat at index 0 before the removal, and that earlier index is the one
             // reported.
             object(s, 1).children = {3};
             s.objects.erase(s.objects.begin() + 2);
         },
         {on(Kind::child_removed, 1, 2, 0), on(Kind::hidden, 2)}},
        {"two nodes removed, the last first: each index holds in turn",
         [](auto& s) {
             // Both children go. Node 3 at index 1 is reported before node 2 at index 0, so
             // applying the removals one after another keeps each later index valid.
             object(s, 1).children.clear();
             s.objects.resize(2);
         },
         {on(Kind::child_removed, 1, 3, 1), on(Kind::hidden, 3), on(Kind::child_removed, 1, 2, 0),
          on(Kind::hidden, 2)}},
        {"a whole window going, told once at its top",
         [](auto& s) {
             // Only the application remains. One child_removed and one hidden cover the window,
             // and nothing is told for its nodes 2 and 3.
             s.objects.resize(1);
             s.objects[0].children.clear();
         },
         {on(Kind::child_removed, 0, 1, 0), on(Kind::hidden, 1)}},
        {"removals before additions before changes",
         [](auto& s) {
             // The children become {3, 5}. Node 2 is removed at old index 0, node 5 is added at
             // its new index 1, and then 3's rename follows.
             object(s, 1).children = {3, 5};
             object(s, 3).name = "Exit";
             s.objects.erase(s.objects.begin() + 2);
             s.objects.push_back(node(5, 1, "Error"));
         },
         {on(Kind::child_removed, 1, 2, 0), on(Kind::hidden, 2), on(Kind::child_added, 1, 5, 1),
          on(Kind::shown, 5), on(Kind::name_changed, 3)}},
    };
    for (const Case& c : cases) {
        AccessibleSnapshot after = base();
        c.change(after);
        EXPECT_EQ(accessible_changes(base(), after), c.expected) << c.what;
    }
}

// A screen reader must hear where the focus went last, whatever the objects' order.
TEST(AccessibleChangesTest, FocusLostComesBeforeFocusGained) {
    // Node 3 loses focus and node 2 gains it. Although 2 comes before 3 in the object list, the
    // event for 3 is emitted first.
    AccessibleSnapshot before = base();
    object(before, 3).focused = true;
    AccessibleSnapshot after = base();
    object(after, 2).focused = true;
    EXPECT_THAT(accessible_changes(before, after),
                ElementsAre(on(Kind::focused_changed, 3), on(Kind::focused_changed, 2)));
}

// The fixture shows the demo in a headless window and builds a watcher over objects_ whose
// callback stores each snapshot with its events in reports_.
class AccessibleWatcherTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order whatever the list says. watcher_ is declared
    // last, so objects_ and reports_ already exist when its constructor receives them.
    AccessibleWatcherTest()
        : scoped_(std::make_unique<HeadlessPlatform>()), demo_({"Exit", "Help"}), content_(demo_),
          watcher_(scoped_.platform(), objects_,
                   [this](const AccessibleSnapshot& after, std::vector<AccessibleEvent> events) {
                       reports_.push_back({after, std::move(events)});
                   }) {
        auto window = scoped_.platform().create_window(WindowAttributes{400, 300, false});
        EXPECT_TRUE(window.has_value());
        window_ = std::move(*window);
        // The window's name is the title its window item carries.
        demo_.window.title.set(std::string("Demo window"));
        window_->set_content(&content_);
        EXPECT_TRUE(window_->show().has_value());
        // One turn of the loop runs before any test calls start.
        step();
    }
    // The watcher stops before the window drops its content, and both happen before the members
    // are destroyed in reverse order.
    ~AccessibleWatcherTest() override {
        watcher_.stop();
        window_->set_content(nullptr);
    }

    HeadlessPlatform& platform() { return static_cast<HeadlessPlatform&>(scoped_.platform()); }
    void step() { ASSERT_TRUE(platform().step().has_value()); }
    // Index 1 is the window, because each snapshot lists the application first.
    std::uint32_t window_id() { return objects_.snapshot(platform()).objects.at(1).id; }
    // Matches only nodes, because the window object also carries a name. Returns 0 when no node
    // has that name.
    std::uint32_t id_of(const std::string& name) {
        for (const AccessibleObject& o : objects_.snapshot(platform()).objects)
            if (o.name == name && o.kind == AccessibleObject::Kind::node)
                return o.id;
        return 0;
    }
    // The kinds of the events reported so far, one list per report.
    std::vector<std::vector<Kind>> kinds() const {
        std::vector<std::vector<Kind>> result;
        for (const Report& report : reports_) {
            result.emplace_back();
            for (const AccessibleEvent& e : report.events)
                result.back().push_back(e.kind);
        }
        return result;
    }

    // Pairs the snapshot a report was computed from with the events sent for it.
    struct Report {
        AccessibleSnapshot after;
        std::vector<AccessibleEvent> events;
    };
    ScopedPlatform scoped_;
    DemoComponent demo_;
    ItemTreeContent content_;
    std::unique_ptr<NativeWindow> window_;
    AccessibleObjects objects_;
    std::vector<Report> reports_;
    AccessibleWatcher watcher_;
};

// Two title writes and a progress write in the same turn give a single report on the next step,
// and it holds only the final title.
TEST_F(AccessibleWatcherTest, ChangesWithinOneTurnAreReportedOnceOnTheNextTurn) {
    watcher_.start();
    const std::uint32_t title = id_of("Demo");
    demo_.title.set(std::string("Erasing..."));
    demo_.title.set(std::string("Programming..."));
    demo_.progress.progress.set(0.5f);
    EXPECT_THAT(reports_, IsEmpty()) << "nothing is sent from inside a property's write";
    step();
    ASSERT_EQ(reports_.size(), 1u);
    // id_of("") finds the progress indicator, the one node with an empty name.
    EXPECT_THAT(reports_[0].events,
                ElementsAre(on(Kind::name_changed, title), on(Kind::value_changed, id_of(""))));
    EXPECT_EQ(reports_[0].after.find(title)->name, "Programming...");
    EXPECT_EQ(reports_[0].after.find(id_of(""))->value, 0.5);
}

// Writing the same title, turning enabled off and on within one turn, and an advance of time alone
// all leave the next snapshot equal to the last, so no report is made.
TEST_F(AccessibleWatcherTest, NothingIsReportedWhileNothingChanges) {
    watcher_.start();
    step();
    // Written with the value it has, or changed and changed back within one turn.
    demo_.title.set(std::string("Demo"));
    step();
    demo_.start.enabled.set(false);
    demo_.start.enabled.set(true);
    step();
    platform().advance_time(std::chrono::seconds(1));
    step();
    EXPECT_THAT(reports_, IsEmpty());
}

// Hiding the panel removes Exit at index 3 and Help at index 4, Help first. The Tab press then
// moves focus to Start, and showing the panel again adds both buttons back.
TEST_F(AccessibleWatcherTest, AHiddenPanelAndAMovedFocusAreReported) {
    watcher_.start();
    const std::uint32_t exit = id_of("Exit");
    const std::uint32_t help = id_of("Help");
    demo_.panel_hidden.set(true);
    step();
    platform().inject_key_event(*window_, KeyEvent{KeyEvent::Kind::Pressed, Key::Tab});
    step();
    step();
    demo_.panel_hidden.set(false);
    step();
    step();
    // Exactly three reports: removal, focus and re-addition. The extra steps add none.
    ASSERT_EQ(reports_.size(), 3u);
    // Last first, so that each index holds when the removals are applied one after another.
    EXPECT_THAT(reports_[0].events,
                ElementsAre(on(Kind::child_removed, window_id(), help, 4), on(Kind::hidden, help),
                            on(Kind::child_removed, window_id(), exit, 3), on(Kind::hidden, exit)));
    EXPECT_THAT(kinds()[1], ElementsAre(Kind::focused_changed));
    EXPECT_TRUE(reports_[1].after.find(id_of("Start"))->focused);
    EXPECT_THAT(kinds()[2],
                ElementsAre(Kind::child_added, Kind::shown, Kind::child_added, Kind::shown));
}

// Changes made before start or while stopped are never told. A restart takes a fresh snapshot on
// its first turn instead of comparing with the old one, so only the rename after that produces a
// report.
TEST_F(AccessibleWatcherTest, AStoppedWatcherReportsNothingAndStartsAfresh) {
    demo_.title.set(std::string("Before start"));
    step();
    watcher_.start();
    watcher_.stop();
    demo_.title.set(std::string("While stopped"));
    step();
    watcher_.start();
    step();
    EXPECT_THAT(reports_, IsEmpty()) << "a new start only takes its first snapshot";
    demo_.title.set(std::string("Started again"));
    step();
    EXPECT_THAT(kinds(), ElementsAre(ElementsAre(Kind::name_changed)));
}

} // namespace
} // namespace trellis
