// What the window shows and how it reacts: the connecting animation, the state panels, the
// status line and the other bound texts, the enabled buttons, the help panel, the colours, and
// clicks that reach the callbacks through the runtime's hit-testing.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tessaly_ui/window_layout.h"
#include "window_fixture.h"

namespace tessaly::testing_ui {
namespace {

namespace node = ui_detail::node;
using trellis::Color;
using trellis::PushButton;

class WindowPanelsTest : public WindowFixture {
protected:
    // The window as it stands once the version check has answered.
    void connect() {
        // step() runs a frame after both versions are set, so the checks that follow see the ready
        // panel rather than the connecting text.
        window_.set_current_version("1.3.0");
        window_.set_new_version("1.3.1");
        step();
    }

    // Which callbacks fired, in order.
    void record_callbacks() {
        // Each handler appends its button's name, so fired_ lists, in order, the clicks that
        // reached a callback. The help button gets no handler here.
        window_.on_start_clicked([this] { fired_.push_back("start"); });
        window_.on_exit_clicked([this] { fired_.push_back("exit"); });
        window_.on_website_clicked([this] { fired_.push_back("website"); });
        window_.on_release_notes_clicked([this] { fired_.push_back("release notes"); });
    }

    std::vector<std::string> fired_;
};

TEST_F(WindowPanelsTest, UntilTheVersionIsKnownOnlyTheConnectingTextIsShown) {
    // Every other main element stays hidden until a version is known.
    EXPECT_TRUE(shown(node::CONNECTING_TEXT));
    for (std::uint32_t hidden : {node::HELP_BUTTON, node::HELP_ROW, node::ABOUT_BOX,
                                 node::STATE_AREA, node::START_BUTTON, node::EXIT_BUTTON})
        EXPECT_FALSE(shown(hidden)) << "node " << hidden;

    // Nothing is drawn where the help button will be, and clicking there does nothing.
    const trellis::Rect help = window_rect(node::HELP_BUTTON);
    // No pixel in the help button's place has the button face colour, so nothing is drawn there
    // yet.
    EXPECT_FALSE(any_pixel(help, Color::from_rgb(0xFBFBFB))) << "no button face";
    click(node::HELP_BUTTON);
    EXPECT_FALSE(w_.show_help.get());

    // A version of blanks is a version; only the empty text keeps the animation.
    window_.set_current_version(" ");
    EXPECT_FALSE(shown(node::CONNECTING_TEXT));
    EXPECT_TRUE(shown(node::READY_PANEL));
    EXPECT_EQ(w_.current_version_text.text.get(), " ");
    window_.set_current_version("");
    EXPECT_TRUE(shown(node::CONNECTING_TEXT));
    EXPECT_FALSE(shown(node::HELP_BUTTON));
}

TEST_F(WindowPanelsTest, TheConnectingTextAddsADotEveryHalfCycleAndKeepsThirteenCharacters) {
    struct Case {
        std::uint64_t millis;
        const char* text;
    };
    // The comparisons are strict: 500 still shows one dot, 1000 still two.
    for (const Case& c :
         {Case{0, "Connecting.  "}, Case{500, "Connecting.  "}, Case{501, "Connecting.. "},
          Case{1000, "Connecting.. "}, Case{1001, "Connecting..."}, Case{1499, "Connecting..."},
          Case{1500, "Connecting.  "}, Case{5001, "Connecting.. "}}) {
        // The cycle is 1500 ms in thirds, with each upper bound included: up to 500 shows one dot,
        // up to 1000 two, and below 1500 three. 1500 wraps back to one dot, and 5001 is 501 into
        // its cycle, so two. Blanks pad every phase to 13 characters.
        const std::string text = ui_detail::connecting_text_at(c.millis);
        EXPECT_EQ(text, c.text) << c.millis << " ms";
        EXPECT_EQ(text.size(), 13u);
    }

    // The shown text follows the platform's animation clock, and is centred again on its width.
    const std::string first = w_.connecting_text.text.get();
    const trellis::Rect before = w_.item_geometry(node::CONNECTING_TEXT);
    // After 1200 ms the text is in another phase, and its measured width changes. x is recomputed
    // as (400 − width) / 2 instead of being kept from the first frame.
    platform().advance_time(std::chrono::milliseconds(1200));
    EXPECT_NE(w_.connecting_text.text.get(), first);
    const trellis::Rect after = w_.item_geometry(node::CONNECTING_TEXT);
    EXPECT_NE(after.width, before.width);
    EXPECT_EQ(after.x, (400.0f - after.width) / 2);
}

TEST_F(WindowPanelsTest, EachStateShowsItsPanelAndEnablesItsButtons) {
    connect();
    struct Case {
        UpdateState state;
        std::uint32_t panel;
        bool start_enabled;
        bool exit_enabled;
    };
    const std::vector<std::uint32_t> panels{node::READY_PANEL, node::UPDATING_PANEL,
                                            node::FAILED_PANEL, node::DONE_PANEL};
    // Start is enabled only when ready, and exit is disabled only while updating. The start and
    // help buttons stay visible in every state, and exactly one of the four panels is shown.
    for (const Case& c : {Case{UpdateState::Ready, node::READY_PANEL, true, true},
                          Case{UpdateState::Updating, node::UPDATING_PANEL, false, false},
                          Case{UpdateState::Failed, node::FAILED_PANEL, false, true},
                          Case{UpdateState::Done, node::DONE_PANEL, false, true}}) {
        SCOPED_TRACE(static_cast<int>(c.state));
        window_.set_state(c.state);
        for (std::uint32_t panel : panels)
            EXPECT_EQ(shown(panel), panel == c.panel) << "panel node " << panel;
        EXPECT_EQ(w_.start_button.enabled.get(), c.start_enabled);
        EXPECT_EQ(w_.exit_button.enabled.get(), c.exit_enabled);
        EXPECT_TRUE(shown(node::START_BUTTON));
        EXPECT_TRUE(shown(node::HELP_BUTTON));
    }
}

TEST_F(WindowPanelsTest, TheReadyPanelShowsBothVersionsInTheirWeights) {
    connect();
    // The ready texts are fixed strings; only the two versions come from the setters, drawn extra
    // bold between regular labels.
    EXPECT_EQ(w_.ready_headline.text.get(), "Press Start to update Orvane");
    EXPECT_EQ(w_.version_label.text.get(), "Updating version");
    EXPECT_EQ(w_.current_version_text.text.get(), "1.3.0");
    EXPECT_EQ(w_.to_label.text.get(), "to");
    EXPECT_EQ(w_.new_version_text.text.get(), "1.3.1");
    EXPECT_EQ(w_.version_label.font_weight.get(), trellis::FONT_WEIGHT_REGULAR);
    EXPECT_EQ(w_.to_label.font_weight.get(), trellis::FONT_WEIGHT_REGULAR);
    EXPECT_EQ(w_.current_version_text.font_weight.get(), trellis::FONT_WEIGHT_EXTRA_BOLD);
    EXPECT_EQ(w_.new_version_text.font_weight.get(), trellis::FONT_WEIGHT_EXTRA_BOLD);
    EXPECT_EQ(w_.ready_headline.font_size.get(), 20.0f);
    EXPECT_EQ(w_.version_label.font_size.get(), 16.0f);
    EXPECT_EQ(w_.error_text.font_size.get(), 18.0f);
    EXPECT_EQ(w_.done_text.text.get(), "All done, bleep away!");
}

TEST_F(WindowPanelsTest, TheStatusLineIsStageSlashCountBlankStatus) {
    struct Case {
        std::int32_t stage;
        std::int32_t count;
        const char* status;
        const char* line;
    };
    // The line is stage, slash, count, a blank, then the status, and the blank stays when the
    // status is empty. Negative and extreme values are printed as given, and 16777217, one past
    // 2^24 where 32-bit floats stop holding every integer, still comes out digit for digit.
    for (const Case& c :
         {Case{1, 4, "", "1/4 "}, Case{2, 4, "Erasing...", "2/4 Erasing..."},
          Case{3, 4, "Programming...", "3/4 Programming..."}, Case{-1, 4, "x", "-1/4 x"},
          Case{INT_MIN, INT_MAX, "", "-2147483648/2147483647 "},
          Case{16777217, 4, "", "16777217/4 "}}) {
        window_.set_stage(c.stage);
        window_.set_stage_count(c.count);
        window_.set_status(c.status);
        EXPECT_EQ(w_.status_line.text.get(), c.line);
    }
}

TEST_F(WindowPanelsTest, ALineFeedInTheErrorStartsANewLineAndNothingWraps) {
    connect();
    window_.set_error_message("Failed to update UI: Timeout");
    window_.set_state(UpdateState::Failed);
    // The size is measured with one line, then compared after a second, shorter line is added: the
    // height doubles and the width stays that of the longer first line.
    const trellis::Size one_line = w_.error_size.get();
    window_.set_error_message("Failed to update UI: Timeout\nTry again");
    EXPECT_EQ(w_.error_text.text.get(), "Failed to update UI: Timeout\nTry again");
    EXPECT_EQ(w_.error_size.get().height, 2 * one_line.height);
    EXPECT_EQ(w_.error_size.get().width, one_line.width);

    // A line far wider than the state area stays one line and overhangs both edges equally.
    window_.set_error_message(std::string(200, 'W'));
    // The error text's rectangle is relative to the state area. Its centre at 384 / 2 = 192, with
    // x below 0, means it overhangs both edges by the same amount.
    const trellis::Rect wide = w_.item_geometry(node::ERROR_TEXT);
    EXPECT_EQ(wide.height, one_line.height);
    EXPECT_LT(wide.x, 0.0f);
    EXPECT_EQ(wide.x + wide.width / 2, 384.0f / 2);
}

TEST_F(WindowPanelsTest, TheProgressBarReceivesProgressAndBusyModeUnchanged) {
    connect();
    window_.set_state(UpdateState::Updating);
    // Progress and busy mode reach the bar as given, and 1.5 is not clamped to 1.
    window_.set_progress(0.4f);
    window_.set_indeterminate(true);
    EXPECT_TRUE(w_.progress_bar.indeterminate.get());
    EXPECT_EQ(w_.progress_bar.progress.get(), 0.4f);
    window_.set_indeterminate(false);
    window_.set_progress(1.5f);
    EXPECT_EQ(w_.progress_bar.progress.get(), 1.5f);
}

TEST_F(WindowPanelsTest, PointerClicksFireTheCallbackOfTheButtonUnderThePointer) {
    connect();
    record_callbacks();
    // Five clicks give four names because the help click only toggles the help panel.
    click(node::START_BUTTON);
    click(node::EXIT_BUTTON);
    click(node::HELP_BUTTON);
    click(node::WEBSITE_BUTTON);
    click(node::RELEASE_NOTES_BUTTON);
    EXPECT_EQ(fired_, (std::vector<std::string>{"start", "exit", "website", "release notes"}));
}

TEST_F(WindowPanelsTest, DisabledButtonsFireNothingWhenClicked) {
    connect();
    record_callbacks();
    window_.set_state(UpdateState::Updating);
    // A step() follows each state change before clicking, so each click meets the frame with the
    // new enabled flags. While Updating both buttons are off; in Failed and Done only start is.
    step();
    click(node::START_BUTTON);
    click(node::EXIT_BUTTON);
    window_.set_state(UpdateState::Failed);
    step();
    click(node::START_BUTTON);
    window_.set_state(UpdateState::Done);
    step();
    click(node::START_BUTTON);
    EXPECT_TRUE(fired_.empty());
    click(node::EXIT_BUTTON);
    EXPECT_EQ(fired_, std::vector<std::string>{"exit"});
}

TEST_F(WindowPanelsTest, AClickBeforeAnyHandlerIsRegisteredDoesNothing) {
    connect();
    // With no handler registered, the click is dropped and the state stays Ready.
    click(node::START_BUTTON);
    EXPECT_FALSE(w_.start_clicked.has_handler());
    EXPECT_EQ(window_.get_state(), UpdateState::Ready);
}

TEST_F(WindowPanelsTest, TheHelpButtonSwapsTheMainPanelForTheHelpPanelAndBack) {
    connect();
    window_.set_state(UpdateState::Updating);
    window_.set_stage(2);
    window_.set_status("Erasing...");
    window_.set_progress(0.25f);
    step();
    // The help button has an icon and no text, and the icon is kept to compare after each toggle.
    const trellis::Image question = w_.help_button.icon.get();
    EXPECT_EQ(w_.help_button.text.get(), "");
    EXPECT_EQ(question.size(), (trellis::Size{24, 24}));

    click(node::HELP_BUTTON);
    EXPECT_TRUE(w_.show_help.get());
    EXPECT_TRUE(shown(node::HELP_ROW));
    EXPECT_TRUE(shown(node::ABOUT_BOX));
    EXPECT_FALSE(shown(node::STATUS_LINE));
    EXPECT_FALSE(shown(node::START_BUTTON));
    const trellis::Image cross = w_.help_button.icon.get();
    // Opening help swaps the icon for another of the same 24 by 24 size and hides the main panel
    // and the bottom buttons.
    EXPECT_FALSE(cross == question);
    EXPECT_EQ(cross.size(), (trellis::Size{24, 24}));
    EXPECT_EQ(w_.website_button.text.get(), "Halcyra\nWebsite");

    // The update went on meanwhile; the panel comes back with what it reached.
    window_.set_progress(0.75f);
    // Progress set while help is shown is kept, so closing help shows the bar at 0.75 and the
    // status line as it was.
    click(node::HELP_BUTTON);
    EXPECT_FALSE(w_.show_help.get());
    EXPECT_TRUE(w_.help_button.icon.get() == question);
    EXPECT_TRUE(shown(node::STATUS_LINE));
    EXPECT_TRUE(shown(node::PROGRESS_BAR));
    EXPECT_EQ(w_.status_line.text.get(), "2/4 Erasing...");
    EXPECT_EQ(w_.progress_bar.progress.get(), 0.75f);
}

TEST_F(WindowPanelsTest, TheWindowKeepsItsTitleAndIcon) {
    EXPECT_EQ(w_.window_item.title.get(), "Orvane Firmware Update");
    // The title is set on both the window item and the native window. A later frame in another
    // state leaves both the title and the icon unchanged.
    EXPECT_EQ(native_.title(), "Orvane Firmware Update");
    const trellis::Image icon = native_.icon();
    EXPECT_EQ(icon.size(), (trellis::Size{trellis::WINDOW_ICON_SIZE, trellis::WINDOW_ICON_SIZE}));
    connect();
    window_.set_state(UpdateState::Failed);
    step();
    EXPECT_EQ(native_.title(), "Orvane Firmware Update");
    EXPECT_TRUE(native_.icon() == icon) << "decoded once, for the first frame";
}

TEST_F(WindowPanelsTest, LightTextsAreDrawnInTheForegroundOnTheLightBackground) {
    connect();
    // The pixel at 2, 297 lies near a corner of the window, where only the background is drawn.
    EXPECT_EQ(pixel(2, 297), Color::from_rgb(0xFAFAFA));
    for (trellis::TextItem* text :
         {&w_.connecting_text, &w_.ready_headline, &w_.version_label, &w_.current_version_text,
          &w_.to_label, &w_.new_version_text, &w_.status_line, &w_.error_text, &w_.done_text})
        EXPECT_EQ(text->color.get(), Color::from_rgb(0x000000, 0xE6));
    // Antialiased glyphs blend towards the text colour: their darkest pixels are that colour
    // over the background.
    const Color ink = Color::from_rgb(0x191919);
    // Black at alpha 0xE6 (230) over the 0xFA (250) background leaves 250 × 25 / 255 ≈ 24.5, which
    // rounds to 0x19 (25). Finding that colour in the headline shows the text was drawn in its own
    // colour.
    EXPECT_TRUE(any_pixel(window_rect(node::READY_HEADLINE), ink));
}

class DarkWindowPanelsTest : public WindowFixture {
protected:
    // The same fixture in the dark colour scheme, where the background and text colours change but
    // the title does not.
    DarkWindowPanelsTest() : WindowFixture(trellis::ColorScheme::Dark) {}
};

TEST_F(DarkWindowPanelsTest, DarkTextsAreWhiteOnTheDarkBackground) {
    window_.set_current_version("1.3.0");
    step();
    // Setting only the current version is enough to leave the connecting text and show the ready
    // headline.
    EXPECT_EQ(pixel(2, 297), Color::from_rgb(0x1C1C1C));
    EXPECT_EQ(w_.ready_headline.color.get(), Color::from_rgb(0xFFFFFF));
    EXPECT_TRUE(any_pixel(window_rect(node::READY_HEADLINE), Color::from_rgb(0xFFFFFF)));
    EXPECT_EQ(w_.window_item.title.get(), "Orvane Firmware Update");
}

} // namespace
} // namespace tessaly::testing_ui
