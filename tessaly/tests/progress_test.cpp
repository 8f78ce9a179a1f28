/*
 * Tests how progress calls made off the UI thread reach the window. Each call posts a job, and
 * only run_jobs applies posted jobs to the window's properties; of the calls whose logging is
 * checked, set_stage and set_status log at once and set_progress and set_indeterminate do not. The
 * ProgressJobs fixture gives a headless window whose handle is used for posting, and it collects
 * log lines in memory. A ChangeTracker shows that re-posting equal values marks nothing dirty.
 * Further tests cover how the version text is trimmed and folded onto one line, the order of jobs
 * posted from another thread, jobs that outlive their window, and a refused post ending the
 * reporting thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "progress.h"
#include "support/fatal.h"
#include "testing/memory_logger.h"
#include "trellis/change_tracker.h"
#include "window_fixture.h"

namespace {

using tessaly::UpdateState;
using ::testing::ElementsAre;

class ProgressJobs : public tessaly::testing_ui::HeadlessWindow {
protected:
    // Collects the log lines written while the test runs, in order; tests read them through
    // log_->lines().
    testing_support::ScopedMemoryLogger log_;
};

// set_stage logs on the calling thread straight away, but the window's stage and stage count
// change only when the posted job runs on the UI thread.
TEST_F(ProgressJobs, AStageReportLogsItsLineAndSetsStageAndCount) {
    // Starting the count at 0 shows that the later 4 comes from the job and not from a default.
    window().set_stage_count(0);
    tessaly::set_stage(handle(), 3);
    // The logged stage is wrapped as Some(3) over a total of 4, the same total the job then sets
    // as the stage count.
    EXPECT_THAT(log_->lines(), ElementsAre("DEBUG [tessaly] Setting stage to Some(3)/4"));
    // Nothing changes before the UI thread runs the job.
    EXPECT_EQ(window().get_stage_count(), 0);
    run_jobs();
    EXPECT_EQ(window().get_stage(), 3);
    EXPECT_EQ(window().get_stage_count(), 4);
}

// Three reporter calls post three jobs, but only set_status writes a log line; the progress and
// indeterminate changes are silent.
TEST_F(ProgressJobs, ReporterCallsSetTheirPropertiesAndOnlyStatusLogs) {
    tessaly::WindowProgress progress(handle());
    progress.set_status("Erasing...");
    progress.set_progress(0.25F);
    progress.set_indeterminate(true);
    EXPECT_THAT(log_->lines(), ElementsAre("DEBUG [tessaly] Setting status to Erasing..."));
    run_jobs();
    EXPECT_EQ(window().get_status(), "Erasing...");
    // 0.25F is exactly representable, so an exact float comparison is valid after the value passes
    // through the job.
    EXPECT_EQ(window().get_progress(), 0.25F);
    EXPECT_TRUE(window().get_indeterminate());
}

// After the first batch of jobs has set the values, posting the same values again must not notify
// anything that depends on them.
TEST_F(ProgressJobs, RepeatedValuesPostJobsThatChangeNothing) {
    tessaly::WindowProgress progress(handle());
    progress.set_status("Erasing...");
    progress.set_progress(0.5F);
    tessaly::set_stage(handle(), 2);
    run_jobs();

    int changes = 0;
    // The callback runs whenever a property read inside evaluate later changes value.
    trellis::ChangeTracker tracker([&] { ++changes; });
    // Reading the four getters here registers them as the tracker's dependencies.
    tracker.evaluate([&] {
        (void)window().get_status();
        (void)window().get_progress();
        (void)window().get_stage();
        (void)window().get_stage_count();
    });
    progress.set_status("Erasing...");
    progress.set_progress(0.5F);
    tessaly::set_stage(handle(), 2);
    // Four lines: status and stage logged in the first batch and again in the second, while
    // set_progress never logs; the repeats still log and post.
    EXPECT_EQ(log_->lines().size(), 4u) << "each call still logs and posts";
    run_jobs();
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(tracker.needs_update());

    // NaN compares unequal to 0.5 (and even to itself), so this job is a real change; it shows the
    // tracker was live and the zero count above means something.
    progress.set_progress(NAN);
    run_jobs();
    EXPECT_TRUE(tracker.needs_update());
}

// The error text must already be set when the state turns Failed, because the change callback
// reads error_message at the moment of that transition.
TEST_F(ProgressJobs, AnErrorTextIsInPlaceWhenTheStateBecomesFailed) {
    window().set_state(UpdateState::Updating);
    std::vector<std::string> seen_when_failed;
    // Created without a callback, so the one set next can capture the list.
    trellis::ChangeTracker tracker;
    tracker.set_on_change([&] {
        // Only the transition into Failed is recorded; any other change the tracker reports is
        // ignored.
        if (window().record().state.get() == UpdateState::Failed)
            seen_when_failed.push_back(window().record().error_message.get());
    });
    // Only state is tracked, so a change to the message alone does not run the callback.
    tracker.evaluate([&] { (void)window().get_state(); });
    tessaly::show_error(handle(), "Error connecting to Orvane.");
    run_jobs();
    EXPECT_EQ(window().get_state(), UpdateState::Failed);
    // Exactly one entry: the callback saw Failed once, and the message was already in place by
    // then.
    EXPECT_THAT(seen_when_failed, ElementsAre("Error connecting to Orvane."));
}

// set_done posts a job that touches only the state; the stage, status and progress stay as the
// earlier jobs left them.
TEST_F(ProgressJobs, DoneChangesOnlyTheState) {
    tessaly::WindowProgress progress(handle());
    tessaly::set_stage(handle(), 4);
    progress.set_status("Programming...");
    progress.set_progress(1.0F);
    tessaly::set_done(handle());
    run_jobs();
    EXPECT_EQ(window().get_state(), UpdateState::Done);
    EXPECT_EQ(window().get_stage(), 4);
    EXPECT_EQ(window().get_status(), "Programming...");
    EXPECT_EQ(window().get_progress(), 1.0F);
}

// Each case posts a new shared version object. The window shows its text with white space trimmed
// from both ends, and a text that trims to nothing is shown as Unknown.
TEST_F(ProgressJobs, TheVersionTextIsShownWithoutSurroundingWhiteSpace) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {{" 1.3.1\n", "1.3.1"},
                          {"Unknown", "Unknown"},
                          // Nothing but white space would leave the window connecting.
                          {" \t\n", "Unknown"},
                          {"", "Unknown"},
                          {"\xE3\x80\x80", "Unknown"},
                          {"\xC2\xA0"
                           "1.2.0 ",
                           "1.2.0"}};
    for (const Case& c : cases) {
        // A fresh shared_ptr each round, so its use_count counts only this reference and any copy
        // a job still holds.
        auto version = std::make_shared<tessaly::SynthVersion>(c.text);
        tessaly::set_current_version(handle(), version);
        run_jobs();
        EXPECT_EQ(window().get_current_version(), c.shown);
        EXPECT_EQ(version->text, c.text) << "the shared text itself is kept";
        // After run_jobs the posted job must have dropped its copy of the pointer; a count of 2
        // would mean a reference was kept.
        EXPECT_EQ(version.use_count(), 1) << "the job released its reference";
    }
}

// Control characters and line breaks inside the text each become one space and are not collapsed,
// so "\r\n" between two words gives two spaces. Those at the ends vanish, and a text made only of
// controls shows Unknown.
TEST_F(ProgressJobs, TheVersionTextIsShownOnOneLine) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"1.3.1\nbeta", "1.3.1 beta"},
        {"Updating\r\nversion", "Updating  version"},
        {"1.3\xE2\x80\xA8"
         "1\xE2\x80\xA9"
         "b",
         "1.3 1 b"},
        {"1.3\x1B[2J\t1", "1.3 [2J 1"},
        // DEL, and NEL and another C1 control.
        {"a\x7F"
         "b\xC2\x85"
         "c\xC2\x9B"
         "d",
         "a b c d"},
        {"\n\r\xE2\x80\xA8"
         "1.3.1\x1F\n",
         "1.3.1"},
        {std::string("\x01\x02\x00", 3), "Unknown"},
        {"\xC3\xA9t\xC3\xA9 1.3", "\xC3\xA9t\xC3\xA9 1.3"},
    };
    for (const Case& c : cases) {
        auto version = std::make_shared<tessaly::SynthVersion>(c.text);
        tessaly::set_current_version(handle(), version);
        run_jobs();
        // PrintToString prints the input bytes escaped, so a failing case can be identified.
        EXPECT_EQ(window().get_current_version(), c.shown) << ::testing::PrintToString(c.text);
        EXPECT_EQ(version->text, c.text) << "the shared text itself is kept";
    }
}

// The full window fixture lays items out, which is needed to measure item geometry rather than
// only read properties.
class VersionOnScreen : public tessaly::testing_ui::WindowFixture {};

TEST_F(VersionOnScreen, AVersionTextWithLineBreaksTakesOneLineOfTheWindow) {
    // Posts the text, runs the job, then reads the laid-out height of the version text item.
    auto height_shown = [&](std::string text) {
        tessaly::set_current_version(handle(),
                                     std::make_shared<tessaly::SynthVersion>(std::move(text)));
        run_jobs();
        return w_.item_geometry(tessaly::ui_detail::node::CURRENT_VERSION_TEXT).height;
    };
    // The height of a plain one-line text is the reference that the folded text must match.
    const float one_line = height_shown("1.3.1");
    EXPECT_EQ(height_shown("Updating\nversion\r1.3\xE2\x80\xA8"
                           "1"),
              one_line);
}

TEST_F(ProgressJobs, JobsOfAnotherThreadRunInItsOrder) {
    // The handle is copied into the lambda, so the worker owns its own copy.
    std::thread worker([handle = handle()] {
        tessaly::WindowProgress progress(handle);
        for (int i = 1; i <= 5000; ++i) {
            progress.set_progress(static_cast<float>(i) / 5000.0F);
            progress.set_indeterminate(i % 2 == 1);
        }
        progress.set_progress(0.5F);
    });
    worker.join();
    run_jobs();
    EXPECT_EQ(window().get_progress(), 0.5F);
    EXPECT_FALSE(window().get_indeterminate());
}

// A job queued for a window that has been destroyed must not touch that window, yet it must still
// release what it captured.
TEST_F(ProgressJobs, AJobThatRunsAfterTheWindowIsGoneSetsNothingAndFreesItsPayload) {
    auto version = std::make_shared<tessaly::SynthVersion>("1.3.1");
    tessaly::set_current_version(handle(), version);
    // A temporary reporter: set_status posts its job, and the reporter is destroyed at the end of
    // the statement.
    tessaly::WindowProgress(handle()).set_status("Erasing...");
    // Two owners at this point: the test and the queued version job.
    EXPECT_EQ(version.use_count(), 2);
    destroy_window();
    run_jobs();
    // Running the orphaned jobs dropped the job's reference even though no window received it.
    EXPECT_EQ(version.use_count(), 1);
}

// With no platform installed there is no event loop, so the post fails. run_ui_thread turns that
// fatal error into FATAL_EXIT_CODE, and exactly one log line records it.
TEST(ProgressJobsWithoutLoop, ARefusedPostIsAFatalErrorOfTheReportingThread) {
    testing_support::ScopedMemoryLogger log;
    // A default-constructed weak handle refers to no window.
    tessaly::WeakWindowHandle nowhere;
    // No platform, so no event loop.
    EXPECT_EQ(support::run_ui_thread([&] { tessaly::set_done(nowhere); }),
              support::FATAL_EXIT_CODE);
    auto lines = log->lines();
    ASSERT_EQ(lines.size(), 1u);
    // The fatal record names the thread and the post error.
    EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR [support::fatal] thread 'main' panicked at "
                                                "'Failed to post a job to the UI thread: "
                                                "NoEventLoop'"));
}

} // namespace
