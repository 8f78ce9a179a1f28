/*
 * Tests the event loop through a HeadlessPlatform that ScopedPlatform installs for each fixture,
 * with one 40x30 headless window showing GreyContent. They cover job ordering with trellis::post,
 * both from several threads and under a flood, and ending the loop by closing the window. They
 * also cover the refusal and release of jobs once the loop has ended, and fatal errors escaping
 * the loop. The redraw rules are tested as well: a frame is drawn only when something read while
 * drawing has changed, and the frame timer follows what drawing reads of the animation clock.
 * step() runs single turns and advance_time moves the headless clock, so frames can be counted
 * exactly.
 */
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/fatal.h"
#include "testing/scoped_platform.h"
#include "trellis/backends/headless.h"
#include "trellis/platform.h"

namespace {

using testing_support::ScopedPlatform;
using trellis::HeadlessPlatform;
using trellis::HeadlessWindow;
using trellis::PostError;
using trellis::Property;

// Draws the window in one grey level taken from a property and records the input it gets.
class GreyContent final : public trellis::WindowContent {
public:
    // draw reads this property; the redraw tests show that setting it to a different value brings
    // a new frame, while setting the same value does not.
    Property<int> level{0x80};
    int draws = 0;
    std::vector<trellis::PointerEvent> pointer_events;
    std::function<void()> on_pointer;

    void draw(SDL_Renderer* renderer, float /*scale*/) override {
        ++draws;
        // Jobs set i % 256 and the clock bindings are taken % 256, so the value already fits a
        // byte; 0x80 shows up as pixel 0xFF808080.
        auto grey = static_cast<std::uint8_t>(level.get());
        SDL_SetRenderDrawColor(renderer, grey, grey, grey, 0xFF);
        SDL_RenderClear(renderer);
    }
    void pointer_event(const trellis::PointerEvent& event) override {
        pointer_events.push_back(event);
        if (on_pointer)
            on_pointer();
    }
};

class EventLoop : public ::testing::Test {
protected:
    EventLoop() : guard_(std::make_unique<HeadlessPlatform>()) {
        auto created = platform().create_window({40, 30, false});
        // Ownership moves from the created result into window_; the static_cast relies on the
        // headless platform creating HeadlessWindow objects.
        window_.reset(static_cast<HeadlessWindow*>(created->release()));
        window_->set_content(&content_);
    }
    // The content is detached before the members are destroyed, so the window never holds a
    // pointer to destroyed content.
    ~EventLoop() override { window_->set_content(nullptr); }

    HeadlessPlatform& platform() { return static_cast<HeadlessPlatform&>(guard_.platform()); }
    void post_close() {
        // The close request is itself a job, so it runs after every job posted before it.
        ASSERT_TRUE(trellis::post([this] { window_->close_requested(); }));
    }

