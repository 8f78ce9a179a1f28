// The libserialport back end on real ttys: pseudo-terminals made usable by the pty shim.
// These run on the real clock, with short port timeouts where a test waits for one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <thread>

#include "kestrin_core/serial_connection.h"
#include "kestrin_core/serial_port.h"
#include "testing/forwarding_serial.h"
#include "testing/memory_logger.h"
#include "testing/pty.h"
#include "testing/scoped_serial_backend.h"

namespace {

// The kernel's speed code for "the rate is in c_ospeed" (BOTHER).
constexpr tcflag_t FREE_SPEED = 0010000;

using namespace std::chrono_literals;
using kestrin_core::SerialPort;
using kestrin_core::SerialSettings;
using testing_support::PtyPair;
using Bytes = std::vector<std::uint8_t>;

SerialSettings with_timeout(std::chrono::milliseconds timeout) {
    SerialSettings settings = kestrin_core::SERIAL_PORT_SETTINGS;
    settings.timeout = timeout;
    return settings;
}

class LibserialportOnPty : public ::testing::Test {
protected:
    std::unique_ptr<SerialPort> open(std::chrono::milliseconds timeout = 1s) {
        auto port = kestrin_core::serial_backend().open(pty_.port_name(), with_timeout(timeout));
        EXPECT_TRUE(port.has_value()) << port.error().debug_text();
        return port ? std::move(*port) : nullptr;
    }

    // Waits until bytes the peer wrote have reached the host's input queue.
    void wait_for_host_input() {
        pollfd ready{pty_.host_fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    }

    PtyPair pty_;
};

TEST_F(LibserialportOnPty, OpenAppliesEightNoneOneRawWithoutFlowControlAndAssertsDtr) {
    auto port = open();
    ASSERT_TRUE(port);

    EXPECT_TRUE(pty_.dtr());
    EXPECT_FALSE(pty_.hung_up());
    termios2 settings{};
    ASSERT_EQ(::ioctl(pty_.host_fd(), TCGETS2, &settings), 0);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u);
    // Rate 0 goes to the system as a free rate, not as the hang-up code.
    EXPECT_EQ(settings.c_cflag & CBAUD, FREE_SPEED);
    EXPECT_EQ(settings.c_ospeed, 0u);
}

TEST_F(LibserialportOnPty, TheShimModelsTheHangUpThatTheSpeedCodeB0Means) {
    auto port = open();
    ASSERT_TRUE(port);
    ASSERT_TRUE(pty_.dtr());

    termios settings{};
    ASSERT_EQ(::tcgetattr(pty_.host_fd(), &settings), 0);
    ::cfsetospeed(&settings, B0);
    ASSERT_EQ(::tcsetattr(pty_.host_fd(), TCSANOW, &settings), 0);

    EXPECT_FALSE(pty_.dtr());
    EXPECT_TRUE(pty_.hung_up());
}

TEST_F(LibserialportOnPty, AReadReturnsAsSoonAsAnyByteIsThereWithWhatIsThere) {
    auto port = open(20s);
    ASSERT_TRUE(port);
    pty_.peer_write(Bytes{1, 2, 3});
    wait_for_host_input();

    Bytes buffer(10);
    const auto start = std::chrono::steady_clock::now();
    auto read = port->read(buffer);
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(read.has_value()) << read.error().debug_text();
    EXPECT_EQ(*read, 3u);
    EXPECT_THAT(Bytes(buffer.begin(), buffer.begin() + 3), ::testing::ElementsAre(1, 2, 3));
    // Far below the port timeout: the read did not wait for the buffer to fill.
    EXPECT_LT(took, 10s);
}

TEST_F(LibserialportOnPty, ReadsOfASilentPortFailAsTimedOut) {
    auto port = open(50ms);
    ASSERT_TRUE(port);
    Bytes buffer(4);

    auto read = port->read(buffer);
    auto byte = port->read_byte();

    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(kestrin_core::is_timed_out(read.error())) << read.error().debug_text();
    ASSERT_FALSE(byte.has_value());
    EXPECT_TRUE(kestrin_core::is_timed_out(byte.error())) << byte.error().debug_text();
}

TEST_F(LibserialportOnPty, SignalsDuringAReadOfASilentPortNeitherEndItNorStretchItsTimeout) {
    auto port = open(200ms);
    ASSERT_TRUE(port);
    struct sigaction ignore {};
    ignore.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
    const pthread_t reader = ::pthread_self();
    std::atomic<bool> read_ended{false};
    // Signals keep coming for far longer than the timeout: a read that waited its whole timeout
    // again after each would still be waiting when they stop.
    std::thread signaller([&] {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!read_ended && std::chrono::steady_clock::now() < until) {
            ::pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(10ms);
        }
    });
    Bytes buffer(4);

