// One timed serial exchange against a peer whose answers, their timing and the port's
// failures are scripted by the input, on the fake clock. An exchange never times out before
// its deadline nor runs far past it, gives the answer that arrived in time, takes no byte
// beyond the one that ends it, and a write that succeeds delivered exactly its bytes.
//
// Input: the exchange, the deadline, the bytes to write or read, the port's failures, then
// the peer's bytes, each with its delay.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kestrin_core/firmware_update.h"
#include "kestrin_core/serial_connection.h"
#include "testing/fake_clock.h"
#include "testing/fake_serial.h"

namespace {

using namespace std::chrono_literals;
using kestrin_core::LinkError;
using Bytes = std::vector<std::uint8_t>;

enum class Exchange { WaitForAck, WaitForReady, Read, Write, BootloaderCommand, COUNT };

struct Arrival {
    support::Duration at;
    std::uint8_t byte;
};

// Answers are what the exchanges look for more often than chance would make them.
std::uint8_t answer_byte(FuzzInput& input) {
    const std::uint8_t pick = input.byte();
    switch (pick % 8) {
    case 0:
        return kestrin_core::ACK;
    case 1:
        return kestrin_core::NACK;
    case 2:
        return kestrin_core::UI_READY;
    default:
        return input.byte();
    }
}

bool is(const kestrin_core::LinkResult<>& result, LinkError::Kind kind) {
    return !result && result.error().kind() == kind;
}

std::string text(const kestrin_core::LinkResult<>& result) {
    return result ? std::string("success") : kestrin_core::format_link_error(result.error());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    FuzzInput input(data, size);
    const auto exchange = static_cast<Exchange>(input.byte() % static_cast<int>(Exchange::COUNT));
    const kestrin_core::TimeLimit deadline{input.byte() % 6u,
                                           static_cast<std::uint32_t>(input.byte()) * 3'900'000u};
    const support::Duration limit =
        std::chrono::seconds(deadline.seconds) + std::chrono::nanoseconds(deadline.nanoseconds);
    const std::size_t count = 1 + input.byte() % 32;

    testing_support::ScopedFakeClock clock;
    auto port = std::make_shared<testing_support::FakeSerialPort>();
    kestrin_core::SerialConnection connection(port->connect(kestrin_core::SERIAL_PORT_SETTINGS));

    // The port's failures: reads that fail at once, and how much each write call takes.
    bool io_failure = false;
    for (unsigned n = input.byte() % 4; n > 0; --n) {
        const bool broken = input.byte() % 2 == 0;
        io_failure |= broken;
        port->fail_next_read(support::OsError::from_errno(broken ? EIO : ETIMEDOUT));
    }
    std::vector<std::expected<std::size_t, support::OsError>> takes;
    for (unsigned n = input.byte() % 6; n > 0; --n) {
        const std::uint8_t pick = input.byte();
        if (pick < 16) {
            io_failure |= pick < 8;
            takes.push_back(
                std::unexpected(support::OsError::from_errno(pick < 8 ? EIO : ETIMEDOUT)));
        } else {
            takes.push_back(pick % 8);
        }
    }
    port->set_write_handler(
        [&takes, call = std::size_t{0}](std::span<const std::uint8_t> offered) mutable
        -> std::expected<std::size_t, support::OsError> {
            if (call >= takes.size())
                return offered.size();
            return takes[call++];
        });

    // The peer's bytes, at delays of up to 6.4 s each from the start.
    std::vector<Arrival> arrivals;
    while (!input.empty()) {
        const support::Duration at = std::chrono::milliseconds(25) * input.byte();
        arrivals.push_back({at, answer_byte(input)});
    }
    // In time order; bytes due at the same moment come in the order they were sent.
    std::vector<Arrival> in_order;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const auto place =
            std::upper_bound(in_order.begin(), in_order.end(), arrivals[i],
                             [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
        in_order.insert(place, arrivals[i]);
    }
    arrivals = std::move(in_order);
    for (const Arrival& a : arrivals)
        port->send({a.byte}, a.at);

    const Bytes to_write = [&] {
        Bytes out(count);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return out;
    }();
    Bytes buffer(count);
    const support::Instant start = support::clock().now();
    kestrin_core::LinkResult<> result;
    switch (exchange) {
    case Exchange::WaitForAck:
        result = kestrin_core::wait_for_ack(connection, deadline);
        break;
    case Exchange::WaitForReady:
        result = kestrin_core::wait_for_ready(connection, deadline);
        break;
    case Exchange::Read:
        result = kestrin_core::read_with_timeout(connection, buffer, deadline);
        break;
    case Exchange::Write:
        result = kestrin_core::write_with_timeout(connection, to_write, deadline);
        break;
    case Exchange::BootloaderCommand:
        result =
            kestrin_core::send_bootloader_command(connection, kestrin_core::WRITE_MEMORY, deadline);
        break;
    case Exchange::COUNT:
        break;
    }
    const support::Duration took = support::clock().now() - start;
    const std::size_t taken = arrivals.size() - port->pending();

    if (is(result, LinkError::Kind::Timeout)) {
        FUZZ_CHECK(took >= limit, "{} timed out after {} ns of {} ns", static_cast<int>(exchange),
                   took.count(), limit.count());
    }
    FUZZ_CHECK(io_failure || !is(result, LinkError::Kind::IoError), "I/O error without one: {}",
               text(result));
    if (deadline == kestrin_core::TimeLimit{}) {
        FUZZ_CHECK(port->read_calls() == 0 && port->written().empty() &&
                       took == support::Duration{},
                   "a zero deadline touched the port");
    }

    const bool is_wait = exchange == Exchange::WaitForAck || exchange == Exchange::WaitForReady ||
                         exchange == Exchange::BootloaderCommand;
    if (is_wait) {
        // Each byte gets the whole deadline, and the wait as a whole is looked at only after
        // a byte that is not the answer: twice the deadline and one port timeout at most.
        // A command's write before it may take its own deadline and a port timeout.
        const support::Duration bound =
            2 * limit + kestrin_core::SERIAL_PORT_TIMEOUT +
            (exchange == Exchange::BootloaderCommand ? limit + kestrin_core::SERIAL_PORT_TIMEOUT
                                                     : support::Duration{});
        FUZZ_CHECK(took <= bound, "wait took {} ns", took.count());
        const bool acks = exchange != Exchange::WaitForReady;
        auto ends_wait = [acks](std::uint8_t byte) {
            return acks ? byte == kestrin_core::ACK || byte == kestrin_core::NACK
                        : byte == kestrin_core::UI_READY;
        };
        const auto answer = std::find_if(arrivals.begin(), arrivals.end(),
                                         [&](const Arrival& a) { return ends_wait(a.byte); });
        if (result || is(result, LinkError::Kind::ConnectionError)) {
            FUZZ_CHECK(answer != arrivals.end(), "an answer that never came");
            FUZZ_CHECK(taken == static_cast<std::size_t>(answer - arrivals.begin()) + 1,
                       "{} bytes taken for an answer at {}", taken, answer - arrivals.begin());
            FUZZ_CHECK(result.has_value() == (answer->byte != kestrin_core::NACK),
                       "the answer {:#x} gave {}", answer->byte, text(result));
        }
        const bool writes_in_time = exchange != Exchange::BootloaderCommand || takes.empty();
        if (!io_failure && writes_in_time && answer != arrivals.end() && answer->at < limit)
            FUZZ_CHECK(result || is(result, LinkError::Kind::ConnectionError),
                       "the answer came at {} ns, before the deadline, but: {}", answer->at.count(),
                       text(result));
    }
    if (exchange == Exchange::BootloaderCommand && result) {
        FUZZ_CHECK(port->written() == (Bytes{kestrin_core::WRITE_MEMORY, 0xCE}),
                   "the command went out wrong");
    }
    if (exchange == Exchange::Read) {
        FUZZ_CHECK(took <= limit + kestrin_core::SERIAL_PORT_TIMEOUT, "read took {} ns",
                   took.count());
        if (result) {
            FUZZ_CHECK(taken == count, "{} bytes taken for {}", taken, count);
            for (std::size_t i = 0; i < count; ++i)
                FUZZ_CHECK(buffer[i] == arrivals[i].byte, "byte {} out of order", i);
        } else {
            FUZZ_CHECK(taken <= count, "{} bytes taken for {}", taken, count);
        }
        if (!io_failure && arrivals.size() >= count && arrivals[count - 1].at < limit)
            FUZZ_CHECK(result.has_value(), "all bytes came before the deadline, but: {}",
                       text(result));
    }
    if (exchange == Exchange::Write) {
        FUZZ_CHECK(took <= limit + kestrin_core::SERIAL_PORT_TIMEOUT, "write took {} ns",
                   took.count());
        const Bytes written = port->written();
        if (result)
            FUZZ_CHECK(written == to_write, "{} bytes written for {}", written.size(), count);
        else
            FUZZ_CHECK(written.size() <= count &&
                           std::equal(written.begin(), written.end(), to_write.begin()),
                       "a failed write delivered other bytes");
        FUZZ_CHECK(taken == 0, "a write read {} bytes", taken);
    }
    return 0;
}
