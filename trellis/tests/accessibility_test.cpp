// The accessible tree of the demo component and the requests passed back to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo_component.h"
#include "trellis/accessible_tree.h"

namespace trellis {
namespace {

using demo::DemoComponent;
using ::testing::ElementsAre;

// Collects only the roles of the direct children, in order, not deeper descendants, so a whole top
// level can be compared with one ElementsAre.
std::vector<AccessibleRole> roles(const AccessibleNode& node) {
    std::vector<AccessibleRole> result;
    for (const AccessibleNode& child : node.children)
        result.push_back(child.role);
    return result;
}

// With two panel labels the tree has five top-level nodes: the title text, Start, the progress
// indicator, then one button per constructor label in the given order, which is why children[3] is
// "Exit".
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

// With one label the full tree would have four children (text, Start, progress, Exit). Three
// remain, so the hidden panel's button is left out rather than kept as a hidden node.
TEST(AccessibilityTest, HiddenPanelIsLeftOut) {
    DemoComponent demo({"Exit"});
    demo.panel_hidden.set(true);
    EXPECT_EQ(build_accessible_tree(demo).children.size(), 3u);
}

// The node references are taken once, before any change. Every later answer therefore shows that a
// node asks the component each time and holds no copy made when the tree was built.
TEST(AccessibilityTest, AnswersFollowTheCurrentState) {
    DemoComponent demo({"Exit"});
    const AccessibleNode tree = build_accessible_tree(demo);
    const AccessibleNode& title = tree.children[0];
    const AccessibleNode& start = tree.children[1];
    const AccessibleNode& progress = tree.children[2];

    demo.title.set(std::string("Renamed"));
    EXPECT_EQ(title.label(), "Renamed");
    // A text node answers nothing for enabled, rather than true.
    EXPECT_EQ(title.property(AccessibleProperty::enabled), std::nullopt);

    // Each answer comes with its property's type.
    EXPECT_EQ(start.property(AccessibleProperty::checkable), AccessibleValue(false));
    EXPECT_EQ(start.property(AccessibleProperty::checked), AccessibleValue(false));
    EXPECT_EQ(start.property(AccessibleProperty::enabled), AccessibleValue(true));
    demo.start.enabled.set(false);
    // flag reads a boolean property, and it follows the write to false without the tree being
    // rebuilt.
    EXPECT_EQ(start.flag(AccessibleProperty::enabled), false);
    EXPECT_EQ(start.property(AccessibleProperty::value), std::nullopt);
    // number on a text-typed property yields nullopt instead of converting the label.
    EXPECT_EQ(start.number(AccessibleProperty::label), std::nullopt) << "a text is no number";

    demo.progress.progress.set(0.25f);
    // The float 0.25 comes back as the double 0.25. Equality holds because 0.25 is exactly
    // representable in both types.
    EXPECT_EQ(progress.property(AccessibleProperty::value), AccessibleValue(0.25));
    // Drawn clamped, reported as it is.
    demo.progress.progress.set(7.0f);
    EXPECT_EQ(progress.number(AccessibleProperty::value), 7.0);
    // The bounds stay at 0 and 1 while the value is 7, so the reported value may lie outside its
    // own range.
    EXPECT_EQ(progress.property(AccessibleProperty::value_maximum), AccessibleValue(1.0));
    EXPECT_EQ(progress.property(AccessibleProperty::value_minimum), AccessibleValue(0.0));
    EXPECT_EQ(progress.label(), std::nullopt);
    demo.progress.indeterminate.set(true);
    // Indeterminate hides the stored 7.0 completely; only the value is withdrawn, not the node.
    EXPECT_EQ(progress.property(AccessibleProperty::value), std::nullopt) << "not known";
}

// Only the button lists default_action. Performing it on the text node, which lists no actions, is
// accepted and changes nothing, so the count stays at 1.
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

// Id 500 matches none of the demo's nodes. Every query gives the empty answer, and the final
// action call passes as long as it returns.
TEST(AccessibilityTest, NodesOutsideTheTreeAnswerNothing) {
    DemoComponent demo({"Exit"});
    EXPECT_EQ(demo.accessible_role(500), AccessibleRole::none);
    EXPECT_EQ(demo.accessible_property(500, AccessibleProperty::label), std::nullopt);
    EXPECT_TRUE(demo.supported_accessibility_actions(500).empty());
    demo.accessibility_action(500, AccessibilityAction::default_action);
}

} // namespace
} // namespace trellis
