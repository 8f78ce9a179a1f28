#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "startup.h"
#include "support/fatal.h"
#include "tessaly_firmware/firmware_bundle.h"
#include "tessaly_ui/updater_window.h"
#include "tessaly_ui/window_item_tree.h"
#include "testing/scoped_simulated_orvane.h"
#include "trellis/backends/headless.h"

namespace {

using ::testing::ExitedWithCode;
using Record = tessaly::ui_detail::UpdaterWindowRecord;

// Exit codes of the child that tell the parent which wait went wrong; its message says more.
constexpr int WAIT_EXPIRED = 3;
constexpr int NOT_CLOSED_IN_STAGE_3 = 4;

// A busy machine slows the version check and the voice update many times over; neither needs
// more than a second here.
constexpr std::chrono::seconds WAIT_LIMIT{20};

[[noreturn]] void fail_child(int code, const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(code);
}

// Asks the UI thread, again and again until WAIT_LIMIT has passed, whether `step` is done: it
// looks at the window and acts in the same job, so nothing changes between the two. Past the
// limit the child ends with a message saying what it waited for.
void on_ui_thread_once(const std::string& what,
                       std::function<bool(trellis::NativeWindow&, Record&)> step) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> done = answer->get_future();
        auto posted = trellis::post([answer, step] {
            const auto& windows = trellis::installed_platform()->windows();
            answer->set_value(!windows.empty() &&
                              step(*windows[0], dynamic_cast<Record&>(*windows[0]->content())));
        });
        if (!posted)
            fail_child(WAIT_EXPIRED, "the event loop ended while waiting for " + what);
        if (done.wait_until(deadline) == std::future_status::ready) {
            // A job that the ending loop dropped unrun leaves its promise broken.
            bool ok = false;
            try {
                ok = done.get();
            } catch (const std::future_error&) {
                fail_child(WAIT_EXPIRED, "the event loop ended while waiting for " + what);
            }
            if (ok)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fail_child(WAIT_EXPIRED,
               "gave up after " + std::to_string(WAIT_LIMIT.count()) + " s waiting for " + what);
}

// The middle of the Start button, in the window's pixels.
trellis::PointerEvent start_button_event(trellis::NativeWindow& native, Record& w,
                                         trellis::PointerEvent::Kind kind) {
    namespace node = tessaly::ui_detail::node;
    trellis::Rect r = w.item_geometry(node::START_BUTTON);
    for (std::uint32_t n = node::START_BUTTON; n != node::WINDOW;) {
        n = tessaly::ui_detail::WINDOW_ITEM_TREE[n].parent;
        const trellis::Rect parent = w.item_geometry(n);
        r = r.translated(parent.x, parent.y);
    }
    const float scale = native.scale();
    return {kind, (r.x + r.width / 2) * scale, (r.y + r.height / 2) * scale,
            trellis::PointerButton::Left};
}

// The whole program in a child process, with a synth whose UI board takes its time to say it is
// ready: a user presses Start once the window offers it, and closes the window while the update
// worker waits on the UI board. The child ends with the program's exit code only when the window
// was closed then.
[[noreturn]] void close_window_during_update() {
    auto platform = std::make_unique<trellis::HeadlessPlatform>();
    trellis::HeadlessPlatform& headless = *platform;
    if (!trellis::install_platform(std::move(platform)))
        std::_Exit(2);
    testing_support::OrvaneConfig config;
    config.usb_hash = tessaly::UPDATER_VERSION_HASH;
    config.ui_hash = config.voice_hash = config.usb_hash;
    config.voice_update_image.assign(tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.begin(),
                                     tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.end());
    static testing_support::ScopedSimulatedOrvane synth(config);
    // Longer than the worker's own wait for the UI board: until the window closes, the worker
    // can only wait there, or give up on its time-out and show the failure.
    synth->ui_peer_faults().at(testing_support::UiStep::Ready, 0,
                               testing_support::Fault::slow(std::chrono::seconds(30)));
    static std::atomic<bool> closed_in_stage_3{false};

    std::thread user([&headless] {
        on_ui_thread_once(
            "the window to offer Start (the version shown, Start enabled)",
            [&headless](trellis::NativeWindow& native, Record& w) {
                if (w.connecting.get() || w.current_version.get().empty() ||
                    !w.start_button.enabled.get())
                    return false;
                using Kind = trellis::PointerEvent::Kind;
                headless.inject_pointer_event(native, start_button_event(native, w, Kind::Pressed));
                headless.inject_pointer_event(native,
                                              start_button_event(native, w, Kind::Released));
                return true;
            });
        // The worker reports "Connecting..." in stage 3 just before it waits for the UI board's
        // first answer, which the synth holds back.
        on_ui_thread_once("the worker to wait on the UI board in stage 3",
                          [&headless](trellis::NativeWindow& native, Record& w) {
                              if (w.state.get() != tessaly::UpdateState::Updating ||
                                  w.stage.get() != 3 || w.status.get() != "Connecting..." ||
                                  synth->ui_peer_sessions().empty())
                                  return false;
                              closed_in_stage_3 = true;
                              headless.inject_close_request(native);
                              return true;
                          });
    });
    user.detach();
    const int code = support::run_ui_thread(tessaly::run_window);
    if (!closed_in_stage_3)
        fail_child(NOT_CLOSED_IN_STAGE_3, "the program ended (code " + std::to_string(code) +
                                              ") without the window being closed in stage 3");
    std::_Exit(code);
}

TEST(Shutdown, ClosingTheWindowDuringAnUpdateEndsTheProgramWithZero) {
    EXPECT_EXIT(close_window_during_update(), ExitedWithCode(0), "");
}

} // namespace
