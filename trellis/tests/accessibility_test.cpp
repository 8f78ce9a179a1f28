// The accessible tree of the demo component and the requests passed back to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo_component.h"
#include "trellis/accessible_tree.h"

namespace trellis {
namespace {

using demo::DemoComponent;
using ::testing::ElementsAre;

std::vector<AccessibleRole> roles(const AccessibleNode& node) {
    std::vector<AccessibleRole> result;
    for (const AccessibleNode& child : node.children)
        result.push_back(child.role);
    return result;
}

TEST(AccessibilityTest, TreeHoldsTheAccessibleNodesInTreeOrder) {
    DemoComponent demo({"Exit", "Help"});
    const AccessibleNode tree = build_accessible_tree(demo);
    EXPECT_EQ(tree.role, AccessibleRole::none);
    EXPECT_THAT(roles(tree), ElementsAre(AccessibleRole::text, AccessibleRole::button,
                                         AccessibleRole::progress_indicator, AccessibleRole::button,
                                         AccessibleRole::button));
    EXPECT_EQ(tree.children[0].label(), "Demo");
    EXPECT_EQ(tree.children[1].label(), "Start");
    EXPECT_EQ(tree.children[3].label(), "Exit");
    // The buttons' inner items are not accessible: the button node has no children.
    EXPECT_TRUE(tree.children[1].children.empty());
}

TEST(AccessibilityTest, HiddenPanelIsLeftOut) {
    DemoComponent demo({"Exit"});
    demo.panel_hidden.set(true);
    EXPECT_EQ(build_accessible_tree(demo).children.size(), 3u);
}

TEST(AccessibilityTest, AnswersFollowTheCurrentState) {
    DemoComponent demo({"Exit"});
    const AccessibleNode tree = build_accessible_tree(demo);
    const AccessibleNode& title = tree.children[0];
    const AccessibleNode& start = tree.children[1];
    const AccessibleNode& progress = tree.children[2];

    demo.title.set(std::string("Renamed"));
    EXPECT_EQ(title.label(), "Renamed");
    EXPECT_EQ(title.property(AccessibleStringProperty::enabled), std::nullopt);

    EXPECT_EQ(start.property(AccessibleStringProperty::checkable), "false");
    EXPECT_EQ(start.property(AccessibleStringProperty::checked), "false");
    EXPECT_EQ(start.property(AccessibleStringProperty::enabled), "true");
    demo.start.enabled.set(false);
    EXPECT_EQ(start.property(AccessibleStringProperty::enabled), "false");
    EXPECT_EQ(start.property(AccessibleStringProperty::value), std::nullopt);

    demo.progress.progress.set(0.25f);
    EXPECT_EQ(progress.property(AccessibleStringProperty::value), "0.25");
    demo.progress.progress.set(1.0f);
    EXPECT_EQ(progress.property(AccessibleStringProperty::value), "1");
    // Drawn clamped, reported as it is.
    demo.progress.progress.set(7.0f);
    EXPECT_EQ(progress.property(AccessibleStringProperty::value), "7");
    EXPECT_EQ(progress.property(AccessibleStringProperty::value_maximum), "1");
    EXPECT_EQ(progress.property(AccessibleStringProperty::value_minimum), "0");
    EXPECT_EQ(progress.label(), std::nullopt);
    demo.progress.indeterminate.set(true);
    EXPECT_EQ(progress.property(AccessibleStringProperty::value), "");
}

TEST(AccessibilityTest, DefaultActionPressesOnlyButtons) {
    DemoComponent demo({"Exit"});
    int clicks = 0;
    demo.start.clicked = [&] { ++clicks; };
    const AccessibleNode tree = build_accessible_tree(demo);
    EXPECT_TRUE(tree.children[1].actions.contains(AccessibilityAction::default_action));
    EXPECT_TRUE(tree.children[0].actions.empty());
    EXPECT_TRUE(tree.children[2].actions.empty());

    tree.children[1].perform(AccessibilityAction::default_action);
    EXPECT_EQ(clicks, 1);
    tree.children[0].perform(AccessibilityAction::default_action);
    EXPECT_EQ(clicks, 1);
}

TEST(AccessibilityTest, NodesOutsideTheTreeAnswerNothing) {
    DemoComponent demo({"Exit"});
    EXPECT_EQ(demo.accessible_role(500), AccessibleRole::none);
    EXPECT_EQ(demo.accessible_string_property(500, AccessibleStringProperty::label), std::nullopt);
    EXPECT_TRUE(demo.supported_accessibility_actions(500).empty());
    demo.accessibility_action(500, AccessibilityAction::default_action);
}

} // namespace
} // namespace trellis
