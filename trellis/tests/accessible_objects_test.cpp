// The application, its shown windows and their accessible nodes as the accessibility bridge
// reads them on the UI thread, and the default action it passes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo_component.h"
#include "testing/scoped_platform.h"
#include "trellis/accessible_objects.h"
#include "trellis/backends/headless.h"
#include "trellis/item_tree_content.h"

namespace trellis {
namespace {

using testing_support::ScopedPlatform;

using demo::DemoComponent;
using Kind = AccessibleObject::Kind;
using ::testing::ElementsAre;

class AccessibleObjectsTest : public ::testing::Test {
protected:
    // The same window setup as the watcher fixture, but without a watcher. clicks_ counts calls to
    // Start's clicked handler.
    AccessibleObjectsTest()
        : scoped_(std::make_unique<HeadlessPlatform>()), demo_({"Exit", "Help"}), content_(demo_) {
        auto window = scoped_.platform().create_window(WindowAttributes{400, 300, false});
        EXPECT_TRUE(window.has_value());
        window_ = std::move(*window);
        // The window's name is the title its window item carries.
        demo_.window.title.set(std::string("Demo window"));
        window_->set_content(&content_);
        EXPECT_TRUE(window_->show().has_value());
        demo_.start.clicked = [this] { ++clicks_; };
    }
    ~AccessibleObjectsTest() override { window_->set_content(nullptr); }

    // Each call builds a new snapshot from the component's current state.
    AccessibleSnapshot snapshot() { return objects_.snapshot(scoped_.platform()); }

    // The snapshot's objects by kind and name, in order.
    static std::vector<std::string> names(const AccessibleSnapshot& s) {
        std::vector<std::string> result;
        for (const AccessibleObject& o : s.objects)
            result.push_back(o.name);
        return result;
    }
    // Matches only nodes, because the application and the window both carry the window title. It
    // throws when nothing matches, so a failed lookup ends the test.
    static const AccessibleObject& named(const AccessibleSnapshot& s, const std::string& name) {
        for (const AccessibleObject& o : s.objects)
            if (o.name == name && o.kind == Kind::node)
                return o;
        throw std::runtime_error("no object " + name);
    }

    ScopedPlatform scoped_;
    DemoComponent demo_;
    ItemTreeContent content_;
    std::unique_ptr<NativeWindow> window_;
    AccessibleObjects objects_;
    int clicks_ = 0;
};

// The order is application, window, then the five nodes. The first two entries both take the
// window title, and the progress indicator has an empty name.
TEST_F(AccessibleObjectsTest, TheApplicationHoldsTheShownWindowAndItsNodesInTreeOrder) {
    const AccessibleSnapshot s = snapshot();
    EXPECT_THAT(names(s),
                ElementsAre("Demo window", "Demo window", "Demo", "Start", "", "Exit", "Help"));
    const AccessibleObject& application = s.objects[0];
    const AccessibleObject& window = s.objects[1];
    EXPECT_EQ(application.kind, Kind::application);
    EXPECT_EQ(application.id, APPLICATION_OBJECT);
    EXPECT_THAT(application.children, ElementsAre(window.id));
    EXPECT_EQ(window.kind, Kind::window);
    EXPECT_EQ(window.parent, APPLICATION_OBJECT);
    ASSERT_EQ(window.children.size(), 5u);
    // Nodes start at object index 2, so window child i is object i+2, and each of them names the
    // window as its parent.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(window.children[i], s.objects[i + 2].id);
        EXPECT_EQ(s.objects[i + 2].parent, window.id);
    }
    EXPECT_EQ(s.objects[2].role, AccessibleRole::text);
    EXPECT_EQ(s.objects[3].role, AccessibleRole::button);
    EXPECT_TRUE(s.objects[3].has_default_action);
    EXPECT_FALSE(s.objects[2].has_default_action);
    EXPECT_EQ(s.objects[4].role, AccessibleRole::progress_indicator);
}

// Exit gets back the id it had before the panel was hidden, so ids survive a hide and show. Hiding
// the window leaves only the application, with no children.
TEST_F(AccessibleObjectsTest, AHiddenWindowAndAHiddenPanelAreLeftOutAndKeepTheirNumbers) {
    const AccessibleSnapshot before = snapshot();
    const std::uint32_t exit_id = named(before, "Exit").id;
    demo_.panel_hidden.set(true);
    EXPECT_THAT(names(snapshot()), ElementsAre("Demo window", "Demo window", "Demo", "Start", ""));
    demo_.panel_hidden.set(false);
    EXPECT_EQ(named(snapshot(), "Exit").id, exit_id);

    ASSERT_TRUE(window_->hide().has_value());
    const AccessibleSnapshot hidden = snapshot();
    ASSERT_EQ(hidden.objects.size(), 1u);
    EXPECT_TRUE(hidden.objects[0].children.empty());
}

TEST_F(AccessibleObjectsTest, StatesAndTheProgressValueFollowTheComponent) {
    demo_.start.enabled.set(false);
    demo_.progress.progress.set(0.25f);
    AccessibleSnapshot s = snapshot();
    EXPECT_FALSE(named(s, "Start").enabled);
    EXPECT_FALSE(named(s, "Start").checkable);
    EXPECT_TRUE(named(s, "Demo").enabled) << "a text that answers no enabled state is enabled";
    // Index 4 is the progress indicator in tree order.
    const AccessibleObject& progress = s.objects[4];
    EXPECT_EQ(progress.value, 0.25);
    EXPECT_EQ(progress.minimum, 0.0);
    EXPECT_EQ(progress.maximum, 1.0);

    // Once indeterminate, the value reads as nullopt, though the component still holds 0.25.
    demo_.progress.indeterminate.set(true);
    s = snapshot();
    EXPECT_EQ(s.objects[4].value, std::nullopt);
}

// What a press does (for instance whether a disabled button takes it) is the component's call.
TEST_F(AccessibleObjectsTest, TheDefaultActionPressesAShownButton) {
    const AccessibleSnapshot s = snapshot();
    // Returns true when the press was passed on. Start's handler runs during the call, raising
    // clicks_ to 1.
    EXPECT_TRUE(objects_.perform_default_action(scoped_.platform(), named(s, "Start").id));
    EXPECT_EQ(clicks_, 1);

    // Nothing to press: a text, the application, the window, a number never given out.
    for (std::uint32_t id : {named(s, "Demo").id, APPLICATION_OBJECT, s.objects[1].id, 999u})
        EXPECT_FALSE(objects_.perform_default_action(scoped_.platform(), id)) << id;
    EXPECT_EQ(clicks_, 1);

    int exit_clicks = 0;
    demo_.panel_buttons[0]->clicked = [&] { ++exit_clicks; };
    // s was taken before the panel was hidden, so Exit's id is still known but no longer refers to
    // a presented node. The action is refused and the handler never runs.
    demo_.panel_hidden.set(true);
    EXPECT_FALSE(objects_.perform_default_action(scoped_.platform(), named(s, "Exit").id))
        << "a button that is no longer presented";
    EXPECT_EQ(exit_clicks, 0);
}

} // namespace
} // namespace trellis
