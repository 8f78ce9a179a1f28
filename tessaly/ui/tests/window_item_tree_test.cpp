// The window as the runtime walks it: the 69-node table, the item array, visits of children,
// the push buttons' optional parts, the entries with fixed answers, and teardown.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fatal.h"
#include "support/file_logger.h"
#include "support/log.h"
#include "testing/scoped_platform.h"
#include "trellis/component.h"
#include "window_fixture.h"

namespace tessaly::testing_ui {
namespace {

namespace node = ui_detail::node;
using trellis::IndexRange;
using trellis::ItemRef;
using trellis::ItemTree;
using trellis::TraversalOrder;
using trellis::VisitResult;
using ui_detail::WINDOW_ITEM_TREE;

// check_item_tree yields nullopt when the table breaks none of its rules. The loop then splits the
// nodes in two. Dynamic nodes are collected by their dynamic_index. All other nodes are counted as
// items, and the accessible ones among those are recorded by node number.
TEST(WindowItemTree, TheTableKeepsTheRulesOfANodeTable) {
    EXPECT_EQ(trellis::check_item_tree(WINDOW_ITEM_TREE), std::nullopt);
    std::set<std::uint32_t> accessible;
    std::set<std::uint32_t> dynamic_indices;
    std::uint32_t items = 0;
    for (std::uint32_t n = 0; n < WINDOW_ITEM_TREE.size(); ++n) {
        const trellis::ItemTreeNode& entry = WINDOW_ITEM_TREE[n];
        if (entry.is_dynamic()) {
            dynamic_indices.insert(entry.dynamic_index);
            // Dynamic nodes stand for parts filled in at run time and have no item of their own.
            // So they are left out of the item count and the accessible set.
            continue;
        }
        ++items;
        if (entry.accessible)
            accessible.insert(n);
    }
    // 69 nodes are 54 items plus 15 dynamic nodes. There are 15 distinct indices and the largest
    // is 14, so the indices are exactly 0 to 14, each used by one node with no duplicates.
    EXPECT_EQ(WINDOW_ITEM_TREE.size(), 69u);
    EXPECT_EQ(items, 54u);
    EXPECT_EQ(dynamic_indices.size(), 15u);
    EXPECT_EQ(*dynamic_indices.rbegin(), 14u);
    // Only these 17 item nodes carry the accessible flag. Adding or dropping an accessible item
    // changes this set.
    EXPECT_EQ(accessible, (std::set<std::uint32_t>{5, 13, 16, 17, 32, 33, 40, 42, 43, 44, 45, 46,
                                                   47, 51, 52, 53, 54}));
}

// Fifteen dynamic indices cover five buttons with three parts each. For example, index 10 gives
// BUTTON_NODES[3] and part 10 % 3 = 1, the text node, so its entry sits at that button's offset
// plus TEXT_NODE.
TEST(WindowItemTree, EachButtonsPartsSitAtItsOwnNodesInDynamicIndexOrder) {
    // Index div 3 picks the button, mod 3 the part: icon, text, focus border.
    for (std::uint32_t index = 0; index < 15; ++index) {
        const ui_detail::ButtonNodes button = ui_detail::BUTTON_NODES[index / 3];
        const std::uint32_t own = index % 3 == 0   ? trellis::PushButton::ICON_NODE
                                  : index % 3 == 1 ? trellis::PushButton::TEXT_NODE
                                                   : trellis::PushButton::FOCUS_BORDER_NODE;
        const trellis::ItemTreeNode& entry = WINDOW_ITEM_TREE[button.offset + own];
        ASSERT_TRUE(entry.is_dynamic()) << "index " << index;
        EXPECT_EQ(entry.dynamic_index, index);
        // The focus border hangs directly from the button's root. The icon and the text sit inside
        // the button's outer rectangle.
        EXPECT_EQ(entry.parent, own == trellis::PushButton::FOCUS_BORDER_NODE
                                    ? button.root
                                    : button.offset + trellis::PushButton::OUTER_RECTANGLE);
    }
}

class WindowItemTreeTest : public WindowFixture {
protected:
    // With the default stop_at of ~0u no node matches, so the visitor always goes on. The result
    // is copied out only when the caller passes a pointer.
    std::vector<std::uint32_t> visit(std::int64_t parent, TraversalOrder order,
                                     std::uint32_t stop_at = ~0u, VisitResult* result = nullptr) {
        std::vector<std::uint32_t> seen;
        const VisitResult r =
            w_.visit_children(parent, order, [&](ItemTree& tree, std::uint32_t n, ItemRef) {
                // Nodes reported from w_ itself are kept as they are. Nodes from any other tree, a
                // part's instance, are shifted by 1000, so node 0 of an instance shows up as 1000.
                seen.push_back(&tree == &w_ ? n : 1000 + n); // 1000+: a part's instance
                // Stopping returns 77 so that the test can check that visit_children hands the
                // visitor's own stop result back to the caller.
                return n == stop_at ? VisitResult::stop(77) : VisitResult::go_on();
            });
        if (result != nullptr)
            *result = r;
        return seen;
    }
};

// For every non-dynamic node, item_of_node must agree with the array entry at the node's
// item_index, both in kind and in the item itself. The named and numbered checks after the loop
// pin a few nodes to the members they must yield.
TEST_F(WindowItemTreeTest, EveryItemNodeYieldsTheItemOfItsKindInThisWindow) {
    const auto array = ui_detail::window_item_array();
    // 54 array entries, one for each item node counted in the table test.
    ASSERT_EQ(array.size(), 54u);
    for (std::uint32_t n = 0; n < WINDOW_ITEM_TREE.size(); ++n) {
        if (WINDOW_ITEM_TREE[n].is_dynamic())
            continue;
        const ItemRef item = w_.item_of_node(n);
        const ui_detail::WindowItemEntry& entry = array[WINDOW_ITEM_TREE[n].item_index];
        EXPECT_EQ(trellis::kind_of(item), entry.kind) << "node " << n;
        EXPECT_EQ(item, entry.item(w_));
    }
    EXPECT_EQ(w_.item_of_node(node::WINDOW), ItemRef{&w_.window_item});
    EXPECT_EQ(w_.item_of_node(node::READY_SPACER), ItemRef{&w_.ready_spacer});
    EXPECT_EQ(w_.item_of_node(node::STATUS_LINE), ItemRef{&w_.status_line});
    EXPECT_EQ(w_.item_of_node(node::HELP_BUTTON), ItemRef{&w_.help_button.root_item});
    EXPECT_EQ(w_.item_of_node(63), ItemRef{&w_.exit_button.touch_area});
    EXPECT_EQ(w_.item_of_node(50), ItemRef{&w_.progress_bar.bar});
}

// Two threads make the first call at the same moment. Both, and a later call as well, must get the
// same storage.
TEST_F(WindowItemTreeTest, TwoFirstUsesOfTheItemArrayAtOnceGetTheSameArray) {
    const ui_detail::WindowItemEntry* a = nullptr;
    const ui_detail::WindowItemEntry* b = nullptr;
    std::thread first([&] { a = ui_detail::window_item_array().data(); });
    std::thread second([&] { b = ui_detail::window_item_array().data(); });
    first.join();
    second.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, ui_detail::window_item_array().data());
}

TEST_F(WindowItemTreeTest, VisitsGoThroughChildrenInEitherOrderAndStopWhereTheVisitorSays) {
    // A parent of -1 visits the root, node 0, alone. Node 0's children are 1 to 4, visited forward
    // or backward.
    EXPECT_EQ(visit(-1, TraversalOrder::first_to_last), std::vector<std::uint32_t>{0});
    EXPECT_EQ(visit(0, TraversalOrder::first_to_last), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(visit(0, TraversalOrder::last_to_first), (std::vector<std::uint32_t>{4, 3, 2, 1}));
    VisitResult result = VisitResult::go_on();
    // Stopping at node 2 ends the visit right after node 2 is seen, and the visitor's stop(77)
    // comes back as the result.
    EXPECT_EQ(visit(0, TraversalOrder::first_to_last, 2, &result),
              (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(result, VisitResult::stop(77));
    EXPECT_EQ(visit(node::STATE_AREA, TraversalOrder::first_to_last),
              (std::vector<std::uint32_t>{36, 37, 38, 39}));
}

TEST_F(WindowItemTreeTest, AFocusedButtonHandsItsFocusBorderFirstInAReverseVisit) {
    window_.set_current_version("1.3.0");
    // Without focus the part holds nothing: the focus scope comes first.
    EXPECT_EQ(visit(node::HELP_BUTTON, TraversalOrder::last_to_first),
              (std::vector<std::uint32_t>{8, 7, 6}));
    // The first focus_next puts focus on the help button. Its focus-border part then holds an
    // instance, and a reverse visit reports that instance first, as 1000.
    w_.content.focus_next(); // the help button is first in tree order
    EXPECT_EQ(visit(node::HELP_BUTTON, TraversalOrder::last_to_first),
              (std::vector<std::uint32_t>{1000, 8, 7, 6}));
}

TEST_F(WindowItemTreeTest, TextButtonsHoldATextInstanceAndTheHelpButtonAnIcon) {
    // Ranges go by dynamic index: index 9 is 9 / 3 = 3 with part 9 % 3 = 0, the start button's
    // icon. An end of 0 means no instance and an end of 1 means one.
    EXPECT_EQ(w_.dynamic_subtree_range(9), (IndexRange{0, 0})) << "start: icon";
    EXPECT_EQ(w_.dynamic_subtree_range(10), (IndexRange{0, 1})) << "start: text";
    EXPECT_EQ(w_.dynamic_subtree_range(0), (IndexRange{0, 1})) << "help: icon";
    EXPECT_EQ(w_.dynamic_subtree_range(1), (IndexRange{0, 0})) << "help: text";
    // Indices 4, 7 and 13 have 4, 7 and 13 % 3 = 1, so each is the text part of buttons 1, 2 and
    // 4.
    for (std::uint32_t text : {4u, 7u, 13u})
        EXPECT_EQ(w_.dynamic_subtree_range(text), (IndexRange{0, 1})) << "index " << text;

    std::weak_ptr<ItemTree> instance;
    // Index 10 has one instance at slot 0, so the weak pointer is filled. Index 9 has none, and
    // slot 1 of index 10 is past its range, so in both cases the slot stays empty.
    w_.dynamic_subtree_instance(10, 0, instance);
    EXPECT_FALSE(instance.expired());
    std::weak_ptr<ItemTree> none;
    w_.dynamic_subtree_instance(9, 0, none);
    EXPECT_TRUE(none.expired()) << "no icon: the slot stays as it was";
    w_.dynamic_subtree_instance(10, 1, none);
    EXPECT_TRUE(none.expired()) << "outside the range";
}

TEST_F(WindowItemTreeTest, TheFocusBorderFollowsTheFocusFromButtonToButton) {
    window_.set_current_version("1.3.0");
    // Tab order: help, start, exit.
    w_.content.focus_next();
    // Two focus_next calls move focus from help to start. Index 11 is start's focus border (11 / 3
    // = 3, 11 % 3 = 2), and index 14 is the focus border of button 4, exit.
    w_.content.focus_next();
    EXPECT_EQ(w_.dynamic_subtree_range(11), (IndexRange{0, 1})) << "start has focus";
    EXPECT_EQ(w_.dynamic_subtree_range(14), (IndexRange{0, 0}));
    w_.content.focus_next();
    EXPECT_EQ(w_.dynamic_subtree_range(11), (IndexRange{0, 0}));
    EXPECT_EQ(w_.dynamic_subtree_range(14), (IndexRange{0, 1})) << "exit has focus";
    // A disabled button shows no focus border, even where focus last was.
    window_.set_state(UpdateState::Updating);
    // Updating disables the buttons. Exit keeps the focus but its focus border drops back to an
    // empty range.
    EXPECT_EQ(w_.dynamic_subtree_range(14), (IndexRange{0, 0}));
}

TEST_F(WindowItemTreeTest, TheWindowIsARootThatLeavesTheParentSlotAsItCame) {
    // The slot starts out holding node 7, so any write to it would show. The window has no parent
    // and leaves the slot untouched.
    trellis::ItemTreeNodeRef parent{reinterpret_cast<ItemTree*>(0x10), 7};
    w_.parent_node(parent);
    EXPECT_EQ(parent.node, 7u) << "left as it came";
    EXPECT_EQ(w_.subtree_index(), trellis::NO_SUBTREE_INDEX);

    trellis::NativeWindow* found = nullptr;
    // The native window is the fixture's headless window, whether the flag is false or true.
    w_.native_window(false, found);
    EXPECT_EQ(found, &native_);
    found = nullptr;
    w_.native_window(true, found);
    EXPECT_EQ(found, &native_);
}

// The runtime reaches the window through 18 entries, in this order. The element-information
// entry (15) has nothing to tell about any node, known or not.
TEST_F(WindowItemTreeTest, TheRuntimeReachesTheWindowThroughItsEighteenEntries) {
    using trellis::AccessibilityAction;
    // Calls go through the ItemTree interface, the way the runtime reaches the window.
    ItemTree& tree = w_;
    bool start_pressed = false;
    // Entry 13 passes only if the default accessibility action reaches this callback.
    window_.on_start_clicked([&] { start_pressed = true; });
    window_.set_current_version("1.3.0");
    struct Entry {
        int number;
        std::string name;
        std::function<bool()> answers_as_the_window_does;
    };
    const std::vector<Entry> entries{
        {1, "visit children",
         [&] { return visit(-1, TraversalOrder::first_to_last) == std::vector<std::uint32_t>{0}; }},
        {2, "item of node",
         [&] { return tree.item_of_node(node::WINDOW) == ItemRef{&w_.window_item}; }},
        {3, "dynamic subtree range",
         [&] {
             // Index 10 is start's text, which holds one instance.
             return tree.dynamic_subtree_range(10) == IndexRange{0, 1};
         }}, // start's text
        {4, "dynamic subtree instance",
         [&] {
             std::weak_ptr<ItemTree> instance;
             tree.dynamic_subtree_instance(10, 0, instance);
             return !instance.expired();
         }},
        {5, "item tree", [&] { return tree.item_tree().size() == 69u; }},
        {6, "parent node",
         [&] {
             trellis::ItemTreeNodeRef parent{nullptr, 7};
             tree.parent_node(parent);
             return parent == trellis::ItemTreeNodeRef{nullptr, 7};
         }},
        {7, "embed component",
         [&] {
             // embed_component returns false for the help row, so the window embeds nothing there.
             return !tree.embed_component(trellis::ItemTreeNodeRef{&w_, node::HELP_ROW});
         }},
        {8, "subtree index", [&] { return tree.subtree_index() == trellis::NO_SUBTREE_INDEX; }},
        {9, "layout info",
         [&] { return tree.layout_info(trellis::Orientation::vertical).min == 300.0f; }},
        {10, "item geometry",
         [&] {
             // The root fills a 400 by 300 rectangle at the origin, which matches the vertical
             // minimum of 300 in entry 9.
             return tree.item_geometry(node::WINDOW) == trellis::Rect{0, 0, 400, 300};
         }},
        {11, "accessible role",
         [&] {
             return tree.accessible_role(node::START_BUTTON) == trellis::AccessibleRole::button;
         }},
        {12, "accessible property",
         [&] {
             return tree.accessible_property(node::START_BUTTON,
                                             trellis::AccessibleProperty::label) ==
                    trellis::AccessibleValue("Start");
         }},
        {13, "accessibility action",
         [&] {
             tree.accessibility_action(node::START_BUTTON, AccessibilityAction::default_action);
             return start_pressed;
         }},
        {14, "supported accessibility actions",
         [&] {
             return tree.supported_accessibility_actions(node::START_BUTTON)
                 .contains(AccessibilityAction::default_action);
         }},
        {15, "element information",
         [&] {
             // Every node up to and including node::COUNT must return false and leave the string
             // untouched.
             for (std::uint32_t n = 0; n <= node::COUNT; ++n) {
                 std::string information = "as it came";
                 if (tree.element_information(n, information) || information != "as it came")
                     return false;
             }
             return true;
         }},
        {16, "native window",
         [&] {
             trellis::NativeWindow* found = nullptr;
             tree.native_window(false, found);
             return found == &native_;
         }},
        {17, "tear down",
         [] {
             // A window of its own, as the last strong reference tears it down.
             auto record = trellis::make_rc<ui_detail::UpdaterWindowRecord>();
             auto shared = std::make_shared<ui_detail::WindowShared>();
             shared->window = record.downgrade();
             ui_detail::init(record, shared);
             trellis::Weak<ui_detail::UpdaterWindowRecord> weak = record.downgrade();
             { auto gone = std::move(record); }
             // A use count of 1 means the torn-down record no longer holds the shared part that
             // init gave it.
             return !weak.upgrade().has_value() && shared.use_count() == 1;
         }},
        {18, "release memory",
         [] {
             // The block comes from aligned new with the same size and alignment that is then
             // passed to release_memory. The entry passes if that call returns.
             constexpr trellis::MemoryLayout layout{64, 16};
             ItemTree::release_memory(
                 ::operator new (layout.size, std::align_val_t{layout.alignment}), layout);
             return true;
         }},
    };
    ASSERT_EQ(entries.size(), 18u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Each entry's number must match its position, so the list keeps the runtime's order of
        // entries.
        EXPECT_EQ(entries[i].number, static_cast<int>(i + 1));
        EXPECT_TRUE(entries[i].answers_as_the_window_does())
            << entries[i].number << " " << entries[i].name;
    }
}

// The process-ending internal errors, each in a child process with the fatal-error hook.
void with_hook(const std::function<void(ui_detail::UpdaterWindowRecord&)>& body) {
    // The fatal hook is installed first so that an internal error exits with FATAL_EXIT_CODE.
    // Logging goes to /dev/null.
    support::install_fatal_hook();
    auto logger = support::log::FileLogger::open("/dev/null");
    support::log::set_logger(logger->get());
    testing_support::ScopedPlatform guard(std::make_unique<trellis::HeadlessPlatform>());
    auto window = UpdaterWindow::create();
    body(window->record());
    // If the body returns, the child ends with code 0 without running destructors, and EXPECT_EXIT
    // then fails on the exit code.
    std::_Exit(0);
}

TEST(WindowItemTreeDeathTest, AnUnknownDynamicIndexEndsTheProcess) {
    // Index 15 is one past the last dynamic index, 14.
    EXPECT_EXIT(with_hook([](auto& w) { w.dynamic_subtree_range(15); }),
                ::testing::ExitedWithCode(support::FATAL_EXIT_CODE), "invalid dyn_index 15");
}

TEST(WindowItemTreeDeathTest, AnItemLookupOfADynamicNodeEndsTheProcess) {
    // Node 9 is one that the table marks dynamic, and the error message names it.
    EXPECT_EXIT(with_hook([](auto& w) { w.item_of_node(9); }),
                ::testing::ExitedWithCode(support::FATAL_EXIT_CODE), "dynamic node 9");
}

TEST(WindowTeardown, CallbacksAreReleasedInTheirFixedOrderAfterTheItems) {
    testing_support::ScopedPlatform guard(std::make_unique<trellis::HeadlessPlatform>());
    std::vector<std::string> released;
    struct Token {
        std::vector<std::string>* log;
        std::string name;
        ~Token() { log->push_back(name); }
    };
    // Each callback shares a Token. The Token records its name when the last copy of the callback
    // goes away.
    auto handler = [&](std::string name) {
        auto token = std::make_shared<Token>(Token{&released, std::move(name)});
        return [token] {};
    };
    {
        auto window = UpdaterWindow::create();
        ASSERT_TRUE(window);
        window->on_website_clicked(handler("website"));
        window->on_start_clicked(handler("start"));
        window->on_release_notes_clicked(handler("release notes"));
        window->on_exit_clicked(handler("exit"));
        // Building each handler destroys a temporary Token, which already recorded its name, so
        // those early names are cleared here.
        released.clear(); // the temporaries' copies
        // One drawn frame before the scope ends the window and releases the callbacks.
        ASSERT_TRUE(static_cast<trellis::HeadlessWindow&>(window->native_window()).draw_now());
    }
    // Here the callbacks are released in the reverse of the order in which they were set.
    EXPECT_EQ(released, (std::vector<std::string>{"exit", "release notes", "start", "website"}));
}

TEST(WindowTeardown, AWindowWithoutANativeWindowIsTornDownWithoutReleasingGraphics) {
    testing_support::ScopedPlatform guard(std::make_unique<trellis::HeadlessPlatform>());
    // The record is built and initialised directly, without UpdaterWindow::create.
    auto record = trellis::make_rc<ui_detail::UpdaterWindowRecord>();
    auto shared = std::make_shared<ui_detail::WindowShared>();
    shared->window = record.downgrade();
    ui_detail::init(record, shared);
    trellis::Weak<ui_detail::UpdaterWindowRecord> weak = record.downgrade();
    // Layout works without any native window: the state area sits at (8, 31) and is 384 by 170.
    EXPECT_EQ(record->item_geometry(node::STATE_AREA), (trellis::Rect{8, 31, 384, 170}));
    { auto gone = std::move(record); }
    EXPECT_FALSE(weak.upgrade().has_value());
    // As in entry 17, dropping the last strong reference frees the record, and the record lets go
    // of the shared part.
    EXPECT_EQ(shared.use_count(), 1) << "the window let go of the shared record";
}

} // namespace
} // namespace tessaly::testing_ui
