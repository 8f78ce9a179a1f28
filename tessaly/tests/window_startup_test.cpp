#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "startup.h"
#include "support/fatal.h"
#include "tessaly_ui/updater_window.h"
#include "trellis/backends/headless.h"

namespace {

using ::testing::ExitedWithCode;

// Runs the window's life on a headless platform in a child process. A job posted before the
// window exists (so it runs first once the loop runs) checks what start-up left and closes
// the window; a failed check is a fatal error, so the exit code tells the outcome.
[[noreturn]] void run_headless_window_and_exit() {
    auto installed = trellis::install_platform(std::make_unique<trellis::HeadlessPlatform>());
    if (!installed)
        std::_Exit(2);
    auto posted = trellis::post([] {
        trellis::NativeWindow* native = trellis::installed_platform()->windows().at(0);
        auto& record = dynamic_cast<tessaly::ui_detail::UpdaterWindowRecord&>(*native->content());
        if (!native->is_visible() || record.new_version.get() != "1.3.1")
            support::raise_fatal("new-version was not set before the window ran");
        for (trellis::Callback* slot : {&record.start_clicked, &record.exit_clicked,
                                        &record.website_clicked, &record.release_notes_clicked})
            if (!slot->has_handler())
                support::raise_fatal("a handler is missing");
        native->close_requested();
    });
    if (!posted)
        std::_Exit(3);
    std::_Exit(support::run_ui_thread(tessaly::run_window));
}

TEST(WindowStartup, RunsTheWindowWithItsVersionAndHandlersAndExitsWithZeroWhenClosed) {
    EXPECT_EXIT(run_headless_window_and_exit(), ExitedWithCode(0), "");
}

// Windows always has its desktop: only a Linux session can lack a display.
#ifndef _WIN32
TEST(WindowStartup, AWindowThatCannotBeCreatedIsAFatalError) {
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("SDL_VIDEODRIVER");
            // Without it a Wayland client finds no default compositor socket either.
            ::unsetenv("XDG_RUNTIME_DIR");
            std::_Exit(support::run_ui_thread(tessaly::run_window));
        },
        ExitedWithCode(support::FATAL_EXIT_CODE), "");
}
#endif

} // namespace
