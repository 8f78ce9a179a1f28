// The demo component as the content of a headless native window: the platform's loop draws it
// with the same drawing layer, redraws only after a change, and delivers injected input.
#include <gtest/gtest.h>

#include "demo_component.h"
#include "testing/scoped_platform.h"
#include "trellis/backends/headless.h"
#include "trellis/item_tree_content.h"
#include "widget_look.h"

namespace trellis {
namespace {

using testing_support::ScopedPlatform;

using demo::DemoComponent;

class HeadlessContentTest : public ::testing::Test {
protected:
    HeadlessContentTest()
        : scoped_(std::make_unique<HeadlessPlatform>()),
          platform_(static_cast<HeadlessPlatform&>(scoped_.platform())), demo_({"Exit"}),
          content_(demo_) {
        // The window is created through the platform, so the platform's own loop is what later
        // draws into it and delivers input to it.
        auto window = platform_.create_window(WindowAttributes{400, 300, false});
        EXPECT_TRUE(window.has_value());
        // Ownership moves from the returned base pointer into window_; the static_cast relies on
        // the headless platform handing out HeadlessWindow objects.
        window_.reset(static_cast<HeadlessWindow*>(window->release()));
        window_->set_content(&content_);
        EXPECT_TRUE(window_->show().has_value());
        demo_.start.clicked = [this] { ++clicks_; };
    }
    // The window's pointer to content_ is cleared before any member is destroyed, so it never
    // points at a destroyed content.
    ~HeadlessContentTest() override { window_->set_content(nullptr); }

    // Runs one iteration of the platform's loop. ASSERT_TRUE inside a helper only returns from the
    // helper, so a failed step is recorded but the test body carries on.
    void step() { ASSERT_TRUE(platform_.step().has_value()); }
    // Coordinates are truncated toward zero, and the window's ARGB value is turned into a Color so
    // it compares with the look's colours.
    Color pixel(float x, float y) {
        return Color::from_argb(window_->pixel(static_cast<int>(x), static_cast<int>(y)));
    }
    // Press and release are both queued first and then a single step delivers them, so one loop
    // iteration sees the whole click.
    void click(Point p) {
        platform_.inject_pointer_event(
            *window_, PointerEvent{PointerEvent::Kind::Pressed, p.x, p.y, PointerButton::Left});
        platform_.inject_pointer_event(
            *window_, PointerEvent{PointerEvent::Kind::Released, p.x, p.y, PointerButton::Left});
        step();
    }

    // Declaration order is construction order: scoped_ must exist before platform_ is bound from
    // it, and demo_ before content_ is built on it. window_ is declared last, so it is destroyed
    // first.
    ScopedPlatform scoped_;
    HeadlessPlatform& platform_;
    DemoComponent demo_;
    ItemTreeContent content_;
    std::unique_ptr<HeadlessWindow> window_;
    int clicks_ = 0;
};

// frame_count grows only on a loop step that actually draws, so an unchanged tree must leave it
// where it was.
TEST_F(HeadlessContentTest, LoopDrawsTheTreeAndRedrawsOnlyAfterAChange) {
    step();
    const int first = window_->frame_count();
    EXPECT_GE(first, 1);
    EXPECT_EQ(pixel(2, 2), Color::from_rgb(0xFAFAFA));
    step();
    EXPECT_EQ(window_->frame_count(), first);

    // The bar is read before the change. At 0.5 the filled part covers the left half, so a quarter
    // of the width lies inside it and three quarters lies outside it.
    const Rect bar = demo_.item_geometry(DemoComponent::PROGRESS_ROOT);
    demo_.progress.progress.set(0.5f);
    step();
    EXPECT_EQ(window_->frame_count(), first + 1);
    EXPECT_EQ(pixel(bar.x + bar.width / 4, bar.y + 5), look::LIGHT_ACCENT);
    EXPECT_NE(pixel(bar.x + bar.width * 3 / 4, bar.y + 5), look::LIGHT_ACCENT);
}

// The click goes through the platform's injected events and the loop, not through direct calls on
// the content.
TEST_F(HeadlessContentTest, InjectedClicksReachTheButtonThroughHitTesting) {
    step();
    const Rect start = demo_.item_geometry(DemoComponent::START_ROOT);
    click(Point{start.x + 10, start.y + 10});
    EXPECT_EQ(clicks_, 1);
    // Disabling the button before the second click keeps the handler from running, so the count
    // stays at 1.
    demo_.start.enabled.set(false);
    click(Point{start.x + 10, start.y + 10});
    EXPECT_EQ(clicks_, 1);
}

// The column start.x + 1 lies on the button's edge, where the focus border is drawn.
TEST_F(HeadlessContentTest, TabShowsTheFocusBorderInTheNextFrame) {
    step();
    const Rect start = demo_.item_geometry(DemoComponent::START_ROOT);
    const Color before = pixel(start.x + 1, start.y + 10);
    platform_.inject_key_event(*window_, KeyEvent{KeyEvent::Kind::Pressed, Key::Tab, false});
    step();
    EXPECT_NE(pixel(start.x + 1, start.y + 10), before);
    // Shift+Tab wraps round to the panel's button: the start button's border goes.
    platform_.inject_key_event(*window_, KeyEvent{KeyEvent::Kind::Pressed, Key::Tab, true});
    step();
    EXPECT_EQ(pixel(start.x + 1, start.y + 10), before);
}

// While the bar is indeterminate, advancing the platform's clock by 16 ms alone is enough to cause
// a new frame.
TEST_F(HeadlessContentTest, BusyBarAnimatesWithTheAnimationClock) {
    demo_.progress.indeterminate.set(true);
    step();
    const int frames = window_->frame_count();
    platform_.advance_time(std::chrono::milliseconds(16));
    step();
    EXPECT_EQ(window_->frame_count(), frames + 1);
    // Not busy any more: the clock no longer matters to the picture.
    demo_.progress.indeterminate.set(false);
    // This step draws the change back to a plain bar, so `still` already counts that frame.
    step();
    const int still = window_->frame_count();
    platform_.advance_time(std::chrono::milliseconds(16));
    step();
    EXPECT_EQ(window_->frame_count(), still);
}

} // namespace
} // namespace trellis
