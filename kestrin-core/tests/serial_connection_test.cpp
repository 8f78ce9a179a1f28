/*
 * Tests the serial connection layer against a fake clock, an in-memory logger and a fake serial
 * backend, so every timing claim is checked in fake time, not by real waiting. The first group
 * registers fake ports, calls open_serial_connection and checks which port it picks and opens, the
 * settings applied and the exact log lines. ConnectedTest wraps one fake port in a
 * SerialConnection and drives clear, the timed read and write, the ack, ready and
 * bootloader-command waits and their deadline handling. A final table pins how elapsed_below
 * compares a duration with a TimeLimit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "kestrin_core/serial_connection.h"
#include "support/fatal.h"
#include "testing/fake_clock.h"
#include "testing/fake_serial.h"
#include "testing/memory_logger.h"

namespace {

using namespace std::chrono_literals;
using kestrin_core::LinkError;
using kestrin_core::SerialConnection;
using kestrin_core::SerialPortInfo;
using kestrin_core::SerialTransport;
using kestrin_core::TimeLimit;
using support::OsError;
using ::testing::ElementsAre;
using testing_support::FakeSerialPort;
using Bytes = std::vector<std::uint8_t>;

// Short names for the device's USB ids; tests build non-matching ports by changing one of them, as
// with PID + 1.
constexpr std::uint16_t VID = kestrin_core::USB_VENDOR_ID;
constexpr std::uint16_t PID = kestrin_core::USB_PRODUCT_ID;

// Returns the message of a support::FatalError thrown by body; any other exception escapes. If
// nothing is thrown, the sentinel string makes an expected-message comparison fail with a readable
// value instead of passing.
std::string fatal_message_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const support::FatalError& error) {
        return error.message();
    }
    return "<no fatal error>";
}

// Each test gets its own fake clock, log and port set, built before the body and destroyed after
// it. open_serial_connection takes no arguments, so it reaches the fake ports through these scoped
// objects.
class SerialConnectionTest : public ::testing::Test {
protected:
    // Fake time since the test began; it advances only as the fake port's waits and sleeps consume
    // it.
    support::Duration elapsed() { return clock_->elapsed(); }
    std::vector<std::string> lines() { return log_->lines(); }

    testing_support::ScopedFakeClock clock_;
    testing_support::ScopedMemoryLogger log_;
    testing_support::ScopedFakeSerial serial_;
};

// ---- finding and opening the port ----

TEST_F(SerialConnectionTest, OpensTheFirstUsbPortWithTheDevicesVendorAndProductId) {
    // Only the last port qualifies: ACM0 has the wrong product id, ttyS0 has the right ids but is
    // Native, and ttyUSB9 is USB with no ids. Only the chosen port may be opened, so the scan must
    // not open candidates to probe them.
    serial_->add_usb_port("/dev/ttyACM0", VID, 0x000A);
    serial_->add_port(
        {"/dev/ttyS0", SerialTransport::Native, kestrin_core::UsbIds{VID, PID}, std::nullopt});
    serial_->add_port({"/dev/ttyUSB9", SerialTransport::Usb, std::nullopt, std::nullopt});
    auto device = serial_->add_usb_port("/dev/ttyACM1", VID, PID);

    auto connection = kestrin_core::open_serial_connection();

    ASSERT_TRUE(connection.has_value());
    EXPECT_THAT(serial_->open_calls(), ElementsAre("/dev/ttyACM1"));
    // The opened port must have received SERIAL_PORT_SETTINGS exactly as defined.
    EXPECT_EQ(device->settings(), kestrin_core::SERIAL_PORT_SETTINGS);
    EXPECT_THAT(lines(),
                ElementsAre("INFO [kestrin_core::serial_connection] Found Orvane at port "
                            "/dev/ttyACM1",
                            "DEBUG [kestrin_core::serial_connection] Clearing serial port"));
}

TEST_F(SerialConnectionTest, APortNameWithControlCharactersIsLoggedOnOneLine) {
    // The newline and carriage return in the port name must appear escaped in the log. Written
    // raw, they would add a second line that looks like an ERROR entry.
    serial_->add_usb_port("/dev/ttyACM0\nERROR [tessaly] forged\r", VID, PID);
    ASSERT_TRUE(kestrin_core::open_serial_connection().has_value());
    EXPECT_THAT(lines(),
                ElementsAre("INFO [kestrin_core::serial_connection] Found Orvane at port "
                            "/dev/ttyACM0\\nERROR [tessaly] forged\\r",
                            "DEBUG [kestrin_core::serial_connection] Clearing serial port"));
}

TEST_F(SerialConnectionTest, OpenUsesBaudRateZeroEightNoneOneWithoutFlowControlAndAssertsDtr) {
    const kestrin_core::SerialSettings& settings = kestrin_core::SERIAL_PORT_SETTINGS;
    EXPECT_EQ(settings.baud_rate, 0u);
    EXPECT_EQ(settings.data_bits, 8);
    EXPECT_EQ(settings.parity, kestrin_core::Parity::None);
    EXPECT_EQ(settings.stop_bits, 1);
    EXPECT_EQ(settings.flow_control, kestrin_core::FlowControl::None);
    // The one-second port timeout is the unit behind the elapsed times asserted in the tests
    // below.
    EXPECT_EQ(settings.timeout, 1s);
    EXPECT_TRUE(settings.dtr_on_open);
}

TEST_F(SerialConnectionTest, WithoutAMatchingPortOpenLogsNotFoundAndFails) {
    // Neither port matches: one has the next product id, and one is named after the device but is
    // Native with no ids, so the name alone never selects a port.
    serial_->add_usb_port("/dev/ttyACM0", VID, PID + 1);
    serial_->add_port({"Orvane", SerialTransport::Native, std::nullopt, std::nullopt});

    auto connection = kestrin_core::open_serial_connection();

    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), LinkError::connection_error());
    EXPECT_TRUE(serial_->open_calls().empty());
    EXPECT_THAT(lines(), ElementsAre("ERROR [kestrin_core::serial_connection] Orvane not found!"));
}

// Both ports match, but the first one's open failure is final. The error is logged with the
// OsError's debug text, and ACM1 is never tried.
TEST_F(SerialConnectionTest, WhenTheFirstMatchRefusesToOpenNoOtherMatchIsTried) {
    auto first = serial_->add_usb_port("/dev/ttyACM0", VID, PID);
    serial_->add_usb_port("/dev/ttyACM1", VID, PID);
    first->refuse_open(OsError::from_errno(EACCES));

    auto connection = kestrin_core::open_serial_connection();

    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), LinkError::connection_error());
    EXPECT_THAT(serial_->open_calls(), ElementsAre("/dev/ttyACM0"));
    EXPECT_THAT(lines(),
                ElementsAre("INFO [kestrin_core::serial_connection] Found Orvane at port "
                            "/dev/ttyACM0",
                            "ERROR [kestrin_core::serial_connection] Couldn't connect to serial "
                            "port: Os { code: 13, kind: PermissionDenied, message: \"Permission "
                            "denied\" }"));
}

// Opening purges the port twice and drains it. With the pre-sent bytes purged and the device
// silent, the drain ends after one port timeout, so the open takes 1 s.
TEST_F(SerialConnectionTest, OpeningASilentDeviceTakesOnePortTimeoutAfterClearingStarts) {
    auto device = serial_->add_usb_port("/dev/ttyACM0", VID, PID);
    device->send({0x01, 0x02}); // left over from before: purged

    auto connection = kestrin_core::open_serial_connection();

    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(elapsed(), 1s);
    EXPECT_EQ(device->purges(), 2u);
    EXPECT_EQ(device->pending(), 0u);
    EXPECT_TRUE(device->is_open());
    // Replacing the held connection with an error destroys it. Because the connection owns the
    // port, that closes the device.
    connection = std::unexpected(LinkError::timeout());
    EXPECT_FALSE(device->is_open());
}

// A purge failure during open closes the port and returns connection_error. The last log line is
// still "Clearing serial port", so nothing is logged for the failure. Compare the fatal purge
// failure in a later clear call.
TEST_F(SerialConnectionTest, AFailedFirstPurgeClosesThePortAndFailsWithoutALogLine) {
    auto device = serial_->add_usb_port("/dev/ttyACM0", VID, PID);
    device->fail_purge(OsError::from_errno(EIO));

    auto connection = kestrin_core::open_serial_connection();

    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), LinkError::connection_error());
    EXPECT_FALSE(device->is_open());
    EXPECT_EQ(lines().back(), "DEBUG [kestrin_core::serial_connection] Clearing serial port");
}

// Failing to list ports aborts through FatalError rather than returning a LinkError.
TEST_F(SerialConnectionTest, AnUnreadablePortListIsAFatalError) {
    serial_->fail_listing(OsError::from_errno(EACCES));
    EXPECT_EQ(fatal_message_of([] { (void)kestrin_core::open_serial_connection(); }),
              "Failed to list serial ports: Os { code: 13, kind: PermissionDenied, message: "
              "\"Permission denied\" }");
}

// ---- the timed exchanges on an open connection ----

class ConnectedTest : public SerialConnectionTest {
protected:
    // device_ must be declared before connection_, because members are built in declaration order
    // and connection_'s initializer uses device_.
    std::shared_ptr<FakeSerialPort> device_ = std::make_shared<FakeSerialPort>();
    SerialConnection connection_{device_->connect(kestrin_core::SERIAL_PORT_SETTINGS)};
};

// The bytes 1, 2, 3 arrive at 200 ms. Byte 4 comes 900 ms later, at 1100 ms, inside the next
// read's 1 s wait. Only the 1 s of silence after it ends the drain, at 1100 + 1000 = 2100 ms.
TEST_F(ConnectedTest, ClearDrainsUntilThePortHasBeenSilentForOneTimeout) {
    device_->send({1, 2, 3}, 200ms);
    device_->send({4}, 1100ms);

    kestrin_core::clear(connection_);

    EXPECT_EQ(elapsed(), 2100ms);
    EXPECT_EQ(device_->pending(), 0u);
}

// EINTR is retried: one interrupted read plus one that times out makes 2 calls and 1 s. An EIO
// read then ends clear at once, as the third call with no further time spent, even though a byte
// is waiting.
TEST_F(ConnectedTest, ClearRepeatsInterruptedReadsAndStopsAtAnyOtherError) {
    device_->fail_next_read(OsError::from_errno(EINTR));
    kestrin_core::clear(connection_);
    EXPECT_EQ(device_->read_calls(), 2u);
    EXPECT_EQ(elapsed(), 1s);

    device_->fail_next_read(OsError::from_errno(EIO));
    device_->send({1});
    kestrin_core::clear(connection_);
    EXPECT_EQ(device_->read_calls(), 3u);
    EXPECT_EQ(elapsed(), 1s);
}

// A byte every 200 ms never leaves a full second of silence. clear stops once CLEAR_DRAIN_LIMIT
// has passed, finishing within one more port timeout, and logs a warning instead of failing.
TEST_F(ConnectedTest, ClearGivesUpOnAPeerThatNeverFallsSilent) {
    device_->chatter('.', 200ms);

    kestrin_core::clear(connection_);

    EXPECT_GE(elapsed(), kestrin_core::CLEAR_DRAIN_LIMIT);
    EXPECT_LT(elapsed(), kestrin_core::CLEAR_DRAIN_LIMIT + 1s);
    EXPECT_THAT(lines(), ElementsAre("WARN [kestrin_core::serial_connection] Serial port still "
                                     "sending after 5 s of draining; going on"));
}

// Unlike a purge failure during open, a purge failure in a later clear call is fatal.
TEST_F(ConnectedTest, AFailedPurgeInClearIsAFatalError) {
    device_->fail_purge(OsError::from_errno(EIO));
    EXPECT_EQ(fatal_message_of([&] { kestrin_core::clear(connection_); }),
              "Failed to purge serial port: Os { code: 5, kind: Other, message: \"Input/output "
              "error\" }");
}

// With a zero limit, each of the five operations reports a time-out before any read or write. The
// ACK and ready bytes sent beforehand are left unread.
TEST_F(ConnectedTest, AZeroDeadlineTimesOutWithoutTouchingThePort) {
    const TimeLimit zero{0, 0};
    const std::uint8_t data[] = {1, 2};
    std::uint8_t buffer[2] = {};
    device_->send({kestrin_core::ACK, kestrin_core::UI_READY});
    const std::vector<std::function<kestrin_core::LinkResult<>()>> operations = {
        [&] { return kestrin_core::write_with_timeout(connection_, data, zero); },
        [&] { return kestrin_core::read_with_timeout(connection_, buffer, zero); },
        [&] { return kestrin_core::wait_for_ack(connection_, zero); },
        [&] { return kestrin_core::wait_for_ready(connection_, zero); },
        [&] { return kestrin_core::send_bootloader_command(connection_, 0x44, zero); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i)
        EXPECT_EQ(operations[i](), std::unexpected(LinkError::timeout())) << "operation " << i;
    EXPECT_EQ(device_->read_calls(), 0u);
    EXPECT_TRUE(device_->writes().empty());
    EXPECT_EQ(device_->pending(), 2u);
}

// The handler takes at most 3 bytes per call, so 7 bytes go out as 3, 3 and 1, each call
// continuing where the last one stopped.
TEST_F(ConnectedTest, APartialWriteIsContinuedWithTheRestUntilAllIsWritten) {
    device_->set_write_handler([](std::span<const std::uint8_t> offered) {
        return std::expected<std::size_t, OsError>(std::min<std::size_t>(offered.size(), 3));
    });
    const Bytes data = {1, 2, 3, 4, 5, 6, 7};

    EXPECT_TRUE(kestrin_core::write_with_timeout(connection_, data, kestrin_core::SERIAL_TIMEOUT));

    EXPECT_THAT(device_->writes(), ElementsAre(Bytes{1, 2, 3}, Bytes{4, 5, 6}, Bytes{7}));
    EXPECT_EQ(elapsed(), 2s);
}

// Both a zero-byte write and ETIMEDOUT count as a time-out, and each costs one 1 s port timeout.
// After the 10th call, 10 s is no longer below the {10, 0} limit, so the loop stops.
TEST_F(ConnectedTest, AWriteThatKeepsTimingOutReturnsTimeoutAtTheFirstCheckAfterTheDeadline) {
    int calls = 0;
    device_->set_write_handler([&calls](std::span<const std::uint8_t>) {
        // Alternate the two ways a port reports a time-out on write.
        return ++calls % 2 ? std::expected<std::size_t, OsError>(0)
                           : std::unexpected(OsError::from_errno(ETIMEDOUT));
    });
    const Bytes data = {0x7F};

    EXPECT_EQ(kestrin_core::write_with_timeout(connection_, data, TimeLimit{10, 0}),
              std::unexpected(LinkError::timeout()));
    EXPECT_EQ(calls, 10);
    EXPECT_EQ(elapsed(), 10s);
}

// Empty data is not skipped; it still makes one write call of zero bytes.
TEST_F(ConnectedTest, AnEmptyWriteIsOneWriteCallOfNothing) {
    EXPECT_TRUE(kestrin_core::write_with_timeout(connection_, {}, kestrin_core::SERIAL_TIMEOUT));
    EXPECT_THAT(device_->writes(), ElementsAre(Bytes{}));
}

// A failure other than a time-out is returned at once as io_error carrying the OsError, with no
// retry and no time spent.
TEST_F(ConnectedTest, PortErrorsOtherThanTimeOutsAreIoErrorsCarryingTheSystemsError) {
    device_->disconnect(OsError::from_errno(EIO));
    std::uint8_t buffer[1];
    const Bytes data = {1};
    const auto io_error = std::unexpected(LinkError::io_error(OsError::from_errno(EIO)));

    EXPECT_EQ(kestrin_core::write_with_timeout(connection_, data, kestrin_core::SERIAL_TIMEOUT),
              io_error);
    EXPECT_EQ(kestrin_core::read_with_timeout(connection_, buffer, kestrin_core::SERIAL_TIMEOUT),
              io_error);
    EXPECT_EQ(kestrin_core::wait_for_ack(connection_, kestrin_core::SERIAL_TIMEOUT), io_error);
    EXPECT_EQ(elapsed(), 0s);
}

// The read keeps going across port timeouts until the buffer is full. The 2.5 s gap before the
// second batch is within the 10 s limit, and the fifth byte is left pending.
TEST_F(ConnectedTest, AReadFillsTheWholeBufferAndTakesNothingMore) {
    device_->send({1, 2});
    device_->send({3, 4, 5}, 2500ms);
    Bytes buffer(4);

    EXPECT_TRUE(kestrin_core::read_with_timeout(connection_, buffer, kestrin_core::SERIAL_TIMEOUT));

    EXPECT_THAT(buffer, ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(device_->pending(), 1u);
    EXPECT_EQ(elapsed(), 2500ms);
}

// The limit is 2.5 s and each silent read lasts 1 s. At 1 s and 2 s the elapsed time is still
// below the limit, so a third read runs and the time-out is reported at 3 s.
TEST_F(ConnectedTest, AReadFromASilentDeviceTimesOutAboutOnePortTimeoutAfterTheDeadline) {
    std::uint8_t buffer[1];
    EXPECT_EQ(kestrin_core::read_with_timeout(connection_, buffer, TimeLimit{2, 500'000'000}),
              std::unexpected(LinkError::timeout()));
    EXPECT_EQ(elapsed(), 3s);
}

// The wait uses no sleeps, and a silent device ends it at exactly 10 s.
TEST_F(ConnectedTest, WaitForAckOnASilentDeviceTimesOutAfterItsDeadline) {
    EXPECT_EQ(kestrin_core::wait_for_ack(connection_, kestrin_core::SERIAL_TIMEOUT),
              std::unexpected(LinkError::timeout()));
    EXPECT_EQ(elapsed(), 10s);
    EXPECT_TRUE(clock_->sleeps().empty()); // the port's own timeout does the waiting
}

// 'x' is skipped, and the NACK ends the wait with connection_error at once. The ACK behind the
// NACK is still unread.
TEST_F(ConnectedTest, NackEndsTheWaitAtOnceAndLeavesTheFollowingBytesInThePort) {
    device_->send({'x', kestrin_core::NACK, kestrin_core::ACK});

    EXPECT_EQ(kestrin_core::wait_for_ack(connection_, kestrin_core::SERIAL_TIMEOUT),
              std::unexpected(LinkError::connection_error()));
    EXPECT_EQ(device_->pending(), 1u);
    EXPECT_EQ(elapsed(), 0s);
}

// Unlike wait_for_ack, this wait reads past the NACK and everything else. It stops right after the
// ready answer, leaving only the trailing 'y'.
TEST_F(ConnectedTest, WaitForReadySkipsOtherBytesIncludingNack) {
    device_->send("boot\r\n");
    device_->send({kestrin_core::NACK, 'x', '1', 'y'}, 300ms);

    EXPECT_TRUE(kestrin_core::wait_for_ready(connection_, kestrin_core::SERIAL_TIMEOUT));
    EXPECT_EQ(device_->pending(), 1u);
}

// The 'x', '1' ready answer is consumed like any other byte and does not end the wait, which times
// out after 3 s.
TEST_F(ConnectedTest, WaitForAckIgnoresTheUiBoardsReadyAnswer) {
    device_->send({'x', '1'});
    EXPECT_EQ(kestrin_core::wait_for_ack(connection_, TimeLimit{3, 0}),
              std::unexpected(LinkError::timeout()));
    EXPECT_EQ(device_->pending(), 0u);
}

// After the 'x' at 9.5 s the elapsed time is still below 10 s, so a new wait starts without being
// cut to the 0.5 s left. With no further byte, it ends 10 s later, at 19.5 s.
TEST_F(ConnectedTest, AByteJustBeforeTheDeadlineLetsTheWaitRunAboutTwiceTheDeadline) {
    device_->send({'x'}, 9500ms);
    EXPECT_EQ(kestrin_core::wait_for_ack(connection_, kestrin_core::SERIAL_TIMEOUT),
              std::unexpected(LinkError::timeout()));
    EXPECT_EQ(elapsed(), 19500ms);
}

// Bytes arrive every 300 ms. At 1800 ms the elapsed time is still below 2 s; the byte at 2100 ms
// is the first one seen past the limit, so the wait ends there.
TEST_F(ConnectedTest, AChatteringPeerEndsTheWaitAtTheFirstCheckAfterTheDeadline) {
    device_->chatter('x', 300ms);
    EXPECT_EQ(kestrin_core::wait_for_ready(connection_, TimeLimit{2, 0}),
              std::unexpected(LinkError::timeout()));
    EXPECT_EQ(elapsed(), 2100ms);
}

// Each command is sent together with its bitwise complement in a single write: 0x44 + 0xBB = 0xFF
// and 0x31 + 0xCE = 0xFF. The 0x79 the device sends back 5 ms after each write is what lets each
// command succeed.
TEST_F(ConnectedTest, ABootloaderCommandGoesOutWithItsComplementInOneWrite) {
    device_->on_write([this](std::span<const std::uint8_t>) { device_->send({0x79}, 5ms); });

    EXPECT_TRUE(
        kestrin_core::send_bootloader_command(connection_, 0x44, kestrin_core::SERIAL_TIMEOUT));
    EXPECT_TRUE(
        kestrin_core::send_bootloader_command(connection_, 0x31, kestrin_core::SERIAL_TIMEOUT));

    EXPECT_THAT(device_->writes(), ElementsAre(Bytes{0x44, 0xBB}, Bytes{0x31, 0xCE}));
}

// A NACK answer fails the command with connection_error, even though an ACK follows it.
TEST_F(ConnectedTest, ABootloaderCommandAnsweredWithNackIsAConnectionError) {
    device_->on_write([this](std::span<const std::uint8_t>) {
        device_->send({kestrin_core::NACK, kestrin_core::ACK});
    });
    EXPECT_EQ(
        kestrin_core::send_bootloader_command(connection_, 0x31, kestrin_core::SERIAL_TIMEOUT),
        std::unexpected(LinkError::connection_error()));
}

// Seconds are compared first, then nanoseconds. For example, 1500 ms against {1, 500000000} has
// equal seconds and 500000000 ns is not below 500000000 ns, so the result is false; 1499 ms gives
// true. A negative duration, such as -1 s, counts as below.
TEST(TimeLimit, ElapsedTimeIsBelowTheLimitBySecondsThenNanoseconds) {
    struct Case {
        support::Duration elapsed;
        TimeLimit deadline;
        bool below;
    };
    const Case cases[] = {
        {0ns, {0, 0}, false},
        {0ns, {0, 1}, true},
        {999'999'999ns, {1, 0}, true},
        {1s, {1, 0}, false},
        {1s, {1, 1}, true},
        {1500ms, {1, 500'000'000}, false},
        {1499ms, {1, 500'000'000}, true},
        {2s, {1, 999'999'999}, false},
        {-1s, {0, 1}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kestrin_core::elapsed_below(c.elapsed, c.deadline), c.below)
            << c.elapsed.count() << "ns against " << c.deadline.seconds << "s "
            << c.deadline.nanoseconds << "ns";
}

} // namespace
