#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "handlers.h"
#include "tessaly_firmware/firmware_bundle.h"
#include "testing/fake_clock.h"
#include "testing/memory_logger.h"
#include "testing/scoped_simulated_orvane.h"
#include "version_check.h"
#include "window_fixture.h"

namespace {

namespace fs = std::filesystem;
using tessaly::UpdateState;
using ::testing::ExitedWithCode;

class StartHandler : public tessaly::testing_ui::HeadlessWindow {
protected:
    StartHandler() : synth_(config()) {
        tessaly::reported_usb_hash = tessaly::UPDATER_VERSION_HASH;
    }

    static testing_support::OrvaneConfig config() {
        testing_support::OrvaneConfig c;
        c.voice_update_image.assign(tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.begin(),
                                    tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.end());
        return c;
    }

    // Runs the event loop's jobs until the update has ended (on the fake clock the worker
    // needs no real waiting) and the worker has let go of both connections.
    void run_until_finished() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            run_jobs();
            if (window().get_state() != UpdateState::Updating && synth_.midi().open_inputs() == 0 &&
                synth_.midi().open_outputs() == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "the update did not end";
    }

    testing_support::ScopedMemoryLogger log_;
    testing_support::ScopedFakeClock clock_;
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
        EXPECT_EQ(window().get_stage(), 4);
    }
    EXPECT_EQ(synth_->restore_usb_midi_count(), 2u);
}

TEST_F(StartHandler, WhileUpdatingOrDoneNothingHappens) {
    for (UpdateState state : {UpdateState::Updating, UpdateState::Done}) {
        window().set_state(state);
        tessaly::on_start_clicked(handle());
        run_jobs();
        EXPECT_EQ(window().get_state(), state);
    }
    EXPECT_TRUE(synth_->commands().empty());
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(StartHandler, AHandleThatYieldsNoWindowDoesNothing) {
    std::thread other([handle = handle()] { tessaly::on_start_clicked(handle); });
    other.join();
    EXPECT_EQ(window().get_state(), UpdateState::Ready);
}

class ExitHandler : public tessaly::testing_ui::HeadlessWindow {};

TEST_F(ExitHandler, OutsideAnUpdateEndsTheProcessWithZero) {
    for (UpdateState state : {UpdateState::Ready, UpdateState::Failed, UpdateState::Done}) {
        window().set_state(state);
        EXPECT_EXIT(tessaly::on_exit_clicked(handle()), ExitedWithCode(0), "");
    }
}

TEST_F(ExitHandler, WhileUpdatingDoesNothing) {
    window().set_state(UpdateState::Updating);
    tessaly::on_exit_clicked(handle());
    EXPECT_EQ(window().get_state(), UpdateState::Updating);
}

// The Linux opener; the Windows one has tests of its own.
#ifndef _WIN32
// A stand-in for the desktop's URL handler, first on the PATH, that records its arguments.
class WebPages : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("url-opener-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        record_ = dir_ / "opened";
        std::ofstream script(dir_ / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record_.string() << "'\n";
        script.close();
        fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
        old_path_ = ::getenv("PATH");
        ::setenv("PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    std::string opened() const {
        std::ifstream in(record_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_, record_;
    std::string old_path_;
};

TEST_F(WebPages, TheButtonsOpenTheHomePageAndTheReleaseNotesOverHttps) {
    testing_support::ScopedMemoryLogger log;
    tessaly::open_website();
    tessaly::open_release_notes();
    EXPECT_EQ(opened(), "https://www.halcyra.com/\n"
                        "https://www.halcyra.com/orvane-firmware-release-notes/\n");
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(WebPages, WithoutAUrlHandlerNothingHappens) {
    fs::remove(dir_ / "xdg-open");
    testing_support::ScopedMemoryLogger log;
    EXPECT_FALSE(tessaly::open_url("https://www.halcyra.com/"));
    tessaly::open_website();
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(WebPages, TheBrowserIsStartedWithTheUsualBrokenPipeHandling) {
    // The program ignores SIGPIPE; a URL handler that inherited that would loop on a closed pipe.
    std::ofstream script(dir_ / "xdg-open");
    script << "#!/bin/sh\nwhile read -r key value; do\n"
              "  if [ \"$key\" = SigIgn: ]; then echo \"$value\" > '"
           << record_.string() << "'; fi\ndone < /proc/$$/status\n";
    script.close();
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    const bool opened_page = tessaly::open_url("https://www.halcyra.com/");
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(opened_page);
    const unsigned long ignored = std::stoul(opened(), nullptr, 16);
    EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0U) << "SigIgn " << opened();
}
#endif

} // namespace
