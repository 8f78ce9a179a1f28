#include "serial_libserialport.h"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

namespace kestrin_core {
namespace {

// The library's own error codes carry no system error; give each the errno that says the
// same, so that every failure reaches the engine as one kind of value.
support::OsError error_of(sp_return code, int errno_for_argument_errors = EINVAL) {
    switch (code) {
    case SP_ERR_FAIL: {
        const int system_code = sp_last_error_code();
        return support::OsError::from_errno(system_code != 0 ? system_code : EIO);
    }
    case SP_ERR_ARG:
        return support::OsError::from_errno(errno_for_argument_errors);
    case SP_ERR_MEM:
        return support::OsError::from_errno(ENOMEM);
    case SP_ERR_SUPP:
        return support::OsError::from_errno(ENOTSUP);
    case SP_OK:
        break;
    }
    return support::OsError::from_errno(EIO);
}

// The library reads a timeout of 0 as "wait for ever", which no caller here may get.
unsigned int timeout_ms(std::chrono::milliseconds timeout) {
    const auto clamped = std::clamp<std::chrono::milliseconds::rep>(
        timeout.count(), 1, std::numeric_limits<unsigned int>::max());
    return static_cast<unsigned int>(clamped);
}

sp_parity parity_of(Parity parity) {
    switch (parity) {
    case Parity::Odd:
        return SP_PARITY_ODD;
    case Parity::Even:
        return SP_PARITY_EVEN;
    case Parity::None:
        break;
    }
    return SP_PARITY_NONE;
}

sp_flowcontrol flow_control_of(FlowControl flow_control) {
    switch (flow_control) {
    case FlowControl::XonXoff:
        return SP_FLOWCONTROL_XONXOFF;
    case FlowControl::RtsCts:
        return SP_FLOWCONTROL_RTSCTS;
    case FlowControl::None:
        break;
    }
    return SP_FLOWCONTROL_NONE;
}

// The claim of one updater on a port, held for as long as it has the port open: the port's
// exclusive flock, which serial tools take on the device node, on a descriptor of our own that
// is taken before the library opens and sets up the port, so that a port someone else holds is
// never touched.
class PortClaim {
public:
    static SerialResult<PortClaim> take(const std::string& name) {
        PortClaim claim;
        claim.fd_ = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (claim.fd_ < 0)
            return std::unexpected(support::OsError::from_errno(errno));
        while (::flock(claim.fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            // Another program has the port; the system's word for that is "busy".
            return std::unexpected(
                support::OsError::from_errno(errno == EWOULDBLOCK ? EBUSY : errno));
        }
        return claim;
    }

    PortClaim() = default;
    PortClaim(PortClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PortClaim& operator=(PortClaim&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~PortClaim() {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int fd_ = -1;
};

// Makes the library's descriptor of an open port ours alone: not inherited by programs we start
// (a web browser would keep the synthesizer's port open), and exclusive on the tty, so that the
// system refuses every further open of the port by an ordinary user while we have it.
SerialResult<> make_exclusive(sp_port* port) {
    int fd = -1;
    if (sp_get_port_handle(port, &fd) != SP_OK || fd < 0)
        return std::unexpected(support::OsError::from_errno(EBADF));
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
        return std::unexpected(support::OsError::from_errno(errno));
    if (::ioctl(fd, TIOCEXCL) != 0)
        return std::unexpected(support::OsError::from_errno(errno));
    return {};
}

class LibserialportPort final : public SerialPort {
public:
    LibserialportPort(sp_port* port, PortClaim claim, std::chrono::milliseconds timeout)
        : port_(port), claim_(std::move(claim)), timeout_ms_(timeout_ms(timeout)) {}
    ~LibserialportPort() override {
        // The exclusive mode outlives our descriptor while anything else holds the tty open;
        // a port we let go of is free for others again.
        int fd = -1;
        if (sp_get_port_handle(port_, &fd) == SP_OK && fd >= 0)
            ::ioctl(fd, TIOCNXCL);
        sp_close(port_);
        sp_free_port(port_);
    }
    LibserialportPort(const LibserialportPort&) = delete;
    LibserialportPort& operator=(const LibserialportPort&) = delete;

    SerialResult<> purge() override {
        const sp_return result = sp_flush(port_, SP_BUF_BOTH);
        if (result < 0)
            return std::unexpected(error_of(result));
        return {};
    }

    SerialResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (buffer.empty())
            return 0;
        // Not the library's blocking reads: sp_blocking_read waits out the whole timeout even
        // after the first byte, and both take a hung-up tty's end-of-file for "no data yet",
        // spinning on it until the timeout. We wait on the descriptor ourselves instead.
        int fd = -1;
        if (sp_get_port_handle(port_, &fd) != SP_OK || fd < 0)
            return std::unexpected(support::OsError::from_errno(EBADF));
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        for (;;) {
            pollfd state{fd, POLLIN, 0};
            const int ready = ::poll(&state, 1, remaining_ms(deadline));
            if (ready < 0) {
                // A signal must not stretch the wait beyond the port's timeout.
                if (errno == EINTR)
                    continue;
                return std::unexpected(support::OsError::from_errno(errno));
            }
            if (ready == 0)
                return std::unexpected(support::OsError::from_errno(ETIMEDOUT));
            if ((state.revents & POLLNVAL) != 0)
                return std::unexpected(support::OsError::from_errno(EBADF));
            // Bytes the device sent before it went away are still its answer: take them
            // first, and report the hang-up on the read that finds nothing more.
            const int result = sp_nonblocking_read(port_, buffer.data(), buffer.size());
            if (result < 0)
                return std::unexpected(error_of(static_cast<sp_return>(result)));
            if (result > 0)
                return static_cast<std::size_t>(result);
            // The port is raw with no minimum count, so an empty read is not a sign of
            // end-of-file by itself; after poll said "readable", it is. A device that has gone
            // (unplugged, or the other side of a pty closed) leaves the tty hung up, and the
            // system fails writes to it with EIO: reads say the same instead of pretending
            // the device is merely silent.
            return std::unexpected(support::OsError::from_errno(EIO));
        }
    }

    SerialResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty())
            return 0;
        const int result = sp_blocking_write(port_, bytes.data(), bytes.size(), timeout_ms_);
        if (result < 0)
            return std::unexpected(error_of(static_cast<sp_return>(result)));
        return static_cast<std::size_t>(result);
    }

private:
    // Time left until `deadline` as poll takes it, rounded up so that the wait never ends
    // just short of the timeout and reports it early.
    static int remaining_ms(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
            left.count(), 0, std::numeric_limits<int>::max()));
    }

