// The serial-port back end: the only way the engine reaches a serial port.
//
// The engine's protocol code never talks to the operating system or to a serial library
// directly; it goes through `serial_backend()`, which is the system's back end (libserialport
// on Linux, Win32 COM ports on Windows) unless a test has installed another one (a fake port on
// a fake clock, see testing/fake_serial.h).
//
// Contract of every back end (the engine relies on exactly this, nothing more):
//   - Errors are `support::OsError` values. Two errno codes have a meaning of their own:
//     ETIMEDOUT ("timed out": the port's timeout passed without data) and EINTR
//     ("interrupted": the call may simply be repeated). Any other error, the system's own
//     codes on Windows included, is a failure of the port, reported to the user as the
//     operating system's error.
//   - `list_ports` returns the ports in the back end's own order; a USB port carries its
//     vendor and product id when the system knows them.
//   - `open` applies every one of the given settings before it returns; DTR is asserted when
//     `dtr_on_open` is set. A baud rate of 0 is handed to the system as a rate, never as the
//     termios "hang up" code: on Linux B0 would drop DTR on the device's port.
//   - `read` returns as soon as at least one byte is available, with between 1 and
//     buffer.size() bytes; when no byte arrives within the port's timeout it fails with
//     ETIMEDOUT. An empty buffer returns 0 at once.
//   - `read_byte` returns exactly one byte, or fails (ETIMEDOUT after the timeout without data,
//     EINTR, or another error).
//   - `write` returns how many of the bytes were written, starting from the first: all of
//     them, or fewer (possibly 0) when the port's timeout passed first. An empty span
//     returns 0 at once.
//   - Destroying a `SerialPort` closes it.
//   - A port is used by one thread at a time; `list_ports` and `open` may be called from any
//     thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/os_error.h"

namespace kestrin_core {

template <typename T = void>
using SerialResult = std::expected<T, support::OsError>;

// Whether a back end's error is the port's own time-out, or an interrupted call.
bool is_timed_out(const support::OsError& error);
bool is_interrupted(const support::OsError& error);

enum class SerialTransport : std::uint8_t { Native, Usb, Bluetooth };

struct UsbIds {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    bool operator==(const UsbIds&) const = default;
};

struct SerialPortInfo {
    std::string name;
    SerialTransport transport = SerialTransport::Native;
    // Present only for USB ports whose ids the system reports.
    std::optional<UsbIds> usb;
    // The USB device's serial number, for back ends that can tell it.
    std::optional<std::string> serial_number = std::nullopt;
    bool operator==(const SerialPortInfo&) const = default;
};

enum class Parity : std::uint8_t { None, Odd, Even };
enum class FlowControl : std::uint8_t { None, XonXoff, RtsCts };

struct SerialSettings {
    std::uint32_t baud_rate = 0;
    std::uint8_t data_bits = 8;
    Parity parity = Parity::None;
    std::uint8_t stop_bits = 1;
    FlowControl flow_control = FlowControl::None;
    // Bounds every single read and write; must be at least 1 ms.
    std::chrono::milliseconds timeout{1000};
    bool dtr_on_open = true;
    bool operator==(const SerialSettings&) const = default;
};

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Discards whatever waits in the input and the output buffer, in one call.
    virtual SerialResult<> purge() = 0;
    virtual SerialResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // One `read` of a single byte, unless a port has a better way.
    virtual SerialResult<std::uint8_t> read_byte();
    virtual SerialResult<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
};

class SerialBackend {
public:
    virtual ~SerialBackend() = default;

    virtual SerialResult<std::vector<SerialPortInfo>> list_ports() = 0;
    virtual SerialResult<std::unique_ptr<SerialPort>> open(std::string_view name,
                                                           const SerialSettings& settings) = 0;
};

// The process's serial back end: the system's unless a test has installed another.
SerialBackend& serial_backend();

// Installs `replacement` (nullptr restores the system's). It must outlive every use; tests
// install it before the code under test starts any thread.
void set_serial_backend(SerialBackend* replacement);

} // namespace kestrin_core
