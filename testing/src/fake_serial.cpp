/*
 * Simulates serial devices for tests. A test schedules incoming bytes with arrival times, optional
 * repeating chatter and scripted failures on a FakeSerialPort. The host code reaches that port
 * through the HostEnd handle that connect returns, and each host read waits on the process clock
 * until queued bytes are due. FakeSerialBackend keeps named ports in insertion order, lists them,
 * and opens them by name, recording every attempt and applying any open refusal before connecting.
 * Each port's state sits behind its mutex_, and user callbacks and clock waits run with that mutex
 * released.
 */
#include "testing/fake_serial.h"

#include <algorithm>
#include <cerrno>

#include "testing/fake_clock.h"

namespace testing_support {
namespace {

using kestrin_core::SerialResult;

// Once a connect has stored settings, their timeout applies; before any connect, reads and writes
// fall back to one second.
support::Duration port_timeout(const std::optional<kestrin_core::SerialSettings>& settings) {
    return settings ? support::Duration(settings->timeout)
                    : support::Duration(std::chrono::seconds(1));
}

// The device's pace, not a sleep of the code under test: on a fake clock it moves time
// without being listed among the clock's sleeps.
void wait(support::Duration duration) {
    // On a FakeClock this waits by advancing the clock; on any other clock it really sleeps.
    if (auto* fake = dynamic_cast<FakeClock*>(&support::clock()))
        fake->advance(duration);
    else
        support::clock().sleep_for(duration);
}

// The host's end of a fake port. Keeps the fake alive when it is shared, so a test may drop
// its own reference first.
class HostEnd final : public kestrin_core::SerialPort {
public:
    // If the port is not owned by a shared_ptr, weak_from_this().lock() yields an empty keep, and
    // the port must then outlive this handle.
    HostEnd(FakeSerialPort& port, std::shared_ptr<FakeSerialPort> keep)
        : port_(port), keep_(std::move(keep)) {}
    // Releasing one handle lowers the live-handle count that is_open reports.
    ~HostEnd() override { port_.host_close(); }

    SerialResult<> purge() override { return port_.host_purge(); }
    SerialResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        return port_.host_read(buffer);
    }
    // Goes through host_read with a one-byte span, so disconnects, scripted failures and timeouts
    // behave exactly as for read.
    SerialResult<std::uint8_t> read_byte() override {
        std::uint8_t byte = 0;
        auto result = port_.host_read(std::span(&byte, 1));
        if (!result)
            return std::unexpected(result.error());
        return byte;
    }
    SerialResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        return port_.host_write(bytes);
    }

private:
    FakeSerialPort& port_;
    std::shared_ptr<FakeSerialPort> keep_;
};

} // namespace

// The arrival time is taken before locking, and every byte of one call shares it; reads then
// deliver them in their send order. A zero delay makes them readable at once.
void FakeSerialPort::send(std::span<const std::uint8_t> bytes, support::Duration delay) {
    const support::Instant at = support::clock().now() + delay;
    std::lock_guard lock(mutex_);
    for (std::uint8_t byte : bytes)
        input_.emplace(at, byte);
}

void FakeSerialPort::send(std::initializer_list<std::uint8_t> bytes, support::Duration delay) {
    send(std::span(bytes.begin(), bytes.size()), delay);
}

void FakeSerialPort::send(std::string_view text, support::Duration delay) {
    send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), delay);
}

// The interval is clamped to at least one Duration tick, so materialize_chatter's loop always
// moves forward. For example, chatter(0x55, 0) repeats every tick. The first byte is due one
// interval from now, and a new call replaces the byte and restarts the schedule.
void FakeSerialPort::chatter(std::uint8_t byte, support::Duration interval) {
    const support::Instant now = support::clock().now();
    std::lock_guard lock(mutex_);
    chatter_byte_ = byte;
    chatter_interval_ = std::max(interval, support::Duration(1));
    chatter_next_ = now + chatter_interval_;
}

// Chatter that is already due is queued before it stops, so those bytes can still be read.
void FakeSerialPort::stop_chatter() {
    const support::Instant now = support::clock().now();
    std::lock_guard lock(mutex_);
    materialize_chatter(now);
    chatter_byte_.reset();
}

void FakeSerialPort::on_write(WriteListener listener) {
    std::lock_guard lock(mutex_);
    write_listener_ = std::move(listener);
}

void FakeSerialPort::set_write_handler(WriteHandler handler) {
    std::lock_guard lock(mutex_);
    write_handler_ = std::move(handler);
}

// The error stays set: every later read and write fails with it, ahead of any scripted read
// failure.
void FakeSerialPort::disconnect(support::OsError error) {
    std::lock_guard lock(mutex_);
    disconnected_ = std::move(error);
}

