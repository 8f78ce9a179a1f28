/*
 * Tests of UpdaterWindow against a headless back end: its starting values, the fixed values of
 * UpdateState, how its properties and callbacks behave, weak handles across threads, run() ending
 * on a close request or a failed loop, and the background drawn for each color scheme. Each
 * fixture test builds a HeadlessPlatform with the fixture's color scheme and holds it in guard_
 * for the test's lifetime. Windows come from create(), so they are made while that platform is
 * installed. The last test uses no fixture and runs only where neither an X nor a Wayland display
 * is named.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "support/fatal.h"
#include "tessaly_ui/updater_window.h"
#include "testing/scoped_platform.h"
#include "trellis/backends/default_platform.h"
#include "trellis/backends/headless.h"

namespace {

using tessaly::UpdaterWindow;
using tessaly::UpdateState;
using tessaly::WeakWindowHandle;
using trellis::ColorScheme;
using trellis::HeadlessPlatform;
using trellis::HeadlessWindow;

// The color scheme goes straight to the HeadlessPlatform. ColorScheme::Unknown stands for a
// platform that reports none, and DarkUpdaterWindowTest passes Dark.
class UpdaterWindowTest : public ::testing::Test {
protected:
    explicit UpdaterWindowTest(ColorScheme scheme = ColorScheme::Unknown)
        : guard_(std::make_unique<HeadlessPlatform>(scheme)) {}

    // The downcast holds because the constructor always puts a HeadlessPlatform into guard_.
    HeadlessPlatform& platform() { return static_cast<HeadlessPlatform&>(guard_.platform()); }
    static HeadlessWindow& headless(const UpdaterWindow& window) {
        // The downcast relies on the window having been created while the headless platform was
        // installed, as every fixture test does through create().
        return static_cast<HeadlessWindow&>(window.native_window());
    }
    // A failed UpdaterWindow::create() is recorded as a non-fatal test failure carrying the
    // error's debug text.
    static UpdaterWindow create() {
        auto window = UpdaterWindow::create();
        if (!window)
            ADD_FAILURE() << window.error().debug_text();
        return std::move(*window);
    }

    testing_support::ScopedPlatform guard_;
};

TEST_F(UpdaterWindowTest, StartsWithTheValuesItsApplicationRelies) {
    UpdaterWindow window = create();
    EXPECT_EQ(window.get_state(), UpdateState::Ready);
    EXPECT_EQ(window.get_stage(), 1);
    EXPECT_EQ(window.get_stage_count(), 4);
    EXPECT_EQ(window.get_status(), "");
    EXPECT_EQ(window.get_current_version(), "");
    EXPECT_EQ(window.get_new_version(), "");
    EXPECT_EQ(window.get_error_message(), "");
    EXPECT_EQ(window.get_progress(), 0.0F);
    EXPECT_FALSE(window.get_indeterminate());
    EXPECT_FALSE(window.record().show_help.get());
    EXPECT_TRUE(window.record().connecting.get());
    for (auto* slot : {&window.record().start_clicked, &window.record().exit_clicked,
                       &window.record().website_clicked, &window.record().release_notes_clicked})
        EXPECT_FALSE(slot->has_handler());

    const trellis::NativeWindow& native = window.native_window();
    EXPECT_FALSE(native.is_visible()) << "not shown before run";
    EXPECT_EQ(native.title(), "Orvane Firmware Update");
    EXPECT_EQ(native.attributes().width, 400);
    EXPECT_EQ(native.attributes().height, 300);
    EXPECT_FALSE(native.attributes().resizable);
}

// The size is checked when compiling, and each enumerator's number is checked at run time.
TEST_F(UpdaterWindowTest, UpdateStateIsOneByteWithFixedValues) {
    static_assert(sizeof(UpdateState) == 1);
    EXPECT_EQ(static_cast<int>(UpdateState::Ready), 0);
    EXPECT_EQ(static_cast<int>(UpdateState::Updating), 1);
    EXPECT_EQ(static_cast<int>(UpdateState::Failed), 2);
    EXPECT_EQ(static_cast<int>(UpdateState::Done), 3);
}

// connecting is true only for an exactly empty current version, so a single space already counts
// as a version.
TEST_F(UpdaterWindowTest, ConnectingFollowsTheCurrentVersionExactly) {
    UpdaterWindow window = create();
    window.set_current_version(" ");
    EXPECT_FALSE(window.record().connecting.get());
    window.set_current_version("");
    EXPECT_TRUE(window.record().connecting.get());
}

// The binding runs once on the first get(), making the count 1. Writing 0.0, the value progress
// already holds, leaves the bound value valid, so the next get() does not re-run it and the count
// stays 1. Writing 0.5 changes the value, and the following get() makes the count 2.
TEST_F(UpdaterWindowTest, WritingTheValueAPropertyHoldsTriggersNoReevaluation) {
    UpdaterWindow window = create();
    int evaluations = 0;
    trellis::Property<float> bar;
    bar.set_binding([&] {
        ++evaluations;
        return window.record().progress.get();
    });
    bar.get();
    window.set_progress(0.0F);
    bar.get();
    EXPECT_EQ(evaluations, 1);
    window.set_progress(0.5F);
    bar.get();
    EXPECT_EQ(evaluations, 2);
}

TEST_F(UpdaterWindowTest, CallbacksReachTheirHandlers) {
    UpdaterWindow window = create();
    std::string fired;
    window.invoke_start_clicked(); // no handler yet: nothing happens
    window.on_start_clicked([&] { fired += "start "; });
    window.on_exit_clicked([&] { fired += "exit "; });
    window.on_website_clicked([&] { fired += "website "; });
    window.on_release_notes_clicked([&] { fired += "notes "; });
    window.invoke_start_clicked();
    window.invoke_exit_clicked();
    window.invoke_website_clicked();
    window.invoke_release_notes_clicked();
    EXPECT_EQ(fired, "start exit website notes ");
}

// The handler replaces the start handler while that same handler is running. This throws
// support::FatalError, so FAIL() is reached only if invoke_start_clicked() returns normally.
TEST_F(UpdaterWindowTest, AHandlerThatReplacesItselfWhileRunningIsAFatalError) {
    UpdaterWindow window = create();
    window.on_start_clicked([&] { window.on_start_clicked([] {}); });
    try {
        window.invoke_start_clicked();
        FAIL() << "no fatal error";
    } catch (const support::FatalError& error) {
        EXPECT_EQ(error.message(), "Callback Handler set while called");
    }
}

// upgrade() yields the window only on the thread that created it and only until the window is
// destroyed. A default-constructed handle never yields one.
TEST_F(UpdaterWindowTest, AWeakHandleYieldsTheWindowOnlyOnItsThreadAndWhileItExists) {
    std::optional<UpdaterWindow> window = create();
    WeakWindowHandle handle = window->as_weak();
    ASSERT_TRUE(handle.upgrade().has_value());
    EXPECT_EQ(handle.upgrade()->get_stage(), 1);

    bool upgraded_on_worker = true;
    std::thread([copy = handle, &upgraded_on_worker] {
        upgraded_on_worker = copy.upgrade().has_value();
    }).join();
    EXPECT_FALSE(upgraded_on_worker);

    window.reset();
    EXPECT_FALSE(handle.upgrade().has_value());
    EXPECT_FALSE(WeakWindowHandle().upgrade().has_value());
}

// The promise orders the steps: the window is destroyed on this thread before the worker's handle
// tries to upgrade, and only after that does the worker drop the last handle.
TEST_F(UpdaterWindowTest, TheLastWeakHandleMayGoOnAWorkerAfterTheWindow) {
    std::optional<UpdaterWindow> window = create();
    WeakWindowHandle handle = window->as_weak();
    std::promise<void> window_dropped;
    std::thread worker([held = std::move(handle), dropped = window_dropped.get_future()]() mutable {
        dropped.wait();
        EXPECT_FALSE(held.upgrade().has_value());
        // `held` goes with this thread: the record's memory is released here.
    });
    window.reset();
    window_dropped.set_value();
    worker.join();
}

// run() shows the window and runs the job posted before it. The close request, injected from
// another thread, ends the loop, and run() returns success with the window hidden.
TEST_F(UpdaterWindowTest, ClosingTheWindowEndsRunWithSuccessAndHidesIt) {
    UpdaterWindow window = create();
    std::vector<std::string> seen;
    window.set_new_version("1.3.1");
    // Posted before run: runs once the loop runs, with the window shown.
    WeakWindowHandle handle = window.as_weak();
    ASSERT_TRUE(trellis::post([handle, &seen] {
        if (auto w = handle.upgrade()) {
            seen.push_back(w->get_new_version());
            w->set_status("from a job");
        }
    }));
    // The injection is made from a separate thread, so it reaches the platform while run() is
    // looping on this one.
    std::thread user([&] { platform().inject_close_request(window.native_window()); });
    auto ran = window.run();
    user.join();
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().debug_text());
    EXPECT_FALSE(window.native_window().is_visible());
    EXPECT_EQ(seen, std::vector<std::string>{"1.3.1"});
    EXPECT_EQ(window.get_status(), "from a job");
}

// The posted close_requested() ends the first run successfully. The second run shows the window
// again and then fails in the loop with EventLoopEnded. Because that run fails, the window is not
// hidden and stays visible.
TEST_F(UpdaterWindowTest, AFailingEventLoopIsReturnedWithoutHidingTheWindow) {
    UpdaterWindow window = create();
    ASSERT_TRUE(trellis::post([&] { window.native_window().close_requested(); }));
    ASSERT_TRUE(window.run());
    // The loop runs once per platform: a second run fails in the loop, after showing.
    auto again = window.run();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), trellis::PlatformError::Kind::EventLoopEnded);
    EXPECT_TRUE(window.native_window().is_visible());
}

// An unreported scheme gets the light palette: a black foreground at alpha 0xE6 and an opaque
// 0xFAFAFA background, read here near the bottom-left corner.
TEST_F(UpdaterWindowTest, ALightOrUnreportedSchemeDrawsTheLightBackground) {
    UpdaterWindow window = create();
    EXPECT_EQ(window.record().shared->palette.foreground.get(), (trellis::Color{0, 0, 0, 0xE6}));
    ASSERT_TRUE(headless(window).draw_now());
    EXPECT_EQ(headless(window).pixel(2, 297), 0xFFFAFAFAU);
}

class DarkUpdaterWindowTest : public UpdaterWindowTest {
protected:
    DarkUpdaterWindowTest() : UpdaterWindowTest(ColorScheme::Dark) {}
};

// With ColorScheme::Dark, the foreground is opaque white and the top-left pixel shows the dark
// background.
TEST_F(DarkUpdaterWindowTest, ADarkSchemeDrawsTheDarkBackground) {
    UpdaterWindow window = create();
    EXPECT_EQ(window.record().shared->palette.foreground.get(),
              (trellis::Color{0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(headless(window).draw_now());
    EXPECT_EQ(headless(window).pixel(0, 0), 0xFF1C1C1CU);
}

// Windows always has its desktop: only a Linux session can lack a display.
#ifndef _WIN32
TEST(UpdaterWindowCreate, FailsWithThePlatformErrorWhenNoBackEndCanBeCreated) {
    // No platform installed and no display: the default back end cannot start, and its error is
    // what create() returns.
    ASSERT_EQ(trellis::installed_platform(), nullptr);
    // A display variable that is set but empty counts as absent, just like one that is unset.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0'))
        GTEST_SKIP() << "a display is available";
    // Without it a Wayland client finds no default compositor socket either.
    ::unsetenv("XDG_RUNTIME_DIR");
    // create() fails with BackendUnavailable, and its debug text is the same as the one
    // create_default_platform() produces directly. The failed create() leaves no platform
    // installed.
    auto window = UpdaterWindow::create();
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().kind(), trellis::PlatformError::Kind::BackendUnavailable);
    auto backend = trellis::create_default_platform();
    ASSERT_FALSE(backend);
    EXPECT_EQ(window.error().debug_text(), backend.error().debug_text());
    EXPECT_EQ(trellis::installed_platform(), nullptr);
}
#endif

} // namespace