    const auto start = std::chrono::steady_clock::now();
    auto read = port->read(buffer);
    const auto took = std::chrono::steady_clock::now() - start;
    read_ended = true;
    signaller.join();
    // A signal still pending would meet the default action, which ends the process.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, &usr1, &mask);
    const timespec no_wait{};
    while (::sigtimedwait(&usr1, nullptr, &no_wait) == SIGUSR1) {
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);

    ASSERT_FALSE(read.has_value()) << "read " << *read << " bytes";
    EXPECT_TRUE(kestrin_core::is_timed_out(read.error())) << read.error().debug_text();
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2500ms) << "the read took " << std::chrono::duration<double>(took).count()
                            << " s";
}

TEST_F(LibserialportOnPty, PurgeDiscardsWhatWaitsInTheInput) {
    auto port = open(50ms);
    ASSERT_TRUE(port);
    pty_.peer_write(Bytes{9, 9, 9});
    wait_for_host_input();

    ASSERT_TRUE(port->purge().has_value());

    auto byte = port->read_byte();
    ASSERT_FALSE(byte.has_value()) << "read " << int(*byte);
    EXPECT_TRUE(kestrin_core::is_timed_out(byte.error()));
}

TEST_F(LibserialportOnPty, AWriteTheDeviceDoesNotTakeInTimeReturnsWhatWasWritten) {
    auto port = open(100ms);
    ASSERT_TRUE(port);
    const Bytes data(1 << 20, 0x55);

    auto written = port->write(data);

    ASSERT_TRUE(written.has_value()) << written.error().debug_text();
    EXPECT_GT(*written, 0u);
    EXPECT_LT(*written, data.size());
}

TEST_F(LibserialportOnPty, PartialWritesAreContinuedUntilTheDeviceHasEveryByteInOrder) {
    auto port = open(100ms);
    ASSERT_TRUE(port);
    kestrin_core::SerialConnection connection(std::move(port));
    Bytes data(256 * 1024);
    std::iota(data.begin(), data.end(), std::uint8_t{0});

    Bytes received;
    std::thread device([&] {
        // A slow device: takes its input in small bites with pauses.
        while (received.size() < data.size()) {
            Bytes bite =
                pty_.peer_read(std::min<std::size_t>(16 * 1024, data.size() - received.size()), 5s);
            if (bite.empty())
                break;
            received.insert(received.end(), bite.begin(), bite.end());
            std::this_thread::sleep_for(20ms);
        }
    });
    auto result = kestrin_core::write_with_timeout(connection, data, kestrin_core::SERIAL_TIMEOUT);
    device.join();

    EXPECT_TRUE(result.has_value()) << kestrin_core::format_link_error(result.error());
    EXPECT_EQ(received, data);
}

TEST_F(LibserialportOnPty, WhenTheDeviceHasGoneReadsAndWritesAreIoErrorsWithTheSystemsError) {
    auto port = open(1s);
    ASSERT_TRUE(port);
    kestrin_core::SerialConnection connection(std::move(port));
    pty_.close_peer();
    const auto io_error = kestrin_core::LinkError::io_error(support::OsError::from_errno(EIO));

    std::uint8_t buffer[1];
    auto read = kestrin_core::read_with_timeout(connection, buffer, kestrin_core::SERIAL_TIMEOUT);
    const Bytes data = {0x7F};
    auto written = kestrin_core::write_with_timeout(connection, data, kestrin_core::SERIAL_TIMEOUT);

    EXPECT_EQ(read, std::unexpected(io_error)) << kestrin_core::format_link_error(read.error());
    EXPECT_EQ(written, std::unexpected(io_error))
        << kestrin_core::format_link_error(written.error());
}

