/*
 * Tests the Start and Exit handlers against a headless window, with a memory logger, a fake clock
 * and the simulated synth. From Ready or Failed, Start must set Updating at once and then run all
 * four stages to Done through the event loop's jobs. From Updating or Done, Start does nothing,
 * and a handle used on another thread has no effect. Exit ends the process with code 0 outside an
 * update and is ignored while one runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "handlers.h"
#include "tessaly_firmware/firmware_bundle.h"
#include "testing/fake_clock.h"
#include "testing/memory_logger.h"
#include "testing/scoped_simulated_orvane.h"
#include "version_check.h"
#include "window_fixture.h"

namespace {

using tessaly::UpdateState;
using ::testing::ExitedWithCode;

class StartHandler : public tessaly::testing_ui::HeadlessWindow {
protected:
    StartHandler() : synth_(config()) {
        // The carried hash makes the worker skip stage 1, so no USB copy is attempted.
        tessaly::reported_usb_hash = tessaly::UPDATER_VERSION_HASH;
    }

    static testing_support::OrvaneConfig config() {
        testing_support::OrvaneConfig c;
        // The simulated synth is given the voice-update image as a vector of its own.
        c.voice_update_image.assign(tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.begin(),
                                    tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.end());
        return c;
    }

    // Runs the event loop's jobs until the update has ended (on the fake clock the worker
    // needs no real waiting) and the worker has let go of both connections.
    void run_until_finished() {
        // The limit runs on the real steady clock, not the fake one, so a stuck update fails after
        // 60 seconds.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            run_jobs();
            // Both checks are needed because the worker sets Done before it leaves run_stages and
            // closes its connections.
            if (window().get_state() != UpdateState::Updating && synth_.midi().open_inputs() == 0 &&
                synth_.midi().open_outputs() == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "the update did not end";
    }

    testing_support::ScopedMemoryLogger log_;
    testing_support::ScopedFakeClock clock_;
    // Declared after the logger and clock, so the synth is built under both and destroyed before
    // them.
    testing_support::ScopedSimulatedOrvane synth_;
};

TEST_F(StartHandler, InReadyOrFailedSetsUpdatingAtOnceAndRunsAllFourStages) {
    for (UpdateState from : {UpdateState::Ready, UpdateState::Failed}) {
        window().set_state(from);
        window().set_stage(1);
        tessaly::on_start_clicked(handle());
        // Before any job has run: the state alone has changed.
        EXPECT_EQ(window().get_state(), UpdateState::Updating);
        EXPECT_EQ(window().get_stage(), 1);
        run_until_finished();
        EXPECT_EQ(window().get_state(), UpdateState::Done);
        // Stage 4 is the last stage the worker sets before set_done.
        EXPECT_EQ(window().get_stage(), 4);
    }
    // Each of the two runs ends by sending RestoreUsbMidi once.
    EXPECT_EQ(synth_->restore_usb_midi_count(), 2u);
}

TEST_F(StartHandler, WhileUpdatingOrDoneNothingHappens) {
    for (UpdateState state : {UpdateState::Updating, UpdateState::Done}) {
        window().set_state(state);
        tessaly::on_start_clicked(handle());
        run_jobs();
        EXPECT_EQ(window().get_state(), state);
    }
    // No command and no log line means no worker ever started.
    EXPECT_TRUE(synth_->commands().empty());
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(StartHandler, AHandleThatYieldsNoWindowDoesNothing) {
    // The handle is copied into another thread and used only there.
    std::thread other([handle = handle()] { tessaly::on_start_clicked(handle); });
    other.join();
    EXPECT_EQ(window().get_state(), UpdateState::Ready);
}

class ExitHandler : public tessaly::testing_ui::HeadlessWindow {};

TEST_F(ExitHandler, OutsideAnUpdateEndsTheProcessWithZero) {
    for (UpdateState state : {UpdateState::Ready, UpdateState::Failed, UpdateState::Done}) {
        window().set_state(state);
        // EXPECT_EXIT runs the handler in a child process, so the loop can go on to the next
        // state.
        EXPECT_EXIT(tessaly::on_exit_clicked(handle()), ExitedWithCode(0), "");
    }
}

TEST_F(ExitHandler, WhileUpdatingDoesNothing) {
    window().set_state(UpdateState::Updating);
    // Exit is refused mid-update, and the state stays Updating.
    tessaly::on_exit_clicked(handle());
    EXPECT_EQ(window().get_state(), UpdateState::Updating);
}

} // namespace