// Failures queue up and each read consumes the oldest one. They are only reached while the port is
// not disconnected.
void FakeSerialPort::fail_next_read(support::OsError error) {
    std::lock_guard lock(mutex_);
    read_failures_.push_back(std::move(error));
}

// While it is set, every purge is still counted but fails without discarding any input.
void FakeSerialPort::fail_purge(support::OsError error) {
    std::lock_guard lock(mutex_);
    purge_failure_ = std::move(error);
}

void FakeSerialPort::refuse_open(support::OsError error) {
    std::lock_guard lock(mutex_);
    open_refusal_ = std::move(error);
}

// Joins only the accepted part of each write. writes() keeps the boundaries between calls,
// including the empty entries that rejected or zero-length writes leave.
std::vector<std::uint8_t> FakeSerialPort::written() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> all;
    for (const auto& call : writes_)
        all.insert(all.end(), call.begin(), call.end());
    return all;
}

std::vector<std::vector<std::uint8_t>> FakeSerialPort::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::size_t FakeSerialPort::read_calls() const {
    std::lock_guard lock(mutex_);
    return read_calls_;
}

std::size_t FakeSerialPort::purges() const {
    std::lock_guard lock(mutex_);
    return purges_;
}

// Counts queued bytes, including those not yet due. Chatter that has not been materialized is not
// counted.
std::size_t FakeSerialPort::pending() const {
    std::lock_guard lock(mutex_);
    return input_.size();
}

bool FakeSerialPort::is_open() const {
    std::lock_guard lock(mutex_);
    return open_handles_ > 0;
}

// Counts every connect ever made, while is_open reflects only handles that are still alive.
std::size_t FakeSerialPort::open_count() const {
    std::lock_guard lock(mutex_);
    return open_count_;
}

std::optional<kestrin_core::SerialSettings> FakeSerialPort::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// Each connect overwrites the stored settings, so the timeout follows the latest opener.
std::unique_ptr<kestrin_core::SerialPort>
FakeSerialPort::connect(const kestrin_core::SerialSettings& settings) {
    {
        std::lock_guard lock(mutex_);
        settings_ = settings;
        ++open_handles_;
        ++open_count_;
    }
    return std::make_unique<HostEnd>(*this, weak_from_this().lock());
}

std::optional<support::OsError> FakeSerialPort::open_refusal() const {
    std::lock_guard lock(mutex_);
    return open_refusal_;
}

// The purge is counted before the failure check. Due chatter is materialized first so that it gets
// purged too.
SerialResult<> FakeSerialPort::host_purge() {
    const support::Instant now = support::clock().now();
    std::lock_guard lock(mutex_);
    ++purges_;
    if (purge_failure_)
        return std::unexpected(*purge_failure_);
    materialize_chatter(now);
    // Only what has arrived is in the buffers; bytes the peer sends later still come.
    input_.erase(input_.begin(), input_.upper_bound(now));
    return {};
}

// Checks run in order: the call is counted, then a disconnect, then a queued failure, then an
// empty buffer, which returns 0 without waiting.
SerialResult<std::size_t> FakeSerialPort::host_read(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(mutex_);
    ++read_calls_;
    if (disconnected_)
        return std::unexpected(*disconnected_);
    if (!read_failures_.empty()) {
        support::OsError error = std::move(read_failures_.front());
        read_failures_.pop_front();
        return std::unexpected(std::move(error));
    }
    if (buffer.empty())
        return 0;

    const support::Duration timeout = port_timeout(settings_);
    support::Instant now = support::clock().now();
    const std::optional<support::Instant> next = next_arrival();
    // For example, with a 100 ms timeout and the next byte due at now+150 ms, this waits 100 ms
    // and reports ETIMEDOUT with the byte still queued. A byte due exactly at now+timeout is read
    // instead.
    if (!next || *next > now + timeout) {
        lock.unlock();
        wait(timeout);
        return std::unexpected(support::OsError::from_errno(ETIMEDOUT));
    }
    // The lock is released while waiting so that other threads can send or query meanwhile. The
    // time is read again afterwards because the wait moved it.
    if (*next > now) {
        lock.unlock();
        wait(*next - now);
        now = support::clock().now();
        lock.lock();
    }
    materialize_chatter(now);
    std::size_t count = 0;
    auto it = input_.begin();
    // Takes bytes in arrival order, up to the buffer size, and only those already due; later bytes
    // stay queued.
    while (count < buffer.size() && it != input_.end() && it->first <= now) {
        buffer[count++] = it->second;
        it = input_.erase(it);
    }
    return count;
}

