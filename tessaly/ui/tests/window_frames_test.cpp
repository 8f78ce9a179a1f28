// When the window draws and when the event loop has a reason to wake: the connecting animation
// wakes it only when its text changes, the busy bar at the frame rate, and nothing once the
// version is known; the window icon is decoded small, after the first frame.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tessaly_ui/window_layout.h"
#include "trellis/accessible_changes.h"
#include "trellis/accessible_objects.h"
#include "window_fixture.h"

namespace tessaly::testing_ui {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class WindowFramesTest : public WindowFixture {};

TEST_F(WindowFramesTest, TheConnectingTextWakesTheLoopOnlyWhenItsTextChanges) {
    struct Case {
        std::uint64_t millis;
        std::uint64_t next_change;
    };
    for (const Case& c : {Case{0, 501}, Case{500, 501}, Case{501, 1001}, Case{1000, 1001},
                          Case{1001, 1500}, Case{1499, 1500}, Case{1500, 2001}, Case{4600, 5001}}) {
        const std::uint64_t next = ui_detail::connecting_text_changes_at(c.millis);
        EXPECT_EQ(next, c.next_change) << c.millis << " ms";
        EXPECT_NE(ui_detail::connecting_text_at(next - 1), ui_detail::connecting_text_at(next));
    }

    // The clock starts at 0: the first change is 501 ms away.
    EXPECT_EQ(platform().frame_timer(), milliseconds(501));
    const int frames_before = native_.frame_count();
    for (int i = 0; i < 3000 / 10; ++i) {
        platform().advance_time(10ms);
        step();
    }
    // Three seconds: two cycles of three texts, one frame each.
    EXPECT_EQ(native_.frame_count() - frames_before, 6);
    EXPECT_LE(platform().frame_timer(), milliseconds(501));
    EXPECT_GT(platform().frame_timer(), milliseconds(16));
}

TEST_F(WindowFramesTest, OnceTheVersionIsKnownOnlyTheBusyBarArmsAFrameTimer) {
    window_.set_current_version("1.3.0");
    step();
    struct Case {
        UpdateState state;
        bool indeterminate;
        bool show_help;
        std::optional<milliseconds> timer;
    };
    const Case cases[] = {
        {UpdateState::Ready, false, false, std::nullopt},
        {UpdateState::Updating, false, false, std::nullopt},
        {UpdateState::Updating, true, false, milliseconds(16)},
        // The busy bar hidden behind the help panel wakes nobody.
        {UpdateState::Updating, true, true, std::nullopt},
        {UpdateState::Failed, false, false, std::nullopt},
        {UpdateState::Done, false, false, std::nullopt},
        {UpdateState::Done, false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.state) << " busy " << c.indeterminate
                                        << " help " << c.show_help);
        window_.set_state(c.state);
        window_.set_indeterminate(c.indeterminate);
        w_.show_help.set(c.show_help);
        step();
        EXPECT_EQ(platform().frame_timer(), c.timer);
        // Time passing while nothing moves draws nothing.
        const int frames = native_.frame_count();
        platform().advance_time(1500ms);
        step();
        if (!c.timer) {
            EXPECT_EQ(native_.frame_count(), frames);
        }
    }
}

TEST_F(WindowFramesTest, AnAccessibilityClientWatchesTheAnimatedTextOnlyWhileItIsShown) {
    trellis::AccessibleObjects objects;
    int reports = 0;
    trellis::AccessibleWatcher watcher(platform(), objects,
                                       [&](const auto&, const auto&) { ++reports; });
    watcher.start();
    // The drawing and the client's view both read the text now; it still changes three times
    // a cycle, and the client hears of each change.
    EXPECT_EQ(platform().frame_timer(), milliseconds(501));
    platform().advance_time(501ms);
    step();
    step();
    EXPECT_EQ(reports, 1);

    window_.set_current_version("1.3.0");
    step();
    step();
    EXPECT_EQ(platform().frame_timer(), std::nullopt) << "a hidden text's label wakes nobody";
    watcher.stop();
}

TEST_F(WindowFramesTest, TheIconIsDecodedSmallOnlyAfterTheFirstFrame) {
    UpdaterWindow second = create();
    auto& native = static_cast<trellis::HeadlessWindow&>(second.native_window());
    EXPECT_TRUE(native.icon().empty());
    ASSERT_TRUE(native.show().has_value());
    EXPECT_TRUE(native.icon().empty()) << "showing draws nothing yet";
    step();
    ASSERT_EQ(native.frame_count(), 1);
    EXPECT_EQ(native.icon().size(),
              (trellis::Size{trellis::WINDOW_ICON_SIZE, trellis::WINDOW_ICON_SIZE}));
    // The window item keeps the picture encoded: its full-size pixels are never held.
    EXPECT_TRUE(second.record().window_item.icon.get().empty());
    EXPECT_TRUE(second.record().window_item.icon.get().is_encoded());
}

} // namespace
} // namespace tessaly::testing_ui
