/*
 * Keeps a per-thread name in the thread's record and starts detached worker threads with a fixed
 * stack size. Each worker body runs inside a catch-all that hands any escaping exception to
 * report_fatal, and spawn_required_worker turns a failure to start into a fatal error carrying the
 * OS error's debug text.
 */
#include "support/thread.h"

#include <memory>

#include "backends/native_thread.h"
#include "backends/thread_record.h"
#include "support/fatal.h"

namespace support {
namespace {

// 2 MiB for each worker thread.
constexpr std::size_t WORKER_STACK_SIZE = 2 * 1024 * 1024; // bytes

} // namespace

void set_current_thread_name(std::string name) {
    detail::this_thread_record().name = std::move(name);
}

std::optional<std::string> current_thread_name() { return detail::this_thread_record().name; }

std::expected<void, OsError> spawn_worker(std::function<void()> body) {
    // The worker's outermost frame: whatever ends it goes to the hook, and only it ends.
    auto worker = std::make_unique<std::function<void()>>([body = std::move(body)] {
        try {
            body();
        } catch (...) {
            report_fatal(std::current_exception());
        }
    });
    return start_detached_thread(WORKER_STACK_SIZE, worker);
}

void spawn_required_worker(std::function<void()> body) {
    if (auto spawned = spawn_worker(std::move(body)); !spawned)
        raise_fatal(SPAWN_FAILED_MESSAGE, spawned.error().debug_text());
}

} // namespace support