// A disconnect fails the write before the handler runs, and nothing is recorded.
SerialResult<std::size_t> FakeSerialPort::host_write(std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    if (disconnected_)
        return std::unexpected(*disconnected_);
    const support::Duration timeout = port_timeout(settings_);
    std::size_t accepted = bytes.size();
    // The handler is copied and called unlocked, so it may call back into this port, for instance
    // to send a reply.
    if (write_handler_ && !bytes.empty()) {
        WriteHandler handler = write_handler_;
        lock.unlock();
        auto decision = handler(bytes);
        lock.lock();
        if (!decision) {
            // A timed-out refusal first takes the full port timeout and then reports the error. No
            // bytes are recorded for a refused write.
            if (kestrin_core::is_timed_out(decision.error())) {
                lock.unlock();
                wait(timeout);
            }
            return std::unexpected(decision.error());
        }
        // The handler's count is capped at the write's size. For example, 10 accepted for 4 bytes
        // becomes 4, while 2 for 4 records 2, notifies the listener of 2 and then waits a timeout.
        accepted = std::min(*decision, bytes.size());
    }
    writes_.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(accepted));
    WriteListener listener = write_listener_;
    lock.unlock();

    if (listener && accepted > 0)
        listener(bytes.first(accepted));
    if (accepted < bytes.size())
        wait(timeout);
    return accepted;
}

void FakeSerialPort::host_close() {
    std::lock_guard lock(mutex_);
    if (open_handles_ > 0)
        --open_handles_;
}

// The caller must hold mutex_. Each byte is queued at its scheduled time, not at now. For example,
// with next=10, interval=5 and now=22, bytes are queued at 10, 15 and 20, and next becomes 25.
void FakeSerialPort::materialize_chatter(support::Instant now) {
    if (!chatter_byte_)
        return;
    while (chatter_next_ <= now) {
        input_.emplace(chatter_next_, *chatter_byte_);
        chatter_next_ += chatter_interval_;
    }
}

// Returns the earlier of the first queued byte and the next chatter byte, or nothing when neither
// exists. The caller holds mutex_.
std::optional<support::Instant> FakeSerialPort::next_arrival() const {
    std::optional<support::Instant> next;
    if (!input_.empty())
        next = input_.begin()->first;
    if (chatter_byte_ && (!next || chatter_next_ < *next))
        next = chatter_next_;
    return next;
}

// Ports are created through make_shared, so their host handles can keep them alive. A duplicate
// name is allowed, but open finds the first one.
std::shared_ptr<FakeSerialPort> FakeSerialBackend::add_port(kestrin_core::SerialPortInfo info) {
    auto port = std::make_shared<FakeSerialPort>();
    std::lock_guard lock(mutex_);
    ports_.emplace_back(std::move(info), port);
    return port;
}

std::shared_ptr<FakeSerialPort> FakeSerialBackend::add_usb_port(std::string name,
                                                                std::uint16_t vendor_id,
                                                                std::uint16_t product_id) {
    return add_port({std::move(name), kestrin_core::SerialTransport::Usb,
                     kestrin_core::UsbIds{vendor_id, product_id}, std::nullopt});
}

void FakeSerialBackend::fail_listing(support::OsError error) {
    std::lock_guard lock(mutex_);
    listing_failure_ = std::move(error);
}

std::vector<std::string> FakeSerialBackend::open_calls() const {
    std::lock_guard lock(mutex_);
    return open_calls_;
}

// A listing failure persists until it is replaced; it is never cleared here.
SerialResult<std::vector<kestrin_core::SerialPortInfo>> FakeSerialBackend::list_ports() {
    std::lock_guard lock(mutex_);
    if (listing_failure_)
        return std::unexpected(*listing_failure_);
    std::vector<kestrin_core::SerialPortInfo> infos;
    for (const auto& [info, port] : ports_)
        infos.push_back(info);
    return infos;
}

// Every attempt is recorded, including unknown names and refused opens. The backend lock is
// dropped before the port's own lock is taken. An unknown name fails with ENOENT.
SerialResult<std::unique_ptr<kestrin_core::SerialPort>>
FakeSerialBackend::open(std::string_view name, const kestrin_core::SerialSettings& settings) {
    std::shared_ptr<FakeSerialPort> port;
    {
        std::lock_guard lock(mutex_);
        open_calls_.emplace_back(name);
        for (const auto& [info, candidate] : ports_)
            if (info.name == name) {
                port = candidate;
                break;
            }
    }
    if (!port)
        return std::unexpected(support::OsError::from_errno(ENOENT));
    if (auto refusal = port->open_refusal())
        return std::unexpected(std::move(*refusal));
    return port->connect(settings);
}

} // namespace testing_support
