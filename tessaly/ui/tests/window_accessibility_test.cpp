// The window's answers to assistive technology: roles, labels and button states by node, the
// progress bar's values, and the default action, which presses a button even while disabled.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "trellis/accessible_tree.h"
#include "window_fixture.h"

namespace tessaly::testing_ui {
namespace {

namespace node = ui_detail::node;
using trellis::AccessibilityAction;
using trellis::AccessibleRole;
using Kind = trellis::AccessibleProperty;
using trellis::AccessibleValue;

// Fixture helpers: ask reads one accessible property of node n and yields nullopt when the node
// has no such property, and press triggers the default action on node n through the same calls an
// assistive-technology client makes.
class WindowAccessibilityTest : public WindowFixture {
protected:
    std::optional<AccessibleValue> ask(std::uint32_t n, Kind kind) {
        return w_.accessible_property(n, kind);
    }
    void press(std::uint32_t n) { w_.accessibility_action(n, AccessibilityAction::default_action); }
};

// Nine nodes are listed by role and eight more are added as texts below, which makes seventeen.
// Every other node from 0 to 80 must report AccessibleRole::none.
TEST_F(WindowAccessibilityTest, SeventeenNodesHaveARoleAndEveryOtherHasNone) {
    struct Case {
        std::uint32_t node;
        AccessibleRole role;
    };
    std::vector<Case> cases{{5, AccessibleRole::button},
                            {13, AccessibleRole::text},
                            {16, AccessibleRole::button},
                            {17, AccessibleRole::button},
                            {32, AccessibleRole::image},
                            {33, AccessibleRole::text},
                            {47, AccessibleRole::progress_indicator},
                            {53, AccessibleRole::button},
                            {54, AccessibleRole::button}};
    // These eight texts are the headline, version lines, status line and final messages that the
    // label test below also reads.
    for (std::uint32_t text : {40u, 42u, 43u, 44u, 45u, 46u, 51u, 52u})
        cases.push_back({text, AccessibleRole::text});
    // The range runs past the item tree's end, so the role query is also checked on nodes that do
    // not exist.
    for (std::uint32_t n = 0; n <= 80; ++n) {
        AccessibleRole expected = AccessibleRole::none;
        for (const Case& c : cases) {
            if (c.node == n)
                expected = c.role;
        }
        EXPECT_EQ(w_.accessible_role(n), expected) << "node " << n;
        // Exactly the nodes the table flags accessible have a role.
        if (n < ui_detail::WINDOW_ITEM_TREE.size() &&
            !ui_detail::WINDOW_ITEM_TREE[n].is_dynamic()) {
            EXPECT_EQ(ui_detail::WINDOW_ITEM_TREE[n].accessible, expected != AccessibleRole::none);
        }
    }
}

// Each label is the text the element shows, after the property setters above have run. For
// example, stage 3 with status "Programming..." reads "3/4 Programming...".
TEST_F(WindowAccessibilityTest, LabelsAreTheTextsTheElementsShowAndFollowTheirProperties) {
    window_.set_current_version("1.3.0");
    window_.set_new_version("1.3.1");
    window_.set_error_message("Failed to update UI: Timeout");
    window_.set_stage(3);
    window_.set_status("Programming...");
    struct Case {
        std::uint32_t node;
        std::string label;
    };
    // Node 5 is a button whose label is the empty string. The Halcyra label keeps its line feed as
    // it is shown.
    for (const Case& c :
         {Case{5, ""}, Case{16, "Halcyra\nWebsite"}, Case{17, "Release Notes"},
          Case{32, std::string(trellis::AboutBox::CAPTION)},
          Case{33, trellis::AboutBox::version_text()}, Case{40, "Press Start to update Orvane"},
          Case{42, "Updating version"}, Case{43, "1.3.0"}, Case{44, "to"}, Case{45, "1.3.1"},
          Case{46, "3/4 Programming..."}, Case{51, "Failed to update UI: Timeout"},
          Case{52, "All done, bleep away!"}, Case{53, "Start"}, Case{54, "Exit"}})
        EXPECT_EQ(ask(c.node, Kind::label), AccessibleValue(c.label)) << "node " << c.node;

    // The status line's label follows a later status change without any other step, giving "3/4
    // Erasing...".
    window_.set_status("Erasing...");
    EXPECT_EQ(ask(46, Kind::label), AccessibleValue("3/4 Erasing..."));
    // Node 13's label is animated: after 600 ms of the platform's advanced time it differs from
    // before and equals the connecting text's current value.
    const std::optional<AccessibleValue> connecting = ask(13, Kind::label);
    platform().advance_time(std::chrono::milliseconds(600));
    EXPECT_NE(ask(13, Kind::label), connecting) << "the animation moved on";
    EXPECT_EQ(ask(13, Kind::label), AccessibleValue(w_.connecting_text.text.get()));
}

TEST_F(WindowAccessibilityTest, ButtonsReportTheirStatesAndOtherNodesAnswerNoValue) {
    EXPECT_EQ(ask(5, Kind::checkable), AccessibleValue(false));
    EXPECT_EQ(ask(5, Kind::checked), AccessibleValue(false));
    EXPECT_EQ(ask(5, Kind::enabled), AccessibleValue(true));
    // A property a node does not carry, such as a button's value or a text's enabled state, is
    // nullopt rather than a default.
    EXPECT_EQ(ask(5, Kind::value), std::nullopt) << "a button has no value";
    EXPECT_EQ(ask(40, Kind::enabled), std::nullopt) << "a text has no enabled state";
    EXPECT_EQ(ask(41, Kind::label), std::nullopt) << "the spacer";
    EXPECT_EQ(ask(15, Kind::label), std::nullopt) << "the about box itself";
    // Node 0, a dynamic node and node 200, which lies beyond the tree, all answer nothing.
    EXPECT_EQ(ask(0, Kind::label), std::nullopt);
    EXPECT_EQ(ask(60, Kind::label), std::nullopt) << "a dynamic node";
    EXPECT_EQ(ask(200, Kind::label), std::nullopt);
    EXPECT_EQ(ask(53, Kind::description), std::nullopt);

    struct Case {
        UpdateState state;
        bool start;
        bool exit;
    };
    // Start is enabled only in Ready. Exit is disabled only while Updating.
    for (const Case& c :
         {Case{UpdateState::Ready, true, true}, Case{UpdateState::Updating, false, false},
          Case{UpdateState::Failed, false, true}, Case{UpdateState::Done, false, true}}) {
        window_.set_state(c.state);
        EXPECT_EQ(ask(53, Kind::enabled), AccessibleValue(c.start)) << static_cast<int>(c.state);
        EXPECT_EQ(ask(54, Kind::enabled), AccessibleValue(c.exit)) << static_cast<int>(c.state);
        // Node 5 and the website and release-notes buttons stay enabled in every state.
        for (std::uint32_t always : {5u, 16u, 17u})
            EXPECT_EQ(ask(always, Kind::enabled), AccessibleValue(true));
    }
}

// The value is the progress as a double, not clamped: 1.5 stays 1.5. Each float converts exactly
// to double, so the exact comparison holds even for 1/75000.
TEST_F(WindowAccessibilityTest, TheProgressBarReportsItsValueUnclampedAndNoneWhileBusy) {
    for (float progress : {0.5f, 0.25f, 1.0f, 1.5f, 1.0f / 75000.0f}) {
        window_.set_progress(progress);
        EXPECT_EQ(ask(47, Kind::value), AccessibleValue(double{progress}));
    }
    // While indeterminate the value disappears, but the 0..1 bounds are still reported. The bar
    // never has a label.
    window_.set_indeterminate(true);
    EXPECT_EQ(ask(47, Kind::value), std::nullopt);
    EXPECT_EQ(ask(47, Kind::value_maximum), AccessibleValue(1.0));
    EXPECT_EQ(ask(47, Kind::value_minimum), AccessibleValue(0.0));
    EXPECT_EQ(ask(47, Kind::label), std::nullopt);
}

// What the update says as it goes, and how it ended, is read out without the user moving.
TEST_F(WindowAccessibilityTest, TheStatusLineAndTheFinalMessagesAreLiveRegions) {
    // Only the status line and the error and done texts answer the live property, with true. Every
    // other node answers nothing.
    for (std::uint32_t n = 0; n <= 80; ++n) {
        const bool live = n == node::STATUS_LINE || n == node::ERROR_TEXT || n == node::DONE_TEXT;
        EXPECT_EQ(ask(n, Kind::live), live ? std::optional<AccessibleValue>(true) : std::nullopt)
            << "node " << n;
    }
}

TEST_F(WindowAccessibilityTest, OnlyTheFiveButtonsOfferTheDefaultAction) {
    for (std::uint32_t n = 0; n <= 80; ++n) {
        // The same five nodes that have the button role are the only ones offering an action.
        const bool button = n == 5 || n == 16 || n == 17 || n == 53 || n == 54;
        EXPECT_EQ(w_.supported_accessibility_actions(n),
                  button ? trellis::AccessibilityActions{AccessibilityAction::default_action}
                         : trellis::AccessibilityActions{})
            << "node " << n;
    }
}

TEST_F(WindowAccessibilityTest, TheDefaultActionPressesButtonsThatAreDisabledOrHidden) {
    std::vector<std::string> fired;
    window_.on_start_clicked([&] { fired.push_back("start"); });
    window_.on_exit_clicked([&] { fired.push_back("exit"); });
    window_.on_website_clicked([&] { fired.push_back("website"); });
    window_.on_release_notes_clicked([&] { fired.push_back("release notes"); });

    // Still connecting: every button is hidden, yet each can be pressed.
    press(node::WEBSITE_BUTTON);
    press(node::RELEASE_NOTES_BUTTON);
    // The help button has no click handler here. Pressing it toggles show_help instead, so the
    // second press below turns it off again.
    press(node::HELP_BUTTON);
    EXPECT_TRUE(w_.show_help.get());
    // The help panel then shows beside the animation, still without the help button.
    EXPECT_TRUE(shown(node::HELP_ROW));
    EXPECT_TRUE(shown(node::CONNECTING_TEXT));
    EXPECT_FALSE(shown(node::HELP_BUTTON));
    EXPECT_FALSE(shown(node::STATE_AREA));
    press(node::HELP_BUTTON);
    EXPECT_FALSE(w_.show_help.get());

    window_.set_current_version("1.3.0");
    window_.set_state(UpdateState::Failed);
    // Failed is set before the press so that Start is pressed while disabled. The handler still
    // fires, as it does again while Updating.
    press(node::START_BUTTON); // disabled for the pointer
    window_.set_state(UpdateState::Updating);
    press(node::START_BUTTON);
    press(node::EXIT_BUTTON);
    // The handlers fire in press order, once per press. The help presses add nothing to the list.
    EXPECT_EQ(fired,
              (std::vector<std::string>{"website", "release notes", "start", "start", "exit"}));

    // Other nodes do nothing.
    fired.clear();
    // A text, the window, the start button's touch area and a node beyond the tree all do nothing
    // when pressed.
    press(node::READY_HEADLINE);
    press(node::WINDOW);
    press(56); // the start button's touch area
    press(500);
    EXPECT_TRUE(fired.empty());
}

TEST_F(WindowAccessibilityTest, TheDefaultActionInStateFailedLetsAnUpdateStartAgain) {
    // The application's start handler accepts ready and failed alike.
    window_.on_start_clicked([this] {
        const UpdateState state = window_.get_state();
        if (state == UpdateState::Ready || state == UpdateState::Failed)
            window_.set_state(UpdateState::Updating);
    });
    window_.set_current_version("1.3.0");
    window_.set_state(UpdateState::Failed);
    step();
    // The pointer click is ignored because Start is disabled in Failed. Only the accessibility
    // press below reaches the handler.
    click(node::START_BUTTON);
    EXPECT_EQ(window_.get_state(), UpdateState::Failed) << "the pointer cannot press it";
    press(node::START_BUTTON);
    EXPECT_EQ(window_.get_state(), UpdateState::Updating);
}

// The tree is built from the window as it is now, and only shown nodes appear. The about box, the
// connecting text and the website and release-notes buttons are absent from the expected list.
TEST_F(WindowAccessibilityTest, TheRuntimesAccessibleTreeShowsTheShownNodesWithTheirLabels) {
    window_.set_current_version("1.3.0");
    window_.set_new_version("1.3.1");
    const trellis::AccessibleNode root = trellis::build_accessible_tree(w_);
    std::vector<std::string> labels;
    // The walk is depth-first with the parent before its children, so the labels come out in tree
    // order.
    std::function<void(const trellis::AccessibleNode&)> walk = [&](const auto& n) {
        if (n.role != AccessibleRole::none)
            labels.push_back(n.label().value_or("<none>"));
        for (const auto& child : n.children)
            walk(child);
    };
    walk(root);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"", "Press Start to update Orvane", "Updating version",
                                        "1.3.0", "to", "1.3.1", "Start", "Exit"}));
}

} // namespace
} // namespace tessaly::testing_ui