// The descriptors of this process that lead to `path`, with whether each is close-on-exec.
std::vector<std::pair<int, bool>> descriptors_of(const std::string& path) {
    std::vector<std::pair<int, bool>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != path)
            continue;
        const int fd = std::stoi(entry.path().filename().string());
        found.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return found;
}

// Whether thread `tid` of this process sleeps in a call that waits for a descriptor: it has
// begun its read and nothing has woken it yet.
bool waits_for_input(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat_file(task + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S')
        return false;
    std::ifstream syscall_file(task + "/syscall");
    long number = -1;
    if (!(syscall_file >> number))
        return false; // "running"
    for (long waiting : {long{SYS_read}, long{SYS_ppoll}, long{SYS_pselect6},
#ifdef SYS_poll
                         long{SYS_poll},
#endif
#ifdef SYS_select
                         long{SYS_select}
#endif
         })
        if (number == waiting)
            return true;
    return false;
}

TEST_F(LibserialportOnPty, ADeviceThatGoesAwayDuringAReadEndsItWithAnIoErrorAtOnce) {
    // The port waits far longer than the test allows the read after the unplugging: a read that
    // ends only on its time-out (as one that takes the hung-up tty's end-of-file for "no data
    // yet" does) fails, however busy the machine.
    auto port = open(30s);
    ASSERT_TRUE(port);
    const pid_t reader = static_cast<pid_t>(::syscall(SYS_gettid));
    // Taken as the unplugging begins: the reader may wake from it before close_peer returns.
    std::chrono::steady_clock::time_point unplugged;
    std::thread unplug([this, reader, &unplugged] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!waits_for_input(reader)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the read did not begin to wait for the device within 10 s";
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        unplugged = std::chrono::steady_clock::now();
        pty_.close_peer();
    });

    auto byte = port->read_byte();
    const auto read_ended = std::chrono::steady_clock::now();
    unplug.join();

    ASSERT_FALSE(byte.has_value());
    EXPECT_EQ(byte.error(), support::OsError::from_errno(EIO)) << byte.error().debug_text();
    EXPECT_LT(unplugged, read_ended) << "the read had ended before the device went away";
    EXPECT_LT(read_ended - unplugged, 5s)
        << "the read went on for " << std::chrono::duration<double>(read_ended - unplugged).count()
        << " s after the device went away";
}

TEST_F(LibserialportOnPty, BytesTheDeviceSentBeforeItWentAwayComeBeforeTheIoError) {
    // An unplugging hangs the tty up and the system drops its queued input with it, so that
    // state cannot be made on the port's own pty. The master of another pty whose other side
    // wrote and closed is a tty in just that state (hung up, bytes still queued); the port
    // reads from it in place of its own.
    auto port = open(30s);
    ASSERT_TRUE(port);
    const int gone = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(gone, 0) << std::strerror(errno);
    char name[64];
    ASSERT_EQ(::grantpt(gone), 0);
    ASSERT_EQ(::unlockpt(gone), 0);
    ASSERT_EQ(::ptsname_r(gone, name, sizeof name), 0);
    const int device = ::open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(device, 0) << std::strerror(errno);
    ASSERT_EQ(::write(device, "\x01\x02\x03", 3), 3);
    ::close(device);
    pollfd state{gone, POLLIN, 0};
    ASSERT_EQ(::poll(&state, 1, 10'000), 1) << "the bytes did not arrive within 10 s";
    ASSERT_EQ(state.revents & (POLLIN | POLLHUP), POLLIN | POLLHUP)
        << "the tty did not show the bytes and the hang-up together";
    auto descriptors = descriptors_of(pty_.port_name());
    std::erase_if(descriptors, [&](const auto& d) { return d.first == pty_.host_fd(); });
    ASSERT_FALSE(descriptors.empty());
    for (const auto& descriptor : descriptors)
        ASSERT_EQ(::dup2(gone, descriptor.first), descriptor.first) << std::strerror(errno);
    ::close(gone);

    Bytes buffer(10);
    auto read = port->read(buffer);
    const auto start = std::chrono::steady_clock::now();
    auto after = port->read(buffer);
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(read.has_value()) << read.error().debug_text();
    EXPECT_THAT(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read)),
                ::testing::ElementsAre(1, 2, 3));
    ASSERT_FALSE(after.has_value()) << "read " << *after << " more bytes";
    EXPECT_EQ(after.error(), support::OsError::from_errno(EIO)) << after.error().debug_text();
    EXPECT_LT(took, 5s) << "the read after the bytes waited on a device that had gone";
}