    // guard_ is declared first, so it is destroyed last, and the platform outlives the window.
    ScopedPlatform guard_;
    GreyContent content_;
    std::unique_ptr<HeadlessWindow> window_;
};

// Destroys itself unrun or run; lets tests see where a refused job's payload went.
struct Payload {
    // Only the instance that still holds the pointer counts on destruction, and moves empty the
    // source. A count of 1 therefore means the job's final copy of the payload was destroyed
    // exactly once.
    explicit Payload(std::atomic<int>& released) : released(&released) {}
    Payload(Payload&& other) noexcept : released(std::exchange(other.released, nullptr)) {}
    ~Payload() {
        if (released != nullptr)
            ++*released;
    }
    std::atomic<int>* released;
};

TEST_F(EventLoop, JobsPostedBeforeTheLoopRunsRunOnceItRunsInPostingOrder) {
    std::vector<int> ran;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(trellis::post([&ran, i] { ran.push_back(i); }));
    EXPECT_TRUE(ran.empty());
    // The close is queued behind the five jobs, so they all run before the loop ends.
    post_close();
    ASSERT_TRUE(window_->show());
    EXPECT_TRUE(platform().run_event_loop());
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(EventLoop, ClosingTheWindowWithItsTitleBarEndsTheLoopWithSuccess) {
    ASSERT_TRUE(window_->show());
    // The close request comes from another thread while run_event_loop is running on this one.
    std::thread user([&] { platform().inject_close_request(*window_); });
    EXPECT_TRUE(platform().run_event_loop());
    user.join();
    EXPECT_FALSE(window_->is_visible());
}

TEST_F(EventLoop, JobsOfTwoThreadsKeepEachThreadsOrder) {
    constexpr int PER_THREAD = 5000;
    std::vector<std::pair<int, int>> ran;
    std::atomic<int> finished = 0;
    auto worker = [&](int id) {
        for (int i = 0; i < PER_THREAD; ++i)
            ASSERT_TRUE(trellis::post([&ran, id, i] { ran.emplace_back(id, i); }));
        // The thread that finishes second posts the close, so the close is queued behind both
        // threads' jobs; `ran` is touched only by jobs on the loop thread.
        if (++finished == 2)
            post_close();
    };
    ASSERT_TRUE(window_->show());
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    EXPECT_TRUE(platform().run_event_loop());
    first.join();
    second.join();

    ASSERT_EQ(ran.size(), 2U * PER_THREAD);
    // next[id] is the index expected next from each thread; interleaving between the two threads
    // is allowed.
    int next[2] = {0, 0};
    for (auto [id, i] : ran)
        ASSERT_EQ(i, next[id]++) << "thread " << id;
}

TEST_F(EventLoop, AFloodOfJobsDrainsInOrderWhileInputAndDrawingGoOn) {
    constexpr int JOBS = 100'000;
    int ran = 0;
    bool in_order = true;
    int ran_when_input_arrived = -1;
    int draws_before_last_job = 0;
    content_.on_pointer = [&] { ran_when_input_arrived = ran; };
    ASSERT_TRUE(window_->show());

    std::promise<void> half_queued;
    std::thread worker([&] {
        for (int i = 0; i < JOBS; ++i) {
            // The promise is fulfilled once 50,000 jobs are queued, and only then is the pointer
            // event injected, before the loop starts.
            if (i == JOBS / 2)
                half_queued.set_value();
            ASSERT_TRUE(trellis::post([&, i] {
                // This stays true only if every job sees `ran` equal to its own index.
                in_order = in_order && ran == i;
                ++ran;
                // Each job changes the drawn level, so frames have a reason to be drawn during the
                // flood.
                content_.level.set(i % 256);
                if (ran == JOBS)
                    draws_before_last_job = content_.draws;
            }));
        }
        post_close();
    });
    // Half the flood waits in the queue before the input arrives; the rest follows while the
    // loop runs.
    half_queued.get_future().wait();
    platform().inject_pointer_event(
        *window_, {trellis::PointerEvent::Kind::Pressed, 5, 5, trellis::PointerButton::Left});
    EXPECT_TRUE(platform().run_event_loop());
    worker.join();

    EXPECT_EQ(ran, JOBS);
    EXPECT_TRUE(in_order);
    ASSERT_EQ(content_.pointer_events.size(), 1U);
    // The input must be handled before half the flood has run, not queued behind all of it.
    EXPECT_LT(ran_when_input_arrived, JOBS / 2) << "input waited for the whole flood";
    EXPECT_GT(draws_before_last_job, 1) << "nothing was drawn during the flood";
}

TEST_F(EventLoop, PostsAreRefusedOnceTheLoopHasEndedAndTheirJobsReleasedUnrun) {
    post_close();
    ASSERT_TRUE(window_->show());
    ASSERT_TRUE(platform().run_event_loop());

    std::atomic<int> released = 0;
    bool ran = false;
    std::thread late([&] {
        // The payload is released before post returns, on the posting thread; the job never runs.
        auto posted = trellis::post([&ran, payload = Payload(released)] { ran = true; });
        ASSERT_FALSE(posted);
        EXPECT_EQ(posted.error(), PostError::EventLoopEnded);
        EXPECT_EQ(released, 1) << "released on the posting thread";
    });
    late.join();
    EXPECT_FALSE(ran);

    // Running the loop a second time also fails with EventLoopEnded.
    auto again = platform().run_event_loop();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), trellis::PlatformError::Kind::EventLoopEnded);
}

TEST_F(EventLoop, JobsStillQueuedWhenTheLoopEndsAreReleasedUnrun) {
    std::atomic<int> released = 0;
    bool ran = false;
    // The close is posted first, so this job is still queued when the loop ends; it is released
    // unrun, exactly once.
    post_close();
    ASSERT_TRUE(trellis::post([&ran, payload = Payload(released)] { ran = true; }));
    ASSERT_TRUE(window_->show());
    ASSERT_TRUE(platform().run_event_loop());
    EXPECT_FALSE(ran);
    EXPECT_EQ(released, 1);
}

TEST_F(EventLoop, AFatalErrorInAJobLeavesThroughTheLoopAndEndsIt) {
    ASSERT_TRUE(trellis::post([] { support::raise_fatal("job failed"); }));
    ASSERT_TRUE(window_->show());
    EXPECT_THROW((void)platform().run_event_loop(), support::FatalError);
    // After a fatal error the loop counts as ended, and later posts are refused.
    EXPECT_EQ(trellis::post([] {}).error(), PostError::EventLoopEnded);
}

TEST(Posting, WithoutAPlatformThereIsNoEventLoop) {
    // Outside the fixture no platform is installed, so there is no loop to post to.
    ASSERT_EQ(trellis::installed_platform(), nullptr);
    auto posted = trellis::post([] {});
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error(), PostError::NoEventLoop);
    EXPECT_EQ(trellis::format_post_error(posted.error()), "NoEventLoop");
}

