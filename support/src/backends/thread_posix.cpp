/*
 * Starts a detached POSIX thread with the requested stack size; the thread runs the caller's
 * function and then deletes it.
 */
#include <pthread.h>

#include "native_thread.h"

namespace support {

std::expected<void, OsError> start_detached_thread(std::size_t stack_size,
                                                   std::unique_ptr<std::function<void()>>& body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return std::unexpected(OsError::from_errno(rc));
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            // The new thread takes over the raw pointer, so body is deleted once it returns.
            std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(arg));
            (*owned)();
            return nullptr;
        },
        body.get());
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(OsError::from_errno(rc));
    (void)body.release();
    return {};
}

} // namespace support
