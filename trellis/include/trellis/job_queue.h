// JobQueue: the event loop's own queue of jobs posted from any thread.
//
// Contract:
// - post() may be called from any thread. It queues the job and returns success while the
//   queue is open; once close() has run it refuses with PostError::EventLoopEnded and the job
//   is destroyed unrun on the posting thread. When the queue goes from empty to non-empty,
//   post() calls the wake function (under the queue's lock, so never after close()): one
//   wake-up per batch, however many jobs follow.
// - run_batch() runs on the UI thread, one job at a time, in posting order. It runs at most
//   the jobs that were queued when it began, and stops early after MAX_BATCH_JOBS jobs or
//   MAX_BATCH_TIME, so that a flood of jobs leaves the loop time for input and drawing.
//   It also stops as soon as `stop` (when given) answers true after a job. It returns true
//   when jobs remain.
// - close() (UI thread) refuses every later post and destroys the jobs still queued, unrun,
//   on the UI thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string_view>

namespace trellis {

using Job = std::move_only_function<void()>;

enum class PostError : std::uint8_t {
    // No platform (and so no event loop) has been set up.
    NoEventLoop,
    // The event loop has ended; nothing will run jobs any more.
    EventLoopEnded,
};

// "NoEventLoop" or "EventLoopEnded".
std::string_view format_post_error(PostError error);

class JobQueue {
public:
    static constexpr std::size_t MAX_BATCH_JOBS = 4096;
    static constexpr std::chrono::milliseconds MAX_BATCH_TIME{8};

    explicit JobQueue(std::function<void()> wake);

    std::expected<void, PostError> post(Job job);
    bool run_batch(const std::function<bool()>& stop = {});
    bool has_pending() const;
    void close();
    bool is_closed() const;

private:
    mutable std::mutex mutex_;
    std::deque<Job> jobs_;
    bool closed_ = false;
    std::function<void()> wake_;
};

} // namespace trellis