// Whether the tty is in exclusive mode, as another program's open would meet it.
bool tty_exclusive(int fd) {
    int exclusive = -1;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    return exclusive == 1;
}

TEST_F(LibserialportOnPty, AnOpenPortIsOursAloneUntilItIsClosed) {
    auto port = open(50ms);
    ASSERT_TRUE(port);

    // A second opener (another updater, the superuser's included) is refused at the port.
    auto second = kestrin_core::serial_backend().open(pty_.port_name(), with_timeout(50ms));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), support::OsError::from_errno(EBUSY)) << second.error().debug_text();
    // An ordinary user's open is refused by the system itself.
    EXPECT_TRUE(tty_exclusive(pty_.host_fd()));
    // No program we start inherits the port.
    auto descriptors = descriptors_of(pty_.port_name());
    std::erase_if(descriptors, [&](const auto& d) { return d.first == pty_.host_fd(); });
    EXPECT_FALSE(descriptors.empty());
    for (const auto& [fd, close_on_exec] : descriptors)
        EXPECT_TRUE(close_on_exec) << "descriptor " << fd;
    // The refused opener changed nothing: the first still reads what the device sends.
    pty_.peer_write(Bytes{0x79});
    auto byte = port->read_byte();
    ASSERT_TRUE(byte.has_value()) << byte.error().debug_text();
    EXPECT_EQ(*byte, 0x79);

    port.reset();
    EXPECT_FALSE(tty_exclusive(pty_.host_fd()));
    EXPECT_TRUE(open(50ms));
}

// The synthesizer's port as a USB port on the pty; opened by the real back end.
class PtyAsSynthPort final : public testing_support::ForwardingSerialBackend {
public:
    explicit PtyAsSynthPort(std::string name)
        : ForwardingSerialBackend(kestrin_core::serial_backend()), name_(std::move(name)) {}
    kestrin_core::SerialResult<std::vector<kestrin_core::SerialPortInfo>> list_ports() override {
        return std::vector<kestrin_core::SerialPortInfo>{
            {name_, kestrin_core::SerialTransport::Usb,
             kestrin_core::UsbIds{kestrin_core::USB_VENDOR_ID, kestrin_core::USB_PRODUCT_ID}}};
    }

private:
    std::string name_;
};

TEST_F(LibserialportOnPty, ASecondConnectionToAPortInUseIsAConnectionErrorThatSaysWhy) {
    PtyAsSynthPort synth_port(pty_.port_name());
    testing_support::ScopedSerialBackend installed(synth_port);
    auto first = kestrin_core::open_serial_connection();
    ASSERT_TRUE(first.has_value()) << kestrin_core::format_link_error(first.error());
    testing_support::ScopedMemoryLogger logger;

    auto second = kestrin_core::open_serial_connection();

    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), kestrin_core::LinkError::connection_error());
    EXPECT_THAT(
        logger->lines(),
        ::testing::ElementsAre(
            "INFO [kestrin_core::serial_connection] Found Orvane at port " + pty_.port_name(),
            "ERROR [kestrin_core::serial_connection] Couldn't connect to serial port: " +
                support::OsError::from_errno(EBUSY).debug_text()));
}

TEST(LibserialportBackend, OpeningAPortThatDoesNotExistFailsWithNotFound) {
    auto port = kestrin_core::serial_backend().open("/dev/ttyNoSuchPort7",
                                                    kestrin_core::SERIAL_PORT_SETTINGS);
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error().kind(), "NotFound") << port.error().debug_text();
}

TEST(LibserialportBackend, ListingPortsSucceedsAndOnlyUsbPortsCarryUsbIds) {
    auto ports = kestrin_core::serial_backend().list_ports();
    ASSERT_TRUE(ports.has_value()) << ports.error().debug_text();
    for (const auto& info : *ports)
        if (info.usb) {
            EXPECT_EQ(info.transport, kestrin_core::SerialTransport::Usb) << info.name;
        }
}

} // namespace
