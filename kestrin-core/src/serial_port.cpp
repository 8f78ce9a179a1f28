/*
 * Picks the serial back end and gives the port helpers that sort errors. A back end installed
 * through set_serial_backend takes precedence over the platform default (Win32 on Windows,
 * libserialport elsewhere), and installing nullptr brings the default back. read_byte builds on
 * the port's span read.
 */
#include "kestrin_core/serial_port.h"

#include <atomic>
#include <cerrno>

#ifdef _WIN32
#include "kestrin_core/backends/serial_win32.h"
#else
#include "backends/serial_libserialport.h"
#endif

namespace kestrin_core {
namespace {

std::atomic<SerialBackend*> current{nullptr};

} // namespace

// Reads into a one-byte span and passes on any error unchanged.
SerialResult<std::uint8_t> SerialPort::read_byte() {
    std::uint8_t byte = 0;
    auto result = read(std::span(&byte, 1));
    if (!result)
        return std::unexpected(result.error());
    return byte;
}

// Only errno values: the system's own codes on Windows reuse these numbers for other errors.
bool is_timed_out(const support::OsError& error) {
    return error.source == support::OsError::Source::Errno && error.code == ETIMEDOUT;
}

bool is_interrupted(const support::OsError& error) {
    return error.source == support::OsError::Source::Errno && error.code == EINTR;
}

SerialBackend& serial_backend() {
    // The acquire load pairs with the release store in set_serial_backend, so a newly installed
    // back end is seen fully built.
    SerialBackend* backend = current.load(std::memory_order_acquire);
#ifdef _WIN32
    return backend ? *backend : win32_serial_backend();
#else
    return backend ? *backend : libserialport_backend();
#endif
}

void set_serial_backend(SerialBackend* replacement) {
    current.store(replacement, std::memory_order_release);
}

} // namespace kestrin_core