    sp_port* port_;
    PortClaim claim_;
    unsigned int timeout_ms_;
};

// Applies `settings` to an open port.
SerialResult<> configure(sp_port* port, const SerialSettings& settings) {
    sp_port_config* config = nullptr;
    sp_return result = sp_new_config(&config);
    if (result < 0)
        return std::unexpected(error_of(result));
    // A new configuration leaves every setting as it is; set only what we mean to. The
    // library passes a rate it has no termios code for (0 among them) through BOTHER, so
    // baud rate 0 never becomes B0, the code that would hang up the line and drop DTR.
    if (settings.baud_rate > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
        sp_free_config(config);
        return std::unexpected(support::OsError::from_errno(EINVAL));
    }
    const sp_return steps[] = {
        sp_set_config_baudrate(config, static_cast<int>(settings.baud_rate)),
        sp_set_config_bits(config, settings.data_bits),
        sp_set_config_parity(config, parity_of(settings.parity)),
        sp_set_config_stopbits(config, settings.stop_bits),
        sp_set_config_flowcontrol(config, flow_control_of(settings.flow_control)),
        settings.dtr_on_open ? sp_set_config_dtr(config, SP_DTR_ON) : SP_OK,
    };
    for (sp_return step : steps)
        if (step < 0) {
            sp_free_config(config);
            return std::unexpected(error_of(step));
        }
    result = sp_set_config(port, config);
    sp_free_config(config);
    if (result < 0)
        return std::unexpected(error_of(result));
    return {};
}

class LibserialportBackend final : public SerialBackend {
public:
    SerialResult<std::vector<SerialPortInfo>> list_ports() override {
        sp_port** list = nullptr;
        const sp_return result = sp_list_ports(&list);
        if (result < 0)
            return std::unexpected(error_of(result));
        std::vector<SerialPortInfo> ports;
        for (sp_port** entry = list; *entry != nullptr; ++entry) {
            SerialPortInfo info;
            info.name = sp_get_port_name(*entry);
            switch (sp_get_port_transport(*entry)) {
            case SP_TRANSPORT_USB: {
                info.transport = SerialTransport::Usb;
                int vendor_id = 0;
                int product_id = 0;
                if (sp_get_port_usb_vid_pid(*entry, &vendor_id, &product_id) == SP_OK)
                    info.usb = UsbIds{static_cast<std::uint16_t>(vendor_id),
                                      static_cast<std::uint16_t>(product_id)};
                if (const char* serial_number = sp_get_port_usb_serial(*entry))
                    info.serial_number = serial_number;
                break;
            }
            case SP_TRANSPORT_BLUETOOTH:
                info.transport = SerialTransport::Bluetooth;
                break;
            case SP_TRANSPORT_NATIVE:
                info.transport = SerialTransport::Native;
                break;
            }
            ports.push_back(std::move(info));
        }
        sp_free_port_list(list);
        return ports;
    }

    SerialResult<std::unique_ptr<SerialPort>> open(std::string_view name,
                                                   const SerialSettings& settings) override {
        sp_port* port = nullptr;
        const std::string name_text(name);
        // The library answers a name it cannot find among the system's ports with an
        // argument error; the system would call that "no such file".
        sp_return result = sp_get_port_by_name(name_text.c_str(), &port);
        if (result < 0)
            return std::unexpected(error_of(result, ENOENT));
        auto claim = PortClaim::take(name_text);
        if (!claim) {
            sp_free_port(port);
            return std::unexpected(claim.error());
        }
        result = sp_open(port, SP_MODE_READ_WRITE);
        if (result < 0) {
            const support::OsError error = error_of(result);
            sp_free_port(port);
            return std::unexpected(error);
        }
        // From here the port object closes and frees the library's port on every path.
        auto opened =
            std::make_unique<LibserialportPort>(port, std::move(*claim), settings.timeout);
        if (auto exclusive = make_exclusive(port); !exclusive)
            return std::unexpected(exclusive.error());
        if (auto configured = configure(port, settings); !configured)
            return std::unexpected(configured.error());
        return opened;
    }
};

} // namespace

SerialBackend& libserialport_backend() {
    static LibserialportBackend backend;
    return backend;
}

} // namespace kestrin_core
