#include "kestrin_core/serial_port.h"

#include <atomic>
#include <cerrno>

#include "backends/serial_libserialport.h"

namespace kestrin_core {
namespace {

std::atomic<SerialBackend*> current{nullptr};

} // namespace

bool is_timed_out(const support::OsError& error) { return error.code == ETIMEDOUT; }

bool is_interrupted(const support::OsError& error) { return error.code == EINTR; }

SerialBackend& serial_backend() {
    SerialBackend* backend = current.load(std::memory_order_acquire);
    return backend ? *backend : libserialport_backend();
}

void set_serial_backend(SerialBackend* replacement) {
    current.store(replacement, std::memory_order_release);
}

} // namespace kestrin_core
