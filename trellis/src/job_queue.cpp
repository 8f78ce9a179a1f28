/*
 * Queues jobs posted from any thread and runs them on the event loop in bounded batches. post
 * calls wake only when the queue goes from empty to non-empty. After close, post refuses new jobs,
 * and jobs still pending are dropped without running.
 */
#include "trellis/job_queue.h"

#include <utility>

#include "support/clock.h"

namespace trellis {

std::string_view format_post_error(PostError error) {
    switch (error) {
    case PostError::NoEventLoop:
        return "NoEventLoop";
    case PostError::EventLoopEnded:
        return "EventLoopEnded";
    }
    return "PostError";
}

JobQueue::JobQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

std::expected<void, PostError> JobQueue::post(Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        // The job (and what it owns) goes here, on the posting thread, unrun.
        return std::unexpected(PostError::EventLoopEnded);
    }
    bool was_empty = jobs_.empty();
    jobs_.push_back(std::move(job));
    if (was_empty && wake_)
        wake_();
    return {};
}

bool JobQueue::run_batch(const std::function<bool()>& stop) {
    std::size_t queued;
    {
        std::lock_guard lock(mutex_);
        // Only jobs queued at this point can run in this batch; jobs posted while it runs wait for
        // the next call.
        queued = jobs_.size();
    }
    // A batch ends after MAX_BATCH_JOBS jobs, at MAX_BATCH_TIME, or when stop returns true; the
    // result tells whether jobs still wait.
    std::size_t limit = std::min(queued, MAX_BATCH_JOBS);
    support::Instant deadline = support::clock().now() + MAX_BATCH_TIME;
    for (std::size_t ran = 0; ran < limit; ++ran) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            // close may have emptied the queue in the meantime.
            if (jobs_.empty())
                return false;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        // Destroy the job's payload before timing the next one.
        job = nullptr;
        if ((stop && stop()) || support::clock().now() >= deadline)
            break;
    }
    return has_pending();
}

bool JobQueue::has_pending() const {
    std::lock_guard lock(mutex_);
    return !jobs_.empty();
}

void JobQueue::close() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(jobs_);
    }
    // Destroyed here, outside the lock: a payload's destructor may post or log.
}

bool JobQueue::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace trellis
