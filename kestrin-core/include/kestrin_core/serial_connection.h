// The synthesizer's USB serial port and the timed exchanges that the boot-loader and the UI
// board protocols are built from.
//
// Deadlines: every timed exchange takes a `TimeLimit`, measured on support::clock() from the
// start of that exchange and compared with the elapsed time before every single read or
// write (so a zero deadline touches nothing). Each read or write is bounded by the port's own
// timeout (SERIAL_PORT_TIMEOUT), so a `Timeout` comes at most about one port timeout after
// the deadline. The acknowledgement waits give every single-byte read a full deadline of its
// own and look at their overall deadline only after an unexpected byte: a wait can last up
// to about twice its deadline.
//
// None of the timed exchanges logs; the caller logs the LinkError. The connection stays
// usable after any LinkError: nothing is purged or reset on failure, and no byte is taken
// from the port beyond what the caller asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "kestrin_core/link_error.h"
#include "kestrin_core/serial_port.h"
#include "support/clock.h"

namespace kestrin_core {

// How long an exchange may take, counted from its start: a duration of whole seconds and
// nanoseconds (below 1,000,000,000), not a point in time.
struct TimeLimit {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const TimeLimit&) const = default;
};

// Whether `elapsed` is below `deadline`: fewer whole seconds, or as many with fewer
// nanoseconds. A negative elapsed time counts as zero.
bool elapsed_below(support::Duration elapsed, TimeLimit deadline);

// The USB ids of the synthesizer's serial port.
inline constexpr std::uint16_t USB_VENDOR_ID = 0x2E8A;
inline constexpr std::uint16_t USB_PRODUCT_ID = 0x1FE5;

// The port's own timeout: bounds a single read or write, and ends the drain of `clear`.
inline constexpr std::chrono::milliseconds SERIAL_PORT_TIMEOUT{1000};

// How long `clear` keeps draining a peer that never falls silent before it goes on as if
// the port were quiet. The device's peers stop talking; this only keeps a babbling port
// from holding the update for ever.
inline constexpr std::chrono::seconds CLEAR_DRAIN_LIMIT{5};

// The deadline the update passes to every serial exchange except the erase waits.
inline constexpr TimeLimit SERIAL_TIMEOUT{10, 0};

// Answers of the voice processor's boot loader.
inline constexpr std::uint8_t ACK = 0x79;
inline constexpr std::uint8_t NACK = 0x1F;
// The UI board's update peer's answer to each step.
inline constexpr std::uint8_t UI_READY = '1';

// Applied when the port is opened. The rate is 0 on purpose: the device ignores it, and it
// must reach the system as a rate, not as the "hang up" code (see serial_port.h).
inline constexpr SerialSettings SERIAL_PORT_SETTINGS{
    .baud_rate = 0,
    .data_bits = 8,
    .parity = Parity::None,
    .stop_bits = 1,
    .flow_control = FlowControl::None,
    .timeout = SERIAL_PORT_TIMEOUT,
    .dtr_on_open = true,
};

// The open serial port of the synthesizer. Owns the port and closes it when released (also
// while a fatal error unwinds the owning thread). Used by one thread at a time.
class SerialConnection {
public:
    // Takes an open port. The program makes connections only with open_serial_connection;
    // tests may wrap a fake port directly.
    explicit SerialConnection(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {}

    SerialConnection(SerialConnection&&) noexcept = default;
    SerialConnection& operator=(SerialConnection&&) noexcept = default;

    SerialPort& port() { return *port_; }

private:
    std::unique_ptr<SerialPort> port_;
};

// Opens the first listed USB port with USB_VENDOR_ID and USB_PRODUCT_ID (the port's name is
// not looked at) with SERIAL_PORT_SETTINGS, purges and clears it. ConnectionError when no
// port matches, when opening it is refused (no other match is tried) or when its first purge
// fails. An unreadable port list is a fatal error of the calling thread.
LinkResult<SerialConnection> open_serial_connection();

// Purges both buffers, then reads and discards bytes until the port has been silent for one
// port timeout, or for at most CLEAR_DRAIN_LIMIT of draining. Errors of the drain are not
// reported. A failed purge is a fatal error of the calling thread.
void clear(SerialConnection& connection);

// Writes all of `bytes` before `deadline`, continuing partial writes with the rest. IoError
// for a failure other than the port's time-out, Timeout when the deadline passes first.
LinkResult<> write_with_timeout(SerialConnection& connection, std::span<const std::uint8_t> bytes,
                                TimeLimit deadline);

// Fills all of `buffer` before `deadline`; errors as for write_with_timeout.
LinkResult<> read_with_timeout(SerialConnection& connection, std::span<std::uint8_t> buffer,
                               TimeLimit deadline);

// Reads single bytes until ACK (success) or NACK (ConnectionError); every other byte is
// skipped. IoError or Timeout as for read_with_timeout.
LinkResult<> wait_for_ack(SerialConnection& connection, TimeLimit deadline);

// Reads single bytes until UI_READY; every other byte is skipped. IoError or Timeout.
LinkResult<> wait_for_ready(SerialConnection& connection, TimeLimit deadline);

// Writes the command byte and its complement, then waits for the boot loader's answer, each
// with `deadline`.
LinkResult<> send_bootloader_command(SerialConnection& connection, std::uint8_t command,
                                     TimeLimit deadline);

} // namespace kestrin_core
