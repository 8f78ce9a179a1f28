#include "support/thread.h"

#include <memory>
#include <pthread.h>

#include "support/fatal.h"

namespace support {
namespace {

constexpr std::size_t WORKER_STACK_SIZE = 2 * 1024 * 1024; // bytes

thread_local std::optional<std::string> thread_name;

void run_worker(std::unique_ptr<std::function<void()>> body) {
    try {
        (*body)();
    } catch (...) {
        report_fatal(std::current_exception());
    }
}

// The one place that asks the operating system for a thread. On success the new thread owns
// `body`; on failure it is left with the caller.
std::expected<void, OsError> start_detached_thread(std::unique_ptr<std::function<void()>>& body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return std::unexpected(OsError::from_errno(rc));
    pthread_attr_setstacksize(&attr, WORKER_STACK_SIZE);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            run_worker(
                std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(arg)));
            return nullptr;
        },
        body.get());
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(OsError::from_errno(rc));
    (void)body.release();
    return {};
}

} // namespace

void set_current_thread_name(std::string name) { thread_name = std::move(name); }

std::optional<std::string> current_thread_name() { return thread_name; }

std::expected<void, OsError> spawn_worker(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    return start_detached_thread(owned);
}

void spawn_required_worker(std::function<void()> body) {
    if (auto spawned = spawn_worker(std::move(body)); !spawned)
        raise_fatal(SPAWN_FAILED_MESSAGE, spawned.error().debug_text());
}

} // namespace support
