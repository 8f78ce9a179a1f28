// A fake serial back end and port for fast tests of everything that talks over the serial link.
//
// Contract:
//   - Time: every wait happens on `support::clock()` (install testing_support::ScopedFakeClock).
//     A read with no byte available waits for the next byte the peer has scheduled: when one
//     arrives within the port's timeout the clock advances to its arrival and the read returns
//     it; otherwise the clock advances by the whole timeout and the read fails with ETIMEDOUT,
//     as a silent device does. A write that is accepted only in part advances the clock by the
//     timeout (the real port waited that long for room before giving up). On a FakeClock these
//     waits move time without appearing in its sleeps(), which stay the product's own.
//   - The peer side (the test, or a simulated device) drives the port: `send` schedules bytes
//     for the host to read, `on_write` sees every byte the host's writes delivered (and may
//     answer with `send` from inside the callback), `chatter` makes the peer talk forever,
//     `set_write_handler` decides how much of each write is accepted, and `disconnect` /
//     `fail_next_read` / `fail_purge` inject errors.
//   - The host side is a `kestrin_core::SerialPort` obtained from `connect()` (or from the
//     back end's `open`), which honours the back-end contract of kestrin_core/serial_port.h;
//     destroying it closes the port.
//   - All members may be called from any thread; callbacks run on the thread that wrote, with
//     no lock held, so they may call back into the port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin_core/serial_port.h"
#include "support/clock.h"
#include "support/os_error.h"

namespace testing_support {

class FakeSerialPort : public std::enable_shared_from_this<FakeSerialPort> {
public:
    // Decides, for one write call, how many of the offered bytes the port accepts (the
    // result is capped at the offered count), or fails the call with an error.
    using WriteHandler =
        std::function<std::expected<std::size_t, support::OsError>(std::span<const std::uint8_t>)>;
    using WriteListener = std::function<void(std::span<const std::uint8_t>)>;

    // ---- the peer's side ----

    // Schedules bytes that the host can read `delay` after now, after everything already
    // scheduled for that moment.
    void send(std::span<const std::uint8_t> bytes, support::Duration delay = {});
    void send(std::initializer_list<std::uint8_t> bytes, support::Duration delay = {});
    void send(std::string_view text, support::Duration delay = {});

    // From now on the peer sends `byte` every `interval` (the first one `interval` from now)
    // until `stop_chatter`.
    void chatter(std::uint8_t byte, support::Duration interval);
    void stop_chatter();

    // Called with the bytes that each write call delivered, in order.
    void on_write(WriteListener listener);
    // Replaces the default (accept every byte).
    void set_write_handler(WriteHandler handler);

    // Every later read, read_byte and write fails with `error` (the device went away).
    void disconnect(support::OsError error);
    // The next read or read_byte call fails with `error` (repeat for several).
    void fail_next_read(support::OsError error);
    // Every later purge fails with `error`.
    void fail_purge(support::OsError error);
    // Every later open of this port through a back end fails with `error`.
    void refuse_open(support::OsError error);

    // ---- what the host did ----

    // All bytes that writes delivered, in order; and each write call's delivered bytes,
    // including calls that delivered nothing (calls that failed are not listed).
    std::vector<std::uint8_t> written() const;
    std::vector<std::vector<std::uint8_t>> writes() const;
    std::size_t read_calls() const; // read and read_byte calls alike
    std::size_t purges() const;
    // Scheduled bytes that have arrived (or will) and were neither read nor purged.
    std::size_t pending() const;
    bool is_open() const;
    std::size_t open_count() const;
    // The settings of the latest connect or open.
    std::optional<kestrin_core::SerialSettings> settings() const;

    // ---- the host's side ----

    // Opens the port with `settings`; the result owns the host end and closes it when
    // destroyed. The fake port must outlive it.
    std::unique_ptr<kestrin_core::SerialPort>
    connect(const kestrin_core::SerialSettings& settings = {});

    // Used by connect()'s port and by FakeSerialBackend.
    std::optional<support::OsError> open_refusal() const;
    kestrin_core::SerialResult<> host_purge();
    kestrin_core::SerialResult<std::size_t> host_read(std::span<std::uint8_t> buffer);
    kestrin_core::SerialResult<std::size_t> host_write(std::span<const std::uint8_t> bytes);
    void host_close();

private:
    // Moves chatter bytes due by `now` into the input. Caller holds the lock.
    void materialize_chatter(support::Instant now);
    std::optional<support::Instant> next_arrival() const;

    mutable std::mutex mutex_;
    std::multimap<support::Instant, std::uint8_t> input_;
    std::optional<std::uint8_t> chatter_byte_;
    support::Duration chatter_interval_{};
    support::Instant chatter_next_{};
    WriteHandler write_handler_;
    WriteListener write_listener_;
    std::optional<support::OsError> disconnected_;
    std::deque<support::OsError> read_failures_;
    std::optional<support::OsError> purge_failure_;
    std::optional<support::OsError> open_refusal_;
    std::vector<std::vector<std::uint8_t>> writes_;
    std::size_t read_calls_ = 0;
    std::size_t purges_ = 0;
    std::size_t open_handles_ = 0;
    std::size_t open_count_ = 0;
    std::optional<kestrin_core::SerialSettings> settings_;
};

// A back end whose port list and ports are fakes.
class FakeSerialBackend final : public kestrin_core::SerialBackend {
public:
    // Lists a port (after those added before); opening it by its name connects to the
    // returned fake port.
    std::shared_ptr<FakeSerialPort> add_port(kestrin_core::SerialPortInfo info);
    std::shared_ptr<FakeSerialPort> add_usb_port(std::string name, std::uint16_t vendor_id,
                                                 std::uint16_t product_id);
    // Every later listing fails with `error`.
    void fail_listing(support::OsError error);
    // The names passed to open, in order.
    std::vector<std::string> open_calls() const;

    kestrin_core::SerialResult<std::vector<kestrin_core::SerialPortInfo>> list_ports() override;
    kestrin_core::SerialResult<std::unique_ptr<kestrin_core::SerialPort>>
    open(std::string_view name, const kestrin_core::SerialSettings& settings) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<kestrin_core::SerialPortInfo, std::shared_ptr<FakeSerialPort>>> ports_;
    std::optional<support::OsError> listing_failure_;
    std::vector<std::string> open_calls_;
};

// Installs a FakeSerialBackend as the process's serial back end for the guard's lifetime.
class ScopedFakeSerial {
public:
    ScopedFakeSerial() { kestrin_core::set_serial_backend(&backend_); }
    ~ScopedFakeSerial() { kestrin_core::set_serial_backend(nullptr); }
    ScopedFakeSerial(const ScopedFakeSerial&) = delete;
    ScopedFakeSerial& operator=(const ScopedFakeSerial&) = delete;

    FakeSerialBackend& operator*() { return backend_; }
    FakeSerialBackend* operator->() { return &backend_; }

private:
    FakeSerialBackend backend_;
};

} // namespace testing_support
