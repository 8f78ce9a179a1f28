/*
 * Finds the synthesizer's serial port by its USB vendor and product ids, opens it, empties it, and
 * then moves bytes under deadlines and waits for the one-byte answers the device sends. Reads and
 * writes share one loop that calls the port again for whatever is still left, until everything has
 * moved or the deadline has passed. The two waits read through that loop one byte at a time and
 * skip any byte they don't recognize. When listing the ports fails, or purging fails inside clear,
 * the error goes to raise_fatal; every other failure comes back as a LinkError.
 */
#include "kestrin_core/serial_connection.h"

#include <array>

#include "support/clock.h"
#include "support/fatal.h"
#include "support/log.h"

namespace kestrin_core {
namespace {

constexpr std::string_view LOG_TARGET = "kestrin_core::serial_connection";

// Only a USB port that carries USB details and matches both ids counts; a port of another
// transport with the same ids does not.
bool is_device_port(const SerialPortInfo& info) {
    return info.transport == SerialTransport::Usb && info.usb &&
           info.usb->vendor_id == USB_VENDOR_ID && info.usb->product_id == USB_PRODUCT_ID;
}

// True while the time since `start` on the support clock is still under the deadline.
bool still_before(support::Instant start, TimeLimit deadline) {
    return elapsed_below(support::clock().now() - start, deadline);
}

// The loop shared by reads and writes: one port call per round for everything still to do,
// with the deadline checked before each call, the first one included.
template <typename Bytes, typename Transfer>
LinkResult<> transfer_with_timeout(Bytes bytes, TimeLimit deadline, Transfer transfer) {
    const support::Instant start = support::clock().now();
    std::size_t done = 0;
    for (;;) {
        if (!still_before(start, deadline))
            return std::unexpected(LinkError::timeout());
        // Each round asks only for the part not yet moved: with 10 bytes, a port that moves 4 and
        // then 6 is called on spans of 10 and then 6.
        const auto rest = bytes.subspan(done);
        auto moved = transfer(rest);
        // A call that moves nothing leaves `done` as it was, so the loop goes on until the
        // deadline ends it.
        if (moved) {
            if (*moved >= rest.size())
                return {};
            done += *moved;
        } else if (!is_timed_out(moved.error())) {
            return std::unexpected(LinkError::io_error(moved.error()));
        }
    }
}

// Reads single bytes until `answer` has a result for one; other bytes are skipped until the
// deadline.
template <typename Answer>
LinkResult<> wait_for_answer(SerialConnection& connection, TimeLimit deadline, Answer answer) {
    const support::Instant start = support::clock().now();
    for (;;) {
        std::uint8_t byte = 0;
        // Every byte gets a full deadline of its own.
        if (auto read = read_with_timeout(connection, std::span(&byte, 1), deadline); !read)
            return read;
        // `answer` returns nothing for a byte it ignores, which keeps the loop reading.
        if (auto result = answer(byte))
            return *result;
        // The total is checked only after a byte has arrived. When unknown bytes keep coming, the
        // whole wait can run close to twice the deadline.
        if (!still_before(start, deadline))
            return std::unexpected(LinkError::timeout());
    }
}

} // namespace

bool elapsed_below(support::Duration elapsed, TimeLimit deadline) {
    // A negative span is counted as none, so it always lies below the limit.
    if (elapsed < support::Duration::zero())
        elapsed = support::Duration::zero();
    // Whole seconds are compared first, and the rest below a second decides only when those are
    // equal. With 2.3 s elapsed, a limit of 3 s gives true, while a limit of 2 s gives whatever
    // the fractional parts decide.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto seconds = static_cast<std::uint64_t>(whole.count());
    const auto nanoseconds = static_cast<std::uint32_t>((elapsed - whole).count());
    return seconds < deadline.seconds ||
           (seconds == deadline.seconds && nanoseconds < deadline.nanoseconds);
}

LinkResult<SerialConnection> open_serial_connection() {
    SerialBackend& backend = serial_backend();
    auto ports = backend.list_ports();
    // A failed listing is passed to raise_fatal rather than returned, unlike every later failure
    // here.
    if (!ports)
        support::raise_fatal("Failed to list serial ports", ports.error().debug_text());

    const SerialPortInfo* found = nullptr;
    // The first matching port is taken and any later match is ignored.
    for (const SerialPortInfo& info : *ports)
        if (is_device_port(info)) {
            found = &info;
            break;
        }
    if (!found) {
        LOG_ERROR("Orvane not found!");
        return std::unexpected(LinkError::connection_error());
    }
    LOG_INFO("Found Orvane at port {}", support::log::escaped(found->name));

    auto port = backend.open(found->name, SERIAL_PORT_SETTINGS);
    if (!port) {
        LOG_ERROR("Couldn't connect to serial port: {}", port.error().debug_text());
        return std::unexpected(LinkError::connection_error());
    }

    LOG_DEBUG("Clearing serial port");
    if (!(*port)->purge())
        return std::unexpected(LinkError::connection_error()); // releasing the port closes it

    SerialConnection connection(std::move(*port));
    // clear purges the port a second time and then reads until the line falls quiet, so stale
    // bytes never reach the first exchange.
    clear(connection);
    return connection;
}

void clear(SerialConnection& connection) {
    SerialPort& port = connection.port();
    if (auto purged = port.purge(); !purged)
        support::raise_fatal("Failed to purge serial port", purged.error().debug_text());

    const support::Instant start = support::clock().now();
    for (;;) {
        // The limit keeps a port that never stops sending from holding the caller here forever.
        if (support::clock().now() - start >= CLEAR_DRAIN_LIMIT) {
            LOG_WARN("Serial port still sending after {} s of draining; going on",
                     CLEAR_DRAIN_LIMIT.count());
            return;
        }
        auto byte = port.read_byte();
        // Interrupted reads are retried and the bytes that are read are thrown away. Any other
        // error, a port timeout included, ends the drain.
        if (!byte && !is_interrupted(byte.error()))
            return; // normally one port timeout of silence
    }
}

LinkResult<> write_with_timeout(SerialConnection& connection, std::span<const std::uint8_t> bytes,
                                TimeLimit deadline) {
    SerialPort& port = connection.port();
    return transfer_with_timeout(
        bytes, deadline, [&port](std::span<const std::uint8_t> rest) { return port.write(rest); });
}

LinkResult<> read_with_timeout(SerialConnection& connection, std::span<std::uint8_t> buffer,
                               TimeLimit deadline) {
    SerialPort& port = connection.port();
    return transfer_with_timeout(buffer, deadline,
                                 [&port](std::span<std::uint8_t> rest) { return port.read(rest); });
}

// ACK ends the wait with success and NACK ends it as a connection error; all other bytes are
// skipped.
LinkResult<> wait_for_ack(SerialConnection& connection, TimeLimit deadline) {
    return wait_for_answer(
        connection, deadline, [](std::uint8_t byte) -> std::optional<LinkResult<>> {
            if (byte == ACK)
                return LinkResult<>{};
            if (byte == NACK)
                return LinkResult<>(std::unexpected(LinkError::connection_error()));
            return std::nullopt;
        });
}

// Only UI_READY ends the wait, so any other byte is skipped until the deadline.
LinkResult<> wait_for_ready(SerialConnection& connection, TimeLimit deadline) {
    return wait_for_answer(connection, deadline,
                           [](std::uint8_t byte) -> std::optional<LinkResult<>> {
                               if (byte == UI_READY)
                                   return LinkResult<>{};
                               return std::nullopt;
                           });
}

LinkResult<> send_bootloader_command(SerialConnection& connection, std::uint8_t command,
                                     TimeLimit deadline) {
    // The frame is the command and then its complement; for example, 0x12 is sent as 0x12, 0xED.
    const std::array<std::uint8_t, 2> frame{command, static_cast<std::uint8_t>(command ^ 0xFF)};
    if (auto written = write_with_timeout(connection, frame, deadline); !written)
        return written;
    // The write and the wait each get the whole deadline of their own, so the call can take up to
    // about twice it.
    return wait_for_ack(connection, deadline);
}

} // namespace kestrin_core
