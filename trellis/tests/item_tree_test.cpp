// The item tree protocol, walked through the demo component: node tables, child visits,
// optional parts and their instances.
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo_component.h"
#include "support/fatal.h"
#include "trellis/about_box.h"
#include "trellis/component.h"
#include "trellis/item_handle.h"
#include "trellis/item_tree_content.h"
#include "trellis/progress_indicator.h"
#include "trellis/push_button.h"

namespace trellis {
namespace {

using demo::DemoComponent;
using ::testing::ElementsAre;

// Collects the node numbers that visit_children reports under `node`, in the given order, and
// always asks the visit to go on.
std::vector<std::uint32_t> visited_nodes(ItemTree& tree, std::int64_t node, TraversalOrder order) {
    std::vector<std::uint32_t> nodes;
    tree.visit_children(node, order, [&](ItemTree& t, std::uint32_t n, ItemRef) {
        // Instances report their own root, 0; tell them apart from the host's node 0.
        nodes.push_back(&t == &tree ? n : 1000 + n);
        return VisitResult::go_on();
    });
    return nodes;
}

// check_item_tree yields nullopt for a valid table and otherwise a message. The demo's table and
// each widget's static table must pass.
TEST(ItemTreeTest, EveryTableKeepsTheBlockOrder) {
    DemoComponent demo({"Exit", "Help"});
    EXPECT_EQ(check_item_tree(demo.item_tree()), std::nullopt);
    EXPECT_EQ(check_item_tree(PushButton::NODES), std::nullopt);
    EXPECT_EQ(check_item_tree(ProgressIndicator::NODES), std::nullopt);
    EXPECT_EQ(check_item_tree(AboutBox::NODES), std::nullopt);
}

// Each change breaks one rule on a fresh copy of the button's table, and the message must name
// that rule.
TEST(ItemTreeTest, TableCheckNamesTheBrokenRule) {
    std::vector<ItemTreeNode> nodes(PushButton::NODES.begin(), PushButton::NODES.end());
    nodes[5].item_index = 7;
    EXPECT_THAT(check_item_tree(nodes).value_or(""), ::testing::HasSubstr("item index"));
    nodes.assign(PushButton::NODES.begin(), PushButton::NODES.end());
    nodes[1].first_child = 6;
    EXPECT_THAT(check_item_tree(nodes).value_or(""), ::testing::HasSubstr("children of node 1"));
    nodes.assign(PushButton::NODES.begin(), PushButton::NODES.end());
    nodes[2].parent = 1;
    EXPECT_THAT(check_item_tree(nodes).value_or(""), ::testing::HasSubstr("parent"));
}

// Node -1 stands for the tree itself: the visit reports only root 0.
TEST(ItemTreeTest, MinusOneVisitsTheRootAlone) {
    DemoComponent demo({"Exit"});
    EXPECT_THAT(visited_nodes(demo, -1, TraversalOrder::first_to_last), ElementsAre(0u));
}

TEST(ItemTreeTest, ChildrenAreVisitedInEitherOrder) {
    DemoComponent demo({"Exit"});
    // The root's children are nodes 1 to 4; last_to_first reports them reversed.
    EXPECT_THAT(visited_nodes(demo, 0, TraversalOrder::first_to_last), ElementsAre(1u, 2u, 3u, 4u));
    EXPECT_THAT(visited_nodes(demo, 0, TraversalOrder::last_to_first), ElementsAre(4u, 3u, 2u, 1u));
}

TEST(ItemTreeTest, AStopValueEndsTheVisit) {
    DemoComponent demo({"Exit"});
    std::vector<std::uint32_t> seen;
    // The visit stops at the first stop value and returns that value, so node 3 is never reached.
    const VisitResult result = demo.visit_children(
        0, TraversalOrder::first_to_last, [&](ItemTree&, std::uint32_t n, ItemRef) {
            seen.push_back(n);
            return n == 2 ? VisitResult::stop(42) : VisitResult::go_on();
        });
    EXPECT_EQ(result, VisitResult::stop(42));
    EXPECT_THAT(seen, ElementsAre(1u, 2u));
}

TEST(ItemTreeTest, DynamicChildrenHandOverTheirInstancesRoot) {
    DemoComponent demo({"Exit"});
    ItemTreeContent content(demo);
    // Unfocused: the start button's root visits outer rectangle, touch area, focus scope and
    // no focus border; its outer rectangle the inner rectangle and the text instance.
    EXPECT_THAT(visited_nodes(demo, DemoComponent::START_ROOT, TraversalOrder::last_to_first),
                ElementsAre(7u, 6u, 5u));
    EXPECT_THAT(visited_nodes(demo, 5, TraversalOrder::first_to_last), ElementsAre(9u, 1000u));
    // Once focus reaches the start button, its focus border instance appears as its last child,
    // and is therefore first in last_to_first order.
    content.focus_next();
    EXPECT_THAT(visited_nodes(demo, DemoComponent::START_ROOT, TraversalOrder::last_to_first),
                ElementsAre(1000u, 7u, 6u, 5u));
}

TEST(ItemTreeTest, OptionalPartsFollowTheirConditions) {
    DemoComponent demo({"Exit"});
    // Dynamic indices: 0 icon, 1 text, 2 focus border of the start button; 3 to 5 the panel's.
    EXPECT_EQ(demo.dynamic_subtree_range(0), (IndexRange{0, 0}));
    EXPECT_EQ(demo.dynamic_subtree_range(1), (IndexRange{0, 1}));
    EXPECT_EQ(demo.dynamic_subtree_range(2), (IndexRange{0, 0}));
    // Empty text leaves the text part with no instance.
    demo.start.text.set(std::string());
    EXPECT_EQ(demo.dynamic_subtree_range(1), (IndexRange{0, 0}));

    const std::array<std::byte, 0> no_bytes{};
    (void)no_bytes;
    // Focus border instances depend on focus, so a content holding the focus is needed from here
    // on.
    ItemTreeContent content(demo);
    content.focus_next(); // the start button
    EXPECT_EQ(demo.dynamic_subtree_range(2), (IndexRange{0, 1}));
    EXPECT_EQ(demo.dynamic_subtree_range(5), (IndexRange{0, 0}));
    content.focus_next(); // the panel's button
    EXPECT_EQ(demo.dynamic_subtree_range(2), (IndexRange{0, 0}));
    EXPECT_EQ(demo.dynamic_subtree_range(5), (IndexRange{0, 1}));
}

// Enabling the focus scope while the button is disabled still removes the border, so the border
// needs both focus and an enabled button.
TEST(ItemTreeTest, FocusBorderNeedsFocusAndEnabled) {
    DemoComponent demo({"Exit"});
    ItemTreeContent content(demo);
    content.focus_next();
    ASSERT_EQ(demo.dynamic_subtree_range(2), (IndexRange{0, 1}));
    demo.start.focus_scope.enabled.set(true);
    demo.start.enabled.set(false);
    EXPECT_EQ(demo.dynamic_subtree_range(2), (IndexRange{0, 0}));
}

// Querying the text part's instance 0 fills the slot. The instance reports its host as demo node
// 11 and its own subtree index as 0.
TEST(ItemTreeTest, InstanceQueriesStoreAWeakReferenceOrLeaveTheSlot) {
    DemoComponent demo({"Exit"});
    std::weak_ptr<ItemTree> slot;
    demo.dynamic_subtree_instance(1, 0, slot);
    auto text_instance = slot.lock();
    ASSERT_NE(text_instance, nullptr);
    ItemTreeNodeRef host;
    text_instance->parent_node(host);
    EXPECT_EQ(host, (ItemTreeNodeRef{&demo, 11}));
    EXPECT_EQ(text_instance->subtree_index(), 0u);

    std::weak_ptr<ItemTree> untouched = slot;
    demo.dynamic_subtree_instance(0, 0, untouched); // no icon instance
    EXPECT_EQ(untouched.lock(), text_instance);
    demo.dynamic_subtree_instance(1, 1, untouched); // index out of range
    EXPECT_EQ(untouched.lock(), text_instance);
}

TEST(ItemTreeTest, AHandleToAnInstanceItemNoticesThatTheInstanceWent) {
    DemoComponent demo({"Exit"});
    std::weak_ptr<ItemTree> slot;
    demo.dynamic_subtree_instance(1, 0, slot);
    // The handle refers to item 0 of the instance, which is its text.
    const ItemHandle handle = ItemHandle::of(*slot.lock(), 0);
    ASSERT_TRUE(handle.lock().has_value());
    EXPECT_EQ(kind_of(handle.lock()->item), ItemKind::text);
    demo.start.text.set(std::string());
    demo.dynamic_subtree_range(1); // brings the part up to date
    EXPECT_FALSE(handle.lock().has_value());
}

// Node 0 is the window, and nodes 5 to 7 are the start button's rectangle, touch area and focus
// scope.
TEST(ItemTreeTest, ItemsHaveTheirKinds) {
    DemoComponent demo({"Exit"});
    EXPECT_EQ(kind_of(demo.item_of_node(0)), ItemKind::window);
    EXPECT_EQ(kind_of(demo.item_of_node(DemoComponent::TITLE)), ItemKind::text);
    EXPECT_EQ(kind_of(demo.item_of_node(DemoComponent::START_ROOT)), ItemKind::empty);
    EXPECT_EQ(kind_of(demo.item_of_node(DemoComponent::PANEL)), ItemKind::clip);
    EXPECT_EQ(kind_of(demo.item_of_node(5)), ItemKind::rectangle);
    EXPECT_EQ(kind_of(demo.item_of_node(6)), ItemKind::touch_area);
    EXPECT_EQ(kind_of(demo.item_of_node(7)), ItemKind::focus_scope);
    EXPECT_EQ(kind_of(demo.item_of_node(12)), ItemKind::clip);
}

// EXPECT_EXIT runs the statement in a child process, so the hook is installed there. Node 8 is a
// dynamic node, and index 6 lies past the six dynamic parts, 0 to 5.
TEST(ItemTreeDeathTest, LookingUpTheItemOfADynamicNodeEndsTheProcess) {
    DemoComponent demo({"Exit"});
    // Entries must not unwind: the fatal error reaches the process-wide hook.
    EXPECT_EXIT(
        {
            support::install_fatal_hook();
            demo.item_of_node(8);
        },
        ::testing::ExitedWithCode(support::FATAL_EXIT_CODE), "");
    EXPECT_EXIT(
        {
            support::install_fatal_hook();
            demo.dynamic_subtree_range(6);
        },
        ::testing::ExitedWithCode(support::FATAL_EXIT_CODE), "");
}

// The start button is 120 wide. Node 9 is inset 1 on each side, to 118 x 38, so the button is 40
// high. Clip and unknown nodes give an empty Rect.
TEST(ItemTreeTest, GeometryOfWidgetNodesIsTheWidgetsOwnAnswer) {
    DemoComponent demo({"Exit"});
    const Rect start = demo.item_geometry(DemoComponent::START_ROOT);
    EXPECT_EQ(start.width, 120.0f);
    EXPECT_EQ(demo.item_geometry(9), (Rect{1.0f, 1.0f, 118.0f, 38.0f}));
    EXPECT_EQ(demo.item_geometry(DemoComponent::PANEL), Rect{});
    EXPECT_EQ(demo.item_geometry(999), Rect{});
    // The lone panel button stretches over the row between the paddings.
    EXPECT_EQ(demo.item_geometry(DemoComponent::FIRST_PANEL_BUTTON_ROOT),
              (Rect{8.0f, 248.0f, 384.0f, 44.0f}));
}

} // namespace
} // namespace trellis

namespace trellis {
namespace {

// The block is aligned static storage that was never handed out, so releasing it has to end the
// process through the fatal hook.
TEST(ItemTreeMemoryDeathTest, ReleaseOfAnInvalidBlockEndsTheProcess) {
    alignas(16) static unsigned char storage[16];
    EXPECT_EXIT(
        {
            support::install_fatal_hook();
            ItemTree::release_memory(storage, MemoryLayout{16, 3});
        },
        ::testing::ExitedWithCode(support::FATAL_EXIT_CODE), "");
}

} // namespace
} // namespace trellis