TEST_F(EventLoop, AWindowIsDrawnAgainOnlyAfterSomethingItDrewHasChanged) {
    ASSERT_TRUE(window_->show());
    // The first step draws frame 1, with the level 0x80 as pixel 0xFF808080.
    ASSERT_TRUE(platform().step());
    EXPECT_EQ(window_->frame_count(), 1);
    EXPECT_EQ(window_->pixel(0, 0), 0xFF808080U);

    ASSERT_TRUE(platform().step());
    // Setting the value the property already holds does not cause a new frame.
    content_.level.set(0x80);
    ASSERT_TRUE(platform().step());
    EXPECT_EQ(window_->frame_count(), 1);

    content_.level.set(0x20);
    ASSERT_TRUE(platform().step());
    EXPECT_EQ(window_->frame_count(), 2);
    EXPECT_EQ(window_->pixel(39, 29), 0xFF202020U);
}

TEST_F(EventLoop, TheAnimationClockRedrawsOnlyWhatReadsIt) {
    Property<int> animated;
    // This binding reads the clock, but nothing drawn reads it yet, so advancing 100 ms draws
    // nothing.
    animated.set_binding([] { return static_cast<int>(trellis::animation_millis() / 10 % 256); });
    ASSERT_TRUE(window_->show());
    ASSERT_TRUE(platform().step());
    platform().advance_time(std::chrono::milliseconds(100));
    ASSERT_TRUE(platform().step());
    EXPECT_EQ(window_->frame_count(), 1) << "nothing drawn reads the clock";

    content_.level.set_binding([&] { return animated.get(); });
    ASSERT_TRUE(platform().step());
    // At 100 ms the binding gives 100 / 10 = 10 = 0x0A; after another 100 ms it gives 20 = 0x14,
    // in frame 3.
    EXPECT_EQ(window_->pixel(0, 0), 0xFF0A0A0AU);
    platform().advance_time(std::chrono::milliseconds(100));
    ASSERT_TRUE(platform().step());
    EXPECT_EQ(window_->frame_count(), 3);
    EXPECT_EQ(window_->pixel(0, 0), 0xFF141414U);
}

TEST_F(EventLoop, TheFrameTimerFollowsWhatTheDrawingReadsOfTheClock) {
    using std::chrono::milliseconds;
    // Changes at every whole second, and says so.
    Property<int> seconds;
    seconds.set_binding([] {
        const std::uint64_t now = trellis::animation_millis();
        // Besides giving the value, the binding announces its next change at the next whole
        // second, for example 1000 when now is 0.
        trellis::animation_changes_at(now / 1000 * 1000 + 1000);
        return static_cast<int>(now / 1000);
    });
    // Changes at every frame.
    Property<int> busy;
    // This value changes with every millisecond, so the timer falls to 16 ms for every frame.
    busy.set_binding([] { return static_cast<int>(trellis::animation_millis() % 256); });
    ASSERT_TRUE(window_->show());

    struct Case {
        const char* drawn;
        Property<int>* read;
        std::optional<milliseconds> timer;
    };
    const Case cases[] = {
        {"nothing that reads the clock", nullptr, std::nullopt},
        {"a value that announces its next change", &seconds, milliseconds(1000)},
        {"a value that changes at every frame", &busy, milliseconds(16)},
        // The busy binding still depends on the clock, but nothing drawn reads it any more.
        {"the clock-driven values no longer", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drawn);
        if (c.read != nullptr)
            content_.level.set_binding([read = c.read] { return read->get(); });
        else
            content_.level.set(0x80);
        ASSERT_TRUE(platform().step());
        EXPECT_EQ(platform().frame_timer(), c.timer);
    }

    // A value that announced its change is brought up to date when it is next drawn.
    content_.level.set_binding([&] { return seconds.get(); });
    ASSERT_TRUE(platform().step());
    // The clock goes from 0 to 2500 ms: seconds becomes 2 (pixel 0x02), and the next change at
    // 3000 leaves a 500 ms timer.
    platform().advance_time(milliseconds(2500));
    ASSERT_TRUE(platform().step());
    EXPECT_EQ(window_->pixel(0, 0), 0xFF020202U);
    EXPECT_EQ(platform().frame_timer(), milliseconds(500));
}

TEST_F(EventLoop, WorkAfterDrawingRunsOnceAtTheEndOfTheTurnThatDrew) {
    ASSERT_TRUE(window_->show());
    int runs = 0;
    int frames_seen = -1;
    platform().run_after_drawing([&] {
        ++runs;
        frames_seen = window_->frame_count();
        content_.level.set(0x20);
    });
    // step returns whether the loop should turn again. The work runs after frame 1 and sets the
    // level to 0x20, so the next step draws frame 2 while the work does not run again.
    auto more = platform().step();
    ASSERT_TRUE(more);
    EXPECT_TRUE(*more) << "the loop turns again after such work";
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(frames_seen, 1) << "the first frame was drawn before it ran";
    ASSERT_TRUE(platform().step());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(window_->frame_count(), 2);
    EXPECT_EQ(window_->pixel(0, 0), 0xFF202020U);
}

} // namespace
